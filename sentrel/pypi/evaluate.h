// How this handler asks the rule engine about one version of a project.
#pragma once

#include <string_view>

#include "sentrel/firewall/request_context.h"
#include "sentrel/model/rule.h"

namespace harbell::sentrel::pypi {

// The rule deciding the version (never null while the context has a
// policy); records what the evaluation records and counts the evaluation.
model::RulePtr pypiEvaluatePackage(firewall::FirewallRequestContext& ctx, std::string_view name,
                                   std::string_view version);

// VersionPurl of a project version on the request's registry.
std::string pypiVersionPurl(const firewall::FirewallRequestContext& ctx, std::string_view name,
                            std::string_view version);

// The policy's default quarantine days (0 without a policy).
int64_t defaultQuarantineDays(const firewall::FirewallRequestContext& ctx);

}  // namespace harbell::sentrel::pypi
