// The configuration file watcher: notices edited, replaced and swapped
// configuration files (directory notifications plus polling), waits until
// they have settled and asks the manager to reload. Also reminds the
// operator, at a bounded rate, while the files cannot be applied.
//
// Not thread-safe: every method runs on the configuration manager's task.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace harbell::config {

class Manager;

// Directory change notification through inotify.
class DirWatcher {
 public:
  struct Event {
    std::string name;  // the directory joined with the entry's name
    std::string op;    // "CREATE", "WRITE", "REMOVE", "RENAME", "CHMOD", joined by "|"
  };

  static Result<std::unique_ptr<DirWatcher>> Create();
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Readable when events are waiting.
  int fd() const { return fd_; }
  Status Add(const std::string& dir);
  Status Remove(const std::string& dir);
  // The directories watched now.
  std::vector<std::string> WatchList() const;
  // Reads what is waiting without blocking: events, and errors such as a
  // queue overflow.
  void Read(std::vector<Event>& events, std::vector<Error>& errors);
  Status Close();

 private:
  explicit DirWatcher(int fd) : fd_(fd) {}
  int fd_;
  std::map<std::string, int> byDir_;
  std::map<int, std::set<std::string>> byWatch_;
};

// The digest of the files' contents, or an error naming the first file that
// cannot be read.
Result<std::string> hashConfigFiles(const std::vector<std::string>& files);
// The first file that cannot be examined or was modified less than 250 ms
// ago; empty when all have settled.
std::string unsettledConfigFile(const std::vector<std::string>& files);

// Timing of the watcher; the defaults are the system's.
struct WatchTiming {
  std::chrono::milliseconds debounce{500};
  std::chrono::milliseconds burstCap{2000};
  std::chrono::seconds stuckThreshold{30};
  std::chrono::minutes reminderInterval{5};
};

class configWatcher {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using SystemClock = std::chrono::system_clock;

  // Takes the manager's file list and reads HARBELL_CONFIG_WATCH anew.
  explicit configWatcher(Manager& manager, WatchTiming timing = {});
  ~configWatcher();

  void start();
  void close();

  // Deadlines of the polling ticker and of the debounce timer (none while
  // the debounce timer is stopped), and the notification descriptor (-1
  // without directory notifications).
  SteadyClock::time_point tickDeadline() const { return nextTick_; }
  std::optional<SteadyClock::time_point> debounceDeadline() const { return debounceAt_; }
  int fsFd() const { return fsWatcher_ ? fsWatcher_->fd() : -1; }
  // Reads the waiting notifications, handles each event and logs each error.
  void readNotifications();

  void tick();
  void handleEvent(const DirWatcher::Event& ev);
  void debounced();
  void rebaseline();

  Duration currentInterval() const;
  bool watchEnabled() const;
  bool concernsConfig(const std::string& name) const;
  std::set<std::string> watchDirs() const;
  void refreshWatches();
  void check();
  void remindStale();

  const std::vector<std::string>& files() const { return files_; }
  Duration interval() const { return interval_; }
  std::vector<std::string> watchList() const;

  // Clocks, replaceable for tests.
  std::function<SteadyClock::time_point()> steadyNow = [] { return SteadyClock::now(); };
  std::function<SystemClock::time_point()> systemNow = [] { return SystemClock::now(); };

 private:
  void arm();
  void noteStuck(std::string_view reason);
  void clearStuck();
  log::Logger logger() const;

  Manager& manager_;
  const WatchTiming timing_;
  std::vector<std::string> files_;
  std::string lastSeen_;
  Duration interval_{};
  SteadyClock::time_point nextTick_{};
  std::optional<SteadyClock::time_point> debounceAt_;
  std::unique_ptr<DirWatcher> fsWatcher_;
  std::optional<SteadyClock::time_point> debounceStart_;
  std::optional<SystemClock::time_point> lastReminder_;
  std::optional<bool> override_;
  std::optional<SteadyClock::time_point> stuckSince_;
  std::optional<SteadyClock::time_point> stuckReported_;
};

}  // namespace harbell::config
