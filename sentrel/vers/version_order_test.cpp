#include "sentrel/vers/version_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <nlohmann/json.hpp>

#include "base/format.h"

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
// Dotted numbers are compared without building Maven's item lists: they
// compare as the general reading compares them, which "-ga" (read as no
// qualifier) sends them through, for trailing, inner and leading zeros,
// numbers past 64 bits and lists of other lengths.
TEST(VersionOrderTest, MavenDottedNumbersCompareAsTheirItemLists) {
  struct Case {
    const char *a, *b;
    int want;
  };
  const Case cases[] = {
      {"1", "1.0.0", 0},       {"1.0", "1", 0},          {"2.11.0", "2.0", 1},       {"2.11", "2.9", 1},
      {"1.0.1", "1.0.0.1", 1}, {"1.0.0.1", "1", 1},      {"01.002", "1.2", 0},       {"0", "0.0.0", 0},
      {"0", "0.0.1", -1},      {"3.0", "3.0.0.0.0.1", -1}, {"10", "9.99.99", 1},      {"1.10", "1.9", 1},
      {"18446744073709551616", "18446744073709551615", 1},  {"1.000000000000000000000001", "1.1", 0},
      {"1.2.3", "1.2.3", 0},   {"7", "7.0.0.0.0.0.0.0.0.0.0.0", 0},
  };
  for (const auto& c : cases) {
    const std::string a = c.a, b = c.b;
    EXPECT_EQ(compare_maven(a, b), c.want) << a << " vs " << b;
    EXPECT_EQ(compare_maven(b, a), -c.want) << a << " vs " << b;
    EXPECT_EQ(compare_maven(a + "-ga", b + "-ga"), c.want) << a << " vs " << b;
    EXPECT_EQ(compare_maven(a + "-ga", b), c.want) << a << " vs " << b;
  }
  // Texts that are not dotted numbers alone keep the general reading.
  EXPECT_EQ(compare_maven("1..2", "1.0.2"), 0);
  EXPECT_EQ(compare_maven("1.", "1"), 0);
  EXPECT_LT(compare_maven("1.0-SNAPSHOT", "1.0"), 0);
  EXPECT_GT(compare_maven("1.0.1", "1.0-SNAPSHOT"), 0);
  // Dotted numbers nested deeper than Maven is read here stay with the texts
  // it cannot read, below every version, so the order keeps no cycle.
  std::string deep = "3";
  for (int i = 0; i < 300; ++i) deep += ".0";
  EXPECT_LT(compare_maven(deep, "2"), 0);
  EXPECT_LT(compare_maven(deep, "1-x"), 0);
  EXPECT_GT(compare_maven("2", "1-x"), 0);
  EXPECT_LT(compare_maven("2" + deep.substr(1), "2"), 0);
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
      {"generic", {"alpha", "0-r.snapshot", "0", "0+^", "1.0.0-rc.1", "1.0.0", "1.0.0.1", "1.0.0a", "1.2", "1.10.0"}},
      {"hex", {"not-semver", "0.1.0", "1.0.0-alpha", "1.0.0-rc.1", "1.0.0", "1.10.0"}},
      {"conda", {"0.4.1.rc", "0.4.1", "0.5a1", "0.5b3", "0.5C1", "0.5", "0.9.6", "0.960923", "1.0", "1.1dev1", "1.1_",
                 "1.1a1", "1.1.0dev1", "1.1.a1", "1.1.0rc1", "1.1.0", "1.1.0post1", "1.1post1", "1996.07.12",
                 "1!0.4.1", "1!3.1.1.6", "2!0.4.1"}},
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
      {"hex", "1.0.0+build.7", "1.0.0"},   {"conda", "0.4", "0.4.0"},
      {"conda", "0.4.1.rc", "0.4.1.RC"},   {"conda", "1.1.0dev1", "1.1.dev1"},
      {"conda", "1.1.0", "1.1"},           {"conda", "1.1.0post1", "1.1.post1"},
      {"conda", "1.0-1", "1.0_1"},
  };
  for (const auto& [scheme, a, b] : cases) {
    EXPECT_EQ(find_order(scheme)->compare(a, b), 0) << scheme << ": " << a << " vs " << b;
  }
}

TEST(VersionOrderTest, SchemeNames) {
  for (const char* s : {"npm", "NPM", "cargo", "pypi", "maven", "nuget", "gem", "golang", "go", "Go", "rpm", "deb",
                        "generic", "semver", "lexicographic", "hex", "conda"}) {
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
  for (const char* s : {"deb", "rpm", "maven", "npm", "pypi", "nuget", "gem", "golang", "generic", "hex", "conda"}) {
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

// Every order must be a strict weak order over any texts, read or not:
// sorting, range bounds and canonical texts all assume it. The texts are
// generated from a fixed seed out of the pieces versions are made of, so most
// are malformed in some scheme.
TEST(VersionOrderTest, EveryOrderIsAStrictWeakOrder) {
  const char* pieces[] = {"0", "1", "2", "10", "01", ".", "-", "+", "_", "~", "^", ":", "!", "v", "V", "a", "b",
                          "rc", "RC", "dev", "post", "pre", "alpha", "snapshot", "final", "*", "r", "x"};
  uint64_t state = 1;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  std::vector<std::string> texts = {"0-r.snapshot", "0", "0+^", "1.0.0", "1.0", "v1.0.0", "1!1.0", "1.0.0-rc.1", ""};
  while (texts.size() < 140) {
    std::string t;
    size_t n = 1 + next() % 6;
    for (size_t i = 0; i < n; ++i) t += pieces[next() % std::size(pieces)];
    texts.push_back(t);
  }
  auto sgn = [](int v) { return (v > 0) - (v < 0); };
  for (const char* s : {"npm", "cargo", "semver", "pypi", "nuget", "gem", "golang", "rpm", "deb", "hex", "conda",
                        "generic", "lexicographic", "maven"}) {
    const VersionOrder* o = find_order(s);
    ASSERT_NE(o, nullptr) << s;
    const size_t n = texts.size();
    std::vector<int> cmp(n * n);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) cmp[i * n + j] = sgn(o->compare(texts[i], texts[j]));
    }
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        ASSERT_EQ(cmp[i * n + j], -cmp[j * n + i]) << s << ": " << quote(texts[i]) << " vs " << quote(texts[j]);
      }
    }
    // Maven keeps the order of its reference implementation, which is not
    // transitive on every malformed text; only its antisymmetry is required.
    if (std::string_view(s) == "maven") continue;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (cmp[i * n + j] > 0) continue;
        for (size_t k = 0; k < n; ++k) {
          if (cmp[j * n + k] > 0) continue;
          ASSERT_LE(cmp[i * n + k], 0) << s << ": " << quote(texts[i]) << " <= " << quote(texts[j]) << " <= "
                                       << quote(texts[k]);
          if (cmp[i * n + j] < 0 || cmp[j * n + k] < 0) {
            ASSERT_LT(cmp[i * n + k], 0) << s << ": " << quote(texts[i]) << " < " << quote(texts[j]) << " <= "
                                         << quote(texts[k]);
          }
        }
      }
    }
  }
}

// Texts made only of digits and dots are read in one short pass; with a
// build label they are read in full, and a build label changes neither a
// version's validity, nor its order among valid ones, nor (being below '.'
// and every digit) the byte order of invalid ones. So every such text must
// answer alike both ways, in every order that reads semantic versions. The
// generic order's comparison of three integers is checked against the
// digit-run comparison of npm's full reading of the normalised texts, with
// runs on both sides of 19 digits, where the integers stop fitting.
TEST(VersionOrderTest, ReleaseFormsReadAsTheFullReadingReadsThem) {
  const char* pieces[] = {"0", "1", "2", "9", "10", "01", "00", "007", ".", ".", "v", "9999999999999999999",
                          "18446744073709551615", "18446744073709551616", "0000000000000000000001", "123456789012"};
  uint64_t state = 7;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  std::vector<std::string> texts = {"", ".", "1", "1.2", "1.2.3", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "0.0.0",
                                    "1..3", "1.2.", ".1.2", "v1.2.3", "V1.2.3", "1.0.4500", "1.0.4499", "9.2.3",
                                    "10.2.3", "1.9.0", "1.10.0", "1.2.9", "1.2.10"};
  while (texts.size() < 160) {
    std::string t;
    if (texts.size() % 3 == 0) {
      // Three numbers of one to twenty-one digits.
      for (int i = 0; i < 3; ++i) {
        if (i > 0) t += '.';
        const size_t width = 1 + (next() % 4 == 0 ? next() % 21 : next() % 3);
        for (size_t d = 0; d < width; ++d) t += static_cast<char>('0' + next() % 10);
      }
    } else {
      size_t n = 1 + next() % 6;
      for (size_t i = 0; i < n; ++i) t += pieces[next() % std::size(pieces)];
    }
    texts.push_back(t);
  }
  auto sgn = [](int v) { return (v > 0) - (v < 0); };
  // Go's reading is left out: it always reads in full, and refuses a build
  // label on a short form. The generic order's texts that are no semantic
  // version compare as text, build label and all; its versions are checked
  // below.
  for (const char* s : {"npm", "cargo", "semver", "hex"}) {
    SCOPED_TRACE(s);
    const VersionOrder* o = find_order(s);
    ASSERT_NE(o, nullptr);
    for (const std::string& a : texts) {
      EXPECT_EQ(o->valid(a), o->valid(a + "+b")) << quote(a);
      for (const std::string& b : texts) {
        ASSERT_EQ(sgn(o->compare(a, b)), sgn(o->compare(a + "+b", b + "+b"))) << quote(a) << " vs " << quote(b);
      }
    }
  }
  std::vector<std::string> normal(texts.size());
  std::vector<bool> semver(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string full;
    semver[i] = normalize_generic(texts[i] + "+b", full);
    EXPECT_EQ(normalize_generic(texts[i], normal[i]), semver[i]) << quote(texts[i]);
    if (semver[i]) EXPECT_EQ(normal[i] + "+b", full) << quote(texts[i]);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!semver[i]) continue;
    const GenericVersion x(texts[i]);
    for (size_t j = 0; j < texts.size(); ++j) {
      if (!semver[j]) continue;
      ASSERT_EQ(sgn(x.compare(GenericVersion(texts[j]))), sgn(compare_semver(normal[i] + "+b", normal[j] + "+b")))
          << quote(texts[i]) << " vs " << quote(texts[j]);
    }
  }
}

// A search of sorted texts finds what comparing the version with each text
// in turn finds, in every order; PyPI's and the generic one read the
// version only once.
TEST(VersionOrderTest, SearchesFindWhatComparingEachTextFinds) {
  const char* pieces[] = {"0", "1", "2", "10", "01", ".", "-", "+", "_", "!", "v", "a", "b", "rc", "dev", "post",
                          "local", "x"};
  uint64_t state = 7;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  std::vector<std::string> texts = {"1.0",     "1.0.0",     "1.0+cpu", "1.0+CPU.1", "1!1.0", "1.0rc1", "1.0.post1",
                                    "1.0.dev0", "v1.0",      " 1.0 ",   "1.0\x01",  "",      "bad text",
                                    std::string(5000, '1'), "1.2.3-rc.1", "1.2.3-rc.1+b", "V1.0",
                                    "18446744073709551616.0", "1.0.0.0.1"};
  while (texts.size() < 120) {
    std::string t;
    for (size_t i = 0, n = 1 + next() % 5; i < n; ++i) t += pieces[next() % std::size(pieces)];
    texts.push_back(t);
  }
  for (const char* s : {"pypi", "npm", "generic", "conda", "maven"}) {
    const VersionOrder* o = find_order(s);
    ASSERT_NE(o, nullptr) << s;
    // Each text once, and a few twice, as an index holds several rules on
    // one version.
    std::vector<std::string> sorted = texts;
    for (size_t i = 0; i < texts.size(); i += 7) sorted.push_back(texts[i]);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const std::string& a, const std::string& b) { return o->compare(a, b) < 0; });
    const std::function<std::string_view(size_t)> at = [&](size_t i) -> std::string_view { return sorted[i]; };
    for (const std::string& want : texts) {
      // The search an index made before: halving up to the first text that
      // does not sort before the version, then one by one.
      const size_t lo = static_cast<size_t>(
          std::partition_point(sorted.begin(), sorted.end(),
                               [&](const std::string& t) { return o->compare(t, want) < 0; }) -
          sorted.begin());
      size_t hi = lo;
      while (hi < sorted.size() && o->compare(want, sorted[hi]) >= 0) ++hi;
      EXPECT_EQ(o->equal_range(want, sorted.size(), at), std::make_pair(lo, hi)) << s << ": " << quote(want);
    }
    EXPECT_EQ(o->equal_range("1.0", 0, at), std::make_pair(size_t{0}, size_t{0})) << s;
  }
}

// Each "-" nests a list in Maven's reading; a long enough text must neither
// exhaust the stack when compared nor when freed.
TEST(VersionOrderTest, DeeplyNestedMavenTextsAreSafe) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "1-";
  deep += "1";
  const VersionOrder* o = find_order("maven");
  EXPECT_FALSE(o->valid(deep));
  EXPECT_LT(o->compare(deep, "1.0"), 0);
  EXPECT_EQ(o->compare(deep, deep), 0);
  std::string fine;
  for (int i = 0; i < 100; ++i) fine += "1-";
  fine += "1";
  EXPECT_TRUE(o->valid(fine));
  EXPECT_GT(o->compare(fine, "1"), 0);
}

}  // namespace
}  // namespace harbell::sentrel::vers
