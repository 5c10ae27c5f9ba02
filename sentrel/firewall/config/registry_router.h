// The registry router of the standalone deployment: ties a request to one
// configured upstream registry by its host name or a path prefix, and names
// package types the way every part of the firewall spells them.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sentrel/firewall/config/config.h"
#include "base/error.h"
#include "base/log.h"

namespace harbell::sentrel::firewall {

// Lower case, with the aliases "go", "docker", "vscode" and "rubygems" turned
// into "golang", "oci", "vscode-extension" and "gem"; empty stays empty.
std::string normalizePackageType(std::string_view name);

// What a request matched.
struct routeMatch {
  const RegistryConfig* registry = nullptr;
  std::string path;            // what is left of the request path
  std::string prefix;          // the matched prefix, or empty
  std::string forceEcosystem;  // as configured, or empty
  bool found = false;
};

// Immutable once built; read by any number of request tasks without a lock.
// It refers into the registry list it was built from, which it keeps.
class registryRouter {
 public:
  // hostHeader is the request's Host header (a port is ignored).
  routeMatch Match(std::string_view hostHeader, std::string_view path) const;

  const std::vector<RegistryConfig>& registries() const { return *registries_; }

 private:
  friend Result<std::shared_ptr<const registryRouter>> indexRegistries(std::vector<RegistryConfig> registries);
  struct routeEntry {
    const RegistryConfig* reg = nullptr;
    const RouteConfig* route = nullptr;
  };
  struct prefixEntry {
    std::string prefix;
    routeEntry entry;
  };
  std::shared_ptr<const std::vector<RegistryConfig>> registries_;
  std::unordered_map<std::string, routeEntry> byHost_;
  std::vector<prefixEntry> prefixes_;  // longest first
};

using RegistryRouterPtr = std::shared_ptr<const registryRouter>;

// Validates every registry and indexes their routes; the first failure.
Result<RegistryRouterPtr> indexRegistries(std::vector<RegistryConfig> registries);

// Every non-empty force_ecosystem must name a registered handler once
// normalised.
Status checkForcedEcosystems(const std::vector<RegistryConfig>& registries, const std::set<std::string>& handlerTypes);

// The parts of a URL that configuration checks look at, split the way the
// standard URL grammar splits them.
struct urlParts {
  std::string scheme;  // lower case
  std::string host;    // with the port
  std::string path;
};
Result<urlParts> parseURL(std::string_view text);

// Empty, or an http or https URL with a host.
Status validRepositoryURL(std::string_view text);
// Exactly "normal", "hide" or "report".
bool isValidMode(std::string_view mode);
// Warns about registries whose remote_url carries a path the firewall does
// not use.
void warnUnusedRemotePaths(const log::Logger& logger, const std::vector<RegistryConfig>& registries);

}  // namespace harbell::sentrel::firewall
