// The configuration manager: owner of the current configuration record.
// Every component reads the configuration through it: GetConfig (a copy under
// the read lock) or WithConfig (a function run on a copy while no reload can
// commit). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/signal_pipe.h"
#include "src/config/config.h"

namespace harbell::events {
enum class ChangeEvent : int;
class EventBus;
}  // namespace harbell::events

namespace harbell::loghandler {
class ProcessLog;
}  // namespace harbell::loghandler

namespace harbell::config {

// What the manager tells after a committed reload: each announced change,
// then that the reload is done.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Notify(events::ChangeEvent kind, const std::string& old_value, const std::string& new_value) = 0;
  virtual void NotifyReloaded() = 0;
};

// A notifier that does nothing: the manager's until the event bus is handed over.
std::shared_ptr<Notifier> dummyNotifier();

// Steps of Load built by other components, injected so this library does not
// depend on them. A hook left empty is skipped.
struct LoadHooks {
  // Makes and installs the program's log handler from harbell.log_level and
  // harbell.log_output; returns the logger that writes through it. Load wraps
  // a failure as "createHandler (configured): ...".
  std::function<Result<log::Logger>(const HarbellConfig&)> install_log_handler;
  // The effective-configuration report: one attribute list per line.
  std::function<Result<std::vector<log::Attrs>>(const Config&)> effective_config;
  // Whole-configuration validation, at start and on every reload.
  std::function<Status(const Config&)> validate;
  // The program's log output, which outlives the manager. When set, Load
  // installs the first handler through it (unless install_log_handler is
  // given), a reload that changes harbell.log_level or harbell.log_output
  // swaps its handler, and SIGHUP reopens its log file.
  loghandler::ProcessLog* process_log = nullptr;
};

struct configChange;

// The refusal of a reload's changes: refused-class keys, restart-class keys
// and changed remote ruleset sources, each part only when it has entries,
// joined by "; ". None when the reload may go on.
Status ValidateChanges(const std::vector<configChange>& changes, const Config& old_cfg, const Config& new_cfg);

// The names of the firewall's remote ruleset sources that differ between two
// records (none when the ruleset lists are equal).
Result<std::vector<std::string>> changedRemoteSources(const Config& old_cfg, const Config& new_cfg);

class Manager {
 public:
  using ApplyHook = std::function<Status(const Config&)>;
  struct Counters {
    int64_t ConfigLoads = 0;
    int64_t ConfigReloads = 0;
    int64_t ChangeEvents = 0;
  };

  // The no-op notifier, the process's default logger, an empty record.
  Manager();
  ~Manager();

  void SetLoadHooks(LoadHooks hooks);

  // The first load: HARBELL_CONFIG_WATCH, merge, work directory, log handler,
  // start-up lines, validation, then the commit. Holds the write lock
  // throughout; a failure leaves the current record as it was.
  Status Load(const std::vector<std::string>& files = {});
  // The merged and validated configuration's first problem; touches nothing
  // of the manager.
  Status ValidateConfig(const std::vector<std::string>& files = {}) const;

  Config GetConfig() const;
  // Runs fn on a copy while holding the commit lock; returns fn's error.
  Status WithConfig(const std::function<Status(const Config&)>& fn);

  void SetApplyHook(ApplyHook hook);
  ApplyHook applyHook() const;
  void SetNotifier(std::shared_ptr<Notifier> notifier);
  std::shared_ptr<Notifier> GetNotifier() const;
  // Installs the notifier that publishes committed changes on bus ("/config")
  // and config.reloaded ("/events"); no bus leaves the no-op notifier.
  void SetEventBus(std::shared_ptr<events::EventBus> bus);

  // One reload cycle: merge and validate the files, refuse what cannot
  // change while running, run the apply hook, commit, then announce. The
  // outcome is recorded for StaleConfig. Runs only on the manager's task.
  Status Reload();
  // Since when the running configuration lags behind the files (zero when
  // the last reload succeeded or none failed) and the last reload's failure.
  std::pair<std::chrono::system_clock::time_point, std::optional<Error>> StaleConfig() const;

  // The manager's task: reloads on SIGHUP (reopening the log file first) and
  // drives the configuration file watcher until stop is requested. Failures
  // are logged; it returns ok once stopped. sighup is the subscription a
  // service takes before anything of it can answer, so that a SIGHUP sent
  // before this task runs is taken, not fatal nor lost; without one, Run
  // subscribes itself.
  Status Run(std::stop_token stop, std::shared_ptr<SignalPipe> sighup = nullptr);

  Counters GetCounters() const;
  void ResetCounters();
  void incConfigLoads();
  void incConfigReloads();
  void incChangeEvents();

  log::Logger GetLogger() const;
  // Digest of the files that produced the current record.
  std::string appliedConfigHash() const;
  // The files a reload reads: the caller's list of Load, else HARBELL_CONFIG.
  std::vector<std::string> reloadFiles() const;
  // HARBELL_CONFIG_WATCH as Load read it (nullopt: the configuration decides).
  std::optional<bool> configWatchOverride() const;
  // Outcome of the last reload and the start of the current run of failures.
  Status reloadError() const;
  std::chrono::system_clock::time_point staleSince() const;

  // The commit lock, taken before mu_ by a reload for its whole run.
  std::mutex& commitLock() { return committing_; }
  // Replaces the current record and digest (the reload's commit).
  void commit(Config cfg, std::string hash);
  // Records a reload outcome (none clears the stale mark).
  void setReloadResult(std::optional<Error> err, std::chrono::system_clock::time_point now);

 private:
  Status reload();

  mutable std::shared_mutex mu_;
  Config currentConfig_;
  std::shared_ptr<Notifier> notifier_;
  std::mutex committing_;
  log::Logger logger_;
  std::string configHash_;
  std::vector<std::string> explicitFiles_;
  std::optional<Error> reloadErr_;
  std::chrono::system_clock::time_point staleSince_{};
  ApplyHook applyHook_;
  LoadHooks loadHooks_;
  std::optional<bool> watchOverride_;

  mutable std::shared_mutex countersMu_;
  Counters counters_;
};

}  // namespace harbell::config
