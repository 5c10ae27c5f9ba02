/*
 * Checks the matcher's three entry points from outside: match against a table of pattern, text and
 * expected result, validate against malformed and well-formed patterns, and has_meta against
 * literals and each special character. The tests share no state, so their order does not matter. A
 * failed table row or pattern prints itself and the loops carry on, except that ASSERT_FALSE ends
 * its test, since st.error() needs a failed status.
 */
#include "sentrel/glob/glob.h"

#include <gtest/gtest.h>

namespace harbell::sentrel::glob {
namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool want;
};

TEST(GlobTest, Matches) {
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"*", "", true},
      {"*", "lodash", true},
      {"*", "a/b", false},
      {"lodash*", "lodash", true},
      {"lodash*", "lodash.merge", true},
      {"lodash*", "xlodash", false},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy/c", false},
      {"a*b", "a/b", false},
      {"?", "a", true},
      {"?", "/", false},
      {"?", "é", true},
      {"??", "é", false},
      {"a?c", "abc", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\?b", "a?b", true},
      {"v3.*", "v3.19", true},
      {"@scope/*", "@scope/pkg", true},
      {"*x", "xxx", true},
      {"*.js", "a.b.js", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
  }
}

TEST(GlobTest, MalformedPatternsAreReportedAndMatchNothing) {
  for (const char* p : {"[", "[a", "[]", "[a-]", "[z-a]", "\\", "a\\", "x[^]", "*[", "[a-\\"}) {
    auto st = validate(p);
    ASSERT_FALSE(st) << p;
    EXPECT_TRUE(is(st.error(), kBadPattern)) << p;
    EXPECT_FALSE(match(p, "a")) << p;
    EXPECT_FALSE(match(p, "[")) << p;
  }
  // A malformed tail is found even when the text fails early.
  EXPECT_FALSE(validate("x*["));
  // The chunk "b" already fails on "a", so match gives up before it reaches the open "["; the
  // answer is still false.
  EXPECT_FALSE(match("b*[", "a"));
  for (const char* p : {"", "*", "a?b", "[a-z]*", "\\[", "v3.*"}) EXPECT_TRUE(validate(p)) << p;
}

// A backslash counts as special because an escaped pattern differs from the text it matches.
TEST(GlobTest, HasMeta) {
  EXPECT_FALSE(has_meta("lodash"));
  EXPECT_FALSE(has_meta("@scope/name"));
  EXPECT_TRUE(has_meta("lo*"));
  EXPECT_TRUE(has_meta("a?"));
  EXPECT_TRUE(has_meta("[ab]"));
  EXPECT_TRUE(has_meta("a\\b"));
}

}  // namespace
}  // namespace harbell::sentrel::glob
