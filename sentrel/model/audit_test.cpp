#include "sentrel/model/audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <set>

namespace harbell::sentrel::model {
namespace {

TEST(AuditTest, MinimalEntryKeepsRequiredKeys) {
  AuditEntry e;
  e.ID = "id1";
  e.TS = "2024-01-01T00:00:00.000Z";
  e.Kind = "download";
  e.PolicyID = "";
  e.Mode = "normal";
  e.Outcome = "served";
  EXPECT_EQ(e.ToJSON(), R"({"id":"id1","ts":"2024-01-01T00:00:00.000Z","kind":"download","policy_id":"","mode":"normal","outcome":"served"})");
}

TEST(AuditTest, FullEntryInFieldOrder) {
  PackageDecision d;
  d.Purl = "pkg:npm/x@1.0.0";
  d.Effect = "quarantined";
  d.EnforcedEffect = "quarantined";
  d.Action = "deny";
  d.RuleID = "r";
  d.RuleSystemID = 2;
  d.RulesetID = "rs";
  d.RulesetSystemID = 3;
  d.Malicious = true;
  d.QuarantineDays = 7;
  d.PublishedAt = "2024-01-01T00:00:00.000Z";
  d.SubstitutedWith = "0.9.0";
  PackageDecision plain;
  plain.Purl = "pkg:npm/y@1.0.0";
  plain.Effect = "dropped";
  plain.EnforcedEffect = "none";
  plain.Action = "deny";
  EXPECT_EQ(plain.ToJSON(), R"({"purl":"pkg:npm/y@1.0.0","effect":"dropped","enforced_effect":"none","action":"deny","rule_id":"","ruleset_id":""})");

  AuditEntry e{"i", "t", "listing", "pkg:npm/x", "r", 2, "rs", 3, true, "deny", "hide", "npm", "p", 4, "hide",
               "filtered", "expired_url", 403, "0123456789abcdef", "alice", {d, plain}, true, "t0"};
  EXPECT_EQ(e.ToJSON(),
            R"({"id":"i","ts":"t","kind":"listing","purl":"pkg:npm/x","rule_id":"r","rule_system_id":2,"ruleset_id":"rs",)"
            R"("ruleset_system_id":3,"malicious":true,"action":"deny","enforced_action":"hide","registry":"npm",)"
            R"("policy_id":"p","policy_system_id":4,"mode":"hide","outcome":"filtered","block_reason":"expired_url",)"
            R"("http_status":403,"credential_hash":"0123456789abcdef","user":"alice","decisions":[)"
            R"({"purl":"pkg:npm/x@1.0.0","effect":"quarantined","enforced_effect":"quarantined","action":"deny",)"
            R"("rule_id":"r","rule_system_id":2,"ruleset_id":"rs","ruleset_system_id":3,"malicious":true,)"
            R"("quarantine_days":7,"published_at":"2024-01-01T00:00:00.000Z","substituted_with":"0.9.0"},)"
            R"({"purl":"pkg:npm/y@1.0.0","effect":"dropped","enforced_effect":"none","action":"deny","rule_id":"","ruleset_id":""}],)"
            R"("cached":true,"decided_at":"t0"})");
  EXPECT_EQ(e.DecisionCounts(), (std::array<int, 3>{0, 0, 1}));
  for (auto& x : e.Decisions) x.EnforcedEffect = "none";
  EXPECT_EQ(e.DecisionCounts(), (std::array<int, 3>{0, 0, 0}));
}

TEST(AuditTest, Escaping) {
  AuditEntry e;
  e.User = "a\"b\\c\n<tag>&\x01";
  EXPECT_NE(e.ToJSON().find(R"("user":"a\"b\\c\n<tag>&\u0001")"), std::string::npos) << e.ToJSON();
}

// Every string field is written as nlohmann's compact writer writes it,
// the form audit lines have always had.
TEST(AuditTest, StringsAsTheOrderedWriterWritesThem) {
  const std::string cases[] = {
      "",
      "plain",
      std::string("nul\0in", 6),
      "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x7f",
      "quote\" back\\ slash/",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "bad \xff byte",
      "cut \xe2\x82",
      "\xc3",
      "lone \x80\x80 continuation",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "mixed \n\xc3\xa9\xff\"",
  };
  for (const auto& c : cases) {
    AuditEntry e;
    e.ID = c;
    e.User = c;
    PackageDecision d;
    d.Purl = c;
    e.Decisions = {d};
    nlohmann::ordered_json want;
    want["id"] = c;
    want["ts"] = "";
    want["kind"] = "";
    want["policy_id"] = "";
    want["mode"] = "";
    want["outcome"] = "";
    if (!c.empty()) want["user"] = c;  // an empty user is left out
    nlohmann::ordered_json wd;
    for (const char* k : {"purl", "effect", "enforced_effect", "action", "rule_id", "ruleset_id"}) wd[k] = "";
    wd["purl"] = c;
    want["decisions"] = nlohmann::ordered_json::array({wd});
    EXPECT_EQ(e.ToJSON(), want.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << testing::PrintToString(c);
  }
}

TEST(AuditTest, TimesAndIds) {
  using namespace std::chrono;
  auto t = system_clock::time_point(milliseconds(1704067200123));  // 2024-01-01T00:00:00.123Z
  EXPECT_EQ(FormatTime(t, false), "2024-01-01T00:00:00.123Z");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(FormatTime(t, true), "2024-01-01T05:30:00.123+05:30");
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_EQ(FormatTime(t, true), "2023-12-31T19:00:00.123-05:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTime(t, true), "2024-01-01T00:00:00.123Z");

  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUIDv7(t);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id.substr(0, 13), "018cc251-f47b");  // the millisecond timestamp
    EXPECT_EQ(id[14], '7');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);

  AuditEntry e;
  e.FillDefaults(t);
  EXPECT_EQ(e.TS, "2024-01-01T00:00:00.123Z");
  EXPECT_EQ(e.ID.size(), 36u);
  AuditEntry kept;
  kept.ID = "x";
  kept.TS = "y";
  kept.FillDefaults(t);
  EXPECT_EQ(kept.ID, "x");
  EXPECT_EQ(kept.TS, "y");
}

}  // namespace
}  // namespace harbell::sentrel::model
