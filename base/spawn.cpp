#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>
#include <map>
#include <string_view>

#include "base/files.h"

extern char** environ;

namespace harbell {
namespace {

std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::map<std::string, std::size_t, std::less<>> index;
  std::vector<std::string> out;
  auto add = [&](std::string_view kv) {
    std::string_view name = kv.substr(0, kv.find('='));
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::string(kv);
      return;
    }
    out.emplace_back(kv);
    index.emplace(std::string(name), out.size() - 1);
  };
  for (char** e = environ; e && *e; ++e) add(*e);
  for (const auto& kv : extra) add(kv);
  return out;
}

}  // namespace

void child_default_signals(sigset_t& set) {
  sigemptyset(&set);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    sigaddset(&set, s);
  }
}

Result<pid_t> spawn_process(const std::string& exe, const std::vector<std::string>& argv, const SpawnOptions& o) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.stdin_fd < 0) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, o.stdin_fd, 0);
  }
  if (o.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stdout_fd, 1);
  if (o.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stderr_fd, 2);
  if (!o.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.dir.c_str());
  // Descriptors opened without O_CLOEXEC (by a library, or by a thread
  // racing this spawn) would otherwise pass to the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  child_default_signals(defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env;
  std::vector<char*> envp;
  char** envv = environ;
  if (!o.env.empty() || o.replace_env) {
    env = o.replace_env ? o.env : merged_env(o.env);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    envv = envp.data();
  }
  pid_t pid = -1;
  int rc = o.search_path ? ::posix_spawnp(&pid, exe.c_str(), &fa, &attr, args.data(), envv)
                         : ::posix_spawn(&pid, exe.c_str(), &fa, &attr, args.data(), envv);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error("fork/exec " + exe + ": " + errno_text(rc)));
  return pid;
}

}  // namespace harbell
