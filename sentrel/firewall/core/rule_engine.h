// The rule engine: which rule of the attached rulesets governs a package
// version, with which action. Engines are immutable values shared by every
// request that reads them.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "sentrel/firewall/core/compiled_ruleset.h"
#include "sentrel/firewall/core/glob_index.h"
#include "sentrel/firewall/core/rule_overrides.h"
#include "sentrel/model/rule.h"
#include "sentrel/model/target.h"

namespace harbell::sentrel::firewall {

class RuleEngine {
 public:
  // No rulesets, thresholds 0, and a default rule that allows.
  RuleEngine();
  RuleEngine(std::vector<CompiledRulesetPtr> attached, model::RulePtr defaultRule, double denyThreshold,
             double allowThreshold, OverridesPtr overrides);

  // The governing rule, never null: a matching rule whose Action holds its
  // effective action, or the default rule. Safe from any thread.
  model::RulePtr Evaluate(const model::Target& target) const;

  // Whether Evaluate gives the same rule for every target that differs from
  // this one in its version alone: true only when no rule that may match the
  // package (enabled under the overrides, of the target's registry, one of
  // whose match selectors takes the package) has a match or exclude
  // selector that takes the package and holds only some versions. A caller
  // may then decide each version of the package by the answer for one.
  // Quarantine windows are judged by the callers from publish times, never
  // here. Safe from any thread.
  bool SameForEveryVersion(const model::Target& target) const;

  // A rule only when every version of the package is denied; else null.
  model::RulePtr PreflightCheck(std::string_view packageType, std::string_view ns, std::string_view name,
                                std::string_view registry) const;

  // The rule id of the attached ruleset known by the text id rsid, or null.
  model::RulePtr RuleByID(std::string_view rsid, std::string_view id) const;

  const model::RulePtr& DefaultRule() const { return defaultRule_; }

  // A copy of the rule with its effective action and the disabled flag in
  // force.
  model::RulePtr evaluated(const model::Rule& rule) const;

  // The same engine with another override map.
  RuleEngine withOverrides(OverridesPtr overrides) const;

  // The same engine trying every rule of a package's exact list for each
  // version, without its version index: the walk the index must agree
  // with, for tests and benchmarks.
  RuleEngine walkingEveryRule() const;

  const std::vector<CompiledRulesetPtr>& attached() const { return attached_; }
  const OverridesPtr& overrides() const { return overrides_; }
  double denyThreshold() const { return denyThreshold_; }
  double allowThreshold() const { return allowThreshold_; }

  // The effective action of a rule: its own, or what its severity gives.
  const model::Action& actionOf(const model::Rule& rule) const;
  bool isDisabled(const model::Rule& rule) const;

 private:
  // Which attached rulesets have an exact list under a key's hash.
  class exactPresence;
  // Calls each(ruleset position, list) for every attached ruleset's exact
  // list under key, in ruleset order.
  template <class Each>
  void forEachExactList(const hashedKey& key, Each&& each) const;

  std::vector<CompiledRulesetPtr> attached_;
  std::shared_ptr<const exactPresence> exact_;  // null without exact rules
  std::shared_ptr<const GlobIndex> globs_;  // null without glob rules
  model::RulePtr defaultRule_;
  double denyThreshold_ = 0;
  double allowThreshold_ = 0;
  OverridesPtr overrides_;
  bool walkEveryRule_ = false;
};

// The action under a mode: "hide" turns deny into hide, "report" turns
// everything into allow.
model::Action enforcedAction(const model::Mode& mode, const model::Action& action);
// The effect under a mode: "report" records every effect as "none".
std::string enforcedEffect(const model::Mode& mode, const std::string& effect);

// The default rule a policy's engine falls back to.
model::RulePtr makeDefaultRule(const model::Action& action, std::string reason);

}  // namespace harbell::sentrel::firewall
