// A signal as a readable pipe (the self-pipe pattern): the handler only
// writes one byte to each open pipe of its signal, which is async-signal-safe
// and never blocks, so the signal may land on any thread and a task still
// sees it in its own poll loop.
#pragma once

#include <memory>
#include <stop_token>

#include "src/base/error.h"

namespace harbell::sentrel::daemon {

class signalPipe {
 public:
  // Installs the handler of signo (SIGHUP, SIGINT or SIGTERM) when no pipe
  // of it is open yet; at most eight per signal are open at a time.
  static Result<std::unique_ptr<signalPipe>> open(int signo);
  // The last pipe of a signal closed restores the disposition found at its
  // first open.
  ~signalPipe();
  signalPipe(const signalPipe&) = delete;
  signalPipe& operator=(const signalPipe&) = delete;

  // Blocks until the signal arrived (true; several since the last call count
  // as one) or stop was requested (false).
  bool wait(std::stop_token stop);

 private:
  signalPipe(int signo, int read_fd, int write_fd, int slot)
      : signo_(signo), read_fd_(read_fd), write_fd_(write_fd), slot_(slot) {}
  bool drain();
  int signo_;
  int read_fd_;
  int write_fd_;
  int slot_;
};

}  // namespace harbell::sentrel::daemon
