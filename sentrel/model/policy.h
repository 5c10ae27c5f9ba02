// The serving policy: mode, default action, thresholds, the rulesets it
// applies and the rules it switches off.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sentrel/model/errors.h"
#include "sentrel/model/key.h"

namespace harbell::sentrel::model {

// "normal", "hide" or "report".
using Mode = std::string;
bool ModeValid(const Mode& m);

// "allow", "hide" or "deny".
using Action = std::string;

struct RulesetRef {
  std::string ID;
  model::SystemID SystemID = 0;
  model::Key Key() const { return KeyOf(ID, SystemID); }
};

struct RuleRef {
  RulesetRef Ruleset;
  std::string ID;
  model::SystemID SystemID = 0;
  // The referenced rule's own key; its ruleset is not part of it.
  model::Key Key() const { return KeyOf(ID, SystemID); }
};

struct Policy {
  std::string ID;
  model::SystemID SystemID = 0;
  std::string TenantID;
  model::Mode Mode;
  model::Action DefaultAction;
  int64_t DefaultQuarantineDays = 0;
  double SeverityDenyThreshold = 0;
  double SeverityAllowThreshold = 0;
  std::vector<RulesetRef> Rulesets;
  std::vector<RuleRef> DisabledRules;

  model::Key Key() const { return KeyOf(ID, SystemID); }
  // The JSON form, keys in field order, empty optional members left out.
  std::string ToJSON() const;
};

// The first problem of a policy (which may be absent), or none.
std::optional<ValidationError> Validate(const Policy* p);

}  // namespace harbell::sentrel::model
