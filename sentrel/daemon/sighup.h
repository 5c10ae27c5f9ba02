// SIGHUP's self-pipe, for the tasks that reload or reopen on it.
#pragma once

#include <signal.h>

#include <memory>

#include "base/signal_pipe.h"

namespace harbell::sentrel::daemon {

struct sighupPipe {
  static Result<std::unique_ptr<SignalPipe>> open() { return SignalPipe::open(SIGHUP); }
};

}  // namespace harbell::sentrel::daemon
