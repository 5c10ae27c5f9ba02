/*
 * Checks the shared helpers by driving them through a Context built from rule text, then reading
 * back what each call left behind: decisions from its Evaluation, counts from its recorded metric,
 * and lines from its captured log. Two tests work by comparison instead of fixed answers:
 * VersionEvaluator must leave the same traces as EvaluateVersion, and ParseTime must agree with
 * the reader in the trust code. The remaining tests pin refusal texts, the responses that carry
 * them and the cache keys, where exact bytes matter.
 */
#include "sentrel/ecosystem/family.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "sentrel/ecosystem/ecosystem_test_util.h"
#include "sentrel/trust/tuf.h"

namespace harbell::sentrel::ecosystem {
namespace {

using testing::Context;

// Neither purl names a version, so every version of these packages matches: evil is denied at
// 1.0.0 in one test and at 2.0.0 in another. The text ends inside the rules list with a newline,
// which lets a test append a further entry at the same indentation.
const std::string kRules = R"(id: rs
rules:
  - id: deny-evil
    priority: 5
    action: deny
    match:
      - purl: pkg:npm/evil
  - id: hide-meh
    priority: 5
    action: hide
    match:
      - purl: pkg:npm/%40scope/meh
)";

TEST(EvaluateVersion, AsksRecordsCountsAndLogsPerVersion) {
  struct Case {
    std::string ns, name, action, ruleID, purl, effect;
  };
  const std::vector<Case> cases = {
      {"", "evil", "deny", "deny-evil", "pkg:npm/evil@1.0.0", "dropped"},
      {"@scope", "meh", "hide", "hide-meh", "pkg:npm/%40scope/meh@1.0.0", "dropped"},
      {"", "good", "allow", "", "pkg:npm/good@1.0.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Context for each case keeps the metric and the log empty beforehand, so exactly one
    // count and one line can be demanded afterwards.
    Context t({kRules});
    std::string purl;
    auto rule = EvaluateVersion("npm", c.ns, c.name, "1.0.0", t.ctx, &purl);
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->Action, c.action);
    EXPECT_EQ(purl, c.purl);
    EXPECT_EQ(t.effectOf(c.purl), c.effect);
    auto adds = t.requests->adds();
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0].value, 1);
    // rule_id is held against the ID of the returned rule, which ties the count to the very answer
    // the caller received.
    EXPECT_EQ(adds[0].attrs, (std::map<std::string, std::string>{
                                 {"package_type", "npm"}, {"action", c.action}, {"rule_id", rule->ID}}));
    auto logs = t.logs->entries();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "rule engine evaluation");
    EXPECT_EQ(logs[0].attr("purl"), c.purl);
    EXPECT_EQ(logs[0].attr("action"), c.action);
  }
}

// A package's versions asked through one VersionEvaluator against each
// asked through EvaluateVersion: the same rules, package URLs, decisions,
// counts and log lines, for packages whose target cannot be built, empty
// versions and versions holding delimiters, whether the allow is shared or
// not.
TEST(VersionEvaluator, AnswersAsEvaluateVersionForEveryVersion) {
  // The added rule makes the answer depend on the version: ranged is allowed at 1.0.0 and denied
  // at 2.0.0. An evaluator that shared the first allow without asking whether versions matter
  // would wrongly let 2.0.0 through here.
  const std::string rules = kRules + R"(  - id: deny-range
    priority: 5
    action: deny
    match:
      - type: npm
        name: ranged
        version: vers:npm/>=2.0.0
)";
  struct Package {
    std::string type, ns, name;
  };
  const std::vector<Package> packages = {{"npm", "", "good"},    {"npm", "", "evil"},    {"npm", "@scope", "meh"},
                                         {"npm", "", "ranged"},  {"npm", "", ""},        {"npm", "a//b", "c"},
                                         {"pypi", "", "Dj_ango"}, {"docker", "lib", "x"}, {"huggingface", "o", "M"}};
  // 1.0.0 stands first, so that an allow can be known before the harder versions arrive, and again
  // at the end, so that a repeated version must also be recorded, counted and logged alike on both
  // sides.
  const std::vector<std::string> versions = {"1.0.0", "2.0.0", "", "1.0#x", "a@9?x=y", "%41", "3.0.0-RC.1", "1.0.0"};
  for (const Package& p : packages) {
    for (bool withPurl : {true, false}) {
      for (AllowSharing sharing : {AllowSharing::kWhenSameForEveryVersion, AllowSharing::kNever}) {
        SCOPED_TRACE(p.type + " " + p.ns + " " + p.name + (withPurl ? " with purl" : ""));
        // Each side gets its own context, as both write decisions, counts and log lines that are
        // compared in full afterwards.
        Context asked({rules}), prepared({rules});
        // The mode belongs to no object, so it is set for the constructor alone and put back at
        // once. The ASSERT_EQ in the loop leaves the test on failure, and a later reset would then
        // be skipped, leaving kNever in force for other tests.
        SetAllowSharingForTests(sharing);
        VersionEvaluator evaluator(p.type, p.ns, p.name, prepared.ctx, "Rule engine evaluation");
        SetAllowSharingForTests(AllowSharing::kWhenSameForEveryVersion);
        for (const std::string& v : versions) {
          // Starting from "stale" shows that the purl is overwritten even when the target cannot
          // be built and the result is empty. Without a purl pointer both strings simply stay
          // "stale".
          std::string want = "stale", got = "stale";
          auto a = EvaluateVersion(p.type, p.ns, p.name, v, asked.ctx, withPurl ? &want : nullptr,
                                   "Rule engine evaluation");
          auto b = evaluator.Evaluate(v, withPurl ? &got : nullptr);
          // Each context has its own policy: the rules are alike, not the same objects.
          ASSERT_EQ(a == nullptr, b == nullptr) << v;
          if (a) EXPECT_EQ(b->ID + " " + b->RulesetID + " " + b->Action, a->ID + " " + a->RulesetID + " " + a->Action) << v;
          EXPECT_EQ(got, want) << v;
        }
        // The lists keep their order, so a shared allow that left out a log line, or recorded a
        // decision at a different point, would show up as a difference.
        std::vector<std::string> da, db, la, lb;
        for (const auto& d : asked.ctx.Evaluation.Decisions()) da.push_back(d.ToJSON());
        for (const auto& d : prepared.ctx.Evaluation.Decisions()) db.push_back(d.ToJSON());
        for (const auto& e : asked.logs->entries()) la.push_back(e.line);
        for (const auto& e : prepared.logs->entries()) lb.push_back(e.line);
        EXPECT_EQ(db, da);
        EXPECT_EQ(lb, la);
        auto ca = asked.requests->adds(), cb = prepared.requests->adds();
        ASSERT_EQ(cb.size(), ca.size());
        for (size_t i = 0; i < ca.size(); ++i) EXPECT_EQ(cb[i].attrs, ca[i].attrs);
      }
    }
  }
}

// The default action is set to deny so that the fallback cannot be mistaken for the allow an
// unmatched package usually gets. The empty name is what makes the target unbuildable.
TEST(EvaluateVersion, UnbuildableTargetFallsBackToTheDefaultRuleSilently) {
  Context t({kRules}, {.defaultAction = "deny"});
  std::string purl = "stale";
  auto rule = EvaluateVersion("npm", "", "", "1.0.0", t.ctx, &purl);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule, t.ctx.Evaluation.DefaultRule());
  EXPECT_EQ(rule->Action, "deny");
  EXPECT_EQ(purl, "");
  EXPECT_TRUE(t.ctx.Evaluation.Decisions().empty());
  EXPECT_TRUE(t.requests->adds().empty());
  EXPECT_TRUE(t.logs->has("failed to create target for firewall evaluation"));
}

TEST(EvaluateVersion, WithoutMetricsAndWithOwnDebugMessage) {
  Context t({kRules});
  t.ctx.Metrics = nullptr;
  auto rule = EvaluateVersion("npm", "", "evil", "2.0.0", t.ctx, nullptr, "Rule engine evaluation");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->ID, "deny-evil");
  EXPECT_TRUE(t.logs->has("Rule engine evaluation"));
}

// Two decisions remain at the end: evil's, where flagged took the place of dropped, and young's
// quarantine. With a window of 5 days, 48 hours is still inside, while 6 days is past it and must
// add no decision.
TEST(Decisions, FlaggedReplacesDroppedAndQuarantineRecordsItsWindow) {
  Context t({kRules}, {.quarantineDays = 5});
  std::string purl;
  auto rule = EvaluateVersion("npm", "", "evil", "1.0.0", t.ctx, &purl);
  RecordFlagged(t.ctx, purl, rule);
  EXPECT_EQ(t.effectOf(purl), "flagged");

  auto allow = EvaluateVersion("npm", "", "young", "1.0.0", t.ctx, &purl);
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(RecordIfQuarantined(t.ctx, purl, allow, now - std::chrono::hours(48), now));
  EXPECT_FALSE(RecordIfQuarantined(t.ctx, "pkg:npm/old@1.0.0", allow, now - std::chrono::hours(24 * 6), now));
  auto decisions = t.ctx.Evaluation.Decisions();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[1].Effect, "quarantined");
  EXPECT_EQ(decisions[1].QuarantineDays, 5);
  EXPECT_EQ(DefaultQuarantineDays(t.ctx), 5);
}

TEST(ParseTime, ReadsRFC3339Only) {
  EXPECT_TRUE(ParseTime("2024-01-02T03:04:05Z"));
  EXPECT_TRUE(ParseTime("2024-01-02T03:04:05.123+02:00"));
  // The last text is complete except for its zone; without an offset or Z it names no definite
  // instant and is refused.
  for (std::string_view bad : {"", "2024-01-02", "yesterday", "2024-13-01T00:00:00Z", "2024-01-02T03:04:05"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
  // Years the clock cannot count stay in order instead of overflowing, so a
  // version claiming a far-future publish time is still judged (as young).
  auto far = ParseTime("4048-01-01T00:00:00Z");
  auto early = ParseTime("0001-01-01T00:00:00Z");
  ASSERT_TRUE(far && early);
  auto now = std::chrono::system_clock::now();
  EXPECT_GT(*far, now);
  // 1900 lies within what the clock can count, so the comparison would fail if year 1 had wrapped
  // round to a later time.
  EXPECT_LT(*early, *ParseTime("1900-01-01T00:00:00Z"));
  Context t({kRules}, {.quarantineDays = 3});
  auto rule = EvaluateVersion("npm", "", "young", "1.0.0", t.ctx);
  // A publish time ahead of now has a window that ends later still, so the version is held. Had
  // the year wrapped into the past, claiming a far-future date would have been a way out of
  // quarantine.
  EXPECT_TRUE(RecordIfQuarantined(t.ctx, "pkg:npm/young@1.0.0", rule, *far, now));
  EXPECT_FALSE(RecordIfQuarantined(t.ctx, "pkg:npm/young@0.1.0", rule, *early, now));

  auto a = ParseTime("2024-01-02T05:04:05+02:00");
  auto b = ParseTime("2024-01-02T03:04:05Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// The day counted from the digits against the calendar conversion of the
// trust metadata's reading, which ParseTime went through before: the same
// time for every text that reader accepts, a refusal for every one it
// refuses. The cases are the edges (leap days, month ends, fields one past
// their range, offsets, fractions, the years the clock holds at its ends)
// and many texts made from valid ones by changing, dropping or adding bytes.
TEST(ParseTime, MatchesTheCalendarConversion) {
  // ASSERT_EQ returns from the lambda only, so one mismatch does not stop the remaining texts from
  // being checked. Comparing raw tick counts makes the fractions agree down to the clock's own
  // resolution.
  auto check = [](std::string_view text) {
    auto want = trust::ParseRFC3339(text);
    auto got = ParseTime(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got) EXPECT_EQ(got->time_since_epoch().count(), want->time_since_epoch().count()) << text;
  };
  // 1970-01-01T00:00:00+00:01 is one minute before the epoch and so tests a negative count. The
  // text with a trailing NUL is built with an explicit length of 21, because a plain literal would
  // end at its 20th character and lose the NUL.
  const std::vector<std::string> cases = {
      "1970-01-01T00:00:00Z", "1969-12-31T23:59:59Z", "2000-02-29T12:00:00Z", "1900-02-29T00:00:00Z",
      "2100-02-29T00:00:00Z", "2024-02-29T23:59:59Z", "2023-02-29T00:00:00Z", "2024-02-30T00:00:00Z",
      "2024-04-30T00:00:00Z", "2024-04-31T00:00:00Z", "2024-12-31T23:59:59Z", "2024-01-32T00:00:00Z",
      "2024-00-10T00:00:00Z", "2024-13-10T00:00:00Z", "2024-01-00T00:00:00Z", "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z", "2024-01-01T23:59:60Z", "2024-06-30T23:59:59z", "0000-01-01T00:00:00Z",
      "0000-02-29T00:00:00Z", "9999-12-31T23:59:59Z", "1823-06-01T00:00:00Z", "1824-01-01T00:00:00Z",
      "2116-01-01T00:00:00Z", "2262-04-11T23:47:16Z", "1677-09-21T00:12:44Z", "2024-01-02T03:04:05+23:59",
      "2024-01-02T03:04:05-23:59", "2024-01-02T03:04:05+24:00", "2024-01-02T03:04:05+00:60",
      "2024-01-02T03:04:05+0100", "2024-01-02T03:04:05+01:0", "2024-01-02T03:04:05+01:00Z",
      "2024-01-02T03:04:05-00:00", "1970-01-01T00:00:00+00:01", "2024-01-02T03:04:05.Z",
      "2024-01-02T03:04:05.1Z", "2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.1234567891234Z",
      "2024-01-02T03:04:05.999999999-12:30", "2024-01-02T03:04:05,5Z", "2024-01-02t03:04:05Z",
      "2024-01-02 03:04:05Z", "+024-01-02T03:04:05Z", "2024-1-02T03:04:05Z", "2024-01-02T03:04:05",
      "2024-01-02T03:04:05ZZ", "2024-01-02T03:04:05 ", " 2024-01-02T03:04:05Z", "2024-01-02T03:04",
      std::string("2024-01-02T03:04:05Z\0", 21), "", "Z",
  };
  for (const std::string& c : cases) check(c);
  const std::vector<std::string> seeds = {"2024-02-29T23:59:59.5+05:30", "1999-12-31T00:00:00Z",
                                          "2000-03-01T12:30:45.000001-08:00", "2116-02-19T23:59:59Z"};
  const std::string alphabet = "0123456789:-+.TZzt 9";
  // The fixed seed, together with plain remainders instead of library distributions, gives the
  // same texts on every run and platform, so a failure can be repeated.
  std::mt19937 rng(20240229);
  for (int i = 0; i < 50000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    // One to three edits keep most texts close to valid, where two readers are likeliest to
    // disagree. The check for an empty string guards the remainder by s.size() below against a
    // division by zero.
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !s.empty(); --edits) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s[at] = static_cast<char>('0' + rng() % 10); break;
        case 2: s.erase(at, 1); break;
        default: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    check(s);
  }
  // Every day of a span holding leap years of each kind, at both ends of it.
  for (int y : {1896, 1900, 1904, 1999, 2000, 2001, 2100}) {
    for (int m = 1; m <= 12; ++m) {
      // Days 28 to 32 straddle the end of every month: for February the 29th passes in 2000 and is
      // refused in 1900, and the 32nd is refused everywhere.
      for (int d = 28; d <= 32; ++d) {
        check(fmt::format("{:04}-{:02}-{:02}T00:00:00Z", y, m, d));
        check(fmt::format("{:04}-{:02}-{:02}T23:59:59.999+13:45", y, m, d));
      }
    }
  }
}

TEST(Refusals, TextsQuoteTheIdentifiers) {
  model::Rule r;
  r.ID = "say \"no\"";
  r.RulesetID = "rs\\1";
  EXPECT_EQ(BlockedText("crate", r), R"x(crate blocked by firewall (rule "say \"no\"", ruleset "rs\\1"))x");
  // Without a reason the longer form adds nothing, not even the ": " separator.
  EXPECT_EQ(BlockedTextWithReason("package", r), BlockedText("package", r));
  r.Reason = "known malware";
  EXPECT_EQ(BlockedTextWithReason("package", r),
            R"x(package blocked by firewall (rule "say \"no\"", ruleset "rs\\1"): known malware)x");
  // The identifiers are escaped twice, once for the quoted text and once for JSON, so the single
  // backslash in the ruleset ID ends up as four. The x delimiter is needed because the expected
  // text itself contains a parenthesis followed by a quote.
  EXPECT_EQ(JSONError(BlockedText("package", r)),
            R"x({"error":"package blocked by firewall (rule \"say \\\"no\\\"\", ruleset \"rs\\\\1\")"})x");
}

TEST(Refusals, PreflightWritesStatusTypeAndBodyAndLogsFailedWrites) {
  struct Case {
    bool json;
    std::string type, body;
  };
  const std::vector<Case> cases = {
      {false, "text/plain; charset=utf-8", "gem blocked\n"},
      {true, "application/json", "{\"error\":\"gem blocked\"}\n"},
  };
  for (const auto& c : cases) {
    testing::RecordingWriter w;
    Context t({kRules});
    if (c.json) WriteJSONDeny(w, "gem blocked", t.ctx.Logger);
    else WriteTextDeny(w, "gem blocked", t.ctx.Logger);
    EXPECT_EQ(w.statusCode, 403);
    EXPECT_EQ(w.h.get("Content-Type"), c.type);
    EXPECT_EQ(w.body, c.body);
    EXPECT_FALSE(t.logs->has("failed to write preflight deny response"));

    // This shares the log with the successful write above, so the check that no failure was logged
    // has to come first. The status is still 403, since it is set before the body fails.
    testing::RecordingWriter broken;
    broken.fail = true;
    WriteTextDeny(broken, "x", t.ctx.Logger);
    EXPECT_EQ(broken.statusCode, 403);
    auto logs = t.logs->entries();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().message, "failed to write preflight deny response");
    EXPECT_EQ(logs.back().level, log::Level::kError);
    EXPECT_EQ(logs.back().attr("err"), "client went away");
  }
}

// RefuseText adds a newline and drops Cache-Control, while RefuseManifest returns the body
// untouched and by default keeps the header.
TEST(Refusals, ManifestRefusalSetsStatusTypeAndCacheControl) {
  auto r = testing::responseFor("/x", "application/octet-stream");
  EXPECT_EQ(RefuseText(r, 403, "all gone"), "all gone\n");
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(r.Headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.Headers.has("Cache-Control"));

  auto j = testing::responseFor("/x", "application/json");
  EXPECT_EQ(RefuseManifest(j, 500, kApplicationJSON, JSONError("oops")), R"x({"error":"oops"})x");
  EXPECT_EQ(j.Status, 500);
  EXPECT_TRUE(j.Headers.has("Cache-Control"));
}

// The first two header sets differ only in order and letter case and must share a key. The suffix
// is "#" and 64 hex digits, and "one" can never occur among hex digits, so the search for the
// credential cannot fail by chance.
TEST(CredentialKeyedURL, SeparatesCredentialsWithoutShowingThem) {
  http::Headers a, b, c;
  a.add("Authorization", "Bearer one");
  a.add("Private-Token", "t");
  b.add("private-token", "t");
  b.add("authorization", "Bearer one");
  c.add("Authorization", "Bearer two");
  const std::string url = "https://r.example/pypi/demo/json";
  EXPECT_EQ(CredentialKeyedURL(url, {}), url);
  EXPECT_EQ(CredentialKeyedURL(url, a), CredentialKeyedURL(url, b));
  EXPECT_NE(CredentialKeyedURL(url, a), CredentialKeyedURL(url, c));
  EXPECT_EQ(CredentialKeyedURL(url, a).rfind(url + "#", 0), 0u);
  EXPECT_EQ(CredentialKeyedURL(url, a).size(), url.size() + 1 + 64);
  EXPECT_EQ(CredentialKeyedURL(url, a).find("one"), std::string::npos);
}

}  // namespace
}  // namespace harbell::sentrel::ecosystem
