#include "sentrel/vers/version_order.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "src/base/format.h"

namespace harbell::sentrel::vers {
namespace {

nlohmann::json load(const std::string& name) {
  std::ifstream in("testdata/vers-suite/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

// Runs the public comparison and equality cases of one scheme, except the
// pairs listed in skip.
void run_public_cases(const std::string& file, const std::set<std::pair<std::string, std::string>>& skip = {}) {
  auto doc = load(file);
  int n = 0;
  for (const auto& t : doc["tests"]) {
    const std::string scheme = t["input"]["input_scheme"];
    const VersionOrder* o = find_order(scheme);
    ASSERT_NE(o, nullptr) << scheme;
    const std::string a = t["input"]["versions"][0], b = t["input"]["versions"][1];
    if (skip.count({a, b}) > 0) continue;
    if (t["test_type"] == "equality") {
      EXPECT_EQ(o->compare(a, b) == 0, t["expected_output"].get<bool>()) << a << " == " << b;
    } else {
      // The expected output lists the two versions in ascending order (as
      // written, or in another spelling of the same version).
      int c = o->compare(a, b);
      const std::string first = t["expected_output"][0];
      bool a_first = o->compare(first, a) == 0 && (first == a || o->compare(first, b) != 0);
      EXPECT_EQ(c < 0, a_first) << a << " vs " << b;
      EXPECT_NE(c, 0) << a << " vs " << b;
      EXPECT_EQ(o->compare(b, a), -c) << a << " vs " << b;
    }
    ++n;
  }
  EXPECT_GT(n, 0);
}

TEST(VersionOrderTest, PublicMavenCases) {
  // Maven 3.8.7 reads a qualifier after a dot as one after a dash (2.0.a is
  // 2-a), and Maven itself is the reference here; these public cases follow
  // the older reading. The e2e cross-check runs Maven's own class.
  run_public_cases("maven_version_cmp_test.json", {{"2-1", "2.0.a"}, {"2-1", "2.0.0.a"}, {"2.0.0.a", "2.0.a"}});
  EXPECT_EQ(compare_maven("2.0.a", "2.0.0.a"), 0);
  EXPECT_GT(compare_maven("2-1", "2.0.a"), 0);
}
TEST(VersionOrderTest, PublicNuGetCases) { run_public_cases("nuget_version_cmp_test.json"); }
TEST(VersionOrderTest, PublicLexicographicCases) { run_public_cases("lexicographic-test.json"); }

struct Ordered {
  const char* scheme;
  std::vector<const char*> ascending;  // strictly ascending
};

// Lists in ascending order; every earlier entry sorts before every later one.
TEST(VersionOrderTest, AscendingLists) {
  const Ordered lists[] = {
      {"npm", {"0.0.1", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
               "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.10.0", "2.0.0"}},
      {"cargo", {"0.9.9", "1.0.0-rc.1", "1.0.0", "1.2.3"}},
      {"pypi", {"1.0.dev0", "1.0a1.dev1", "1.0a1", "1.0b2", "1.0rc1", "1.0", "1.0+local.1", "1.0.post1.dev0",
                "1.0.post1", "1.1", "1!0.1"}},
      {"maven", {"1-alpha", "1-beta", "1-milestone", "1-rc", "1-snapshot", "1", "1-sp", "1-abc", "1.1"}},
      {"nuget", {"1.0.0-alpha", "1.0.0-Beta", "1.0.0", "1.0.0.1", "1.0.1"}},
      {"gem", {"1.0.a", "1.0.b1", "1.0.pre", "1.0", "1.0.1", "1.10"}},
      {"golang", {"not-a-version", "v0.0.0-20200101000000-abcdef123456", "v0.1.0", "v1.0.0-rc.1", "v1.0.0",
                  "v1.2.0", "v2.0.0"}},
      {"rpm", {"1.0~rc1-1", "1.0-1", "1.0-2", "1.0^git1-1", "1.0a-1", "1.1-1", "1:0.1-1"}},
      {"deb", {"1.0~rc1", "1.0", "1.0-1", "1.0+b1", "1.0.1", "1:0.1"}},
      {"generic", {"1.0.0-rc.1", "1.0.0", "1.2", "1.10.0"}},
  };
  for (const auto& l : lists) {
    const VersionOrder* o = find_order(l.scheme);
    ASSERT_NE(o, nullptr) << l.scheme;
    for (size_t i = 0; i < l.ascending.size(); ++i) {
      for (size_t j = 0; j < l.ascending.size(); ++j) {
        int c = o->compare(l.ascending[i], l.ascending[j]);
        int want = i < j ? -1 : (i > j ? 1 : 0);
        EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), want) << l.scheme << ": " << l.ascending[i] << " vs " << l.ascending[j];
      }
    }
  }
}

TEST(VersionOrderTest, EqualSpellings) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"npm", "v1.2.3", "1.2.3"},          {"npm", "1.2.3+build.1", "1.2.3"},
      {"pypi", "1.0", "1.0.0"},            {"pypi", "1.0ALPHA1", "1.0a1"},
      {"pypi", "1.0-1", "1.0.post1"},      {"pypi", "v1.0.c2", "1.0rc2"},
      {"maven", "1.0", "1"},               {"maven", "1-ga", "1"},
      {"maven", "1.0.0-final", "1"},       {"maven", "1cr1", "1-rc-1"},
      {"nuget", "1.0", "1.0.0.0"},         {"gem", "1.0.0", "1"},
      {"golang", "v1.2", "v1.2.0"},        {"golang", "v1.0.0+incompatible", "v1.0.0"},
      {"rpm", "0:1.0-1", "1.0-1"},         {"deb", "0:1.0-1", "1.0-1"},
      {"deb", "1.00", "1.0"},              {"generic", "v1.2", "1.2.0"},
  };
  for (const auto& [scheme, a, b] : cases) {
    EXPECT_EQ(find_order(scheme)->compare(a, b), 0) << scheme << ": " << a << " vs " << b;
  }
}

TEST(VersionOrderTest, SchemeNames) {
  for (const char* s : {"npm", "NPM", "cargo", "pypi", "maven", "nuget", "gem", "golang", "go", "Go", "rpm", "deb",
                        "generic", "semver", "lexicographic"}) {
    EXPECT_NE(find_order(s), nullptr) << s;
  }
  for (const char* s : {"", "conan", "datetime", "alpine", "x"}) EXPECT_EQ(find_order(s), nullptr) << s;
}

TEST(VersionOrderTest, NormalizeGeneric) {
  std::string out;
  const std::pair<const char*, const char*> ok[] = {
      {"1.2.3", "1.2.3"}, {"1.2", "1.2.0"}, {"v1", "1.0.0"}, {"1.0.0-rc.1", "1.0.0-rc.1"}, {"2024.01", "2024.1.0"}};
  for (const auto& [in, want] : ok) {
    ASSERT_TRUE(normalize_generic(in, out)) << in;
    EXPECT_EQ(out, want);
  }
  for (const char* bad : {"", "1.2.3.4", "abc", "1.0a1", "1:2.0", "1..2"}) EXPECT_FALSE(normalize_generic(bad, out)) << bad;
}

TEST(VersionOrderTest, InvalidVersionsStillOrderTotally) {
  // Texts the scheme cannot read fall back and never compare equal unless
  // they are the same text.
  for (const char* s : {"npm", "pypi", "nuget", "gem", "golang", "cargo"}) {
    const VersionOrder* o = find_order(s);
    EXPECT_NE(o->compare("foo", "bar"), 0) << s;
    EXPECT_EQ(o->compare("foo", "foo"), 0) << s;
    EXPECT_EQ(o->compare("foo", "bar"), -o->compare("bar", "foo")) << s;
  }
}

TEST(VersionOrderTest, ControlBytesNeverMakeTheOrderCyclic) {
  // Texts holding control bytes are invalid in every scheme and must leave
  // each order transitive (dpkg and rpm, for one, read NUL as the end).
  const std::vector<std::string> texts = {std::string("1~.\x0e."), "000.-", std::string("\0\0\0+0", 5),
                                          std::string(".0\x84\xde.5!3"), "1.0", "1.0-1", "2:0.1", "1.0\x01",
                                          std::string("1\0" "2", 3), std::string("\x01\x7f" "0"), ".0a0", ".0"};
  for (const char* s : {"deb", "rpm", "maven", "npm", "pypi", "nuget", "gem", "golang", "generic"}) {
    const VersionOrder* o = find_order(s);
    for (const auto& a : texts) {
      for (const auto& b : texts) {
        ASSERT_EQ(o->compare(a, b), -o->compare(b, a)) << s;
        for (const auto& c : texts) {
          if (o->compare(a, b) <= 0 && o->compare(b, c) <= 0) {
            EXPECT_LE(o->compare(a, c), 0) << s << ": " << quote(a) << " " << quote(b) << " " << quote(c);
          }
        }
      }
    }
    EXPECT_FALSE(o->valid(std::string("1.0\0", 4))) << s;
    EXPECT_FALSE(o->valid("1.0\x01")) << s;
  }
}

}  // namespace
}  // namespace harbell::sentrel::vers
