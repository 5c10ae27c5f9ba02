/*
 * Builds rulesets as YAML text, compiles them through policyOf and checks which rule the engine
 * picks for a package version. The reference is the engine returned by walkingEveryRule, whose
 * decision the indexed engine must match. One test pins a fixed table of spellings to rule ids,
 * the other compares both engines over seeded random rulesets. Both also count the index lists,
 * because a policy with none would pass the comparisons without exercising the index.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/core/rule_engine.h"
#include "sentrel/firewall/proxy/firewall_test_util.h"
#include "sentrel/vers/version_order.h"

namespace harbell::sentrel::firewall {
namespace {

using testing::policyOf;

// Ruleset id, rule id and action together: the random rulesets reuse rule ids, so rs0/r3 and
// rs1/r3 must compare as different.
std::string decided(const model::RulePtr& r) { return r->RulesetID + "/" + r->ID + " " + r->Action; }

model::Target targetOf(const std::string& type, const std::string& ns, const std::string& name,
                       const std::string& version) {
  model::Target t;
  t.PackageType = type;
  t.Namespace = ns;
  t.Name = name;
  t.Version = version;
  return t;
}

// Sums the version lists over all attached rulesets. Eight rules on one package count as 1 in the
// first test, and 0 means the policy has nothing indexed.
size_t indexedLists(const Policy& p) {
  size_t n = 0;
  for (const auto& rs : p.Engine.attached()) n += rs->versions.size();
  return n;
}

// Equality is the scheme's own: a rule on one version holds every spelling
// its ecosystem reads as that version, and PyPI's local builds of it.
TEST(RuleEngineVersionIndex, HoldsEverySpellingTheSchemeReadsAsTheVersion) {
  // Writes one ruleset with a rule per version. The id is the position in the list, so "2.0" at
  // position 1 of the pypi list becomes v1. Priority and action are equal throughout, which leaves
  // the choice to the version match and the order of rules.
  auto rulesOn = [](const std::string& type, const std::string& ns, const std::vector<std::string>& versions) {
    std::string y = "id: a\nrules:\n";
    for (size_t i = 0; i < versions.size(); ++i) {
      y += "  - id: v" + std::to_string(i) + "\n    priority: 5\n    action: deny\n    match:\n      - type: " + type +
           "\n        name: demo\n" + (ns.empty() ? "" : "        namespace: " + ns + "\n") + "        version: '" +
           versions[i] + "'\n";
    }
    return y;
  };
  struct Case {
    std::string type, ns, version, want;  // want: the rule id, or "default"
  };
  // "2.0" and "2.0+cu118" are both listed on purpose: the target 2.0+cu118 fits both rules, and
  // the table expects the earlier one, v1.
  const std::vector<std::string> pypi = {"1.0", "2.0", "2.0+cu118", "3.0rc1", "1!4.0", "vers:pypi/=5.0", "6.0.post1",
                                         "7"};
  const std::vector<std::string> golang = {"v1.0.0", "1.1.0", "vers:golang/=1.2.0", "v1.3.0-pre", "v1.4.0",
                                           "v1.5.0", "v1.6.0", "v1.7.0"};
  const std::vector<std::string> nuget = {"1.0.0", "1.1", "1.2.0.0", "1.3.0-Beta", "1.4.0", "1.5.0", "1.6.0",
                                          "1.7.0"};
  // The near misses matter as much as the hits. 4.0 lacks the epoch of 1!4.0, 2.0.post1 and
  // 2.0.dev0 are releases distinct from 2.0, and "2.0+" has an empty local part, so all four
  // expect the default. 6.0-1 is PyPI's short spelling of 6.0.post1 and expects v6.
  const std::vector<Case> cases = {
      {"pypi", "", "2.0", "v1"},          {"pypi", "", "2.0.0", "v1"},        {"pypi", "", "v2.0", "v1"},
      {"pypi", "", "2.0+cpu", "v1"},      {"pypi", "", "2.0+cu118", "v1"},    {"pypi", "", "3.0RC1", "v3"},
      {"pypi", "", "3.0rc1+local", "v3"}, {"pypi", "", "1!4.0.0", "v4"},      {"pypi", "", "4.0", "default"},
      {"pypi", "", "5.0+x", "v5"},        {"pypi", "", "6.0-1", "v6"},        {"pypi", "", "7.0.0", "v7"},
      {"pypi", "", "2.0.post1", "default"}, {"pypi", "", "2.0.dev0", "default"}, {"pypi", "", "2.0+", "default"},
      {"golang", "example.com", "1.0.0", "v0"}, {"golang", "example.com", "v1.1.0", "v1"},
      {"golang", "example.com", "v1.2.0", "v2"}, {"golang", "example.com", "v1.3.0", "default"},
      {"nuget", "", "1.0.0.0", "v0"},     {"nuget", "", "1.1.0", "v1"},       {"nuget", "", "1.2.0", "v2"},
      {"nuget", "", "1.3.0-beta", "v3"},  {"nuget", "", "1.0.1", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.version);
    const auto& versions = c.type == "pypi" ? pypi : c.type == "golang" ? golang : nuget;
    auto p = policyOf({rulesOn(c.type, c.ns, versions)});
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(indexedLists(*p), 1u);
    auto t = targetOf(c.type, c.ns, "demo", c.version);
    EXPECT_EQ(p->Engine.Evaluate(t)->ID, c.want);
    // The fixed id above catches a mistake that both paths share; this comparison catches one path
    // drifting from the other.
    EXPECT_EQ(decided(p->Engine.Evaluate(t)), decided(p->Engine.walkingEveryRule().Evaluate(t)));
  }
}

// Random packages with many rules each, most naming one version in one of
// the spellings of several schemes, beside ranges, rules on every version,
// rules on two packages, excluded and disabled rules, in mixed priorities
// and actions: the index must land on the rule the whole walk lands on for
// versions spelled in every way, local builds and texts no scheme reads
// among them.
TEST(RuleEngineVersionIndex, AgreesWithTheWholeWalk) {
  // The fixed seed repeats the same rulesets on each run with one standard library. The
  // distributions are implementation-defined, so another library may generate different ones.
  std::mt19937 rng(2718);
  // Returns a reference into the container, which must not be empty: size() - 1 would wrap around.
  auto pick = [&](const auto& v) -> const auto& { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
  auto num = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  struct Eco {
    std::string type, ns;
    std::vector<std::string> versions;
  };
  const std::vector<Eco> ecos = {
      {"pypi", "",
       {"2.0", "2.0.0", "2", "v2.0", "2.0+cpu", "2.0+cu118", "2.0+CPU", "2.0rc1", "2.0RC1", "2.0.rc.1", "2.0rc1+local",
        "1!2.0", "2.0.post1", "2.0-1", "2.0.dev0", "2.1", "10.0", "not-a-version", "2.0+", "2.0.0+cpu", "0.9"}},
      {"npm", "",
       {"1.0.0", "1.0.0-beta.1", "1.0.0+build", "v1.0.0", "1.0", "1.0.1", "1.0.0-BETA.1", "2.0.0", "1.0.0-beta.01",
        "x1"}},
      {"golang", "example.com",
       {"v1.2.3", "1.2.3", "v1.2.3-pre", "v1.2.3+incompatible", "v2.0.0", "v1.2", "v1.2.4", "2.0.0"}},
      {"maven", "org.acme",
       {"1.0", "1", "1.0.0", "1-ga", "1.0-final", "1.0-SNAPSHOT", "1.0.1", "1.0-alpha-1", "1.0a1", "1.0.RELEASE"}},
      {"nuget", "", {"1.0.0", "1.0.0.0", "1.0", "1.0.0-Beta", "1.0.0-beta", "1.0.0+meta", "1.0.1", "2.0"}},
  };
  const std::vector<std::string> decisions = {"action: allow", "action: hide", "action: deny", "severity: 9",
                                              "severity: 5"};
  int decisionsMade = 0, byRule = 0, indexedRounds = 0;
  for (int round = 0; round < 150; ++round) {
    const Eco& eco = pick(ecos);
    const vers::VersionOrder* order = vers::find_order(eco.type);
    ASSERT_NE(order, nullptr);
    std::vector<std::string> valid;
    // Ranges are built from this subset because their ends have to be comparable, while plain
    // version rules and targets also draw texts the scheme rejects.
    for (const auto& v : eco.versions)
      if (order->valid(v)) valid.push_back(v);
    ASSERT_GE(valid.size(), 2u);
    auto selector = [&](const std::string& name) {
      std::string s = "      - type: " + eco.type + "\n        name: " + name + "\n";
      if (!eco.ns.empty()) s += "        namespace: " + eco.ns + "\n";
      // Shares out of 100: 60 a plain version, 15 an exact vers expression, 13 a range, 5 a
      // not-equal, and the remaining 7 no version line at all.
      int form = num(0, 99);
      if (form < 60) {
        s += "        version: '" + pick(eco.versions) + "'\n";
      } else if (form < 75) {
        s += "        version: 'vers:" + eco.type + "/=" + pick(valid) + "'\n";
      } else if (form < 88) {
        std::string a = pick(valid), b = pick(valid);
        // Puts the lower end first: drawing 2.1 and then 2.0 gives >=2.0|<=2.1. Equal ends are
        // allowed and leave a range of one version.
        if (order->compare(a, b) > 0) std::swap(a, b);
        s += "        version: 'vers:" + eco.type + "/>=" + a + "|<=" + b + "'\n";
      } else if (form < 93) {
        s += "        version: 'vers:" + eco.type + "/!=" + pick(valid) + "'\n";
      }  // else every version
      return s;
    };
    std::vector<std::string> rulesets;
    for (int r = 0, n = num(1, 3); r < n; ++r) {
      std::string y = "id: rs" + std::to_string(r) + "\nrules:\n";
      for (int i = 0, m = num(4, 60); i < m; ++i) {
        std::string match = selector("demo");
        // The package "other" gets rules only through this second selector, so each of its rules
        // also names "demo".
        if (chance(15)) match += selector(chance(50) ? "demo" : "other");
        std::string extra;
        if (chance(10)) extra += "    exclude:\n" + selector("demo");
        if (chance(8)) extra += "    disabled: true\n";
        // Four priorities spread over up to 60 rules make ties common, so the comparison covers
        // tie-breaking too.
        y += "  - id: r" + std::to_string(i) + "\n    priority: " + std::to_string(num(0, 3)) + "\n    " +
             pick(decisions) + "\n    match:\n" + match + extra;
      }
      rulesets.push_back(y);
    }
    auto p = policyOf(rulesets);
    ASSERT_NE(p, nullptr) << rulesets[0];
    if (indexedLists(*p) > 0) ++indexedRounds;
    // Derived from the same compiled policy, so a difference can only come from how the rules are
    // searched.
    const RuleEngine walk = p->Engine.walkingEveryRule();
    for (const auto& v : eco.versions) {
      for (const std::string& name : {"demo", "other"}) {
        auto t = targetOf(eco.type, eco.ns, name, v);
        auto want = walk.Evaluate(t);
        auto got = p->Engine.Evaluate(t);
        ++decisionsMade;
        if (want->ID != "default") ++byRule;
        // Stops at the first difference. The round number in the message, with the fixed seed,
        // leads back to the rulesets that caused it.
        ASSERT_EQ(decided(got), decided(want)) << "round " << round << " " << eco.type << " " << name << "@" << v
                                               << "\n" << rulesets[0];
      }
    }
  }
  // The generator must reach rules and lists the index serves for the check
  // to mean anything.
  EXPECT_GT(byRule, decisionsMade / 4);
  EXPECT_GT(indexedRounds, 100);
}

}  // namespace
}  // namespace harbell::sentrel::firewall
