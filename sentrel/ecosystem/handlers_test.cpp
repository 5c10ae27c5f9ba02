#include "sentrel/ecosystem/handlers.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace harbell::sentrel::ecosystem
