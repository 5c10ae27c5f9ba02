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

// One route is a conjunction and a registry's list of routes is a disjunction: ecosystems [npm]
// and a glob in one entry must both match, while the same two in separate entries each suffice.
struct RouteConfig {
  static constexpr std::string_view kYamlType = "config.RouteConfig";
  std::string Glob;
  // Absent unless given: an explicitly empty list is an error, a missing one
  // routes by glob alone.
  std::optional<std::vector<std::string>> Ecosystems;
  // The visitor receives each member together with its key, so this list is the only link between
  // the two. A new member needs a call here, or visitors will not see it.
  template <class V>
  void visit(V& v) {
    v(Glob, Key("glob").omitempty().usage(
        "Shell glob matched against the Host header; \"*.\" before a domain matches all its subdomains"));
    v(Ecosystems, Key("ecosystems").omitempty().schema("minItems=1").usage(
        "Package ecosystems (npm, pypi, maven, oci, ...) routed to this registry; with a glob, both must match"));
  }
  bool operator==(const RouteConfig&) const = default;
};

// Plain data as configured. Many members start at zero or false although their usage text names
// another default, so a bare value cannot tell "not given" from "given as zero"; SetFields carries
// that difference.
struct RegistryConfig {
  static constexpr std::string_view kYamlType = "config.RegistryConfig";
  static constexpr Hook kHook = Hook::kTrackKeys;

  // validateLabels compares this in lower case with the bcl names, so renaming a registry can
  // clash with a bcl.
  std::string Name;
  std::vector<RouteConfig> Routes;
  // Counted together with the bcls' own flag in validateLabels; more than one across both lists is
  // an error.
  bool Default = false;
  std::vector<RemoteConfig> Remotes;
  std::string LoadBalancer;
  // An empty vector is ambiguous: an absent key means 404 and 429, while a written [] turns
  // retries off. Consult SetFields before treating empty as either.
  std::vector<int64_t> RetryStatuses;
  // Lifetimes are in seconds and held as double, so fractions such as 0.5 can be represented.
  double AuthTTL = 0;
  std::string AuthPolicy;
  // Here 0 is a meaningful setting, caching off, yet also the initial value, where the documented
  // default is 60. Only the presence of the key separates the two.
  double AuthTokenTTL = 0;
  double DefaultTTL = 0;
  double DefaultGrace = 0;
  double DefaultKeep = 0;
  double ManifestTTL = 0;
  double PackageTTL = 0;
  double OtherTTL = 0;
  // Worked through from the usage text: with max_ttl 600, an object with a lifetime of 3600 lives
  // 600 seconds and the other 3000 are added to its keep period.
  double MaxTTL = 0;
  double NotFoundTTL = 0;
  std::vector<std::string> ExtraBCL;
  // First in a chain of fallbacks: if empty, the section's base_url applies, and if that is empty
  // too, the request's own scheme and host.
  std::string BaseURL;
  bool DisableCache = false;
  bool EnableFirewall = false;
  // With this set but no peers, peer group or enabled discovery, warnClusterWithoutPeers logs a
  // warning; the configuration is still accepted.
  bool EnableCluster = false;
  bool Readonly = false;
  bool PreserveManifest = false;
  // Starts false although the documented default is true, so code reading it has to allow for an
  // absent key.
  bool Fast304 = false;
  // Kept as the written text with its unit, such as "10MB"; nothing in this type parses or checks
  // it.
  std::string CacheReqBodyLimit;
  // Optional because an empty block has its own meaning: no value sends no shared credential,
  // while a block without user and password asks for an ECR token. Testing the inner strings alone
  // would mix the two up.
  std::optional<RemoteAuthConfig> RemoteAuth;
  // The presence set that goes with kTrackKeys above. It is not passed to visit, so it is not
  // itself a configuration key.
  KeySet SetFields;

  // The key strings are what users write in their files, so changing one breaks existing
  // configurations, whereas a member can be renamed freely. The defaults named in the usage texts
  // are only prose; changing one there does not alter any value.
  template <class V>
  void visit(V& v) {
    v(Name, Key("name").usage(
        "Name of the registry (a-z, 0-9, -): its program's name, and a host prefix: a Host of the name, or the "
        "name followed by \".\" or \":\", is routed here"));
    v(Routes, Key("routes").omitempty().usage(
        "Further routes to this registry, by Host glob, by package ecosystem, or both"));
    v(Default, Key("default").omitempty().usage(
        "This registry receives the requests no other route takes (at most one registry or program)"));
    v(Remotes, Key("remotes").usage("Upstream registries to fetch from"));
    v(LoadBalancer, Key("load_balancer").omitempty().usage(
        "How requests are spread over several remotes: fallback (default), random or hash"));
    v(RetryStatuses, Key("retry_statuses").omitempty().usage(
        "Remote answers (400-499, not 401 or 407) that make a fetch try another remote (default 404 and 429; [] "
        "turns retries off); 5xx and failed connections are always retried"));
    v(AuthTTL, Key("auth_ttl").omitempty().usage(
        "Seconds a preflight check of a client's credential is cached (default 3600, at least 1)"));
    v(AuthPolicy, Key("auth_policy").omitempty().usage(
        "Handling of the client's own credential: preflight (default: checked with a HEAD to the remote), ignore "
        "(forwarded, cache shared with anonymous clients) or drop (removed)"));
    v(AuthTokenTTL, Key("auth_token_ttl").omitempty().usage(
        "Seconds an OCI bearer token is cached (default 60, 0 turns it off)"));
    v(DefaultTTL, Key("default_ttl").omitempty().usage(
        "Lifetime in seconds of objects for which neither the remote nor the programs set one"));
    v(DefaultGrace, Key("default_grace").omitempty().usage(
        "Grace period in seconds during which an expired object is still served"));
    v(DefaultKeep, Key("default_keep").omitempty().usage(
        "Keep period in seconds of expired objects, for revalidation"));
    v(ManifestTTL, Key("manifest_ttl").omitempty().usage(
        "Lifetime in seconds of manifests (unset: mutable manifests revalidate; manifests by digest are not "
        "affected)"));
    v(PackageTTL, Key("package_ttl").omitempty().usage(
        "Cap in seconds on the lifetime of packages (unset: the built-in long lifetime of immutable packages)"));
    v(OtherTTL, Key("other_ttl").omitempty().usage(
        "Lifetime in seconds of files that are neither manifests nor packages (unset: they revalidate on every "
        "request)"));
    v(MaxTTL, Key("max_ttl").omitempty().usage(
        "Cap in seconds on every lifetime; the excess is added to keep (unset: no cap)"));
    v(NotFoundTTL, Key("not_found_ttl").omitempty().usage("Seconds a remote's 404 is cached (0: not cached)"));
    v(ExtraBCL, Key("extra_bcl").omitempty().usage("BCL files included into this registry's program"));
    v(BaseURL, Key("base_url").omitempty().usage(
        "Scheme and host under which clients reach this registry, written into manifests and download links "
        "(default: the section's base_url)"));
    v(DisableCache, Key("disable_cache").omitempty().usage("Cache nothing of this registry"));
    v(EnableFirewall, Key("enable_firewall").omitempty().usage(
        "Judge this registry's package requests by the package firewall (the firewall section)"));
    v(EnableCluster, Key("enable_cluster").omitempty().usage("Share this registry's cache with the cluster's peers"));
    v(Readonly, Key("readonly").omitempty().usage(
        "Refuse requests other than reads with 403 \"This registry is read-only\""));
    v(PreserveManifest, Key("preserve_manifest").omitempty().usage(
        "Serve manifests as the remote sent them, without this registry's base URL written in"));
    v(Fast304, Key("fast_304").omitempty().usage(
        "Let a remote's 304 renew a cached object in place, keeping its old headers (default true)"));
    v(CacheReqBodyLimit, Key("cache_req_body_limit").omitempty().usage(
        "Largest request body buffered for cacheable POST requests such as a git fetch (default 10MB)"));
    v(RemoteAuth, Key("remote_auth").omitempty().usage(
        "A shared credential sent to the remotes; a block naming no user and no password asks for an Amazon ECR "
        "token"));
  }

  // The one AWS region of the registry's ECR remotes (see ecrHost).
  Result<std::string> ECRRegion() const;

  // Compares every member, SetFields included, so equal values may still compare unequal when the
  // recorded keys differ.
  bool operator==(const RegistryConfig&) const = default;
};

struct SigningConfig {
  static constexpr std::string_view kYamlType = "config.SigningConfig";
  bool Enabled = false;
  // Holds the variable's name rather than the key, so the key itself is not part of what visit
  // hands out.
  std::string KeyEnv;
  template <class V>
  void visit(V& v) {
    v(Enabled, Key("enabled").omitempty().usage("Sign redirect URLs and refuse unsigned or wrongly signed ones"));
    v(KeyEnv, Key("key_env").omitempty().usage("Environment variable holding the hex-encoded signing key"));
  }
  bool operator==(const SigningConfig&) const = default;
};

// Tracks which keys were given, as RegistryConfig does, because enabled has a default that differs
// from the member's initial value.
struct RedirectsConfig {
  static constexpr std::string_view kYamlType = "config.RedirectsConfig";
  static constexpr Hook kHook = Hook::kTrackKeys;
  // False in an object built directly in code; the true handed over in visit is separate from this
  // initializer.
  bool Enabled = false;
  // Held by value, so a signing block that was left out looks the same as one with enabled: false
  // and no key_env.
  SigningConfig Signing;
  bool DenyUnknownHosts = false;
  std::vector<std::string> ExtraKnownHosts;
  KeySet SetFields;
  template <class V>
  void visit(V& v) {
    // The only field in this header passed with a third argument, and without omitempty, unlike
    // the enabled keys of signing and package_reroute. Keep the argument in step with any change
    // to the default.
    v(Enabled, Key("enabled").usage(
        "Serve the redirect endpoint /redirectz, through which clients fetch files of other hosts via this "
        "cache"), true);
    v(Signing, Key("signing").omitempty().usage("HMAC signing of redirect URLs"));
    v(DenyUnknownHosts, Key("deny_unknown_hosts").omitempty().usage(
        "Refuse redirects to hosts that are neither a remote of the registry nor in extra_known_hosts"));
    // Adds to the registry's own remotes rather than replacing them, so remotes need not be
    // repeated here.
    v(ExtraKnownHosts, Key("extra_known_hosts").omitempty().usage(
        "Hosts every registry may redirect to besides its own remotes"));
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
    v(Enabled, Key("enabled").omitempty().usage(
        "Serve /package-reroute?url=..., which hands a request for an upstream URL to the registry that has its "
        "host among its remotes"));
  }
  // As nothing fills SetFields, this comes down to comparing Enabled.
  bool operator==(const PackageRerouteConfig&) const = default;
};

struct PurgeConfig {
  static constexpr std::string_view kYamlType = "config.PurgeConfig";
  // An empty list does not shut purging off: by the usage text the two loopback addresses remain
  // allowed.
  std::vector<std::string> Allow;
  template <class V>
  void visit(V& v) {
    v(Allow, Key("allow").omitempty().usage(
        "Client addresses or CIDR ranges allowed to PURGE /purgez, besides 127.0.0.1 and ::1"));
  }
  bool operator==(const PurgeConfig&) const = default;
};

// The registry the printed defaults show under `registries`, with every key
// a registry, its routes, remotes, probes and shared credential take (values
// that change nothing are the defaults spelled out): npm clients reach it by
// their ecosystem or by its host, it fetches from the public registry while a
// probe finds it healthy, and the package firewall judges what it serves.
inline constexpr std::string_view kExampleRegistries =
    "- name: npm\n"
    "  routes:\n"
    "      - ecosystems: [npm]\n"
    "      - glob: \"npm.example.com\"\n"
    "  default: false\n"
    "  remotes:\n"
    "      - url: https://registry.npmjs.org\n"
    "        name: public\n"
    "        priority: 1\n"
    "        weight: 1.0\n"
    "        dns_ttl: 60\n"
    "        preserve_subdomain: false\n"
    "        preserve_host: false\n"
    "        probe:\n"
    "            url: /-/ping\n"
    "            interval: 10\n"
    "            timeout: 2\n"
    "            expected_response: 200\n"
    "            window: 8\n"
    "            threshold: 3\n"
    "            tcponly: false\n"
    "  load_balancer: fallback\n"
    "  retry_statuses: [404, 429]\n"
    "  auth_ttl: 3600\n"
    "  auth_policy: preflight\n"
    "  auth_token_ttl: 60\n"
    "  default_ttl: 120\n"
    "  default_grace: 10\n"
    "  default_keep: 86400\n"
    "  manifest_ttl: 300\n"
    "  package_ttl: 31536000\n"
    "  other_ttl: 60\n"
    "  max_ttl: 31536000\n"
    "  not_found_ttl: 0\n"
    "  extra_bcl: []\n"
    "  base_url: https://npm.example.com\n"
    "  disable_cache: false\n"
    "  enable_firewall: true\n"
    "  enable_cluster: false\n"
    "  readonly: false\n"
    "  preserve_manifest: false\n"
    "  fast_304: true\n"
    "  cache_req_body_limit: 10MB\n"
    "  remote_auth:\n"
    "      username: ci-reader\n"
    "      password_env: NPM_READER_PASSWORD\n"
    "      # instead of password_env, a file read on each request:\n"
    "      # password_file: /etc/harbell/npm-reader-password\n"
    "      policy: if_anonymous";

// Root of the section; it owns its registries by value, so copying it copies the whole tree. It
// has no presence set of its own, and only the nested records track their keys.
struct VirtualRegistryConfig {
  static constexpr std::string_view kYamlType = "config.VirtualRegistryConfig";
  std::string BaseURL;
  // Order is significant, since registries are tried from first to last: when two have matching
  // routes, moving one changes which gets the request.
  std::vector<RegistryConfig> Registries;
  RedirectsConfig Redirects;
  PackageRerouteConfig PackageReroute;
  PurgeConfig Purge;
  std::vector<std::string> ExtraRootBCL;
  template <class V>
  void visit(V& v) {
    v(BaseURL, Key("base_url").omitempty().usage(
        "Scheme and host under which clients reach the registries, for those that set none (empty: each "
        "request's own; \"https://\" alone fixes only the scheme)"));
    v(Registries, Key("registries").omitempty().usage("The registries, tried in this order").example(kExampleRegistries));
    // Carries no omitempty, unlike its neighbours.
    v(Redirects, Key("redirects").usage("The redirect endpoint and its URL signing"));
    v(PackageReroute, Key("package_reroute").omitempty().usage("The package re-route endpoint"));
    v(Purge, Key("purge").omitempty().usage("Who may purge cached objects by tag"));
    v(ExtraRootBCL, Key("extra_root_bcl").omitempty().usage(
        "BCL files included at the top of the root program, whose subroutines run before any registry is chosen"));
  }
  // True when some registry sets enable_firewall.
  bool IsFirewallEnabled() const;
  // Vectors compare element by element, so the same registries in another order count as a
  // different configuration, which fits their being tried in order.
  bool operator==(const VirtualRegistryConfig&) const = default;
};

}  // namespace harbell::config
