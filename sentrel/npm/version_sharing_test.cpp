// A packument's versions judged with the first version's allow shared
// among them against the same versions each asked on its own: for every
// shape of rule, both rewrites give the same bytes, decisions, counts and
// log lines. Sharing wherever it is asked for shows that the comparison
// tells a wrong sharing apart.
#include <gtest/gtest.h>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/ecosystem/family.h"
#include "sentrel/npm/npm.h"

namespace harbell::sentrel::npm {
namespace {

using ecosystem::AllowSharing;
using ecosystem::testing::Context;
using ecosystem::testing::daysAgo;

// The rule cases name versions between 1.0.0 and 1.5.9, the span this count gives, so a smaller
// count can leave a range or a single-version rule with nothing to match.
constexpr int kVersions = 60;

// The tens become the minor number and the units the patch, so 44 gives 1.4.4 and versions ascend
// with i.
std::string versionOf(int i) { return "1." + std::to_string(i / 10) + "." + std::to_string(i % 10); }

// kVersions versions of pkg (scoped when ns is given), every seventh
// published yesterday, one a pre-release; the upstream latest the last.
std::string packument(const std::string& fullName) {
  std::string versions, times = R"("created":"2020-01-01T00:00:00.000Z")";
  // For @acme/pkg this keeps pkg. Without a slash, find gives npos, and adding 1 wraps to 0, so
  // the whole name is kept.
  const std::string file = fullName.substr(fullName.find('/') + 1);
  for (int i = 0; i < kVersions; ++i) {
    std::string v = versionOf(i);
    // The suffix is added before v is used, so the key, the version member, the tarball and the
    // time entry all read 1.3.1-rc.1.
    if (i == 31) v += "-rc.1";
    if (i > 0) versions += ",";
    versions += "\"" + v + R"(":{"name":")" + fullName + R"(","version":")" + v +
                R"(","dist":{"tarball":"https://registry.npmjs.org/)" + fullName + "/-/" + file + "-" + v + ".tgz\"}}";
    // Indexes 3, 10, 17 and so on up to 59 are a day old, the upstream latest among them. The
    // first version, index 0, is old, so a quarantine window of a few days does not cover it.
    times += ",\"" + v + "\":\"" + (i % 7 == 3 ? daysAgo(1) : "2021-01-01T00:00:00.000Z") + "\"";
  }
  return R"({"_id":")" + fullName + R"(","name":")" + fullName + R"(","dist-tags":{"latest":")" +
         versionOf(kVersions - 1) + R"("},"versions":{)" + versions + "},\"time\":{" + times + "}}";
}

// The match list comes last, so a caller can append an exclude block to the result. Text in extra
// must be indented as a rule member and end with a newline.
std::string rule(const std::string& id, const std::string& action, const std::string& match,
                 const std::string& extra = "", int priority = 5) {
  return "  - id: " + id + "\n    priority: " + std::to_string(priority) + "\n    action: " + action + "\n" + extra +
         "    match:\n" + match;
}

// The last two members can be left out, but a case that sets versionsDiffer must write its options
// first, even if only as {}.
struct Case {
  std::string label;
  std::vector<std::string> rulesets;
  firewall::testing::PolicyOptions options = {};
  // Whether sharing an allow wherever it is asked for changes the answer.
  bool versionsDiffer = false;
};

// The fixed id rs is what the disabled rule reference in cases() names; head takes further
// top-level members before the rules.
std::string rs(const std::string& rules, const std::string& head = "") { return "id: rs\n" + head + "rules:\n" + rules; }

const std::string kPkg = "      - type: npm\n        name: pkg\n";
// This is also the beginning of kPkg, so the test can find it in a ruleset and put kScoped in its
// place.
const std::string kNamed = "      - type: npm\n        name: ";
const std::string kScoped = "      - type: npm\n        namespace: \"@acme\"\n        name: ";

// Where versionsDiffer is set, 1.0.0 is allowed and some later version is not. With pkg denied
// except for 1.0.0, for example, a forced sharing of that allow would let the other 59 through.
// The remaining cases treat versions alike, or hold a version rule that is disabled or meant for
// another registry or package.
std::vector<Case> cases() {
  firewall::testing::PolicyOptions quarantined;
  quarantined.quarantineDays = 3;
  firewall::testing::PolicyOptions disabled;
  disabled.disabled = {model::RuleRef{{"rs", 0}, "r", 0}};
  firewall::testing::PolicyOptions denyByDefault;
  denyByDefault.defaultAction = "deny";
  return {
      {"no rule", {rs(rule("other", "deny", "      - purl: pkg:npm/other@1.0.0\n"))}},
      {"an allow of the package", {rs(rule("r", "allow", kPkg))}},
      {"a deny of every version", {rs(rule("r", "deny", kPkg))}},
      {"a range denied",
       {rs(rule("r", "deny", "      - type: npm\n        name: pkg\n        version: vers:npm/>=1.2.0\n"))},
       {},
       true},
      {"a range hidden, newer than the first",
       {rs(rule("r", "hide", "      - type: npm\n        name: pkg\n        version: vers:npm/>=1.0.5|<1.3.0\n"))},
       {},
       true},
      {"one version denied", {rs(rule("r", "deny", "      - purl: pkg:npm/pkg@1.4.4\n"))}, {}, true},
      {"an exclude in a deny of the package",
       {rs(rule("r", "deny", kPkg) + "    exclude:\n      - purl: pkg:npm/pkg@1.0.0\n")},
       {},
       true},
      {"an allow with an exclude",
       {rs(rule("r", "allow", kPkg) + "    exclude:\n      - purl: pkg:npm/pkg@1.3.3\n")},
       denyByDefault,
       true},
      {"an allow of some versions over a deny by default",
       {rs(rule("r", "allow", "      - type: npm\n        name: pkg\n        version: vers:npm/<1.4.0\n"))},
       denyByDefault,
       true},
      {"a glob with a range",
       {rs(rule("r", "deny", "      - type: npm\n        name: \"p*\"\n        version: vers:npm/>=1.5.0\n"))},
       {},
       true},
      {"a disabled single-version deny", {rs(rule("r", "deny", "      - purl: pkg:npm/pkg@1.4.4\n"))}, disabled},
      {"a range of another registry",
       {rs(rule("r", "deny", "      - type: npm\n        name: pkg\n        version: vers:npm/>=1.2.0\n"),
           "virtual_registries:\n  - name: elsewhere\n")}},
      {"a range of another package",
       {rs(rule("r", "deny", "      - type: npm\n        name: pkg-other\n        version: vers:npm/>=1.0.0\n"))}},
      {"a default quarantine window", {rs(rule("r", "allow", kPkg))}, quarantined},
      {"a rule's own quarantine window", {rs(rule("r", "allow", kPkg, "    quarantine_days: 5\n"))}},
      {"a quarantine window beside a range",
       {rs(rule("q", "allow", kPkg, "    quarantine_days: 5\n") +
           rule("r", "deny", "      - type: npm\n        name: pkg\n        version: vers:npm/>=1.4.0\n"))},
       quarantined,
       true},
      {"a second ruleset overriding one version",
       {rs(rule("r", "allow", kPkg)), "id: rs2\nrules:\n" + rule("v", "deny", "      - purl: pkg:npm/pkg@1.2.2\n", "", 9)},
       {},
       true},
  };
}

// Everything a rewrite leaves behind.
struct Outcome {
  std::string text;
  std::vector<std::string> decisions;
  std::vector<std::string> counts;
  std::vector<std::string> logs;
  // Vectors compare element by element, so the order of decisions, counts and log lines matters as
  // well as their content.
  bool operator==(const Outcome&) const = default;
};

// The sharing mode is set outside the Context, so it is put back once the rewrite is done. The
// checks in between are EXPECTs, which do not return early and skip that.
Outcome rewrite(const Case& c, const std::string& doc, const jsoncodec::Codec& codec, bool splice, AllowSharing sharing) {
  ecosystem::SetAllowSharingForTests(sharing);
  Context t(c.rulesets, c.options);
  t.ctx.JSONCodec = &codec;
  Outcome o;
  if (splice) {
    // The splice takes the body by reference and may write its answer over it; a copy keeps doc
    // intact for the next run.
    std::string body = doc;
    auto r = NPMSplicePackument(body, t.ctx);
    EXPECT_TRUE(r.has_value()) << "the copying rewrite left the document to the decoder";
    // The outer optional is empty when the document is left to the decoder; the inner result holds
    // the new text or the error of a judged document.
    if (r) o.text = *r ? **r : "error: " + r->error().message();
  } else {
    auto d = codec.Decode(doc);
    EXPECT_TRUE(d.has_value());
    if (d) {
      auto st = NPMTransformManifest(*d, t.ctx);
      auto enc = codec.Encode(*d);
      o.text = !st ? "error: " + st.error().message() : enc ? *enc : "unencodable";
    }
  }
  ecosystem::SetAllowSharingForTests(AllowSharing::kWhenSameForEveryVersion);
  for (const auto& d : t.ctx.Evaluation.Decisions()) o.decisions.push_back(d.ToJSON());
  for (const auto& a : t.requests->adds()) {
    std::string line = std::to_string(a.value);
    for (const auto& [k, v] : a.attrs) line += " " + k + "=" + v;
    o.counts.push_back(line);
  }
  for (const auto& e : t.logs->entries()) o.logs.push_back(e.line);
  return o;
}

TEST(NpmVersionSharing, SharedAllowsAnswerAsEveryVersionAsked) {
  for (const std::string& name : {std::string("pkg"), std::string("@acme/pkg")}) {
    // Built once per name, so the daysAgo stamps are the same bytes in every run compared below.
    const std::string doc = packument(name);
    for (Case c : cases()) {
      if (name != "pkg") {
        // The same shapes for a scoped package.
        for (std::string& r : c.rulesets) {
          // The loop ends because kScoped has namespace where kNamed has name, so the replacement
          // does not contain what is searched for.
          for (size_t at; (at = r.find(kNamed)) != std::string::npos;) r.replace(at, kNamed.size(), kScoped);
          // 12 is the length of pkg:npm/pkg@, and the @ of the scope is percent-encoded as a purl
          // requires.
          for (size_t at; (at = r.find("pkg:npm/pkg@")) != std::string::npos;) r.replace(at, 12, "pkg:npm/%40acme/pkg@");
        }
      }
      for (const jsoncodec::Codec* codec : {&jsoncodec::Stdjson(), &jsoncodec::Jsonmap()}) {
        for (bool splice : {true, false}) {
          SCOPED_TRACE(name + ", " + c.label + ", " + std::string(codec->Name()) + (splice ? ", copying" : ", decoding"));
          const Outcome asked = rewrite(c, doc, *codec, splice, AllowSharing::kNever);
          // Without this, two runs that both produced nothing would compare as equal.
          ASSERT_FALSE(asked.text.empty());
          // One count is expected for each version whatever the rules decide, which shows that the
          // baseline judged all of them.
          ASSERT_EQ(asked.counts.size(), static_cast<size_t>(kVersions));
          EXPECT_EQ(rewrite(c, doc, *codec, splice, AllowSharing::kWhenSameForEveryVersion), asked);
          // Sharing where a rule tells versions apart must show.
          EXPECT_EQ(rewrite(c, doc, *codec, splice, AllowSharing::kAlwaysForTests) != asked, c.versionsDiffer);
        }
      }
    }
  }
}

}  // namespace
}  // namespace harbell::sentrel::npm
