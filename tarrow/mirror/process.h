// Child processes of the mirror (the git program): started through the one
// spawn helper (clean signal mask, only the standard descriptors), each in a
// process group of its own, connected through pipes, stoppable and bounded
// in time; a stop or an expired deadline kills the whole group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbell::tarrow::mirror {

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is looked up on the search path
  // Added to (and overriding) the process environment.
  std::vector<std::string> extra_env;
  bool inherit_stderr = false;  // else standard error is captured
  // Longest run; zero: no limit but the stop token.
  std::chrono::milliseconds deadline{0};
};

// Where the child's standard output goes, chunk by chunk; an error stops
// the child.
using OutputSink = std::function<Status(std::string_view)>;

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string stderr_text;  // captured standard error (bounded), when not inherited
};

// Runs the program with input on its standard input (then closed) and its
// output streamed to out; stop or the deadline kills it and every process it
// started, also while out blocks. A start failure, a non-zero exit
// or a kill is an error naming it; result, when given, receives the exit
// status and standard error either way.
Status run_process(const ProcessSpec& cmd, std::string_view input, const OutputSink& out, std::stop_token stop,
                   ProcessResult* result = nullptr);

// The full path of program on the search path.
Result<std::string> look_path(std::string_view program);

}  // namespace harbell::tarrow::mirror
