#include "sentrel/firewall/audit/audit_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/files.h"

namespace harbell::sentrel::firewall {
namespace {

class countingCounter : public telemetry::Counter<int64_t> {
 public:
  bool enabled() const override { return true; }
  void add(int64_t v, telemetry::AttrView attrs) override {
    for (const auto& kv : attrs) results.push_back(std::string(kv.value.str()));
    total += v;
  }
  std::vector<std::string> results;
  int64_t total = 0;
};

class capturingLogger : public telemetry::Logger {
 public:
  explicit capturingLogger(telemetry::Severity min) : min_(min) {}
  bool enabled(telemetry::Severity s) const override { return s >= min_; }
  void emit(telemetry::LogRecord r) override { records.push_back(std::move(r)); }
  std::vector<telemetry::LogRecord> records;

 private:
  telemetry::Severity min_;
};

std::string tempDir() {
  std::string tmpl = "/tmp/h4audit.XXXXXX";
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

model::AuditEntry entry() {
  model::AuditEntry e;
  e.Kind = "listing";
  e.Purl = "pkg:npm/a<b&c>";
  e.Mode = "normal";
  e.Outcome = "served";
  return e;
}

TEST(AuditLog, FileSinkLinesIdsTimesAndReopen) {
  std::string dir = tempDir();
  std::string path = dir + "/audit.log";
  FirewallConfig cfg;
  cfg.AuditLogOutput = path;
  auto counter = std::make_shared<countingCounter>();
  auto made = newAuditLoggerFor(cfg, {}, std::nullopt, counter);
  ASSERT_TRUE(made) << made.error().message();
  auto [audit, owned] = *made;
  ASSERT_NE(owned, nullptr);
  EXPECT_TRUE(audit->rotatable());

  model::AuditEntry fixed = entry();
  fixed.ID = "given-id";
  fixed.TS = "2024-05-06";
  ASSERT_TRUE(audit->Log(fixed));
  ASSERT_TRUE(audit->Log(entry()));
  auto lines = split(slurp(path), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("{\"id\":\"given-id\",\"ts\":\"2024-05-06\",\"kind\":\"listing\",\"purl\":\"pkg:npm/a<b&c>\"", 0), 0u)
      << lines[0];
  // A fresh version-7 id and a UTC time with milliseconds.
  auto id = lines[1].substr(7, 36);
  EXPECT_EQ(id[14], '7') << lines[1];
  EXPECT_EQ(id[8], '-');
  auto ts = lines[1].substr(lines[1].find("\"ts\":\"") + 6, 24);
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts.back(), 'Z') << lines[1];
  EXPECT_EQ(counter->results, (std::vector<std::string>{"written", "written"}));

  // Rotation: the old file moves away, a reopen creates a new one.
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_TRUE(audit->Log(entry()));
  ASSERT_TRUE(audit->Reopen());
  ASSERT_TRUE(audit->Log(entry()));
  EXPECT_EQ(split(slurp(path + ".1"), "\n").size(), 4u);
  EXPECT_EQ(split(slurp(path), "\n").size(), 2u);
  EXPECT_TRUE(owned->Close());
  remove_all(dir);
}

TEST(AuditLog, FailedWritesAreCountedAndRetriedAfresh) {
  std::string dir = tempDir();
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  auto sink = std::make_shared<jsonSink>(full);
  auto cap = std::make_shared<log::CaptureHandler>();
  auto counter = std::make_shared<countingCounter>();
  AuditLogger open(sink, log::Logger(cap), counter, AuditFailurePolicy::AuditFailOpen);
  AuditLogger closed(sink, log::Logger(cap), counter, AuditFailurePolicy::AuditFailClosed);
  EXPECT_TRUE(open.Log(entry()));
  auto st = closed.Log(entry());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no space left on device"), std::string::npos) << st.error().message();
  EXPECT_TRUE(cap->has("could not write an audit entry"));
  EXPECT_EQ(counter->results, (std::vector<std::string>{"failed", "failed"}));

  // The disk has room again (the same descriptor now names a real file):
  // the next entry is written without any reopen.
  std::string path = dir + "/ok.log";
  int good = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(good, 0);
  ASSERT_GE(::dup2(good, full), 0);
  ::close(good);
  EXPECT_TRUE(closed.Log(entry()));
  EXPECT_EQ(counter->results.back(), "written");
  EXPECT_EQ(split(slurp(path), "\n").size(), 2u);
  ::close(full);
  remove_all(dir);
}

TEST(AuditLog, DiscardAndMissingFile) {
  for (std::string out : {"", "discard"}) {
    FirewallConfig cfg;
    cfg.AuditLogOutput = out;
    auto counter = std::make_shared<countingCounter>();
    auto made = newAuditLoggerFor(cfg, {}, std::nullopt, counter);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->first->Log(entry()));
    EXPECT_TRUE(counter->results.empty());
    EXPECT_FALSE(made->first->rotatable());
  }
  FirewallConfig cfg;
  cfg.AuditLogOutput = "/nonexistent-dir/audit.log";
  auto made = newAuditLoggerFor(cfg, {}, std::nullopt, nullptr);
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("/nonexistent-dir/audit.log"), std::string::npos);

  // A sink passed in is used, not owned, and a configured output is ignored
  // with a warning.
  auto cap = std::make_shared<log::CaptureHandler>();
  cfg.AuditLogOutput = "/elsewhere";
  AuditLoggerOptions opts;
  opts.sink = std::make_shared<discardSink>();
  auto passed = newAuditLoggerFor(cfg, opts, log::Logger(cap), nullptr);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->second, nullptr);
  EXPECT_EQ(passed->first->sink(), opts.sink);
  EXPECT_TRUE(cap->has("audit entries go to the sink passed to New, audit_log_output is ignored"));
}

TEST(AuditLog, OpenTelemetryRecords) {
  auto logger = std::make_shared<capturingLogger>(telemetry::Severity::kInfo);
  auto counter = std::make_shared<countingCounter>();
  AuditLogger audit(std::make_shared<otelSink>(logger), std::nullopt, counter, AuditFailurePolicy::AuditFailOpen);
  model::AuditEntry plain = entry();
  plain.EnforcedAction = "allow";
  plain.TS = "2024-05-06T07:08:09.120Z";
  ASSERT_TRUE(audit.Log(plain));
  ASSERT_EQ(logger->records.size(), 1u);
  const auto& r = logger->records[0];
  EXPECT_EQ(r.severity, telemetry::Severity::kInfo);
  EXPECT_EQ(std::get<std::string>(r.body), "package evaluation");
  EXPECT_EQ(model::FormatTime(r.timestamp, false), "2024-05-06T07:08:09.120Z");
  std::vector<std::string> keys;
  for (const auto& a : r.attributes) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "purl", "rule_id", "ruleset_id", "action", "enforced_action",
                                            "registry", "policy_id", "mode", "outcome", "versions_dropped",
                                            "versions_flagged", "versions_quarantined", "decisions_count"}));

  model::AuditEntry rich = plain;
  rich.Malicious = true;
  rich.TS = "2024-05-06";
  rich.HTTPStatus = 403;
  rich.User = "u";
  rich.RuleSystemID = 5;
  rich.Decisions = {{"pkg:npm/a@1", "dropped", "dropped"}, {"pkg:npm/a@2", "dropped", "none"}};
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(audit.Log(rich));
  const auto& r2 = logger->records[1];
  EXPECT_EQ(r2.severity, telemetry::Severity::kWarn);
  EXPECT_GE(r2.timestamp, before - std::chrono::seconds(1));
  std::vector<std::string> tail;
  for (size_t i = 11; i < r2.attributes.size(); ++i) tail.push_back(r2.attributes[i].key + "=" + telemetry::to_string(r2.attributes[i].value));
  EXPECT_EQ(tail, (std::vector<std::string>{"versions_dropped=1", "versions_flagged=0", "versions_quarantined=0",
                                            "decisions_count=2", "malicious=true", "user=u", "rule_system_id=5",
                                            "http_status=403"}));

  model::AuditEntry hidden = plain;
  hidden.EnforcedAction = "hide";
  EXPECT_EQ(auditSeverity(hidden), telemetry::Severity::kWarn);

  // A provider that drops warn records keeps them out of the count too.
  auto quiet = std::make_shared<capturingLogger>(telemetry::Severity::kError);
  auto counter2 = std::make_shared<countingCounter>();
  AuditLogger dropped(std::make_shared<otelSink>(quiet), std::nullopt, counter2, AuditFailurePolicy::AuditFailOpen);
  EXPECT_TRUE(dropped.Log(rich));
  EXPECT_TRUE(quiet->records.empty());
  EXPECT_TRUE(counter2->results.empty());
}

}  // namespace
}  // namespace harbell::sentrel::firewall
