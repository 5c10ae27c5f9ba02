// Loading and reloading the rulesets: every load builds a complete new
// store from the local paths and the remote sources (reusing the compiled
// rulesets that did not change), hands it to the proxy, which swaps the
// default policy over it in one step, keeps it as the current store, counts
// the attempt and logs what changed. A failed build or publish leaves the
// running store and policy serving.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/core/compiled_ruleset.h"
#include "sentrel/firewall/core/held_rulesets.h"
#include "sentrel/firewall/rulesets/syncer.h"
#include "sentrel/model/rule.h"
#include "base/error.h"
#include "base/log.h"

namespace harbell::sentrel::firewall {

struct Metrics;

// The difference between two stores; the lists are sorted ruleset IDs.
struct rulesetDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> changed;
  int64_t rulesChanged = 0;

  int64_t rulesetsChanged() const { return static_cast<int64_t>(added.size() + removed.size() + changed.size()); }
};

rulesetDiff diffRulesets(const RulesetStore& oldStore, const RulesetStore& newStore);
// Rules added, removed or changed, and whether the ruleset changed at all
// (rules, title, description or virtual registries; never its date).
std::pair<int64_t, bool> rulesetChanged(const rulesetSummary& oldRs, const rulesetSummary& newRs);
int64_t changedRuleCount(const std::vector<rulesetSummary::rule>& oldRules,
                         const std::vector<rulesetSummary::rule>& newRules);

void logRulesetsLoaded(const log::Logger& logger, const std::string& defaultAction, const RulesetStore& store);
void logRulesetsReloaded(const log::Logger& logger, const std::string& defaultAction, const RulesetStore& store,
                         const rulesetDiff& diff);
void warnIfNoRulesets(const log::Logger& logger, const std::string& defaultAction, const RulesetStore& store);
void warnIgnoredFields(const log::Logger& logger, const RulesetStore& store);

// What the reloads need from the rest of the engine.
struct rulesetReloadHooks {
  // Hands a built store to the proxy, which rebuilds the default policy over
  // it and swaps it in atomically; on error nothing changed. Called with the
  // engine's lock held.
  std::function<Status(const RulesetStorePtr&)> setRulesets;
  // Sends the reload webhook, which logs its own failures. Called without
  // the engine's lock. May be empty.
  std::function<void(std::stop_token)> sendWebhook;
  // The engine's configuration, read with the engine's lock held.
  std::function<FirewallConfig()> config;
};

// The engine's ruleset loads and reloads. engineMu is the engine's own lock
// (it also guards the configuration): every load and publish holds it, and
// the syncer's lock is taken inside it. The methods marked "caller holds
// engineMu" are for the engine's reconfiguration, which holds that lock for
// its whole run. Thread-safe otherwise.
class rulesetReloader {
 public:
  // syncer is null when no remote source is configured.
  rulesetReloader(log::Logger logger, std::shared_ptr<const Metrics> metrics, std::mutex& engineMu,
                  rulesetReloadHooks hooks, std::unique_ptr<rulesetSyncer> syncer,
                  std::vector<std::string> localPaths);
  ~rulesetReloader();
  rulesetReloader(const rulesetReloader&) = delete;
  rulesetReloader& operator=(const rulesetReloader&) = delete;

  // SIGHUP: rebuilds without syncing; publishes and sends the webhook only
  // when the inputs changed.
  Status ReloadRules(std::stop_token stop);
  // The poll: syncs the due sources and goes on as ReloadRules only when one
  // of them changed. Does nothing without remote sources.
  Status SyncRulesets(std::stop_token stop);
  // The wait until the next poll and whether any source is polled; (0,
  // false) without remote sources.
  std::pair<Duration, bool> NextSync() const;
  // The admin update: syncs every remote source (stopping at its error),
  // then loads and publishes whatever the inputs are. Sends no webhook.
  Status syncAndReload(std::stop_token stop);

  // The rulesets part of the engine's start, with remote sources: creates
  // the cache directory (mode 0700), removes stale caches, syncs at start,
  // checks the storage budget and loads and publishes the first store.
  // Without remote sources it does nothing.
  Status start(std::stop_token stop);

  // A store was published when true. Takes engineMu.
  Result<bool> reloadChangedRules(std::stop_token stop);
  // Loads and publishes unconditionally. Takes engineMu.
  Status reloadRulesets(std::stop_token stop);

  // Caller holds engineMu. A new store from localPaths and the sources,
  // falling back to boot rulesets where a boot-wrapped source fails.
  Result<RulesetStorePtr> loadRulesets(std::stop_token stop, const std::vector<std::string>& localPaths);
  // Caller holds engineMu. One store build, reusing the current store's
  // compiled rulesets; the sources are read under the syncer's read lock.
  Result<std::shared_ptr<RulesetStore>> buildRulesetStore(std::stop_token stop,
                                                          const std::vector<std::string>& localPaths);
  // Caller holds engineMu. Publishes, then reports.
  Status commitRulesets(const FirewallConfig& cfg, const RulesetStorePtr& store);
  // Caller holds engineMu. Hands the store to the proxy and makes it
  // current; the store it replaced (may be none).
  Result<RulesetStorePtr> publishRulesets(const RulesetStorePtr& store);
  // Counts one success and logs the load or the difference to prev.
  void reportRulesets(const FirewallConfig& cfg, const RulesetStorePtr& prev, const RulesetStorePtr& store);

  // The store whose rules serve; none before the first load.
  RulesetStorePtr current() const { return held_.current(); }
  // Caller holds engineMu. Makes a store current that the caller already
  // serves (reconfiguration rebuilt the policy itself); the replaced one.
  RulesetStorePtr adopt(RulesetStorePtr store) { return held_.exchange(std::move(store)); }
  std::vector<std::string> localPaths() const { return held_.localPaths(); }
  // Caller holds engineMu.
  void setLocalPaths(std::vector<std::string> paths) { held_.setLocalPaths(std::move(paths)); }

  rulesetSyncer* syncer() const { return syncer_.get(); }

 private:
  void countReload(const char* status) const;
  void sendWebhook(std::stop_token stop) const;

  log::Logger logger_;
  std::shared_ptr<const Metrics> metrics_;
  std::mutex& mu_;
  rulesetReloadHooks hooks_;
  std::unique_ptr<rulesetSyncer> syncer_;
  rulesetsInForce held_;
};

}  // namespace harbell::sentrel::firewall
