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
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/base/log.h"
#include "src/config/config.h"

namespace harbell::events {
enum class ChangeEvent : int;
}  // namespace harbell::events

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
  // Whole-configuration validation.
  std::function<Status(const Config&)> validate;
};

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
