#include "sentrel/firewall/prepared_config.h"

#include <set>

#include "sentrel/firewall/config/admin_access.h"
#include "sentrel/firewall/repos/artifactory.h"
#include "sentrel/model/rule.h"
#include "sentrel/storage/storage.h"
#include "base/format.h"

namespace harbell::sentrel::firewall {

Result<model::Policy> defaultPolicy(const FirewallConfig& cfg) {
  auto action = model::ParseAction(cfg.DefaultAction);
  if (!action) return fail(wrap(action.error(), "default_action"));
  model::Policy p;
  p.ID = "default";
  p.Mode = cfg.Mode;
  p.DefaultAction = *action;
  p.DefaultQuarantineDays = cfg.DefaultQuarantineDays;
  p.SeverityDenyThreshold = cfg.SeverityDenyThreshold;
  p.SeverityAllowThreshold = cfg.SeverityAllowThreshold;
  return p;
}

Result<preparedConfig> prepareConfig(const FirewallConfig& cfg,
                                     const std::map<std::string, TransformerPtr>& transformers,
                                     bool withDefaultPolicy) {
  preparedConfig pc;
  if (withDefaultPolicy) {
    HB_ASSIGN_OR_RETURN(pc.policy, defaultPolicy(cfg));
    if (auto verr = model::Validate(&pc.policy)) return fail(verr->AsError());
  }
  // Only checked here: the proxy settings derive the account again.
  HB_TRY(account(cfg.Artifactory));
  HB_TRY(adminToken(cfg));
  if (!cfg.Storage.Size.empty()) {
    auto size = storage::ParseSize(cfg.Storage.Size);
    if (!size) return fail(wrap(size.error(), "storage.size"));
    pc.storageDeclared = *size;
  }
  HB_ASSIGN_OR_RETURN(pc.upstream, parseUpstreamTimeouts(cfg.Upstream.withDefaults()));
  if (cfg.Deployment == "standalone") {
    auto router = indexRegistries(cfg.Registries);
    if (!router) return fail(wrap(router.error(), "registries"));
    pc.router = *router;
  }
  std::set<std::string> types;
  for (const auto& [type, handler] : transformers) {
    if (handler) types.insert(type);
  }
  if (auto st = checkForcedEcosystems(cfg.Registries, types); !st) return fail(wrap(st.error(), "registries"));
  for (const auto& rs : cfg.Rulesets) {
    std::string path(trim(rs.Path));
    if (!path.empty()) pc.localRulesetPaths.push_back(std::move(path));
  }
  return pc;
}

}  // namespace harbell::sentrel::firewall
