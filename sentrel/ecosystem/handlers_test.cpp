#include "sentrel/ecosystem/handlers.h"

#include <gtest/gtest.h>

#include "sentrel/ecosystem/ecosystem_test_util.h"

namespace harbell::sentrel::ecosystem {
namespace {

TEST(DefaultHandlers, EveryKeyHasAHandlerWithItsCapabilities) {
  auto table = DefaultHandlers();
  struct Case {
    std::string key;
    bool rewritesLinks;
  };
  for (const auto& c : std::vector<Case>{{"npm", true}, {"cargo", false}, {"gem", false}}) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(table.count(c.key));
    const firewall::Transformer* h = table.at(c.key).get();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(firewall::handler_cast<firewall::DownloadLinkRewriter>(h) != nullptr, c.rewritesLinks);
    EXPECT_EQ(firewall::handler_cast<firewall::MethodAware>(h), nullptr);
    EXPECT_EQ(firewall::handler_cast<firewall::CachingTransformer>(h), nullptr);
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
