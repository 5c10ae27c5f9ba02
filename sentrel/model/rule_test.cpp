/*
 * Exercises rules from YAML text to compiled form, then the action and quarantine helpers. Tests
 * of valid input go through the decode helper and check the compiled rules, the ordered validation
 * errors or the paths of unknown keys. Tests of malformed, ambiguous or self-expanding input call
 * DecodeRulesetLenient directly and check the kind or the message of the error. The tests share no
 * state, so each can run alone.
 */
#include "sentrel/model/rule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "sentrel/model/target.h"

namespace harbell::sentrel::model {
namespace {

// Decodes text that is expected to be valid. ASSERT_TRUE cannot be used in a function that returns
// a value, so a failure is only recorded and the caller goes on with an empty Ruleset. The unknown
// paths are written only on success.
Ruleset decode(const std::string& yaml, std::vector<std::string>* unknown = nullptr) {
  auto d = DecodeRulesetLenient(yaml);
  EXPECT_TRUE(d) << (d ? "" : d.error().message());
  if (!d) return {};
  if (unknown) *unknown = d->unknown;
  return d->ruleset;
}

// Flattens each error to its code and text, so one vector comparison checks the codes, the wording
// and the order together.
std::vector<std::string> errors_of(const Ruleset& rs) {
  std::vector<std::string> out;
  for (const auto& e : rs.ValidateAll()) out.push_back(e.Code + " " + e.Error());
  return out;
}

// Follows two rules through decoding, compiling and matching: the first is decided by an action,
// the second by a severity with the malicious flag.
TEST(RuleTest, DecodeAndCompile) {
  auto rs = decode(R"(
id: base
title: Base rules
virtual_registries:
  - name: " npm-internal "
rules:
  - id: no-evil
    aliases: [evil, "", GHSA-1]
    priority: -5
    action: Deny
    reason: known bad
    match:
      - purl: pkg:npm/evil
      - type: npm
        namespace: "@bad"
        name: "*"
        version: vers:npm/>=1.0.0|<2.0.0
    exclude:
      - type: npm
        namespace: "@bad"
        name: good
  - id: sev
    severity: 7.5
    malicious: true
    quarantine_days: 3
    match: [{type: pypi, name: Foo_Bar}]
)");
  auto rules = rs.Compile();
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 2u);
  const Rule& r = *(*rules)[0];
  EXPECT_EQ(r.Action, "deny");
  // The authored -5 is raised to the lowest priority, 1.
  EXPECT_EQ(r.Priority, 1);
  EXPECT_EQ(r.RulesetID, "base");
  // The name was authored with spaces around it; compiling trims it, and without that this exact
  // lookup would miss.
  EXPECT_TRUE(r.MatchesRegistry("npm-internal"));
  EXPECT_FALSE(r.MatchesRegistry("other"));
  EXPECT_EQ(r.Match.size(), 2u);
  // A blank alias is neither dropped nor counted as a duplicate.
  EXPECT_EQ(r.Aliases, (std::vector<std::string>{"evil", "", "GHSA-1"}));
  const Rule& s = *(*rules)[1];
  EXPECT_EQ(s.Action, "deny");  // malicious forces deny
  EXPECT_EQ(*s.Severity, 7.5);
  EXPECT_EQ(*s.QuarantineDays, 3);
  // The compiled selector holds the normalised name: lower case, with the underscore turned into a
  // hyphen.
  EXPECT_EQ(s.Match[0]->MatchName(), "foo-bar");
  // Compile lower-cases the action in its own copy.
  EXPECT_EQ(rs.Rules[0]->Action, "Deny");  // the authored rule is unchanged

  // %40 is the percent-encoded "@", so the namespace is "@bad". The name x falls under the "*"
  // selector, and 1.5.0 lies between 1.0.0 and 2.0.0.
  auto t = NewTargetFromPURL("pkg:npm/%40bad/x@1.5.0", "npm-internal");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->MatchesAnySelector(r.Match));
  EXPECT_FALSE(t->MatchesAnySelector(r.Exclude));
  // The exclude selector gives no version, so it covers 1.5.0 as well.
  auto good = NewTargetFromPURL("pkg:npm/%40bad/good@1.5.0", "");
  EXPECT_TRUE(good->MatchesAnySelector(r.Exclude));
}

// Each rule breaks one or more checks, except g. Rules f and g also carry the severities 0 and 10,
// which shows that both bounds are allowed and that 0 counts as a severity given.
TEST(RuleTest, RuleChecks) {
  auto rs = decode(R"(
id: rs
rules:
  - id: a
    action: block
    malicious: true
    match: [{type: npm, name: x}]
  - id: b
    action: allow
    severity: 3
    match: [{type: npm, name: x}]
  - id: c
    match: [{type: npm, name: x}]
  - id: d
    severity: 12
    match: [{type: npm, name: x}]
  - id: e
    action: allow
    malicious: true
    quarantine_days: -1
  -
  - id: f
    aliases: [a, ""]
    severity: 0
    match: [{type: npm, name: x, version: ">=1"}]
  - id: g
    severity: 10
    match: [{type: npm, name: ok}]
)");
  // The order is file order, then the order of the checks in compileRule. Rule a is malicious too
  // but yields one error, because an unknown action is not also tested for the conflict. The empty
  // entry has no id, so it is named by its index, 5. The first alias of f collides with the id of
  // rule a although a itself was refused; its blank alias is ignored.
  EXPECT_EQ(errors_of(rs), (std::vector<std::string>{
                               "invalid ruleset \"rs\": rule \"a\": action: \"block\" is not a known action",
                               "conflict ruleset \"rs\": rule \"b\": action: mutually exclusive with severity",
                               "missing ruleset \"rs\": rule \"c\": action: one of action or severity is required",
                               "invalid ruleset \"rs\": rule \"d\": severity: 12.0 must be between 0 and 10",
                               "conflict ruleset \"rs\": rule \"e\": malicious: requires action deny or a severity",
                               "missing ruleset \"rs\": rule \"e\": match: at least one selector is required",
                               "invalid ruleset \"rs\": rule \"e\": quarantine_days: -1 must be 0 or more",
                               "missing ruleset \"rs\": rules[5]: rule is empty",
                               "duplicate ruleset \"rs\": rule \"f\": aliases[0]: \"a\" is already used in this ruleset",
                               "invalid ruleset \"rs\": rule \"f\": match[0].version: \">=1\" is a range, not a version: a range is written as vers:<scheme>/<constraints>",
                           }));
  // Compile reports the first of these errors alone, and one bad rule is enough to withhold the
  // good ones.
  auto first = rs.Compile();
  ASSERT_FALSE(first);
  EXPECT_TRUE(is(first.error(), ErrValidate));
  EXPECT_EQ(first.error().message(), "ruleset \"rs\": rule \"a\": action: \"block\" is not a known action");
}

// A ruleset's selectors share one range per type and version; a different
// type or version keeps its own, read under its own scheme.
TEST(RuleTest, SelectorsShareRangesOnlyForTheSameTypeAndVersion) {
  // Rules a and b reach the same type and version by different spellings, a purl and separate
  // fields. Rule c differs from a in type only, and rule d in version only.
  auto rs = decode(R"(
id: shared
rules:
  - id: a
    action: deny
    match: [{purl: "pkg:npm/a@1.0.0"}]
  - id: b
    action: deny
    match: [{type: npm, name: b, version: 1.0.0}]
    exclude: [{purl: "pkg:npm/b@1.0.0"}]
  - id: c
    action: deny
    match: [{purl: "pkg:pypi/c@1.0.0"}]
  - id: d
    action: deny
    match: [{purl: "pkg:npm/d@2.0.0"}]
)");
  auto rules = rs.Compile();
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 4u);
  // These references point into objects owned by the compiled rules, so rules must outlive them.
  const Selector& a = *(*rules)[0]->Match[0];
  const Selector& b = *(*rules)[1]->Match[0];
  const Selector& bx = *(*rules)[1]->Exclude[0];
  const Selector& c = *(*rules)[2]->Match[0];
  const Selector& d = *(*rules)[3]->Match[0];
  // Asserted first because the checks below dereference these members.
  ASSERT_TRUE(a.schemeVersion && c.schemeVersion && d.schemeVersion);
  // What is compared is identity, not content: the end of this test expects a range for the same
  // type and version to differ when it was compiled apart. Rule b's exclude shares the range too,
  // since match and exclude use one cache.
  EXPECT_EQ(a.versionRange, b.versionRange);
  EXPECT_EQ(a.schemeVersion, b.schemeVersion);
  EXPECT_EQ(a.versionRange, bx.versionRange);
  EXPECT_EQ(a.schemeVersion->scheme(), "npm");
  EXPECT_EQ(c.schemeVersion->scheme(), "pypi");
  // The version text is 1.0.0 in both, so a cache keyed by version alone would fail here.
  EXPECT_NE(c.versionRange, a.versionRange);
  // Had d been handed the range cached for a, it would contain 1.0.0 and not 2.0.0.
  EXPECT_TRUE(d.versionRange->contains("2.0.0"));
  EXPECT_FALSE(d.versionRange->contains("1.0.0"));
  EXPECT_TRUE(d.schemeVersion->contains("2.0.0"));
  EXPECT_FALSE(d.schemeVersion->contains("1.0.0"));
  // A selector compiled alone is its own.
  auto [alone, errs] = compile(&*rs.Rules[0]->Match[0]);
  ASSERT_TRUE(alone) << errs.size();
  // The same type and version as a, yet a separate range, because no cache was passed in.
  EXPECT_NE(alone->versionRange, a.versionRange);
  EXPECT_TRUE(alone->versionRange->contains("1.0.0"));
}

// The ruleset is built by hand because system ids cannot be authored: the decoder lists system_id
// as an unknown key.
TEST(RuleTest, RulesetChecks) {
  Ruleset rs;
  // The first name is blank once trimmed; the second is accepted.
  rs.Registries = {{"  "}, {"a"}};
  auto r1 = std::make_shared<Rule>();
  r1->ID = "x";
  r1->SystemID = 5;
  r1->Action = "allow";
  r1->Match = {std::make_shared<Selector>(Selector{.Type = "npm", .Name = "x"})};
  // A full copy, so both the id and the system id collide with those of r1.
  auto r2 = std::make_shared<Rule>(*r1);
  rs.Rules = {r1, r2};
  auto errs = rs.ValidateAll();
  // Checks of the ruleset itself come first, then those of each rule. The texts below carry no
  // ruleset prefix because its id is empty.
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0].Error(), "id: required");
  EXPECT_EQ(errs[1].Error(), "virtual_registries[0].name: required");
  EXPECT_EQ(errs[2].Error(), "rule \"x\": id: \"x\" is already used in this ruleset");
  EXPECT_EQ(errs[3].Error(), "rule \"x\": system_id: 5 is already used in this ruleset");
  EXPECT_EQ(errs[3].Code, "duplicate");
  // Having no rules is not an error; only the id is missing.
  EXPECT_EQ(Ruleset{}.ValidateAll().size(), 1u);
  // A rule on its own.
  Rule lone;
  EXPECT_EQ(lone.ValidateAll().size(), 3u);  // id, action, match
  // Validate returns the front of the ValidateAll list, and the id is checked first.
  EXPECT_EQ(lone.Validate()->Error(), "id: required");
}

// Whether the YAML itself is broken or a value has the wrong type, the caller sees one error kind,
// ErrDecode, and one message prefix.
TEST(RuleTest, DecodeErrors) {
  // Neither text yields a document, which is reported as EOF rather than as an empty ruleset.
  for (const char* empty : {"", "# only a comment\n"}) {
    auto d = DecodeRulesetLenient(std::string(empty));
    ASSERT_FALSE(d);
    EXPECT_TRUE(is(d.error(), ErrDecode));
    EXPECT_EQ(d.error().message(), "decode ruleset: EOF");
  }
  for (const char* bad : {"id: [unclosed", "rules: 5", "id: {a: 1}", "rules: [{priority: high}]", "rules: [{severity: x}]",
                          "rules: [{malicious: maybe}]", "- a\n- b", "rules: [{match: [{qualifiers: [1]}]}]"}) {
    auto d = DecodeRulesetLenient(std::string(bad));
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(is(d.error(), ErrDecode)) << bad;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The rest of the message varies with the input.
    EXPECT_EQ(d.error().message().rfind("decode ruleset: ", 0), 0u) << d.error().message();
  }
  // An id alone is enough for a later document to count as carrying rules.
  auto later = DecodeRulesetLenient(std::string("id: a\n---\nid: b\n"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "decode ruleset: only the first YAML document is loaded, and a later one carries rules");
  std::vector<std::string> unknown;
  // A later document without an id or rules is tolerated: its title is dropped, but its unknown
  // keys are still listed.
  auto rs = decode("id: a\n---\ntitle: only a title\ncolour: red\n", &unknown);
  EXPECT_EQ(rs.ID, "a");
  EXPECT_EQ(unknown, std::vector<std::string>{"colour"});
}

// Faults that would make a rule other than it is written: each is refused
// with its line rather than read some other way.
TEST(RuleTest, AmbiguousRulesetsAreRefused) {
  struct Case {
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"id: r\nrules:\n  - id: a\n    action: deny\n    action: allow\n    match: [{type: npm, name: x}]\n",
       "decode ruleset: yaml: line 5: mapping key \"action\" already defined at line 4"},
      {"id: r\nid: s\n", "decode ruleset: yaml: line 2: mapping key \"id\" already defined at line 1"},
      {"id: r\nrules:\n  - id: a\n    action: deny\n    match:\n      - type: oci\n        name: x\n"
       "        qualifiers: {<<: 5, tag: '1.*'}\n",
       "decode ruleset: yaml: line 8: map merge requires map or sequence of maps as the value"},
      {"id: r\nrules:\n  - id: a\n    priority: \"5\"\n", "decode ruleset: yaml: line 4: cannot unmarshal !!str \"5\" into int"},
      {"id: r\nrules:\n  - id: a\n    malicious: 'true'\n", "decode ruleset: yaml: line 4: cannot unmarshal !!str \"true\" into bool"},
      {"id: r\nrules:\n  - id: a\n    severity: !!str 5\n", "decode ruleset: yaml: line 4: cannot unmarshal !!str \"5\" into float64"},
      {"id: r\nrules:\n  - id: a\n    quarantine_days: '3'\n", "decode ruleset: yaml: line 4: cannot unmarshal !!str \"3\" into int"},
      {"id: r\nrules:\n  - id: a\n    severity: inf\n", "decode ruleset: yaml: line 4: cannot unmarshal !!str \"inf\" into float64"},
      {"id: r\nrules:\n  - id: a\n    severity: .inf\n", "decode ruleset: yaml: line 4: \".inf\" is not a finite number"},
      {"id: r\nrules:\n  - id: a\n    severity: .NaN\n", "decode ruleset: yaml: line 4: \".NaN\" is not a finite number"},
      // Inside a merge source, and a second merge key that would drop the
      // sources of the first.
      {"b: &b {action: deny, action: allow}\nid: r\nrules:\n  - <<: *b\n    id: a\n",
       "decode ruleset: yaml: line 1: mapping key \"action\" already defined at line 1"},
      {"a: &a {action: deny}\nq: &q {reason: x}\nid: r\nrules:\n  - id: a\n    <<: *a\n    <<: *q\n",
       "decode ruleset: yaml: line 7: mapping key \"<<\" already defined at line 6"},
  };
  for (const auto& c : cases) {
    auto d = DecodeRulesetLenient(std::string(c.yaml));
    ASSERT_FALSE(d) << c.yaml;
    EXPECT_EQ(d.error().message(), c.message) << c.yaml;
  }
  // A mapping of many keys is searched by hash, one of few in place: both
  // name the key and both of its lines.
  for (int keys : {3, 40}) {
    std::string yaml = "id: r\n";
    for (int i = 0; i < keys; ++i) yaml += fmt::format("k{}: x\n", i);
    yaml += "k1: y\n";
    auto d = DecodeRulesetLenient(yaml);
    ASSERT_FALSE(d) << keys;
    EXPECT_EQ(d.error().message(),
              fmt::format("decode ruleset: yaml: line {}: mapping key \"k1\" already defined at line 3", keys + 2));
  }
  // Plain scalars keep their types, and a text may still look like a number.
  auto ok = decode("id: r\nrules:\n  - id: a\n    priority: 5\n    severity: 7.5\n    malicious: yes\n    reason: '5'\n");
  ASSERT_EQ(ok.Rules.size(), 1u);
  EXPECT_EQ(ok.Rules[0]->Priority, 5);
  EXPECT_EQ(ok.Rules[0]->Severity, 7.5);
  // A plain yes is read as a flag, while the quoted 'true' above was refused.
  EXPECT_TRUE(ok.Rules[0]->Malicious);
  EXPECT_EQ(ok.Rules[0]->Reason, "5");
}

TEST(RuleTest, TextsCopiedThroughAliasesAreBounded) {
  // A 100 KB anchored text referenced by 5,000 rules would decode to 500 MB.
  std::string yaml = "big: &big " + std::string(100000, 'x') + "\nid: r\nrules:\n";
  // Four times this file's size stays just under 1 MiB, so the byte budget is its minimum of 1
  // MiB. Ten references cost 1,000,000 bytes and fit; the eleventh is refused.
  for (int i = 0; i < 5000; ++i) yaml += fmt::format("  - {{id: r{}, reason: *big}}\n", i);
  auto d = DecodeRulesetLenient(yaml);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("too many bytes through aliases"), std::string::npos) << d.error().message();
  // An anchored key costs its size at each reference too, whether it is an
  // unknown key (reported by path) or a qualifier name.
  for (const char* use : {"  - {*big : 1}\n", "  - {id: a, match: [{type: npm, qualifiers: {*big : v}}]}\n"}) {
    std::string keys = "big: &big " + std::string(100000, 'x') + "\nid: r\nrules:\n";
    // Here the anchored text stands in the key position, so the cost falls on charge_entry rather
    // than on reading a value.
    for (int i = 0; i < 5000; ++i) keys += use;
    auto k = DecodeRulesetLenient(keys);
    ASSERT_FALSE(k) << use;
    EXPECT_NE(k.error().message().find("too many bytes through aliases"), std::string::npos) << k.error().message();
  }
  // A few references to a short anchored text are fine.
  auto small = DecodeRulesetLenient(std::string("r: &why because\nid: r\nrules:\n  - {id: a, reason: *why}\n  - {id: b, reason: *why}\n"));
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->ruleset.Rules[1]->Reason, "because");
}

TEST(RuleTest, MergeKeyExpansionIsBounded) {
  // Each level merges the previous one eight times: 8^11 visits if followed.
  std::string yaml = "x0: &a0 {k: v}\n";
  // Level 1 merges x0 8 times, level 2 reaches it 64 times, and level 11 about 8.6 billion times,
  // from a file of under 1 KB. The visit budget for a file this small is 100,000.
  for (int i = 1; i <= 11; ++i) {
    yaml += fmt::format("x{}: &a{} {{<<: [", i, i);
    for (int j = 0; j < 8; ++j) yaml += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    yaml += "]}\n";
  }
  yaml += "id: r\nrules:\n  - id: x\n    <<: *a11\n";
  // A monotonic clock, so a change of the system time cannot disturb the limit. The limit is loose
  // on purpose: it tells bounded work from exponential work and does not measure speed.
  auto start = std::chrono::steady_clock::now();
  auto d = DecodeRulesetLenient(yaml);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("too many nodes through aliases or merge keys"), std::string::npos)
      << d.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // exponential would take hours
  // A wide mapping merged into many rules hands out all its entries, keys
  // and all, each time: 5,000 merges of 100 keys of 1 KB.
  std::string wide = "w: &w {";
  // One merge hands out about 100 KB of keys, so the 1 MiB byte budget ends near the eleventh
  // rule, well before the visit budget does. That is why the message speaks of bytes and not of
  // nodes.
  for (int i = 0; i < 100; ++i) wide += fmt::format("{}{}: 1, ", std::string(1000, 'k'), i);
  wide += "id: x}\nid: r\nrules:\n";
  for (int i = 0; i < 5000; ++i) wide += "  - {<<: *w}\n";
  start = std::chrono::steady_clock::now();
  auto w = DecodeRulesetLenient(wide);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("too many bytes through aliases"), std::string::npos) << w.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // exponential would take hours
  // Sharing that does not explode still decodes.
  auto shared = DecodeRulesetLenient(std::string(
      "base: &b {action: deny}\nid: r\nrules:\n  - <<: *b\n    id: one\n  - <<: *b\n    id: two\n"));
  // Guards the other side: budgets must not refuse ordinary reuse of a base mapping.
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(shared->ruleset.Rules.size(), 2u);
}

TEST(RuleTest, AStreamThatDoesNotAdvanceEnds) {
  // The YAML reader reports this input's documents forever without moving on.
  const std::string stuck = ",        al_(egii  `0 =\xc6\xc0" "e:rtual_(egire `0s:s";
  auto start = std::chrono::steady_clock::now();
  auto d = DecodeRulesetLenient(stuck);
  ASSERT_FALSE(d);
  // Only the kind is checked, since either the parser or the stalled-stream check may be what
  // refuses this input.
  EXPECT_TRUE(is(d.error(), ErrDecode));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // exponential would take hours
  std::string many;
  // One document more than the limit of 1000. They hold titles only, so the count is the sole
  // reason to refuse them.
  for (int i = 0; i < 1001; ++i) many += "---\ntitle: t\n";
  auto tooMany = DecodeRulesetLenient(many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "decode ruleset: yaml: more than 1000 documents");
}

TEST(RuleTest, UnknownKeys) {
  std::vector<std::string> unknown;
  // The returned ruleset is ignored; only the reported paths matter here.
  decode(R"(
id: a
system_id: 4
titel: typo
rules:
  - id: r1
    action: deny
    match: [{type: npm, name: x}]
  - id: r2
    action: deny
    match: [{type: npm, name: x}]
  - id: r3
    action: deny
    ruleset_id: no
    match:
      - purll: pkg:npm/x
        qualifiers: {anything: goes}
)",
         &unknown);
  // Paths follow file order and count list items from 0. ruleset_id is listed although Rule has
  // such a field, because compiling fills it in and a file may not. Nothing under qualifiers
  // appears, as any key is allowed there.
  EXPECT_EQ(unknown, (std::vector<std::string>{"system_id", "titel", "rules[2].ruleset_id", "rules[2].match[0].purll"}));
}

TEST(RuleTest, MergeKeys) {
  std::vector<std::string> unknown;
  auto rs = decode(R"(
id: a
rules:
  - &base
    id: base
    action: deny
    colour: red
    match: [{type: npm, name: x}]
  - <<: *base
    id: derived
)",
                   &unknown);
  ASSERT_EQ(rs.Rules.size(), 2u);
  // The rule's own id wins over the merged one, while action and match come from the base.
  EXPECT_EQ(rs.Rules[1]->ID, "derived");
  EXPECT_EQ(rs.Rules[1]->Action, "deny");
  EXPECT_EQ(rs.Rules[1]->Match.size(), 1u);
  // A merged key is reported once for each rule that receives it, under that rule's own path.
  EXPECT_EQ(unknown, (std::vector<std::string>{"rules[0].colour", "rules[1].colour"}));
}

TEST(RuleTest, ActionsAndQuarantine) {
  EXPECT_EQ(*ParseAction("DENY"), "deny");
  // The message quotes the text as it was given, not the lower-cased form used for the comparison.
  EXPECT_EQ(ParseAction("Block").error().message(), "invalid action \"Block\"");
  EXPECT_TRUE(ActionWeight("deny") > ActionWeight("hide") && ActionWeight("hide") > ActionWeight("allow"));
  EXPECT_EQ(ActionWeight("x"), 0);
  // ActionValid compares exactly, so text must go through ParseAction first.
  EXPECT_FALSE(ActionValid("Deny"));

  using namespace std::chrono;
  // Read once, so that every age below is exact and does not depend on how long the test runs.
  auto now = system_clock::now();
  Rule r;
  r.QuarantineDays = 7;
  // One hour short of seven days is still inside the window; the next check shows that exactly
  // seven days is outside it.
  EXPECT_TRUE(IsQuarantined(&r, now - (hours(24 * 7) - hours(1)), 0, now));
  EXPECT_FALSE(IsQuarantined(&r, now - hours(24 * 7), 0, now));
  // A publish time ahead of now gives a negative age, which is below any positive window.
  EXPECT_TRUE(IsQuarantined(&r, now + hours(1), 0, now));
  r.QuarantineDays = 0;
  EXPECT_FALSE(IsQuarantined(&r, now, 30, now));  // the rule's 0 wins over the default
  EXPECT_TRUE(IsQuarantined(nullptr, now, 30, now));
  EXPECT_FALSE(IsQuarantined(nullptr, now, 0, now));
  EXPECT_EQ(QuarantineWindow(nullptr, 9), 9);
  EXPECT_EQ(QuarantineWindow(&r, 9), 0);
  // Windows past what nanoseconds can count, and publish times centuries
  // old, still compare as days.
  for (int64_t days : {int64_t{106752}, int64_t{1} << 40, std::numeric_limits<int64_t>::max()}) {
    // 106752 is the first whole number of days whose nanoseconds exceed a signed 64-bit count:
    // 106752 * 86400 seconds is 9223372800, against a limit of about 9223372036.
    r.QuarantineDays = days;
    EXPECT_TRUE(IsQuarantined(&r, now - hours(1), 0, now)) << days;
    // The earliest time point is about 348 years ago: within 2^40 days.
    EXPECT_EQ(IsQuarantined(&r, system_clock::time_point::min(), 0, now), days > 106752) << days;
  }
  r.QuarantineDays = 30;
  // In 64-bit nanoseconds the distance from the earliest time point to now does not fit. An age
  // that wrapped to a negative number would make this very old package look quarantined.
  EXPECT_FALSE(IsQuarantined(&r, system_clock::time_point::min(), 0, now));
  EXPECT_FALSE(IsQuarantined(&r, now - hours(24 * 31), 0, system_clock::time_point::max()));
}

}  // namespace
}  // namespace harbell::sentrel::model
