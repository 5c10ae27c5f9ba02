// The virtual_registry section: registries, routes, redirects, purge and the
// package re-route endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yamlcfg/fields.h"
#include "src/config/remote_config.h"

namespace harbell::config {

struct RouteConfig {
  static constexpr std::string_view kYamlType = "config.RouteConfig";
  std::string Glob;
  // Absent unless given: an explicitly empty list is an error, a missing one
  // routes by glob alone.
  std::optional<std::vector<std::string>> Ecosystems;
  template <class V>
  void visit(V& v) {
    v(Glob, Key("glob").omitempty());
    v(Ecosystems, Key("ecosystems").omitempty().schema("minItems=1"));
  }
  bool operator==(const RouteConfig&) const = default;
};

struct RegistryConfig {
  static constexpr std::string_view kYamlType = "config.RegistryConfig";
  static constexpr Hook kHook = Hook::kTrackKeys;

  std::string Name;
  std::vector<RouteConfig> Routes;
  bool Default = false;
  std::vector<RemoteConfig> Remotes;
  std::string LoadBalancer;
  std::vector<int64_t> RetryStatuses;
  double AuthTTL = 0;
  std::string AuthPolicy;
  double AuthTokenTTL = 0;
  double DefaultTTL = 0;
  double DefaultGrace = 0;
  double DefaultKeep = 0;
  double ManifestTTL = 0;
  double PackageTTL = 0;
  double OtherTTL = 0;
  double MaxTTL = 0;
  double NotFoundTTL = 0;
  std::vector<std::string> ExtraBCL;
  std::string BaseURL;
  bool DisableCache = false;
  bool EnableFirewall = false;
  bool EnableCluster = false;
  bool Readonly = false;
  bool PreserveManifest = false;
  bool Fast304 = false;
  std::string CacheReqBodyLimit;
  std::optional<RemoteAuthConfig> RemoteAuth;
  KeySet SetFields;

  template <class V>
  void visit(V& v) {
    v(Name, Key("name"));
    v(Routes, Key("routes").omitempty());
    v(Default, Key("default").omitempty());
    v(Remotes, Key("remotes"));
    v(LoadBalancer, Key("load_balancer").omitempty());
    v(RetryStatuses, Key("retry_statuses").omitempty());
    v(AuthTTL, Key("auth_ttl").omitempty());
    v(AuthPolicy, Key("auth_policy").omitempty());
    v(AuthTokenTTL, Key("auth_token_ttl").omitempty());
    v(DefaultTTL, Key("default_ttl").omitempty());
    v(DefaultGrace, Key("default_grace").omitempty());
    v(DefaultKeep, Key("default_keep").omitempty());
    v(ManifestTTL, Key("manifest_ttl").omitempty());
    v(PackageTTL, Key("package_ttl").omitempty());
    v(OtherTTL, Key("other_ttl").omitempty());
    v(MaxTTL, Key("max_ttl").omitempty());
    v(NotFoundTTL, Key("not_found_ttl").omitempty());
    v(ExtraBCL, Key("extra_bcl").omitempty());
    v(BaseURL, Key("base_url").omitempty());
    v(DisableCache, Key("disable_cache").omitempty());
    v(EnableFirewall, Key("enable_firewall").omitempty());
    v(EnableCluster, Key("enable_cluster").omitempty());
    v(Readonly, Key("readonly").omitempty());
    v(PreserveManifest, Key("preserve_manifest").omitempty());
    v(Fast304, Key("fast_304").omitempty());
    v(CacheReqBodyLimit, Key("cache_req_body_limit").omitempty());
    v(RemoteAuth, Key("remote_auth").omitempty());
  }

  // The one AWS region of the registry's ECR remotes (see ecrHost).
  Result<std::string> ECRRegion() const;

  bool operator==(const RegistryConfig&) const = default;
};

struct SigningConfig {
  static constexpr std::string_view kYamlType = "config.SigningConfig";
  bool Enabled = false;
  std::string KeyEnv;
  template <class V>
  void visit(V& v) {
    v(Enabled, Key("enabled").omitempty());
    v(KeyEnv, Key("key_env").omitempty());
  }
  bool operator==(const SigningConfig&) const = default;
};

struct RedirectsConfig {
  static constexpr std::string_view kYamlType = "config.RedirectsConfig";
  static constexpr Hook kHook = Hook::kTrackKeys;
  bool Enabled = false;
  SigningConfig Signing;
  bool DenyUnknownHosts = false;
  std::vector<std::string> ExtraKnownHosts;
  KeySet SetFields;
  template <class V>
  void visit(V& v) {
    v(Enabled, Key("enabled"), true);
    v(Signing, Key("signing").omitempty());
    v(DenyUnknownHosts, Key("deny_unknown_hosts").omitempty());
    v(ExtraKnownHosts, Key("extra_known_hosts").omitempty());
  }
  bool operator==(const RedirectsConfig&) const = default;
};

struct PackageRerouteConfig {
  static constexpr std::string_view kYamlType = "config.PackageRerouteConfig";
  bool Enabled = false;
  // Declared like the other records' presence sets, but nothing fills it:
  // this record tracks no presence.
  KeySet SetFields;
  template <class V>
  void visit(V& v) {
    v(Enabled, Key("enabled").omitempty());
  }
  bool operator==(const PackageRerouteConfig&) const = default;
};

struct PurgeConfig {
  static constexpr std::string_view kYamlType = "config.PurgeConfig";
  std::vector<std::string> Allow;
  template <class V>
  void visit(V& v) {
    v(Allow, Key("allow").omitempty());
  }
  bool operator==(const PurgeConfig&) const = default;
};

struct VirtualRegistryConfig {
  static constexpr std::string_view kYamlType = "config.VirtualRegistryConfig";
  std::string BaseURL;
  std::vector<RegistryConfig> Registries;
  RedirectsConfig Redirects;
  PackageRerouteConfig PackageReroute;
  PurgeConfig Purge;
  std::vector<std::string> ExtraRootBCL;
  template <class V>
  void visit(V& v) {
    v(BaseURL, Key("base_url").omitempty());
    v(Registries, Key("registries").omitempty());
    v(Redirects, Key("redirects"));
    v(PackageReroute, Key("package_reroute").omitempty());
    v(Purge, Key("purge").omitempty());
    v(ExtraRootBCL, Key("extra_root_bcl").omitempty());
  }
  // True when some registry sets enable_firewall.
  bool IsFirewallEnabled() const;
  bool operator==(const VirtualRegistryConfig&) const = default;
};

}  // namespace harbell::config
