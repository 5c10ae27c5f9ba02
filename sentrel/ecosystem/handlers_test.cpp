#include "sentrel/ecosystem/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sentrel/ecosystem/ecosystem_test_util.h"

namespace harbell::sentrel::ecosystem {
namespace {

TEST(DefaultHandlers, EveryKeyHasAHandlerWithItsCapabilities) {
  // The optional interfaces the firewall looks for with handler_cast.
  enum Capability : unsigned {
    kRewritesLinks = 1u << 0,
    kMethodAware = 1u << 1,
    kCaching = 1u << 2,
    kPackageDownload = 1u << 3,
    kQualifying = 1u << 4,
    kReloadAware = 1u << 5,
    kRepositoryPath = 1u << 6,
    kTrustUser = 1u << 7,
    kPublishTime = 1u << 8,
    kPathGuard = 1u << 9,
  };
  struct Case {
    std::string key;
    unsigned capabilities;
  };
  const std::vector<Case> cases = {
      {"npm", kRewritesLinks | kTrustUser | kPathGuard},
      {"cargo", 0},
      {"gem", 0},
      {"maven", 0},
      {"golang", 0},
      {"hex", 0},
      {"oci", kPackageDownload | kQualifying},
      {"pypi", kRewritesLinks | kRepositoryPath},
      {"nuget", kRewritesLinks | kPublishTime},
      {"rpm", kCaching | kReloadAware},
      {"conda", kCaching | kReloadAware},
      {"terraform", kRewritesLinks | kRepositoryPath | kPublishTime},
      {"vscode-extension", kRewritesLinks | kMethodAware | kPublishTime},
  };
  auto table = DefaultHandlers();
  std::vector<std::string> keys;
  for (const auto& [key, handler] : table) keys.push_back(key);
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.key);
  std::sort(keys.begin(), keys.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(table.count(c.key));
    const firewall::Transformer* h = table.at(c.key).get();
    ASSERT_NE(h, nullptr);
    unsigned got = 0;
    if (firewall::handler_cast<firewall::DownloadLinkRewriter>(h)) got |= kRewritesLinks;
    if (firewall::handler_cast<firewall::MethodAware>(h)) got |= kMethodAware;
    if (firewall::handler_cast<firewall::CachingTransformer>(h)) got |= kCaching;
    if (firewall::handler_cast<firewall::PackageDownloadTransformer>(h)) got |= kPackageDownload;
    if (firewall::handler_cast<firewall::QualifyingTransformer>(h)) got |= kQualifying;
    if (firewall::handler_cast<firewall::ReloadAware>(h)) got |= kReloadAware;
    if (firewall::handler_cast<firewall::RepositoryPathReader>(h)) got |= kRepositoryPath;
    if (firewall::handler_cast<firewall::TrustUser>(h)) got |= kTrustUser;
    if (firewall::handler_cast<firewall::PublishTimeResolver>(h)) got |= kPublishTime;
    if (firewall::handler_cast<firewall::PathGuard>(h)) got |= kPathGuard;
    EXPECT_EQ(got, c.capabilities);
  }
  // Each call builds its own table: the service may equip its handlers.
  EXPECT_NE(DefaultHandlers().at("npm"), table.at("npm"));
}

// Mode "hide" only softens preflight: in manifests a denied version is
// treated as in mode "normal" (npm and Cargo mark it, RubyGems removes it).
TEST(DefaultHandlers, HideModeStillMarksDeniedVersionsInManifests) {
  const std::string rules = R"(id: rs
rules:
  - id: deny-one
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/demo@1.0.0
      - purl: pkg:cargo/demo@1.0.0
      - purl: pkg:gem/demo@1.0.0
)";
  struct Case {
    std::string key, path, contentType, body, want, purl, effect;
  };
  const std::vector<Case> cases = {
      {"npm", "/demo", "application/json",
       R"({"name":"demo","dist-tags":{"latest":"1.0.0"},"versions":{"0.9.0":{},"1.0.0":{}}})",
       R"({"name":"demo","dist-tags":{"latest":"0.9.0"},"versions":{"0.9.0":{},"1.0.0":{}}})", "pkg:npm/demo@1.0.0",
       "flagged"},
      {"cargo", "/de/mo/demo", "", "{\"name\":\"demo\",\"vers\":\"0.9.0\"}\n{\"name\":\"demo\",\"vers\":\"1.0.0\"}\n",
       "{\"name\":\"demo\",\"vers\":\"0.9.0\"}\n{\"name\":\"demo\",\"vers\":\"1.0.0\",\"yanked\":true}\n",
       "pkg:cargo/demo@1.0.0", "flagged"},
      {"gem", "/info/demo", "", "---\n0.9.0 |a\n1.0.0 |b\n", "---\n0.9.0 |a\n", "pkg:gem/demo@1.0.0", "dropped"},
  };
  auto table = DefaultHandlers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing::Context t({rules}, {.mode = "hide"}, c.key);
    t.ctx.JSONCodec = &jsoncodec::Jsonmap();
    auto r = testing::responseFor(c.path, c.contentType);
    EXPECT_EQ(table.at(c.key)->TransformManifest(c.body, r, t.ctx), c.want);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(t.effectOf(c.purl), c.effect);
  }
}

}  // namespace
}  // namespace harbell::sentrel::ecosystem
