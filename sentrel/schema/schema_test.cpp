/*
 * Checks the conditions and rules against small records that imitate configuration types. Each
 * record describes its fields in visit(), view_of turns it into a Value, and the conditions look
 * fields up there by YAML name. Predicates, fragments and the choice of rule are tested
 * separately. The fragment tests compare dumped JSON text, so they also fix key order and number
 * format.
 */
#include "sentrel/schema/schema.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace harbell::sentrel::schema {
namespace {

using config::Inline;
using config::Key;

// Used both inline and as an optional block in Source, to show that the first is flattened and the
// second is not.
struct Inner {
  static constexpr std::string_view kYamlType = "test.Inner";
  std::string Name;
  template <class V>
  void visit(V& v) {
    v(Name, Key("name"));
  }
};

// A duration key as the configuration records hold one: written as duration
// text, holding a chrono duration.
struct TextDuration {
  static constexpr std::string_view kYamlType = "time.Duration";
  std::chrono::nanoseconds value{0};
  bool from_yaml(std::string_view, config::ScalarTag) { return true; }
  // The text is fixed and does not follow value. That does no harm here, because view_of takes the
  // chrono member before it considers a scalar's text.
  std::string to_yaml() const { return "1h0m0s"; }
  bool is_zero() const { return value.count() == 0; }
  bool operator==(const TextDuration&) const = default;
};

// Holds one field for nearly each kind of value a rule can meet, so a single record serves the
// whole predicate table.
struct Source {
  static constexpr std::string_view kYamlType = "test.Source";
  TextDuration TTL;
  std::string SubPath;
  std::vector<std::string> SubPaths;
  std::string Untagged;
  Inner Embedded;
  std::optional<Inner> Block;
  std::chrono::nanoseconds Timeout{0};
  uint16_t Port = 0;
  double Ratio = 0;
  bool On = false;
  template <class V>
  void visit(V& v) {
    v(SubPath, Key("sub_path"));
    v(SubPaths, Key("sub_paths"));
    // field() refuses an empty name, so no condition can reach this value.
    v(Untagged, Key(""));
    // Inline puts the inner "name" among the fields of Source, where Has("name", ...) finds it
    // without Object.
    v(Embedded, Inline());
    v(Block, Key("block"));
    v(Timeout, Key("timeout"));
    v(Port, Key("port"));
    v(Ratio, Key("ratio"));
    v(On, Key("on"));
    v(TTL, Key("url_ttl"));
  }
};

// The same field names as Source, another type.
struct Twin {
  static constexpr std::string_view kYamlType = "test.Twin";
  std::string SubPath;
  template <class V>
  void visit(V& v) {
    v(SubPath, Key("sub_path"));
  }
};

// Builds a new view on each call, so changes made to the record between two checks are seen.
bool holds(const Cond& c, const Source& s) { return c.match(view_of(s)); }

TEST(SchemaCond, PredicatesOverRecordFields) {
  Source s;
  // A single blank tells Set and NotBlank apart: it has a byte, but nothing is left after
  // trimming.
  s.SubPath = " ";
  s.Embedded.Name = "x";
  // Durations are viewed as signed nanoseconds, here -1000000000, which is why Below(0) can catch
  // a negative one.
  s.Timeout = std::chrono::seconds(-1);
  s.Port = 8;
  s.Ratio = 1.5;
  // One hour is 3.6e12 nanoseconds, so it is above 3.5e12 but not below 3.6e12, as the limit
  // itself is excluded.
  s.TTL.value = std::chrono::hours(1);
  struct Case {
    const char* what;
    Cond cond;
    bool want;
  } cases[] = {
      {"a blank is set", Has("sub_path", Set()), true},
      {"a blank is blank", Has("sub_path", NotBlank()), false},
      {"empty list", Has("sub_paths", NonEmpty()), false},
      {"untagged field is never found", Has("", Set()), false},
      {"field through inline record", Has("name", Equals("x")), true},
      {"missing block", Has("block", Object()), false},
      {"set on a block never holds", Has("block", Set()), false},
      {"negative duration below 0", Has("timeout", Below(0)), true},
      {"zero not below 0", Has("port", Below(0)), false},
      {"string is not a number", Has("sub_path", Below(10)), false},
      {"above 1", Has("ratio", Above(1)), true},
      {"a duration scalar is a duration", Has("url_ttl", Above(3.5e12)), true},
      {"a duration scalar below its nanoseconds", Has("url_ttl", Below(3.6e12)), false},
      {"unsigned equals", Has("port", Equals(int64_t{8})), true},
      {"float is not at most", Has("ratio", AtMost(5)), false},
      {"unsigned at most", Has("port", AtMost(8)), true},
      {"true const", Has("on", IsTrue()), false},
      {"empty AllOf holds", AllOf({}), true},
      {"empty AnyOf fails", AnyOf({}), false},
      {"not", Not(Has("on", IsTrue())), true},
      {"unknown field", Has("nope", Not(Set())), false},
  };
  for (const auto& c : cases) EXPECT_EQ(holds(c.cond, s), c.want) << c.what;

  // With the block present, Object steps into it and Has looks in the inner record. The second
  // check differs only in case and must fail.
  s.Block = Inner{"in"};
  EXPECT_TRUE(holds(Has("block", Object(Has("name", Equals("in")))), s));
  EXPECT_FALSE(holds(Has("block", Object(Has("name", Equals("In")))), s));
  s.SubPaths = {"a", "b"};
  EXPECT_TRUE(holds(Has("sub_paths", Contains(Equals("b"))), s));
  EXPECT_FALSE(holds(Has("sub_paths", Contains(Equals("c"))), s));
}

TEST(SchemaCond, StringSets) {
  Source s;
  // SubPath is still empty here, which the entry added by OrUnset accepts.
  EXPECT_TRUE(holds(Has("sub_path", In(OrUnset({"a"}))), s));
  EXPECT_FALSE(holds(Has("sub_path", NotIn({""})), s));
  s.SubPath = "Integrated";
  EXPECT_FALSE(holds(Has("sub_path", Equals("integrated")), s));
  EXPECT_TRUE(holds(Has("sub_path", NotIn({"", "integrated"})), s));
  // A port is unsigned and not a string, so NotIn is false although the value is none of the
  // texts.
  EXPECT_FALSE(holds(Has("port", NotIn({"x"})), s));
}

TEST(SchemaCond, NotBlankTrimsUnicodeSpace) {
  EXPECT_EQ(trim_space("  a \t"), "a");
  EXPECT_EQ(trim_space("\u00A0\t \u3000"), "");
  // White space between the letters stays; only both ends are trimmed.
  EXPECT_EQ(trim_space(" \u2003x\u2003y\u2003"), "x\u2003y");
  std::string pattern = NotBlank().schema()["pattern"];
  // The size is in UTF-8 bytes: 8 for "[^" and the six ASCII spaces, 4 for U+0085 and U+00A0, 24
  // for eight characters of three bytes, and 2 for the dash and the closing bracket.
  EXPECT_EQ(pattern.size(), 38u);
}

TEST(SchemaCond, Fragments) {
  auto f = AllOf({Has("sub_path", Set()), Has("sub_paths", NonEmpty())}).schema();
  // The JSON library sorts object keys, so "properties" comes before "required" although Has
  // writes them the other way round.
  EXPECT_EQ(f.dump(),
            R"({"allOf":[{"properties":{"sub_path":{"not":{"enum":["",null]}}},"required":["sub_path"]},)"
            R"({"properties":{"sub_paths":{"minItems":1,"type":"array"}},"required":["sub_paths"]}]})");
  // The limit is passed as a double, yet must be shown as 0 without a fraction.
  EXPECT_EQ(Below(0).schema().dump(), R"({"exclusiveMaximum":0,"type":"number"})");
  EXPECT_EQ(Above(0.5).schema().dump(), R"({"exclusiveMinimum":0.5,"type":"number"})");
  EXPECT_EQ(Object(Has("x", NonEmpty())).schema().dump(),
            R"({"properties":{"x":{"minItems":1,"type":"array"}},"required":["x"],"type":"object"})");
  EXPECT_EQ(NotIn({"", "disabled"}).schema().dump(), R"({"not":{"enum":["","disabled"]},"type":"string"})");
  EXPECT_EQ(Contains(IsTrue()).schema().dump(), R"({"contains":{"const":true},"type":"array"})");
  EXPECT_EQ(AtMost(0).schema().dump(), R"({"maximum":0,"type":"integer"})");
}

TEST(SchemaCheck, FirstApplicableRuleOfTheExactType) {
  // The Twin rule stands first and its condition would also hold for a Source with a sub path, so
  // only the type test can skip it. The narrower Source rule precedes the general one.
  std::vector<Rule> rules = {
      RefuseWhen<Twin>("twin", Has("sub_path", Set()), "twin rule"),
      RefuseWhen<Source>("firewall.rulesets[].git", AllOf({Has("sub_path", Set()), Has("sub_paths", NonEmpty())}),
                         "set only one of sub_path or sub_paths"),
      RefuseWhen<Source>("firewall.rulesets[].git", Has("sub_path", Set()), "second"),
  };
  Source s;
  EXPECT_TRUE(Check(rules, &s));
  s.SubPath = "a";
  auto st = Check(rules, &s);
  ASSERT_FALSE(st);
  // SubPaths is still empty, so the narrower rule does not hold and the next one reports.
  EXPECT_EQ(st.error().message(), "firewall.rulesets[].git: second");
  s.SubPaths = {"b"};
  st = Check(rules, &s);
  ASSERT_FALSE(st);
  // Now both Source rules hold, and the earlier one supplies the message.
  EXPECT_EQ(st.error().message(), "firewall.rulesets[].git: set only one of sub_path or sub_paths");

  const Source* none = nullptr;
  // AllOf({}) holds for any record, so success here and below can come only from the missing value
  // or the differing type.
  EXPECT_TRUE(Check({RefuseWhen<Source>("x", AllOf({}), "always")}, none));
  std::optional<Source> absent;
  // An empty optional gives a view that is present but dereferences to nothing, a different path
  // from the null pointer above.
  EXPECT_TRUE(Check({RefuseWhen<Source>("x", AllOf({}), "always")}, view_of(absent)));
  Twin t;
  EXPECT_TRUE(Check({RefuseWhen<Source>("x", AllOf({}), "always")}, &t));
}

}  // namespace
}  // namespace harbell::sentrel::schema
