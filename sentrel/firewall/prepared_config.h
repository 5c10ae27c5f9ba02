// The settings derived from a completed and validated firewall section, the
// form in which construction and live reconfiguration install it. Deriving
// them is also the section's last check: what validation accepts can still
// be refused here (a default policy that does not validate, a bad
// Artifactory account, a storage size that does not parse, a bad registry
// router, a forced ecosystem without a handler).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/config/registry_router.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/firewall/handler/upstream.h"
#include "sentrel/model/policy.h"
#include "base/error.h"
#include "base/log.h"

namespace harbell::sentrel::firewall {

// A plain value; the router and the verifier map are shared between copies
// and read-only.
struct preparedConfig {
  // Built only for the "standalone" deployment.
  RegistryRouterPtr router;
  // The trimmed, non-empty path of every rulesets entry, in list order.
  std::vector<std::string> localRulesetPaths;
  // storage.size in bytes; 0 when unset.
  int64_t storageDeclared = 0;
  upstreamTimeouts upstream;
  // The default policy's definition; empty unless it was asked for.
  model::Policy policy;
  // Filled by construction, not by prepareConfig.
  std::string signingKey;
  std::map<std::string, std::function<bool(const log::Logger&)>> verifying;
};

// The default policy's definition: id "default", the section's mode, action,
// quarantine days and thresholds, no rulesets (the proxy attaches every
// loaded one). An unknown action fails with "default_action: invalid action
// %q".
Result<model::Policy> defaultPolicy(const FirewallConfig& cfg);

// cfg must be completed with applyDefaults and validated. The first failure
// ends it; the caller then discards the result. Takes no lock and keeps no
// state; reads the variable named by artifactory.password_env.
Result<preparedConfig> prepareConfig(const FirewallConfig& cfg,
                                     const std::map<std::string, TransformerPtr>& transformers,
                                     bool withDefaultPolicy);

}  // namespace harbell::sentrel::firewall
