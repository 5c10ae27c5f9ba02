// A signal as a readable pipe (the self-pipe pattern): the handler only
// writes one byte to each open pipe of its signal, which is async-signal-safe
// and never blocks, so the signal may land on any thread and a task still
// sees it in its own poll loop. Every part of the process that wants a
// signal opens a pipe here: one handler per signal serves them all, so one
// listener never displaces another.
#pragma once

#include <memory>
#include <stop_token>

#include "base/error.h"

namespace harbell {

class SignalPipe {
 public:
  // Installs the handler of signo (SIGHUP, SIGINT or SIGTERM) when no pipe
  // of it is open yet; at most eight per signal are open at a time.
  static Result<std::unique_ptr<SignalPipe>> open(int signo);
  // The last pipe of a signal closed restores the disposition found at its
  // first open.
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Becomes readable when the signal arrived.
  int fd() const { return read_fd_; }
  // Empties the pipe; true when at least one signal had arrived. Several
  // signals since the last call count as one.
  bool drain();
  // Blocks until the signal arrived (true) or stop was requested (false).
  bool wait(std::stop_token stop);

 private:
  SignalPipe(int signo, int read_fd, int write_fd, int slot)
      : signo_(signo), read_fd_(read_fd), write_fd_(write_fd), slot_(slot) {}
  int signo_;
  int read_fd_;
  int write_fd_;
  int slot_;
};

// For a program's main thread, before it starts any other: SIGINT and
// SIGTERM are blocked in every thread and taken by one waiting thread, so no
// thread is ever interrupted by them, and the first of them requests the
// returned stop. Later ones stay pending: the program's stop sequence
// decides how long it still runs. SIGPIPE is ignored (a closed peer is an
// error of its write, not the end of the process).
std::stop_token stopOnTerminationSignals();

}  // namespace harbell
