// The one way child processes start: every tool harbell runs (the engine,
// mkfs.kessa4, git, ...) begins with no blocked signals and every signal at
// its default disposition, whatever the parent blocks or ignores (SIGINT and
// SIGTERM go to the signal task, SIGPIPE is ignored), so that a hung tool
// can still be stopped; and it holds no descriptor of the parent but the
// three standard ones, so that no child keeps a listener or a client
// connection open after harbell let go of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace harbell {

struct SpawnOptions {
  std::string dir;      // working directory of the child; empty: the parent's
  int stdin_fd = -1;    // -1: /dev/null
  int stdout_fd = -1;   // -1: the parent's
  int stderr_fd = -1;   // -1: the parent's
  bool search_path = false;  // look exe up in $PATH when it has no "/"
  // "NAME=value" entries added to (and overriding) the parent's environment.
  std::vector<std::string> env;
  // env is the child's whole environment (a secret of the parent's stays out).
  bool replace_env = false;
  // The child leads a process group of its own, so that kill(-pid, ...)
  // reaches the helpers it starts too (git starts several).
  bool new_process_group = false;
};

// Starts exe with argv (argv[0] included) and the parent's environment.
// Fails with "fork/exec <exe>: <reason>" when the process cannot start.
Result<pid_t> spawn_process(const std::string& exe, const std::vector<std::string>& argv, const SpawnOptions& o);

// The signal set a child starts with reset to defaults: every catchable
// signal, SIGKILL and SIGSTOP aside.
void child_default_signals(sigset_t& set);

}  // namespace harbell
