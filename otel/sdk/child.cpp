#include "otel/sdk/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"

extern char** environ;

namespace harbell::otel {

Child::Child(Child&& o) noexcept : pid_(o.pid_), out_(o.out_), err_(o.err_) {
  o.pid_ = -1;
  o.out_ = o.err_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid_ = o.pid_;
    out_ = o.out_;
    err_ = o.err_;
    o.pid_ = -1;
    o.out_ = o.err_ = -1;
  }
  return *this;
}

Child::~Child() {
  kill();
  if (pid_ > 0) wait();
  close_out();
  close_err();
}

void Child::close_out() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}
void Child::close_err() {
  if (err_ >= 0) ::close(err_);
  err_ = -1;
}

void Child::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int Child::wait() {
  if (pid_ <= 0) return 0;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& args, bool merge_stderr) {
  int outp[2], errp[2] = {-1, -1};
  if (pipe2(outp, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", strerror(errno)));
  if (!merge_stderr && pipe2(errp, O_CLOEXEC) != 0) {
    ::close(outp[0]);
    ::close(outp[1]);
    return fail(errorf("pipe: {}", strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, merge_stderr ? outp[1] : errp[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outp[1]);
  if (errp[1] >= 0) ::close(errp[1]);
  if (rc != 0) {
    ::close(outp[0]);
    if (errp[0] >= 0) ::close(errp[0]);
    return fail(errorf("exec: {}: {}", quote(program), strerror(rc)));
  }
  Child c;
  c.pid_ = pid;
  c.out_ = outp[0];
  c.err_ = errp[0];
  return c;
}

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return "signal: killed";
    return fmt::format("signal: {}", strsignal(sig));
  }
  return fmt::format("wait status {}", status);
}

Result<std::string> run_output(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout, size_t max_bytes) {
  auto child = Child::spawn(program, args, true);
  if (!child) return fail(child.error());
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->kill();
      child->wait();
      return fail(errorf("{} did not finish within {}", program, format_duration(timeout)));
    }
    pollfd p{child->out_fd(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(child->out_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < max_bytes) out.append(buf, std::min<size_t>(static_cast<size_t>(n), max_bytes - out.size()));
  }
  int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error(describe_exit(status)));
  return out;
}

}  // namespace harbell::otel
