#include "sentrel/firewall/prepared_config.h"
#include "sentrel/firewall/handler/transformer_test_util.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace harbell::sentrel::firewall {
namespace {

// A handler that names nothing; only its presence in the map matters here.
using fakes::nullTransformer;

FirewallConfig completed(FirewallConfig c = DefaultConfig()) {
  c.applyDefaults();
  return c;
}

std::map<std::string, TransformerPtr> handlers(std::initializer_list<std::string> types) {
  std::map<std::string, TransformerPtr> m;
  for (const auto& t : types) m[t] = std::make_shared<nullTransformer>();
  return m;
}

RegistryConfig registry(std::string name, std::string host, std::string force = "") {
  RegistryConfig r;
  r.Name = std::move(name);
  r.RemoteURL = "https://registry.example";
  RouteConfig route;
  route.Host = std::move(host);
  route.ForceEcosystem = std::move(force);
  r.Routes.push_back(route);
  return r;
}

TEST(PrepareConfig, DerivesPathsSizeTimeoutsAndPolicy) {
  FirewallConfig c = DefaultConfig();
  c.Rulesets.resize(3);
  c.Rulesets[0].Path = "  rules/ \t";
  c.Rulesets[1].Path = "   ";
  c.Rulesets[2].Git = git::Config{};
  c.Rulesets[2].Git->Name = "team";
  c.Storage.Size = "10G";
  c.Upstream.ConnectTimeout = "5s";
  c.DefaultAction = "DENY";
  c.Mode = "hide";
  c.DefaultQuarantineDays = 3;
  c.SeverityDenyThreshold = 8.5;
  c.SeverityAllowThreshold = 2;
  auto pc = prepareConfig(completed(c), {}, true);
  ASSERT_TRUE(pc) << pc.error().message();
  EXPECT_EQ(pc->localRulesetPaths, std::vector<std::string>{"rules/"});
  EXPECT_EQ(pc->storageDeclared, int64_t{10} << 30);
  EXPECT_EQ(pc->upstream.connect, std::chrono::seconds(5));
  EXPECT_EQ(pc->upstream.responseHeader, std::chrono::seconds(60));
  EXPECT_EQ(pc->upstream.bodyIdle, std::chrono::seconds(60));
  EXPECT_EQ(pc->policy.ID, "default");
  EXPECT_EQ(pc->policy.SystemID, 0);
  EXPECT_EQ(pc->policy.Mode, "hide");
  EXPECT_EQ(pc->policy.DefaultAction, "deny");
  EXPECT_EQ(pc->policy.DefaultQuarantineDays, 3);
  EXPECT_EQ(pc->policy.SeverityDenyThreshold, 8.5);
  EXPECT_EQ(pc->policy.SeverityAllowThreshold, 2);
  EXPECT_TRUE(pc->policy.Rulesets.empty());
  EXPECT_TRUE(pc->signingKey.empty());
  EXPECT_TRUE(pc->verifying.empty());
}

TEST(PrepareConfig, PolicyOnlyWhenAsked) {
  FirewallConfig c = DefaultConfig();
  c.DefaultAction = "maybe";
  // Without the policy an invalid action is not this function's concern.
  auto pc = prepareConfig(completed(c), {}, false);
  ASSERT_TRUE(pc) << pc.error().message();
  EXPECT_TRUE(pc->policy.ID.empty());
  EXPECT_EQ(pc->storageDeclared, 0);
}

TEST(PrepareConfig, RouterOnlyForStandalone) {
  FirewallConfig c = DefaultConfig();
  c.Registries = {registry("npmjs", "npm.example", "npm")};
  c.Deployment = "standalone";
  auto standalone = prepareConfig(completed(c), handlers({"npm"}), true);
  ASSERT_TRUE(standalone) << standalone.error().message();
  ASSERT_NE(standalone->router, nullptr);
  EXPECT_TRUE(standalone->router->Match("npm.example", "/left-pad").found);

  c.Deployment = "integrated";
  auto integrated = prepareConfig(completed(c), handlers({"npm"}), true);
  ASSERT_TRUE(integrated) << integrated.error().message();
  EXPECT_EQ(integrated->router, nullptr);
}

TEST(PrepareConfig, Refusals) {
  struct Case {
    std::string name;
    std::function<void(FirewallConfig&)> change;
    std::string message;  // the whole text, or its start when prefix is set
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"unknown action", [](FirewallConfig& c) { c.DefaultAction = "maybe"; },
       "default_action: invalid action \"maybe\""},
      {"policy does not validate", [](FirewallConfig& c) { c.Mode = "loud"; },
       "policy \"default\": mode: \"loud\" is not normal, hide or report"},
      {"negative quarantine", [](FirewallConfig& c) { c.DefaultQuarantineDays = -1; },
       "policy \"default\": default_quarantine_days: -1 is negative"},
      {"size does not parse", [](FirewallConfig& c) { c.Storage.Size = "lots"; }, "storage.size: ", true},
      {"bad upstream time-out", [](FirewallConfig& c) { c.Upstream.BodyIdleTimeout = "soon"; }, "", false},
      {"integrated forced ecosystem without handler",
       [](FirewallConfig& c) { c.Registries = {registry("r", "h.example", "cargo")}; },
       "registries: registry \"r\" route host \"h.example\": unknown force_ecosystem \"cargo\""},
      {"standalone duplicate registry",
       [](FirewallConfig& c) {
         c.Deployment = "standalone";
         c.Registries = {registry("r", "a.example"), registry("r", "b.example")};
       },
       "registries: registries[1]: duplicate name \"r\""},
      {"artifactory secret unset",
       [](FirewallConfig& c) {
         c.Artifactory.URL = "https://af.example";
         c.Artifactory.PasswordEnv = "PREPARED_CONFIG_TEST_UNSET";
       },
       "artifactory.password_env names \"PREPARED_CONFIG_TEST_UNSET\", which is unset or empty"},
  };
  ::unsetenv("PREPARED_CONFIG_TEST_UNSET");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FirewallConfig c = DefaultConfig();
    tc.change(c);
    auto pc = prepareConfig(completed(c), handlers({"npm"}), true);
    ASSERT_FALSE(pc);
    const std::string& got = pc.error().message();
    if (tc.message.empty()) {
      EXPECT_NE(got.find("body_idle_timeout"), std::string::npos) << got;
    } else if (tc.prefix) {
      EXPECT_EQ(got.rfind(tc.message, 0), 0u) << got;
      EXPECT_GT(got.size(), tc.message.size()) << got;
    } else {
      EXPECT_EQ(got, tc.message);
    }
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall
