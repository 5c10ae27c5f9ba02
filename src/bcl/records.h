// The data records the BCL templates are rendered with, and their builders
// from the configuration: registry settings, remote groups with their remotes
// and probes, the cluster, firewall and mirror addresses, and the routing
// records of the root program. Each record shows its fields to the template
// engine through visit().
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "src/config/config.h"

namespace harbell::bcl {

struct RegistryInfo {
  static constexpr std::string_view kTypeName = "RegistryInfo";
  double AuthTTL = 3600;
  std::string AuthPolicy;
  double AuthTokenTTL = 60;
  double DefaultTTL = -1, DefaultGrace = -1, DefaultKeep = -1;
  double ManifestTTL = -1, PackageTTL = -1, OtherTTL = -1;
  double MaxTTL = 0, NotFoundTTL = 0;
  std::string Name;
  std::string BaseURL;
  std::string BaseHost;
  std::string NonCanonicalHostPattern;
  bool DisableCache = false;
  bool EnableFirewall = false;
  std::string FirewallRemoteScheme, FirewallRemoteHost;
  bool FirewallRemoteSubdomain = false;
  bool DenyUnknownHosts = false;
  bool Readonly = false;
  bool PreserveManifest = false;
  bool Fast304 = true;
  std::string CacheReqBodyLimit;
  bool RedirectsEnabled = false;
  bool SigningEnabled = false;
  std::string SigningKeyEnv;
  bool PackageRerouteEnabled = false;
  std::string RemoteAuthUsername;
  std::string RemoteAuthPasswordEnv;
  std::string RemoteAuthPolicy;
  bool DockerHubLibrary = false;
  // The ecosystems the registry's routes name, in order, each once.
  std::vector<std::string> Ecosystems;

  // ",a,b,": the ecosystems as the registry program tests them.
  std::string EcosystemList() const {
    std::string out = ",";
    for (const auto& e : Ecosystems) out += e + ",";
    return out;
  }

  template <class V>
  void visit(V& v) const {
    v.field("AuthTTL", AuthTTL);
    v.field("AuthPolicy", AuthPolicy);
    v.field("AuthTokenTTL", AuthTokenTTL);
    v.field("DefaultTTL", DefaultTTL);
    v.field("DefaultGrace", DefaultGrace);
    v.field("DefaultKeep", DefaultKeep);
    v.field("ManifestTTL", ManifestTTL);
    v.field("PackageTTL", PackageTTL);
    v.field("OtherTTL", OtherTTL);
    v.field("MaxTTL", MaxTTL);
    v.field("NotFoundTTL", NotFoundTTL);
    v.field("Name", Name);
    v.field("BaseURL", BaseURL);
    v.field("BaseHost", BaseHost);
    v.field("NonCanonicalHostPattern", NonCanonicalHostPattern);
    v.field("DisableCache", DisableCache);
    v.field("EnableFirewall", EnableFirewall);
    v.field("FirewallRemoteScheme", FirewallRemoteScheme);
    v.field("FirewallRemoteHost", FirewallRemoteHost);
    v.field("FirewallRemoteSubdomain", FirewallRemoteSubdomain);
    v.field("DenyUnknownHosts", DenyUnknownHosts);
    v.field("Readonly", Readonly);
    v.field("PreserveManifest", PreserveManifest);
    v.field("Fast304", Fast304);
    v.field("CacheReqBodyLimit", CacheReqBodyLimit);
    v.field("RedirectsEnabled", RedirectsEnabled);
    v.field("SigningEnabled", SigningEnabled);
    v.field("SigningKeyEnv", SigningKeyEnv);
    v.field("PackageRerouteEnabled", PackageRerouteEnabled);
    v.field("RemoteAuthUsername", RemoteAuthUsername);
    v.field("RemoteAuthPasswordEnv", RemoteAuthPasswordEnv);
    v.field("RemoteAuthPolicy", RemoteAuthPolicy);
    v.field("DockerHubLibrary", DockerHubLibrary);
    v.field("Ecosystems", Ecosystems);
    v.method("EcosystemList", EcosystemList());
  }
};

struct ProbeInfo {
  static constexpr std::string_view kTypeName = "ProbeInfo";
  int64_t ID = 0;
  std::string URL;
  double Interval = 5;
  double Timeout = 2;
  int64_t ExpectedResponse = 200;
  int64_t Initial = 3;
  int64_t Window = 8;
  int64_t Threshold = 3;
  bool TCPOnly = false;
  template <class V>
  void visit(V& v) const {
    v.field("ID", ID);
    v.field("URL", URL);
    v.field("Interval", Interval);
    v.field("Timeout", Timeout);
    v.field("ExpectedResponse", ExpectedResponse);
    v.field("Initial", Initial);
    v.field("Window", Window);
    v.field("Threshold", Threshold);
    v.field("TCPOnly", TCPOnly);
  }
  bool operator==(const ProbeInfo&) const = default;
};

struct RemoteInfo {
  static constexpr std::string_view kTypeName = "RemoteInfo";
  int64_t ID = 0;
  std::string Label;
  std::string URL;
  std::string Scheme;
  std::string HostPort;
  std::string HostHeader;
  int64_t Priority = 1;
  double Weight = 1;
  double DnsTTL = 0;
  int64_t ProbeID = 0;
  std::string PreserveSubdomain = "false";
  std::string PreserveHost = "false";
  // The path below the host that the remote was configured with, without
  // trailing slashes ("" for none): the mirror names repositories below it.
  std::string Path;
  template <class V>
  void visit(V& v) const {
    v.field("ID", ID);
    v.field("Label", Label);
    v.field("URL", URL);
    v.field("Scheme", Scheme);
    v.field("HostPort", HostPort);
    v.field("HostHeader", HostHeader);
    v.field("Priority", Priority);
    v.field("Weight", Weight);
    v.field("DnsTTL", DnsTTL);
    v.field("ProbeID", ProbeID);
    v.field("PreserveSubdomain", PreserveSubdomain);
    v.field("PreserveHost", PreserveHost);
    v.field("Path", Path);
  }
  bool operator==(const RemoteInfo&) const = default;
};

struct RemoteGroup {
  static constexpr std::string_view kTypeName = "RemoteGroup";
  std::string Name;
  std::string NameUnderscores;
  std::string LoadBalancer;
  std::vector<int64_t> RetryStatuses;
  std::vector<RemoteInfo> Remotes;
  std::vector<ProbeInfo> Probes;
  std::vector<std::string> KnownHosts;
  std::vector<std::string> PackageRerouteHosts;
  // The hosts known beside the remotes (extra_known_hosts, a token
  // service): a /redirectz link may name them on any port.
  std::vector<std::string> ExtraHosts;
  // This host's own addresses and name: a link or redirect may reach them
  // only on a remote's host and port.
  std::vector<std::string> HostAddresses;
  std::string RemoteAuthPasswordFile;
  // Whether any remote has a path of its own.
  bool HasRemotePaths = false;
  template <class V>
  void visit(V& v) const {
    v.field("Name", Name);
    v.field("NameUnderscores", NameUnderscores);
    v.field("LoadBalancer", LoadBalancer);
    v.field("RetryStatuses", RetryStatuses);
    v.field("Remotes", Remotes);
    v.field("Probes", Probes);
    v.field("KnownHosts", KnownHosts);
    v.field("PackageRerouteHosts", PackageRerouteHosts);
    v.field("ExtraHosts", ExtraHosts);
    v.field("HostAddresses", HostAddresses);
    v.field("RemoteAuthPasswordFile", RemoteAuthPasswordFile);
    v.field("HasRemotePaths", HasRemotePaths);
    v.method("PreservesHost", PreservesHost());
    v.method("PreservesSubdomain", PreservesSubdomain());
  }
  // Some remote takes its upstream host from the client's Host header (or
  // its first label), so that host has to key the cached objects.
  bool PreservesHost() const {
    return std::any_of(Remotes.begin(), Remotes.end(), [](const RemoteInfo& r) { return r.PreserveHost == "true"; });
  }
  bool PreservesSubdomain() const {
    return std::any_of(Remotes.begin(), Remotes.end(),
                       [](const RemoteInfo& r) { return r.PreserveSubdomain == "true"; });
  }
};

struct DiscoveryInfo {
  static constexpr std::string_view kTypeName = "DiscoveryInfo";
  std::string NodesConfigFilePath;
  template <class V>
  void visit(V& v) const {
    v.field("NodesConfigFilePath", NodesConfigFilePath);
  }
};

struct ClusterInfoOptions {
  std::optional<std::string> NodesConfigFilePath;
};

// The token every node of a cluster without a configured token shares. It is
// public, so a peer that proves itself only with it is not trusted with
// relayed authorisation decisions.
inline constexpr std::string_view kDefaultClusterToken = "Caution, stock passkey!";

struct ClusterInfo {
  static constexpr std::string_view kTypeName = "ClusterInfo";
  RemoteGroup Group;  // shown to templates as RemoteGroup
  std::string Token;
  // Sent and accepted when Token is empty.
  std::string DefaultToken = std::string(kDefaultClusterToken);
  std::vector<std::string> ExtraTokens;
  bool IsPeerGroup = false;
  std::optional<DiscoveryInfo> Discovery;
  bool Trace = false;
  bool ShardStorage = false;
  int64_t StorageReplicas = 0;

  // Peers are placed in the hash ring by name when the peer group names a
  // DNS service record.
  bool HashPeersByName() const;

  template <class V>
  void visit(V& v) const {
    v.field("RemoteGroup", Group);
    // The group's own fields read directly as well (.Remotes, .Probes, ...).
    Group.visit(v);
    v.field("Token", Token);
    v.field("DefaultToken", DefaultToken);
    v.field("ExtraTokens", ExtraTokens);
    v.field("IsPeerGroup", IsPeerGroup);
    v.field("Discovery", Discovery);
    v.field("Trace", Trace);
    v.field("ShardStorage", ShardStorage);
    v.field("StorageReplicas", StorageReplicas);
    v.method("HashPeersByName", HashPeersByName());
  }
};

// The host and the port of a "host:port" or "[v6]:port" address, for
// backend declarations; the port is empty when there is none.
std::string hostOf(std::string_view hostport);
std::string portOf(std::string_view hostport);

struct FirewallInfo {
  static constexpr std::string_view kTypeName = "FirewallInfo";
  std::string Host;
  std::string APIHost;
  // Whether the client's credentials may travel to the firewall: only on
  // loopback, since the firewall speaks plain HTTP.
  bool ClientCredentials = true;
  template <class V>
  void visit(V& v) const {
    v.field("Host", Host);
    v.field("APIHost", APIHost);
    v.field("ClientCredentials", ClientCredentials);
    v.method("BackendHost", hostOf(Host));
    v.method("BackendPort", portOf(Host));
  }
};

struct TarrowInfo {
  static constexpr std::string_view kTypeName = "TarrowInfo";
  std::string MirrorHost;
  template <class V>
  void visit(V& v) const {
    v.field("MirrorHost", MirrorHost);
    v.method("BackendHost", hostOf(MirrorHost));
    v.method("BackendPort", portOf(MirrorHost));
  }
};

// The regular expression of host names that are not a registry's own:
// IPv4 and bracketed IPv6 literals and localhost, with an optional port.
inline constexpr std::string_view kNonCanonicalHostPattern =
    "^([0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}|\\[[0-9a-fA-F:.]+\\]|(?i:localhost))(:[0-9]+)?$";

// The host names of Docker Hub's registry, and of its token service.
extern const std::vector<std::string_view> dockerHubHosts;
inline constexpr std::string_view kDockerHubShortHost = "docker.io";
inline constexpr std::string_view kDockerHubRegistryHost = "registry-1.docker.io";
inline constexpr std::string_view kDockerHubTokenHost = "auth.docker.io";
extern const std::vector<int64_t> defaultRetryStatuses;

Result<std::string> sanitizeName(std::string_view name);
Result<std::string> normalizeRemoteURL(std::string_view origin);
Result<std::vector<std::string>> remoteHostnames(const std::vector<config::RemoteConfig>& remotes,
                                                 const std::vector<std::string>& extras);
bool allRemotesServeDockerHub(const std::vector<config::RemoteConfig>& remotes);

struct PreferredRemote {
  std::string URL;  // lower case, default port dropped
  bool PreserveSubdomain = false;
};
// The remote firewall evaluations name; nullopt without a usable remote.
std::optional<PreferredRemote> preferredRemote(const std::vector<config::RemoteConfig>& remotes);

RegistryInfo newRegistryInfo(const config::RegistryConfig& registry, const config::RedirectsConfig& redirects,
                             bool packageReroute);
Result<RemoteGroup> newRegistryRemoteGroup(const config::RegistryConfig& registry, const config::Config& cfg);
Result<RemoteGroup> newRemoteGroup(std::string_view name, const std::vector<config::RemoteConfig>& remotes,
                                   std::string_view loadBalancer);
Result<RemoteInfo> newRemoteInfo(const config::RemoteConfig& remote, int64_t remoteID, int64_t probeID);
Result<ProbeInfo> newProbeInfo(const config::ProbeConfig& probe, int64_t probeID);
Result<ClusterInfo> newClusterInfo(std::string_view name, const config::ClusterConfig& cluster, bool shardStorage,
                                   const ClusterInfoOptions& options);
FirewallInfo newFirewallInfo(const config::FirewallConfig& firewall);
TarrowInfo newTarrowInfo(const config::TarrowConfig& tarrow);

using ECRTokenFileFunc = std::function<std::string(const std::string& region)>;
Result<config::RegistryConfig> withECRToken(const config::RegistryConfig& registry, const ECRTokenFileFunc& tokenFile);

}  // namespace harbell::bcl
