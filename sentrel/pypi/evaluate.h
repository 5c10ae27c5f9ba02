// How this handler asks the rule engine about one version of a project.
#pragma once

#include <string>
#include <string_view>

#include "sentrel/ecosystem/family.h"

namespace harbell::sentrel::pypi {

// The rule deciding the version, by the handlers' shared routine (package
// type "pypi", no namespace); purl, when given, receives the version's
// package URL.
inline model::RulePtr pypiEvaluatePackage(const firewall::FirewallRequestContext& ctx, std::string_view name,
                                          std::string_view version, std::string* purl = nullptr) {
  return ecosystem::EvaluateVersion("pypi", "", name, version, ctx, purl);
}

}  // namespace harbell::sentrel::pypi
