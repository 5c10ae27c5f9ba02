/*
 * Derives new override maps from old ones by copying, so a map already handed out stays as it was,
 * and gives rule keys a total order. Both map builders file their entries under keyOf, which pairs
 * the ruleset's key with the rule's.
 */
#include "sentrel/firewall/core/rule_overrides.h"

#include "sentrel/firewall/core/compiled_ruleset.h"

namespace harbell::sentrel::firewall {

ruleKey keyOf(const model::Rule& r) { return ruleKey{r.RulesetKey(), r.Key()}; }

int compareKeys(const model::Key& a, const model::Key& b) {
  if (a.SystemID() != b.SystemID()) return a.SystemID() < b.SystemID() ? -1 : 1;
  int c = a.ID().compare(b.ID());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareRuleKeys(const ruleKey& a, const ruleKey& b) {
  if (int c = compareKeys(a.ruleset, b.ruleset); c != 0) return c;
  return compareKeys(a.rule, b.rule);
}

OverridesPtr withOverride(const OverridesPtr& overrides, const model::Rule& rule, bool disabled) {
  auto next = overrides ? std::make_shared<Overrides>(*overrides) : std::make_shared<Overrides>();
  // Only departures from the rule's own flag are stored: for a rule with Disabled false, true adds
  // an entry and a later false erases it.
  if (disabled == rule.Disabled) {
    next->erase(keyOf(rule));
  } else {
    (*next)[keyOf(rule)] = disabled;
  }
  return next;
}

OverridesPtr withDisabledRules(const OverridesPtr& overrides, const std::vector<CompiledRulesetPtr>& attached,
                               const std::vector<model::RuleRef>& refs) {
  std::shared_ptr<Overrides> next;
  for (const auto& ref : refs) {
    const compiledRuleset* rs = nullptr;
    model::Key want = ref.Ruleset.Key();
    for (const auto& a : attached) {
      if (a && a->Key() == want) {
        rs = a.get();
        break;
      }
    }
    if (rs == nullptr) continue;
    const model::RulePtr* rule = rs->ruleOf(ref.Key());
    if (rule == nullptr) continue;
    // The copy is made at the first hit, so later references add to the same map and a call
    // without hits copies nothing.
    if (!next) {
      if (overrides) {
        next = std::make_shared<Overrides>(*overrides);
      } else {
        next = std::make_shared<Overrides>();
        next->reserve(refs.size());
      }
    }
    (*next)[keyOf(**rule)] = true;
  }
  if (!next) return overrides;
  return next;
}

}  // namespace harbell::sentrel::firewall
