/*
 * Drives the RubyGems handler with in-memory requests and checks which paths it recognises, which
 * version lines it can read and what it leaves of an info file. The path and line tests run a case
 * table through the readers, while the rewrite tests build a Context from kRules and pass a body
 * through TransformManifest. That call changes the response and records decisions in the Context,
 * so the tests look at the returned body, the status and the decisions together.
 */
#include "sentrel/rubygems/rubygems.h"

#include <gtest/gtest.h>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/ecosystem/family.h"

namespace harbell::sentrel::rubygems {
namespace {

using ecosystem::testing::Context;
using ecosystem::testing::daysAgo;
using ecosystem::testing::get;
using ecosystem::testing::responseFor;

// No version is matched by two of these rules, so their equal priority never has to settle a tie.
// The purl for bad carries no version and therefore covers every version of that gem, while each
// nokogiri rule reaches one version only.
const std::string kRules = R"(id: rs
rules:
  - id: deny-old
    priority: 5
    action: deny
    match:
      - purl: pkg:gem/nokogiri@1.15.0
  - id: hide-rc
    priority: 5
    action: hide
    match:
      - purl: pkg:gem/nokogiri@1.16.0.rc1
  - id: deny-bad
    priority: 5
    action: deny
    match:
      - purl: pkg:gem/bad
)";

TEST(RubyGemsPaths, InfoFilesAndDownloads) {
  RubyGemsTransformer h;
  struct Case {
    std::string path, info, name, version;
  };
  const std::vector<Case> cases = {
      {"/info/rails", "rails", "", ""},
      {"/info/net-http.persistent_2", "net-http.persistent_2", "", ""},
      {"/info/rails/x", "", "", ""},
      {"/info/", "", "", ""},
      {"/api/v1/dependencies", "", "", ""},
      {"/versions", "", "", ""},
      {"info/rails", "", "", ""},
      {"/gems/rails-7.1.3.gem", "", "rails", "7.1.3"},
      {"/gems/foo-bar-2.0.gem", "", "foo-bar", "2.0"},
      {"/gems/nokogiri-1.16.2-x86_64-linux.gem", "", "nokogiri", "1.16.2"},
      {"/gems/nokogiri-1.16.2-java.gem", "", "nokogiri", "1.16.2"},
      {"/gems/nokogiri-1.16.2-arm64-darwin.gem", "", "nokogiri", "1.16.2"},
      {"/gems/libv8-node-18.16.0.0-aarch64-linux-musl.gem", "", "libv8-node", "18.16.0.0"},
      {"/gems/sqlite3-1.6.0-x64-mingw-ucrt.gem", "", "sqlite3", "1.6.0"},
      {"/gems/ffi-1.15.5-x86-mingw32.gem", "", "ffi", "1.15.5"},
      {"/gems/grpc-1.60.0-universal-darwin.gem", "", "grpc", "1.60.0"},
      {"/gems/thing-1.0.0.rc1.gem", "", "thing", "1.0.0.rc1"},
      {"/quick/Marshal.4.8/rack-3.0.9.gemspec.rz", "", "rack", "3.0.9"},
      {"/quick/Marshal.4.8/nokogiri-1.16.2-x86_64-linux.gemspec.rz", "", "nokogiri", "1.16.2"},
      {"/gems/rails.gem", "", "", ""},
      {"/gems/.gem", "", "", ""},
      {"/gems/a/b-1.0.gem", "", "", ""},
      {"/gems/-1.0.gem", "", "", ""},
      {"/gems/ra ils-1.0.gem", "", "", ""},
      {"/gems/rails-7.1.3.tar", "", "", ""},
      {"/quick/Marshal.4.8/rack-3.0.9.gemspec", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto pkg = h.ExtractPackageInfo(get(c.path));
    EXPECT_EQ(pkg ? pkg->Name : "", c.info);
    // Within this table only info paths have a response to rewrite; a download yields an artifact
    // instead and must give false here.
    EXPECT_EQ(h.IsTransformResponse(get(c.path)), !c.info.empty());
    auto art = h.ExtractArtifactInfo(get(c.path));
    EXPECT_EQ(art ? art->Name : "", c.name);
    EXPECT_EQ(art ? art->Version : "", c.version);
    if (art) {
      EXPECT_EQ(art->Namespace, "");
    }
  }
}

TEST(RubyGemsInfoLine, VersionTokenAndCreationTime) {
  struct Case {
    std::string line;
    bool readable;
    std::string version;
    bool created;
  };
  // The version token ends at the first space, or at the end of the line as in "3.0". A dash must
  // be followed by a platform: "1.16.2-java" reads as 1.16.2, but "1.0.0-1" and "1.0.0-" make the
  // whole line unreadable. A creation time that does not parse costs only the time, not the line.
  const std::vector<Case> cases = {
      {"1.0.0 |checksum:abc", true, "1.0.0", false},
      {"1.16.2-x86_64-linux racc:~> 1.4|checksum:abc,ruby:>= 3.0, < 3.4.dev,created_at:2024-02-01T10:00:00Z",
       true, "1.16.2", true},
      {"1.16.2-java racc:~> 1.4|checksum:abc", true, "1.16.2", false},
      {"2.0.0.rc1 |created_at:2024-02-01T10:00:00.123+01:00", true, "2.0.0.rc1", true},
      {"3.0 |created_at:", true, "3.0", false},
      {"3.0 |created_at:not a time", true, "3.0", false},
      {"3.0", true, "3.0", false},
      {"1.0.0-1 |checksum:abc", false, "", false},
      {"1.0.0- |checksum:abc", false, "", false},
      {"v1.0 |checksum:abc", false, "", false},
      {" 1.0 |checksum:abc", false, "", false},
      {"|checksum:abc", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = parseInfoLine(c.line);
    ASSERT_EQ(p.has_value(), c.readable);
    if (!p) continue;
    EXPECT_EQ(p->Version, c.version);
    EXPECT_EQ(p->CreatedAt.has_value(), c.created);
  }
  // The last readable creation time counts.
  auto p = parseInfoLine("1.0 |created_at:2024-01-01T00:00:00Z,created_at:x,created_at:2024-03-01T00:00:00Z");
  // The unreadable "x" in the middle neither clears the January time nor stops the search, so
  // March is the result.
  ASSERT_TRUE(p && p->CreatedAt);
  EXPECT_EQ(*p->CreatedAt, *ecosystem::ParseTime("2024-03-01T00:00:00Z"));
}

TEST(RubyGemsInfo, RemovesDeniedHiddenQuarantinedAndUnreadableLines) {
  RubyGemsTransformer h;
  // With five days of quarantine, the version created 2 days ago is held and the one created 400
  // days ago passes. Lines without a creation time cannot be aged and are kept.
  Context t({kRules}, {.quarantineDays = 5}, "gem");
  const std::string young = daysAgo(2);
  const std::string header = "---\n";
  const std::string keepOld = "1.14.0 racc:~> 1.4|checksum:aa,ruby:>= 2.7,created_at:" + daysAgo(400);
  const std::string keepUntimed = "1.14.1 |checksum:bb";
  const std::string keepJava = "1.14.1-java |checksum:cc";
  // The body mixes each reason for removal with lines that must survive: 1.15.0 appears twice,
  // once with a platform, and both lines must go. It also holds a blank line and ends without a
  // newline.
  const std::string body = header + keepOld + "\n" + "1.15.0 racc:~> 1.4|checksum:dd\n" +
                           "1.15.0-x86_64-linux racc:~> 1.4|checksum:ee\n" + "\n" +
                           "1.16.0.rc1 |checksum:ff\n" + "1.16.0 |checksum:gg,created_at:" + young + "\n" +
                           "1.0.0-1 |checksum:hh\n" + keepUntimed + "\n" + keepJava;
  auto r = responseFor("/info/nokogiri");
  std::string out = h.TransformManifest(body, r, t.ctx);
  EXPECT_EQ(r.Status, 200);
  // Kept lines come back byte for byte and in order, the blank line is gone, and the last line
  // gains the newline it lacked.
  EXPECT_EQ(out, header + keepOld + "\n" + keepUntimed + "\n" + keepJava + "\n");
  // A denied version stays dropped (no flag): the index removes it.
  EXPECT_EQ(t.effectOf("pkg:gem/nokogiri@1.15.0"), "dropped");
  // A hidden version is recorded with the same effect as a denied one.
  EXPECT_EQ(t.effectOf("pkg:gem/nokogiri@1.16.0.rc1"), "dropped");
  auto decisions = t.ctx.Evaluation.Decisions();
  auto q = std::find_if(decisions.begin(), decisions.end(),
                        [](const auto& d) { return d.Purl == "pkg:gem/nokogiri@1.16.0"; });
  ASSERT_NE(q, decisions.end());
  EXPECT_EQ(q->Effect, "quarantined");
  EXPECT_EQ(q->QuarantineDays, 5);
  EXPECT_EQ(q->PublishedAt, firewall::formatDecisionTime(*ecosystem::ParseTime(young)));
  // Decisions are counted by version, not by line: the two 1.15.0 lines share one, and 1.16.0.rc1
  // and 1.16.0 add one each. Kept versions and the unreadable line add none.
  EXPECT_EQ(decisions.size(), 3u);
  EXPECT_TRUE(t.logs->has("rubygems: dropping unreadable info line"));
}

TEST(RubyGemsInfo, HeaderIsCopiedUpToTheFirstSeparatorOnly) {
  RubyGemsTransformer h;
  Context t({kRules}, {}, "gem");
  // Lines above a "---" line are header even when they look like versions;
  // without such a line there is no header at all.
  struct Case {
    std::string body, want;
  };
  // In the first case the 1.15.0 line above the separator stays while the same line below it is
  // dropped. A body with no version lines at all, such as "---" followed by blank lines, is not a
  // refusal and keeps status 200.
  const std::vector<Case> cases = {
      {"created_at: now\n1.15.0 |x\n---\n1.15.0 |x\n1.2.0 |y\n", "created_at: now\n1.15.0 |x\n---\n1.2.0 |y\n"},
      {"1.15.0 |x\n1.2.0 |y---", "1.2.0 |y---\n"},
      // "---" ending a version line is no separator: every line is judged.
      {"1.15.0 |x---\n1.2.0 |y\n", "1.2.0 |y\n"},
      {"---\n", "---\n"},
      {"---\n\n\n", "---\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = responseFor("/info/nokogiri");
    EXPECT_EQ(h.TransformManifest(c.body, r, t.ctx), c.want);
    EXPECT_EQ(r.Status, 200);
  }
}

TEST(RubyGemsInfo, EveryVersionGoneIsRefused) {
  RubyGemsTransformer h;
  struct Case {
    std::string name, gem, body;
  };
  // Three separate causes end in the same refusal: a rule on the whole gem, an age of 1 day
  // against a quarantine of 3, and a line that cannot be read although no rule names its gem.
  const std::vector<Case> cases = {
      {"denied", "bad", "---\n1.0.0 |a\n1.0.0-java |b\n2.0 |c\n"},
      {"quarantined", "young", "2.0 |created_at:" + daysAgo(1) + "\n"},
      {"unreadable", "young", "1.0.0-1 |a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context t({kRules}, {.quarantineDays = 3}, "gem");
    auto r = responseFor("/info/" + c.gem);
    EXPECT_EQ(h.TransformManifest(c.body, r, t.ctx), "all versions of this gem are blocked by the firewall\n");
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.Headers.has("Cache-Control"));
  }
}

TEST(RubyGemsInfo, OtherFilesPassAndMissingEvaluationIsInternal) {
  RubyGemsTransformer h;
  Context t({kRules}, {}, "gem");
  auto versions = responseFor("/versions");
  // The versions list names a denied gem, yet it must pass unchanged and leave no decision behind.
  EXPECT_EQ(h.TransformManifest("created_at: x\n---\nbad 1.0.0 abc\n", versions, t.ctx),
            "created_at: x\n---\nbad 1.0.0 abc\n");
  EXPECT_TRUE(t.ctx.Evaluation.Decisions().empty());

  // A default Evaluation stands for a context that was never set up. The gem is one the rules
  // deny, so a 500 here, not a 403, shows that this state is reported as an internal error and not
  // as a block.
  t.ctx.Evaluation = firewall::Evaluation();
  auto r = responseFor("/info/bad");
  EXPECT_EQ(h.TransformManifest("1.0 |x\n", r, t.ctx), "internal error processing rubygems index\n");
  EXPECT_EQ(r.Status, 500);
}

TEST(RubyGemsDeny, RefusesWithALineOfText) {
  RubyGemsTransformer h;
  ecosystem::testing::RecordingWriter w;
  model::Rule rule;
  rule.ID = "deny-bad";
  rule.RulesetID = "rs";
  h.WritePreflightDeny(w, get("/gems/bad-1.0.gem"), rule, firewall::testing::quietLogger());
  EXPECT_EQ(w.statusCode, 403);
  EXPECT_EQ(w.h.get("Content-Type"), "text/plain; charset=utf-8");
  // Both the rule and its ruleset are named in the text, so a user can tell which entry stopped
  // the download.
  EXPECT_EQ(w.body, "gem blocked by firewall (rule \"deny-bad\", ruleset \"rs\")\n");
}

}  // namespace
}  // namespace harbell::sentrel::rubygems
