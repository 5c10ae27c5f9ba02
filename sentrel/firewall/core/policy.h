// The firewall policy: one rule engine bound to an identity, a mode and a
// default quarantine window. Immutable; rebuilt whole when anything changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sentrel/firewall/core/rule_engine.h"
#include "sentrel/model/key.h"
#include "sentrel/model/policy.h"

namespace harbell::sentrel::firewall {

struct Policy {
  std::string ID;
  model::SystemID SystemID = 0;
  std::string TenantID;
  model::Mode Mode;
  int64_t DefaultQuarantineDays = 0;
  RuleEngine Engine;

  model::Key Key() const { return model::KeyOf(ID, SystemID); }

  // 64 lower-case hex characters naming what decides: identity, mode,
  // default action, thresholds, quarantine days, the attached rulesets'
  // content and order, and the overrides that touch them. Handlers put it in
  // their manifest-cache keys.
  std::string Fingerprint() const;
};

using PolicyPtr = std::shared_ptr<const Policy>;

// Runs a handler's rewrite without filtering: mode "report", no rulesets,
// a default rule that allows.
const PolicyPtr& allowAll();

// The key of the default policy in the serving map: (0, "default").
const model::Key& defaultPolicyKey();

// The system id in decimal when set, else the id quoted.
std::string keyString(const model::Key& k);

}  // namespace harbell::sentrel::firewall
