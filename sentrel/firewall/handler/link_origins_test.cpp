#include "sentrel/firewall/handler/link_origins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace harbell::sentrel::firewall {
namespace {

// The engine keys an origin as "scheme://host:port", lower case, the port
// written out; a name in any other spelling would never match its key.
TEST(LinkOrigin, SpellsOriginsAsTheEngineKeysThem) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://files.example/packages/a-1.0.tar.gz", "https://files.example:443"},
      {"http://files.example/a", "http://files.example:80"},
      {"HTTPS://Files.Example:8443/a?x=1#sha256=00", "https://files.example:8443"},
      {"http://files.example:80/a", "http://files.example:80"},
      {"http://user:pass@files.example:9000/a", "http://files.example:9000"},
      {"http://203.0.113.9:8080/a", "http://203.0.113.9:8080"},
      // Forms the engine would not write the same way: never named.
      {"http://[2001:db8::1]:8080/a", ""},
      {"http://files%2Eexample/a", ""},
      {"http://files_example/a", ""},
      {"http://files.example:123456/a", ""},
      {"ftp://files.example/a", ""},
      {"/packages/a-1.0.tar.gz", ""},
      {"//files.example/a", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkOrigin(c.url), c.want) << c.url;
}

TEST(LinkOrigins, NamesEachOtherOriginOnceWithinTheBound) {
  LinkOrigins named("http://index.example:8080/");
  named.Add("http://index.example:8080/simple/x/a.whl");  // the remote's own
  named.Add("https://cdn.example/a.whl");
  named.Add("https://CDN.example:443/b.whl");
  named.Add("http://index.example:9090/c.whl");  // the remote's host, another port
  named.Add("not a url");
  EXPECT_EQ(named.origins(), (std::vector<std::string>{"https://cdn.example:443", "http://index.example:9090"}));

  http::Headers h;
  h.set(kLinkOriginsHeader, "http://stale.example:80");
  named.Write(h);
  EXPECT_EQ(h.values(kLinkOriginsHeader),
            (std::vector<std::string>{"https://cdn.example:443 http://index.example:9090"}));

  // None named: a header already there goes.
  LinkOrigins none("http://index.example:8080/");
  none.Write(h);
  EXPECT_FALSE(h.has(kLinkOriginsHeader));

  LinkOrigins many("http://index.example/");
  for (size_t i = 0; i < kMaxLinkOrigins + 4; ++i) many.Add("https://h" + std::to_string(i) + ".example/f");
  ASSERT_EQ(many.origins().size(), kMaxLinkOrigins);
  EXPECT_EQ(many.origins().back(), "https://h" + std::to_string(kMaxLinkOrigins - 1) + ".example:443");
}

// Add skips a link that begins as the last named one did up to the end of
// its authority: in every order of links that share such a beginning and
// differ after it, it names what naming each link's own origin would.
TEST(LinkOrigins, NamesWhatEachLinksOwnOriginWould) {
  const std::string links[] = {
      "https://cdn.example/a.whl",
      "https://cdn.example/a\x01.whl",
      "https://cdn.example/x@other.example/b.whl",
      "https://cdn.example?q=1/@other.example",
      "https://cdn.example#frag/@other.example",
      "https://cdn.example:443/c.whl",
      "https://cdn.example:4430/c.whl",
      "https://cdn.example",
      "https://cdn.example.evil/d.whl",
      "https://u@cdn.example/e.whl",
      "http://index.example:8080/f.whl",
      "HTTPS://cdn.example/g.whl",
      "https://cdn.example://h.example/",
      "https://[::1]/i.whl",
  };
  const std::string remote = "http://index.example:8080/";
  auto check = [&](const std::vector<std::string>& order) {
    LinkOrigins named(remote);
    std::vector<std::string> want;
    for (const auto& l : order) {
      named.Add(l);
      const std::string o = LinkOrigin(l);
      if (o.empty() || o == LinkOrigin(remote) || std::find(want.begin(), want.end(), o) != want.end()) continue;
      if (want.size() < kMaxLinkOrigins) want.push_back(o);
    }
    std::string text;
    for (const auto& l : order) text += l + " ";
    EXPECT_EQ(named.origins(), want) << text;
  };
  for (const auto& a : links) {
    for (const auto& b : links) {
      for (const auto& c : links) check({a, b, c});
    }
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall
