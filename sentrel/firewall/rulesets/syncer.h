// The remote ruleset sources as the engine drives them: the RulesetFetcher
// interface, the fetchers built from the `rulesets` entries, and the syncer
// that owns them, their due times and the lock that orders syncs against the
// store builds reading them. The syncer starts no thread of its own; it runs
// on its callers' tasks (start, the poll task, the admin update, reloads).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sentrel/firewall/config/config.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"

namespace harbell::sentrel::storage {
class Monitor;
}

namespace harbell::sentrel::firewall {

class RulesetStore;
class bootFetcher;

// One remote source of rulesets with an on-disk cache. Implementations
// serialise their own operations; the syncer additionally never runs a Sync
// while a store build reads the source (see rulesetSyncer).
class RulesetFetcher {
 public:
  virtual ~RulesetFetcher() = default;
  // The directory the source keeps its cache in.
  virtual std::string CacheDir() const = 0;
  // The time limit of one sync; only a positive value lets it be synced.
  virtual Duration FetchTimeout() const = 0;
  // The poll interval; only a positive value lets it be polled.
  virtual Duration Interval() const = 0;
  // What the source offers now was loaded into a store without error.
  virtual void MarkLoaded() = 0;
  // Unique among the configured sources; used in logs and input names.
  virtual std::string Name() const = 0;
  // The content of one of the rulesets that Rulesets lists.
  virtual Result<std::unique_ptr<std::istream>> Open(std::stop_token stop, const std::string& ruleset) = 0;
  // Reads the on-disk cache without network access.
  virtual Status Restore(std::stop_token stop) = 0;
  // The rulesets offered now, in load order; empty when there are none.
  virtual std::vector<std::string> Rulesets() = 0;
  // Brings the cache up to date (restoring it first on first use); true
  // when what is offered now differs from what was last marked loaded.
  // canGrow tells whether the cache may grow.
  virtual Result<bool> Sync(std::stop_token stop, std::function<bool()> canGrow) = 0;
};

using RulesetFetcherPtr = std::shared_ptr<RulesetFetcher>;

// The cache kinds kept below the cache directory, one folder each.
inline constexpr std::array<std::string_view, 2> sourceCacheDirs = {"git", "http"};

// The remote entries of `rulesets` as fetchers, in entry order; local
// entries are skipped. Errors: "ruleset[%d]: %w", and the duplicate-name
// error naming both positions.
Result<std::vector<RulesetFetcherPtr>> compileRulesetFetchers(const std::vector<FirewallRulesetConfig>& entries,
                                                              const std::string& cacheDir, const log::Logger& logger);
// One remote entry as a fetcher (boot-wrapped when it sets boot_path).
Result<RulesetFetcherPtr> newRulesetFetcher(const FirewallRulesetConfig& entry, const std::string& cacheDir,
                                            const log::Logger& logger);

// Both the interval and the fetch time-out are positive.
bool polled(const RulesetFetcher& f);

// Owns the fetchers, one due time each, and a read-write lock: a sync holds
// it for writing for the whole Sync of one source, a store build holds it
// for reading while it lists, opens and marks the sources. Lock order: the
// engine's lock first, then this one. Thread-safe.
class rulesetSyncer {
 public:
  using Clock = std::chrono::steady_clock;

  rulesetSyncer(std::vector<RulesetFetcherPtr> fetchers, log::Logger logger);
  ~rulesetSyncer();
  rulesetSyncer(const rulesetSyncer&) = delete;
  rulesetSyncer& operator=(const rulesetSyncer&) = delete;

  // The storage budget consulted as canGrow; none lets every cache grow.
  void setMonitor(std::shared_ptr<storage::Monitor> monitor) { monitor_ = std::move(monitor); }
  const std::shared_ptr<storage::Monitor>& monitor() const { return monitor_; }
  // Replaces the clock of the due times (tests).
  void setClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  // One sync of the fetcher at position i. A failure while the source still
  // offers rulesets is a warning and no change; otherwise it is returned.
  Result<bool> fetch(std::stop_token stop, size_t i);
  // Syncs every fetcher shouldSync accepts, each under its fetch time-out;
  // the first error ends the loop.
  Result<bool> syncEach(std::stop_token stop, const std::function<bool(RulesetFetcher&)>& shouldSync);
  // Every fetcher, boot-wrapped ones included.
  Result<bool> syncAll(std::stop_token stop);
  // Restores the boot-wrapped sources without network and syncs the others.
  Status syncAtStart(std::stop_token stop);
  // Syncs the polled fetchers that are due; failures are warnings only.
  bool syncDue(std::stop_token stop);
  // The wait until the next polled fetcher is due (0 when one is due now),
  // and whether any fetcher is polled at all.
  std::pair<Duration, bool> nextSync() const;

  // For a build error caused by a boot-wrapped source that has never loaded
  // its own rulesets: forces it onto its boot rulesets and returns it.
  std::shared_ptr<bootFetcher> fallBackToBoot(const Error& buildError);
  // The source whose ruleset caused err (an error of load), or null.
  RulesetFetcherPtr failedFetcher(const Error& err) const;

  // The read lock a store build holds around load and markLoaded.
  std::shared_lock<std::shared_mutex> readLock() const { return std::shared_lock(mu_); }
  // Adds every source's offered rulesets to the store, as
  // "<name>:<ruleset>". The caller holds readLock().
  Status load(std::stop_token stop, RulesetStore& store);
  // Tells every fetcher MarkLoaded, in order. The caller holds readLock().
  void markLoaded();

  // Removes the entries of the "git" and "http" folders below cacheDir that
  // no fetcher owns and that carry their source's cache marker; everything
  // else is left alone and warned about. Never fails.
  void cleanupStaleCaches(const std::string& cacheDir);

  const std::vector<RulesetFetcherPtr>& fetchers() const { return fetchers_; }

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  bool canGrow() const;

  std::vector<RulesetFetcherPtr> fetchers_;
  log::Logger logger_;
  std::shared_ptr<storage::Monitor> monitor_;
  std::vector<Clock::time_point> due_;  // guarded by mu_; the zero time is always due
  // One error kind per fetcher, so that a build error tells which source
  // failed while its text stays the failed step's own.
  std::vector<std::unique_ptr<ErrorKind>> loadKinds_;
  std::function<Clock::time_point()> now_;
  mutable std::shared_mutex mu_;
};

}  // namespace harbell::sentrel::firewall
