// SIGHUP as a readable pipe (the self-pipe pattern): the handler only writes
// one byte to each open pipe, which is async-signal-safe and never blocks,
// so the signal may land on any thread and a task still sees it in its own
// poll loop.
#pragma once

#include <memory>
#include <stop_token>

#include "src/base/error.h"

namespace harbell::sentrel::daemon {

class sighupPipe {
 public:
  // Installs the handler when no pipe is open yet; at most eight are open
  // at a time.
  static Result<std::unique_ptr<sighupPipe>> open();
  // The last pipe closed restores the disposition found at the first open.
  ~sighupPipe();
  sighupPipe(const sighupPipe&) = delete;
  sighupPipe& operator=(const sighupPipe&) = delete;

  // Blocks until a SIGHUP arrived (true; several since the last call count
  // as one) or stop was requested (false).
  bool wait(std::stop_token stop);

 private:
  sighupPipe(int read_fd, int write_fd, int slot) : read_fd_(read_fd), write_fd_(write_fd), slot_(slot) {}
  bool drain();
  int read_fd_;
  int write_fd_;
  int slot_;
};

}  // namespace harbell::sentrel::daemon
