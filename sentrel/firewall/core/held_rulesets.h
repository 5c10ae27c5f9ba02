// The engine's rulesets in force: the store whose rules serve, replaced
// whole by each committed load, and the local ruleset paths the next load
// reads. The store is read without a lock; the paths are replaced only
// under the engine's lock (reconfiguration) and read by the loads holding it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace harbell::sentrel::firewall {

class RulesetStore;

using RulesetStorePtr = std::shared_ptr<const RulesetStore>;

class rulesetsInForce {
 public:
  rulesetsInForce() = default;
  explicit rulesetsInForce(std::vector<std::string> localPaths) : localPaths_(std::move(localPaths)) {}

  // The current store; none before the first load.
  RulesetStorePtr current() const { return store_.load(); }
  // Makes store current and returns the one it replaced.
  RulesetStorePtr exchange(RulesetStorePtr store) { return store_.exchange(std::move(store)); }

  std::vector<std::string> localPaths() const {
    std::lock_guard l(mu_);
    return localPaths_;
  }
  void setLocalPaths(std::vector<std::string> paths) {
    std::lock_guard l(mu_);
    localPaths_ = std::move(paths);
  }

 private:
  std::atomic<RulesetStorePtr> store_;
  mutable std::mutex mu_;
  std::vector<std::string> localPaths_;
};

}  // namespace harbell::sentrel::firewall
