/*
 * Turns the parsed configuration into the plain records that BCL templates are rendered from,
 * filling in defaults for keys the user left out. A registry yields two independent records, its
 * settings and its remote group, while a cluster wraps a remote group made by the same builder.
 * Remote URLs pass through normalizeRemoteURL for the remote records and for the firewall's choice
 * of remote; the host lists parse the configured text themselves. Builders that refuse input
 * return a Result, and nothing is kept between calls. For a registry using ECR, withECRToken has
 * to run first, because the builders read the credentials from the config it returns.
 */
#include "src/bcl/records.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/format.h"
#include "src/bcl/url.h"

namespace harbell::bcl {

// Entries must stay lower case: allRemotesServeDockerHub lowers the configured host and then
// compares for equality.
const std::vector<std::string_view> dockerHubHosts = {"docker.io", "registry-1.docker.io", "index.docker.io",
                                                      "hub.docker.com", "mirror.gcr.io"};
// Applied by newRegistryRemoteGroup only when a registry has several remotes and does not set
// retry_statuses.
const std::vector<int64_t> defaultRetryStatuses = {404, 429};

namespace {

// Tells a key that was set from a field merely holding its default, so an explicit 0 or false
// survives instead of being replaced by the builder's default.
bool has(const config::KeySet& set, std::string_view key) { return set.find(key) != set.end(); }

constexpr std::string_view kLoopback = "127.0.0.1";

// What a BCL string literal can hold: "..." anything but a double quote and
// control characters, """...""" also double quotes, but not three in a row
// and not a final one.
bool fitsBCLString(std::string_view s) {
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the control character test. Newlines are refused, tabs pass.
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  // An empty string leaves here, which keeps the back() call below valid.
  if (s.find('"') == std::string_view::npos) return true;
  // A closing quote would merge with the delimiter: a value ending in one would put four quotes in
  // a row at the end of the literal.
  return s.find("\"\"\"") == std::string_view::npos && s.back() != '"';
}

// A colon in the host marks an IPv6 literal, which needs brackets before a port can follow: "::1"
// becomes "[::1]". Pass the host without brackets and without a port, as either would be wrapped
// again.
std::string with_brackets(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

// An empty name becomes "default"; otherwise the result is the lower-case form, at most 63
// characters of a-z, 0-9 and inner hyphens. newRemoteGroup relies on this alphabet when it derives
// the underscore variant by replacing hyphens alone.
Result<std::string> sanitizeName(std::string_view name) {
  if (name.empty()) return std::string("default");
  if (name.size() > 63) return fail(Error("name is too long"));
  if (name.front() == '-' || name.back() == '-') return fail(Error("name cannot start or end with a hyphen"));
  if (name == "root" || name == "other") return fail(errorf("name {} is reserved", name));
  std::string lower = to_lower(name);
  for (char c : lower) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return fail(Error("name contains invalid characters (allowed: a-z, 0-9, -)"));
  }
  return lower;
}

Result<std::string> normalizeRemoteURL(std::string_view origin) {
  std::string text(origin);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = parse_url(text);
  if (!u) return fail(wrapf(u.error(), "parse url {}", quote(text)));
  std::string scheme = u->scheme;
  std::string port = u->port;
  if (!port.empty()) {
    // Port 443 implies https even over an explicit http scheme, so a bare "host:443" works. Other
    // ports leave the scheme alone.
    if (port == "443") scheme = "https";
  } else {
    port = scheme == "https" ? "443" : "80";
  }
  std::string host = u->hostname;
  if (host == kDockerHubShortHost) host = std::string(kDockerHubRegistryHost);
  return scheme + "://" + with_brackets(host) + ":" + port;
}

// Collects lower-case host names without ports, remotes first and then extras, each once in order
// of first appearance. Blank entries are skipped, but one unparsable entry fails the whole call.
Result<std::vector<std::string>> remoteHostnames(const std::vector<config::RemoteConfig>& remotes,
                                                 const std::vector<std::string>& extras) {
  std::vector<std::string> out;
  // The flag only selects the error text, so the user learns which configuration key holds the bad
  // entry.
  auto add = [&](const std::string& entry, bool is_remote) -> Status {
    std::string text(trim(entry));
    if (text.empty()) return ok();
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto u = parse_url(text);
    if (!u) {
      return fail(is_remote ? wrapf(u.error(), "parse remote url {}", quote(entry))
                            : wrapf(u.error(), "parse extra_known_hosts entry {}", quote(entry)));
    }
    std::string host = to_lower(trim(u->hostname));
    if (!host.empty() && std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
    return ok();
  };
  for (const auto& r : remotes) HB_TRY(add(r.URL, true));
  for (const auto& e : extras) HB_TRY(add(e, false));
  return out;
}

// True only if there is at least one remote and every one of them names a listed host. A URL that
// does not parse counts as a foreign host.
bool allRemotesServeDockerHub(const std::vector<config::RemoteConfig>& remotes) {
  if (remotes.empty()) return false;
  for (const auto& r : remotes) {
    std::string text = r.URL;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto u = parse_url(text);
    if (!u) return false;
    std::string host = to_lower(u->hostname);
    if (std::find(dockerHubHosts.begin(), dockerHubHosts.end(), host) == dockerHubHosts.end()) return false;
  }
  return true;
}

std::optional<PreferredRemote> preferredRemote(const std::vector<config::RemoteConfig>& remotes) {
  std::optional<PreferredRemote> best;
  int64_t best_priority = 0;
  for (const auto& r : remotes) {
    auto url = normalizeRemoteURL(r.URL);
    if (!url) continue;
    int64_t priority = has(r.SetFields, "priority") ? r.Priority : 1;
    // The lowest priority number wins and the earlier remote keeps a tie: priorities 2, 1, 1
    // select the second remote. Remotes whose URL does not normalize were skipped above.
    if (best && priority >= best_priority) continue;
    std::string u = to_lower(*url);
    if (starts_with(u, "https://") && ends_with(u, ":443")) u.resize(u.size() - 4);
    if (starts_with(u, "http://") && ends_with(u, ":80")) u.resize(u.size() - 3);
    best = PreferredRemote{u, r.PreserveSubdomain};
    best_priority = priority;
  }
  return best;
}

RegistryInfo newRegistryInfo(const config::RegistryConfig& r, const config::RedirectsConfig& redirects,
                             bool packageReroute) {
  const auto& set = r.SetFields;
  auto opt = [&](std::string_view key, double value, double otherwise) { return has(set, key) ? value : otherwise; };
  RegistryInfo info;
  // A configured value below 1 is raised to 1; the default of 3600 applies only when the key is
  // absent.
  info.AuthTTL = has(set, "auth_ttl") ? std::max(r.AuthTTL, 1.0) : 3600;
  info.AuthPolicy = r.AuthPolicy.empty() ? "preflight" : r.AuthPolicy;
  info.AuthTokenTTL = opt("auth_token_ttl", r.AuthTokenTTL, 60);
  // For this and the following TTL settings, -1 marks a key that was not set, which keeps it
  // distinct from a configured 0.
  info.DefaultTTL = opt("default_ttl", r.DefaultTTL, -1);
  info.DefaultGrace = opt("default_grace", r.DefaultGrace, -1);
  info.DefaultKeep = opt("default_keep", r.DefaultKeep, -1);
  info.ManifestTTL = opt("manifest_ttl", r.ManifestTTL, -1);
  info.PackageTTL = opt("package_ttl", r.PackageTTL, -1);
  info.OtherTTL = opt("other_ttl", r.OtherTTL, -1);
  info.MaxTTL = r.MaxTTL;
  info.NotFoundTTL = r.NotFoundTTL;
  info.Name = r.Name;
  info.BaseURL = r.BaseURL;
  if (!info.BaseURL.empty()) {
    if (auto u = parse_url(info.BaseURL); u && u->has_authority) info.BaseHost = u->host;
  }
  info.NonCanonicalHostPattern = std::string(kNonCanonicalHostPattern);
  info.DisableCache = r.DisableCache;
  info.EnableFirewall = r.EnableFirewall;
  if (r.EnableFirewall) {
    // Without a usable remote the three firewall remote fields keep their defaults, although
    // EnableFirewall stays true.
    if (auto p = preferredRemote(r.Remotes)) {
      // The separator is always found, since preferredRemote builds its URL on normalizeRemoteURL,
      // which writes a scheme.
      size_t sep = p->URL.find("://");
      info.FirewallRemoteScheme = p->URL.substr(0, sep);
      info.FirewallRemoteHost = p->URL.substr(sep + 3);
      info.FirewallRemoteSubdomain = p->PreserveSubdomain;
    }
  }
  info.DenyUnknownHosts = redirects.DenyUnknownHosts;
  info.Readonly = r.Readonly;
  info.PreserveManifest = r.PreserveManifest;
  info.Fast304 = has(set, "fast_304") ? r.Fast304 : true;
  info.CacheReqBodyLimit = r.CacheReqBodyLimit;
  info.RedirectsEnabled = redirects.Enabled;
  info.SigningEnabled = redirects.Signing.Enabled;
  info.SigningKeyEnv = redirects.Signing.KeyEnv;
  info.PackageRerouteEnabled = packageReroute;
  if (r.RemoteAuth) {
    info.RemoteAuthUsername = r.RemoteAuth->Username;
    info.RemoteAuthPasswordEnv = r.RemoteAuth->PasswordEnv;
    const std::string& policy = r.RemoteAuth->Policy;
    // Any other policy text leaves the record's field empty rather than passing an unknown word to
    // the templates.
    if (policy == "if_anonymous" || policy == "always") info.RemoteAuthPolicy = policy;
  }
  info.DockerHubLibrary = allRemotesServeDockerHub(r.Remotes);
  for (const auto& route : r.Routes) {
    if (!route.Ecosystems) continue;
    for (const auto& e : *route.Ecosystems) {
      // The linear search keeps the order in which the routes first name each ecosystem; routes
      // without an ecosystem list add nothing.
      if (std::find(info.Ecosystems.begin(), info.Ecosystems.end(), e) == info.Ecosystems.end()) {
        info.Ecosystems.push_back(e);
      }
    }
  }
  return info;
}

Result<ProbeInfo> newProbeInfo(const config::ProbeConfig& p, int64_t probeID) {
  // A TCP-only probe sends no request path, so only the other kind needs a URL. newRemoteGroup
  // takes this failure to mean that the remote has no probe.
  if (!p.TCPOnly && (p.URL.empty() || p.URL.front() != '/')) return fail(Error("probe URL must start with '/'"));
  const auto& set = p.SetFields;
  ProbeInfo info;
  info.ID = probeID;
  info.URL = p.URL;
  info.Interval = has(set, "interval") ? p.Interval : 5;
  info.Timeout = has(set, "timeout") ? p.Timeout : 2;
  info.ExpectedResponse = has(set, "expected_response") ? p.ExpectedResponse : 200;
  info.Window = has(set, "window") ? p.Window : 8;
  info.Threshold = has(set, "threshold") ? p.Threshold : 3;
  // Starts the probe's initial count at exactly the threshold, so a configured threshold of 5
  // gives an initial count of 5 too.
  info.Initial = info.Threshold;
  info.TCPOnly = p.TCPOnly;
  return info;
}

Result<RemoteInfo> newRemoteInfo(const config::RemoteConfig& r, int64_t remoteID, int64_t probeID) {
  auto url = normalizeRemoteURL(r.URL);
  if (!url) return fail(wrapf(url.error(), "normalize url {}", quote(r.URL)));
  RemoteInfo info;
  info.ID = remoteID;
  info.Label = r.BCLLabel(static_cast<int>(remoteID));
  info.URL = *url;
  info.Priority = has(r.SetFields, "priority") ? r.Priority : 1;
  info.Weight = has(r.SetFields, "weight") ? r.Weight : 1;
  info.DnsTTL = r.DnsTTL;
  info.ProbeID = probeID;
  size_t sep = url->find("://");
  info.Scheme = url->substr(0, sep);
  // Lowered here only; the URL field keeps the host as normalizeRemoteURL returned it.
  info.HostPort = to_lower(url->substr(sep + 3));
  std::string host, port;
  if (split_host_port(info.HostPort, host, port)) {
    bool default_port = (port == "80" && info.Scheme == "http") || (port == "443" && info.Scheme == "https");
    if (!default_port) info.HostHeader = info.HostPort;
  }
  info.PreserveSubdomain = r.PreserveSubdomain ? "true" : "false";
  info.PreserveHost = r.PreserveHost ? "true" : "false";
  // The path has to come from the configured text, because the normalized URL no longer has one.
  std::string_view text = r.URL;
  size_t authority = text.find("://");
  // Skips the slashes of "://", which would otherwise be found as the start of the path.
  authority = authority == std::string_view::npos ? 0 : authority + 3;
  size_t slash = text.find_first_of("/?#", authority);
  if (slash != std::string_view::npos && text[slash] == '/') {
    std::string path(text.substr(slash, text.find_first_of("?#", slash) - slash));
    while (!path.empty() && path.back() == '/') path.pop_back();
    info.Path = path;
  }
  return info;
}

Result<RemoteGroup> newRemoteGroup(std::string_view name, const std::vector<config::RemoteConfig>& remotes,
                                   std::string_view loadBalancer) {
  auto clean = sanitizeName(name);
  if (!clean) return fail(wrapf(clean.error(), "sanitize name {}", quote(name)));
  RemoteGroup g;
  g.Name = *clean;
  g.NameUnderscores = g.Name;
  std::replace(g.NameUnderscores.begin(), g.NameUnderscores.end(), '-', '_');
  // An unrecognized load balancer name falls back silently instead of failing the group.
  g.LoadBalancer = loadBalancer == "random" || loadBalancer == "hash" || loadBalancer == "fallback"
                       ? std::string(loadBalancer)
                       : "fallback";
  for (size_t i = 0; i < remotes.size(); ++i) {
    int64_t probe_id = 0;
    // Probe IDs count only the probes kept, while remote IDs follow the position in the list. If
    // the second of three remotes has no valid probe, the remotes get probe IDs 1, 0 and 2, where
    // 0 means none.
    if (auto probe = newProbeInfo(remotes[i].Probe, static_cast<int64_t>(g.Probes.size()) + 1)) {
      probe_id = probe->ID;
      g.Probes.push_back(std::move(*probe));
    }
    auto remote = newRemoteInfo(remotes[i], static_cast<int64_t>(i) + 1, probe_id);
    if (!remote) return fail(wrap(remote.error(), "new remote"));
    if (!remote->Path.empty()) g.HasRemotePaths = true;
    g.Remotes.push_back(std::move(*remote));
  }
  return g;
}

Result<RemoteGroup> newRegistryRemoteGroup(const config::RegistryConfig& r, const config::Config& cfg) {
  auto g = newRemoteGroup(r.Name, r.Remotes, r.LoadBalancer);
  if (!g) return fail(wrapf(g.error(), "new remote group for {}", r.Name));
  // With a single remote RetryStatuses stays empty, even if the configuration sets it.
  if (r.Remotes.size() > 1) {
    g->RetryStatuses = has(r.SetFields, "retry_statuses") ? r.RetryStatuses : defaultRetryStatuses;
  }
  std::vector<std::string> extras = cfg.VirtualRegistry.Redirects.ExtraKnownHosts;
  if (r.RemoteAuth) {
    g->RemoteAuthPasswordFile = r.RemoteAuth->PasswordFile;
    // Registry credentials make the token service a known host. It joins the extras before the
    // lists below are built, so it appears in KnownHosts and ExtraHosts but not in
    // PackageRerouteHosts, unless it is itself a remote.
    extras.push_back(std::string(kDockerHubTokenHost));
  }
  auto known = remoteHostnames(r.Remotes, extras);
  if (!known) return fail(wrapf(known.error(), "allowed hosts for {}", r.Name));
  g->KnownHosts = std::move(*known);
  auto hosts = remoteHostnames(r.Remotes, {});
  if (!hosts) return fail(wrapf(hosts.error(), "remote hosts for {}", r.Name));
  g->PackageRerouteHosts = std::move(*hosts);
  auto extra = remoteHostnames({}, extras);
  if (!extra) return fail(wrapf(extra.error(), "allowed hosts for {}", r.Name));
  g->ExtraHosts = std::move(*extra);
  return g;
}

// Reads the lower-cased HostPort of the group's single remote, so "_http._tcp.example.com:80" is
// hashed by name.
bool ClusterInfo::HashPeersByName() const {
  return IsPeerGroup && !Group.Remotes.empty() && starts_with(Group.Remotes.front().HostPort, "_");
}

// The sources are tried in a fixed order: peers, then peer_group, then discovery; the first one
// configured wins and the others are ignored. With discovery the Group stays empty and name is not
// used.
Result<ClusterInfo> newClusterInfo(std::string_view name, const config::ClusterConfig& cluster, bool shardStorage,
                                   const ClusterInfoOptions& options) {
  ClusterInfo info;
  if (!cluster.Peers.empty()) {
    HB_ASSIGN_OR_RETURN(info.Group, newRemoteGroup(name, cluster.Peers, "random"));
  } else if (!cluster.PeerGroup.URL.empty()) {
    HB_ASSIGN_OR_RETURN(info.Group, newRemoteGroup(name, {cluster.PeerGroup}, "hash"));
    info.IsPeerGroup = true;
  } else if (cluster.IsDiscoveryConfigured() && options.NodesConfigFilePath) {
    info.Discovery = DiscoveryInfo{*options.NodesConfigFilePath};
  } else if (cluster.IsDiscoveryConfigured()) {
    return fail(Error("internal error: cluster discovery is configured but peer discovery was not started"));
  } else {
    return fail(Error("no peers, peer_group or discovery defined for cluster"));
  }
  // The tokens are written into the cluster program as string literals; a
  // refusal names the key, never the secret.
  if (!fitsBCLString(cluster.Token)) return fail(Error("cluster token cannot be written into a BCL string"));
  if (!fitsBCLString(cluster.DefaultToken)) {
    return fail(Error("cluster default_token cannot be written into a BCL string"));
  }
  for (size_t i = 0; i < cluster.ExtraTokens.size(); ++i) {
    if (!fitsBCLString(cluster.ExtraTokens[i])) {
      return fail(errorf("cluster extra_tokens[{}] cannot be written into a BCL string", i));
    }
  }
  info.Token = cluster.Token;
  // An empty default_token keeps the built-in one from the record's initializer.
  if (!cluster.DefaultToken.empty()) info.DefaultToken = cluster.DefaultToken;
  info.ExtraTokens = cluster.ExtraTokens;
  info.Trace = cluster.Trace;
  info.StorageReplicas = cluster.StorageReplicas;
  info.ShardStorage = shardStorage;
  return info;
}

// An address that does not split is returned whole as the host, so a bare name works; portOf
// answers the same input with an empty string.
std::string hostOf(std::string_view hostport) {
  std::string host, port;
  return split_host_port(hostport, host, port) ? host : std::string(hostport);
}

std::string portOf(std::string_view hostport) {
  std::string host, port;
  return split_host_port(hostport, host, port) ? port : std::string();
}

// The embedded firewall and mirror listen on the loopback address when no
// address is configured, so that is where the programs reach them.
namespace {

bool loopbackHost(std::string_view hostport) {
  std::string host, port;
  if (!split_host_port(hostport, host, port)) host = std::string(hostport);
  // inet_pton refuses brackets, so "[::1]" without a port has to lose them first.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (to_lower(host) == "localhost") return true;
  // Only an address literal proves loopback: a name such as "127.example"
  // may resolve anywhere.
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

// A configured remote address takes over completely and the engine settings are then not read.
// Otherwise both addresses are derived from the embedded engine's listen settings.
FirewallInfo newFirewallInfo(const config::FirewallConfig& fw) {
  FirewallInfo info;
  if (!fw.Remote.RemoteAddress.empty()) {
    info.Host = fw.Remote.RemoteAddress;
    info.APIHost = fw.Remote.RemoteAPIAddress;
    // A firewall on another host would read the client's credentials in
    // clear on the wire: it gets none, and judges and audits without them.
    info.ClientCredentials = loopbackHost(info.Host) && loopbackHost(info.APIHost);
    return info;
  }
  std::string address = fw.Engine.Address.empty() ? std::string(kLoopback) : fw.Engine.Address;
  info.Host = with_brackets(address) + ":" + std::to_string(fw.Engine.Port);
  std::string api(trim(fw.Engine.APIAddress));
  std::string host, port;
  if (api.empty()) {
    api = "127.0.0.1:6090";
  } else if (split_host_port(api, host, port) && host.empty()) {
    api = std::string(kLoopback) + ":" + port;
  }
  info.APIHost = api;
  return info;
}

// Follows the same rule as the embedded firewall: an empty address means loopback, and an IPv6
// address is bracketed before the port is added.
TarrowInfo newTarrowInfo(const config::TarrowConfig& tarrow) {
  std::string address = tarrow.Address.empty() ? std::string(kLoopback) : tarrow.Address;
  return TarrowInfo{with_brackets(address) + ":" + std::to_string(tarrow.Port)};
}

// Returns the registry unchanged unless it uses an ECR token. Otherwise a copy gets the
// credentials, so the caller's configuration is not modified. An empty tokenFile or an
// undeterminable region is an error.
Result<config::RegistryConfig> withECRToken(const config::RegistryConfig& registry, const ECRTokenFileFunc& tokenFile) {
  if (!config::UsesECRToken(registry.RemoteAuth)) return registry;
  if (!tokenFile) return fail(Error("remote_auth: no ECR token file"));
  auto region = registry.ECRRegion();
  if (!region) return fail(wrap(region.error(), "remote_auth"));
  config::RegistryConfig out = registry;
  // ECR expects this fixed user name with its tokens; the token itself is referred to by file path
  // and never enters the record.
  out.RemoteAuth->Username = "AWS";
  out.RemoteAuth->PasswordFile = tokenFile(*region);
  return out;
}

}  // namespace harbell::bcl
