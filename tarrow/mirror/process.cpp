/*
 * Runs one child program to its end and reports how it went. The program is first looked up on the
 * search path, then started in its own process group with pipes for its input and output, and for
 * its errors unless those are inherited. A single poll loop on the caller's thread feeds the
 * input, passes output to the sink as it arrives and keeps the first part of the error text.
 * Cancellation, the deadline or a failing sink kills the whole group. The leader is reaped last,
 * and its wait status decides the result unless the loop already recorded a failure.
 */
#include "tarrow/mirror/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <optional>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/spawn.h"

namespace harbell::tarrow::mirror {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxStderr = 64 * 1024;

// Closes its descriptor on every early return; a negative value means nothing is held, so reset
// may be called repeatedly.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// A name with a slash is taken as a path and never searched for in PATH.
Result<std::string> look_path(std::string_view program) {
  if (program.find('/') != std::string_view::npos) {
    if (::access(std::string(program).c_str(), X_OK) == 0) return std::string(program);
    return fail(errorf("exec: {:?}: executable file not found", std::string(program)));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry means the current folder: "/bin::/usr/bin" tries "/bin", "." and
    // "/usr/bin". An unset PATH is one empty entry, so only "." is tried.
    if (dir.empty()) dir = std::string_view(".");
    std::string full;
    full.reserve(dir.size() + 1 + program.size());
    full.append(dir);
    full.push_back('/');
    full.append(program);
    struct stat st{};
    // Folders usually carry the execute bit too, so access alone would accept one.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(errorf("exec: {:?}: executable file not found in $PATH", std::string(program)));
}

Status run_process(const ProcessSpec& cmd, std::string_view input, const OutputSink& out, std::stop_token stop,
                   ProcessResult* result) {
  if (cmd.argv.empty()) return fail("no program given");
  // A child that exits before reading all its input must not take the
  // daemon down with SIGPIPE; the write then fails with EPIPE instead.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  HB_ASSIGN_OR_RETURN(std::string exe, look_path(cmd.argv[0]));
  int in_pipe[2], out_pipe[2], err_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(os_error("pipe", "", errno));
  Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error("pipe", "", errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  Fd err_r, err_w;
  if (!cmd.inherit_stderr) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error("pipe", "", errno));
    err_r.fd = err_pipe[0];
    err_w.fd = err_pipe[1];
  }

  auto spawned = spawn_process(exe, cmd.argv,
                               {.stdin_fd = in_r.fd,
                                .stdout_fd = out_w.fd,
                                .stderr_fd = cmd.inherit_stderr ? -1 : err_w.fd,
                                .env = cmd.extra_env,
                                .new_process_group = true});
  if (!spawned) return fail(spawned.error());
  const pid_t pid = *spawned;
  // While the parent kept its own copy of a write end, the read end would never report end of file
  // and the loop would not finish.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  std::string err_text;
  std::size_t in_off = 0;
  // With no input the child sees end of file at once instead of waiting for data.
  if (input.empty()) in_w.reset();
  Status failure = ok();
  bool killed = false;
  // The group leader is reaped only below, after the callback is gone, so
  // its process group id cannot have been reused when the callback kills.
  std::atomic<bool> stopped{false};
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  on_stop.emplace(stop, std::function<void()>([&] {
    stopped = true;
    ::kill(-pid, SIGKILL);
  }));
  // A deadline of zero or less means no time limit.
  const auto deadline = cmd.deadline.count() > 0 ? Clock::now() + cmd.deadline : Clock::time_point::max();
  std::string buf(64 * 1024, '\0');
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    if (stopped || stop.stop_requested()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      failure = fail(Error(kCanceled));
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      failure = fail(errorf("did not finish within {}", format_duration(cmd.deadline)));
      break;
    }
    pollfd fds[3];
    int n = 0;
    // Slots shift as pipes close, so each index is recorded anew: with output closed, errors take
    // slot 0 and input slot 1. -1 means not polled.
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_r.fd >= 0) { fds[n] = {out_r.fd, POLLIN, 0}; i_out = n++; }
    if (err_r.fd >= 0) { fds[n] = {err_r.fd, POLLIN, 0}; i_err = n++; }
    if (in_w.fd >= 0) { fds[n] = {in_w.fd, POLLOUT, 0}; i_in = n++; }
    // The 100 ms timeout bounds how long a silent child can delay the stop and deadline checks
    // above.
    int pr = ::poll(fds, n, 100);
    if (pr < 0) {
      if (errno == EINTR) continue;
      failure = fail(os_error("poll", "", errno));
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (pr == 0) continue;
    if (i_in >= 0 && fds[i_in].revents) {
      if (fds[i_in].revents & (POLLERR | POLLHUP)) {
        // The child closed its input; the unsent rest is dropped, which is no failure by itself.
        in_w.reset();
      } else {
        ssize_t w = ::write(in_w.fd, input.data() + in_off, input.size() - in_off);
        if (w > 0) in_off += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
        if (in_off == input.size()) in_w.reset();
      }
    }
    if (i_out >= 0 && fds[i_out].revents) {
      // A hang-up also leads here, so data still in the pipe is drained before a read of 0 closes
      // it.
      ssize_t r = ::read(out_r.fd, buf.data(), buf.size());
      if (r > 0) {
        if (auto st = out(std::string_view(buf.data(), static_cast<std::size_t>(r))); !st) {
          failure = fail(st.error());
          ::kill(-pid, SIGKILL);
          killed = true;
          break;
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out_r.reset();
      }
    }
    if (i_err >= 0 && fds[i_err].revents) {
      ssize_t r = ::read(err_r.fd, buf.data(), buf.size());
      if (r > 0) {
        // Text past the limit is read but discarded, so the child never blocks on a full pipe:
        // with 65000 bytes kept, a read of 4096 adds only 536.
        std::size_t room = kMaxStderr - std::min(kMaxStderr, err_text.size());
        err_text.append(buf.data(), std::min(room, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        err_r.reset();
      }
    }
  }
  on_stop.reset();
  // Helpers git started (git-remote-http, pack-objects) may outlive their
  // leader and hold the pipes; they go with it.
  if (killed) ::kill(-pid, SIGKILL);
  in_w.reset();
  out_r.reset();
  err_r.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Filled in for failed runs too, so the caller can show the error text; returns before the child
  // started leave it untouched.
  if (result) {
    result->exit_code = code;
    result->stderr_text = err_text;
  }
  // The recorded cause comes first, since after a kill the wait status would only name the signal.
  if (!failure) return failure;
  if (killed) return fail("signal: killed");
  if (WIFSIGNALED(status)) return fail(errorf("signal: {}", strsignal(WTERMSIG(status))));
  if (code != 0) return fail(errorf("exit status {}", code));
  return ok();
}

}  // namespace harbell::tarrow::mirror
