// The serving policies of one proxy: an immutable map published whole, read
// without a lock by every request.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>

#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/core/rule_overrides.h"
#include "sentrel/model/policy.h"

namespace harbell::sentrel::firewall {

using PolicyMap = std::unordered_map<model::Key, PolicyPtr>;

// Every member but the serving map is guarded by the proxy's policy lock,
// which callers of the *Locked methods hold.
class policyStore {
 public:
  policyStore();

  // Publishes a fresh map holding p under defaultPolicyKey (an empty map
  // when p is null) and remembers p as the built default.
  void serveDefaultLocked(PolicyPtr p);
  // The served policy under key; null when nothing was published yet.
  PolicyPtr lookup(const model::Key& key) const;
  // The whole serving map; null when nothing was published yet.
  std::shared_ptr<const PolicyMap> servingMap() const { return serving_.load(); }
  // Publishes a map built whole elsewhere (the multi-tenant embedding).
  void publishLocked(std::shared_ptr<const PolicyMap> m) { serving_.store(std::move(m)); }

  // Last accepted definitions (multi-tenant embedding).
  std::map<model::Key, model::Policy> good;
  // The default policy's definition and its built form.
  model::Policy def;
  PolicyPtr defBuilt;
  // Rule overrides set through the admin API, carried across rebuilds.
  OverridesPtr overrides;

 private:
  std::atomic<std::shared_ptr<const PolicyMap>> serving_;
};

}  // namespace harbell::sentrel::firewall
