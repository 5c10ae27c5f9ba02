// SIGHUP as a readable pipe. The handler only writes one byte to each open
// pipe (async-signal-safe, never blocking), so the signal may land on any
// thread of the process and a task still sees it in its own poll loop.
#pragma once

#include <memory>

#include "src/base/error.h"

namespace harbell::config {

class SighupPipe {
 public:
  // Installs the handler when no pipe is open yet. At most eight pipes are
  // open at a time.
  static Result<std::unique_ptr<SighupPipe>> Open();
  // Closes the pipe; the last one restores the disposition found at the
  // first Open.
  ~SighupPipe();
  SighupPipe(const SighupPipe&) = delete;
  SighupPipe& operator=(const SighupPipe&) = delete;

  // Becomes readable when a SIGHUP arrived.
  int fd() const { return read_fd_; }
  // Empties the pipe; true when at least one signal had arrived. Several
  // signals since the last call count as one.
  bool Drain();

 private:
  SighupPipe(int read_fd, int write_fd, int slot) : read_fd_(read_fd), write_fd_(write_fd), slot_(slot) {}
  int read_fd_;
  int write_fd_;
  int slot_;
};

}  // namespace harbell::config
