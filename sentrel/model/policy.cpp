#include "sentrel/model/policy.h"

#include "sentrel/model/json_internal.h"
#include "base/format.h"

namespace harbell::sentrel::model {

bool ModeValid(const Mode& m) { return m == "normal" || m == "hide" || m == "report"; }

namespace {

std::optional<ValidationError> check(const Policy& p) {
  const std::string required = "required, unless system_id is set";
  if (p.Key().IsZero()) return newError(kMissing, "id", required);
  if (!ModeValid(p.Mode)) return newError(kInvalid, "mode", quote(p.Mode) + " is not normal, hide or report");
  if (p.DefaultAction != "allow" && p.DefaultAction != "hide" && p.DefaultAction != "deny") {
    return newError(kInvalid, "default_action", quote(p.DefaultAction) + " is not allow, hide or deny");
  }
  if (p.DefaultQuarantineDays < 0) {
    return newError(kInvalid, "default_quarantine_days", fmt::format("{} is negative", p.DefaultQuarantineDays));
  }
  for (size_t i = 0; i < p.Rulesets.size(); ++i) {
    const RulesetRef& r = p.Rulesets[i];
    if (r.Key().IsZero()) return newError(kMissing, fmt::format("rulesets[{}].id", i), required);
    for (size_t j = 0; j < i; ++j) {
      if (p.Rulesets[j].Key() != r.Key()) continue;
      if (r.SystemID != 0) {
        return newError(kDuplicate, fmt::format("rulesets[{}].system_id", i), fmt::format("{} is already attached", r.SystemID));
      }
      return newError(kDuplicate, fmt::format("rulesets[{}].id", i), quote(r.ID) + " is already attached");
    }
  }
  for (size_t i = 0; i < p.DisabledRules.size(); ++i) {
    const RuleRef& r = p.DisabledRules[i];
    if (r.Ruleset.Key().IsZero()) return newError(kMissing, fmt::format("disabled_rules[{}].ruleset.id", i), required);
    if (r.Key().IsZero()) return newError(kMissing, fmt::format("disabled_rules[{}].id", i), required);
  }
  return std::nullopt;
}

nlohmann::ordered_json ref_json(const RulesetRef& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!r.ID.empty()) j["id"] = r.ID;
  if (r.SystemID != 0) j["system_id"] = r.SystemID;
  return j;
}

}  // namespace

std::optional<ValidationError> Validate(const Policy* p) {
  if (p == nullptr) return newError(kMissing, "", "policy is nil");
  auto e = check(*p);
  if (e) e->PolicyID = p->ID;
  return e;
}

std::string Policy::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  if (SystemID != 0) j["system_id"] = SystemID;
  if (!TenantID.empty()) j["tenant_id"] = TenantID;
  j["mode"] = Mode;
  j["default_action"] = DefaultAction;
  j["default_quarantine_days"] = DefaultQuarantineDays;
  j["severity_deny_threshold"] = detail::json_number(SeverityDenyThreshold);
  j["severity_allow_threshold"] = detail::json_number(SeverityAllowThreshold);
  j["rulesets"] = nlohmann::ordered_json::array();
  for (const auto& r : Rulesets) j["rulesets"].push_back(ref_json(r));
  if (!DisabledRules.empty()) {
    auto& arr = j["disabled_rules"] = nlohmann::ordered_json::array();
    for (const auto& r : DisabledRules) {
      nlohmann::ordered_json o;
      o["ruleset"] = ref_json(r.Ruleset);
      if (!r.ID.empty()) o["id"] = r.ID;
      if (r.SystemID != 0) o["system_id"] = r.SystemID;
      arr.push_back(std::move(o));
    }
  }
  return detail::json_dump(j);
}

}  // namespace harbell::sentrel::model
