/*
 * Asks the rule engine which rule decides one PyPI version, counting and logging the answer, and
 * reads the package URL and default quarantine window from the same request context.
 */
#include "sentrel/pypi/evaluate.h"

#include "sentrel/firewall/evaluation.h"
#include "sentrel/firewall/metrics.h"

namespace harbell::sentrel::pypi {

model::RulePtr pypiEvaluatePackage(firewall::FirewallRequestContext& ctx, std::string_view name,
                                   std::string_view version) {
  auto target = firewall::NewTarget("pypi", "", name, version, ctx.RegistryName, {});
  if (!target) {
    ctx.Logger.error("failed to create target for firewall evaluation", {{"err", target.error()}});
    // A version that makes no target is still answered, by the default rule, but is not counted in
    // the metrics.
    return ctx.Evaluation.DefaultRule();
  }
  model::RulePtr rule = ctx.Evaluation.Evaluate(*target);
  // A null rule goes back to the caller uncounted, as the counter and the log below read its
  // Action and ID.
  if (!rule) return rule;
  if (ctx.Metrics && ctx.Metrics->RequestsTotal) {
    ctx.Metrics->RequestsTotal->add(1, {{"package_type", "pypi"}, {"action", rule->Action}, {"rule_id", rule->ID}});
  }
  if (ctx.Logger.enabled(log::Level::kDebug)) {
    ctx.Logger.debug("rule engine evaluation",
                     {{"purl", target->Purl.to_string()}, {"action", rule->Action}, {"rule_id", rule->ID}});
  }
  return rule;
}

std::string pypiVersionPurl(const firewall::FirewallRequestContext& ctx, std::string_view name,
                            std::string_view version) {
  return firewall::VersionPurl("pypi", "", name, version, ctx.RegistryName);
}

int64_t defaultQuarantineDays(const firewall::FirewallRequestContext& ctx) {
  // Without a policy the window is 0 days.
  const auto& p = ctx.Evaluation.Policy();
  return p ? p->DefaultQuarantineDays : 0;
}

}  // namespace harbell::sentrel::pypi
