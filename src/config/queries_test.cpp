/*
 * Checks the configuration queries on records built in memory, without loading a file. Health URLs
 * are driven by a table of listeners, and ECR regions by registries that hold nothing but URLs.
 * The last test changes cluster and telemetry fields step by step and asks the same predicates
 * again, so its later expectations depend on the earlier assignments.
 */
#include <gtest/gtest.h>

#include "src/config/config.h"

namespace harbell::config {
namespace {

TEST(Queries, HealthURL) {
  struct Case {
    const char* name;
    std::vector<HTTPConfig> http;
    std::vector<HTTPSConfig> https;
    std::string url;
    bool ok;
  };
  // Listeners are given as address and port. In the socket row the HTTP listener is unusable, so
  // the search must move on to HTTPS, where the wildcard turns into loopback.
  const Case cases[] = {
      {"no listeners", {}, {}, "http://127.0.0.1:80/healthz", true},
      {"socket then wildcard https", {{"/run/x.sock", 0}}, {{"0.0.0.0", 8443, {}}}, "https://127.0.0.1:8443/healthz", true},
      {"ipv6 wildcard with port in address", {{"[::]:8080", 0}}, {}, "http://[::1]:8080/healthz", true},
      {"host name without port", {{"cache.local", 0}}, {}, "http://cache.local:80/healthz", true},
      {"port zero in address", {{"0.0.0.0:0", 0}}, {}, "", false},
      {"abstract socket", {{"@engine", 0}}, {}, "", false},
      {"empty address with port", {{"", 6081}}, {}, "http://127.0.0.1:6081/healthz", true},
      {"bracketed ipv6 with port key", {{"[fe80::1]", 81}}, {}, "http://[fe80::1]:81/healthz", true},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Brumel.HTTP = c.http;
    cfg.Brumel.HTTPS = c.https;
    auto [url, ok] = cfg.HealthURL();
    EXPECT_EQ(url, c.url) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(Queries, ECRRegion) {
  // Only the URL is filled in, since ECRRegion reads nothing else of a remote.
  auto registry = [](std::vector<std::string> urls) {
    RegistryConfig r;
    for (auto& u : urls) {
      RemoteConfig remote;
      remote.URL = u;
      r.Remotes.push_back(remote);
    }
    return r;
  };
  // The first remote is skipped, the second lacks a scheme, and the third has upper case, the FIPS
  // form, a port and a path. Both ECR hosts agree on eu-west-1, so the call succeeds.
  auto one = registry({"https://docker.io", "123456789012.dkr.ecr.eu-west-1.amazonaws.com",
                       "https://123456789012.DKR.ECR-FIPS.eu-west-1.amazonaws.com:443/v2"});
  auto r = one.ECRRegion();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "eu-west-1");
  auto cn = registry({"https://123456789012.dkr.ecr.cn-north-1.amazonaws.com.cn"}).ECRRegion();
  ASSERT_TRUE(cn);
  EXPECT_EQ(*cn, "cn-north-1");
  auto two = registry({"https://123456789012.dkr.ecr.us-east-1.amazonaws.com",
                       "https://123456789012.dkr.ecr.eu-west-1.amazonaws.com"})
                 .ECRRegion();
  ASSERT_FALSE(two);
  // The regions appear in the order of the remotes: the one found first, then the one that
  // conflicts with it.
  EXPECT_EQ(two.error().message(),
            "remotes are in the ECR regions us-east-1 and eu-west-1, and an ECR token is valid in only one");
  // The second host resembles ECR, but its account has five digits where the pattern demands
  // twelve.
  auto none = registry({"https://registry.npmjs.org", "https://12345.dkr.ecr.us-east-1.amazonaws.com"}).ECRRegion();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("<account>"), std::string::npos);
  EXPECT_NE(none.error().message().find("<region>"), std::string::npos);
}

TEST(Queries, ClusterAndTelemetryPredicates) {
  ClusterConfig c;
  EXPECT_FALSE(c.IsDiscoveryConfigured());
  EXPECT_FALSE(c.GetAwsData().has_value());
  EXPECT_EQ(DiscoveryInterval(c.GetAwsData()), std::chrono::seconds(15));
  EXPECT_FALSE(c.CanBeClustered());
  // Peers and the peer group stay empty, so enabled discovery alone makes the cluster possible.
  // The negative interval must fall back to 15 seconds.
  c.Discovery = DiscoveryConfig{.Enabled = true, .Aws = AwsConfig{.Tags = {}, .Interval = -5}};
  EXPECT_TRUE(c.IsDiscoveryConfigured());
  EXPECT_TRUE(c.CanBeClustered());
  EXPECT_EQ(DiscoveryInterval(c.GetAwsData()), std::chrono::seconds(15));
  c.Discovery->Aws->Interval = 30;
  EXPECT_EQ(DiscoveryInterval(c.GetAwsData()), std::chrono::seconds(30));

  Config cfg = newDefaultConfig();
  cfg.OTel.Metrics.Exporter = "Prometheus";
  EXPECT_FALSE(cfg.OTel.IsPrometheusMetricsEnabled());
  EXPECT_FALSE(cfg.OTel.IsOTLPMetricsEnabled());
  cfg.OTel.Metrics.Exporter = "prometheus";
  EXPECT_TRUE(cfg.OTel.IsAnyEnabled());
  cfg.OTel.Metrics.Exporter = "";
  // With the shared endpoint set, the Enabled flags decide for logs and tracing: the default
  // configuration has logs on and tracing off.
  cfg.OTel.Endpoint = "http://127.0.0.1:4318";
  EXPECT_TRUE(cfg.OTel.IsOTLPMetricsEnabled());
  EXPECT_TRUE(cfg.OTel.IsLogsEnabled());
  EXPECT_FALSE(cfg.OTel.IsTracingEnabled());

  RemoteConfig named;
  named.Name = "Mirror-1";
  EXPECT_EQ(named.BCLLabel(1), "mirror_1");
  EXPECT_EQ(RemoteConfig{}.BCLLabel(2), "2");
  EXPECT_FALSE(UsesECRToken(std::nullopt));
  RemoteAuthConfig ecr;
  // A policy is not a credential, so a block holding only a policy still selects the ECR token.
  ecr.Policy = "always";
  EXPECT_TRUE(UsesECRToken(ecr));
  // cfg started from newDefaultConfig and its ACME section was not touched, so this pins the
  // default of 30 days.
  EXPECT_EQ(cfg.ACME.GetRenewDuration(), std::chrono::hours(24 * 30));
}

}  // namespace
}  // namespace harbell::config
