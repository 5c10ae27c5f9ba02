/*
 * Decodes small YAML documents and checks the records built from them for registries, remotes,
 * clusters, the firewall and the mirror host. A registry fragment goes through registry(), which
 * completes the document and has load() decode it on top of the default configuration, so expected
 * values include defaults. The tests then call the builder functions directly and compare single
 * fields. Expected failures are compared by message text, so rewording an error breaks tests here.
 */
#include "src/bcl/records.h"

#include "src/tmpl/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace harbell::bcl {
namespace {

using ::testing::ElementsAre;

// Decoding writes into a configuration already filled with defaults, so a key missing from the
// YAML keeps its default value. A decode error marks the test failed but does not stop it, because
// gtest's ASSERT macros cannot be used in a function that returns a value.
config::Config load(const std::string& yaml) {
  config::Config cfg = config::newDefaultConfig();
  auto s = config::decodeConfigYAML(yaml, cfg);
  EXPECT_TRUE(s) << s.error().message();
  return cfg;
}

// The body is pasted directly after "- name: npm", so its lines must be indented by six spaces to
// become siblings of name, and each must end in a newline. If decoding left the list empty, at(0)
// throws after the failed size check.
config::RegistryConfig registry(const std::string& body) {
  config::Config cfg = load("virtual_registry:\n  registries:\n    - name: npm\n" + body);
  EXPECT_EQ(cfg.VirtualRegistry.Registries.size(), 1u);
  return cfg.VirtualRegistry.Registries.at(0);
}

TEST(RecordsTest, RegistryInfoDefaultsAndSetValues) {
  config::RedirectsConfig redirects;
  auto unset = newRegistryInfo(registry("      remotes: [{url: 'https://registry.npmjs.org'}]\n"), redirects, false);
  EXPECT_EQ(unset.AuthTTL, 3600);
  EXPECT_EQ(unset.AuthTokenTTL, 60);
  EXPECT_EQ(unset.AuthPolicy, "preflight");
  // -1 stands for a TTL that was not configured. The second registry below sets default_ttl to 0
  // and expects 0 back, so the two cases must stay distinct.
  EXPECT_EQ(unset.DefaultTTL, -1);
  EXPECT_EQ(unset.OtherTTL, -1);
  EXPECT_TRUE(unset.Fast304);
  // Only the length of the pattern is pinned, so an edit that changes its length has to update
  // this number.
  EXPECT_EQ(unset.NonCanonicalHostPattern.size(), 94u);

  auto set = newRegistryInfo(registry("      remotes: [{url: 'https://registry.npmjs.org'}]\n"
                                      "      auth_ttl: 0.5\n      auth_token_ttl: 0\n      default_ttl: 0\n"
                                      "      fast_304: false\n      base_url: 'https://npm.example.com:8443/x'\n"),
                             redirects, true);
  // auth_ttl has a floor of one: 0.5 gives 1 here, and the explicit 0 further down also gives 1.
  // auth_token_ttl has no such floor, and its 0 stays 0.
  EXPECT_EQ(set.AuthTTL, 1);
  EXPECT_EQ(set.AuthTokenTTL, 0);
  EXPECT_EQ(set.DefaultTTL, 0);
  EXPECT_FALSE(set.Fast304);
  EXPECT_EQ(set.BaseHost, "npm.example.com:8443");
  EXPECT_TRUE(set.PackageRerouteEnabled);

  auto zero = newRegistryInfo(registry("      remotes: [{url: 'https://x'}]\n      auth_ttl: 0\n"), redirects, false);
  EXPECT_EQ(zero.AuthTTL, 1);
  auto bare = newRegistryInfo(registry("      remotes: [{url: 'https://x'}]\n      base_url: 'not a url'\n"),
                              redirects, false);
  // A base_url from which no host can be read leaves BaseHost empty; it is not reported as an
  // error.
  EXPECT_EQ(bare.BaseHost, "");
}

TEST(RecordsTest, RemoteAuthPolicyAndFirewallRemote) {
  config::RedirectsConfig redirects;
  // "disabled" and an empty policy both come out as an empty string, while other values pass
  // through unchanged. User name and password variable are filled in whatever the policy is.
  for (auto [policy, want] : std::vector<std::pair<std::string, std::string>>{
           {"disabled", ""}, {"", ""}, {"always", "always"}, {"if_anonymous", "if_anonymous"}}) {
    // The quotes around the policy make the empty case an empty YAML string instead of a null.
    auto info = newRegistryInfo(registry("      remotes: [{url: 'https://x'}]\n      remote_auth: {username: u, "
                                         "password_env: P, policy: '" + policy + "'}\n"),
                                redirects, false);
    EXPECT_EQ(info.RemoteAuthPolicy, want) << policy;
    EXPECT_EQ(info.RemoteAuthUsername, "u");
    EXPECT_EQ(info.RemoteAuthPasswordEnv, "P");
  }
  // The lowest priority number wins, and between equals the one listed first: the second and third
  // remotes both have 1, so the second is taken. It has no scheme and port 8080, which gives http,
  // and its host is lower-cased.
  auto fw = newRegistryInfo(registry("      enable_firewall: true\n      remotes:\n"
                                     "        - {url: 'https://a.example.com', priority: 2}\n"
                                     "        - {url: 'B.example.com:8080', priority: 1, preserve_subdomain: true}\n"
                                     "        - {url: 'https://c.example.com', priority: 1}\n"),
                            redirects, false);
  EXPECT_EQ(fw.FirewallRemoteScheme, "http");
  EXPECT_EQ(fw.FirewallRemoteHost, "b.example.com:8080");
  EXPECT_TRUE(fw.FirewallRemoteSubdomain);
  // With no priorities set, the first remote in the list is preferred. Its :443 is the default
  // port of https and is missing from the URL that comes back.
  auto first = preferredRemote(registry("      remotes: [{url: 'https://a:443'}, {url: 'http://b:80'}]\n").Remotes);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->URL, "https://a");
}

// A remote's path is kept beside its origin: the mirror names repositories
// below it.
TEST(RecordsTest, KeepsTheRemotesPath) {
  // Query and fragment are cut before the path is taken, so a slash inside "?x=/y" never counts as
  // a path. A trailing slash is dropped, which turns a lone "/" into the empty path.
  struct Case {
    const char* in;
    const char* path;
  } cases[] = {
      {"http://host/teamA", "/teamA"},
      {"http://host:8080/teamA/sub/", "/teamA/sub"},
      {"https://host/teamA?x=/y#z", "/teamA"},
      {"host/teamA", "/teamA"},
      {"http://host", ""},
      {"http://host/", ""},
      {"http://host?x=/y", ""},
  };
  for (const auto& c : cases) {
    config::RemoteConfig r;
    r.URL = c.in;
    auto g = newRemoteGroup("code", {r}, "");
    ASSERT_TRUE(g) << c.in;
    EXPECT_EQ(g->Remotes.at(0).Path, c.path) << c.in;
    // The flag must be true exactly when the expected path is non-empty; the expression tests the
    // first character of the C string.
    EXPECT_EQ(g->HasRemotePaths, *c.path != 0) << c.in;
  }
}

TEST(RecordsTest, NormalizesRemoteURLs) {
  // The result is always scheme, host and explicit port, with path, query and user information
  // removed. Without a scheme, port 443 selects https and anything else here http, so
  // "example.com" becomes http on port 80. IPv6 hosts keep their brackets, and docker.io is
  // replaced by the host that serves its registry.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"example.com:443", "https://example.com:443"},
      {"example.com", "http://example.com:80"},
      {"https://example.com/path?q=1", "https://example.com:443"},
      {"http://user:pw@example.com:8080", "http://example.com:8080"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]:443"},
      {"docker.io", "http://registry-1.docker.io:80"},
  };
  for (const auto& c : cases) {
    auto got = normalizeRemoteURL(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // A port that is not a number is refused, not replaced by the scheme's default.
  auto bad = normalizeRemoteURL("http://host:port");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse url \"http://host:port\": invalid port \":port\" after host");
}

TEST(RecordsTest, RemoteGroupLabelsProbesAndRetries) {
  auto r = registry("      load_balancer: weird\n      remotes:\n"
                    "        - {url: 'example.com:443'}\n"
                    "        - {url: 'http://Mirror.example.com:8080', name: Mirror-EU, probe: {url: '/health'}}\n"
                    "        - {url: 'http://c.example.com', probe: {tcponly: true, threshold: 5}}\n"
                    "        - {url: 'http://d.example.com', probe: {url: 'health'}}\n");
  auto g = newRemoteGroup(r.Name, r.Remotes, r.LoadBalancer);
  ASSERT_TRUE(g) << g.error().message();
  // An unknown load balancer name is not an error; it becomes "fallback".
  EXPECT_EQ(g->LoadBalancer, "fallback");
  ASSERT_EQ(g->Remotes.size(), 4u);
  // A remote without a name is labelled by its position, counted from 1. A given name is
  // lower-cased and its hyphens become underscores: Mirror-EU gives mirror_eu.
  EXPECT_EQ(g->Remotes[0].Label, "1");
  EXPECT_EQ(g->Remotes[0].Scheme, "https");
  EXPECT_EQ(g->Remotes[0].HostHeader, "");
  // Probe ids start at 1, so 0 can mean that a remote has no probe. The fourth remote also gets 0,
  // because its probe URL "health" lacks the leading slash and no probe is built for it. Ids
  // follow the probes kept, not the remote's position.
  EXPECT_EQ(g->Remotes[0].ProbeID, 0);
  EXPECT_EQ(g->Remotes[1].Label, "mirror_eu");
  EXPECT_EQ(g->Remotes[1].HostPort, "mirror.example.com:8080");
  EXPECT_EQ(g->Remotes[1].HostHeader, "mirror.example.com:8080");
  EXPECT_EQ(g->Remotes[1].ProbeID, 1);
  EXPECT_EQ(g->Remotes[2].ProbeID, 2);
  EXPECT_EQ(g->Remotes[3].ProbeID, 0);
  ASSERT_EQ(g->Probes.size(), 2u);
  EXPECT_EQ(g->Probes[0], (ProbeInfo{1, "/health", 5, 2, 200, 3, 8, 3, false}));
  // Setting threshold to 5 replaces both 3s of the previous record and leaves the 8 alone. A
  // tcponly probe has an empty path and true in the last place.
  EXPECT_EQ(g->Probes[1], (ProbeInfo{2, "", 5, 2, 200, 5, 8, 5, true}));

  config::Config cfg = load("virtual_registry: {}\n");
  // Retrying needs another remote to turn to, so a single remote ends up with no retry statuses
  // even though 500 is configured.
  auto single = newRegistryRemoteGroup(registry("      remotes: [{url: 'https://x'}]\n      retry_statuses: [500]\n"), cfg);
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->RetryStatuses.empty());
  auto two = newRegistryRemoteGroup(registry("      remotes: [{url: 'https://x'}, {url: 'https://y'}]\n"), cfg);
  // With two remotes and no setting, 404 and 429 are the default. An explicit empty list, as in
  // the next case, turns retries off, so unset and empty must not be merged.
  EXPECT_THAT(two->RetryStatuses, ElementsAre(404, 429));
  auto none = newRegistryRemoteGroup(
      registry("      remotes: [{url: 'https://x'}, {url: 'https://y'}]\n      retry_statuses: []\n"), cfg);
  EXPECT_TRUE(none->RetryStatuses.empty());
}

TEST(RecordsTest, KnownHostsAndDockerHub) {
  config::Config cfg = load("virtual_registry:\n  redirects:\n    extra_known_hosts: [' CDN.example.com ', '', 'x.example.com:9']\n");
  // The first and third remote are the same host, written with different case and port, and must
  // give one known host. Extra hosts are trimmed, lower-cased and stripped of their port, and
  // blank ones are skipped. Remotes come first, then the extras, then the Docker Hub token host.
  auto r = registry("      remotes: [{url: 'https://Registry-1.docker.io'}, {url: 'mirror.gcr.io'}, {url: 'https://registry-1.docker.io:443'}]\n"
                    "      remote_auth: {username: u, password_env: P, password_file: /run/pw}\n");
  auto g = newRegistryRemoteGroup(r, cfg);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_THAT(g->KnownHosts, ElementsAre("registry-1.docker.io", "mirror.gcr.io", "cdn.example.com", "x.example.com",
                                         std::string(kDockerHubTokenHost)));
  EXPECT_THAT(g->PackageRerouteHosts, ElementsAre("registry-1.docker.io", "mirror.gcr.io"));
  EXPECT_EQ(g->RemoteAuthPasswordFile, "/run/pw");
  EXPECT_TRUE(allRemotesServeDockerHub(r.Remotes));
  // An empty list must give false, although "all of none" would be true in plain logic. One
  // foreign host such as quay.io is enough to make a list fail.
  EXPECT_FALSE(allRemotesServeDockerHub({}));
  EXPECT_FALSE(allRemotesServeDockerHub(registry("      remotes: [{url: 'docker.io'}, {url: 'quay.io'}]\n").Remotes));
}

TEST(RecordsTest, SanitizesNames) {
  // 63 characters is the longest name accepted, and 64 is refused.
  struct Case {
    std::string in;
    std::string want;  // name, or "!" + error
  } cases[] = {
      {"", "default"},
      {"NPM-Proxy", "npm-proxy"},
      {"Root", "root"},
      {std::string(64, 'a'), "!name is too long"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {"-npm", "!name cannot start or end with a hyphen"},
      {"npm-", "!name cannot start or end with a hyphen"},
      {"other", "!name other is reserved"},
      {"root", "!name root is reserved"},
      {"npm_1", "!name contains invalid characters (allowed: a-z, 0-9, -)"},
  };
  for (const auto& c : cases) {
    auto got = sanitizeName(c.in);
    // Success and failure share one expected string. The "!" cannot be mistaken for part of a good
    // name, because only letters, digits and hyphens are allowed there.
    EXPECT_EQ(got ? *got : "!" + got.error().message(), c.want) << c.in;
  }
  // The group has no remotes either, yet the error reported is the one about its name, with the
  // offending input put in front.
  auto wrapped = newRemoteGroup("other", {}, "");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "sanitize name \"other\": name other is reserved");
}

TEST(RecordsTest, ClusterInfo) {
  auto peers = load("cluster:\n  token: t\n  peers: [{url: 'http://10.0.0.1:8080'}, {url: 'http://10.0.0.2:8080'}]\n");
  auto c = newClusterInfo("npm", peers.Cluster, true, {});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Group.LoadBalancer, "random");
  EXPECT_FALSE(c->IsPeerGroup);
  EXPECT_FALSE(c->HashPeersByName());
  EXPECT_TRUE(c->ShardStorage);
  EXPECT_EQ(c->Token, "t");

  // The template reaches fields and the HashPeersByName method alike by name through reflection,
  // so renaming either breaks templates at render time. The unset Discovery prints as "<no
  // value>".
  auto shown = tmpl::Template::parse("c", "{{.RemoteGroup.Name}} {{len .Remotes}} {{.HashPeersByName}} {{.Discovery}}");
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown->render(tmpl::reflect(*c)), "npm 2 false <no value>");

  // A host in the "_service._proto" form of SRV records makes peers hash by name; the ordinary
  // host name below does not.
  auto srv = load("cluster:\n  peer_group: {url: 'http://_cache._tcp.example.com'}\n");
  auto s = newClusterInfo("npm", srv.Cluster, false, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Group.LoadBalancer, "hash");
  EXPECT_TRUE(s->HashPeersByName());
  auto plain = newClusterInfo("npm", load("cluster:\n  peer_group: {url: 'http://peers.example.com'}\n").Cluster, false, {});
  EXPECT_FALSE(plain->HashPeersByName());

  auto disc = load("cluster:\n  discovery: {enabled: true}\n");
  auto d = newClusterInfo("npm", disc.Cluster, false, ClusterInfoOptions{"/work/nodes/nodes.ini"});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->Discovery);
  EXPECT_EQ(d->Discovery->NodesConfigFilePath, "/work/nodes/nodes.ini");
  // Discovery depends on a nodes file path handed in through the options. Leaving it out is an
  // error, not a record with an empty path.
  auto nopath = newClusterInfo("npm", disc.Cluster, false, {});
  EXPECT_EQ(nopath.error().message(),
            "internal error: cluster discovery is configured but peer discovery was not started");
  auto nothing = newClusterInfo("npm", load("cluster: {}\n").Cluster, false, {});
  EXPECT_EQ(nothing.error().message(), "no peers, peer_group or discovery defined for cluster");
}

TEST(RecordsTest, FirewallTarrowAndECRToken) {
  config::Config cfg = load("firewall:\n  address: '::1'\n  port: 7000\n");
  auto fw = newFirewallInfo(cfg.Firewall);
  // The IPv6 address is put in brackets so that its colons cannot be confused with the one before
  // the port.
  EXPECT_EQ(fw.Host, "[::1]:7000");
  EXPECT_EQ(fw.APIHost, "127.0.0.1:6090");
  cfg.Firewall.Remote.RemoteAddress = "fw:1";
  cfg.Firewall.Remote.RemoteAPIAddress = "fw:2";
  fw = newFirewallInfo(cfg.Firewall);
  EXPECT_EQ(fw.Host, "fw:1");
  EXPECT_EQ(fw.APIHost, "fw:2");
  // Credentials travel in clear only to a firewall on this host.
  EXPECT_FALSE(fw.ClientCredentials);
  for (auto [proxy, api, want] : {std::tuple{"127.0.0.1:1", "localhost:2", true}, {"[::1]:1", "127.0.0.9:2", true},
                                  {"127.0.0.1:1", "10.0.0.2:2", false}, {"fw.internal:1", "127.0.0.1:2", false},
                                  {"127.attacker.example:1", "127.0.0.1:2", false},
                                  {"127.0.0.1:1", "[::ffff:10.0.0.2]:2", false}}) {
    cfg.Firewall.Remote.RemoteAddress = proxy;
    cfg.Firewall.Remote.RemoteAPIAddress = api;
    EXPECT_EQ(newFirewallInfo(cfg.Firewall).ClientCredentials, want) << proxy << " " << api;
  }
  config::TarrowConfig t;
  t.Address = "127.0.0.1";
  t.Port = 1099;
  EXPECT_EQ(newTarrowInfo(t).MirrorHost, "127.0.0.1:1099");

  auto ecr = registry("      remotes: [{url: 'https://123456789012.dkr.ecr.eu-west-1.amazonaws.com'}]\n"
                      "      remote_auth: {policy: always}\n");
  auto none = withECRToken(ecr, nullptr);
  EXPECT_EQ(none.error().message(), "remote_auth: no ECR token file");
  // The region is read from the registry's host name and passed to the callback, which returns the
  // token file's path: eu-west-1 gives /work/ecr/eu-west-1. The configured policy survives.
  auto filled = withECRToken(ecr, [](const std::string& region) { return "/work/ecr/" + region; });
  ASSERT_TRUE(filled) << filled.error().message();
  EXPECT_EQ(filled->RemoteAuth->Username, "AWS");
  EXPECT_EQ(filled->RemoteAuth->PasswordFile, "/work/ecr/eu-west-1");
  EXPECT_EQ(filled->RemoteAuth->Policy, "always");
  // The input must stay unchanged, since the token settings go into a returned copy.
  EXPECT_EQ(ecr.RemoteAuth->Username, "");
  auto plain = withECRToken(registry("      remotes: [{url: 'https://x'}]\n      remote_auth: {}\n"),
                            [](const std::string&) { return std::string("/x"); });
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().message(), ::testing::StartsWith("remote_auth: "));
}

}  // namespace
}  // namespace harbell::bcl
