#include "base/spawn.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace harbell {
namespace {

// What a child started under a parent that blocks SIGINT/SIGTERM and ignores
// SIGPIPE sees: /proc/self/status lists its blocked (SigBlk) and ignored
// (SigIgn) signals, and both must be empty.
TEST(Spawn, ChildStartsWithDefaultSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign = {}, old_pipe = {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &old_pipe), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto pid = spawn_process("grep", {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"},
                           {.stdout_fd = fds[1], .search_path = true});
  ::close(fds[1]);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(pid) << pid.error().message();
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Bits 0..30 are signals 1..31; glibc keeps its own two real-time signals
  // (32, 33) to itself, so they are left out of the comparison.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << out;
  EXPECT_EQ(blocked & 0x7fffffffULL, 0u) << out;
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << out;
}

// A descriptor the parent opened without O_CLOEXEC (a listener, an accepted
// client) must not reach the child; the child leads its own process group
// when asked and sees the extra environment.
TEST(Spawn, ChildHoldsOnlyStandardDescriptorsAndItsOwnGroup) {
  int first = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(first, 0);
  int leaked = ::dup2(first, 97);  // dup2 leaves close-on-exec off
  ::close(first);
  ASSERT_EQ(leaked, 97);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto pid = spawn_process("sh", {"sh", "-c", "ls /proc/self/fd; echo \"pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$ v=$SPAWN_T\""},
                           {.stdout_fd = fds[1], .search_path = true, .env = {"SPAWN_T=x1"}, .new_process_group = true});
  ::close(fds[1]);
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error().message();
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  // ls itself holds one more descriptor (its directory) while it lists.
  EXPECT_EQ(out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("pgid=" + std::to_string(*pid) + " pid=" + std::to_string(*pid) + " v=x1"), std::string::npos) << out;
}

TEST(Spawn, MissingProgramFails) {
  auto pid = spawn_process("/nonexistent/tool", {"tool"}, {});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "fork/exec /nonexistent/tool: no such file or directory");
}

}  // namespace
}  // namespace harbell
