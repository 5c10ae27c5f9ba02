// Rule keys and the override maps that switch single rules of attached
// rulesets off or back on without touching the rulesets themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sentrel/model/key.h"
#include "sentrel/model/policy.h"
#include "sentrel/model/rule.h"

namespace harbell::sentrel::firewall {

struct compiledRuleset;
using CompiledRulesetPtr = std::shared_ptr<const compiledRuleset>;

// The name of one rule across rulesets: its ruleset's key and its own.
struct ruleKey {
  model::Key ruleset;
  model::Key rule;
  bool operator==(const ruleKey&) const = default;
};

ruleKey keyOf(const model::Rule& r);

struct ruleKeyHash {
  size_t operator()(const ruleKey& k) const noexcept {
    return std::hash<model::Key>()(k.ruleset) * 31 + std::hash<model::Key>()(k.rule);
  }
};

// Rule key to the disabled flag in force; immutable once shared, so engines
// holding one never see it change.
using Overrides = std::unordered_map<ruleKey, bool, ruleKeyHash>;
using OverridesPtr = std::shared_ptr<const Overrides>;

// -1, 0 or 1: system id first, then id bytewise.
int compareKeys(const model::Key& a, const model::Key& b);
// By ruleset key, then by rule key.
int compareRuleKeys(const ruleKey& a, const ruleKey& b);

// A new map with the rule's entry set to disabled, or removed when disabled
// equals the rule's own flag. The given map is never changed.
OverridesPtr withOverride(const OverridesPtr& overrides, const model::Rule& rule, bool disabled);

// The map extended by a policy's disabled-rule references to attached
// rulesets; references to anything not attached are ignored. Without any hit
// the given map itself is returned.
OverridesPtr withDisabledRules(const OverridesPtr& overrides, const std::vector<CompiledRulesetPtr>& attached,
                               const std::vector<model::RuleRef>& refs);

}  // namespace harbell::sentrel::firewall
