/*
 * Reduces each configured registry to the few facts that neededRegions uses to choose token
 * regions.
 */
#include "src/ecrtoken/config_options.h"

namespace harbell::ecrtoken {

TokenConfig TokenConfigFrom(const config::Config& cfg) {
  TokenConfig out;
  for (const auto& reg : cfg.VirtualRegistry.Registries) {
    RegistryTokenNeed n;
    n.remote_auth = reg.RemoteAuth.has_value();
    n.uses_ecr_token = config::UsesECRToken(reg.RemoteAuth);
    if (reg.RemoteAuth) n.policy = reg.RemoteAuth->Policy;
    // The region is looked up only for registries that use an ECR token; otherwise it stays unset.
    if (n.remote_auth && n.uses_ecr_token) {
      if (auto region = reg.ECRRegion()) n.ecr_region = *region;
    }
    out.registries.push_back(std::move(n));
  }
  return out;
}

}  // namespace harbell::ecrtoken
