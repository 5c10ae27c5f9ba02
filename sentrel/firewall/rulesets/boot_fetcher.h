// A remote ruleset source that starts on rulesets shipped on local disk (its
// `boot_path`) and falls back to them until its own rulesets have loaded
// once. The flags are atomic; everything else is fixed at construction.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sentrel/firewall/rulesets/syncer.h"

namespace harbell::sentrel::firewall {

class bootFetcher final : public RulesetFetcher {
 public:
  bootFetcher(RulesetFetcherPtr wrapped, std::string dir, std::vector<std::string> rulesets)
      : wrapped_(std::move(wrapped)), dir_(std::move(dir)), rulesets_(std::move(rulesets)) {}

  std::string CacheDir() const override { return wrapped_->CacheDir(); }
  Duration FetchTimeout() const override { return wrapped_->FetchTimeout(); }
  Duration Interval() const override { return wrapped_->Interval(); }
  std::string Name() const override { return wrapped_->Name(); }
  Status Restore(std::stop_token stop) override { return wrapped_->Restore(stop); }

  // The boot rulesets while booting, else the wrapped source's.
  std::vector<std::string> Rulesets() override;
  Result<std::unique_ptr<std::istream>> Open(std::stop_token stop, const std::string& ruleset) override;
  // A successful sync ends a forced fall-back and then reports a change, so
  // the next reload picks the source's own rulesets up again.
  Result<bool> Sync(std::stop_token stop, std::function<bool()> canGrow) override;
  void MarkLoaded() override;

  // Restores the wrapped source's cache (a failure is a warning) and logs
  // which rulesets the source starts on.
  void restore(std::stop_token stop, const log::Logger& logger);

  // Forced back to the boot rulesets, or the wrapped source offers nothing.
  bool booting() const;
  bool forced() const { return forced_.load(); }
  bool ownLoaded() const { return ownLoaded_.load(); }
  // Switches to the boot rulesets; the syncer does it under its write lock.
  void force() { forced_.store(true); }

  const std::string& dir() const { return dir_; }
  const std::vector<std::string>& bootRulesets() const { return rulesets_; }
  const RulesetFetcherPtr& wrapped() const { return wrapped_; }

 private:
  RulesetFetcherPtr wrapped_;
  std::string dir_;
  std::vector<std::string> rulesets_;
  std::atomic<bool> forced_{false};
  std::atomic<bool> ownLoaded_{false};
};

// The fetcher itself when bootPath is empty, else a bootFetcher around it
// whose boot rulesets are selected below bootPath with the entry's sub paths
// (subPath when set, else subPaths).
Result<RulesetFetcherPtr> withBootPath(RulesetFetcherPtr f, const std::string& bootPath, const std::string& subPath,
                                       const std::vector<std::string>& subPaths);
// Fails with "ruleset %q: boot_path %q: %w" when a sub path selects nothing.
Result<std::shared_ptr<bootFetcher>> newBootFetcher(RulesetFetcherPtr f, const std::string& dir,
                                                    const std::vector<std::string>& subPaths);

}  // namespace harbell::sentrel::firewall
