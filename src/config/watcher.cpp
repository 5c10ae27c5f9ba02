/*
 * Turns inotify events and a periodic poll into configuration reloads. Both paths end in check(),
 * which hashes the files, compares the digest with lastSeen_, puts off files modified a moment ago
 * and otherwise asks the manager to reload. An event first passes concernsConfig() and arm(),
 * which gather a burst into one check, while tick() calls check() directly and so catches changes
 * that raised no event. start() has to run first, because it sets the baseline digest and the
 * first deadline and opens the notifications.
 */
#include "src/config/watcher.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "src/config/loader.h"
#include "src/config/manager.h"

namespace harbell::config {
namespace {

constexpr auto kSettleTime = std::chrono::milliseconds(250);
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// A name moved into the directory counts as CREATE, one moved out as RENAME. The result is empty
// when the mask holds none of these bits, as with an unmount, and Read() drops such events.
std::string opNames(uint32_t mask) {
  std::vector<std::string> ops;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops.push_back("CREATE");
  if (mask & IN_MODIFY) ops.push_back("WRITE");
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops.push_back("REMOVE");
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops.push_back("RENAME");
  if (mask & IN_ATTRIB) ops.push_back("CHMOD");
  return join(ops, "|");
}

// Whole seconds, as the warnings write durations.
Duration wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d); }

}  // namespace

// ---- DirWatcher --------------------------------------------------------------

Result<std::unique_ptr<DirWatcher>> DirWatcher::Create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(os_error("inotify_init1", "", errno));
  // The constructor is private, so std::make_unique cannot be used here. From this point the
  // object owns the descriptor and closes it.
  return std::unique_ptr<DirWatcher>(new DirWatcher(fd));
}

DirWatcher::~DirWatcher() { (void)Close(); }

Status DirWatcher::Add(const std::string& dir) {
  if (fd_ < 0) return fail("watcher closed");
  if (byDir_.contains(dir)) return ok();
  int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
  if (wd < 0) return fail(os_error("inotify_add_watch", dir, errno));
  byDir_[dir] = wd;
  // The kernel returns the same watch number when two paths lead to one directory, so each number
  // maps to a set of paths.
  byWatch_[wd].insert(dir);
  return ok();
}

Status DirWatcher::Remove(const std::string& dir) {
  auto it = byDir_.find(dir);
  if (it == byDir_.end()) return fail(errorf("can't remove non-existent watch: {}", dir));
  int wd = it->second;
  byDir_.erase(it);
  auto& dirs = byWatch_[wd];
  dirs.erase(dir);
  // Two paths of one directory share a watch; it goes with the last.
  if (!dirs.empty()) return ok();
  byWatch_.erase(wd);
  // EINVAL is accepted because the kernel drops a watch itself when the directory is deleted. The
  // IN_IGNORED event that a removal causes finds no entry in byWatch_ any more, and Read() passes
  // over it.
  if (::inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) return fail(os_error("inotify_rm_watch", dir, errno));
  return ok();
}

std::vector<std::string> DirWatcher::WatchList() const {
  std::vector<std::string> out;
  for (const auto& [dir, wd] : byDir_) out.push_back(dir);
  return out;
}

void DirWatcher::Read(std::vector<Event>& events, std::vector<Error>& errors) {
  // Aligned because the bytes are read in place as inotify_event. The size has room for 16 events
  // with names of the greatest length, so a read cannot fail for want of space for one event.
  alignas(struct inotify_event) char buf[16 * (sizeof(struct inotify_event) + NAME_MAX + 1)];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The descriptor is non-blocking, so EAGAIN only says that the queue is drained.
      if (errno != EAGAIN) errors.push_back(os_error("read", "inotify", errno));
      return;
    }
    if (n == 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // Advanced before any of the continue statements below, which would otherwise loop on the
      // same event.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        // The lost events are not recovered here; the next tick() hashes the files whatever the
        // events said.
        errors.push_back(Error("fsnotify: queue or buffer overflow"));
        continue;
      }
      auto w = byWatch_.find(ev->wd);
      if (ev->mask & IN_IGNORED) {
        // The directory is gone (or unwatched); forget its watch.
        if (w != byWatch_.end()) {
          for (const std::string& d : w->second) byDir_.erase(d);
          byWatch_.erase(w);
        }
        continue;
      }
      // Events queued before Remove() can still arrive for a watch that is already forgotten.
      if (w == byWatch_.end() || w->second.empty()) continue;
      std::string op = opNames(ev->mask);
      if (op.empty()) continue;
      const std::string& dir = *w->second.begin();
      // The length includes NUL padding, so the name is built up to its first NUL. An event about
      // the directory itself has no name and is reported under the directory's path.
      std::string name = ev->len > 0 ? path_join(dir, std::string(ev->name)) : dir;
      events.push_back(Event{std::move(name), std::move(op)});
    }
  }
}

Status DirWatcher::Close() {
  if (fd_ < 0) return ok();
  int fd = fd_;
  // Cleared before closing, so a second Close() does nothing and a later Add() is refused. Closing
  // the descriptor releases its kernel watches, which is why both maps are emptied too.
  fd_ = -1;
  byDir_.clear();
  byWatch_.clear();
  if (::close(fd) != 0) return fail(os_error("close", "inotify", errno));
  return ok();
}

// ---- File checks -------------------------------------------------------------

Result<std::string> hashConfigFiles(const std::vector<std::string>& files) {
  ConfigDigest digest;
  for (const std::string& f : files) {
    if (f.empty()) continue;
    auto content = read_regular_file(f, kMaxConfigFileSize);
    if (!content) return fail(wrapf(content.error(), "reading config file {}", quote(f)));
    digest.add(f, *content);
  }
  return digest.hex();
}

std::string unsettledConfigFile(const std::vector<std::string>& files) {
  auto now = std::chrono::system_clock::now();
  for (const std::string& f : files) {
    if (f.empty()) continue;
    struct stat st;
    if (::stat(f.c_str(), &st) != 0) return f;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    auto age = now - mtime;
    // A modification time in the future gives a negative age and counts as settled; otherwise a
    // file stamped an hour ahead would hold back reloads for that hour.
    if (age >= std::chrono::system_clock::duration::zero() && age < kSettleTime) return f;
  }
  return "";
}

// ---- configWatcher -----------------------------------------------------------

configWatcher::configWatcher(Manager& manager, WatchTiming timing)
    : manager_(manager), timing_(timing), files_(manager.reloadFiles()) {
  const char* env = std::getenv("HARBELL_CONFIG_WATCH");
  auto parsed = parseConfigWatch(env ? env : "");
  if (!parsed) {
    // The override stays unset after a parse error, so the setting in the configuration decides.
    logger().warn("ignoring the config watch override", {{"error", parsed.error()}});
  } else {
    override_ = *parsed;
  }
}

configWatcher::~configWatcher() { close(); }

log::Logger configWatcher::logger() const { return manager_.GetLogger(); }

void configWatcher::start() {
  // The baseline is what the manager applied, not what is on disk now, so an edit made between
  // loading and this call still shows up as a change.
  lastSeen_ = manager_.appliedConfigHash();
  if (override_) {
    logger().info("config watch is forced by the environment, ignoring harbell.config_watch.enabled",
                  {{"env", "HARBELL_CONFIG_WATCH"}, {"enabled", *override_}});
  }
  interval_ = currentInterval();
  nextTick_ = steadyNow() + interval_;
  debounceAt_.reset();
  auto fs = DirWatcher::Create();
  if (!fs) {
    logger().warn("config watcher could not use filesystem notifications, polling only", {{"error", fs.error()}});
    return;
  }
  fsWatcher_ = std::move(*fs);
  refreshWatches();
}

void configWatcher::close() {
  debounceAt_.reset();
  if (!fsWatcher_) return;
  if (auto st = fsWatcher_->Close(); !st) {
    logger().debug("config watcher could not close the filesystem watcher", {{"error", st.error()}});
  }
  fsWatcher_.reset();
}

void configWatcher::readNotifications() {
  if (!fsWatcher_) return;
  std::vector<DirWatcher::Event> events;
  std::vector<Error> errors;
  fsWatcher_->Read(events, errors);
  for (const Error& e : errors) logger().debug("config watcher filesystem error", {{"error", e}});
  for (const auto& ev : events) handleEvent(ev);
}

Duration configWatcher::currentInterval() const {
  int64_t secs = manager_.GetConfig().Harbell.ConfigWatch.Interval;
  // A zero or negative interval would make the ticker due again at once.
  if (secs <= 0) secs = 15;
  return std::chrono::seconds(secs);
}

bool configWatcher::watchEnabled() const {
  if (override_) return *override_;
  if (manager_.GetConfig().Harbell.ConfigWatch.Enabled) return true;
  // Files edited to turn watching on are noticed by the watcher itself.
  auto merged = mergeConfigFiles(files_);
  return merged && merged->config.Harbell.ConfigWatch.Enabled;
}

// Compares base names only, since an event may come through the resolved directory of a symlink
// and carry another path than the configured one. A false match costs one hash, because check()
// compares contents.
bool configWatcher::concernsConfig(const std::string& name) const {
  std::string base = path_base(name);
  // A mounted configuration map swaps its "..data" link and timestamped
  // "..<time>" directories atomically.
  if (starts_with(base, "..")) return true;
  for (const std::string& f : files_) {
    if (!f.empty() && path_base(f) == base) return true;
  }
  return false;
}

std::set<std::string> configWatcher::watchDirs() const {
  std::set<std::string> dirs;
  for (const std::string& f : files_) {
    if (f.empty()) continue;
    auto abs = absolute_path(f);
    if (!abs) continue;
    // The directory is watched rather than the file: a watch on the file would stay with the old
    // inode after a rename over it. A missing file still contributes its directory, so its
    // creation is noticed.
    dirs.insert(path_dir(*abs));
    std::error_code ec;
    auto resolved = std::filesystem::canonical(*abs, ec);
    if (!ec) dirs.insert(path_dir(resolved.string()));
  }
  return dirs;
}

void configWatcher::refreshWatches() {
  if (!fsWatcher_) return;
  std::set<std::string> want = watchDirs();
  std::vector<std::string> have = fsWatcher_->WatchList();
  for (const std::string& dir : want) {
    if (std::find(have.begin(), have.end(), dir) != have.end()) continue;
    if (auto st = fsWatcher_->Add(dir); !st) {
      logger().debug("config watcher could not watch directory", {{"dir", dir}, {"error", st.error()}});
    } else {
      logger().debug("config watcher watching directory", {{"dir", dir}});
    }
  }
  // This list was taken before the additions above, so only earlier watches can be dropped. After
  // a map swap that is the old data directory.
  for (const std::string& dir : have) {
    if (want.contains(dir)) continue;
    if (auto st = fsWatcher_->Remove(dir); !st) {
      logger().debug("config watcher could not stop watching directory", {{"dir", dir}, {"error", st.error()}});
    }
  }
}

std::vector<std::string> configWatcher::watchList() const {
  return fsWatcher_ ? fsWatcher_->WatchList() : std::vector<std::string>{};
}

void configWatcher::handleEvent(const DirWatcher::Event& ev) {
  if (!concernsConfig(ev.name)) return;
  logger().debug("config watcher filesystem event", {{"path", ev.name}, {"op", ev.op}});
  arm();
}

// Each event moves the deadline to 500 ms from now by default, until the burst is 2 s old. With
// events every 100 ms from 0, the one at 1900 ms sets the deadline to 2400 ms and those from 2000
// ms on leave it there.
void configWatcher::arm() {
  auto now = steadyNow();
  if (!debounceStart_) {
    debounceStart_ = now;
  } else if (now - *debounceStart_ >= timing_.burstCap) {
    // A long burst is checked as armed, not postponed for ever.
    return;
  }
  debounceAt_ = now + timing_.debounce;
}

void configWatcher::debounced() {
  debounceAt_.reset();
  // Ended before check(), which may call arm() to put off an unsettled file; that retry must begin
  // a new burst and not meet the cap of the old one.
  debounceStart_.reset();
  check();
}

void configWatcher::check() {
  auto digest = hashConfigFiles(files_);
  if (!digest) {
    logger().debug("config watcher could not read the config files", {{"error", digest.error()}});
    noteStuck("the config files could not be read");
    return;
  }
  if (*digest == lastSeen_) {
    clearStuck();
    return;
  }
  // Runs after the hash, so a write that lands between the two leaves a fresh modification time
  // and defers the reload. lastSeen_ is still the old digest here, and the retry sees the change
  // again.
  if (std::string file = unsettledConfigFile(files_); !file.empty()) {
    logger().debug("config files changed but are still being written, deferring", {{"file", file}});
    noteStuck("the config files will not stop changing");
    arm();
    return;
  }
  clearStuck();
  // Taken before the reload: a failed reload is not retried until the files
  // change again or SIGHUP comes.
  lastSeen_ = *digest;
  if (watchEnabled()) {
    logger().debug("config files changed on disk, reloading configuration");
    if (auto st = manager_.Reload(); !st) {
      logger().error("failed to reload configuration after a config file change", {{"error", st.error()}});
    } else {
      refreshWatches();
    }
  } else {
    logger().debug("config files changed, but the config watcher is disabled",
                   {{"forced_by_env", override_.has_value()}});
  }
}

void configWatcher::tick() {
  check();
  remindStale();
  // Read after check(), so an interval changed by a reload already sets the next deadline.
  Duration next = currentInterval();
  if (next != interval_) {
    logger().debug("config watcher interval changed", {{"from", interval_}, {"to", next}});
    interval_ = next;
  }
  nextTick_ = steadyNow() + interval_;
}

// Makes the content now in force the baseline, so the next check() does not load it a second time.
void configWatcher::rebaseline() { lastSeen_ = manager_.appliedConfigHash(); }

// The first call only starts the clock, and a different reason does not restart it. With the
// defaults, trouble seen at 0 s and again at 31 s warns at 31 s, then not before 331 s.
void configWatcher::noteStuck(std::string_view reason) {
  auto now = steadyNow();
  if (!stuckSince_) {
    stuckSince_ = now;
    return;
  }
  if (now - *stuckSince_ < timing_.stuckThreshold) return;
  if (stuckReported_ && now - *stuckReported_ < timing_.reminderInterval) return;
  stuckReported_ = now;
  logger().warn("config watcher is not applying changes to the configuration",
                {{"reason", std::string(reason)}, {"for", wholeSeconds(now - *stuckSince_)}, {"files", files_}});
}

void configWatcher::clearStuck() {
  stuckSince_.reset();
  stuckReported_.reset();
}

void configWatcher::remindStale() {
  auto [since, err] = manager_.StaleConfig();
  if (!err) return;
  auto now = systemNow();
  auto from = since;
  // Counts from the later of the refusal and the last reminder, so a new refusal gets its full
  // interval even if an older one was reported shortly before. The logged duration still runs from
  // the refusal.
  if (lastReminder_ && *lastReminder_ > from) from = *lastReminder_;
  if (now - from < timing_.reminderInterval) return;
  lastReminder_ = now;
  logger().warn("still running a configuration that does not match the files on disk",
                {{"refused_at", log::format_time(since)},
                 {"for", wholeSeconds(std::chrono::duration_cast<Duration>(now - since))},
                 {"error", *err}});
}

}  // namespace harbell::config
