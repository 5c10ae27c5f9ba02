/*
 * Checks which rule an engine picks for a package, how overrides and modes change that, and what a
 * policy's fingerprint covers. Most tests write rulesets as YAML text with rs and rule, build a
 * policy through policyOf and ask its Engine. Table tests state the expected rule by hand, while
 * the randomized ones compare Evaluate, PreflightCheck and SameForEveryVersion with plain walks
 * over the same attached rulesets, linearEvaluate and linearPreflight. Those walks read the
 * engine's lists and effective actions but repeat the choice of the winner themselves, so a change
 * to the rules of precedence has to be made in both places.
 */
#include "sentrel/firewall/core/rule_engine.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>

#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/firewall/core/glob_index.h"
#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/core/policy_store.h"
#include "sentrel/firewall/core/rule_overrides.h"

namespace harbell::sentrel::firewall {
namespace {

using testing::PolicyOptions;
using testing::policyOf;
using testing::target;

// One rule per ruleset keeps each case readable.
std::string rs(const std::string& id, const std::string& rules) { return "id: " + id + "\nrules:\n" + rules; }

// Builds one YAML list entry by plain joining, so the caller supplies the indentation: match lines
// start at six spaces, extra at four, and both have to end with a newline or the next rule runs
// into them. The decision is a whole line such as "action: deny" or "severity: 9".
std::string rule(const std::string& id, int priority, const std::string& decision, const std::string& match,
                 const std::string& extra = "") {
  return "  - id: " + id + "\n    priority: " + std::to_string(priority) + "\n    " + decision +
         "\n    match:\n" + match + extra;
}

// The two selectors take the same package by different routes: a literal name is kept in a
// ruleset's exact lists, a pattern in its glob list. Using both on lodash is what lets a case set
// exact against glob.
const std::string kLodashExact = "      - purl: pkg:npm/lodash\n";
const std::string kLodashGlob = "      - type: npm\n        name: \"lod*\"\n";

struct EvalCase {
  std::string name;
  std::vector<std::string> rulesets;
  PolicyOptions options;
  std::string purl;
  std::string registry;
  std::string wantRule;
  std::string wantRuleset;
  std::string wantAction;
};

// Each case differs from a neighbour in one tie-breaker, so a failure names the step that broke:
// priority first, then the weight of the action, then exact over glob, then the earlier ruleset or
// rule.
TEST(RuleEngineEvaluate, DecidesByPriorityWeightAndIndex) {
  PolicyOptions denyDefault;
  denyDefault.defaultAction = "deny";
  // With the default options the deny threshold is 9 and the allow threshold 4, both inclusive:
  // severity 9 denies, 4 allows and 5 lies between and hides. With deny 5 and allow 6, severity 5
  // meets both bounds, and deny has to win.
  const std::vector<EvalCase> cases = {
      {"no rulesets gives the default rule", {}, denyDefault, "pkg:npm/lodash@1.0.0", "", "default", "default", "deny"},
      {"severity at the deny threshold denies",
       {rs("a", rule("s", 1, "severity: 9", kLodashExact))}, {}, "pkg:npm/lodash@1.0.0", "", "s", "a", "deny"},
      {"severity at the allow threshold allows",
       {rs("a", rule("s", 1, "severity: 4", kLodashExact))}, {}, "pkg:npm/lodash@1.0.0", "", "s", "a", "allow"},
      {"severity between the thresholds hides",
       {rs("a", rule("s", 1, "severity: 5", kLodashExact))}, {}, "pkg:npm/lodash@1.0.0", "", "s", "a", "hide"},
      {"overlapping thresholds resolve to deny",
       {rs("a", rule("s", 1, "severity: 5", kLodashExact))}, {.deny = 5, .allow = 6}, "pkg:npm/lodash@1.0.0", "", "s",
       "a", "deny"},
      {"deny glob of a later ruleset beats an exact allow of equal priority",
       {rs("a", rule("al", 5, "action: allow", kLodashExact)), rs("b", rule("dg", 5, "action: deny", kLodashGlob))}, {},
       "pkg:npm/lodash@1.0.0", "", "dg", "b", "deny"},
      {"exact deny of a later ruleset beats an earlier glob deny",
       {rs("a", rule("dg", 5, "action: deny", kLodashGlob)), rs("b", rule("de", 5, "action: deny", kLodashExact))}, {},
       "pkg:npm/lodash@1.0.0", "", "de", "b", "deny"},
      {"full tie keeps the earlier ruleset",
       {rs("a", rule("x", 5, "action: hide", kLodashExact)), rs("b", rule("y", 5, "action: hide", kLodashExact))}, {},
       "pkg:npm/lodash@1.0.0", "", "x", "a", "hide"},
      {"higher priority allow beats deny, allow first",
       {rs("a", rule("al", 10, "action: allow", kLodashExact)), rs("b", rule("d", 5, "action: deny", kLodashExact))},
       {}, "pkg:npm/lodash@1.0.0", "", "al", "a", "allow"},
      {"higher priority allow beats deny, deny first",
       {rs("a", rule("d", 5, "action: deny", kLodashExact)), rs("b", rule("al", 10, "action: allow", kLodashGlob))},
       {}, "pkg:npm/lodash@1.0.0", "", "al", "b", "allow"},
      {"hide then deny of equal priority in one list takes the deny",
       {rs("a", rule("h", 5, "action: hide", kLodashGlob) + rule("d", 5, "action: deny", kLodashGlob) +
                    rule("h2", 5, "action: hide", kLodashGlob))},
       {}, "pkg:npm/lodash@1.0.0", "", "d", "a", "deny"},
      {"equal weight in one list keeps the first",
       {rs("a", rule("h1", 5, "action: hide", kLodashGlob) + rule("h2", 5, "action: hide", kLodashGlob))}, {},
       "pkg:npm/lodash@1.0.0", "", "h1", "a", "hide"},
      {"a lower-priority deny does not outweigh a higher allow in one list",
       {rs("a", rule("al", 7, "action: allow", kLodashGlob) + rule("d", 6, "action: deny", kLodashGlob))}, {},
       "pkg:npm/lodash@1.0.0", "", "al", "a", "allow"},
      {"a version outside the range falls through",
       {rs("a", rule("v", 5, "action: deny", "      - purl: pkg:npm/lodash@4.17.20\n"))}, {},
       "pkg:npm/lodash@4.17.21", "", "default", "default", "allow"},
      {"an excluded version is skipped",
       {rs("a", rule("x", 5, "action: deny", kLodashGlob, "    exclude:\n      - purl: pkg:npm/lodash@4.17.21\n"))},
       {}, "pkg:npm/lodash@4.17.21", "", "default", "default", "allow"},
      {"a disabled rule is skipped",
       {rs("a", rule("x", 5, "action: deny", kLodashExact, "    disabled: true\n"))}, {}, "pkg:npm/lodash@1.0.0", "",
       "default", "default", "allow"},
      {"a pypi name is matched in canonical form",
       {rs("a", rule("dj", 5, "action: deny", "      - type: pypi\n        name: Django_Rest.Framework\n"))}, {},
       "pkg:pypi/django-rest-framework@3.0", "", "dj", "a", "deny"},
      {"qualifier patterns must match",
       {rs("a", rule("q", 5, "action: deny", "      - type: apk\n        namespace: alpine\n        name: musl\n"
                                          "        qualifiers: {distro: \"3.1*\"}\n"))},
       {}, "pkg:apk/alpine/musl@1.2?distro=3.20.1", "", "default", "default", "allow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = policyOf(c.rulesets, c.options);
    ASSERT_NE(p, nullptr);
    auto r = p->Engine.Evaluate(target(c.purl, c.registry));
    ASSERT_NE(r, nullptr);
    // All three are compared because a rule id alone does not say which ruleset it came from, and
    // the action may be derived from a severity. The default rule reports "default" as both its id
    // and its ruleset.
    EXPECT_EQ(r->ID, c.wantRule);
    EXPECT_EQ(r->RulesetID, c.wantRuleset);
    EXPECT_EQ(r->Action, c.wantAction);
  }
}

TEST(RuleEngineEvaluate, RegistryScopedRulesMatchOnlyTheirRegistries) {
  auto p = policyOf({"id: scoped\nvirtual_registries:\n  - name: internal\nrules:\n" +
                     rule("x", 5, "action: deny", kLodashExact)});
  ASSERT_NE(p, nullptr);
  // A scoped rule needs the registry's exact name: "Internal" differs in case and an empty
  // registry counts as no match, so both fall through to the default rule.
  for (const auto& [registry, want] : std::vector<std::pair<std::string, std::string>>{
           {"internal", "x"}, {"public", "default"}, {"", "default"}, {"Internal", "default"}}) {
    SCOPED_TRACE(registry);
    EXPECT_EQ(p->Engine.Evaluate(target("pkg:npm/lodash@1.0.0", registry))->ID, want);
  }
}

TEST(RuleEngineEvaluate, SeverityRulesResolveToACopy) {
  // Severity 9.5 lies above the deny threshold of 9, so the rule resolves to deny without having
  // an action of its own.
  auto p = policyOf({rs("a", rule("s", 1, "severity: 9.5", kLodashExact))});
  ASSERT_NE(p, nullptr);
  auto r = p->Engine.Evaluate(target("pkg:npm/lodash@1.0.0"));
  EXPECT_EQ(r->Action, "deny");
  // The stored rule keeps its severity-only form for the next policy.
  EXPECT_EQ(p->Engine.attached()[0]->rules[0]->Action, "");
  // The reason is pinned as literal text, so rewording the default rule breaks this test.
  EXPECT_EQ(p->Engine.DefaultRule()->Reason, "Default action when no rules match");
}

TEST(RuleEngineOverrides, ReEnableDisableAndRemove) {
  // The disabled rule has the higher priority, 5 against 4, so the deciding rule shows directly
  // which flags are in force: "off" once it is enabled, "on" while it is not, and the default when
  // both are disabled.
  auto p = policyOf({rs("a", rule("off", 5, "action: deny", kLodashExact, "    disabled: true\n") +
                                 rule("on", 4, "action: hide", kLodashExact))});
  ASSERT_NE(p, nullptr);
  const auto& rules = p->Engine.attached()[0]->rules;
  const model::Rule& off = *rules[0];
  const model::Rule& on = *rules[1];
  auto t = target("pkg:npm/lodash@1.0.0");
  EXPECT_EQ(p->Engine.Evaluate(t)->ID, "on");

  // The value in an override map is the disabled flag in force, so false here means that the rule
  // is enabled.
  auto reenabled = withOverride(nullptr, off, false);
  ASSERT_EQ(reenabled->size(), 1u);
  EXPECT_EQ(reenabled->at(keyOf(off)), false);
  EXPECT_EQ(p->Engine.withOverrides(reenabled).Evaluate(t)->ID, "off");
  // The original engine is not affected.
  EXPECT_EQ(p->Engine.Evaluate(t)->ID, "on");

  // Asking for the rule's own flag removes the entry instead of storing it.
  auto back = withOverride(reenabled, off, true);
  EXPECT_TRUE(back->empty());
  // The map passed in still has its entry, since withOverride answers with another map. Engines
  // that share the earlier one keep their decisions.
  EXPECT_EQ(reenabled->size(), 1u);

  // Both rules now differ from their own flags, so two entries are in force: "on" is disabled and
  // "off" enabled, and "off" decides.
  auto both = withOverride(withOverride(reenabled, on, true), off, false);
  EXPECT_EQ(p->Engine.withOverrides(both).Evaluate(t)->ID, "off");
  // Asking for "off" to be disabled restates its own flag and adds nothing. The entry that
  // disables "on" is enough to leave no rule for the package.
  auto none = withOverride(withOverride(nullptr, on, true), off, true);
  EXPECT_EQ(p->Engine.withOverrides(none).Evaluate(t)->ID, "default");

  // The copy carries the flag in force, not the one written in the ruleset, where this rule is
  // still disabled.
  auto ev = p->Engine.withOverrides(reenabled).evaluated(off);
  EXPECT_FALSE(ev->Disabled);
  EXPECT_EQ(ev->Action, "deny");
}

TEST(RuleEngineOverrides, PolicyDisabledRules) {
  model::RuleRef inAttached{{"a", 0}, "x", 0};
  model::RuleRef notAttached{{"zzz", 0}, "x", 0};
  model::RuleRef unknownRule{{"a", 0}, "nope", 0};
  PolicyOptions o;
  // Neither reference reaches a rule: one names a ruleset that is not attached, the other an id
  // its ruleset lacks. Both are dropped without failing the build, and the override map stays null
  // instead of empty.
  o.disabled = {notAttached, unknownRule};
  auto p = policyOf({rs("a", rule("x", 5, "action: deny", kLodashExact))}, o);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Engine.overrides(), nullptr);
  EXPECT_EQ(p->Engine.Evaluate(target("pkg:npm/lodash@1.0.0"))->ID, "x");

  o.disabled = {inAttached};
  p = policyOf({rs("a", rule("x", 5, "action: deny", kLodashExact))}, o);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Engine.Evaluate(target("pkg:npm/lodash@1.0.0"))->ID, "default");

  // A disabled-rule reference wins over a carried override that re-enables.
  const auto& x = *p->Engine.attached()[0]->rules[0];
  auto carried = withOverride(nullptr, x, false);
  ASSERT_EQ(carried->size(), 0u);  // x's own flag is false: nothing stored
  // The entry is written by hand because withOverride, as the line above shows, stores nothing for
  // a flag the rule already has. Only such a map can hold an explicit false for this rule.
  Overrides enable{{keyOf(x), false}};
  auto merged = withDisabledRules(std::make_shared<Overrides>(enable), p->Engine.attached(), {inAttached});
  EXPECT_EQ(merged->at(keyOf(x)), true);
}

// One whole-package question and its answer. An empty want stands for a null result, which leaves
// the decision to each version's own evaluation.
struct PreflightCase {
  std::string name;
  std::vector<std::string> rulesets;
  std::string defaultAction;
  std::string ns, pkg;
  std::string want;  // rule id, or "" for none
  std::string type = "npm";
};

TEST(RuleEnginePreflight, RefusesOnlyWholePackages) {
  // The rule with the highest priority settles the answer even if it covers some versions only: a
  // range deny at 9 above a whole-package deny at 5 gives null, not "d". A rule with an exclude
  // that takes the package is passed over instead, so there the lower deny is found.
  const std::vector<PreflightCase> cases = {
      {"no rulesets, default allow", {}, "allow", "", "lodash", ""},
      {"no rulesets, default deny", {}, "deny", "", "lodash", "default"},
      {"whole-package deny", {rs("a", rule("d", 5, "action: deny", kLodashExact))}, "allow", "", "lodash", "d"},
      {"whole-package deny through a glob", {rs("a", rule("d", 5, "action: deny", kLodashGlob))}, "allow", "",
       "lodash", "d"},
      {"a deny of a version range only",
       {rs("a", rule("v", 5, "action: deny", "      - type: npm\n        name: lodash\n        version: \"vers:npm/<2.0.0\"\n"))},
       "allow", "", "lodash", ""},
      {"a deny with qualifiers",
       {rs("a", rule("q", 5, "action: deny",
                     "      - type: apk\n        namespace: alpine\n        name: musl\n        qualifiers: {distro: \"3.*\"}\n"))},
       "allow", "alpine", "musl", ""},
      {"the same deny without qualifiers",
       {rs("a", rule("q", 5, "action: deny", "      - type: apk\n        namespace: alpine\n        name: musl\n"))},
       "allow", "alpine", "musl", "q", "apk"},
      {"highest priority is a range deny",
       {rs("a", rule("v", 9, "action: deny", "      - type: npm\n        name: lodash\n        version: \"vers:npm/<2.0.0\"\n") +
                    rule("d", 5, "action: deny", kLodashExact))},
       "allow", "", "lodash", ""},
      {"a deny excluding some versions is skipped for a lower whole-package deny",
       {rs("a", rule("ex", 9, "action: deny", kLodashExact, "    exclude:\n      - purl: pkg:npm/lodash@1.0.0\n") +
                    rule("d", 5, "action: deny", kLodashGlob))},
       "allow", "", "lodash", "d"},
      {"a higher allow wins over a whole-package deny",
       {rs("a", rule("d", 5, "action: deny", kLodashExact)), rs("b", rule("al", 6, "action: allow", kLodashGlob))},
       "allow", "", "lodash", ""},
      {"weights play no part at equal priority: first found stays",
       {rs("a", rule("al", 5, "action: allow", kLodashExact)), rs("b", rule("d", 5, "action: deny", kLodashExact))},
       "allow", "", "lodash", ""},
      {"exact of a later ruleset wins over an earlier glob at equal priority",
       {rs("a", rule("al", 5, "action: allow", kLodashGlob)), rs("b", rule("d", 5, "action: deny", kLodashExact))},
       "allow", "", "lodash", "d"},
      {"severity deny counts as deny",
       {rs("a", rule("s", 5, "severity: 10", kLodashExact))}, "allow", "", "lodash", "s"},
      {"another package", {rs("a", rule("d", 5, "action: deny", kLodashExact))}, "allow", "", "underscore", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyOptions o;
    o.defaultAction = c.defaultAction;
    auto p = policyOf(c.rulesets, o);
    ASSERT_NE(p, nullptr);
    // The namespace "alpine" forces the type apk, so the case with qualifiers is asked as apk
    // although it leaves its type at npm. A new case with that namespace cannot ask about another
    // type.
    auto r = p->Engine.PreflightCheck(c.ns == "alpine" ? "apk" : c.type, c.ns, c.pkg, "");
    if (c.want.empty()) {
      // The streamed operand is evaluated only when the expectation fails, and then r is not null,
      // so reading its ID does not touch a null pointer.
      EXPECT_EQ(r, nullptr) << r->ID;
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->ID, c.want);
      EXPECT_EQ(r->Action, "deny");
    }
  }
}

// A registry that keeps one package per name whatever its letter case serves
// it in any spelling: a rule names it in all of them, by the version's
// evaluation and by the whole-package preflight, through an exact name and a
// glob. Types whose registries keep names apart by case stay case-sensitive.
TEST(RuleEngineLetterCase, ARuleNamesAPackageInEverySpellingItsRegistryServes) {
  // The selector is the text after "- " of one match entry, so its further lines carry their own
  // eight spaces. The namespace and name are the spelling that is asked for, not the one the rule
  // uses.
  struct Case {
    std::string type, selector, ns, name;
    bool matches;
  };
  // The cases that must not match guard against folding too much: "evil-lib2" is another name,
  // "evillib" lacks the separator that cargo treats alike as "-" or "_", and maven and rpm keep
  // letter case apart.
  const std::vector<Case> cases = {
      {"npm", "type: npm\n        name: evil-lib", "", "EVIL-LIB", true},
      {"npm", "purl: pkg:npm/evil-lib", "", "Evil-Lib", true},
      {"npm", "type: npm\n        name: \"evil-*\"", "", "EVIL-LIB", true},
      {"npm", "type: npm\n        name: JSONStream", "", "jsonstream", true},
      {"npm", "purl: pkg:npm/%40acme/evil", "@ACME", "Evil", true},
      {"npm", "type: npm\n        name: evil-lib", "", "evil-lib2", false},
      {"oci", "type: oci\n        namespace: acme\n        name: evil", "ACME", "EVIL", true},
      {"oci", "type: oci\n        namespace: \"ac*\"\n        name: evil", "ACME", "Evil", true},
      {"gem", "purl: pkg:gem/evil", "", "EVIL", true},
      {"conda", "purl: pkg:conda/main/evilpkg", "main", "EvilPkg", true},
      {"conda", "purl: pkg:conda/main/evilpkg", "MAIN", "evilpkg", true},
      {"conda", "type: conda\n        namespace: Main\n        name: evilpkg", "main", "evilpkg", true},
      {"nuget", "purl: pkg:nuget/evil", "", "EVIL", true},
      {"cargo", "purl: pkg:cargo/evil", "", "Evil", true},
      // crates.io keeps one crate for names that differ only by "-" and "_".
      {"cargo", "purl: pkg:cargo/evil-lib", "", "evil_lib", true},
      {"cargo", "purl: pkg:cargo/evil_lib", "", "Evil-Lib", true},
      {"cargo", "type: cargo\n        name: \"evil-*\"", "", "EVIL_LIB", true},
      {"cargo", "purl: pkg:cargo/evil-lib", "", "evillib", false},
      // A Go module's host reads its path in any case, whatever case the
      // rule or the proxy protocol's escapes spell it in.
      {"golang", "purl: pkg:golang/example.com/evil", "example.com", "Evil", true},
      {"golang", "purl: pkg:golang/github.com/Azure/evil", "github.com/azure", "evil", true},
      {"golang", "type: golang\n        namespace: github.com/BurntSushi\n        name: Bad", "github.com/burntsushi", "bad", true},
      {"golang", "type: golang\n        namespace: \"github.com/Burnt*\"\n        name: bad", "github.com/BURNTSUSHI", "Bad", true},
      {"golang", "purl: pkg:golang/github.com/Azure/evil", "github.com/azure", "evil2", false},
      // A Maven coordinate and an RPM name are told apart by their
      // registries in every letter.
      {"maven", "purl: pkg:maven/com.acme/evil", "com.acme", "EVIL", false},
      {"rpm", "purl: pkg:rpm/evil", "", "EVIL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.selector + " / " + c.ns + " " + c.name);
    auto p = policyOf({rs("a", rule("d", 5, "action: deny", "      - " + c.selector + "\n"))});
    ASSERT_NE(p, nullptr);
    // An oci target is built without a version, the others with 1.0.0. None of the rules names a
    // version, so the expected match depends on type, namespace and name alone.
    auto t = model::NewTarget(c.type, c.ns, c.name, c.type == "oci" ? "" : "1.0.0", "", {});
    ASSERT_TRUE(t) << t.error().message();
    // The package URL that is recorded keeps the case it was asked in
    // where the package-URL rules of its type do not lower it.
    if (c.type == "npm" || c.type == "gem" || c.type == "conda") {
      // Matching ignores case through a separate match form, and the recorded package URL must not
      // be overwritten by it: an npm target asked for as EVIL-LIB still shows EVIL-LIB.
      EXPECT_NE(t->Purl.to_string().find(c.name), std::string::npos) << t->Purl.to_string();
    }
    auto r = p->Engine.Evaluate(*t);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ID, c.matches ? "d" : "default");
    // The raw spelling is passed here as well, so PreflightCheck has to bring it to the match form
    // itself and cannot rely on a target having done so.
    auto pre = p->Engine.PreflightCheck(c.type, c.ns, c.name, "");
    EXPECT_EQ(pre ? pre->ID : "", c.matches ? "d" : "");
  }
  // No crate is named with a ".": such a name is no spelling of evil-lib,
  // nor of any crate a rule could be asked about.
  EXPECT_FALSE(model::NewTarget("cargo", "", "evil.lib", "1.0.0", "", {}));
}

TEST(RuleEngineRuleByID, FindsByTextIdsOnly) {
  RulesetStore store(testing::quietLogger());
  ASSERT_TRUE(store.AddText("a", rs("a", rule("x", 1, "action: deny", kLodashExact))));
  model::Ruleset bySystem;
  // This ruleset has both a text id and a nonzero system id. The number becomes its key, which is
  // why neither "s" nor "77" finds it by text below.
  bySystem.ID = "s";
  bySystem.SystemID = 77;
  auto r = std::make_shared<model::Rule>();
  r->ID = "y";
  r->Action = "deny";
  auto sel = std::make_shared<model::Selector>();
  sel->Purl = "pkg:npm/x";
  r->Match = {sel};
  bySystem.Rules = {r};
  ASSERT_TRUE(store.Add(bySystem));
  model::Policy def;
  def.ID = "p";
  def.Mode = "normal";
  def.DefaultAction = "allow";
  // The policy attaches both rulesets, so the null answers for "s" and "77" come from the lookup
  // and not from a ruleset that is absent.
  def.Rulesets = store.Refs();
  auto p = store.Build(def);
  ASSERT_TRUE(p) << p.error().message();
  // The first lookup proves that the method can succeed at all. The second fails on the rule id
  // within a known ruleset, the last two on the ruleset id.
  EXPECT_NE((*p)->Engine.RuleByID("a", "x"), nullptr);
  EXPECT_EQ((*p)->Engine.RuleByID("a", "nope"), nullptr);
  EXPECT_EQ((*p)->Engine.RuleByID("s", "y"), nullptr);
  EXPECT_EQ((*p)->Engine.RuleByID("77", "y"), nullptr);
}

// Rules are held in priority order and found by key: a reference must reach
// its own rule whatever the rule's place in either order.
TEST(RuleEngineOverrides, DisabledRuleReferencesReachEachRuleOfAPriorityOrderedRuleset) {
  std::string rules;
  for (int i = 0; i < 40; ++i) {
    // 17 shares no factor with 40, so (i * 17) % 40 gives each id from r00 to r39 once but out of
    // order: i = 1, 2, 3 give r17, r34, r11. Their priorities (i * 7) % 13 + 1 are 8, 2 and 9.
    // Text order, id order and priority order thus all differ, and with 13 priorities for 40 rules
    // there are ties.
    rules += rule(fmt::format("r{:02}", (i * 17) % 40), (i * 7) % 13 + 1, "action: deny",
                  fmt::format("      - purl: pkg:npm/p{}\n", i));
  }
  auto p = policyOf({rs("m", rules)}, {});
  ASSERT_NE(p, nullptr);
  const auto& attached = p->Engine.attached();
  for (int i = 0; i < 40; ++i) {
    const std::string id = fmt::format("r{:02}", i);
    // One reference at a time, so that the single entry in the result can be traced to it. A
    // lookup that landed on a neighbour would show up as another id.
    auto got = withDisabledRules(nullptr, attached, {model::RuleRef{{"m", 0}, id, 0}});
    ASSERT_NE(got, nullptr) << id;
    ASSERT_EQ(got->size(), 1u) << id;
    EXPECT_EQ(got->begin()->first.rule.ID(), id);
    EXPECT_TRUE(got->begin()->second);
    ASSERT_NE(p->Engine.RuleByID("m", id), nullptr) << id;
  }
  // Near misses for a search over ordered ids: one past the last, the empty id, a prefix of r00
  // and an extension of it. A search that took the nearest entry without comparing it for equality
  // would return a rule here.
  for (const char* missing : {"r40", "", "r0", "r000"}) {
    EXPECT_EQ(withDisabledRules(nullptr, attached, {model::RuleRef{{"m", 0}, missing, 0}}), nullptr) << missing;
    EXPECT_EQ(p->Engine.RuleByID("m", missing), nullptr) << missing;
  }
}

// Each byte is printed with two digits, keeping a leading zero, so the 32 bytes of the digest
// become 64 characters: the byte 0x0a is "0a", not "a".
std::string sha256Hex(const std::string& text) {
  unsigned char sum[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
  std::string out;
  for (unsigned char c : sum) out += fmt::format("{:02x}", c);
  return out;
}

// Pins the exact bytes that are hashed, since a change of format would change the fingerprint of
// policies whose content stayed the same. The expected text is written out by hand instead of
// being built by a shared helper.
TEST(PolicyFingerprint, IsTheDigestOfTheDocumentedText) {
  Policy p;
  // The quote and the newline in the id have to appear escaped. Unescaped, an id could contain
  // text that looks like the fields after it or like the end of the line.
  p.ID = "p\"1\n";
  p.SystemID = -3;
  p.Mode = "hide";
  p.DefaultQuarantineDays = 7;
  p.Engine = RuleEngine({}, makeDefaultRule("deny", "r"), 1e6, 4.5, nullptr);
  // The order is id, system id, mode, quarantine days, default action, deny threshold and allow
  // threshold. The threshold 1e6 is written as 1e+06, and the default rule's reason "r" does not
  // appear at all.
  EXPECT_EQ(p.Fingerprint(), sha256Hex("\"p\\\"1\\n\" -3 \"hide\" 7 \"deny\" 1e+06 4.5\n"));
  p.Engine = RuleEngine({}, makeDefaultRule("allow", ""), 9, 0.0001, nullptr);
  EXPECT_EQ(p.Fingerprint(), sha256Hex("\"p\\\"1\\n\" -3 \"hide\" 7 \"allow\" 9 0.0001\n"));
  // One decimal place further the notation switches: 0.0001 is written in full above, while
  // 0.00001 becomes 1e-05.
  p.Engine = RuleEngine({}, makeDefaultRule("allow", ""), 9, 0.00001, nullptr);
  EXPECT_EQ(p.Fingerprint(), sha256Hex("\"p\\\"1\\n\" -3 \"hide\" 7 \"allow\" 9 1e-05\n"));
}

TEST(PolicyFingerprint, CoversRulesetsOrderAndRelevantOverrides) {
  std::string a = rs("a", rule("x", 5, "action: deny", kLodashExact));
  std::string b = rs("b", rule("y", 5, "action: hide", kLodashExact));
  auto ab = policyOf({a, b});
  // Built a second time from equal text, so that equal fingerprints prove they depend on content
  // and not on which objects hold it. The third policy has the same rulesets in the other order,
  // which matters because an earlier ruleset wins a full tie.
  auto ab2 = policyOf({a, b});
  auto ba = policyOf({b, a});
  ASSERT_TRUE(ab && ab2 && ba);
  EXPECT_EQ(ab->Fingerprint().size(), 64u);
  EXPECT_EQ(ab->Fingerprint(), ab2->Fingerprint());
  EXPECT_NE(ab->Fingerprint(), ba->Fingerprint());

  const auto& x = *ab->Engine.attached()[0]->rules[0];
  // A copy of the policy is given the other engine, so ab itself stays as the unchanged side of
  // each comparison that follows.
  Policy withAttached = *ab;
  withAttached.Engine = ab->Engine.withOverrides(withOverride(nullptr, x, true));
  EXPECT_NE(withAttached.Fingerprint(), ab->Fingerprint());

  std::string text = fmt::format("{} {} {} {} {} {} {}\n", "\"p\"", 0, "\"normal\"", 0, "\"allow\"", 9, 4);
  // The checksums follow as 32 raw bytes each, in attached order and with no separator. The length
  // has to be passed because such bytes may include zeros, at which a plain C string would end.
  for (const auto& c : ab->Engine.attached()) text.append(reinterpret_cast<const char*>(c->checksum.data()), 32);
  EXPECT_EQ(ab->Fingerprint(), sha256Hex(text));
  // An override adds one line after the checksums: system id and quoted id of the ruleset, the
  // same pair for the rule, then the disabled flag. Rule x of ruleset a, neither with a system id,
  // gives 0 "a" 0 "x" true.
  EXPECT_EQ(withAttached.Fingerprint(), sha256Hex(text + "0 \"a\" 0 \"x\" true\n"));

  // Shares the id "x" with an attached rule but names another ruleset. Its override cannot affect
  // a decision of this policy, so it must leave the fingerprint alone; matching by rule id only
  // would wrongly count it.
  model::Rule foreign;
  foreign.ID = "x";
  foreign.RulesetID = "not-attached";
  Policy withForeign = *ab;
  withForeign.Engine = ab->Engine.withOverrides(withOverride(nullptr, foreign, true));
  EXPECT_EQ(withForeign.Fingerprint(), ab->Fingerprint());

  for (auto change : std::vector<std::function<void(Policy&)>>{
           [](Policy& p) { p.Mode = "report"; }, [](Policy& p) { p.DefaultQuarantineDays = 1; },
           [](Policy& p) { p.ID = "q"; }}) {
    // Starts from a fresh copy each time, so that each field has to change the fingerprint by
    // itself.
    Policy q = *ab;
    change(q);
    EXPECT_NE(q.Fingerprint(), ab->Fingerprint());
  }
  PolicyOptions thresholds;
  // Moves the deny threshold from 9 to 8. No rule here has a severity, so the decisions stay the
  // same, yet the fingerprint still has to differ.
  thresholds.deny = 8;
  EXPECT_NE(policyOf({a, b}, thresholds)->Fingerprint(), ab->Fingerprint());
}

TEST(PolicyKeys, OrderAndText) {
  using model::KeyOf;
  // The system id is compared before the text, so "b" with system id 0 sorts before an empty text
  // with 1. Between keys whose system id is 0 the text decides.
  EXPECT_LT(compareKeys(KeyOf("b", 0), KeyOf("", 1)), 0);
  EXPECT_LT(compareKeys(KeyOf("a", 0), KeyOf("b", 0)), 0);
  EXPECT_EQ(compareKeys(KeyOf("a", 0), KeyOf("a", 0)), 0);
  EXPECT_GT(compareKeys(KeyOf("", 5), KeyOf("", -5)), 0);
  // The first key of the pair decides before the second is looked at: "a" sorts before "b"
  // although "z" would sort after "a".
  EXPECT_LT(compareRuleKeys({KeyOf("a", 0), KeyOf("z", 0)}, {KeyOf("b", 0), KeyOf("a", 0)}), 0);
  EXPECT_EQ(keyString(KeyOf("x\"", 0)), "\"x\\\"\"");
  // A nonzero system id replaces the text, so the "x" disappears. Numbers are written bare and
  // texts quoted, which keeps the text "42" apart from the number 42.
  EXPECT_EQ(keyString(KeyOf("x", 42)), "42");
}

TEST(PolicyModes, EnforcedActionAndEffect) {
  struct Case {
    std::string mode, action, want;
  };
  // "hide" softens a deny and leaves an allow as it is, "report" turns both deny and hide into
  // allow, and a mode the function does not know passes the action through unchanged.
  for (const auto& c : std::vector<Case>{{"normal", "deny", "deny"},
                                         {"hide", "deny", "hide"},
                                         {"hide", "allow", "allow"},
                                         {"report", "deny", "allow"},
                                         {"report", "hide", "allow"},
                                         {"other", "deny", "deny"}}) {
    EXPECT_EQ(enforcedAction(c.mode, c.action), c.want) << c.mode << " " << c.action;
  }
  EXPECT_EQ(enforcedEffect("report", "dropped"), "none");
  EXPECT_EQ(enforcedEffect("hide", "dropped"), "dropped");
  EXPECT_EQ(allowAll()->Mode, "report");
  // The action is allow in the engine's own answer already, before the report mode is applied to
  // it.
  EXPECT_EQ(allowAll()->Engine.Evaluate(target("pkg:npm/x@1"))->Action, "allow");
}

TEST(PolicyStore, ServesTheDefaultPolicyWhole) {
  policyStore store;
  EXPECT_EQ(store.lookup(defaultPolicyKey()), nullptr);
  auto p = policyOf({});
  // Serving sets both what lookup returns for the default key and defBuilt. The comparisons are of
  // pointers, so the very same policy object has to come back.
  store.serveDefaultLocked(p);
  EXPECT_EQ(store.lookup(defaultPolicyKey()), p);
  EXPECT_EQ(store.defBuilt, p);
  EXPECT_EQ(store.lookup(model::KeyOf("other", 0)), nullptr);
  // Serving null withdraws the default policy, so lookup answers as it did on the empty store.
  store.serveDefaultLocked(nullptr);
  EXPECT_EQ(store.lookup(defaultPolicyKey()), nullptr);
}

}  // namespace
}  // namespace harbell::sentrel::firewall

namespace harbell::sentrel::firewall {
namespace {

// The flat pre-filter of glob rules must never refuse what the glob matches.
TEST(RuleEngineGlobFilter, AgreesWithTheGlob) {
  // There is no expected result in the table: the selector matcher supplies it for each row. A new
  // row therefore needs only a glob and a target.
  struct Case {
    std::string ns, name, targetNs, targetName;
  };
  // Several rows aim at shortcuts based on literal parts. "ab*ba" must not take "aba", where start
  // and end would share the b, and "*mal*x*" must not take "x-mal-y", where the x comes before
  // "mal" only. Escapes and classes such as "[*]x" hold a star that is an ordinary character.
  const std::vector<Case> cases = {
      {"", "lod*", "", "lodash"},        {"", "lod*", "", "lo"},          {"", "*ash", "", "lodash"},
      {"", "*ash", "", "ash"},           {"", "a*b", "", "ab"},           {"", "a*b", "", "b"},
      {"", "[*]x", "", "*x"},            {"", "[*]x", "", "]x"},          {"", "\\*x", "", "*x"},
      {"", "\\*x*", "", "*xy"},          {"", "l?dash", "", "lodash"},    {"", "l?dash", "", "ldash"},
      {"@sc*", "core", "@scope", "core"}, {"@sc*", "core", "", "core"},    {"*", "x", "a/b", "x"},
      {"", "[a-c]*z", "", "bz"},         {"", "[a-c]*z", "", "dz"},       {"", "*-[0-9]", "", "x-1"},
      {"", "*-[0-9]", "", "x-"},         {"@a", "b*", "@A", "bee"},
      {"", "*od*", "", "lodash"},        {"", "*od*", "", "lo-d"},        {"", "a*bcb*d", "", "abcbd"},
      {"", "a*bcb*d", "", "abcd"},       {"", "ab*ba", "", "aba"},        {"", "lo\\*", "", "lo*"},
      {"", "lo\\*", "", "lox"},        {"", "[\\]]x*", "", "]xy"},     {"", "?\xc3\xa9*", "", "a\xc3\xa9" "b"},
      {"", "[\xc3\xa9]x", "", "\xc3\xa9x"}, {"", "*mal*x*", "", "a-malware-x"}, {"", "*mal*x*", "", "a-ma-lx"},
      // A star never stands for a "/", wherever the "/" sits.
      {"", "lo*", "", "lo/x"},           {"", "*ash", "", "a/ash"},       {"", "*od*", "", "l/odash"},
      {"", "*od*", "", "lodash/"},       {"", "a*b", "", "a/b"},          {"", "lo*/x", "", "lod/x"},
      {"", "lo*/x", "", "l/o/x"},        {"", "*a/b*", "", "xa/by"},      {"", "*a/b*", "", "x/a/by"},
      {"@sc*", "core", "@sc/x", "core"}, {"*x", "core", "a/x", "core"},   {"", "lo*dash", "", "lo/dash"},
      {"", "*mal*x*", "", "a-mal-y"},    {"", "*mal*x*", "", "x-mal-y"},  {"@s*c*", "core", "@sxy", "core"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + " " + c.name + " vs " + c.targetNs + " " + c.targetName);
    // Single quotes keep YAML from interpreting backslashes, so the escapes in a glob reach the
    // selector as they are written.
    std::string sel = "      - type: npm\n        name: '" + c.name + "'\n";
    if (!c.ns.empty()) sel += "        namespace: '" + c.ns + "'\n";
    auto p = policyOf({rs("a", rule("g", 5, "action: deny", sel))});
    ASSERT_NE(p, nullptr);
    // The fields are set directly instead of through NewTarget, so no parsing or error stands
    // between the table and the engine, and odd names such as "]x" arrive unchanged.
    model::Target t;
    t.PackageType = "npm";
    t.Namespace = c.targetNs;
    t.Name = c.targetName;
    t.Version = "1.0.0";
    // Comparing both ways is stricter than asking that no match is lost: the engine must also not
    // report the rule for a target its selectors refuse. patterns[0] exists because each glob here
    // contains a pattern character, which puts the one rule into the glob list.
    bool want = t.MatchesAnySelector(p->Engine.attached()[0]->patterns[0]->Match);
    EXPECT_EQ(p->Engine.Evaluate(t)->ID == "g", want);
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall

#include <random>

namespace harbell::sentrel::firewall {
namespace {

// The decision by brute force: every rule of every ruleset is tried, exact
// lists before glob lists, and the heaviest by (priority, action weight,
// exactness) wins, the earliest on a full tie. Whatever shortcut the engine
// takes must land on the same rule.
model::RulePtr linearEvaluate(const RuleEngine& e, const model::Target& t) {
  // The lists are keyed by the match form, so the namespace and the name have to be folded the
  // same way first. With the raw spelling, LODASH would miss a list kept for lodash.
  std::string key = indexKey(t.PackageType, model::MatchFormNamespace(t.PackageType, t.Namespace),
                             model::MatchFormName(t.PackageType, t.Name));
  const model::RulePtr* best = nullptr;
  const model::Action* bestAction = nullptr;
  bool bestExact = false;
  auto consider = [&](const model::RulePtr& r, bool exact) {
    // A rule has to pass all four tests before it is compared. An excluded or disabled rule of
    // high priority must not displace a weaker one that really applies.
    if (e.isDisabled(*r) || !r->MatchesRegistry(t.Registry) || t.MatchesAnySelector(r->Exclude) ||
        !t.MatchesAnySelector(r->Match))
      return;
    // The effective action is used, so a rule with only a severity takes part in ties with the
    // weight of what that severity gives.
    const model::Action& a = e.actionOf(*r);
    // For lodash with an exact allow at priority 5 and a glob deny at 5, the priorities are equal,
    // deny weighs more, and the glob takes over. With the deny at 4 the first comparison already
    // ends it.
    if (best != nullptr) {
      if (r->Priority != (*best)->Priority) {
        if (r->Priority < (*best)->Priority) return;
      } else if (model::ActionWeight(a) != model::ActionWeight(*bestAction)) {
        if (model::ActionWeight(a) < model::ActionWeight(*bestAction)) return;
      } else if (!(exact && !bestExact)) {
        return;
      }
    }
    // best points into the lists of the attached rulesets. The engine passed in keeps those alive
    // for the length of the call, so no rule is copied until the winner is known.
    best = &r;
    bestAction = &a;
    bestExact = exact;
  };
  // All exact lists come before the first glob list. On a full tie an exact rule is therefore in
  // place already, even one from a later ruleset, and a later candidate that is merely equal does
  // not replace it.
  for (const auto& rs : e.attached()) {
    auto it = rs->exact.find(key);
    if (it != rs->exact.end())
      for (const auto& r : it->second) consider(r, true);
  }
  for (const auto& rs : e.attached())
    for (const auto& r : rs->patterns) consider(r, false);
  if (best == nullptr) return e.DefaultRule();
  // The winner is copied before its action is filled in, since the stored rule is shared and has
  // to keep an empty action when it has only a severity.
  auto copy = std::make_shared<model::Rule>(**best);
  copy->Action = *bestAction;
  return copy;
}

// The preflight decision by brute force: per ruleset its exact list and then
// its whole glob list, each in order, the first rule taking the package;
// the earliest of the highest priority wins, an exact one over a glob.
model::RulePtr linearPreflight(const RuleEngine& e, const std::string& type, const std::string& ns,
                               const std::string& name, const std::string& registry) {
  // This target has no version, because the question is about the package as a whole. The package
  // selectors asked below therefore must be the ones that judge type, namespace and name without a
  // version.
  model::Target t;
  t.PackageType = type;
  t.Namespace = model::MatchFormNamespace(type, ns);
  t.Name = model::MatchFormName(type, name);
  t.Registry = registry;
  std::string key = indexKey(t.PackageType, t.Namespace, t.Name);
  const model::RulePtr* winner = nullptr;
  bool winnerExact = false;
  // Offers only the first rule of a list that takes the package. That is enough because a list is
  // in priority order, so nothing after it can have a higher priority. Action weight is not looked
  // at, unlike in linearEvaluate.
  auto first = [&](const std::vector<model::RulePtr>& list, bool exact) {
    for (const auto& r : list) {
      // An exclude that takes the package in some version already rules the rule out here, since a
      // deny with an exception no longer refuses each version.
      if (e.isDisabled(*r) || !r->MatchesRegistry(registry) || !t.MatchesAnyPackageSelector(r->Match) ||
          t.MatchesAnyPackageSelector(r->Exclude))
        continue;
      // The exactness test matters because the loop below visits ruleset by ruleset. A glob of the
      // first ruleset at priority 5 is met before an exact rule of the second at 5, and the exact
      // one still has to replace it.
      if (winner == nullptr || r->Priority > (*winner)->Priority ||
          (r->Priority == (*winner)->Priority && exact && !winnerExact)) {
        winner = &r;
        winnerExact = exact;
      }
      return;
    }
  };
  for (const auto& rs : e.attached()) {
    auto it = rs->exact.find(key);
    if (it != rs->exact.end()) first(it->second, true);
    first(rs->patterns, false);
  }
  // With no rule for the package the default rule covers its versions alike, so a default deny
  // refuses the whole package and any other default gives no answer.
  if (winner == nullptr) return e.DefaultRule()->Action == "deny" ? e.DefaultRule() : nullptr;
  // There is no second choice: if the winner allows, hides or holds some versions only, the answer
  // is null even when a lower rule denies the whole package. That lower rule would not decide the
  // versions the winner takes.
  if (e.actionOf(**winner) != "deny" || !t.MatchesAnyUnboundedSelector((*winner)->Match)) return nullptr;
  auto copy = std::make_shared<model::Rule>(**winner);
  copy->Action = "deny";
  return copy;
}

// Includes the ruleset because the random tests reuse ids such as r1 in each ruleset, and the
// action because a right rule with a wrongly derived action must fail too. A null result has its
// own text, so it can be compared as well.
std::string decided(const model::RulePtr& r) { return r ? r->RulesetID + "/" + r->ID + " " + r->Action : "(none)"; }

// Whether a package's decision may be taken once for all its versions, by
// rule shape: each case says what the engine answers, and wherever it
// answers yes, every version in the list gets the decision the first one
// gets.
TEST(RuleEngineEveryVersion, OnlyRulesThatHoldSomeVersionsOfThePackageTellVersionsApart) {
  const std::string kLodash1 = "      - purl: pkg:npm/lodash@1.0.0\n";
  const std::string kLodashFrom = "      - type: npm\n        name: lodash\n        version: 'vers:npm/>=1.5.0'\n";
  // Written as a range but open to each version, so it must count as a whole-package selector. A
  // check that only asked whether a version is given would answer wrongly for it.
  const std::string kLodashAll = "      - type: npm\n        name: lodash\n        version: 'vers:npm/*'\n";
  const std::string kDjango1 = "      - purl: pkg:npm/django@1.0.0\n";
  const std::string kScoped = "virtual_registries:\n  - name: internal\n";
  struct Case {
    std::string name;
    std::vector<std::string> rulesets;
    PolicyOptions options;
    std::string registry;
    bool want;
    // Needed because policy options can disable a rule but not enable one; an override through
    // withOverrides does that.
    bool enableFirst = false;  // an override turns the first rule of the first ruleset on
  };
  PolicyOptions disableFirst;
  // Refers to rule "r" of ruleset "a", so a case that uses these options has to keep those two
  // ids, or the reference is dropped and nothing is disabled.
  disableFirst.disabled = {model::RuleRef{{"a", 0}, "r", 0}};
  // Only selectors that take the asked package count. A rule for all of lodash that also lists
  // django 1.0.0 still treats the versions of lodash alike, and so does one that excludes django
  // 1.0.0, while excluding lodash 1.0.0 does not.
  const std::vector<Case> cases = {
      {"no rules", {}, {}, "", true},
      {"a whole-package deny", {rs("a", rule("r", 5, "action: deny", kLodashExact))}, {}, "", true},
      {"a glob of every version", {rs("a", rule("r", 5, "action: hide", kLodashGlob))}, {}, "", true},
      {"a range that holds every version", {rs("a", rule("r", 5, "action: deny", kLodashAll))}, {}, "", true},
      {"one version", {rs("a", rule("r", 5, "action: deny", kLodash1))}, {}, "", false},
      {"a range", {rs("a", rule("r", 5, "action: deny", kLodashFrom))}, {}, "", false},
      {"a range under a severity", {rs("a", rule("r", 5, "severity: 9", kLodashFrom))}, {}, "", false},
      {"a glob with a version",
       {rs("a", rule("r", 5, "action: deny", "      - type: npm\n        name: 'lo*'\n        version: 1.0.0\n"))},
       {}, "", false},
      {"an allow of one version over a whole-package deny",
       {rs("a", rule("r", 9, "action: allow", kLodash1) + rule("d", 5, "action: deny", kLodashExact))}, {}, "", false},
      {"an exclude of one version",
       {rs("a", rule("r", 5, "action: deny", kLodashExact, "    exclude:\n" + kLodash1))}, {}, "", false},
      {"an exclude of another package's version",
       {rs("a", rule("r", 5, "action: deny", kLodashExact, "    exclude:\n" + kDjango1))}, {}, "", true},
      {"another package's version beside this whole package",
       {rs("a", rule("r", 5, "action: deny", kLodashExact + kDjango1))}, {}, "", true},
      {"another package's version", {rs("a", rule("r", 5, "action: deny", kDjango1))}, {}, "", true},
      {"another package's version by glob",
       {rs("a", rule("r", 5, "action: deny", "      - type: npm\n        name: 'dj*'\n        version: 1.0.0\n"))},
       {}, "", true},
      {"a disabled range", {rs("a", rule("r", 5, "action: deny", kLodashFrom, "    disabled: true\n"))}, {}, "", true},
      {"a disabled range an override turns on",
       {rs("a", rule("r", 5, "action: deny", kLodashFrom, "    disabled: true\n"))}, {}, "", false, true},
      {"a range the policy disables", {rs("a", rule("r", 5, "action: deny", kLodashFrom))}, disableFirst, "", true},
      {"a range of another registry", {"id: a\n" + kScoped + "rules:\n" + rule("r", 5, "action: deny", kLodashFrom)},
       {}, "public", true},
      {"a range of the target's registry",
       {"id: a\n" + kScoped + "rules:\n" + rule("r", 5, "action: deny", kLodashFrom)}, {}, "internal", false},
      {"a range in a later ruleset",
       {rs("a", rule("x", 5, "action: deny", kLodashExact)), rs("b", rule("r", 1, "action: allow", kLodashFrom))}, {},
       "", false},
      {"a range in another spelling of the name",
       {rs("a", rule("r", 5, "action: deny", "      - purl: pkg:pypi/Django_Rest@1.0\n"))}, {}, "", false},
  };
  // The list straddles the bounds the cases use: 1.5.0 is the first version inside ">=1.5.0", and
  // 1.0.0-rc.1 is close to 1.0.0 without being it. "banana" and "v1" are not well-formed npm
  // versions and still have to get a consistent answer.
  const std::vector<std::string> versions = {"1.0.0", "0.9.0", "1.5.0", "2.0.0", "1.0.0-rc.1", "banana", "v1"};
  int same = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = policyOf(c.rulesets, c.options);
    ASSERT_NE(p, nullptr);
    RuleEngine engine = p->Engine;
    // Passing false enables the rule. The new engine is assigned to the local copy, so the
    // policy's own engine keeps the rule disabled.
    if (c.enableFirst) engine = engine.withOverrides(withOverride(nullptr, *engine.attached()[0]->rules[0], false));
    // The case is recognised by its name. Renaming it there without changing this line would ask
    // about npm lodash, which its pypi rule does not take.
    const bool pypi = c.name == "a range in another spelling of the name";
    auto targetAt = [&](const std::string& v) {
      return target((pypi ? "pkg:pypi/django-rest@" : "pkg:npm/lodash@") + v, c.registry);
    };
    const model::Target first = targetAt(versions[0]);
    const bool got = engine.SameForEveryVersion(first);
    EXPECT_EQ(got, c.want);
    // The answer is the package's: every version gets it.
    for (const auto& v : versions) EXPECT_EQ(engine.SameForEveryVersion(targetAt(v)), got) << v;
    // After a no the versions are free to differ, so there is nothing to compare. A no is checked
    // against the table only.
    if (!got) continue;
    ++same;
    const std::string want = decided(engine.Evaluate(first));
    for (const auto& v : versions) EXPECT_EQ(decided(engine.Evaluate(targetAt(v))), want) << v;
  }
  // Makes sure that at least one case went through the comparison of decisions, which the continue
  // above could otherwise skip for all of them.
  EXPECT_GT(same, 0);
}

// Random rule sets and packages, with a fixed seed, so that ties of
// priority and weight, exact against glob, disabled and excluded rules,
// registry scopes, letter case, escapes, classes and namespace globs all
// meet the engine's early exits and its glob index: shared literal starts
// and ends, stars at either end and inside, and, in some rounds, hundreds of
// globs of one family so that a package meets many of them.
TEST(RuleEngineEvaluate, AgreesWithTheLinearWalk) {
  // The generator yields the same numbers on each run. How the distributions map them to a range
  // is left to the standard library, so the generated cases may differ between library
  // implementations.
  std::mt19937 rng(4711);
  // Returns a reference to an element and needs a list that is not empty, since size() - 1 would
  // wrap around for an empty one.
  auto pick = [&](const auto& v) -> const auto& { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  // Draws from 0 to 99, so chance(15) holds for the 15 values 0 to 14.
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  auto num = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // github lower-cases namespace and name, pypi normalizes names, npm keeps
  // both as they are.
  const std::vector<std::string> types = {"npm", "pypi", "github"};
  const std::vector<std::string> namespaces = {"", "@scope", "@Scope", "@sc", "Owner", "owner"};
  // Some names contain "*", "?" or a backslash as ordinary characters, so that globs with escapes
  // have something to match and an unescaped star meets a literal one.
  const std::vector<std::string> names = {"lodash", "Lodash", "lo-dash", "lo_dash", "lodash-x", "l*dash",
                                          "l?dash", "ash",    "django", "Django_Rest.Framework", "a", "lo\\dash",
                                          "lodash-1", "lodash-12", "lodash.12", "LODASH-1x", "xlodash", "lodashlodash",
                                          "dash-lo", "lo", "lod"};
  // A subset without glob characters, which keeps the rules built from it in the exact lists.
  const std::vector<std::string> exactNames = {"lodash", "Lodash", "lo-dash", "lo_dash", "ash", "django", "a",
                                               "lodash-1", "LODASH-1x"};
  const std::vector<std::string> nameGlobs = {"lo*",    "*ash",   "l?dash",  "[lL]odash", "lo\\*", "l\\*dash",
                                              "*",      "[a-m]o*", "[^l]*", "*-x",      "Lo*",   "dj*",
                                              "l\\?dash", "lo\\\\dash", "django*", "?",
                                              "lodash-*", "lodash-?", "lodash*1", "*dash*", "*od*", "*o[dD]ash",
                                              "lod\\*", "*-1*", "lodash[0-9x]*", "*lodash", "?odash*", "lo*lo*",
                                              "*ash-l?", "lo?", "*DASH*", "lodash-1?", "*[0-9]", "lodash-*x"};
  const std::vector<std::string> nsGlobs = {"@sc*", "@s?ope", "*", "@[sS]cope", "@scope", "own*", "Own*", "*er"};
  const std::vector<std::string> decisions = {"action: allow", "action: hide", "action: deny",
                                              "severity: 9",   "severity: 5",  "severity: 2"};
  const std::vector<std::string> versions = {"1.0.0", "2.0.0"};

  // Writes one match or exclude entry. pypi entries are given no namespace, as the pypi targets
  // below have none either, so a rule with one could not be reached.
  auto selector = [&](bool glob) {
    std::string type = pick(types);
    std::string s = "      - type: " + type + "\n";
    if (glob) {
      s += "        name: '" + pick(nameGlobs) + "'\n";
      if (type != "pypi" && chance(40)) s += "        namespace: '" + pick(nsGlobs) + "'\n";
    } else {
      s += "        name: '" + pick(exactNames) + "'\n";
      if (type != "pypi" && chance(30)) s += "        namespace: '" + pick(namespaces) + "'\n";
    }
    if (chance(25)) s += "        version: '" + pick(versions) + "'\n";
    return s;
  };
  // One of a family of globs that share their literal start or end.
  auto familyGlob = [&] {
    // The numbers run over the same 0 to 40 as the target names in the large rounds, so globs
    // overlap: "lodash-1*" takes lodash-1, lodash-12 and lodash-1x. One of the five shapes has no
    // pattern at all and lands in the exact lists beside them.
    std::string n = std::to_string(num(0, 40));
    switch (num(0, 4)) {
      case 0: return "lodash-" + n + "*";
      case 1: return "*-" + n;
      case 2: return "lodash-" + n;
      case 3: return "*dash-" + n + "*";
      default: return "lo?ash-" + n + "*";
    }
  };

  int decisionsMade = 0, byRule = 0, preflightDenied = 0, sameForEvery = 0, perVersion = 0;
  for (int round = 0; round < 300; ++round) {
    // True for rounds 29, 59 and so on up to 299, ten of the 300, since these rounds build far
    // more rules and are checked against slow walks.
    const bool large = round % 30 == 29;
    std::vector<std::string> rulesets;
    int nrs = num(1, 4);
    for (int r = 0; r < nrs; ++r) {
      std::string y = "id: rs" + std::to_string(r) + "\n";
      // Scopes 15 percent of the rulesets to "internal", which a fifth of the targets below use,
      // so both a fitting and a foreign registry occur.
      if (chance(15)) y += "virtual_registries:\n  - name: internal\n";
      y += "rules:\n";
      int nrules = large ? num(50, 150) : num(1, 12);
      for (int i = 0; i < nrules; ++i) {
        std::string match;
        int nsel = num(1, 2);
        for (int k = 0; k < nsel; ++k) {
          if (large && chance(80)) {
            match += "      - type: " + std::string(chance(80) ? "npm" : "github") + "\n        name: '" + familyGlob() +
                     "'\n";
            if (chance(20)) match += "        version: '" + pick(versions) + "'\n";
          } else {
            match += selector(chance(60));
          }
        }
        std::string extra;
        if (chance(15)) extra += "    exclude:\n" + selector(chance(50));
        if (chance(10)) extra += "    disabled: true\n";
        // Up to twelve rules of a small round share the four priorities 0 to 3, which makes ties
        // common, so that weight, exactness and order often decide.
        y += rule("r" + std::to_string(i), large ? num(0, 40) : num(0, 3), pick(decisions), match, extra);
      }
      rulesets.push_back(y);
    }
    auto p = policyOf(rulesets);
    ASSERT_NE(p, nullptr) << rulesets[0];
    // Prints the rulesets of the round as YAML. It is streamed into the assertions, so the text is
    // built only when one of them fails.
    auto dump = [&] {
      std::string all;
      for (const auto& y : rulesets) all += y + "---\n";
      return all;
    };
    for (int q = 0; q < 40; ++q) {
      model::Target t;
      t.PackageType = pick(types);
      if (t.PackageType != "pypi") t.Namespace = pick(namespaces);
      // In large rounds most names come from the same numbered family as the globs, in two letter
      // cases and with or without a trailing x. The rest come from the general list.
      t.Name = large && chance(70) ? std::string(chance(50) ? "lodash-" : "LoDash-") + std::to_string(num(0, 40)) +
                                         (chance(50) ? "" : "x")
                                   : pick(names);
      t.Version = pick(versions);
      t.Registry = chance(20) ? "internal" : "";
      std::string what = "round " + std::to_string(round) + " target " + t.PackageType + " " + t.Namespace + "/" +
                         t.Name + "@" + t.Version + " registry '" + t.Registry + "'\n";
      // Twice: the second decision of a package is served from what the
      // first one kept.
      for (int again = 0; again < 2; ++again) {
        // The walk is recomputed for each pass because the version changes between the two, and
        // with it the right answer.
        auto want = linearEvaluate(p->Engine, t);
        auto got = p->Engine.Evaluate(t);
        ASSERT_NE(got, nullptr);
        ++decisionsMade;
        if (want->ID != "default") ++byRule;
        ASSERT_EQ(decided(got), decided(want)) << what << dump();
        // A package the engine decides alike for every version gets one
        // decision for both versions.
        if (p->Engine.SameForEveryVersion(t)) {
          ++sameForEvery;
          model::Target other = t;
          // The generator knows just two versions, so checking the other one covers each version
          // that its rules can name.
          other.Version = t.Version == "1.0.0" ? "2.0.0" : "1.0.0";
          ASSERT_EQ(decided(p->Engine.Evaluate(other)), decided(want)) << "every version " << what << dump();
        } else {
          ++perVersion;
        }
        auto wantPre = linearPreflight(p->Engine, t.PackageType, t.Namespace, t.Name, t.Registry);
        auto gotPre = p->Engine.PreflightCheck(t.PackageType, t.Namespace, t.Name, t.Registry);
        if (wantPre) ++preflightDenied;
        ASSERT_EQ(decided(gotPre), decided(wantPre)) << "preflight " << what << dump();
        // Switches the version for the second pass, so the same package is asked for again with a
        // different one. An answer kept from the first pass must not carry over whatever held for
        // that version alone.
        t.Version = t.Version == "1.0.0" ? "2.0.0" : "1.0.0";
      }
    }
  }
  // The generator must reach rules, not only the default, for the check to
  // mean anything.
  EXPECT_GT(byRule, decisionsMade / 4);
  // 300 rounds of 40 targets, each asked twice, make 24,000 decisions. These bounds then ask for
  // more than 1,200 refused packages and more than 2,400 of each answer of SameForEveryVersion, so
  // a change to the generator cannot silently stop exercising one of them.
  EXPECT_GT(preflightDenied, decisionsMade / 20);
  EXPECT_GT(sameForEvery, decisionsMade / 10);
  EXPECT_GT(perVersion, decisionsMade / 10);
}

// The glob index against a plain walk over random globs: globs and names
// made of a few shared fragments in either letter case, escapes, classes,
// "*" and "?" at either end or alone, empty namespaces and names that are
// all stars, namespace globs, in several rulesets of a few priorities with
// deny, hide and allow tied among them. For every package, the index must
// hand out every glob rule whose selectors take it (the plain walk asks
// each rule), and the engine must decide as the linear walk does. Each
// round checks every rule against every package, a million pairs in all.
TEST(RuleEngineEvaluate, GlobIndexAgreesWithAPlainWalkOverRandomGlobs) {
  std::mt19937 rng(20261218);
  auto num = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto chance = [&](int percent) { return num(0, 99) < percent; };
  // num works on int, hence the casts. As with any draw from 0 to size - 1, the list must not be
  // empty.
  auto pick = [&](const auto& v) -> const auto& { return v[static_cast<size_t>(num(0, static_cast<int>(v.size()) - 1))]; };
  // Fragments shared by globs and names, so that literals meet names at
  // their starts, ends and insides, whole or cut off.
  const std::vector<std::string> fragments = {"a", "b", "ab", "ba", "aab", "lo", "dash", "lodash", "Lo", "DASH",
                                              "A", "B", "-", "_", ".", "x1", "x12", "12", "Ab-", "-bA"};
  // What a name may hold besides the fragments: the characters that are
  // meta in a glob, and a "/" that no star may stand for.
  const std::vector<std::string> oddChars = {"*", "?", "\\", "[", "]", "/"};
  // The plain star is listed twice to double its share, to 2 of 11 draws. "\\a" escapes a letter
  // that needs no escape, and "**" puts two stars side by side; both have to behave as the matcher
  // takes them.
  const std::vector<std::string> globTokens = {"*", "*", "?", "[aA]", "[^b]", "[a-c]", "\\*", "\\?", "\\\\", "\\a", "**"};
  const std::vector<std::string> types = {"npm", "pypi", "github", "maven"};
  const std::vector<std::string> nsGlobs = {"*", "@s*", "@[sS]c", "@sc", "sc", "g*", "G?", "*c"};
  const std::vector<std::string> namespaces = {"", "@sc", "@Sc", "sc", "g1", "G1", "@s/c", "gx"};
  const std::vector<std::string> decisions = {"action: deny", "action: hide", "action: allow", "severity: 9"};
  const std::vector<std::string> versions = {"1.0.0", "2.0.0"};

  // Joins one to five pieces, 45 percent of them pattern tokens. The number of pieces is drawn
  // once, when the loop starts. A glob may come out without any token and is then an exact name.
  auto globOf = [&] {
    std::string g;
    for (int k = num(1, 5); k > 0; --k) g += chance(45) ? pick(globTokens) : pick(fragments);
    return g;
  };
  // Uses the same fragments as globOf, so names meet the literal parts of globs often. Now and
  // then a piece is a glob character or a "/" taken literally.
  auto nameOf = [&] {
    std::string n;
    for (int k = num(1, 6); k > 0; --k) n += chance(8) ? pick(oddChars) : pick(fragments);
    return n;
  };

  long pairs = 0, taken = 0, byRule = 0, decisionsMade = 0;
  for (int round = 0; round < 24; ++round) {
    std::vector<std::string> rulesets;
    const int nrs = num(1, 4);
    for (int r = 0; r < nrs; ++r) {
      std::string y = "id: rs" + std::to_string(r) + "\nrules:\n";
      // The count is drawn once and runs down, so the ids descend in the text and end at r1. With
      // the three priorities 0 to 2 for at least 20 rules, many rules tie.
      for (int i = num(20, 120); i > 0; --i) {
        std::string match;
        for (int k = num(1, 2); k > 0; --k) {
          // Six draws in ten are npm outright, and the rest pick among all four types, which makes
          // about 70 percent npm in total. Rules and targets use the same split, so they meet
          // often.
          const std::string& type = chance(60) ? types[0] : pick(types);
          match += "      - type: " + type + "\n        name: '" + globOf() + "'\n";
          if (type != "pypi" && chance(30)) match += "        namespace: '" + pick(nsGlobs) + "'\n";
          if (chance(15)) match += "        version: '" + pick(versions) + "'\n";
        }
        std::string extra;
        if (chance(8)) extra += "    exclude:\n      - type: npm\n        name: '" + globOf() + "'\n";
        if (chance(5)) extra += "    disabled: true\n";
        y += rule("r" + std::to_string(i), num(0, 2), pick(decisions), match, extra);
      }
      rulesets.push_back(y);
    }
    auto p = policyOf(rulesets);
    ASSERT_NE(p, nullptr) << rulesets[0];
    const auto& attached = p->Engine.attached();
    // A second index over the same rulesets as the engine's, built here because the engine does
    // not expose its own. It lets the candidates be checked directly, where a missing one is seen
    // even if it would not have won.
    const GlobIndex index(attached);
    auto dump = [&] {
      std::string all;
      for (const auto& y : rulesets) all += y + "---\n";
      return all;
    };
    std::vector<uint32_t> got;
    for (int q = 0; q < 250; ++q) {
      model::Target t;
      t.PackageType = chance(60) ? types[0] : pick(types);
      if (t.PackageType != "pypi" && chance(40)) t.Namespace = pick(namespaces);
      t.Name = nameOf();
      t.Version = pick(versions);
      const std::string what = "round " + std::to_string(round) + " target " + t.PackageType + " '" + t.Namespace +
                               "' '" + t.Name + "'\n";
      // The index works on match forms, and the name length passed below has to be that of the
      // folded name, which is the one contained in the key. Folding may change the length of a
      // name.
      const std::string ns = model::MatchFormNamespace(t.PackageType, t.Namespace);
      const std::string name = model::MatchFormName(t.PackageType, t.Name);
      // Emptied before each call, so that no candidate of the previous package can hide one that
      // is missing for this package.
      got.clear();
      index.candidates(indexKey(t.PackageType, ns, name), t.PackageType.size(), name.size(), got);
      // The order is part of what the index promises, and the binary search below gives
      // meaningless answers without it. Duplicates are refused as well, since a rule may have two
      // selectors that both take the package but has to be handed out once.
      ASSERT_TRUE(std::is_sorted(got.begin(), got.end())) << what;
      ASSERT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << what;
      for (size_t r = 0; r < attached.size(); ++r) {
        const auto& patterns = attached[r]->patterns;
        for (size_t i = 0; i < patterns.size(); ++i) {
          ++pairs;
          // The check goes one way: a rule that takes the package must be a candidate, while a
          // candidate that does not take it is allowed, as the engine still tests the selectors.
          if (!t.MatchesAnyPackageSelector(patterns[i]->Match)) continue;
          ++taken;
          // A candidate is a number across all rulesets, formed from the ruleset's base and the
          // position of the rule within its glob list.
          ASSERT_TRUE(std::binary_search(got.begin(), got.end(), index.base(r) + static_cast<uint32_t>(i)))
              << what << "rule " << patterns[i]->ID << " of ruleset " << r << "\n" << dump();
        }
      }
      auto want = linearEvaluate(p->Engine, t);
      ++decisionsMade;
      if (want->ID != "default") ++byRule;
      ASSERT_EQ(decided(p->Engine.Evaluate(t)), decided(want)) << what << dump();
      // Rules here may name a version, so the answer can be no. Only after a yes must the other of
      // the two versions get the same decision.
      if (p->Engine.SameForEveryVersion(t)) {
        model::Target other = t;
        other.Version = t.Version == "1.0.0" ? "2.0.0" : "1.0.0";
        ASSERT_EQ(decided(p->Engine.Evaluate(other)), decided(want)) << "every version " << what << dump();
      }
      // The preflight ignores the target's version, so it is compared once for each package
      // whatever SameForEveryVersion said.
      ASSERT_EQ(decided(p->Engine.PreflightCheck(t.PackageType, t.Namespace, t.Name, t.Registry)),
                decided(linearPreflight(p->Engine, t.PackageType, t.Namespace, t.Name, t.Registry)))
          << "preflight " << what << dump();
    }
  }
  // The generator must reach the globs, not only the default, for the
  // check to mean anything.
  EXPECT_GT(taken, pairs / 100) << taken << " of " << pairs;
  EXPECT_GT(byRule, decisionsMade / 4) << byRule << " of " << decisionsMade;
}

// More rulesets than a machine word has bits: exact lists of one package in
// rulesets far apart, beyond the 64th and around it, each winning in turn as
// the priorities change, and packages on no list at all.
TEST(RuleEngineEvaluate, ExactListsInManyRulesetsAgreeWithTheLinearWalk) {
  // With 64 bits to a word, ruleset 63 is the last bit of the first word and 64 the first bit of
  // the second. The placements take each alone, both together, and pairs with one ruleset in
  // either word.
  const std::vector<std::vector<int>> placements = {
      {0}, {62}, {63}, {64}, {69}, {0, 63}, {62, 64}, {63, 64, 69}, {5, 70, 71}, {1, 2, 3, 66},
  };
  for (const auto& at : placements) {
    // Each ruleset of a placement wins once, so the lowest, a middle and the highest position are
    // all tried: {63, 64, 69} gives three policies, and the ten placements give 19.
    for (int winner = 0; winner < static_cast<int>(at.size()); ++winner) {
      std::vector<std::string> rulesets;
      for (int r = 0; r < 72; ++r) {
        // Gives each ruleset an exact list for a package of its own, so that rulesets without
        // lodash still have exact rules and are not simply empty.
        std::string rules = rule("filler", 1, "action: allow", "      - purl: pkg:npm/other-" + std::to_string(r) + "\n");
        for (size_t k = 0; k < at.size(); ++k) {
          if (at[k] != r) continue;
          // Priority 9 against 5 settles the case before weight or order is considered. Ruleset 0
          // with its hide thus has to win over the deny of ruleset 63 when it is the chosen one.
          int priority = static_cast<int>(k) == winner ? 9 : 5;
          rules += rule("x" + std::to_string(r), priority, r % 2 ? "action: deny" : "action: hide", kLodashExact);
        }
        rulesets.push_back(rs("rs" + std::to_string(r), rules));
      }
      auto p = policyOf(rulesets);
      ASSERT_NE(p, nullptr);
      // Three kinds of lookup: a package listed in the rulesets of the placement, one listed in
      // ruleset 70 alone, and one with no list, which gets the default rule.
      for (const std::string purl : {"pkg:npm/lodash@1.0.0", "pkg:npm/other-70@1.0.0", "pkg:npm/nothing@1.0.0"}) {
        SCOPED_TRACE(purl + " winner in ruleset " + std::to_string(at[static_cast<size_t>(winner)]));
        const model::Target t = target(purl);
        EXPECT_EQ(decided(p->Engine.Evaluate(t)), decided(linearEvaluate(p->Engine, t)));
        if (purl == "pkg:npm/lodash@1.0.0") {
          // States the winner independently of linearEvaluate, so a mistake that the walk and the
          // engine had in common would still be noticed.
          EXPECT_EQ(p->Engine.Evaluate(t)->ID, "x" + std::to_string(at[static_cast<size_t>(winner)]));
        }
      }
    }
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall
