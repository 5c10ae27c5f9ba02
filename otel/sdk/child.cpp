/*
 * Starts a program with its output on pipes, owns the process id and the read ends, and turns a
 * wait status into text. A field that owns nothing holds -1, so closing, killing and reaping can
 * be repeated without touching a descriptor or a process twice. run_output joins the steps: spawn,
 * poll and read until end of file or the deadline, then wait and judge the status.
 */
#include "otel/sdk/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/spawn.h"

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
  // The kill comes first, or wait would block until the program ended by itself.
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
  // Once reaped, the id may be given to another process, so it is cleared and a later kill has
  // nothing to signal.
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
  std::vector<std::string> argv;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = spawn_process(program, argv,
                           {.stdout_fd = outp[1], .stderr_fd = merge_stderr ? outp[1] : errp[1], .search_path = true});
  ::close(outp[1]);
  // With the write ends closed in the parent, end of file arrives once the child's side is closed
  // too. errp stays -1 when standard error is merged.
  if (errp[1] >= 0) ::close(errp[1]);
  if (!pid) {
    ::close(outp[0]);
    if (errp[0] >= 0) ::close(errp[0]);
    return fail(pid.error());
  }
  Child c;
  c.pid_ = *pid;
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
    // The cast cuts to whole milliseconds, so 0.6 ms left counts as none, and poll is not handed a
    // negative timeout, which would mean no limit.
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
    // Output past max_bytes is read and dropped, so a full pipe does not stall the child. With
    // max_bytes 5000 and a first read of 4096, the next read adds at most 904.
    if (out.size() < max_bytes) out.append(buf, std::min<size_t>(static_cast<size_t>(n), max_bytes - out.size()));
  }
  int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error(describe_exit(status)));
  return out;
}

}  // namespace harbell::otel
