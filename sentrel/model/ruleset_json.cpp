// The JSON forms of rulesets, rules, registry scopes and selectors.
#include "sentrel/model/json_internal.h"
#include "sentrel/model/rule.h"

namespace harbell::sentrel::model {
namespace {

using detail::ojson;

// Members come out in the order they are assigned, so moving a line changes the output. Empty
// fields are left out, and a selector with none set gives {}. The match forms and version ranges
// that compilation adds are not written; a selector compiled from a purl shows type, namespace and
// name instead, because compiling clears Purl.
ojson selector_json(const Selector& s) {
  ojson j = ojson::object();
  if (!s.Purl.empty()) j["purl"] = s.Purl;
  if (!s.Type.empty()) j["type"] = s.Type;
  if (!s.Namespace.empty()) j["namespace"] = s.Namespace;
  if (!s.Name.empty()) j["name"] = s.Name;
  if (!s.Version.empty()) j["version"] = s.Version;
  if (!s.Qualifiers.empty()) {
    ojson q = ojson::object();
    // A map orders its keys as the JSON encoding of a map would: sorted.
    for (const auto& [k, v] : s.Qualifiers) q[k] = v;
    j["qualifiers"] = std::move(q);
  }
  return j;
}

ojson selectors_json(const std::vector<SelectorPtr>& list) {
  ojson a = ojson::array();
  // A null entry is written as null rather than skipped, so each later selector keeps its index.
  for (const auto& s : list) a.push_back(s ? selector_json(*s) : ojson(nullptr));
  return a;
}

ojson rule_json(const Rule& r) {
  ojson j = ojson::object();
  j["id"] = r.ID;
  if (r.SystemID != 0) j["system_id"] = r.SystemID;
  if (!r.Aliases.empty()) j["aliases"] = r.Aliases;
  // Written even when empty, unlike the numeric ruleset_system_id, which is left out at 0.
  j["ruleset_id"] = r.RulesetID;
  if (r.RulesetSystemID != 0) j["ruleset_system_id"] = r.RulesetSystemID;
  if (r.Priority != 0) j["priority"] = r.Priority;
  if (!r.Match.empty()) j["match"] = selectors_json(r.Match);
  if (!r.Exclude.empty()) j["exclude"] = selectors_json(r.Exclude);
  if (!r.Action.empty()) j["action"] = r.Action;
  if (r.Severity) j["severity"] = detail::json_number(*r.Severity);
  if (r.Malicious) j["malicious"] = true;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  // Tests whether a value is present, not whether it is zero: 0 days is written as 0, and only an
  // unset field is left out. Severity above works the same way.
  if (r.QuarantineDays) j["quarantine_days"] = *r.QuarantineDays;
  j["disabled"] = r.Disabled;
  return j;
}

}  // namespace

std::string Selector::ToJSON() const { return detail::json_dump(selector_json(*this)); }

std::string RegistryScope::ToJSON() const {
  ojson j = ojson::object();
  j["name"] = Name;
  return detail::json_dump(j);
}

std::string Rule::ToJSON() const { return detail::json_dump(rule_json(*this)); }

std::string Ruleset::ToJSON() const {
  ojson j = ojson::object();
  j["id"] = ID;
  if (SystemID != 0) j["system_id"] = SystemID;
  if (!Rules.empty()) {
    ojson a = ojson::array();
    for (const auto& r : Rules) a.push_back(r ? rule_json(*r) : ojson(nullptr));
    j["rules"] = std::move(a);
  }
  if (!Title.empty()) j["title"] = Title;
  if (!Date.empty()) j["date"] = Date;
  if (!Description.empty()) j["description"] = Description;
  // Each scope is built as an object here because RegistryScope::ToJSON returns finished text,
  // which would be nested as a quoted string. A member added to one form has to be added to the
  // other.
  if (!Registries.empty()) {
    ojson a = ojson::array();
    for (const auto& reg : Registries) {
      ojson o = ojson::object();
      o["name"] = reg.Name;
      a.push_back(std::move(o));
    }
    j["virtual_registries"] = std::move(a);
  }
  return detail::json_dump(j);
}

}  // namespace harbell::sentrel::model
