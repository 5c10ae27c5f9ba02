/*
 * Holds the current configuration record together with its digest, logger, hooks, notifier and the
 * outcome of the last reload. Load builds a new record aside, sets up logging from it, reports and
 * validates it, and then moves it into place. The accessors return copies taken under mu_, so
 * callers work on a snapshot without holding a lock. The commit lock is separate from mu_, which
 * lets WithConfig hold off a reload while other readers carry on. Counters have a lock of their
 * own.
 */
#include "src/config/manager.h"

#include <unistd.h>

#include <cstdlib>

#include "src/config/compare.h"
#include "src/config/loader.h"
#include "src/loghandler/log_handler.h"
#include "src/version/version.h"

namespace harbell::config {
namespace {

// Stands in where no notifier is set, so notifier_ is not null and callers need no check.
class DummyNotifier : public Notifier {
 public:
  void Notify(events::ChangeEvent, const std::string&, const std::string&) override {}
  void NotifyReloaded() override {}
};

}  // namespace

std::shared_ptr<Notifier> dummyNotifier() { return std::make_shared<DummyNotifier>(); }

Manager::Manager() : notifier_(dummyNotifier()), logger_(log::default_logger()) {
  // Set here as well as in SetLoadHooks, so a manager that is given no hooks still reports its
  // configuration.
  loadHooks_.effective_config = effectiveConfigLines;
}

Manager::~Manager() = default;

void Manager::SetLoadHooks(LoadHooks hooks) {
  std::unique_lock lock(mu_);
  // The start-up report is this library's own unless a caller replaces it.
  if (!hooks.effective_config) hooks.effective_config = effectiveConfigLines;
  loadHooks_ = std::move(hooks);
}

Status Manager::Load(const std::vector<std::string>& files) {
  // The hooks below run with mu_ held exclusively, so a hook must not call a method of this
  // manager that locks mu_, such as GetConfig or GetLogger.
  std::unique_lock lock(mu_);
  const char* watch_env = std::getenv("HARBELL_CONFIG_WATCH");
  HB_ASSIGN_OR_RETURN(std::optional<bool> watch, parseConfigWatch(watch_env ? watch_env : ""));
  std::vector<std::string> list = configFilesOr(files);
  HB_ASSIGN_OR_RETURN(MergedConfig merged, mergeConfigFiles(list));
  // Keeps the caller's argument and not the resolved list: when it is empty, a reload consults
  // HARBELL_CONFIG again.
  explicitFiles_ = files;

  Config& cfg = merged.config;
  auto dir = initDir({cfg.Harbell.WorkDir});
  if (!dir) return fail(wrapf(dir.error(), "initDir({})", cfg.Harbell.WorkDir));
  // The record keeps the absolute path, so a later change of the current directory does not move
  // the work directory.
  cfg.Harbell.WorkDir = *dir;

  if (loadHooks_.install_log_handler) {
    auto logger = loadHooks_.install_log_handler(cfg.Harbell);
    if (!logger) return fail(wrap(logger.error(), "createHandler (configured)"));
    logger_ = *logger;
  } else if (loadHooks_.process_log != nullptr) {
    auto logger = loadHooks_.process_log->Install({cfg.Harbell.LogLevel, cfg.Harbell.LogOutput});
    if (!logger) return fail(wrap(logger.error(), "createHandler (configured)"));
    logger_ = *logger;
  }
  // Done ahead of the start-up lines and validation, so both can be reported through the
  // configured output. A later failure in Load does not switch the logger back.
  log::set_default(logger_);

  log::Attrs attrs = {{"version", version::Harbell()}};
  if (std::string rev = version::Revision(); !rev.empty()) attrs.push_back({"revision", rev});
  attrs.push_back({"firewall_version", version::Firewall()});
  attrs.push_back({"tarrow_version", version::Tarrow()});
  attrs.push_back({"pid", static_cast<int64_t>(::getpid())});
  attrs.push_back({"config_files", list});
  attrs.push_back({"work_dir", cfg.Harbell.WorkDir});
  attrs.push_back({"log_level", cfg.Harbell.LogLevel});
  if (watch_env != nullptr) attrs.push_back({"config_watch", std::string(watch_env)});
  else attrs.push_back({"config_watch", cfg.Harbell.ConfigWatch.Enabled});
  logger_.info("starting Brumel Harbell", attrs);

  if (loadHooks_.effective_config) {
    auto lines = loadHooks_.effective_config(cfg);
    if (!lines) {
      // A failed report is a warning and does not stop the start.
      logger_.warn("could not report the effective configuration", {{"error", lines.error()}});
    } else {
      for (const log::Attrs& line : *lines) logger_.info("effective configuration", line);
    }
  }

  // Comes after the report, so the log already shows the settings of a configuration that is then
  // refused.
  if (loadHooks_.validate) {
    if (auto st = loadHooks_.validate(cfg); !st) return fail(wrap(st.error(), "configuration validation failed"));
  }

  // cfg refers into merged and is moved from here, so don't read it afterwards. Record and digest
  // change under one lock and stay a matching pair.
  currentConfig_ = std::move(cfg);
  configHash_ = std::move(merged.digest);
  watchOverride_ = watch;
  lock.unlock();
  incConfigLoads();
  return ok();
}

// Works on the record as merged: the work directory is neither created nor made absolute before
// the hook sees it.
Status Manager::ValidateConfig(const std::vector<std::string>& files) const {
  HB_ASSIGN_OR_RETURN(Config cfg, ReadFiles(files));
  std::function<Status(const Config&)> validate;
  {
    std::shared_lock lock(mu_);
    // Copied out so that validation runs without the lock and doesn't hold up writers.
    validate = loadHooks_.validate;
  }
  if (validate) {
    if (auto st = validate(cfg); !st) return fail(wrap(st.error(), "configuration validation failed"));
  }
  return ok();
}

Config Manager::GetConfig() const {
  std::shared_lock lock(mu_);
  return currentConfig_;
}

// fn runs without mu_ and may call GetConfig, but a nested WithConfig would deadlock, as
// committing_ is not recursive.
Status Manager::WithConfig(const std::function<Status(const Config&)>& fn) {
  std::lock_guard commit(committing_);
  Config cfg = GetConfig();
  return fn(cfg);
}

void Manager::SetApplyHook(ApplyHook hook) {
  std::unique_lock lock(mu_);
  applyHook_ = std::move(hook);
}

Manager::ApplyHook Manager::applyHook() const {
  std::shared_lock lock(mu_);
  return applyHook_;
}

void Manager::SetNotifier(std::shared_ptr<Notifier> notifier) {
  std::unique_lock lock(mu_);
  notifier_ = notifier ? std::move(notifier) : dummyNotifier();
}

std::shared_ptr<Notifier> Manager::GetNotifier() const {
  std::shared_lock lock(mu_);
  return notifier_;
}

Manager::Counters Manager::GetCounters() const {
  std::shared_lock lock(countersMu_);
  return counters_;
}

void Manager::ResetCounters() {
  std::unique_lock lock(countersMu_);
  counters_ = {};
}

void Manager::incConfigLoads() {
  std::unique_lock lock(countersMu_);
  ++counters_.ConfigLoads;
}
void Manager::incConfigReloads() {
  std::unique_lock lock(countersMu_);
  ++counters_.ConfigReloads;
}
void Manager::incChangeEvents() {
  std::unique_lock lock(countersMu_);
  ++counters_.ChangeEvents;
}

log::Logger Manager::GetLogger() const {
  std::shared_lock lock(mu_);
  return logger_;
}

std::string Manager::appliedConfigHash() const {
  std::shared_lock lock(mu_);
  return configHash_;
}

std::vector<std::string> Manager::reloadFiles() const {
  {
    std::shared_lock lock(mu_);
    if (!explicitFiles_.empty()) return explicitFiles_;
  }
  // Read from the environment at each call, after the lock is released.
  return getConfigFiles();
}

std::optional<bool> Manager::configWatchOverride() const {
  std::shared_lock lock(mu_);
  return watchOverride_;
}

Status Manager::reloadError() const {
  std::shared_lock lock(mu_);
  if (reloadErr_) return fail(*reloadErr_);
  return ok();
}

std::chrono::system_clock::time_point Manager::staleSince() const {
  std::shared_lock lock(mu_);
  return staleSince_;
}

// Takes mu_ alone; the caller must already hold commitLock(), or the record could change while a
// WithConfig function runs.
void Manager::commit(Config cfg, std::string hash) {
  std::unique_lock lock(mu_);
  currentConfig_ = std::move(cfg);
  configHash_ = std::move(hash);
}

void Manager::setReloadResult(std::optional<Error> err, std::chrono::system_clock::time_point now) {
  std::unique_lock lock(mu_);
  if (err) {
    // Must be tested before reloadErr_ is overwritten, so that the first failure of a run sets the
    // time: failures at 10:00 and 10:05 leave 10:00 with the 10:05 error, and a success clears
    // both.
    if (!reloadErr_) staleSince_ = now;
    reloadErr_ = std::move(err);
  } else {
    reloadErr_.reset();
    staleSince_ = {};
  }
}

}  // namespace harbell::config
