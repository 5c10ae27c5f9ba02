// Child processes of the mirror (the git program): started with a clean
// signal mask and default dispositions, connected through pipes, stoppable.
#pragma once

#include <sys/types.h>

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
};

// Where the child's standard output goes, chunk by chunk; an error stops
// the child.
using OutputSink = std::function<Status(std::string_view)>;

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string stderr_text;  // captured standard error (bounded), when not inherited
};

// Runs the program with input on its standard input (then closed) and its
// output streamed to out; stop kills it. A start failure, a non-zero exit
// or a kill is an error naming it; result, when given, receives the exit
// status and standard error either way.
Status run_process(const ProcessSpec& spec, std::string_view input, const OutputSink& out, std::stop_token stop,
                   ProcessResult* result = nullptr);

// The full path of program on the search path.
Result<std::string> look_path(std::string_view program);

}  // namespace harbell::tarrow::mirror
