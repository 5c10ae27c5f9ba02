#include "sentrel/model/audit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// An entry written over for each request: Reset leaves nothing of the last
// one, and a line written over a longer one is the entry's own.
TEST(AuditTest, ResetLeavesNothingOfTheLastEntry) {
  PackageDecision d;
  d.Purl = "pkg:npm/x@1.0.0";
  d.Effect = "dropped";
  AuditEntry e{"i", "t", "listing", "pkg:npm/x", "r", 2, "rs", 3, true, "deny", "hide", "npm", "p", 4, "hide",
               "filtered", "expired_url", 403, "0123456789abcdef", "alice", {d}, true, "t0", true};
  std::string line = e.ToJSON();
  e.Reset();
  EXPECT_EQ(e.ToJSON(), AuditEntry{}.ToJSON());
  EXPECT_TRUE(e.ID.empty() && e.TS.empty() && e.Kind.empty() && e.Purl.empty() && e.RuleID.empty() &&
              e.RulesetID.empty() && e.Action.empty() && e.EnforcedAction.empty() && e.Registry.empty() &&
              e.PolicyID.empty() && e.Mode.empty() && e.Outcome.empty() && e.BlockReason.empty() &&
              e.CredentialHash.empty() && e.User.empty() && e.Decisions.empty() && e.DecidedAt.empty());
  EXPECT_EQ(e.RuleSystemID + e.RulesetSystemID + e.PolicySystemID + e.HTTPStatus, 0);
  EXPECT_FALSE(e.Malicious || e.Cached || e.Unfiltered);
  e.Kind = "download";
  e.Purl = "pkg:npm/y@2";
  e.ToJSON(line);
  EXPECT_EQ(line, e.ToJSON());
  std::string id = "left over from a longer text than an id";
  NewUUIDv7(std::chrono::system_clock::now(), id);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '7');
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

// The form audit lines have always had: the entry built as an ordered tree
// and written by nlohmann's compact writer, keys in field order, empty
// optional strings, zero numbers and false flags left out.
nlohmann::ordered_json decisionTree(const PackageDecision& d) {
  nlohmann::ordered_json j;
  j["purl"] = d.Purl;
  j["effect"] = d.Effect;
  j["enforced_effect"] = d.EnforcedEffect;
  j["action"] = d.Action;
  j["rule_id"] = d.RuleID;
  if (d.RuleSystemID != 0) j["rule_system_id"] = d.RuleSystemID;
  j["ruleset_id"] = d.RulesetID;
  if (d.RulesetSystemID != 0) j["ruleset_system_id"] = d.RulesetSystemID;
  if (d.Malicious) j["malicious"] = true;
  if (d.QuarantineDays != 0) j["quarantine_days"] = d.QuarantineDays;
  if (!d.PublishedAt.empty()) j["published_at"] = d.PublishedAt;
  if (!d.SubstitutedWith.empty()) j["substituted_with"] = d.SubstitutedWith;
  return j;
}

std::string treeLine(const AuditEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.ID;
  j["ts"] = e.TS;
  j["kind"] = e.Kind;
  if (!e.Purl.empty()) j["purl"] = e.Purl;
  if (!e.RuleID.empty()) j["rule_id"] = e.RuleID;
  if (e.RuleSystemID != 0) j["rule_system_id"] = e.RuleSystemID;
  if (!e.RulesetID.empty()) j["ruleset_id"] = e.RulesetID;
  if (e.RulesetSystemID != 0) j["ruleset_system_id"] = e.RulesetSystemID;
  if (e.Malicious) j["malicious"] = true;
  if (!e.Action.empty()) j["action"] = e.Action;
  if (!e.EnforcedAction.empty()) j["enforced_action"] = e.EnforcedAction;
  if (!e.Registry.empty()) j["registry"] = e.Registry;
  j["policy_id"] = e.PolicyID;
  if (e.PolicySystemID != 0) j["policy_system_id"] = e.PolicySystemID;
  j["mode"] = e.Mode;
  j["outcome"] = e.Outcome;
  if (!e.BlockReason.empty()) j["block_reason"] = e.BlockReason;
  if (e.HTTPStatus != 0) j["http_status"] = e.HTTPStatus;
  if (!e.CredentialHash.empty()) j["credential_hash"] = e.CredentialHash;
  if (!e.User.empty()) j["user"] = e.User;
  if (!e.Decisions.empty()) {
    j["decisions"] = nlohmann::ordered_json::array();
    for (const auto& d : e.Decisions) j["decisions"].push_back(decisionTree(d));
  }
  if (e.Cached) j["cached"] = true;
  if (!e.DecidedAt.empty()) j["decided_at"] = e.DecidedAt;
  if (e.Unfiltered) j["unfiltered"] = true;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string treeLine(const PackageDecision& d) {
  return decisionTree(d).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Every byte value, and every sequence of bytes outside ASCII a string can
// hold (whole, cut short, overlong, a surrogate, the line and paragraph
// separators), at every position of strings shorter than, as long as and
// longer than the eight bytes the writer looks at in one go.
TEST(AuditTest, EveryByteAtEveryPositionAsTheTreeWritesIt) {
  std::vector<std::string> odd;
  for (int b = 0; b < 256; ++b) odd.emplace_back(1, static_cast<char>(b));
  for (const char* seq : {"\xe2\x80\xa8", "\xe2\x80\xa9", "\xc3\xa9", "\xe2\x82", "\xf0\x9f\x98\x80", "\xed\xa0\x80",
                          "\xc0\xaf", "\xf4\x90\x80\x80", "\\\"", "\"\x01"}) {
    odd.emplace_back(seq);
  }
  const std::string head = R"({"id":"","ts":"","kind":"","policy_id":"","mode":"","outcome":"","user":)";
  for (size_t len = 1; len <= 17; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (const auto& o : odd) {
        AuditEntry e;
        e.User.assign(len, 'a');
        e.User.replace(at, 1, o);
        const std::string want =
            head + nlohmann::json(e.User).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
        ASSERT_EQ(e.ToJSON(), want) << testing::PrintToString(e.User);
      }
    }
  }
}

// Entries of every shape: each member present or left out, strings drawn
// from plain, escaped and non-ASCII ones (some long enough that the line
// outgrows the room first made for it), numbers at their limits.
TEST(AuditTest, EntriesOfEveryShapeAsTheTreeWritesThem) {
  const std::vector<std::string> pool = {
      "",
      "x",
      "pkg:npm/left-pad@1.3.0",
      "019b2d4e-7a1c-7f3e-9b2a-0c4d5e6f7a8b",
      std::string("nul\0in", 6),
      "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x7f",
      "quote\" back\\ slash/ <tag>&",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "bad \xff byte",
      "cut \xe2\x82",
      "sep \xe2\x80\xa8 \xe2\x80\xa9",
      std::string(300, '\x01'),
      std::string(200, '"') + "\xc3",
      std::string(1000, 'p'),
  };
  const int64_t nums[] = {0, 1, -1, 403, INT64_MAX, INT64_MIN};
  std::mt19937 rng(49);
  auto pick = [&] { return pool[rng() % pool.size()]; };
  auto num = [&] { return nums[rng() % std::size(nums)]; };
  auto flag = [&] { return rng() % 2 == 0; };
  for (int round = 0; round < 1000; ++round) {
    AuditEntry e;
    for (std::string* f : {&e.ID, &e.TS, &e.Kind, &e.Purl, &e.RuleID, &e.RulesetID, &e.Action, &e.EnforcedAction,
                           &e.Registry, &e.PolicyID, &e.Mode, &e.Outcome, &e.BlockReason, &e.CredentialHash, &e.User,
                           &e.DecidedAt}) {
      *f = pick();
    }
    e.RuleSystemID = num();
    e.RulesetSystemID = num();
    e.PolicySystemID = num();
    e.HTTPStatus = num();
    e.Malicious = flag();
    e.Cached = flag();
    e.Unfiltered = flag();
    for (unsigned n = rng() % 4; n > 0; --n) {
      PackageDecision d;
      for (std::string* f : {&d.Purl, &d.Effect, &d.EnforcedEffect, &d.Action, &d.RuleID, &d.RulesetID,
                             &d.PublishedAt, &d.SubstitutedWith}) {
        *f = pick();
      }
      d.RuleSystemID = num();
      d.RulesetSystemID = num();
      d.QuarantineDays = num();
      d.Malicious = flag();
      ASSERT_EQ(d.ToJSON(), treeLine(d)) << round;
      e.Decisions.push_back(std::move(d));
    }
    const std::string line = e.ToJSON();
    ASSERT_EQ(line, treeLine(e)) << round;
    // The file sink adds a line end: the line has room for it.
    EXPECT_GT(line.capacity(), line.size()) << round;
  }
}

// A process forked after drawing ids draws its own, not the ones its parent
// draws next; and threads drawing at once draw no id twice.
TEST(AuditTest, IdsAreUniqueAcrossForksAndThreads) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(milliseconds(1704067200123));
  (void)NewUUIDv7(t);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 8; ++i) ids += NewUUIDv7(t);
    const bool written = write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::string childIds(8 * 36, '\0');
  size_t got = 0;
  while (got < childIds.size()) {
    const ssize_t r = read(fds[0], childIds.data() + got, childIds.size() - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, childIds.size());
  std::set<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.insert(childIds.substr(36 * i, 36));
  for (int i = 0; i < 8; ++i) ids.insert(NewUUIDv7(t));
  EXPECT_EQ(ids.size(), 16u);

  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) drawn[i].push_back(NewUUIDv7(t));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : drawn) {
    for (const auto& id : v) {
      ASSERT_EQ(id.substr(0, 15), "018cc251-f47b-7");
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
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
