/*
 * Builds a fetcher from each remote ruleset entry, brings the caches up to date within a time
 * limit, and feeds the rulesets on offer into a store. A sync ends in fetch, which takes the write
 * lock, moves the due time on and turns a failure into a warning while the source still has
 * something to offer. A store build runs load and then markLoaded under a read lock that its
 * caller holds. When load fails, the kind attached to its error leads fallBackToBoot to the source
 * at fault. Cleanup compares the folders on disk with the cache directories of the current
 * fetchers.
 */
#include "sentrel/firewall/rulesets/syncer.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include "sentrel/firewall/rulesets/boot_fetcher.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/git/source.h"
#include "sentrel/httpsource/source.h"
#include "sentrel/storage/storage.h"
#include "base/task_group.h"

namespace harbell::sentrel::firewall {
namespace {

namespace fs = std::filesystem;

// The files each source writes into every cache directory it makes (see the
// git and http sources): only a directory carrying its kind's marker was
// made by the firewall and may be removed.
constexpr std::array<std::string_view, 2> kCacheMarkers = {"sentrel-git-cache", ".sentrel-http-cache"};

// The RulesetFetcher face of a git or http source.
template <class S>
class sourceFetcher final : public RulesetFetcher {
 public:
  // Takes sole ownership of the source; the calls below are passed straight on to it.
  explicit sourceFetcher(std::unique_ptr<S> s) : s_(std::move(s)) {}
  std::string CacheDir() const override { return s_->CacheDir(); }
  Duration FetchTimeout() const override { return s_->FetchTimeout(); }
  Duration Interval() const override { return s_->Interval(); }
  void MarkLoaded() override { s_->MarkLoaded(); }
  std::string Name() const override { return s_->Name(); }
  Result<std::unique_ptr<std::istream>> Open(std::stop_token stop, const std::string& ruleset) override {
    // The two sources have different signatures, so the branch must be chosen at compile time:
    // inside a template the branch not taken is not instantiated, whereas a plain if would have to
    // compile both calls.
    if constexpr (std::is_same_v<S, git::GitFetcher>) {
      return s_->Open(ruleset, stop);
    } else {
      // The http source's Open takes no stop token, so stop has no effect on this branch.
      return s_->Open(ruleset);
    }
  }
  Status Restore(std::stop_token stop) override {
    if constexpr (std::is_same_v<S, git::GitFetcher>) {
      return s_->Restore(stop);
    } else {
      // As in Open, stop is dropped here; a time limit set by the caller does not reach an http
      // restore.
      return s_->Restore();
    }
  }
  std::vector<std::string> Rulesets() override { return s_->Rulesets(); }
  Result<bool> Sync(std::stop_token stop, std::function<bool()> canGrow) override {
    return s_->Sync(stop, std::move(canGrow));
  }

 private:
  std::unique_ptr<S> s_;
};

// A stop token that fires when the parent's does or when the limit has
// passed, whichever comes first.
class timedStop {
 public:
  // Two triggers feed one stop source: a callback on the parent token and a thread that sleeps for
  // the limit. Both lambdas capture this, so the object has to stay where it was built.
  timedStop(std::stop_token parent, Duration limit)
      : parent_cb_(parent, [this] { source_.request_stop(); }),
        timer_([this, limit](std::stop_token own) {
          if (!sleep_for(own, limit)) source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  // The order of these members matters. The stop source must exist before the callback, which runs
  // during its own construction if the parent has already stopped, and before the thread, which
  // may use it at once. Destruction goes in reverse: the thread is told to stop and joined, then
  // the callback is removed, and the source goes last.
  std::stop_source source_;
  std::stop_callback<std::function<void()>> parent_cb_;
  std::jthread timer_;
};

}  // namespace

Result<RulesetFetcherPtr> newRulesetFetcher(const FirewallRulesetConfig& entry, const std::string& cacheDir,
                                            const log::Logger& logger) {
  // Git is looked at first, so an entry with both parts set would become a git fetcher. The config
  // is copied because WorkDir has to be filled in and the entry is const.
  if (entry.Git) {
    git::Config c = *entry.Git;
    c.WorkDir = cacheDir;
    auto s = git::GitFetcher::New(logger, c);
    if (!s) return fail(wrapf(s.error(), "failed to create git fetcher {}", quote(c.Name)));
    return withBootPath(std::make_shared<sourceFetcher<git::GitFetcher>>(std::move(*s)), c.BootPath, c.SubPath,
                        c.SubPaths);
  }
  if (entry.HTTP) {
    httpsource::Config c = *entry.HTTP;
    c.WorkDir = cacheDir;
    auto s = httpsource::HTTPFetcher::New(logger, c);
    if (!s) return fail(wrapf(s.error(), "failed to create http fetcher {}", quote(c.Name)));
    return withBootPath(std::make_shared<sourceFetcher<httpsource::HTTPFetcher>>(std::move(*s)), c.BootPath,
                        c.SubPath, c.SubPaths);
  }
  // Reached by an entry with neither part set, such as a local path entry passed in directly;
  // compileRulesetFetchers skips those before calling.
  return fail(Error("unsupported ruleset source"));
}

Result<std::vector<RulesetFetcherPtr>> compileRulesetFetchers(const std::vector<FirewallRulesetConfig>& entries,
                                                              const std::string& cacheDir, const log::Logger& logger) {
  std::vector<RulesetFetcherPtr> out;
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Validate works on a copy, so whatever it changes reaches the fetcher but not the caller's
    // entries.
    FirewallRulesetConfig entry = entries[i];
    if (auto st = entry.Validate(); !st) return fail(wrapf(st.error(), "ruleset[{}]", i));
    // Local entries are skipped after validation, so an invalid one still fails the whole list.
    // They also keep their position: with remote, local, remote, the second remote entry is
    // reported as ruleset[2].
    if (!trim(entry.Path).empty()) continue;
    auto f = newRulesetFetcher(entry, cacheDir, logger);
    if (!f) return fail(wrapf(f.error(), "ruleset[{}]", i));
    std::string name = (*f)->Name();
    // Git and http sources share one name space, because load builds its input names from the
    // source name without the kind.
    if (auto it = seen.find(name); it != seen.end()) {
      return fail(errorf("ruleset[{}]: duplicate remote ruleset name {} (already used by ruleset[{}])", i, quote(name),
                         it->second));
    }
    seen.emplace(name, i);
    out.push_back(std::move(*f));
  }
  return out;
}

bool polled(const RulesetFetcher& f) { return f.Interval() > Duration::zero() && f.FetchTimeout() > Duration::zero(); }

// due_ is sized from the member fetchers_, which is declared earlier and so already filled, not
// from the moved-from parameter. Its elements start at the clock's zero time, which makes a polled
// source due at the first poll.
rulesetSyncer::rulesetSyncer(std::vector<RulesetFetcherPtr> fetchers, log::Logger logger)
    : fetchers_(std::move(fetchers)), logger_(std::move(logger)), due_(fetchers_.size()) {
  for (const auto& f : fetchers_) {
    // The kinds share one text, so failedFetcher depends on which kind object an error carries,
    // not on its wording. One must be added per fetcher to keep both vectors in step.
    loadKinds_.push_back(std::make_unique<ErrorKind>(ErrorKind{"ruleset source load error"}));
    // A fetcher with both values invalid gets the interval warning alone. It stays in the list
    // either way, and load still reads it.
    if (f->Interval() <= Duration::zero()) {
      logger_.warn("invalid polling interval, fetcher will not be polled",
                   {{"fetcher", f->Name()}, {"interval", f->Interval()}});
    } else if (f->FetchTimeout() <= Duration::zero()) {
      logger_.warn("invalid fetch timeout, fetcher will not be polled",
                   {{"fetcher", f->Name()}, {"timeout", f->FetchTimeout()}});
    }
  }
}

rulesetSyncer::~rulesetSyncer() = default;

bool rulesetSyncer::canGrow() const { return storage::CanGrow(monitor_); }

Result<bool> rulesetSyncer::fetch(std::stop_token stop, size_t i) {
  // Held for the whole Sync, network time included, so a store build waits until the source has
  // settled. The caller must not hold readLock() on this thread, as the mutex is not recursive.
  std::unique_lock lock(mu_);
  RulesetFetcher& f = *fetchers_[i];
  // The next attempt is one interval after this one began, whatever its
  // outcome, so a failing source is not retried in a tight loop.
  due_[i] = now() + f.Interval();
  auto r = f.Sync(stop, [this] { return canGrow(); });
  if (r) return *r;
  // Covers a time-out as well as a network error. Returning false tells the caller that no rebuild
  // is needed, since the rulesets on offer stay in use.
  if (!f.Rulesets().empty()) {
    const auto* b = dynamic_cast<const bootFetcher*>(&f);
    logger_.warn(b != nullptr && b->booting() ? "fetcher sync failed, using boot rulesets"
                                              : "fetcher sync failed, using cached ruleset",
                 {{"fetcher", f.Name()}, {"err", r.error()}});
    return false;
  }
  return fail(r.error());
}

// The time limit starts before fetch waits for the write lock, so a long store build uses up part
// of it. An error returns at once, and a change seen in an earlier fetcher is then not reported.
Result<bool> rulesetSyncer::syncEach(std::stop_token stop, const std::function<bool(RulesetFetcher&)>& shouldSync) {
  bool changed = false;
  for (size_t i = 0; i < fetchers_.size(); ++i) {
    RulesetFetcher& f = *fetchers_[i];
    if (!shouldSync(f)) continue;
    // This check also applies to syncAll, so a fetcher without a positive time-out is passed over
    // there too, with a warning on each call.
    if (f.FetchTimeout() <= Duration::zero()) {
      logger_.warn("invalid fetch timeout, skipping fetcher", {{"fetcher", f.Name()}, {"timeout", f.FetchTimeout()}});
      continue;
    }
    timedStop limit(stop, f.FetchTimeout());
    HB_ASSIGN_OR_RETURN(bool c, fetch(limit.token(), i));
    changed = changed || c;
  }
  return changed;
}

Result<bool> rulesetSyncer::syncAll(std::stop_token stop) {
  return syncEach(stop, [](RulesetFetcher&) { return true; });
}

Status rulesetSyncer::syncAtStart(std::stop_token stop) {
  // The filter does work of its own: it restores a boot-wrapped source and then returns false, so
  // that syncEach goes on to the next one. Other sources get a full sync, and an error from one of
  // them fails the start.
  auto r = syncEach(stop, [&](RulesetFetcher& f) {
    auto* b = dynamic_cast<bootFetcher*>(&f);
    if (b == nullptr) return true;
    // A boot-wrapped source starts on its cache or its boot rulesets and
    // is first synced by the poll, so a start never waits on its network.
    timedStop limit(stop, b->FetchTimeout());
    b->restore(limit.token(), logger_);
    return false;
  });
  if (!r) return fail(r.error());
  return ok();
}

bool rulesetSyncer::syncDue(std::stop_token stop) {
  // Read once for the whole pass, so a source that falls due while an earlier one is syncing waits
  // for the next call.
  auto t = now();
  bool changed = false;
  for (size_t i = 0; i < fetchers_.size(); ++i) {
    RulesetFetcher& f = *fetchers_[i];
    if (!polled(f)) continue;
    {
      // The read lock must end before fetch, which takes the same mutex for writing and would
      // otherwise deadlock.
      std::shared_lock lock(mu_);
      if (t < due_[i]) continue;
    }
    timedStop limit(stop, f.FetchTimeout());
    auto r = fetch(limit.token(), i);
    // fetch returns an error only when the source has nothing to offer; a failure covered by a
    // cache or boot rulesets was already logged there and arrives here as false.
    if (!r) {
      logger_.warn("sync failed during polling", {{"fetcher", f.Name()}, {"err", r.error()}});
      continue;
    }
    changed = changed || *r;
  }
  return changed;
}

std::pair<Duration, bool> rulesetSyncer::nextSync() const {
  std::shared_lock lock(mu_);
  auto t = now();
  std::optional<Duration> best;
  for (size_t i = 0; i < fetchers_.size(); ++i) {
    if (!polled(*fetchers_[i])) continue;
    // An overdue fetcher counts as zero, not as a negative wait. At 10:30, with due times of 11:00
    // and 10:40, the waits are 30 and 10 minutes and the result is 10.
    Duration wait = due_[i] > t ? std::chrono::duration_cast<Duration>(due_[i] - t) : Duration::zero();
    if (!best || wait < *best) best = wait;
  }
  if (!best) return {Duration::zero(), false};
  return {*best, true};
}

RulesetFetcherPtr rulesetSyncer::failedFetcher(const Error& err) const {
  for (size_t i = 0; i < fetchers_.size(); ++i) {
    if (is(err, *loadKinds_[i])) return fetchers_[i];
  }
  return nullptr;
}

std::shared_ptr<bootFetcher> rulesetSyncer::fallBackToBoot(const Error& buildError) {
  // The cast gives null both when no fetcher matches the error and when the one that does is not
  // boot-wrapped.
  auto b = std::dynamic_pointer_cast<bootFetcher>(failedFetcher(buildError));
  if (!b) return nullptr;
  // force changes which rulesets the source offers, so it must not happen while a build is reading
  // them. A caller has to release its readLock() before coming here.
  std::unique_lock lock(mu_);
  // Boot rulesets serve only until the source's own have loaded once.
  if (b->booting() || b->ownLoaded()) return nullptr;
  // At this point the source's own rulesets are in use but have not yet loaded once. Had it
  // already been booting, the boot rulesets would be the ones that failed, and forcing them again
  // would change nothing.
  b->force();
  return b;
}

Status rulesetSyncer::load(std::stop_token stop, RulesetStore& store) {
  for (size_t i = 0; i < fetchers_.size(); ++i) {
    RulesetFetcher& f = *fetchers_[i];
    // The failed step's own message, marked with this source's kind.
    auto loadError = [&](Error e) { return Error(e.message(), e).with_kind(*loadKinds_[i]); };
    for (const auto& rs : f.Rulesets()) {
      // For source "b" and ruleset "two.yaml" the input is "b:two.yaml", which stays distinct
      // between sources because their names are.
      std::string input = f.Name() + ":" + rs;
      auto in = f.Open(stop, rs);
      if (!in) return fail(loadError(wrapf(in.error(), "opening ruleset {}", quote(input))));
      auto st = store.AddStream(input, **in);
      // Closes the stream before the result is checked, so no more than one ruleset is open at a
      // time.
      in->reset();
      if (!st) return fail(loadError(wrapf(st.error(), "loading ruleset {}", quote(input))));
    }
  }
  return ok();
}

void rulesetSyncer::markLoaded() {
  for (const auto& f : fetchers_) f->MarkLoaded();
}

void rulesetSyncer::cleanupStaleCaches(const std::string& cacheDir) {
  std::set<std::string> active;
  // Paths are normalised here and again for the entries below, because the comparison is on plain
  // strings; links are not resolved.
  for (const auto& f : fetchers_) active.insert(fs::path(f->CacheDir()).lexically_normal().string());
  // k picks both the folder and the marker, so sourceCacheDirs and kCacheMarkers must keep the
  // same order: git first, then http.
  for (size_t k = 0; k < sourceCacheDirs.size(); ++k) {
    fs::path dir = fs::path(cacheDir) / std::string(sourceCacheDirs[k]);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) {
        logger_.warn("failed to read ruleset cache dir", {{"dir", dir.string()}, {"err", ec.message()}});
      }
      continue;
    }
    // The names are gathered before anything is removed, so the iterator does not walk a directory
    // that is changing. A failed increment ends the loop, and the entries read so far are still
    // handled after the warning.
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
    if (ec) logger_.warn("failed to read ruleset cache dir", {{"dir", dir.string()}, {"err", ec.message()}});
    // Directory order is unspecified; sorting gives a fixed order of removals and log lines.
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
      std::string path = p.lexically_normal().string();
      if (active.count(path) != 0) continue;
      // Only a real directory that a source made is removed: a file, a
      // link or a folder someone else keeps here is never deleted.
      std::error_code sec;
      // symlink_status does not follow links, so a link to a marked cache is seen as a link and
      // kept. If a status cannot be read, the type test fails and the entry is kept as well.
      bool ours = fs::is_directory(fs::symlink_status(p, sec)) &&
                  fs::is_regular_file(fs::symlink_status(p / std::string(kCacheMarkers[k]), sec));
      if (!ours) {
        logger_.warn("failed to remove stale ruleset cache",
                     {{"path", path}, {"err", std::string("not a ruleset cache made by the firewall")}});
        continue;
      }
      std::error_code rec;
      fs::remove_all(p, rec);
      if (rec) {
        logger_.warn("failed to remove stale ruleset cache", {{"path", path}, {"err", rec.message()}});
      } else {
        logger_.info("removed stale ruleset cache", {{"path", path}});
      }
    }
  }
}

}  // namespace harbell::sentrel::firewall
