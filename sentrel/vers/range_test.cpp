/*
 * Checks parsing, canonical text and containment against JSON suites and hand-written tables. The
 * suite tests read their cases through load, run them through parse or parse_canonical and compare
 * the outcome with the recorded one. The remaining tests pin down how bounds merge into intervals,
 * which texts are refused and how single constraints are read. Where a parse result is
 * dereferenced in a loop, an ASSERT guards it first.
 */
#include "sentrel/vers/range.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace harbell::sentrel::vers {
namespace {

// The path is relative, so the tests must run from the directory that contains testdata. A file
// that cannot be opened is reported by name, but the function goes on and json::parse then throws
// on the empty input.
nlohmann::json load(const std::string& name) {
  std::ifstream in("testdata/vers-suite/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

TEST(RangeTest, PublicContainmentCases) {
  for (const char* file : {"npm_range_containment_test.json", "pypi_range_containment_test.json"}) {
    const auto doc = load(file);
    // Indexing a const json object requires the key to exist, so each suite file must have "tests"
    // at its top level.
    for (const auto& t : doc["tests"]) {
      const std::string text = t["input"]["vers"], version = t["input"]["version"];
      auto v = parse(text);
      // ASSERT leaves the whole test at the first text that fails to parse, since v could not be
      // dereferenced; a wrong containment answer below is only recorded and the loop goes on.
      ASSERT_TRUE(v) << text << ": " << v.error().message();
      EXPECT_EQ(v->range().contains(version), t["expected_output"].get<bool>()) << text << " contains " << version;
    }
  }
}

// The round trip through the lenient parse and to_string must give the recorded text, which covers
// sorting, removal of white space and escaping together.
TEST(RangeTest, PublicNormalisationCases) {
  const auto doc = load("pypi_range_validate_test.json");
  for (const auto& t : doc["tests"]) {
    auto v = parse(t["input"].get<std::string>());
    ASSERT_TRUE(v) << t["input"];
    EXPECT_EQ(v->to_string(), t["expected_output"].get<std::string>());
  }
}

TEST(RangeTest, PublicCanonicalParseCases) {
  int ran = 0;
  const auto doc = load("vers_canonical_parse_test.json");
  for (const auto& t : doc["tests"]) {
    const std::string in = t["input"];
    // Only the schemes with a version order here; the datetime cases need a
    // scheme the firewall does not use.
    if (in.rfind("vers:datetime/", 0) == 0) continue;
    auto v = parse_canonical(in);
    // The key is optional in a case, so value supplies false where it is absent.
    if (t.value("expected_failure", false)) {
      ASSERT_FALSE(v) << in;
      // Messages are compared word for word, so rewording an error in the parser can break this
      // test.
      EXPECT_EQ(v.error().message(), t["expected_message"].get<std::string>()) << in;
    } else {
      ASSERT_TRUE(v) << in << ": " << v.error().message();
      EXPECT_EQ(v->scheme, t["expected_output"]["scheme"].get<std::string>());
      const auto& want = t["expected_output"]["version_constraints"];
      // The sizes must agree before the loop indexes both lists with the same i.
      ASSERT_EQ(v->constraints.size(), want.size()) << in;
      for (size_t i = 0; i < want.size(); ++i) {
        // Each expected constraint is a pair of comparator text and version. A bare version must
        // appear as "=", and the version is compared in its decoded form.
        EXPECT_EQ(comparator_text(v->constraints[i].op), want[i][0].get<std::string>()) << in;
        EXPECT_EQ(v->constraints[i].version, want[i][1].get<std::string>()) << in;
      }
    }
    ++ran;
  }
  // Guards against a suite that is empty or almost wholly skipped, which would otherwise pass
  // without checking anything.
  EXPECT_GT(ran, 5);
}

TEST(RangeTest, Containment) {
  struct Case {
    const char* range;
    const char* version;
    bool want;
  };
  // The answers follow each scheme's order alone: "2.0.0-rc.1" sorts before "2.0.0", so "<2.0.0"
  // holds it. For deb, "1:1.0" has epoch 1 and outranks "1.5", whose epoch is 0.
  const Case cases[] = {
      {"vers:npm/>=1.0.0|<2.0.0", "1.5.0", true},
      {"vers:npm/>=1.0.0|<2.0.0", "2.0.0", false},
      {"vers:npm/>=1.0.0|<2.0.0", "2.0.0-rc.1", true},
      {"vers:npm/<2.0.0|>=1.0.0", "1.0.0", true},  // sorted on parse
      {"vers:npm/<1.0.0|>=2.0.0", "1.5.0", false},
      {"vers:npm/<1.0.0|>=2.0.0", "0.1.0", true},
      {"vers:npm/<1.0.0|>=2.0.0", "3.0.0", true},
      {"vers:npm/>1.0.0|!=1.5.0", "1.5.0", false},
      {"vers:npm/>1.0.0|!=1.5.0", "1.6.0", true},
      {"vers:npm/1.2.3", "1.2.3", true},
      {"vers:npm/1.2.3", "1.2.4", false},
      {"vers:npm/*", "0.0.1-anything", true},
      {"vers:pypi/>=1.0|<2.0", "1.5.post1", true},
      {"vers:pypi/<1.0", "1.0rc1", true},
      {"vers:maven/>=1.0|<2.0", "2.0-SNAPSHOT", true},
      {"vers:maven/>=1.0|<2.0", "2.0", false},
      {"vers:deb/>=1:1.0", "1.5", false},
      {"vers:rpm/<=1.0-1", "1.0~rc1-1", true},
      {"vers:golang/>=v1.2.0", "v1.3.0", true},
      {"vers:golang/>=v1.2.0", "garbage", false},
      {"vers:gem/>=1.0|<1.1", "1.1.a", true},
      {"vers:nuget/>=1.0.0", "1.0.0-BETA", false},
      {"vers:npm/1.0%7C0", "1.0|0", true},
      // Runs of one side mean the widest bound of the run.
      {"vers:npm/>=1.0.0|>=1.2.0|<2.0.0", "1.1.0", true},
      {"vers:npm/>=1.0.0|>=1.2.0|<2.0.0", "0.9.0", false},
      {"vers:npm/<1.0.0|<2.0.0", "1.5.0", true},
      {"vers:npm/<1.0.0|<2.0.0", "2.0.0", false},
      {"vers:npm/<1.0.0|<=1.0.0", "1.0.0", true},
      {"vers:npm/>1.0.0|>=1.0.0", "1.0.0", true},
      {"vers:npm/>=1.0.0|>=1.0.0|<2.0.0", "1.0.0", true},
      {"vers:npm/>=1.0.0|<1.5.0|<2.0.0|>=3.0.0", "1.7.0", true},
      {"vers:npm/>=1.0.0|<1.5.0|<2.0.0|>=3.0.0", "2.5.0", false},
      {"vers:npm/>=1.0.0|<1.5.0|<2.0.0|>=3.0.0", "3.1.0", true},
      // One version on both sides means the same set in either order.
      {"vers:npm/>1.0.0|<1.0.0", "0.5.0", true},
      {"vers:npm/>1.0.0|<1.0.0", "1.5.0", true},
      {"vers:npm/>1.0.0|<1.0.0", "1.0.0", false},
      {"vers:npm/<1.0.0|>1.0.0", "0.5.0", true},
      {"vers:npm/<1.0.0|>1.0.0", "1.5.0", true},
      {"vers:npm/<1.0.0|>1.0.0", "1.0.0", false},
      // A PyPI bound without a local label reads a candidate's label away
      // where pip does: "=", "!=" and the inclusive bounds.
      {"vers:pypi/2.0rc1", "2.0rc1+local", true},
      {"vers:pypi/<=2.0rc1", "2.0rc1+local", true},
      {"vers:pypi/>=1.0|<=2.0", "2.0+cu118", true},
      {"vers:pypi/>=1.0|!=2.0", "2.0+cu118", false},
      {"vers:pypi/<2.0", "2.0+cu118", false},
      {"vers:pypi/2.0+cpu", "2.0+cu118", false},
      {"vers:pypi/<=2.0+a", "2.0+b", false},
  };
  for (const auto& c : cases) {
    auto v = parse(c.range);
    ASSERT_TRUE(v) << c.range << ": " << v.error().message();
    EXPECT_EQ(v->range().contains(c.version), c.want) << c.range << " contains " << c.version;
  }
}

TEST(RangeTest, Intervals) {
  // After sorting, the bounds are <=1.0.0, >3.0.0, <4.0.0 and >=5.0.0, which make three intervals:
  // up to 1.0.0, between 3.0.0 and 4.0.0, and from 5.0.0 up. The exact 2.0.0 adds the fourth, and
  // 3.5.0 goes to the excluded list without splitting an interval.
  auto v = parse("vers:npm/<=1.0.0|2.0.0|>3.0.0|<4.0.0|!=3.5.0|>=5.0.0");
  ASSERT_TRUE(v);
  auto r = v->range();
  EXPECT_EQ(r.scheme(), "npm");
  ASSERT_EQ(r.intervals().size(), 4u);
  EXPECT_EQ(r.intervals()[0].lower, "2.0.0");  // the point interval comes first
  EXPECT_TRUE(r.intervals()[1].lower.empty());
  EXPECT_EQ(r.intervals()[1].upper, "1.0.0");
  EXPECT_TRUE(r.intervals()[1].upper_inclusive);
  EXPECT_EQ(r.intervals()[2].lower, "3.0.0");
  EXPECT_FALSE(r.intervals()[2].lower_inclusive);
  EXPECT_EQ(r.intervals()[2].upper, "4.0.0");
  EXPECT_EQ(r.intervals()[3].lower, "5.0.0");
  EXPECT_TRUE(r.intervals()[3].upper.empty());
  EXPECT_EQ(r.excluded(), std::vector<std::string>{"3.5.0"});
  EXPECT_FALSE(r.is_unbounded());
  EXPECT_TRUE(parse("vers:npm/*")->range().is_unbounded());
  EXPECT_TRUE(VersionRange::unbounded().contains("anything"));
  // An empty scheme selects the generic order, which reads "1.2" and "1.2.0" as equal, so an exact
  // range matches by order and not by spelling.
  EXPECT_TRUE(VersionRange::exact("1.2.0", "").contains("1.2"));
  EXPECT_FALSE(VersionRange::exact("1.2.0", "").contains("1.2.1"));
}

TEST(RangeTest, ParseErrors) {
  // The texts fail at different steps: no prefix, no slash, no scheme, no constraints, an empty
  // piece, a comparator without a version, a star beside another constraint, a scheme without an
  // order, and escapes that are malformed or cut short.
  for (const char* bad : {"npm/1.0", "vers:npm", "vers:/1.0", "vers:npm/", "vers:npm/|1.0", "vers:npm/1.0|",
                          "vers:npm/1.0||2.0", "vers:npm/>=", "vers:npm/*|1.0", "vers:conan/1.0", "vers:npm/1.0%zz",
                          "vers:npm/1.0%2"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // Lenient parsing drops white space; canonical parsing refuses it.
  EXPECT_EQ(parse("vers:npm/ >=1.0.0 | <2.0.0")->to_string(), "vers:npm/>=1.0.0|<2.0.0");
  EXPECT_FALSE(parse_canonical("vers:npm/ >=1.0.0"));
  // The scheme is lowered before its order is looked up, so upper-case input is accepted and
  // stored in lower case.
  EXPECT_EQ(parse("vers:NPM/1.0.0")->scheme, "npm");
}

TEST(RangeTest, ParseConstraint) {
  // The caret is no comparator, so it stays in the version, and nothing checks that version
  // against npm's syntax.
  auto c = parse_constraint("npm", ">=^1.0");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->op, Comparator::kGe);
  EXPECT_EQ(c->version, "^1.0");
  EXPECT_EQ(parse_constraint("npm", "1.0")->op, Comparator::kEq);
  EXPECT_EQ(parse_constraint("npm", "!=1.0")->op, Comparator::kNe);
  // Empty text and a lone comparator both lack a version; the last case fails earlier, at the
  // scheme lookup.
  EXPECT_FALSE(parse_constraint("npm", ""));
  EXPECT_FALSE(parse_constraint("npm", "<"));
  EXPECT_FALSE(parse_constraint("nosuch", "1.0"));
}

}  // namespace
}  // namespace harbell::sentrel::vers
