// Child processes of the telemetry tasks (the engine's daemon for its
// version line, the engine's counter and request-log tools): started with
// the signal mask and dispositions reset, standard input from /dev/null,
// standard output (and optionally standard error) on pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace harbell::otel {

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps a child still running

  // Finds program on PATH when it holds no "/". merge_stderr sends standard
  // error to the output pipe; otherwise it gets a pipe of its own.
  static Result<Child> spawn(const std::string& program, const std::vector<std::string>& args, bool merge_stderr);

  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  pid_t pid() const { return pid_; }
  void close_out();
  void close_err();
  // SIGKILL (no effect once reaped).
  void kill();
  // Waits for the exit; the wait status.
  int wait();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Runs program with args and returns its output (standard error merged),
// at most max_bytes of it, waiting at most timeout before killing it. An
// exit status other than 0 is an error naming it.
Result<std::string> run_output(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout, size_t max_bytes = 1 << 16);

// The wait status as text: "exit status 1", "signal: killed".
std::string describe_exit(int status);

}  // namespace harbell::otel
