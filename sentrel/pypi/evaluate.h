// How this handler asks the rule engine about one version of a project.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "sentrel/ecosystem/family.h"
#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/pypi/names.h"

namespace harbell::sentrel::pypi {

// The rule deciding the version, by the handlers' shared routine (package
// type "pypi", no namespace); purl, when given, receives the version's
// package URL.
inline model::RulePtr pypiEvaluatePackage(const firewall::FirewallRequestContext& ctx, std::string_view name,
                                          std::string_view version, std::string* purl = nullptr) {
  return ecosystem::EvaluateVersion("pypi", "", name, version, ctx, purl);
}

// Whether the request's policy can refuse or hold back nothing at all (no
// rulesets, a default rule that allows, no default quarantine window), as
// the rewrite that only reads a page runs: a link no rule can be asked
// about is then no refusal either.
inline bool pypiRefusesNothing(const firewall::FirewallRequestContext& ctx) {
  const firewall::PolicyPtr& policy = ctx.Evaluation.Policy();
  if (!policy) return true;
  const model::RulePtr& fallback = policy->Engine.DefaultRule();
  return policy->Engine.attached().empty() && (!fallback || fallback->Action == "allow") &&
         ecosystem::DefaultQuarantineDays(ctx) <= 0;
}

// The yanked text of an allowed version when a quarantine window holds it
// back, with a "quarantined" decision recorded; nothing when no window
// applies or its publish time is out of the window. A version inside a
// window that cannot be dated may be the very one the window holds back,
// so it is held back as one.
inline std::optional<std::string> pypiQuarantineMark(const firewall::FirewallRequestContext& ctx,
                                                     std::string_view purl, const model::RulePtr& rule,
                                                     std::optional<std::chrono::system_clock::time_point> published,
                                                     std::chrono::system_clock::time_point now) {
  const int64_t days = model::QuarantineWindow(rule.get(), ecosystem::DefaultQuarantineDays(ctx));
  if (days <= 0) return std::nullopt;
  if (!published) {
    firewall::Evaluation(ctx.Evaluation).Decision(purl, "quarantined", rule);
    return std::string(kUndatedQuarantineReason);
  }
  if (!ecosystem::RecordIfQuarantined(ctx, purl, rule, *published, now)) return std::nullopt;
  return quarantineReason(*published, days);
}

}  // namespace harbell::sentrel::pypi
