/*
 * Swaps whole serving maps through one atomic pointer, so a lookup keeps reading the snapshot it
 * loaded.
 */
#include "sentrel/firewall/core/policy_store.h"

namespace harbell::sentrel::firewall {

policyStore::policyStore() = default;

void policyStore::serveDefaultLocked(PolicyPtr p) {
  // Copied first, since p is moved from below.
  defBuilt = p;
  auto m = std::make_shared<PolicyMap>();
  if (p) m->emplace(defaultPolicyKey(), std::move(p));
  serving_.store(std::move(m));
}

PolicyPtr policyStore::lookup(const model::Key& key) const {
  auto m = serving_.load();
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : it->second;
}

}  // namespace harbell::sentrel::firewall
