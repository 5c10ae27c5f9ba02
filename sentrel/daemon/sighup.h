// SIGHUP's self-pipe, for the tasks that reload or reopen on it (see
// signal_pipe.h).
#pragma once

#include <signal.h>

#include <memory>

#include "sentrel/daemon/signal_pipe.h"

namespace harbell::sentrel::daemon {

struct sighupPipe {
  static Result<std::unique_ptr<signalPipe>> open() { return signalPipe::open(SIGHUP); }
};

}  // namespace harbell::sentrel::daemon
