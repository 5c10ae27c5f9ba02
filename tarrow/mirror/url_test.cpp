#include "tarrow/mirror/url.h"

#include <gtest/gtest.h>

#include "tarrow/mirror/manager.h"

namespace harbell::tarrow::mirror {
namespace {

TEST(UrlTest, RedactsUserInformationAndQuery) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"https://user:secret@git.example.com/acme/tool.git", "https://git.example.com/acme/tool.git"},
      {"https://token@git.example.com:8443/a", "https://git.example.com:8443/a"},
      {"http://h/a?access_token=abc", "http://h/a"},
      {"not a url", "[unparsable url]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.raw), c.want) << c.raw;
}

TEST(UrlTest, ClonesOnlyBelowARemote) {
  struct Case {
    const char* target;
    const char* remote;
    bool below;
  } cases[] = {
      {"https://github.com/acme/tool.git", "https://github.com", true},
      {"https://github.com:443/acme/tool.git", "https://github.com/", true},
      {"https://GitHub.com/acme/tool.git", "https://github.com", true},
      {"http://github.com/acme/tool.git", "https://github.com", false},
      {"https://github.com.evil.test/acme/tool.git", "https://github.com", false},
      {"https://github.com:8443/acme/tool.git", "https://github.com", false},
      {"https://git.test/mirrors/acme/x.git", "https://git.test/mirrors", true},
      {"https://git.test/mirrorsx/acme/x.git", "https://git.test/mirrors", false},
      {"https://git.test/mirrors/../other/x.git", "https://git.test/mirrors", false},
      {"https://git.test/mirrors/%2e%2e/other/x.git", "https://git.test/mirrors", false},
  };
  for (const auto& c : cases) {
    auto t = parse_url(c.target);
    auto r = parse_url(c.remote);
    ASSERT_TRUE(t && r) << c.target;
    EXPECT_EQ(is_below(*t, *r), c.below) << c.target << " below " << c.remote;
  }
}

TEST(UrlTest, RefusesMalformedUrls) {
  for (const char* raw : {"", "github.com/a", "https://", "https://h:99999/a", "https://h/a b", "https://h/a\n", "https://[::1/a"}) {
    EXPECT_FALSE(parse_url(raw)) << raw;
  }
  auto u = parse_url("http://[::1]:8080/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host_port(), "[::1]:8080");
}

TEST(StoragePathTest, RefusesPathsLeavingTheStorageFolder) {
  struct Case {
    const char* host;
    const char* org;
    const char* name;
    bool ok;
  } cases[] = {
      {"h", "o", "n.git", true},
      {"h", "", "n.git", true},
      {"h", "a/b", "n.git", true},
      {"h", "a/..", "n.git", true},
      {"h", "../..", "n.git", false},
      {"h", "..", "../n.git", false},
      {"h", "/abs", "n.git", true},  // joined as h//abs: stays inside
      {"h", "o", "..", true},
      {"h", "..", "..", false},
  };
  for (const auto& c : cases) {
    auto st = validateStoragePath(c.host, c.org, c.name);
    EXPECT_EQ(bool(st), c.ok) << c.host << "/" << c.org << "/" << c.name;
    if (!st) {
      EXPECT_NE(st.error().message().find("escapes storage directory"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace harbell::tarrow::mirror
