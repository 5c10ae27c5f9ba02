#include "src/config/validation/validate.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "src/config/validation/url.h"

namespace harbell::config {
namespace {

// A configuration decoded from YAML over the defaults, as a load makes it.
Config load(const std::string& yaml) {
  Config c = newDefaultConfig();
  auto st = decodeConfigYAML(yaml, c);
  EXPECT_TRUE(st) << st.error().message() << "\n" << yaml;
  return c;
}

// A minimal valid base: one HTTP listener, no conflicts.
const char* kBase = R"(
brumel:
  http:
    - address: 127.0.0.1
      port: 8080
)";

struct Case {
  const char* name;
  std::string yaml;  // appended to kBase
  std::string want;  // empty: valid
};

std::string run(const std::string& extra) {
  Config c = load(std::string(kBase) + extra);
  auto st = Validate(c);
  return st ? "" : st.error().message();
}

class CaptureLog : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<log::CaptureHandler>();
    saved_ = std::make_unique<log::Logger>(log::default_logger());
    log::set_default(log::Logger(capture_));
  }
  void TearDown() override { log::set_default(*saved_); }
  std::shared_ptr<log::CaptureHandler> capture_;
  std::unique_ptr<log::Logger> saved_;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(run(c.yaml), c.want) << c.name;
}

TEST(Validate, DefaultsAndBaseAreValid) {
  EXPECT_EQ(run(""), "");
  EXPECT_TRUE(Validate(newDefaultConfig()));
}

TEST(Validate, EngineSection) {
  check({
      {"admin port zero", "  admin_port: 0\n  params: {gzip_level: 12}\n", "admin_port must be non-zero"},
      {"gzip level", "  params: {gzip_level: 12}\n",
       "brumel params error: parameter gzip_level must be between 0 and 9 (got 12)"},
      {"gzip level 9", "  params: {gzip_level: 9}\n", ""},
      {"memlevel 0", "  params: {gzip_memlevel: 0}\n",
       "brumel params error: parameter gzip_memlevel must be between 1 and 9 (got 0)"},
      {"bcl handling", "  params: {max_bcl_handling: 3}\n",
       "brumel params error: parameter max_bcl_handling must be between 0 and 2 (got 3)"},
      {"negative int", "  params: {thread_pools: -1}\n",
       "brumel params error: parameter thread_pools must not be negative (got -1)"},
      {"negative float", "  params: {connect_timeout: -1.5}\n",
       "brumel params error: parameter connect_timeout must not be negative (got -1.5)"},
      // Time limits harbell keeps itself must fit its clock.
      {"cli timeout past the clock", "  params: {cli_timeout: 1e11}\n",
       "brumel params error: parameter cli_timeout must be at most 1e+09 seconds (got 1e+11)"},
      {"startup timeout past the clock", "  params: {startup_timeout: 1e300}\n",
       "brumel params error: parameter startup_timeout must be at most 1e+09 seconds (got 1e+300)"},
      {"shutdown delay past the clock", "  params: {shutdown_delay: 9.3e9}\n",
       "brumel params error: parameter shutdown_delay must be at most 1e+09 seconds (got 9.3e+09)"},
      {"cli timeout at the bound", "  params: {cli_timeout: 1e9}\n", ""},
      {"cli timeout fraction", "  params: {cli_timeout: 0.5}\n", ""},
      {"engine's own limit stays its own", "  params: {default_ttl: 1e11}\n", ""},
      {"memory target blank", "  params: {memory_target: 80 %}\n",
       "brumel params error: parameter memory_target must be a valid byte size or percentage (got \"80 %\")"},
      {"memory target size", "  params: {memory_target: 1.5 GB}\n", ""},
      {"workspace empty", "  params: {workspace_client: \"\"}\n",
       "brumel params error: parameter workspace_client must be a valid byte size (got \"\")"},
      {"feature anything", "  params: {feature: \"\"}\n", ""},
      {"feature line feed", "  params: {feature: \"+http2\\nparam.set x y\"}\n",
       "brumel params error: parameter feature must not contain control characters (got \"+http2\\nparam.set x "
       "y\")"},
      {"ipv6 without brackets", "    - {address: \"::1\"}\n",
       "HTTP listener 2 (address=\"::1\" port=0): address \"::1\" contains multiple colons; IPv6 addresses must be "
       "enclosed in brackets (e.g. [::1] or [::1]:8080)"},
      {"bracketed port twice", "    - {address: \"[::1]:8080\", port: 8080}\n",
       "HTTP listener 2 (address=\"[::1]:8080\" port=8080): address \"[::1]:8080\" already contains a port, remove "
       "the port from address or set port to 0"},
      {"bad port", "    - {address: \"[::1]\", port: -1}\n",
       "HTTP listener 2 (address=\"[::1]\" port=-1): port must be between 0 and 65535 (got -1)"},
      {"empty certificate", "  https: [{port: 443, certificates: [{}]}]\n",
       "HTTPS listener 1 (address=\"\" port=443): certificate 1: must specify combined, cert+private_key, or "
       "self_signed"},
      {"combined and self signed first", "  https: [{port: 443, certificates: [{combined: a, self_signed: b, cert: c}]}]\n",
       "HTTPS listener 1 (address=\"\" port=443): certificate 1: brumel.https[].certificates[]: combined and "
       "self_signed cannot both be set"},
      {"key alone", "  https: [{port: 443, certificates: [{private_key: k}]}]\n",
       "HTTPS listener 1 (address=\"\" port=443): certificate 1: brumel.https[].certificates[]: both cert and "
       "private_key must be specified together"},
      {"cert path with blank", "  https: [{port: 443, certificates: [{cert: \"/a b\", private_key: /k}]}]\n",
       "HTTPS listener 1 (address=\"\" port=443): certificate 1: cert must not contain blanks, quotes or control "
       "characters (got \"/a b\")"},
      {"self signed path", "  https: [{port: 443, certificates: [{self_signed: ../x}]}]\n",
       "HTTPS listener 1 (address=\"\" port=443): certificate 1: self_signed \"../x\" is not a valid host name"},
      {"duplicate store", "  storage: {stores: [{name: a, path: /a, size: 1G}, {name: a, path: /b, size: 1G}]}\n",
       "duplicate store name found: a"},
      {"stores a and A", "  storage: {stores: [{name: a, path: /a, size: 1G}, {name: A, path: /b, size: 1G}]}\n", ""},
      {"reserved store", "  storage: {stores: [{name: cache_book, path: /a, size: 1G}]}\n",
       "store 1 (\"cache_book\"): name cannot end with '_book' or '_store' (reserved): cache_book"},
      {"store size", "  storage: {stores: [{name: a, path: /a, size: 1 GiB}]}\n",
       "store 1 (\"a\"): size must be a valid byte size (got \"1 GiB\")"},
      {"store path quote", "  storage: {stores: [{name: a, path: '/a\";x', size: 1G}]}\n",
       "store 1 (\"a\"): path must not contain quotes, backslashes or control characters (got \"/a\\\";x\")"},
      {"category braces", "  storage: {stores: [{name: a, path: /a, size: 1G, category: \"x};\"}], default_category: \"x};\"}\n",
       "store 1 (\"a\"): category must not contain blanks, quotes, control characters or any of {}()=;,: (got "
       "\"x};\")"},
      {"default category without categories", "  storage: {default_category: hdd}\n",
       "brumel.storage: default_category is set but no stores have categories"},
      {"category without default", "  storage: {stores: [{name: a, path: /a, size: 1G, category: hdd}]}\n",
       "brumel.storage: default_category must be set when using categories"},
      {"default category unknown",
       "  storage: {stores: [{name: a, path: /a, size: 1G, category: hdd}], default_category: ssd}\n",
       "default_category \"ssd\" does not match any store category"},
      {"bcl route path", "  bcls: [{name: api, path: /p.bcl, routes: [{path: api}]}]\n",
       "bcl \"api\": route 1: path \"api\" never matches, a path starts with /"},
      {"bcl route host blank", "  bcls: [{name: api, path: /p.bcl, routes: [{host: \"a b\"}]}]\n",
       "bcl \"api\": route 1: pattern \"a b\" cannot contain quotes, whitespace or control characters"},
      {"bcl route empty", "  bcls: [{name: api, path: /p.bcl, routes: [{}]}]\n",
       "bcl \"api\": route 1: brumel.bcls[].routes[]: host or path is required"},
      {"bcl route single blank host", "  bcls: [{name: api, path: /p.bcl, routes: [{host: \" \"}]}]\n",
       "bcl \"api\": route 1: pattern \" \" cannot contain quotes, whitespace or control characters"},
      {"bcl bad glob", "  bcls: [{name: api, path: /p.bcl, routes: [{path: \"/[a\"}]}]\n",
       "bcl \"api\": route 1: invalid glob pattern \"/[a\": syntax error in pattern"},
      {"bcl reserved", "  bcls: [{name: Root, path: /p.bcl, default: true}]\n", "bcl \"Root\": name \"Root\" is reserved"},
      {"bcl path quote", "  bcls: [{name: x, path: '/p\".bcl', default: true}]\n",
       "bcl \"x\": path must not contain quotes or control characters (got \"/p\\\".bcl\")"},
  });
}

TEST(Validate, GroupNames) {
  struct {
    std::string name, want;
  } cases[] = {
      {std::string(63, 'a'), ""},
      {std::string(64, 'a'), "name must not exceed 63 characters (got 64)"},
      {"-reg", "name cannot start or end with a hyphen"},
      {"Root", "name \"Root\" is reserved"},
      {"my_reg", "name contains invalid characters (allowed: a-z, 0-9, -)"},
      {"My-Reg", ""},
  };
  for (const auto& c : cases) {
    auto st = validateGroupName(c.name);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
}

TEST(Validate, AcmeOtelClusterSections) {
  check({
      {"no domains", "acme: {ca_server: \"::bad\", email: \"\"}\n", ""},
      {"capital production",
       "acme: {domains: [a.example], email: a@b, ca_server: Production}\n",
       "ACME configuration error: ca_server \"Production\" must be a valid URL with scheme and hostname, or one of: "
       "production, staging"},
      {"email before port", "acme: {domains: [a.example], port: 0}\n",
       "ACME configuration error: acme: email is required when ACME is enabled"},
      {"renew days", "acme: {domains: [a.example], email: a@b, renew_before_days: -1}\n",
       "ACME configuration error: acme: renew before days must be positive"},
      {"no https listener", "acme: {domains: [a.example], email: a@b}\n",
       "brumel.https: ACME is enabled but no HTTPS listeners are configured - add at least one HTTPS listener (e.g., "
       "port 443)"},
      {"manual certificates with acme",
       "  https: [{port: 443, certificates: [{self_signed: a}]}]\nacme: {domains: [a.example], email: a@b}\n",
       "brumel.https[].certificates: manual certificates cannot be specified when ACME is enabled - ACME will "
       "provide certificates automatically"},
      {"endpoint without scheme", "otel: {metrics: {endpoint: \"host:4317\"}}\n",
       "OTel configuration error: metrics: metrics endpoint \"host:4317\" is missing a hostname"},
      {"endpoint with scheme", "otel: {metrics: {endpoint: \"http://host:4317\"}}\n", ""},
      {"exporter case", "otel: {metrics: {exporter: OTLP}}\n",
       "OTel configuration error: metrics: exporter \"OTLP\" is invalid (valid: otlp, prometheus)"},
      {"sampler arg", "otel: {tracing: {sampler_arg: 1.5}}\n",
       "OTel configuration error: tracing: sampler_arg must be between 0.0 and 1.0, got: 1.500000"},
      {"tracing protocol even disabled", "otel: {tracing: {protocol: http}}\n",
       "OTel configuration error: tracing: tracing protocol \"http\" is invalid (valid: grpc, http/protobuf, "
       "http/json)"},
      {"aws interval", "cluster: {token: t, discovery: {enabled: true, aws: {interval: 0}}}\n",
       "cluster configuration error: discovery: aws config is invalid: interval must be greater than 0, got 0"},
      {"aws without interval", "cluster: {token: t, discovery: {enabled: true, aws: {}}}\n", ""},
      {"aws interval past the clock", "cluster: {token: t, discovery: {enabled: true, aws: {interval: 10000000000}}}\n",
       "cluster configuration error: discovery: aws config is invalid: interval must be at most 1e+09 seconds (got "
       "10000000000)"},
      {"duplicate tags", "cluster: {token: t, discovery: {enabled: true, aws: {tags: [{key: Name}, {key: Name}]}}}\n",
       "cluster configuration error: discovery: aws config is invalid: tags[1]: duplicate key \"Name\""},
      {"peers and discovery", "cluster: {token: t, peers: [{url: a}], discovery: {enabled: true}}\n",
       "cluster configuration error: cluster: only one of peers, peer_group or discovery can be configured"},
      {"peers and disabled discovery", "cluster: {token: t, peers: [{url: a}], discovery: {enabled: false}}\n", ""},
      {"peer collision", "cluster: {token: t, peers: [{url: a, name: Edge-1}, {url: b, name: edge-1}]}\n",
       "cluster configuration error: peer 2 (\"b\"): name collides with another peer (both generate \"edge_1\")"},
      {"peer with password", "cluster: {token: t, peers: [{url: \"http://u:secret@a\"}]}\n",
       "cluster configuration error: peer 1 (\"http://u:xxxxx@a\"): peer URL \"http://u:xxxxx@a\" must not carry a "
       "user name or password, peers authenticate with cluster.token"},
      {"peer group with a user", "cluster: {token: t, peer_group: {url: \"http://u@a\"}}\n",
       "cluster configuration error: peer_group: peer URL \"http://xxxxx@a\" must not carry a user name or password, "
       "peers authenticate with cluster.token"},
      {"extra token empty", "cluster: {token: t, peers: [{url: a}], extra_tokens: [x, \"\"]}\n",
       "cluster configuration error: extra_tokens[1] is empty"},
      {"token quote", "cluster: {token: 'a\"b', peers: [{url: a}]}\n",
       "cluster configuration error: token must not contain quotes or control characters"},
      {"no cluster", "cluster: {storage_replicas: -1}\n", ""},
  });
}

TEST(Validate, VirtualRegistrySection) {
  std::string vr = "virtual_registry:\n  registries:\n";
  check({
      {"unnamed registries", vr + "    - remotes: [{url: a}]\n    - remotes: [{url: b}]\n", ""},
      {"duplicate names", vr + "    - {name: NPM, routes: [{glob: a}]}\n    - {name: npm}\n",
       "duplicate registry name: \"npm\""},
      {"same ecosystem two registries", vr + "    - {name: a, routes: [{ecosystems: [npm]}]}\n    - {name: b, routes: [{ecosystems: [npm]}]}\n",
       "ecosystem \"npm\" is routed to both registry \"a\" and registry \"b\", it can be routed to only one"},
      {"same ecosystem other glob", vr + "    - {name: a, routes: [{ecosystems: [npm]}]}\n    - {name: b, routes: [{glob: \"*.x\", ecosystems: [npm]}]}\n", ""},
      {"listed twice", vr + "    - {name: a, routes: [{ecosystems: [npm, npm]}]}\n",
       "registry \"a\": routes[0]: ecosystem \"npm\" is listed more than once"},
      {"unknown ecosystem", vr + "    - {name: npm, routes: [{glob: a}, {ecosystems: [nmp]}]}\n",
       "registry \"npm\": routes[1]: unknown ecosystem \"nmp\", must be one of: ansible, apk, argocd-ui, bazel, bower, "
       "cargo, chef, cocoa, conan, conda, cran, dart, deb, git, git-lfs, github, go, helm, hex, huggingface, ivy, "
       "jetbrains, jfrog-ui, maven, npm, nuget, oci, opkg, php, puppet, pypi, rpm, rubygems, sbt, swift, terraform, "
       "vagrant, vscode-extension"},
      {"empty ecosystems", vr + "    - {name: a, routes: [{ecosystems: []}]}\n", "registry \"a\": routes[0]: ecosystems cannot be empty"},
      {"no glob", vr + "    - {name: a, routes: [{}]}\n", "registry \"a\": routes[0]: glob pattern cannot be empty"},
      {"retry 500", vr + "    - {name: a, retry_statuses: [404, 500]}\n",
       "registry \"a\": invalid retry_statuses entry 500 (valid: 400-499 except 401 and 407)"},
      {"retry 401", vr + "    - {name: a, retry_statuses: [401]}\n",
       "registry \"a\": retry_statuses must not contain 401, the challenge has to reach the client"},
      {"auth ttl", vr + "    - {name: a, auth_ttl: 0.5}\n",
       "registry \"a\": auth_ttl minimum is 1 second, values below 1 are clamped to 1 (got 0.5)"},
      {"max ttl", vr + "    - {name: a, max_ttl: 0}\n", "registry \"a\": max_ttl must be positive seconds (got 0)"},
      {"body limit", vr + "    - {name: a, cache_req_body_limit: 10 MiB}\n",
       "registry \"a\": cache_req_body_limit must be a valid byte size (got \"10 MiB\")"},
      {"body limit blank", vr + "    - {name: a, cache_req_body_limit: 10 MB}\n", ""},
      {"load balancer", vr + "    - {name: a, load_balancer: rr}\n",
       "registry \"a\": invalid load_balancer \"rr\" (valid: random, fallback, hash)"},
      {"base url scheme", vr + "    - {name: a, base_url: example.com}\n",
       "registry \"a\": base_url \"example.com\" is missing a scheme (e.g. https://)"},
      {"remote path only", vr + "    - {name: npm, remotes: [{url: \"http:///x\"}]}\n",
       "registry \"npm\": remote \"http:///x\": remote URL \"http:///x\" is missing a hostname"},
      {"remote host port", vr + "    - {name: npm, remotes: [{url: \"registry.example:8080\"}]}\n", ""},
      {"remote password", vr + "    - {name: npm, remotes: [{url: \"https://u:pw@r.example\"}]}\n",
       "registry \"npm\": remote \"https://u:xxxxx@r.example\": remote URL \"https://u:xxxxx@r.example\" must not "
       "carry a user name or password, use remote_auth"},
      {"probe interval", vr + "    - {name: npm, remotes: [{url: r, probe: {url: /h, interval: 0}}]}\n",
       "registry \"npm\": remote \"r\": probe interval must be a positive number of seconds (got 0)"},
      {"probe no url", vr + "    - {name: npm, remotes: [{url: r, probe: {interval: 0}}]}\n", ""},
      {"probe threshold", vr + "    - {name: npm, remotes: [{url: r, probe: {url: /h, threshold: 9, window: 8}}]}\n",
       "registry \"npm\": remote \"r\": probe threshold (9) must not exceed window (8)"},
      {"probe threshold no window", vr + "    - {name: npm, remotes: [{url: r, probe: {url: /h, threshold: 9}}]}\n", ""},
      {"probe status", vr + "    - {name: npm, remotes: [{url: r, probe: {url: /h, expected_response: 600}}]}\n",
       "registry \"npm\": remote \"r\": probe expected_response must be a valid HTTP status code (100-599, got 600)"},
      {"probe injection", vr + "    - {name: npm, remotes: [{url: r, probe: {url: \"/h HTTP/1.1\"}}]}\n",
       "registry \"npm\": remote \"r\": probe URL must not contain blanks, quotes or control characters (got \"/h "
       "HTTP/1.1\")"},
      {"remote label collision", vr + "    - {name: npm, remotes: [{url: a}, {url: b}, {url: c, name: \"2\"}]}\n",
       "registry \"npm\": remote \"c\": name collides with another remote in this registry (both generate \"2\")"},
      {"auth both passwords", vr + "    - {name: a, remote_auth: {username: u, password_env: E, password_file: /f}}\n",
       "registry \"a\": remote_auth: virtual_registry.registries[].remote_auth: password_env and password_file are "
       "mutually exclusive"},
      {"auth no user", vr + "    - {name: a, remote_auth: {password_env: E}}\n",
       "registry \"a\": remote_auth: virtual_registry.registries[].remote_auth: username is required with "
       "password_env or password_file"},
      {"auth relative file", vr + "    - {name: a, remote_auth: {username: u, password_file: f}}\n",
       "registry \"a\": remote_auth: password_file \"f\" must be an absolute path"},
      {"auth terminator", vr + "    - {name: a, remote_auth: {username: 'u\"\"\"', password_env: E}}\n",
       "registry \"a\": remote_auth: username, password_env and password_file must not contain \"\"\""},
      {"auth policy", vr + "    - {name: a, remote_auth: {username: u, password_env: E, policy: sometimes}}\n",
       "registry \"a\": remote_auth: invalid policy \"sometimes\" (valid: disabled, if_anonymous, always)"},
      {"auth drop always", vr + "    - {name: a, auth_policy: drop, remote_auth: {username: u, password_env: E, policy: always}}\n",
       "registry \"a\": virtual_registry.registries[]: remote_auth.policy cannot be combined with auth_policy: drop"},
      {"auth drop disabled", vr + "    - {name: a, auth_policy: drop, remote_auth: {username: u, password_env: E, policy: disabled}}\n", ""},
      {"auth ecr without ecr remote", vr + "    - {name: a, remotes: [{url: r.example}], remote_auth: {policy: always}}\n",
       "registry \"a\": remote_auth: username is required unless a remote is an ECR registry host "
       "(<account>.dkr.ecr.<region>.amazonaws.com)"},
      {"two defaults", vr + "    - {name: a, default: true}\n    - {name: b, default: true}\n",
       "only one registry can be set as default (found 2)"},
      {"extra root bcl empty", "virtual_registry: {extra_root_bcl: [\"\"]}\n", "extra_root_bcl path cannot be empty"},
      {"extra bcl line feed", vr + "    - {name: a, extra_bcl: [\"/x\\n\"]}\n",
       "registry \"a\": extra_bcl[0] must not contain quotes or control characters (got \"/x\\n\")"},
  });
}

TEST(Validate, RedirectsPurgeAndSigning) {
  std::string r = "virtual_registry:\n  redirects:\n";
  check({
      {"host with port", r + "    extra_known_hosts: [\"a.example:8443\"]\n", ""},
      {"scheme", r + "    extra_known_hosts: [\"https://a\"]\n",
       "redirects: extra_known_hosts[0] \"https://a\" must be a bare hostname; do not include a scheme"},
      {"wildcard", r + "    extra_known_hosts: [\"*.a\"]\n",
       "redirects: extra_known_hosts[0] \"*.a\" must be a literal hostname; wildcards and URL fragments are not "
       "supported"},
      {"cidr", r + "    extra_known_hosts: [\"10.0.0.0/8\"]\n",
       "redirects: extra_known_hosts[0] \"10.0.0.0/8\" must not include a path or CIDR; only literal hostnames are "
       "matched"},
      {"blanks", r + "    extra_known_hosts: [\"  \"]\n", "redirects: extra_known_hosts[0] cannot be empty"},
      {"signing without key", r + "    signing: {enabled: true}\n",
       "redirects: signing: virtual_registry.redirects.signing: key_env is required when signing is enabled"},
      {"disabled redirects skip signing", r + "    enabled: false\n    signing: {enabled: true}\n", ""},
      {"purge empty third", "virtual_registry: {purge: {allow: [10.0.0.1, \"::1\", \"\"]}}\n",
       "purge: allow[2]: cannot be empty"},
      {"purge zone", "virtual_registry: {purge: {allow: [\"fe80::1%eth0\"]}}\n",
       "purge: allow[0]: \"fe80::1%eth0\" is not a valid IP address"},
      {"purge cidr", "virtual_registry: {purge: {allow: [\"10.0.0.0/33\"]}}\n",
       "purge: allow[0]: \"10.0.0.0/33\" is not a valid CIDR range"},
  });
  auto p = ParsePurgeSource(" 10.1.2.3/8 ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "10.0.0.0/8");
  EXPECT_EQ(ParsePurgeSource("10.1.2.3")->String(), "10.1.2.3/32");
  EXPECT_EQ(ParsePurgeSource("::ffff:10.0.0.1")->bits, 128);
}

TEST(Validate, WholeConfigurationOrderAndSections) {
  check({
      {"listener on admin port", "    - {port: 1092}\n",
       "HTTP listener 2 (all interfaces) conflicts with brumel admin_port on port 1092"},
      {"listener on tarrow port", "    - {port: 1099}\n",
       "HTTP listener 2 (all interfaces) conflicts with tarrow on port 1099"},
      {"v4 and v6 loopback", "    - {address: \"127.0.0.1:9000\"}\n    - {address: \"[::1]:9000\"}\n", ""},
      {"localhost and v6", "    - {address: \"[::1]:9000\"}\n    - {address: \"localhost:9000\"}\n",
       "HTTP listener 3 (localhost) conflicts with HTTP listener 2 (::1) on port 9000"},
      {"any v4 and v6 loopback", "    - {address: \"0.0.0.0:9000\"}\n    - {address: \"[::1]:9000\"}\n", ""},
      {"two hosts", "    - {address: 10.0.0.1, port: 9000}\n    - {address: 10.0.0.2, port: 9000}\n", ""},
      {"acme against prometheus",
       "  https: [{port: 443}]\nacme: {domains: [a], email: a@b, port: 8402}\notel: {metrics: {exporter: prometheus, "
       "prometheus_port: 8402}}\n",
       "ACME conflicts with prometheus on port 8402"},
      {"https without certificates", "  https: [{address: \"[::]:443\"}]\n",
       "HTTPS listener 1 (address=\"[::]:443\" port=0) has no certificates configured and ACME is disabled"},
      {"remote firewall without port", "firewall: {remote_address: fw.local, remote_api_address: \"fw.local:1\"}\n",
       "firewall configuration error: remote_address \"fw.local\" must be host:port"},
      {"remote firewall alone", "firewall: {remote_address: \"fw:1\"}\n",
       "firewall configuration error: firewall: remote_address and remote_api_address must be set together"},
      {"firewall address and remote", "firewall: {address: \":1\", remote_address: \"fw:1\", remote_api_address: \"fw:2\"}\n",
       "firewall configuration error: firewall: address and remote_address are mutually exclusive: address is where "
       "the embedded firewall listens, remote_address a firewall running outside harbell"},
      {"harbell before cluster and tarrow",
       "harbell: {log_level: loud}\ncluster: {peers: [{url: a}], peer_group: {url: b}}\ntarrow: {protocol_handler: x}\n",
       "harbell configuration error: invalid log_level: loud (valid: debug, info, warn, warning, error)"},
      {"log level upper", "harbell: {log_level: DEBUG}\n", ""},
      {"watcher", "harbell: {config_watch: {interval: 0}}\n",
       "harbell configuration error: config_watch: harbell.config_watch: interval must be at least 1 second (use "
       "enabled: false to turn the watcher off)"},
      {"watcher off", "harbell: {config_watch: {enabled: false, interval: 0}}\n", ""},
      // Whole seconds harbell turns into its own time limits must fit the clock.
      {"watcher past the clock", "harbell: {config_watch: {interval: 10000000000}}\n",
       "harbell configuration error: config_watch: interval must be at most 1e+09 seconds (got 10000000000)"},
      {"watcher at the bound", "harbell: {config_watch: {interval: 1000000000}}\n", ""},
      {"acme fetch past the clock",
       "  https: [{port: 443}]\nacme: {domains: [a], email: a@b, port: 8402, fetch_timeout_sec: 9223372036854775807}\n",
       "ACME configuration error: fetch_timeout_sec must be at most 1e+09 seconds (got 9223372036854775807)"},
      {"metrics scrape past the clock", "otel: {metrics: {scrape_interval: 10000000000}}\n",
       "OTel configuration error: metrics: metrics scrape_interval must be at most 1e+09 seconds (got 10000000000)"},
      {"logs push past the clock", "otel: {logs: {export_interval: 10000000000}}\n",
       "OTel configuration error: logs: logs export_interval must be at most 1e+09 seconds (got 10000000000)"},
      {"work dir blank", "harbell: {work_dir: \"/tmp/a b\"}\n",
       "harbell configuration error: work_dir must not contain blanks, quotes or control characters (got \"/tmp/a "
       "b\")"},
      {"tarrow handler", "tarrow: {protocol_handler: Shell}\n",
       "tarrow configuration error: invalid protocol_handler \"Shell\" (valid: shell, native)"},
      {"tarrow storage port", "tarrow: {storage: /s, port: 0}\n", "tarrow configuration error: storage requires port to be set"},
      {"tarrow negative refresh interval", "tarrow: {refresh_interval: -5}\n",
       "tarrow configuration error: refresh_interval must not be negative (got -5)"},
      {"tarrow ssh without storage", "tarrow: {ssh: {port: 22, host_key: /k}}\n",
       "tarrow configuration error: ssh requires storage to be set"},
      {"tarrow ssh port alone", "tarrow: {storage: /s, ssh: {port: 2222}}\n",
       "tarrow configuration error: ssh: port and host_key must both be configured together"},
      {"bcl beside registry", "  bcls: [{name: Maven, path: /m.bcl, default: true}]\nvirtual_registry: {registries: [{name: maven}]}\n",
       "bcl \"Maven\": name is already used by a registry or another bcl"},
      {"two defaults", "  bcls: [{name: x, path: /m.bcl, default: true}]\nvirtual_registry: {registries: [{name: maven, default: true}]}\n",
       "only one registry or bcl can be set as default (found 2)"},
  });
}

TEST_F(CaptureLog, WarningsAreLoggedNotReturned) {
  EXPECT_EQ(run("virtual_registry: {registries: [{name: npm, retry_statuses: [404], remotes: [{url: a}], "
                "enable_cluster: true}]}\n"
                "cluster: {}\n"),
            "");
  auto entries = capture_->entries();
  auto find = [&](std::string_view msg) -> const log::CaptureHandler::Entry* {
    for (const auto& e : entries) {
      if (e.message == msg) return &e;
    }
    return nullptr;
  };
  auto* retry = find("retry_statuses has no effect on a registry with fewer than two remotes");
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->attr("registry"), "npm");
  EXPECT_EQ(retry->attr("remotes"), "1");
  auto* only = find("the only registry is not the default, requests whose host does not start with its name get a "
                    "404, set default: true to serve them");
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->attr("registry"), "npm");
  EXPECT_NE(find("registry has enable_cluster set but no cluster peers, peer_group or discovery are configured"),
            nullptr);
  EXPECT_EQ(entries.front().level, log::Level::kWarn);

  capture_ = std::make_shared<log::CaptureHandler>();
  log::set_default(log::Logger(capture_));
  EXPECT_EQ(run("cluster: {peers: [{url: a}]}\n"), "");
  EXPECT_TRUE(capture_->has("cluster is configured without a token, all nodes will use a shared default token"));
}

TEST(ValidateHelpers, URLParsingAndRedaction) {
  EXPECT_EQ(urlcheck::redacted("https://u:pw@h/x"), "https://u:xxxxx@h/x");
  EXPECT_EQ(urlcheck::redacted("https://h/x@y"), "https://h/x@y");
  auto bad = urlcheck::parse("http://a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse \"http://a b\": invalid character \" \" in host name");
  auto st = validateURLHostname("http://u:pw@a\n", "http://u:pw@a\n", "remote URL");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "remote URL \"http://u:xxxxx@a\\n\" is not a valid URL: parse \"http://u:xxxxx@a\\n\": net/url: invalid "
            "control character in URL");
  EXPECT_EQ(effectiveHostAndPort("[::]:443", 0), (std::pair<std::string, int64_t>{"::", 443}));
  EXPECT_EQ(effectiveHostAndPort("host", 80), (std::pair<std::string, int64_t>{"host", 80}));
  EXPECT_TRUE(hostsConflict("::", "::1"));
  EXPECT_FALSE(hostsConflict("::", "127.0.0.1"));
  EXPECT_TRUE(hostsConflict("*", "10.0.0.1"));
}

}  // namespace
}  // namespace harbell::config
