// Semantic checks of the configuration records: every section's own checks,
// the cross-field rules and the whole-configuration check, each returning the
// first fault. Advisory findings are logged as warnings to the default logger.
//
// Thread safety: the checks keep no state and may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "src/config/config.h"

namespace harbell::config {

// The whole configuration, in the fixed order of its steps. Callers wrap a
// failure as "configuration validation failed: %w".
Status Validate(const Config& c);

// Per-section checks (each unwrapped; the callers add the section names).
Status Validate(const HarbellConfig& c);
Status Validate(const BrumelConfig& c);
Status Validate(const ParamsConfig& c);
Status Validate(const HTTPConfig& c);
Status Validate(const HTTPSConfig& c);
Status Validate(const CertificateConfig& c);
Status Validate(const StorageConfig& c);
Status Validate(const StoreConfig& c);
Status Validate(const BCLConfig& c);
Status Validate(const BCLRouteConfig& c);
Status Validate(const ACMEConfig& c);
Status Validate(const OTelConfig& c);
Status Validate(const ClusterConfig& c);
Status Validate(const DiscoveryConfig& c);
Status Validate(const AwsConfig& c);
Status Validate(const VirtualRegistryConfig& c);
Status Validate(const RegistryConfig& c);
Status Validate(const RouteConfig& c);
Status Validate(const RemoteConfig& c);
Status Validate(const ProbeConfig& c);
Status Validate(const RemoteAuthConfig& c);
Status Validate(const RedirectsConfig& c);
Status Validate(const SigningConfig& c);
Status Validate(const PurgeConfig& c);
// The mirror section (tarrow).
Status ValidateTarrow(const TarrowConfig& c);
// The program's own checks of the firewall section: the cross-field rules and
// the host:port form of the remote firewall's addresses.
Status validateRemote(const FirewallConfig& c);

// Shared helpers.
std::string validValues(const std::vector<std::string>& values);
Status validateURLHostname(std::string_view parse_url, std::string_view display_url, std::string_view label);
Status validateGroupName(std::string_view name);
Status validateBaseURL(std::string_view url);

// One purge source as an IP prefix in canonical form.
struct IPPrefix {
  std::string address;  // canonical text of the network address
  int bits = 0;
  std::string String() const { return address + "/" + std::to_string(bits); }
};
Result<IPPrefix> ParsePurgeSource(std::string_view entry);

// The host and port a listener really binds.
std::pair<std::string, int64_t> effectiveHostAndPort(std::string_view address, int64_t port);
// Whether two bind addresses can collide on one port.
bool hostsConflict(std::string_view a, std::string_view b);

struct portClaim {
  std::string name;
  std::string host;
  int64_t port = 0;
};
std::vector<portClaim> portClaims(const Config& c);

// Fixed lists of valid values (each beginning with the empty string).
extern const std::vector<std::string> ValidLoadBalancers;
extern const std::vector<std::string> ValidAuthPolicies;
extern const std::vector<std::string> ValidRemoteAuthPolicies;
extern const std::vector<std::string> ValidOTLPProtocols;
extern const std::vector<std::string> ValidMetricsExporters;
extern const std::vector<std::string> ValidSamplers;
extern const std::vector<std::string> ValidLogLevels;
extern const std::vector<std::string> RoutablePackageTypes;

// Loads the embedded firewall's local rulesets (its `path` entries) as a
// start would, so that one that does not load is refused before anything
// starts, with its cause. A remote firewall has none here.
Status CheckFirewallRulesets(const Config& c);

}  // namespace harbell::config
