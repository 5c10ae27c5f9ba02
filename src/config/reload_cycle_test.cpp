/*
 * Runs a Manager through whole reloads over real YAML files and checks what readers, subscribers
 * and the log see afterwards. The tests load c.yaml, usually rewrite it in place, and call Reload
 * directly, so neither a signal nor a file watcher takes part. A reload is expected either to
 * commit and announce, or to fail and leave the running record and its hash as they were. Some
 * tests listen on the fixture's event bus; others install a RecordingNotifier, which looks at the
 * manager during the announcement itself. The recorder is set after the first load, so its lists
 * hold only what the reload caused.
 */
#include <atomic>
#include <mutex>

#include "base/format.h"
#include "src/config/compare.h"
#include "src/config/reload_fixture.h"
#include "src/loghandler/log_handler.h"

namespace harbell::config {
namespace {

using namespace std::chrono_literals;

// GoogleTest takes the suite name from this class, so the empty subclass groups these tests under
// their own name while sharing the fixture.
class ReloadCycle : public ReloadFixture {};

// Records what the manager announces and what a reader sees at that moment.
class RecordingNotifier : public Notifier {
 public:
  explicit RecordingNotifier(Manager& m) : m_(m) {}
  void Notify(events::ChangeEvent kind, const std::string& o, const std::string& n) override {
    // Both callbacks append to the same list, so the order between a change and the final reloaded
    // call can be compared as well as the texts.
    calls.push_back(fmt::format("notify {} {} -> {}", events::String(kind), o, n));
    check();
  }
  void NotifyReloaded() override {
    calls.push_back("reloaded");
    check();
  }
  std::vector<std::string> calls;
  std::vector<std::string> domainsSeen;
  // Starts true and is only ever cleared, so one announcement made under the commit lock is enough
  // to fail the test, whatever later ones find.
  bool lockFree = true;

 private:
  void check() {
    // Both locks must be free: a subscriber may read and even WithConfig.
    if (m_.commitLock().try_lock()) {
      // A successful try_lock takes the lock, so it has to be given back at once; otherwise the
      // next announcement's check would find it held by this one.
      m_.commitLock().unlock();
    } else {
      lockFree = false;
    }
    // Stored as text, one entry per announcement, so a stale read in the first callback shows up
    // even if the second one sees the new list.
    domainsSeen.push_back(format_list(m_.GetConfig().ACME.Domains));
  }
  // Borrowed, not owned: the tests declare the manager before the recorder, so it outlives their
  // pointer to it.
  Manager& m_;
};

TEST_F(ReloadCycle, UnchangedFilesStillCommitAndAnnounce) {
  auto f = write("c.yaml", head());
  Manager m;
  load(m, {f}, hooks());
  // Subscribing after the load keeps anything published earlier out of this queue; the first
  // message received must come from the reload.
  auto events = bus_->Subscribe(std::string(events::kTopicEvents));
  ASSERT_TRUE(events);
  std::string hash = m.appliedConfigHash();
  ASSERT_TRUE(m.Reload());
  EXPECT_EQ(m.appliedConfigHash(), hash);
  auto c = m.GetCounters();
  // The initial load counts too: one load plus one reload gives 2 here, while ConfigReloads counts
  // the reload alone.
  EXPECT_EQ(c.ConfigLoads, 2);
  EXPECT_EQ(c.ConfigReloads, 1);
  EXPECT_EQ(c.ChangeEvents, 0);
  auto msg = (*events)->ReceiveFor(2s);
  ASSERT_TRUE(msg);
  ASSERT_NE(msg->event(), nullptr);
  EXPECT_EQ(msg->event()->Type, events::kConfigReloaded);
  EXPECT_EQ(msg->event()->Source, "config.manager");
  auto lines = entries("configuration reloaded");
  ASSERT_EQ(lines.size(), 1u);
  // With no differing field the log line is still written, with an empty list and zero counts.
  EXPECT_EQ(lines[0].attr("fields"), "[]");
  EXPECT_EQ(lines[0].attr("field_count"), "0");
  EXPECT_EQ(lines[0].attr("events"), "0");
}

// Each case starts from the same base file and a new manager, then swaps in its next text. A
// refused reload must name every offending field or source in one message and leave no trace
// except the stale state; the last two cases show which ruleset edits pass.
TEST_F(ReloadCycle, RefusedChanges) {
  const std::string base = head() +
                           "acme: {email: a@x.test}\n"
                           "firewall:\n  rulesets:\n"
                           "    - path: /r/local.yaml\n"
                           "    - git: {name: g, url: 'https://git.test/g'}\n"
                           "    - http: {name: h, url: 'https://h.test/h.tgz'}\n";
  struct Case {
    const char* name;
    std::string next;
    std::string error;  // empty: the reload passes
  };
  // The first case breaks three rules at once, and the parts are joined by "; " in the order not
  // allowed, restart, remote sources. Swapping g and h is refused although neither entry changed,
  // so order among remote sources counts. The last case moves g from list index 1 to 2 and h from
  // 2 to 3 by inserting a local path, yet passes: remote sources are compared with each other's
  // order, not by their index in the whole list.
  const Case cases[] = {
      {"refused, restart and remote source in one error",
       head() + "acme: {email: b@x.test}\nbrumel: {admin_port: 2000}\n"
                "firewall:\n  rulesets:\n    - path: /r/local.yaml\n"
                "    - git: {name: g, url: 'https://git.test/other'}\n"
                "    - http: {name: h, url: 'https://h.test/h.tgz'}\n",
       "configuration changes not allowed for fields: [acme.email]; configuration changes need a restart for fields: "
       "[brumel.admin_port]; remote ruleset sources [\"g\"] changed, which needs a restart"},
      {"announced but restart class",
       base + "tarrow: {port: 2001}\n",
       "configuration changes need a restart for fields: [tarrow.port]"},
      {"swapped remote sources",
       head() + "acme: {email: a@x.test}\nfirewall:\n  rulesets:\n    - path: /r/local.yaml\n"
                "    - http: {name: h, url: 'https://h.test/h.tgz'}\n"
                "    - git: {name: g, url: 'https://git.test/g'}\n",
       "remote ruleset sources [\"g\" \"h\"] changed, which needs a restart"},
      {"local path changes live",
       head() + "acme: {email: a@x.test}\nfirewall:\n  rulesets:\n    - path: /r/other.yaml\n"
                "    - git: {name: g, url: 'https://git.test/g'}\n"
                "    - http: {name: h, url: 'https://h.test/h.tgz'}\n",
       ""},
      {"local ruleset inserted ahead of the remote ones",
       head() + "acme: {email: a@x.test}\nfirewall:\n  rulesets:\n    - path: /r/new.yaml\n    - path: /r/local.yaml\n"
                "    - git: {name: g, url: 'https://git.test/g'}\n"
                "    - http: {name: h, url: 'https://h.test/h.tgz'}\n",
       ""},
  };
  for (const Case& c : cases) {
    auto f = write("c.yaml", base);
    Manager m;
    LoadHooks h = hooks();
    m.SetLoadHooks(h);
    ASSERT_TRUE(m.Load({f}));
    auto rec = std::make_shared<RecordingNotifier>(m);
    m.SetNotifier(rec);
    // Declared inside the loop, so each case counts its own hook calls; the lambda captures it by
    // reference and must not run after the iteration ends.
    int hookCalls = 0;
    m.SetApplyHook([&](const Config&) -> Status {
      ++hookCalls;
      return ok();
    });
    // A copy taken before the file is rewritten, so the later comparison is against the old values
    // and not against whatever the manager holds by then.
    Config before = m.GetConfig();
    std::string hash = m.appliedConfigHash();
    write("c.yaml", c.next);
    Status st = m.Reload();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(hookCalls, 1) << c.name;
      EXPECT_NE(m.appliedConfigHash(), hash) << c.name;
      // Accepted cases stop here, since the expectations below describe a refusal.
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    // Zero calls show that a refusal is decided before the apply hook, so the hook never has to
    // undo a change that was not permitted.
    EXPECT_EQ(hookCalls, 0) << c.name;
    EXPECT_TRUE(m.GetConfig() == before) << c.name;
    EXPECT_EQ(m.appliedConfigHash(), hash) << c.name;
    EXPECT_TRUE(rec->calls.empty()) << c.name;
    EXPECT_EQ(m.GetCounters().ConfigReloads, 0) << c.name;
    auto [since, err] = m.StaleConfig();
    // A zero time since epoch stands for "not stale", so a non-zero one together with the error
    // marks the refused reload.
    EXPECT_NE(since.time_since_epoch().count(), 0) << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message(), c.error) << c.name;
  }
}

// The refused field is four levels down and absent from the first file, so the message must carry
// the full dotted path of a key that was only added.
TEST_F(ReloadCycle, RefusedClassOfANestedKey) {
  auto f = write("c.yaml", head());
  Manager m;
  load(m, {f}, hooks());
  write("c.yaml", head() + "firewall: {npm: {signatures: {repository_url: 'https://tuf.test'}}}\n");
  Status st = m.Reload();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "configuration changes not allowed for fields: [firewall.npm.signatures.repository_url]");
}

// Fails the reload at three successive stages: decoding, validation and the apply hook. Whichever
// stage fails, the record, hash, load counter, announcements and success log line must look as if
// no reload had been tried.
TEST_F(ReloadCycle, StepFailuresKeepTheRunningConfiguration) {
  struct Case {
    const char* name;
    std::string next;
    bool validateFails;
    bool hookFails;
    std::string prefix;
  };
  const Case cases[] = {
      {"broken file", head() + "acme: {port: x}\n", false, false, "loading new config: failed to decode config file"},
      {"validation", head() + "acme: {domains: [a.test]}\n", true, false, "configuration validation failed: no good"},
      {"apply hook", head() + "acme: {domains: [a.test]}\n", false, true, "applying new config: engine said no"},
  };
  for (const Case& c : cases) {
    auto f = write("c.yaml", head());
    Manager m;
    LoadHooks h = hooks();
    bool failValidation = false;
    // The flag is captured by reference, so the hook can pass during the first load and be turned
    // to failing afterwards without installing new hooks.
    h.validate = [&](const Config&) -> Status { return failValidation ? fail("no good") : ok(); };
    load(m, {f}, h);
    auto rec = std::make_shared<RecordingNotifier>(m);
    m.SetNotifier(rec);
    m.SetApplyHook([&](const Config& next) -> Status {
      // The hook sees the new record while readers still get the old one.
      EXPECT_EQ(next.ACME.Domains, std::vector<std::string>{"a.test"});
      // This read happens inside the hook, so it also needs GetConfig to return while a reload is
      // in progress.
      EXPECT_TRUE(m.GetConfig().ACME.Domains.empty());
      return c.hookFails ? fail("engine said no") : ok();
    });
    Config before = m.GetConfig();
    std::string hash = m.appliedConfigHash();
    write("c.yaml", c.next);
    failValidation = c.validateFails;
    Status st = m.Reload();
    ASSERT_FALSE(st) << c.name;
    // Only the beginning is compared, because the decode error continues with details after this
    // prefix.
    EXPECT_TRUE(starts_with(st.error().message(), c.prefix)) << c.name << ": " << st.error().message();
    EXPECT_TRUE(m.GetConfig() == before) << c.name;
    EXPECT_EQ(m.appliedConfigHash(), hash) << c.name;
    EXPECT_TRUE(rec->calls.empty()) << c.name;
    // Stays at 1, the initial load: a failed attempt is not counted.
    EXPECT_EQ(m.GetCounters().ConfigLoads, 1) << c.name;
    EXPECT_TRUE(entries("configuration reloaded").empty()) << c.name;
  }
}

// Two fields change but only acme.domains is announced, so the event count is 1 while the log line
// names 2 paths. Both callbacks must already read the new domains, which means the commit comes
// before the first announcement.
TEST_F(ReloadCycle, PublishesEachAnnouncedChangeThenReloadedWithLocksFree) {
  auto f = write("c.yaml", head() + "acme: {domains: [a.test]}\n");
  Manager m;
  load(m, {f}, hooks());
  auto rec = std::make_shared<RecordingNotifier>(m);
  m.SetNotifier(rec);
  write("c.yaml", head() + "acme: {domains: [a.test, b.test]}\n"
                  "virtual_registry: {extra_root_bcl: [x.bcl]}\n");
  ASSERT_TRUE(m.Reload());
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"notify ACMEConfig.Domains [a.test] -> [a.test b.test]", "reloaded"}));
  EXPECT_TRUE(rec->lockFree);
  EXPECT_EQ(rec->domainsSeen, (std::vector<std::string>{"[a.test b.test]", "[a.test b.test]"}));
  EXPECT_EQ(m.GetCounters().ChangeEvents, 1);
  auto lines = entries("configuration reloaded");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attr("fields"), "[acme.domains virtual_registry.extra_root_bcl[0]]");
  EXPECT_EQ(lines[0].attr("field_count"), "2");
  EXPECT_EQ(lines[0].attr("events"), "1");
}

TEST_F(ReloadCycle, EventBusGetsChangeBeforeReloaded) {
  auto f = write("c.yaml", head());
  Manager m;
  load(m, {f}, hooks());
  auto waker = std::make_shared<events::Waker>();
  auto cfg = bus_->Subscribe(std::string(events::kTopicConfig), waker);
  // The two topics have separate queues, so order between them cannot be read from either one
  // alone.
  auto gen = bus_->Subscribe(std::string(events::kTopicEvents), waker);
  ASSERT_TRUE(cfg && gen);
  write("c.yaml", head() + "acme: {domains: [a.test]}\n");
  ASSERT_TRUE(m.Reload());
  // The reloaded event arrives; by then the change is already queued.
  auto ev = (*gen)->ReceiveFor(2s);
  ASSERT_TRUE(ev && ev->event());
  EXPECT_EQ(ev->event()->Type, events::kConfigReloaded);
  // TryReceive does not wait, unlike ReceiveFor above, so this fails if the change were published
  // only after the reloaded event.
  auto change = (*cfg)->TryReceive();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->change(), events::ChangeEvent::ACMEDomains);
  EXPECT_EQ(bus_->GetCounters().ConfigChangeEvents, 1);
}

// All 30 list entries change, a0.bcl to b0.bcl up to a29.bcl to b29.bcl. The log must list indexes
// 0 to 24, which is 25 paths, while field_count still gives the full 30.
TEST_F(ReloadCycle, LogLineListsAtMost25Paths) {
  std::string before = head() + "virtual_registry:\n  extra_root_bcl:\n";
  std::string after = before;
  for (int i = 0; i < 30; ++i) {
    before += fmt::format("    - a{}.bcl\n", i);
    after += fmt::format("    - b{}.bcl\n", i);
  }
  auto f = write("c.yaml", before);
  Manager m;
  load(m, {f}, hooks());
  write("c.yaml", after);
  ASSERT_TRUE(m.Reload());
  auto lines = entries("configuration reloaded");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].attr("field_count"), "30");
  std::string fields = lines[0].attr("fields");
  EXPECT_NE(fields.find("extra_root_bcl[24]"), std::string::npos);
  EXPECT_EQ(fields.find("extra_root_bcl[25]"), std::string::npos);
}

// Two failures of different kinds follow each other: a list where email takes a string, then a
// refused email change. The time must stay that of the first, the error must be that of the
// latest, and a successful reload clears both.
TEST_F(ReloadCycle, StaleSinceKeepsTheFirstFailure) {
  auto f = write("c.yaml", head());
  Manager m;
  load(m, {f}, hooks());
  write("c.yaml", "acme: {email: [x]}\n");
  ASSERT_FALSE(m.Reload());
  auto [first, err1] = m.StaleConfig();
  ASSERT_TRUE(err1);
  write("c.yaml", head() + "acme: {email: changed@x.test}\n");
  ASSERT_FALSE(m.Reload());
  auto [second, err2] = m.StaleConfig();
  EXPECT_EQ(second, first);
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->message(), "configuration changes not allowed for fields: [acme.email]");
  // Restoring the original text is enough to end the stale state, even though nothing then differs
  // from the running record.
  write("c.yaml", head());
  ASSERT_TRUE(m.Reload());
  auto [cleared, none] = m.StaleConfig();
  EXPECT_EQ(cleared.time_since_epoch().count(), 0);
  EXPECT_FALSE(none);
}

TEST_F(ReloadCycle, WorkDirMadeAbsoluteNotCreated) {
  // Leaves out head(), which would set work_dir to the work subdirectory and so add a second value
  // for the same key.
  auto f = write("c.yaml", "harbell: {work_dir: " + dir_ + "}\n");
  Manager m;
  load(m, {f}, hooks());
  // A work_dir change is refused, so the reload compares the same directory
  // written differently.
  write("c.yaml", "harbell: {work_dir: " + dir_ + "/sub/..}\n");
  ASSERT_TRUE(m.Reload());
  EXPECT_EQ(m.GetConfig().Harbell.WorkDir, dir_);
  write("c.yaml", "harbell: {work_dir: " + dir_ + "/missing}\n");
  Status st = m.Reload();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "configuration changes not allowed for fields: [harbell.work_dir]");
  EXPECT_FALSE(path_exists(dir_ + "/missing"));
}

// Uses a real ProcessLog and reads the files, because the capturing handler is not installed here
// and entries() would stay empty. A failing hook must leave output in a.log; the same reload with
// a passing hook must move it to b.log.
TEST_F(ReloadCycle, LogOutputSwappedOnlyWhenTheHookPasses) {
  loghandler::ProcessLog plog;
  std::string a = dir_ + "/a.log";
  std::string b = dir_ + "/b.log";
  // The two leading spaces keep log_output inside the harbell mapping that head() opens.
  auto f = write("c.yaml", head() + "  log_output: " + a + "\n");
  Manager m;
  LoadHooks h;
  h.process_log = &plog;
  load(m, {f}, h);
  bool hookFails = true;
  m.SetApplyHook([&](const Config&) -> Status { return hookFails ? fail("no") : ok(); });
  write("c.yaml", head() + "  log_output: " + b + "\n");
  ASSERT_FALSE(m.Reload());
  EXPECT_TRUE(path_exists(b));  // opened before the hook ran
  m.GetLogger().info("after the failed reload");
  EXPECT_NE(read_file(a)->find("after the failed reload"), std::string::npos);
  EXPECT_EQ(read_file(b)->find("after the failed reload"), std::string::npos);
  hookFails = false;
  ASSERT_TRUE(m.Reload());
  m.GetLogger().info("after the reload");
  EXPECT_EQ(read_file(a)->find("after the reload"), std::string::npos);
  EXPECT_NE(read_file(b)->find("after the reload"), std::string::npos);
  // The reload's own success line is already in the new file, so the output is switched before
  // that line is written.
  EXPECT_NE(read_file(b)->find("configuration reloaded"), std::string::npos);
}

// Detaches the bus from the manager only; the fixture's bus_ stays alive, so the subscription
// works and its silence for 200 ms means the reload published nothing there.
TEST_F(ReloadCycle, NoBusMeansNothingPublished) {
  auto f = write("c.yaml", head());
  Manager m;
  load(m, {f}, hooks());
  m.SetEventBus(nullptr);
  EXPECT_FALSE(entries("BUG: event bus is nil").empty());
  auto sub = bus_->Subscribe(std::string(events::kTopicEvents));
  ASSERT_TRUE(sub);
  ASSERT_TRUE(m.Reload());
  EXPECT_FALSE((*sub)->ReceiveFor(200ms));
}

}  // namespace
}  // namespace harbell::config
