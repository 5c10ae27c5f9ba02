/*
 * Builds a ruleset store from local paths and synced sources, puts it in place of the running one,
 * and logs and counts the outcome. Load and publication happen under one hold of the engine mutex:
 * the store is built, offered to the setRulesets hook, swapped into held_, then compared with the
 * store it replaced for the log. A load or hook that fails leaves held_ as it was.
 */
#include "sentrel/firewall/rulesets/reload.h"

#include <algorithm>
#include <unordered_map>

#include "sentrel/firewall/rulesets/boot_fetcher.h"
#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/storage/storage.h"
#include "base/files.h"

namespace harbell::sentrel::firewall {
namespace {

constexpr size_t kListedIDs = 25;

std::vector<std::string> firstIDs(const std::vector<std::string>& ids) {
  return std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), kListedIDs)));
}

}  // namespace

// Matches rules by key and compares digests. Old keys a, b, c against new a (other digest), b, d
// give 3: a edited, d added, c left over in the index.
int64_t changedRuleCount(const std::vector<rulesetSummary::rule>& oldRules,
                         const std::vector<rulesetSummary::rule>& newRules) {
  std::unordered_map<model::Key, const rulesetSummary::rule*> index;
  index.reserve(oldRules.size());
  for (const auto& r : oldRules) index[r.key] = &r;
  int64_t n = 0;
  for (const auto& r : newRules) {
    auto it = index.find(r.key);
    if (it == index.end()) {
      ++n;
      continue;
    }
    if (it->second->digest != r.digest) ++n;
    // Matched keys leave the index, so only removed rules remain for the final sum. A key that
    // occurs twice in newRules matches once and then counts as added.
    index.erase(it);
  }
  return n + static_cast<int64_t>(index.size());
}

std::pair<int64_t, bool> rulesetChanged(const rulesetSummary& oldRs, const rulesetSummary& newRs) {
  int64_t rules = changedRuleCount(oldRs.Rules, newRs.Rules);
  bool changed = rules > 0 || oldRs.Title != newRs.Title || oldRs.Description != newRs.Description ||
                 oldRs.Registries != newRs.Registries;
  return {rules, changed};
}

// Matches rulesets by ID alone, so a renamed one shows up as added and removed, and its rules
// count twice: 5 unchanged rules under a new ID add 10 to rulesChanged.
rulesetDiff diffRulesets(const RulesetStore& oldStore, const RulesetStore& newStore) {
  auto before = oldStore.rulesetsByID();
  auto after = newStore.rulesetsByID();
  rulesetDiff d;
  for (const auto& [id, rs] : after) {
    auto it = before.find(id);
    if (it == before.end()) {
      d.added.push_back(id);
      d.rulesChanged += static_cast<int64_t>(rs->Rules.size());
      continue;
    }
    auto [rules, changed] = rulesetChanged(*it->second, *rs);
    if (changed) {
      d.changed.push_back(id);
      d.rulesChanged += rules;
    }
  }
  for (const auto& [id, rs] : before) {
    if (after.count(id) == 0) {
      d.removed.push_back(id);
      d.rulesChanged += static_cast<int64_t>(rs->Rules.size());
    }
  }
  // Sorting makes the logged lists, and which IDs survive the cut in firstIDs, independent of the
  // maps' iteration order.
  std::sort(d.added.begin(), d.added.end());
  std::sort(d.removed.begin(), d.removed.end());
  std::sort(d.changed.begin(), d.changed.end());
  return d;
}

void warnIfNoRulesets(const log::Logger& logger, const std::string& defaultAction, const RulesetStore& store) {
  if (store.rulesets().empty()) {
    logger.warn("running without any rulesets, only the default action applies to all traffic",
                {{"default_action", defaultAction}});
  }
}

void warnIgnoredFields(const log::Logger& logger, const RulesetStore& store) {
  for (const auto& [id, f] : store.ignored()) {
    logger.warn("ignored unknown ruleset fields", {{"ruleset", id}, {"count", f.count}, {"fields", firstIDs(f.paths)}});
  }
}

void logRulesetsLoaded(const log::Logger& logger, const std::string& defaultAction, const RulesetStore& store) {
  auto [exact, patterns] = store.selectorCounts();
  logger.info("loaded rulesets", {{"default_action", defaultAction},
                                  {"rulesets", store.rulesets().size()},
                                  {"rules", store.ruleCount()},
                                  {"exact_selectors", exact},
                                  {"pattern_selectors", patterns}});
  warnIfNoRulesets(logger, defaultAction, store);
  warnIgnoredFields(logger, store);
}

void logRulesetsReloaded(const log::Logger& logger, const std::string& defaultAction, const RulesetStore& store,
                         const rulesetDiff& diff) {
  log::Attrs attrs;
  if (!diff.changed.empty()) attrs.push_back({"changed", firstIDs(diff.changed)});
  if (!diff.added.empty()) attrs.push_back({"added", firstIDs(diff.added)});
  if (!diff.removed.empty()) attrs.push_back({"removed", firstIDs(diff.removed)});
  attrs.push_back({"rulesets_changed", diff.rulesetsChanged()});
  attrs.push_back({"rules_changed", diff.rulesChanged});
  attrs.push_back({"rulesets", store.rulesets().size()});
  attrs.push_back({"rules", store.ruleCount()});
  logger.info("rulesets reloaded", attrs);
  warnIfNoRulesets(logger, defaultAction, store);
  warnIgnoredFields(logger, store);
}

// engineMu is kept by reference and must outlive the reloader. A null syncer is allowed: loads
// then read the local paths alone.
rulesetReloader::rulesetReloader(log::Logger logger, std::shared_ptr<const Metrics> metrics, std::mutex& engineMu,
                                 rulesetReloadHooks hooks, std::unique_ptr<rulesetSyncer> syncer,
                                 std::vector<std::string> localPaths)
    : logger_(std::move(logger)),
      metrics_(std::move(metrics)),
      mu_(engineMu),
      hooks_(std::move(hooks)),
      syncer_(std::move(syncer)),
      held_(std::move(localPaths)) {}

rulesetReloader::~rulesetReloader() = default;

void rulesetReloader::countReload(const char* status) const {
  if (metrics_ && metrics_->RulesetReloadsTotal) metrics_->RulesetReloadsTotal->add(1, {{"status", status}});
}

void rulesetReloader::sendWebhook(std::stop_token stop) const {
  if (hooks_.sendWebhook) hooks_.sendWebhook(stop);
}

// Sends the webhook after reloadChangedRules has returned and released the mutex, so a slow hook
// does not block other reloads.
Status rulesetReloader::ReloadRules(std::stop_token stop) {
  HB_ASSIGN_OR_RETURN(bool published, reloadChangedRules(stop));
  if (published) sendWebhook(stop);
  return ok();
}

Status rulesetReloader::SyncRulesets(std::stop_token stop) {
  if (!syncer_) return ok();
  // A poll that found nothing new neither builds a store nor sends the webhook.
  if (!syncer_->syncDue(stop)) return ok();
  return ReloadRules(stop);
}

std::pair<Duration, bool> rulesetReloader::NextSync() const {
  if (!syncer_) return {Duration::zero(), false};
  return syncer_->nextSync();
}

// A sync error ends the call before any store is built. Unlike ReloadRules, this publishes even
// when the inputs are unchanged and sends no webhook.
Status rulesetReloader::syncAndReload(std::stop_token stop) {
  if (syncer_) {
    auto r = syncer_->syncAll(stop);
    if (!r) return fail(r.error());
  }
  return reloadRulesets(stop);
}

// The cache directory is made before the sync, and the budget is measured after the sync but
// before any rules are published. Without a syncer nothing is loaded here, local paths included.
Status rulesetReloader::start(std::stop_token stop) {
  if (!syncer_) return ok();
  FirewallConfig cfg;
  {
    // The mutex covers just the config read. reloadRulesets locks it again below, and std::mutex
    // is not recursive, so it must not be held across this method.
    std::lock_guard l(mu_);
    cfg = hooks_.config ? hooks_.config() : FirewallConfig{};
  }
  std::string cacheDir = cfg.CacheDir();
  if (auto st = make_dirs(cacheDir, 0700); !st) return fail(wrapf(st.error(), "creating cache dir {}", quote(cacheDir)));
  syncer_->cleanupStaleCaches(cacheDir);
  if (auto st = syncer_->syncAtStart(stop); !st) return fail(wrap(st.error(), "initial ruleset sync"));
  // The declared budget is a hard limit only here: a start whose first sync
  // already exceeds it fails; later syncs only stop growing the caches.
  if (const auto& m = syncer_->monitor(); storage::Declared(m) > 0) {
    int64_t declared = storage::Declared(m);
    // A failed measurement is passed over: the budget guides, and the
    // periodic measurement reports it.
    if (auto used = storage::DirSize(m->path()); used && *used > declared) {
      // Use equal to the budget still passes: with 1000 bytes declared, 1000 used starts and 1001
      // fails.
      return fail(errorf("storage budget exceeded after initial sync: {} bytes used, {} bytes declared in storage.size",
                         *used, declared));
    }
  }
  if (auto st = reloadRulesets(stop); !st) return fail(wrap(st.error(), "initial ruleset load"));
  return ok();
}

Result<bool> rulesetReloader::reloadChangedRules(std::stop_token stop) {
  std::lock_guard l(mu_);
  HB_ASSIGN_OR_RETURN(RulesetStorePtr store, loadRulesets(stop, held_.localPaths()));
  // The comparison needs a loaded store, so the new one is built first and dropped on a match,
  // which the metric counts as neither success nor failure.
  if (auto cur = held_.current(); cur && cur->sameInputs(*store)) {
    logger_.debug("rulesets unchanged, keeping the running rules");
    return false;
  }
  // Runs with the engine mutex held, as does setRulesets, so neither hook may lock that mutex
  // itself.
  FirewallConfig cfg = hooks_.config ? hooks_.config() : FirewallConfig{};
  HB_TRY(commitRulesets(cfg, store));
  return true;
}

Status rulesetReloader::reloadRulesets(std::stop_token stop) {
  std::lock_guard l(mu_);
  HB_ASSIGN_OR_RETURN(RulesetStorePtr store, loadRulesets(stop, held_.localPaths()));
  FirewallConfig cfg = hooks_.config ? hooks_.config() : FirewallConfig{};
  return commitRulesets(cfg, store);
}

Result<std::shared_ptr<RulesetStore>> rulesetReloader::buildRulesetStore(std::stop_token stop,
                                                                         const std::vector<std::string>& localPaths) {
  auto store = std::make_shared<RulesetStore>(logger_);
  // Held until the build ends, so the compiled rulesets it lends stay alive.
  RulesetStorePtr running = held_.current();
  if (running) {
    store->setPrev(&running->byKey());
    store->setPrevInputs(running.get());
  }
  // A lambda, so that an early return from HB_TRY leaves only the build and the two resets below
  // still run.
  auto build = [&]() -> Status {
    HB_TRY(store->Load(localPaths));
    if (syncer_) {
      // One read lock spans load and markLoaded, so a switch to boot rulesets, made under the
      // write lock, cannot fall between them.
      auto lock = syncer_->readLock();
      HB_TRY(syncer_->load(stop, *store));
      syncer_->markLoaded();
    }
    return ok();
  };
  Status st = build();
  // The pointers lead into the running store, which may be freed once it is replaced, while this
  // store lives on.
  store->setPrev(nullptr);
  store->setPrevInputs(nullptr);
  if (!st) return fail(st.error());
  return store;
}

Result<RulesetStorePtr> rulesetReloader::loadRulesets(std::stop_token stop, const std::vector<std::string>& localPaths) {
  for (;;) {
    auto store = buildRulesetStore(stop, localPaths);
    if (store) return RulesetStorePtr(std::move(*store));
    // Each round forces one more boot-wrapped source at most, so the
    // retries end after as many rounds as there are such sources.
    if (syncer_) {
      if (auto b = syncer_->fallBackToBoot(store.error())) {
        logger_.warn("rulesets did not load, using boot rulesets", {{"fetcher", b->Name()}, {"err", store.error()}});
        continue;
      }
    }
    // Reached when no source can fall back, so a failing call counts one failure however many
    // rounds it took.
    countReload("failure");
    return fail(store.error());
  }
}

Result<RulesetStorePtr> rulesetReloader::publishRulesets(const RulesetStorePtr& store) {
  // The hook comes before the swap: if it refuses the store, held_ keeps the old one and the next
  // reload compares against that.
  if (hooks_.setRulesets) HB_TRY(hooks_.setRulesets(store));
  return held_.exchange(store);
}

Status rulesetReloader::commitRulesets(const FirewallConfig& cfg, const RulesetStorePtr& store) {
  HB_ASSIGN_OR_RETURN(RulesetStorePtr prev, publishRulesets(store));
  reportRulesets(cfg, prev, store);
  return ok();
}

// prev is null on the first publication, when there is nothing to diff and the totals are logged
// instead. The caller's reference keeps it alive after the swap.
void rulesetReloader::reportRulesets(const FirewallConfig& cfg, const RulesetStorePtr& prev,
                                     const RulesetStorePtr& store) {
  countReload("success");
  if (!prev) {
    logRulesetsLoaded(logger_, cfg.DefaultAction, *store);
    return;
  }
  logRulesetsReloaded(logger_, cfg.DefaultAction, *store, diffRulesets(*prev, *store));
}

}  // namespace harbell::sentrel::firewall
