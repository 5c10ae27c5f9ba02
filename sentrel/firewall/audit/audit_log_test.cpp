#include "sentrel/firewall/audit/audit_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <regex>
#include <set>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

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

// The thread's entry is handed to one record at a time, and a record begun
// while another is held gets one of its own.
TEST(AuditLog, ThreadEntriesAreHeldApart) {
  model::AuditEntry* first = nullptr;
  {
    threadEntry a;
    first = &*a;
    a->Reset();
    a->Purl = "pkg:npm/left-over@1";
    {
      threadEntry b;
      EXPECT_NE(&*b, first);
      EXPECT_EQ(b->ToJSON(), model::AuditEntry{}.ToJSON());
      b->Purl = "pkg:npm/inner@1";
    }
    EXPECT_EQ(a->Purl, "pkg:npm/left-over@1");
  }
  threadEntry again;
  EXPECT_EQ(&*again, first);
  std::thread other([&] {
    threadEntry there;
    EXPECT_NE(&*there, first);
  });
  other.join();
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

// A line in the file is the entry's JSON and a line end, byte for byte, and
// the id and time stamp the logger fills in have the forms stored lines
// have always had: the UTC time with milliseconds as the model writes it,
// and a version-7 id whose first 48 bits are that time in milliseconds.
TEST(AuditLog, LinesAreTheEntryAndFilledInIdsAndTimesKeepTheirForm) {
  std::string dir = tempDir();
  std::string path = dir + "/audit.log";
  FirewallConfig cfg;
  cfg.AuditLogOutput = path;
  auto made = newAuditLoggerFor(cfg, {}, std::nullopt, nullptr);
  ASSERT_TRUE(made) << made.error().message();
  auto audit = made->first;
  auto owned = made->second;

  model::PackageDecision d;
  d.Purl = "pkg:npm/x@1.0.0";
  d.Effect = d.EnforcedEffect = "quarantined";
  d.Action = "deny";
  d.RuleID = "r";
  d.QuarantineDays = 7;
  model::AuditEntry full{"i", "t", "listing", "pkg:npm/x<&>", "r", 2, "rs", 3, true, "deny", "hide", "npm", "p", 4,
                         "hide", "filtered", "expired_url", 403, "0123456789abcdef", "al\"ice\xc3\xa9", {d}, true, "t0"};
  ASSERT_TRUE(audit->Log(full));
  const auto before = std::chrono::system_clock::now();
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(audit->Log(entry()));
    });
  }
  for (auto& t : threads) t.join();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(owned->Close());

  std::string text = slurp(path);
  const std::string golden =
      R"({"id":"i","ts":"t","kind":"listing","purl":"pkg:npm/x<&>","rule_id":"r","rule_system_id":2,)"
      R"("ruleset_id":"rs","ruleset_system_id":3,"malicious":true,"action":"deny","enforced_action":"hide",)"
      R"("registry":"npm","policy_id":"p","policy_system_id":4,"mode":"hide","outcome":"filtered",)"
      R"("block_reason":"expired_url","http_status":403,"credential_hash":"0123456789abcdef",)"
      "\"user\":\"al\\\"ice\xc3\xa9\","
      R"("decisions":[{"purl":"pkg:npm/x@1.0.0","effect":"quarantined","enforced_effect":"quarantined",)"
      R"("action":"deny","rule_id":"r","ruleset_id":"","quarantine_days":7}],"cached":true,"decided_at":"t0"})"
      "\n";
  ASSERT_EQ(text.substr(0, golden.size()), golden);

  auto lines = split(text.substr(golden.size()), "\n");
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach + 1});
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  const std::regex idForm("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  using std::chrono::milliseconds;
  const auto lo = std::chrono::floor<milliseconds>(before), hi = std::chrono::ceil<milliseconds>(after);
  std::set<std::string> ids, tails;
  for (const auto& l : lines) {
    auto j = nlohmann::ordered_json::parse(l);
    std::string id = j["id"], ts = j["ts"];
    // The rest of the line is the model's writer at work on the filled-in entry.
    model::AuditEntry e = entry();
    e.ID = id;
    e.TS = ts;
    ASSERT_EQ(l, e.ToJSON());
    ASSERT_TRUE(std::regex_match(id, idForm)) << id;
    const auto when = auditRecordTime(ts);
    ASSERT_EQ(model::FormatTime(when, false), ts);
    EXPECT_GE(when, lo) << ts;
    EXPECT_LE(when, hi) << ts;
    const auto idTime = std::chrono::system_clock::time_point(
        milliseconds(std::stoll(id.substr(0, 8) + id.substr(9, 4), nullptr, 16)));
    EXPECT_GE(idTime, lo) << id;
    EXPECT_LE(idTime, hi) << id;
    ids.insert(id);
    // Threads must not share a random sequence: the random part alone is unique too.
    tails.insert(id.substr(14));
  }
  EXPECT_EQ(ids.size(), lines.size());
  EXPECT_EQ(tails.size(), lines.size());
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

// Every line of the file is one whole entry.
void expectWholeLines(const std::string& text, size_t want) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
  auto lines = split(text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  EXPECT_EQ(lines.size(), want) << text;
  for (const auto& l : lines) {
    EXPECT_TRUE(nlohmann::json::accept(l)) << l;
    EXPECT_EQ(l.find("{\"id\""), 0u) << l;
  }
}

// The file size limit makes the kernel cut a write at the limit, then
// refuse the next with EFBIG: the same short write a full disk gives.
TEST(AuditLog, AWriteCutByTheKernelIsTakenBackToTheLastWholeEntry) {
  std::string dir = tempDir();
  std::string path = dir + "/audit.log";
  auto made = jsonSink::openFile(path);
  ASSERT_TRUE(made);
  auto sink = *made;
  const size_t one = entry().ToJSON().size() + 1;
  {
    ASSERT_TRUE(sink->Write(entry()));
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = one + one / 2;  // room for half of the second entry
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Status second = sink->Write(entry());
    Status third = sink->Write(entry());
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
    EXPECT_FALSE(second);
    EXPECT_FALSE(third);
  }
  expectWholeLines(slurp(path), 1);
  ASSERT_TRUE(sink->Write(entry()));
  expectWholeLines(slurp(path), 2);
  EXPECT_TRUE(sink->Close());
  remove_all(dir);
}

// A disk with room for a given number of bytes more, behind the sink's
// calls: writes past the room are cut, then refused.
struct smallDisk {
  size_t room = 0;
  size_t most = SIZE_MAX;  // the longest one call writes
  bool truncates = true;
  jsonSink::Io io() {
    return {[this](int fd, const char* data, size_t n) -> ssize_t {
              if (room == 0) {
                errno = ENOSPC;
                return -1;
              }
              ssize_t k = ::write(fd, data, std::min({n, room, most}));
              if (k > 0) room -= static_cast<size_t>(k);
              return k;
            },
            [this](int fd, off_t length) -> int {
              if (!truncates) {
                errno = EPERM;
                return -1;
              }
              return ::ftruncate(fd, length);
            }};
  }
};

TEST(AuditLog, AfterAShortWriteNoEntryIsGluedOntoACutOne) {
  const size_t one = entry().ToJSON().size() + 1;
  struct Case {
    std::string name;
    size_t room, most;
    bool truncates;
    size_t whole;   // whole entries in the file at the end
    size_t broken;  // cut lines left in it (ended, never continued)
  } cases[] = {
      {"the disk fills in the second entry", one + one / 2, SIZE_MAX, true, 2, 0},
      {"short writes of 7 bytes until it fills", one + one / 3, 7, true, 2, 0},
      {"the disk fills exactly at a line end", one, SIZE_MAX, true, 2, 0},
      {"a file that cannot be truncated ends the cut line", one + one / 2, SIZE_MAX, false, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tempDir();
    std::string path = dir + "/audit.log";
    smallDisk disk{c.room, c.most, c.truncates};
    auto made = jsonSink::openFile(path, disk.io());
    ASSERT_TRUE(made);
    auto sink = *made;
    ASSERT_TRUE(sink->Write(entry()));
    EXPECT_FALSE(sink->Write(entry()));
    EXPECT_FALSE(sink->Write(entry()));
    disk.room = SIZE_MAX;  // room again
    ASSERT_TRUE(sink->Write(entry()));
    std::string text = slurp(path);
    EXPECT_EQ(text.back(), '\n');
    size_t whole = 0, broken = 0;
    for (const auto& l : split(text.substr(0, text.size() - 1), "\n")) {
      // No line holds more than one entry's start.
      EXPECT_EQ(l.find("{\"id\"", 1), std::string::npos) << l;
      (nlohmann::json::accept(l) ? whole : broken)++;
    }
    EXPECT_EQ(whole, c.whole) << text;
    EXPECT_EQ(broken, c.broken) << text;
    EXPECT_TRUE(sink->Close());
    remove_all(dir);
  }
}

// Entries of concurrent writers to a file go out side by side; when one is
// cut while another goes out behind it, the cut piece is taken out from
// between the lines and the entry written again whole.
TEST(AuditLog, ConcurrentAppendsDoNotWaitAndACutOneIsTakenOutFromBetween) {
  struct Case {
    std::string name;
    size_t cut;  // bytes of the first writer's entry that go out
    bool truncates;
  } cases[] = {
      {"cut inside the id, which the other entry's id begins alike", 10, true},
      {"cut half-way", 0, true},
      {"a file that cannot be cut keeps the piece and every whole line", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = tempDir();
    std::string path = dir + "/audit.log";
    model::AuditEntry first = entry(), second = entry();
    first.ID = newAuditID();
    second.ID = newAuditID();
    second.Purl = "pkg:npm/second@1.0.0";
    const std::string firstLine = first.ToJSON(), secondLine = second.ToJSON();
    ASSERT_EQ(firstLine.substr(0, 10), secondLine.substr(0, 10));
    const size_t cut = c.cut ? c.cut : firstLine.size() / 2;

    std::mutex mu;
    std::condition_variable cv;
    bool cutOut = false, secondDone = false, secondInTime = false;
    int calls = 0;
    jsonSink::Io io{[&](int fd, const char* data, size_t n) -> ssize_t {
                      if (++calls != 1) return ::write(fd, data, n);
                      // The first entry is cut; the second goes out before
                      // its writer learns of it.
                      ssize_t k = ::write(fd, data, cut);
                      std::unique_lock lock(mu);
                      cutOut = true;
                      cv.notify_all();
                      secondInTime = cv.wait_for(lock, std::chrono::seconds(20), [&] { return secondDone; });
                      return k;
                    },
                    [&](int fd, off_t length) -> int {
                      if (!c.truncates) {
                        errno = EPERM;
                        return -1;
                      }
                      return ::ftruncate(fd, length);
                    }};
    auto made = jsonSink::openFile(path, io);
    ASSERT_TRUE(made);
    auto sink = *made;
    Status firstWritten, secondWritten;
    std::thread a([&] { firstWritten = sink->Write(first); });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return cutOut; });
    }
    std::thread b([&] {
      secondWritten = sink->Write(second);
      std::lock_guard lock(mu);
      secondDone = true;
      cv.notify_all();
    });
    b.join();
    a.join();
    EXPECT_TRUE(secondInTime) << "the second writer waited for the first one's write";
    EXPECT_TRUE(secondWritten);
    std::string text = slurp(path);
    if (c.truncates) {
      EXPECT_TRUE(firstWritten);
      EXPECT_EQ(text, secondLine + "\n" + firstLine + "\n");
    } else {
      EXPECT_FALSE(firstWritten);
      EXPECT_EQ(text, firstLine.substr(0, cut) + secondLine + "\n");
    }
    EXPECT_TRUE(sink->Close());
    remove_all(dir);
  }
}

TEST(AuditLog, AFullDiskWarnsOnceAMinuteAndCountsEveryFailure) {
  FirewallConfig cfg;
  cfg.AuditLogOutput = "/dev/full";
  auto cap = std::make_shared<log::CaptureHandler>();
  auto counter = std::make_shared<countingCounter>();
  auto made = newAuditLoggerFor(cfg, {}, log::Logger(cap), counter);
  ASSERT_TRUE(made) << made.error().message();
  auto [audit, owned] = *made;
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(audit->Log(entry()));
  size_t warned = 0;
  for (const auto& e : cap->entries()) {
    if (e.message != "could not write an audit entry") continue;
    ++warned;
    EXPECT_EQ(e.level, log::Level::kWarn);
    EXPECT_NE(e.attr("err").find("no space left on device"), std::string::npos) << e.line;
  }
  EXPECT_EQ(warned, 1u);
  EXPECT_EQ(counter->total, 500);
  EXPECT_EQ(std::count(counter->results.begin(), counter->results.end(), "failed"), 500);
  EXPECT_TRUE(owned->Close());
}

// A request may be answered on a server's I/O thread only while its audit
// entry goes out without waiting on a reader: an appended regular file, the
// discarding and the queued sinks do; a pipe does not, and a rotated file
// that comes back as a pipe no longer does. The file lies in memory (a file
// system of the machine's own on every host), since a file on a network
// file system may wait on its server.
TEST(AuditLog, OnlyASinkThatNeverWaitsLetsARequestBeAnsweredInline) {
  std::string dir = "/dev/shm/h4audit.XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  struct removed {
    std::string dir;
    ~removed() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  std::string path = dir + "/audit.log";
  auto file = jsonSink::openFile(path);
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)->writesAtOnce());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(jsonSink(fds[1]).writesAtOnce());
  int regular = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(regular, 0);
  EXPECT_TRUE(jsonSink(regular).writesAtOnce());
  EXPECT_TRUE(discardSink().writesAtOnce());
  EXPECT_TRUE(otelSink(nullptr).writesAtOnce());

  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_TRUE((*file)->Reopen());
  EXPECT_FALSE((*file)->writesAtOnce());
  AuditLogger audit(*file, std::nullopt, nullptr, AuditFailurePolicy::AuditFailOpen);
  EXPECT_FALSE(audit.writesAtOnce());

  // A file of another kind of file system: the kernel's, here.
  auto proc = jsonSink::openFile("/proc/thread-self/comm");
  ASSERT_TRUE(proc) << proc.error().message();
  EXPECT_FALSE((*proc)->writesAtOnce());

  // A write that fails is logged, and its cut line mended with reads and
  // writes of the file: until one goes out again, the sink waits.
  bool full = true;
  jsonSink::Io io = jsonSink::systemIo();
  auto write = io.write;
  io.write = [&](int fd, const char* data, size_t n) -> ssize_t {
    if (!full) return write(fd, data, n);
    errno = ENOSPC;
    return -1;
  };
  jsonSink failing(regular, io);
  model::AuditEntry entry;
  entry.Kind = "eval";
  EXPECT_TRUE(failing.writesAtOnce());
  EXPECT_FALSE(failing.Write(entry));
  EXPECT_FALSE(failing.writesAtOnce());
  full = false;
  EXPECT_TRUE(failing.Write(entry));
  EXPECT_TRUE(failing.writesAtOnce());
  ::close(regular);
  ::close(fds[0]);
  ::close(fds[1]);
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
