/*
 * Compares the git and http sources of two ruleset lists by name. Each list is first indexed into
 * its name order plus a map from name to entry, and a repeated name ends the call with an error.
 * Names whose settings differ or that stand in one list alone go into a set, which yields sorted,
 * unique results.
 */
#include "sentrel/firewall/config/remote_sources.h"

#include <map>
#include <set>

#include "base/format.h"

namespace harbell::sentrel::firewall {
namespace {

struct RemoteSources {
  std::vector<std::string> order;  // names in list order
  // The pointers refer into the caller's vector, so the index must not outlive it.
  std::map<std::string, const FirewallRulesetConfig*, std::less<>> byName;
};

// An entry's remote source is its git source, else its http source.
const std::string* remoteName(const FirewallRulesetConfig& entry) {
  if (entry.Git) return &entry.Git->Name;
  if (entry.HTTP) return &entry.HTTP->Name;
  return nullptr;
}

Result<RemoteSources> indexRemoteSources(const std::vector<FirewallRulesetConfig>& list) {
  RemoteSources out;
  std::map<std::string, size_t, std::less<>> first;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string* name = remoteName(list[i]);
    if (name == nullptr) continue;
    auto [it, inserted] = first.emplace(*name, i);
    // Git and http share one name space, so a git "g" at 0 and an http "g" at 2 fail with both
    // positions.
    if (!inserted) {
      return fail(errorf("ruleset[{}]: duplicate remote ruleset name {} (already used by ruleset[{}])", i,
                         quote(*name), it->second));
    }
    out.order.push_back(*name);
    out.byName.emplace(*name, &list[i]);
  }
  return out;
}

bool sameSource(const FirewallRulesetConfig& a, const FirewallRulesetConfig& b) {
  return a.Git == b.Git && a.HTTP == b.HTTP;
}

}  // namespace

Result<std::vector<std::string>> ChangedRemoteSources(const std::vector<FirewallRulesetConfig>& old_list,
                                                      const std::vector<FirewallRulesetConfig>& new_list) {
  HB_ASSIGN_OR_RETURN(RemoteSources before, indexRemoteSources(old_list));
  HB_ASSIGN_OR_RETURN(RemoteSources after, indexRemoteSources(new_list));
  std::set<std::string> changed;
  for (const auto& [name, entry] : after.byName) {
    auto it = before.byName.find(name);
    if (it == before.byName.end() || !sameSource(*it->second, *entry)) changed.insert(name);
  }
  for (const auto& [name, entry] : before.byName) {
    if (!after.byName.contains(name)) changed.insert(name);
  }
  // With nothing changed by name, both orders hold the same names. Going from g, h to h, g differs
  // at both positions and reports both.
  if (changed.empty()) {
    // Same sources, same settings: a new order still restarts the sync tasks.
    for (size_t i = 0; i < after.order.size() && i < before.order.size(); ++i) {
      if (before.order[i] != after.order[i]) changed.insert(after.order[i]);
    }
  }
  return std::vector<std::string>(changed.begin(), changed.end());
}

}  // namespace harbell::sentrel::firewall
