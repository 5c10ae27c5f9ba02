/*
 * Runs the engine as a child process and looks after the files it needs. PrepareWorkspace must
 * succeed before Start, since it makes the tmp folder that holds the not-ready marker and the
 * secret that BuildArgs points to. Start spawns the engine, lets two threads carry its output to
 * the log and waits on the calling thread for an exit or a stop. A stop travels through an eventfd
 * into waitChild, then as marker, SIGTERM and, past the deadline, SIGKILL. The result is decided
 * from the wait status only after the child is reaped and the readers have ended.
 */
#include "src/brumel/brumel.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/spawn.h"
#include "src/brumel/log_writer.h"

extern char** environ;

namespace harbell::brumel {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the raw system call, so no libc wrapper is needed. A negative result is not an error for
// the callers here: waitChild then looks for the exit on a timer.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A child process with its output pipes, spawned (spawn_process) with
// default signal handling whatever the parent blocks or ignores.
struct Child {
  // There is no destructor: whoever receives a Child must close out and err and reap pid.
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// With mergeErr both streams share one pipe and err stays -1, so a single pump reads all output in
// the order it was written.
Result<Child> spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& dir,
                    bool mergeErr) {
  int outp[2], errp[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of other programs started meanwhile. A stray copy of a write
  // end would hold the pipe open and delay end of stream.
  if (::pipe2(outp, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", errno_text(errno)));
  if (!mergeErr && ::pipe2(errp, O_CLOEXEC) != 0) {
    ::close(outp[0]);
    ::close(outp[1]);
    return fail(errorf("pipe: {}", errno_text(errno)));
  }
  std::vector<std::string> argv;
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  // The parent's copies of the write ends are closed right after this, whether or not it worked:
  // while the parent held one, reading could not reach end of stream.
  auto pid = spawn_process(exe, argv, {.dir = dir, .stdout_fd = outp[1], .stderr_fd = mergeErr ? outp[1] : errp[1]});
  ::close(outp[1]);
  if (!mergeErr) ::close(errp[1]);
  if (!pid) {
    ::close(outp[0]);
    if (!mergeErr) ::close(errp[0]);
    return fail(pid.error());
  }
  return Child{*pid, outp[0], mergeErr ? -1 : errp[0]};
}

// Reads fd until end of stream or until cancel becomes readable, handing
// every chunk to sink.
template <class Sink>
void pump(int fd, int cancel, Sink&& sink) {
  char buf[32 * 1024];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {cancel, POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // Cancel is looked at before the data, so output still in the pipe when it fires is dropped.
    if (rc < 0 || p[1].revents != 0) return;
    // Reached on a hangup as well as on data; read then returns what is left and at last 0, which
    // ends the loop.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// Turns a wait status into text for logs and errors: exit code 3 gives "exit status 3", death by
// SIGKILL gives "signal: killed".
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    return fmt::format("signal: {}", sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : strsignal(sig));
  }
  return fmt::format("wait status {}", status);
}

// Waits for the child until it exits (true, status filled), until wake
// fires or deadline passes (false). wake < 0 and no deadline: until it exits.
bool waitChild(pid_t pid, int pidfd, int wake, std::optional<Clock::time_point> deadline, int& status) {
  for (;;) {
    // Asked before each sleep, so a child that is already gone is noticed at once. Success also
    // reaps the child, after which its pid may belong to another process and must not be
    // signalled.
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    int ms = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as a passed deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      // The cap keeps the value within int; when it runs out, the loop just works out the
      // remaining time again.
      ms = static_cast<int>(std::min<int64_t>(left, 1'000'000));
    }
    // Without pidfd support, look again every 20 ms.
    if (pidfd < 0) ms = ms < 0 ? 20 : std::min(ms, 20);
    pollfd p[2];
    int n = 0, wakeAt = -1;
    if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    if (wake >= 0) {
      // The slot of wake depends on pidfd: 1 when both are polled, 0 when wake is alone.
      wakeAt = n;
      p[n++] = {wake, POLLIN, 0};
    }
    int rc = ::poll(p, static_cast<nfds_t>(n), ms);
    // Without this pause a poll that keeps failing would make the loop spin.
    if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // One last look, so a child that exited just as wake fired is reported as exited, and Start
    // sends it no SIGTERM.
    if (rc > 0 && wakeAt >= 0 && p[wakeAt].revents != 0) return ::waitpid(pid, &status, WNOHANG) == pid;
  }
}

}  // namespace

const std::set<std::string> BitmapParams = {"debug", "experimental", "feature", "oper_events", "bsl_mask"};

std::optional<std::string> CCCommand(const std::string& current, const std::string& def) {
  // A current value that differs from the default was set by someone and is kept. The space ends
  // the prefix, so "exec gcc-12 ..." does not match.
  if (current != def || !starts_with(def, "exec gcc ")) return std::nullopt;
  return def + " -Wno-misleading-indentation -fno-var-tracking";
}

Result<void> EnsureSharedDir(const std::string& dir) {
  struct stat st;
  // All six read and search bits must be set: 0775 passes, 0750 does not. A directory owned by
  // this process's own user goes on to the chmod whatever its mode.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0555) == 0555 && st.st_uid != ::geteuid()) {
    return {};
  }
  auto made = make_dirs(dir, 0755);
  if (!made) return fail(wrap(made.error(), "create"));
  // Needed for a directory that existed before, say with 0700.
  if (::chmod(dir.c_str(), 0755) != 0) return fail(wrap(os_error("chmod", dir, errno), "set permissions"));
  return {};
}

std::string listenAddress(const Listener& l) {
  // An empty address is tested first, so it yields ":81" for port 81 and ":0" for port 0.
  if (l.address.empty()) return fmt::format(":{}", l.port);
  if (l.port > 0) return fmt::format("{}:{}", l.address, l.port);
  return l.address;
}

std::vector<std::string> BuildArgs(const ArgsOptions& o, const std::string& workDir, const std::string& rovariRir,
                                   const std::vector<std::string>& storageArgs) {
  std::vector<std::string> args = {"-S", path_join(workDir, "secret"), "-M", fmt::format("localhost:{}", o.admin_port)};
  // "-n" is always given; an empty value tells the engine to use its own
  // default instance directory.
  args.push_back("-n");
  args.push_back(rovariRir);
  // The empty string is an argument of its own and has to reach the child as one.
  for (const char* a : {"-F", "-f", ""}) args.push_back(a);
  for (const auto& l : o.http) {
    args.push_back("-a");
    args.push_back(listenAddress(l) + ",http");
  }
  for (const auto& l : o.https) {
    args.push_back("-a");
    args.push_back(listenAddress(l) + ",https");
  }
  args.insert(args.end(), storageArgs.begin(), storageArgs.end());
  // Each of these is a single argument with the space inside it, unlike "-a" and its value above.
  if (o.reuseport) args.push_back("-p reuseport=on");
  if (o.numa_aware) args.push_back("-p numa_aware=on");
  if (o.tls_ocsp_auto) args.push_back("-p tls_ocsp_auto=on");
  return args;
}

Result<std::string> lookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    // The regular file test matters because a directory with its search bit set would pass
    // access(X_OK) too.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is taken as a path and PATH is not consulted, as in a shell.
  if (name.find('/') != std::string::npos) {
    if (executable(name)) return name;
    return fail(errorf("exec: {}: {}", quote(name), "no such executable file"));
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : split(path ? path : "", ":")) {
    // An empty PATH entry stands for the current directory.
    std::string cand = path_join(dir.empty() ? "." : dir, name);
    if (executable(cand)) return cand;
  }
  return fail(errorf("exec: {}: executable file not found in $PATH", quote(name)));
}

Manager::Manager(std::string workDir, log::Logger logger, std::string rovariRir)
    : workDir_(std::move(workDir)), rovariRir_(std::move(rovariRir)), logger_(std::move(logger)) {}

std::string Manager::GetNotReadyFilePath() const { return path_join(path_join(workDir_, "tmp"), "not-ready"); }
std::string Manager::GetSecretFilePath() const { return path_join(workDir_, "secret"); }

Result<void> Manager::PrepareWorkspace() {
  if (!rovariRir_.empty()) {
    auto st = EnsureSharedDir(rovariRir_);
    if (!st) return fail(wrapf(st.error(), "prepare brumel directory {}", rovariRir_));
    logger_.debug("Brumel workspace prepared", {{"brumel_dir", rovariRir_}});
  } else {
    logger_.debug("using default Brumel working directory (/var/lib/brumel)");
  }
  // Start writes the not-ready marker into this folder, so it has to exist before the engine runs.
  auto tmp = make_dirs(path_join(workDir_, "tmp"), 0755);
  if (!tmp) return fail(wrap(tmp.error(), "failed to create not-ready directory"));
  auto secret = generateSecretFile();
  if (!secret) return fail(wrap(secret.error(), "failed to generate secret file"));
  return {};
}

Result<void> Manager::generateSecretFile() {
  std::string secret(32, '\0');
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked for, so each round
  // fills in from where the last one ended.
  while (got < secret.size()) {
    ssize_t n = ::getrandom(secret.data() + got, secret.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrap(Error(errno_text(errno)), "failed to generate random secret"));
    got += static_cast<size_t>(n);
  }
  std::string path = GetSecretFilePath();
  // A fresh 0600 file renamed over the old one: an old file with a wider
  // mode is replaced, never rewritten in place.
  auto written = write_file_atomic(path, secret, 0600);
  if (!written) return fail(wrap(written.error(), "failed to write secret file"));
  // Set only once the file is in place; after a failure GetSecret still returns the former value.
  secret_ = std::move(secret);
  logger_.debug("generated brumeladm secret file", {{"path", path}});
  return {};
}

Result<void> Manager::writeNotReady() const {
  auto w = write_file_atomic(GetNotReadyFilePath(), "", 0644);
  if (!w) return fail(wrap(w.error(), "write not-ready marker"));
  return {};
}

Result<void> Manager::clearNotReady() const {
  std::string p = GetNotReadyFilePath();
  // A marker that is not there counts as cleared: Start calls this before and after each run,
  // mostly with nothing to remove.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(os_error("remove not-ready marker", p, errno));
  return {};
}

// Runs exe with -V and returns the first line of its output. A failed spawn, a non-zero exit or
// empty output all give "unknown", so a missing version does not keep Start from going on.
std::string Manager::rovarirVersion(std::stop_token stop, const std::string& exe) const {
  auto child = spawn(exe, {"-V"}, "", true);
  if (!child) return "unknown";
  int cancel = ::eventfd(0, EFD_CLOEXEC);
  std::stop_callback onStop(stop, [&] {
    uint64_t one = 1;
    (void)!::write(cancel, &one, sizeof one);
  });
  std::string out;
  pump(child->out, cancel, [&](std::string_view c) {
    // Past 64 KiB the text is dropped but still read, so that the child does not block on a full
    // pipe.
    if (out.size() < 64 * 1024) out.append(c);
  });
  ::close(child->out);
  // Without the kill, the waitpid below would last as long as the child chose to run.
  if (stop.stop_requested()) ::kill(child->pid, SIGKILL);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  ::close(cancel);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "unknown";
  std::string first(trim(std::string_view(out).substr(0, out.find('\n'))));
  return first.empty() ? "unknown" : first;
}

Result<void> Manager::Start(std::stop_token stop, const std::string& brumelCmd, const std::vector<std::string>& args,
                            Duration shutdownDelay) {
  std::string exe = brumelCmd;
  if (exe.empty()) {
    auto found = lookPath("rovarir");
    if (!found) return fail(wrap(found.error(), "rovarir not found in PATH"));
    exe = *found;
  }
  logger_.debug("starting brumeld", {{"cmd", exe}, {"args", args}});
  std::string version = rovarirVersion(stop, exe);
  // A marker left by an earlier run would keep the readiness path at 503 although the new engine
  // serves.
  if (auto c = clearNotReady(); !c) return fail(wrap(c.error(), "clearNotReady"));

  auto child = spawn(exe, args, rovariRir_, false);
  if (!child) return fail(wrap(child.error(), "cmd.Start"));
  pid_ = child->pid;
  logger_.info("started brumeld", {{"version", version}, {"path", exe}, {"pid", static_cast<int64_t>(child->pid)}});

  // Two events, because they end different waits: wake tells the main wait about a stop, cancel
  // ends the readers. With one for both, a stop would cut off what the engine prints while
  // shutting down.
  int cancel = ::eventfd(0, EFD_CLOEXEC);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  // Both pipes need a reader of their own while the engine runs, or it would block once one is
  // full. Separate writers keep the level set by a line on one stream from applying to the other.
  std::thread outReader([&, fd = child->out] {
    logWriter w(logger_, "rovarir");
    pump(fd, cancel, [&](std::string_view c) { w.Write(c); });
  });
  std::thread errReader([&, fd = child->err] {
    logWriter w(logger_, "rovarir");
    pump(fd, cancel, [&](std::string_view c) { w.Write(c); });
  });
  // If stop was requested before this point, the callback runs right here, so the request is not
  // lost.
  std::stop_callback onStop(stop, [&] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });

  int pidfd = pidfdOpen(child->pid);
  int status = 0;
  bool exited = waitChild(child->pid, pidfd, wake, std::nullopt, status);
  std::optional<Clock::time_point> graceEnd;
  bool killed = false;
  if (!exited) {
    // Stopping: the readiness path must turn 503 before the engine stops
    // serving, so the marker comes first.
    if (auto m = writeNotReady(); !m) logger_.error("failed to mark Brumel not ready", {{"error", m.error()}});
    ::kill(child->pid, SIGTERM);
    // Also records that SIGTERM was sent, which the drain and the verdict below rely on.
    graceEnd = Clock::now() + shutdownDelay + killGrace_;
    // No wake this time: its eventfd is still readable from the stop and would end the wait at
    // once.
    exited = waitChild(child->pid, pidfd, -1, graceEnd, status);
    if (!exited) {
      logger_.warn("rovarir did not stop in time, killing it", {{"pid", static_cast<int64_t>(child->pid)}});
      ::kill(child->pid, SIGKILL);
      killed = true;
      // SIGKILL cannot be caught, so this waits without a deadline to reap the child and get its
      // status.
      waitChild(child->pid, pidfd, -1, std::nullopt, status);
    }
  }
  // The child is reaped and its number may be reused, so Pid must stop naming it.
  pid_ = 0;
  if (pidfd >= 0) ::close(pidfd);

  // Output still held open by a grandchild is waited for within the same
  // grace period, then abandoned.
  auto drainEnd = graceEnd.value_or(Clock::now() + shutdownDelay + killGrace_);
  // Fires cancel at drainEnd unless the readers finish first. After a kill that time has already
  // passed, so it fires on the first check.
  std::jthread cancelAt([&, drainEnd](std::stop_token st) {
    while (!st.stop_requested() && Clock::now() < drainEnd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!st.stop_requested()) {
      uint64_t one = 1;
      (void)!::write(cancel, &one, sizeof one);
    }
  });
  // Readers first, timer second: with the timer stopped early, a grandchild holding a pipe open
  // could block these joins without limit. The descriptors are closed only after all three threads
  // have ended.
  outReader.join();
  errReader.join();
  cancelAt.request_stop();
  cancelAt.join();
  ::close(child->out);
  ::close(child->err);
  ::close(cancel);
  ::close(wake);

  // Only logged, so that the caller still gets the result of the run itself.
  if (auto c = clearNotReady(); !c) logger_.error("failed to clear the not-ready marker", {{"error", c.error()}});
  if (stop.stop_requested()) {
    // The engine's orderly stop is an exit with status 0, or the end by the
    // SIGTERM it was sent when it leaves that signal to its default action.
    // Anything else (a failing exit, a crash, the kill after the grace period)
    // may have lost work the engine still held, so it must not read as success.
    bool sentTerm = graceEnd.has_value();
    if ((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
        (sentTerm && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)) {
      logger_.info("Brumel process stopped", {{"status", exitText(status)}});
      return {};
    }
    std::string why = exitText(status);
    // The longer text is kept for a kill sent above. A SIGKILL from elsewhere stays "signal:
    // killed", and an engine that exited just before the kill keeps its own status.
    if (killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      why = fmt::format("did not stop within {} of SIGTERM ({})", format_duration(shutdownDelay + killGrace_), why);
    }
    logger_.error("Brumel process did not stop cleanly", {{"pid", static_cast<int64_t>(child->pid)}, {"status", why}});
    return fail(wrap(Error(why), "brumel process failed"));
  }
  // Nobody asked the engine to stop, so even a clean exit leaves nothing
  // serving: the task fails and the service manager restarts the whole unit.
  std::string why = exitText(status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) why = "exited without being asked to stop (" + why + ")";
  logger_.error("rovarir stopped unexpectedly", {{"pid", static_cast<int64_t>(child->pid)}, {"status", why}});
  return fail(wrap(Error(why), "brumel process failed"));
}

}  // namespace harbell::brumel
