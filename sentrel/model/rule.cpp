/*
 * Validates authored rules and rulesets, turns them into compiled rules, and answers questions
 * about actions and quarantine windows. compileRuleset checks what spans rules (registry names,
 * ids, aliases, system ids) and calls compileRule for each non-null rule; errors are gathered in
 * check order instead of stopping at the first. Validate, ValidateAll and Compile all run this
 * same path, so a ruleset that validates also compiles. The registry set and the range cache are
 * shared by the rules of one ruleset.
 */
#include "sentrel/model/rule.h"

#include <cmath>
#include <unordered_set>

#include "base/format.h"

namespace harbell::sentrel::model {
namespace {

// Either errs is filled and rule is null, or errs is empty and rule is set.
struct RuleResult {
  RulePtr rule;
  ValidationErrors errs;
};

RuleResult compileRule(const Rule* r, const std::string& rs_id, model::SystemID rs_sid,
                       const std::shared_ptr<const std::set<std::string>>& registries, RangeCache* ranges) {
  RuleResult out;
  if (r == nullptr) {
    out.errs.push_back(newError(kMissing, "", "rule is nil"));
    return out;
  }
  auto& errs = out.errs;
  if (r->ID.empty()) errs.push_back(newError(kMissing, "id", "required"));
  if (!r->Action.empty() && r->Severity) errs.push_back(newError(kConflict, "action", "mutually exclusive with severity"));
  if (r->Action.empty() && !r->Severity) errs.push_back(newError(kMissing, "action", "one of action or severity is required"));
  Action action;
  bool action_ok = true;
  if (!r->Action.empty()) {
    auto a = ParseAction(r->Action);
    if (!a) {
      action_ok = false;
      errs.push_back(newError(kInvalid, "action", quote(r->Action) + " is not a known action"));
    } else {
      action = *a;
    }
  }
  // Written as a negated in-range test so that NaN, which fails both comparisons, is refused too.
  // Both ends are allowed.
  if (r->Severity && !(*r->Severity >= 0 && *r->Severity <= 10)) {
    errs.push_back(newError(kInvalid, "severity", fmt::format("{:.1f} must be between 0 and 10", *r->Severity)));
  }
  // Compares the parsed action, so "ALLOW" conflicts as well. A malicious rule with only a
  // severity passes, since action is then empty.
  if (r->Malicious && action_ok && (action == "allow" || action == "hide")) {
    errs.push_back(newError(kConflict, "malicious", "requires action deny or a severity"));
  }
  if (r->Match.empty()) errs.push_back(newError(kMissing, "match", "at least one selector is required"));
  if (r->QuarantineDays && *r->QuarantineDays < 0) {
    errs.push_back(newError(kInvalid, "quarantine_days", fmt::format("{} must be 0 or more", *r->QuarantineDays)));
  }
  auto [match, me] = compileSelectors("match", r->Match, ranges);
  auto [exclude, ee] = compileSelectors("exclude", r->Exclude, ranges);
  errs.insert(errs.end(), me.begin(), me.end());
  errs.insert(errs.end(), ee.begin(), ee.end());
  for (auto& e : errs) e.RuleID = r->ID;
  if (!errs.empty()) return out;
  // Only a copy is changed; the authored rule keeps its own text and selectors.
  auto c = std::make_shared<Rule>(*r);
  c->RulesetID = rs_id;
  c->RulesetSystemID = rs_sid;
  c->registries = registries;
  // Stores the lower-case form. A rule with only a severity that is not malicious keeps an empty
  // action.
  c->Action = r->Malicious ? "deny" : action;
  if (c->Priority < 1) c->Priority = 1;
  c->Match = std::move(match);
  c->Exclude = std::move(exclude);
  out.rule = std::move(c);
  return out;
}

// Unlike RuleResult, both members can be filled: rules that passed are kept beside the errors of
// the others, so a caller must look at errs first.
struct RulesetResult {
  std::vector<RulePtr> rules;
  ValidationErrors errs;
};

RulesetResult compileRuleset(const Ruleset* rs) {
  RulesetResult out;
  if (rs == nullptr) {
    out.errs.push_back(newError(kMissing, "", "ruleset is nil"));
    return out;
  }
  auto& errs = out.errs;
  if (rs->ID.empty()) errs.push_back(newError(kMissing, "id", "required"));
  // Stays null when the ruleset names no registries, which MatchesRegistry reads as every
  // registry. A list of blank names would leave an empty set with the same meaning, so each blank
  // name is an error.
  std::shared_ptr<const std::set<std::string>> registries;
  if (!rs->Registries.empty()) {
    auto set = std::make_shared<std::set<std::string>>();
    for (size_t i = 0; i < rs->Registries.size(); ++i) {
      std::string name(trim(rs->Registries[i].Name));
      if (name.empty()) {
        errs.push_back(newError(kMissing, fmt::format("virtual_registries[{}].name", i), "required"));
      } else {
        set->insert(std::move(name));
      }
    }
    registries = std::move(set);
  }
  std::unordered_set<std::string> ids;
  std::unordered_set<model::SystemID> sids;
  RangeCache ranges;
  for (size_t i = 0; i < rs->Rules.size(); ++i) {
    const Rule* r = rs->Rules[i].get();
    if (r == nullptr) {
      errs.push_back(newError(kMissing, fmt::format("rules[{}]", i), "rule is empty"));
      continue;
    }
    // Ids and aliases share one namespace, so an alias may not repeat an earlier id or alias, its
    // own rule's included. They are recorded before the rule is compiled, so even a refused rule
    // holds its names.
    auto dup = [&](const std::string& id, std::string field) {
      if (id.empty()) return;
      if (!ids.insert(id).second) {
        auto e = newError(kDuplicate, std::move(field), quote(id) + " is already used in this ruleset");
        e.RuleID = r->ID;
        errs.push_back(std::move(e));
      }
    };
    dup(r->ID, "id");
    for (size_t a = 0; a < r->Aliases.size(); ++a) dup(r->Aliases[a], fmt::format("aliases[{}]", a));
    if (r->SystemID != 0 && !sids.insert(r->SystemID).second) {
      auto e = newError(kDuplicate, "system_id", fmt::format("{} is already used in this ruleset", r->SystemID));
      e.RuleID = r->ID;
      errs.push_back(std::move(e));
    }
    auto res = compileRule(r, rs->ID, rs->SystemID, registries, &ranges);
    errs.insert(errs.end(), res.errs.begin(), res.errs.end());
    if (res.rule) out.rules.push_back(std::move(res.rule));
  }
  for (auto& e : errs) e.RulesetID = rs->ID;
  return out;
}

}  // namespace

bool Rule::MatchesRegistry(std::string_view registry) const {
  if (!registries || registries->empty()) return true;
  return registries->count(std::string(registry)) > 0;
}

std::optional<ValidationError> Rule::Validate() const {
  auto errs = ValidateAll();
  if (errs.empty()) return std::nullopt;
  return errs.front();
}

ValidationErrors Rule::ValidateAll() const { return compileRule(this, "", 0, nullptr, nullptr).errs; }

Result<std::vector<RulePtr>> Ruleset::Compile() const {
  auto res = compileRuleset(this);
  if (!res.errs.empty()) return fail(res.errs.front().AsError());
  return res.rules;
}

std::optional<ValidationError> Ruleset::Validate() const {
  auto errs = ValidateAll();
  if (errs.empty()) return std::nullopt;
  return errs.front();
}

ValidationErrors Ruleset::ValidateAll() const { return compileRuleset(this).errs; }

Result<Action> ParseAction(std::string_view text) {
  std::string a = to_lower(text);
  if (a == "allow" || a == "hide" || a == "deny") return a;
  return fail("invalid action " + quote(text));
}

bool ActionValid(const Action& a) { return a == "allow" || a == "hide" || a == "deny"; }

int ActionWeight(const Action& a) {
  if (a == "deny") return 40;
  if (a == "hide") return 30;
  if (a == "allow") return 10;
  return 0;
}

// An explicit 0 on the rule wins over the default and switches quarantine off.
int64_t QuarantineWindow(const Rule* rule, int64_t default_days) {
  if (rule != nullptr && rule->QuarantineDays) return *rule->QuarantineDays;
  return default_days;
}

bool IsQuarantined(const Rule* rule, TimePoint published, int64_t default_days, TimePoint now) {
  int64_t days = QuarantineWindow(rule, default_days);
  if (days <= 0) return false;
  // Any day count and any two time points fit in 128 bits; in the clock's own
  // type a long window or an old publish time would overflow.
  using Clock = TimePoint::duration;
  static_assert(Clock::period::num == 1);
  __int128 age = static_cast<__int128>(now.time_since_epoch().count()) - published.time_since_epoch().count();
  // With a nanosecond clock, 7 days become 7 * 86400 * 1000000000 = 604800000000000 ticks. A
  // publish time in the future gives a negative age and so counts as quarantined, while an age
  // equal to the window does not.
  __int128 window = static_cast<__int128>(days) * 86400 * Clock::period::den;
  return age < window;
}

}  // namespace harbell::sentrel::model
