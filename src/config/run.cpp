// The configuration manager's task: SIGHUP, the file watcher's notifications,
// its debounce timer and its polling ticker, all on one poll loop.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/signal_pipe.h"
#include "src/config/manager.h"
#include "src/config/watcher.h"
#include "src/loghandler/log_handler.h"

namespace harbell::config {
namespace {

// An eventfd that becomes readable when stop is requested.
class StopFd {
 public:
  explicit StopFd(std::stop_token stop)
      : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), callback_(std::move(stop), [this] { signal(); }) {}
  ~StopFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  void signal() {
    uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  int fd_;
  std::stop_callback<std::function<void()>> callback_;
};

int pollTimeoutMs(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline) {
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

}  // namespace

Status Manager::Run(std::stop_token stop, std::shared_ptr<SignalPipe> sighup) {
  log::Logger logger = GetLogger();
  if (!sighup) {
    auto own = SignalPipe::open(SIGHUP);
    if (own) {
      sighup = std::move(*own);
    } else {
      // Without the signal the watcher still works; say why SIGHUP does not.
      logger.error("config manager cannot take SIGHUP", {{"error", own.error()}});
    }
  }
  StopFd stopFd(stop);

  // Closed before the signal subscription ends.
  configWatcher watcher(*this);
  watcher.start();
  logger.debug("config manager started, listening for SIGHUP and watching config files",
               {{"files", watcher.files()},
                {"watch_enabled", GetConfig().Harbell.ConfigWatch.Enabled},
                {"watch_interval", watcher.interval()}});

  loghandler::ProcessLog* plog = nullptr;
  {
    std::shared_lock lock(mu_);
    plog = loadHooks_.process_log;
  }

  for (;;) {
    if (stop.stop_requested()) break;
    auto now = std::chrono::steady_clock::now();
    auto deadline = watcher.tickDeadline();
    if (auto d = watcher.debounceDeadline()) deadline = std::min(deadline, *d);

    pollfd fds[3];
    int n = 0;
    fds[n++] = {stopFd.fd(), POLLIN, 0};
    int sighup_at = -1;
    int fs_at = -1;
    if (sighup) {
      sighup_at = n;
      fds[n++] = {sighup->fd(), POLLIN, 0};
    }
    if (watcher.fsFd() >= 0) {
      fs_at = n;
      fds[n++] = {watcher.fsFd(), POLLIN, 0};
    }
    int rc = ::poll(fds, n, pollTimeoutMs(now, deadline));
    if (rc < 0 && errno != EINTR) {
      logger.error("config manager poll failed", {{"error", os_error("poll", "", errno)}});
      break;
    }
    if (stop.stop_requested()) break;

    if (sighup_at >= 0 && (fds[sighup_at].revents & POLLIN) && sighup->drain()) {
      logger.info("received SIGHUP, reopening log file and reloading configuration");
      if (plog != nullptr) {
        if (auto st = plog->Reopen(); !st) logger.error("failed to reopen log file", {{"error", st.error()}});
      }
      if (auto st = Reload(); !st) logger.error("failed to reload configuration", {{"error", st.error()}});
      watcher.rebaseline();
    }
    if (fs_at >= 0 && (fds[fs_at].revents & POLLIN)) watcher.readNotifications();

    now = std::chrono::steady_clock::now();
    if (auto d = watcher.debounceDeadline(); d && *d <= now) watcher.debounced();
    if (watcher.tickDeadline() <= now) watcher.tick();
    // A reload may have installed a new log handler; loggers follow it, but
    // the manager's own may have been replaced by Load only.
    logger = GetLogger();
  }
  logger.debug("config manager shutting down");
  watcher.close();
  return ok();
}

}  // namespace harbell::config
