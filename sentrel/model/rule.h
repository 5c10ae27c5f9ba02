// Rules and rulesets: the authored records of a ruleset file, their
// validation and their compilation into the rules the firewall evaluates.
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/model/errors.h"
#include "sentrel/model/key.h"
#include "sentrel/model/policy.h"
#include "sentrel/model/selector.h"

namespace harbell::sentrel::model {

struct RegistryScope {
  std::string Name;

  // {"name":...}
  std::string ToJSON() const;
};

struct Rule {
  std::string ID;
  model::SystemID SystemID = 0;
  std::vector<std::string> Aliases;
  std::string RulesetID;
  model::SystemID RulesetSystemID = 0;
  int64_t Priority = 0;
  std::vector<SelectorPtr> Match;
  std::vector<SelectorPtr> Exclude;
  model::Action Action;
  std::optional<double> Severity;
  bool Malicious = false;
  std::string Reason;
  std::optional<int64_t> QuarantineDays;
  bool Disabled = false;

  // The ruleset's virtual registries; none means every registry.
  std::shared_ptr<const std::set<std::string>> registries;

  model::Key Key() const { return KeyOf(ID, SystemID); }
  model::Key RulesetKey() const { return KeyOf(RulesetID, RulesetSystemID); }
  bool MatchesRegistry(std::string_view registry) const;
  // The JSON form, keys in field order with their omission rules;
  // "ruleset_id" and "disabled" are always written.
  std::string ToJSON() const;
  // The rule validated on its own (no ruleset).
  std::optional<ValidationError> Validate() const;
  ValidationErrors ValidateAll() const;
};

using RulePtr = std::shared_ptr<const Rule>;

struct Ruleset {
  std::string ID;
  model::SystemID SystemID = 0;
  std::vector<std::shared_ptr<Rule>> Rules;
  std::string Title;
  std::string Date;
  std::string Description;
  std::vector<RegistryScope> Registries;

  model::Key Key() const { return KeyOf(ID, SystemID); }
  // The JSON form, keys in field order, empty members left out.
  std::string ToJSON() const;
  // The compiled rules in file order, or the first validation error.
  Result<std::vector<RulePtr>> Compile() const;
  std::optional<ValidationError> Validate() const;
  ValidationErrors ValidateAll() const;
};

// The result of decoding one ruleset file.
struct DecodedRuleset {
  Ruleset ruleset;
  std::vector<std::string> unknown;  // paths of unrecognised keys, such as rules[2].match[0].purll
};

// Reads the first YAML document of a ruleset file leniently: unknown keys are
// listed, never refused; a later document that carries rules is refused.
// Every failure is of kind ErrDecode.
Result<DecodedRuleset> DecodeRulesetLenient(std::string_view yaml);
Result<DecodedRuleset> DecodeRulesetLenient(std::istream& in);

Result<Action> ParseAction(std::string_view text);
bool ActionValid(const Action& a);
int ActionWeight(const Action& a);

using TimePoint = std::chrono::system_clock::time_point;
bool IsQuarantined(const Rule* rule, TimePoint published, int64_t default_days, TimePoint now);
int64_t QuarantineWindow(const Rule* rule, int64_t default_days);

}  // namespace harbell::sentrel::model
