// The reload cycle of the configuration manager and the checks of what a
// reload may change.
#include <mutex>

#include "sentrel/firewall/config/remote_sources.h"
#include "base/files.h"
#include "base/format.h"
#include "src/config/compare.h"
#include "src/config/loader.h"
#include "src/config/manager.h"
#include "src/loghandler/log_handler.h"
#include "src/reload/reload.h"

namespace harbell::config {
namespace {

// At most this many paths are listed in the "configuration reloaded" line.
constexpr size_t kMaxLoggedPaths = 25;

// Built once per process from the record's type; the same result for every
// caller.
const Result<reload::Index>& reloadClasses() {
  // The Result is kept as it is, errors included: if building the index fails once, every later
  // validation in this process returns that same error.
  static const Result<reload::Index> index = reload::Of<Config>();
  return index;
}

std::string quotedList(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& n : names) quoted.push_back(quote(n));
  return "[" + join(quoted, " ") + "]";
}

}  // namespace

Result<std::vector<std::string>> changedRemoteSources(const Config& old_cfg, const Config& new_cfg) {
  const auto& before = old_cfg.Firewall.Engine.Rulesets;
  const auto& after = new_cfg.Firewall.Engine.Rulesets;
  // Equal rulesets skip the source comparison, which can itself fail.
  if (before == after) return std::vector<std::string>{};
  return sentrel::firewall::ChangedRemoteSources(before, after);
}

// Collects every objection before failing, so one message names all refused fields, restart fields
// and ruleset sources, joined by "; ". No objection means the reload may go on.
Status ValidateChanges(const std::vector<configChange>& changes, const Config& old_cfg, const Config& new_cfg) {
  const Result<reload::Index>& index = reloadClasses();
  if (!index) return fail(index.error());
  std::vector<std::string> refused;
  std::vector<std::string> restart;
  for (const configChange& ch : changes) {
    std::string cls = index->Class(ch.YAMLPath);
    // Refusal is tested first, so a path is listed once even if its class is restart.
    // Restart-class paths under firewall.rulesets are passed over here, because
    // changedRemoteSources below decides which ruleset changes need a restart.
    if (ch.Action == "error" || cls == reload::kRefused) {
      refused.push_back(ch.YAMLPath);
    } else if (cls == reload::kRestart && !starts_with(ch.YAMLPath, "firewall.rulesets[")) {
      restart.push_back(ch.YAMLPath);
    }
  }
  auto sources = changedRemoteSources(old_cfg, new_cfg);
  if (!sources) return fail(wrap(sources.error(), "comparing the firewall's remote ruleset sources"));

  std::vector<std::string> parts;
  if (!refused.empty()) parts.push_back("configuration changes not allowed for fields: " + format_list(refused));
  if (!restart.empty()) parts.push_back("configuration changes need a restart for fields: " + format_list(restart));
  if (!sources->empty()) {
    parts.push_back("remote ruleset sources " + quotedList(*sources) + " changed, which needs a restart");
  }
  if (parts.empty()) return ok();
  return fail(join(parts, "; "));
}

// Steps that can fail run before the record is swapped, so a failed reload leaves the current
// record in force. After the apply hook succeeds nothing returns an error any more, which keeps
// the hook's effects and the committed record in step.
Status Manager::reload() {
  // Held from the snapshot to the swap, so the record compared against is the one replaced. It is
  // taken before mu_; a hook must not call Reload, which would wait for this lock again.
  std::unique_lock commit(committing_);

  Config old_cfg;
  ApplyHook hook;
  LoadHooks hooks;
  {
    // Copies are taken so that file reading and the hooks run without mu_, and readers are not
    // held up meanwhile.
    std::shared_lock lock(mu_);
    old_cfg = currentConfig_;
    hook = applyHook_;
    hooks = loadHooks_;
  }

  auto merged = mergeConfigFiles(reloadFiles());
  if (!merged) return fail(wrap(merged.error(), "loading new config"));
  Config next = std::move(merged->config);

  // Made absolute, not created: a reload never makes directories.
  auto work_dir = absolute_path(next.Harbell.WorkDir);
  if (!work_dir) {
    return fail(wrapf(work_dir.error(), "making harbell.work_dir {} absolute", quote(next.Harbell.WorkDir)));
  }
  // Set before validation and comparison; a relative path would otherwise count as a change
  // against the absolute one stored by an earlier reload.
  next.Harbell.WorkDir = *work_dir;

  if (hooks.validate) {
    if (auto st = hooks.validate(next); !st) return fail(wrap(st.error(), "configuration validation failed"));
  }

  auto changes = compareConfigs(old_cfg, next);
  if (!changes) return fail(wrap(changes.error(), "comparing configs"));
  HB_TRY(ValidateChanges(*changes, old_cfg, next));

  std::optional<loghandler::ProcessLog::Prepared> prepared;
  // The new log handler is prepared only if the level or output changed, and before the hook runs,
  // so a bad log setting stops the reload early. From here each path must either Commit or Discard
  // it.
  if (hooks.process_log != nullptr && (old_cfg.Harbell.LogLevel != next.Harbell.LogLevel ||
                                       old_cfg.Harbell.LogOutput != next.Harbell.LogOutput)) {
    auto p = hooks.process_log->Prepare({next.Harbell.LogLevel, next.Harbell.LogOutput});
    if (!p) return fail(wrap(p.error(), "createHandler (reload)"));
    prepared = std::move(*p);
  }

  if (hook) {
    // The hook gets its own copy, so nothing it does to the argument reaches the record committed
    // below.
    Config copy = next;
    if (auto st = hook(copy); !st) {
      if (prepared) hooks.process_log->Discard(std::move(*prepared));
      return fail(wrap(st.error(), "applying new config"));
    }
  }

  log::Logger logger = log::default_logger();
  std::shared_ptr<Notifier> notifier;
  {
    std::unique_lock lock(mu_);
    // Record and hash change under one lock, so a reader holding mu_ sees a matching pair. Only
    // the config was moved out of merged earlier; its digest is still intact.
    currentConfig_ = std::move(next);
    configHash_ = std::move(merged->digest);
    // Taken under the lock for use after it is released; a concurrent SetEventBus does not affect
    // this cycle's announcements.
    logger = logger_;
    notifier = notifier_;
  }
  // The old log file is closed as the new handler goes in, once every
  // record in progress through it has been written.
  if (prepared) hooks.process_log->Commit(std::move(*prepared));
  commit.unlock();

  incConfigLoads();
  incConfigReloads();

  // Announced only now, with both locks free, so that a subscriber reading
  // the configuration sees the new record.
  size_t event_count = 0;
  for (const configChange& ch : *changes) {
    if (ch.Action != "event") continue;
    notifier->Notify(ch.ChangeEvent, ch.OldValue, ch.NewValue);
    incChangeEvents();
    ++event_count;
  }
  // Sent after the single change events, and also when there were none.
  notifier->NotifyReloaded();

  // The path list in the log line is capped at kMaxLoggedPaths, while field_count gives the full
  // number.
  std::vector<configChange> reportable = reportableChanges(*changes);
  logger.info("configuration reloaded", {{"fields", changedPaths(reportable, kMaxLoggedPaths)},
                                         {"field_count", static_cast<int64_t>(reportable.size())},
                                         {"events", static_cast<int64_t>(event_count)}});
  return ok();
}

// Runs the cycle and records its outcome: success clears the stored error and time, failure stores
// the error with the current time for StaleConfig.
Status Manager::Reload() {
  Status st = reload();
  if (st) {
    setReloadResult(std::nullopt, {});
  } else {
    setReloadResult(st.error(), std::chrono::system_clock::now());
  }
  return st;
}

std::pair<std::chrono::system_clock::time_point, std::optional<Error>> Manager::StaleConfig() const {
  // Both values are read under one lock, so the time belongs to the error returned with it.
  std::shared_lock lock(mu_);
  return {staleSince_, reloadErr_};
}

}  // namespace harbell::config
