/*
 * Tests the watcher in two ways. The Watcher fixture mostly runs the manager's task on its own
 * thread and changes real files, then waits for log entries, counters or the new configuration to
 * appear. WatcherClock builds a configWatcher without that task, replaces its clocks and calls its
 * methods by hand, so deadlines and reminder intervals are checked without waiting. A last test
 * covers the choice of directories through symlinks.
 */
#include "src/config/watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/format.h"
#include "src/config/reload_fixture.h"
#include "src/loghandler/log_handler.h"

namespace harbell::config {
namespace {

using namespace std::chrono_literals;

class Watcher : public ReloadFixture {
 protected:
  // Runs the manager's task until the test ends.
  void run(Manager& m) {
    task_ = std::jthread([&m](std::stop_token stop) { (void)m.Run(stop); });
    // Waits for the start line, so that the edits a test makes next come after the manager has
    // started.
    ASSERT_TRUE(waitFor([&] { return !entries("config manager started, listening for SIGHUP and watching config files").empty(); }));
  }
  void TearDown() override {
    // Not every test starts the task, hence the check. It is joined before the base fixture is
    // torn down, so it no longer runs during that.
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
    ReloadFixture::TearDown();
  }
  // Rewrites the file in place, as an editor without backup files does.
  static void editInPlace(const std::string& path, const std::string& content) {
    // Without O_CREAT the file must already exist, and it keeps its inode: the directory watch
    // reports writes, not a new name.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  static std::string domains(Manager& m) { return format_list(m.GetConfig().ACME.Domains); }

  // The manager outlives the task that runs it: members are destroyed in
  // reverse order, so the task is stopped and joined before the manager goes.
  Manager manager_;
  std::jthread task_;
};

// Each way of changing the file raises a different set of events, yet each must give exactly one
// reload and one published change.
TEST_F(Watcher, ReloadsOnceAfterEachKindOfChange) {
  auto f = write("c.yaml", head() + "acme: {domains: [a.test]}\n");
  Manager& m = manager_;
  load(m, {f}, hooks());
  // Subscribed before the task starts, so no change can be published unheard.
  auto sub = bus_->Subscribe(std::string(events::kTopicConfig));
  ASSERT_TRUE(sub);
  run(m);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  const Step steps[] = {
      {"edit in place", [&] { editInPlace(f, head() + "acme: {domains: [b.test]}\n"); }, "[b.test]"},
      {"rename over", [&] { write("c.yaml", head() + "acme: {domains: [c.test]}\n"); }, "[c.test]"},
      {"delete and recreate",
       [&] {
         ASSERT_EQ(::unlink(f.c_str()), 0);
         // Far shorter than the 500 ms debounce, so the removal and the new file normally fall
         // into one burst and the check finds the file present again.
         std::this_thread::sleep_for(50ms);
         write("c.yaml", head() + "acme: {domains: [d.test]}\n");
       },
       "[d.test]"},
  };
  int64_t reloads = 0;
  for (const Step& s : steps) {
    s.change();
    ASSERT_TRUE(waitFor([&] { return domains(m) == s.want; })) << s.name << ": " << domains(m);
    ++reloads;
    // The new configuration is visible a moment before the reload is
    // counted; a second reload would still show as one too many, here or
    // after the last burst below.
    (void)waitFor([&] { return m.GetCounters().ConfigReloads >= reloads; });
    EXPECT_EQ(m.GetCounters().ConfigReloads, reloads) << s.name;
    auto change = (*sub)->ReceiveFor(2s);
    ASSERT_TRUE(change) << s.name;
    EXPECT_EQ(change->change(), events::ChangeEvent::ACMEDomains) << s.name;
  }
  // The events of the last burst lead to no further reload.
  std::this_thread::sleep_for(800ms);
  // The 800 ms pause outlasts the 500 ms debounce, so a check armed by a late event has had time
  // to run.
  EXPECT_EQ(m.GetCounters().ConfigReloads, reloads);
}

TEST_F(Watcher, SameBytesOrOtherFilesCauseNoReload) {
  auto f = write("c.yaml", head());
  Manager& m = manager_;
  load(m, {f}, hooks());
  run(m);
  write("c.yaml", head());       // same bytes, new inode
  write("other.yaml", "x: 1\n");  // another file in the directory
  // Changes only the mode: the event passes the name filter and arms a check, which then finds the
  // digest unchanged.
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  // Longer than the 500 ms debounce, so the zero below means that a check ran and declined, not
  // that it was still pending.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(m.GetCounters().ConfigReloads, 0);
  EXPECT_FALSE(entries("config watcher filesystem event").empty());
  // The event for other.yaml is filtered out before it is logged, so it must not appear here.
  for (const auto& e : entries("config watcher filesystem event")) EXPECT_EQ(path_base(e.attr("path")), "c.yaml");
}

TEST_F(Watcher, MountedConfigMapSwap) {
  // dir/c.yaml -> ..data/c.yaml, ..data -> ..v1: the layout of a mounted map.
  ASSERT_TRUE(make_dirs(dir_ + "/..v1", 0755));
  write("..v1/c.yaml", head() + "acme: {domains: [v1.test]}\n");
  ASSERT_EQ(::symlink("..v1", (dir_ + "/..data").c_str()), 0);
  ASSERT_EQ(::symlink("..data/c.yaml", (dir_ + "/c.yaml").c_str()), 0);
  Manager& m = manager_;
  load(m, {dir_ + "/c.yaml"}, hooks());
  run(m);

  ASSERT_TRUE(make_dirs(dir_ + "/..v2", 0755));
  write("..v2/c.yaml", head() + "acme: {domains: [v2.test]}\n");
  ASSERT_EQ(::symlink("..v2", (dir_ + "/..data_tmp").c_str()), 0);
  // Replaces the link in one step. The c.yaml link itself is never touched, so the change is
  // noticed only through names that begin with two dots.
  ASSERT_EQ(::rename((dir_ + "/..data_tmp").c_str(), (dir_ + "/..data").c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return domains(m) == "[v2.test]"; })) << domains(m);
  EXPECT_EQ(m.GetCounters().ConfigReloads, 1);
  // The watches are refreshed after the reload returns, so the new configuration can be visible
  // before this entry is logged.
  ASSERT_TRUE(waitFor([&] { return !entries("config watcher watching directory").empty() &&
                                   entries("config watcher watching directory").back().attr("dir") == dir_ + "/..v2"; }));

}

TEST_F(Watcher, MapSwapMovesTheWatchToTheNewDataDirectory) {
  ASSERT_TRUE(make_dirs(dir_ + "/..v1", 0755));
  write("..v1/c.yaml", head());
  ASSERT_EQ(::symlink("..v1", (dir_ + "/..data").c_str()), 0);
  ASSERT_EQ(::symlink("..data/c.yaml", (dir_ + "/c.yaml").c_str()), 0);
  Manager& m = manager_;
  load(m, {dir_ + "/c.yaml"}, hooks());
  // No manager task runs in this test, so the watcher can be driven from the test's own thread.
  configWatcher w(m);
  w.start();
  // The list comes sorted by path: first the directory of the configured link, then the one the
  // link resolves to.
  EXPECT_EQ(w.watchList(), (std::vector<std::string>{dir_, dir_ + "/..v1"}));
  ASSERT_TRUE(make_dirs(dir_ + "/..v2", 0755));
  write("..v2/c.yaml", head());
  ASSERT_EQ(::symlink("..v2", (dir_ + "/..data_tmp").c_str()), 0);
  ASSERT_EQ(::rename((dir_ + "/..data_tmp").c_str(), (dir_ + "/..data").c_str()), 0);
  w.refreshWatches();
  // The old data directory still exists, so its watch goes because no configured file resolves
  // into it, not because the kernel dropped it.
  EXPECT_EQ(w.watchList(), (std::vector<std::string>{dir_, dir_ + "/..v2"}));
}

TEST_F(Watcher, BrokenFileKeepsRunningConfigurationUntilFixed) {
  auto f = write("c.yaml", head() + "acme: {domains: [a.test]}\n");
  Manager& m = manager_;
  load(m, {f}, hooks());
  run(m);
  write("c.yaml", head() + "acme: {domains: [b.test]\n");  // unclosed flow sequence
  ASSERT_TRUE(waitFor([&] { return !entries("failed to reload configuration after a config file change").empty(); }));
  EXPECT_EQ(domains(m), "[a.test]");
  auto [since, err] = m.StaleConfig();
  EXPECT_TRUE(err);
  // The broken content's digest was recorded before its reload failed. The repaired file has
  // another digest, so it is tried without a SIGHUP.
  write("c.yaml", head() + "acme: {domains: [b.test]}\n");
  // The record is committed before the stale mark is cleared: wait for both.
  ASSERT_TRUE(waitFor([&] { return domains(m) == "[b.test]" && !m.StaleConfig().second; }));
}

TEST_F(Watcher, RefusedChangeIsNotCommittedNorPublished) {
  auto f = write("c.yaml", head() + "acme: {email: a@x.test}\n");
  Manager& m = manager_;
  load(m, {f}, hooks());
  auto sub = bus_->Subscribe(std::string(events::kTopicEvents));
  ASSERT_TRUE(sub);
  run(m);
  // Combines a refused field with domains, which may change. The error names only the email, but
  // the change is rejected as a whole.
  write("c.yaml", head() + "acme: {email: b@x.test, domains: [a.test]}\n");
  ASSERT_TRUE(waitFor([&] { return !entries("failed to reload configuration after a config file change").empty(); }));
  auto e = entries("failed to reload configuration after a config file change")[0];
  EXPECT_EQ(e.attr("error"), "configuration changes not allowed for fields: [acme.email]");
  EXPECT_EQ(m.GetConfig().ACME.Email, "a@x.test");
  // Allows 100 ms for a stray event; the subscription was made before the task started, so one
  // would be queued here.
  EXPECT_FALSE((*sub)->ReceiveFor(100ms));
}

TEST_F(Watcher, EnvironmentForcesWatchingOff) {
  // The spaces and the capital letter show that the value is accepted in this looser form.
  setenv("HARBELL_CONFIG_WATCH", " Off ", 1);
  auto f = write("c.yaml", head() + "  config_watch: {enabled: true}\n");
  Manager& m = manager_;
  load(m, {f}, hooks());
  run(m);
  EXPECT_FALSE(entries("config watch is forced by the environment, ignoring harbell.config_watch.enabled").empty());
  // The file asks for watching both before and after the edit, so only the environment can be what
  // prevents the reload.
  write("c.yaml", head() + "  config_watch: {enabled: true}\nacme: {domains: [a.test]}\n");
  ASSERT_TRUE(waitFor([&] { return !entries("config files changed, but the config watcher is disabled").empty(); }));
  EXPECT_EQ(entries("config files changed, but the config watcher is disabled")[0].attr("forced_by_env"), "true");
  EXPECT_EQ(m.GetCounters().ConfigReloads, 0);
}

TEST_F(Watcher, FilesThatTurnWatchingOnAreNoticed) {
  auto f = write("c.yaml", head() + "  config_watch: {enabled: false}\n");
  Manager& m = manager_;
  load(m, {f}, hooks());
  run(m);
  // The running configuration still says false, so this reload depends on watchEnabled() merging
  // the files on disk.
  write("c.yaml", head() + "  config_watch: {enabled: true}\n");
  ASSERT_TRUE(waitFor([&] { return m.GetConfig().Harbell.ConfigWatch.Enabled; }));
}

TEST_F(Watcher, SighupReopensTheLogAndReloads) {
  loghandler::ProcessLog plog;
  std::string logPath = dir_ + "/harbell.log";
  auto f = write("c.yaml", head() + "  log_output: " + logPath + "\n  log_level: debug\n  config_watch: {enabled: false}\n");
  Manager& m = manager_;
  LoadHooks h;
  h.process_log = &plog;
  load(m, {f}, h);
  // The log file goes to the manager's file; wait for the start line there.
  task_ = std::jthread([&m](std::stop_token stop) { (void)m.Run(stop); });
  ASSERT_TRUE(waitFor([&] {
    auto text = read_file(logPath);
    return text && text->find("config manager started") != std::string::npos;
  }));
  // Outside rotation: the file moves away, SIGHUP makes a new one.
  ASSERT_EQ(::rename(logPath.c_str(), (logPath + ".1").c_str()), 0);
  // Watching stays off in the new content as well, so the single reload counted below must come
  // from the signal.
  write("c.yaml", head() + "  log_output: " + logPath + "\n  log_level: debug\n  config_watch: {enabled: false}\n"
                  "acme: {domains: [a.test]}\n");
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_TRUE(waitFor([&] { return m.GetCounters().ConfigReloads == 1; }));
  EXPECT_EQ(m.GetConfig().ACME.Domains, std::vector<std::string>{"a.test"});
  ASSERT_TRUE(waitFor([&] {
    auto text = read_file(logPath);
    return text && text->find("configuration reloaded") != std::string::npos;
  }));
  auto rotated = read_file(logPath + ".1");
  ASSERT_TRUE(rotated);
  // The open log descriptor follows the renamed file, so lines written before the reopening land
  // in the rotated file. Finding the signal's line there and the reload's line only in the new
  // file places the reopening between the two.
  EXPECT_NE(rotated->find("received SIGHUP"), std::string::npos);
  EXPECT_EQ(rotated->find("configuration reloaded"), std::string::npos);
}

TEST_F(Watcher, TakesASighupSentBeforeItsTaskRuns) {
  // The service subscribes before its tasks start: a SIGHUP that comes
  // between its readiness and the manager's first poll still reloads.
  auto f = write("c.yaml", head() + "  config_watch: {enabled: false}\n");
  Manager& m = manager_;
  load(m, {f}, hooks());
  // The subscription has to exist before the signal is sent, since the default action of SIGHUP
  // ends the process.
  auto sighup = SignalPipe::open(SIGHUP);
  ASSERT_TRUE(sighup);
  // Shared, because the task's lambda keeps its own copy and hands it on to Run().
  std::shared_ptr<SignalPipe> subscription = std::move(*sighup);
  write("c.yaml", head() + "  config_watch: {enabled: false}\nacme: {domains: [a.test]}\n");
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  task_ = std::jthread([&m, subscription](std::stop_token stop) { (void)m.Run(stop, subscription); });
  ASSERT_TRUE(waitFor([&] { return m.GetCounters().ConfigReloads == 1; }));
  EXPECT_EQ(m.GetConfig().ACME.Domains, std::vector<std::string>{"a.test"});
}

// ---- Timers and reminders, driven by hand with fake clocks ------------------

class WatcherClock : public ReloadFixture {
 protected:
  void SetUp() override {
    ReloadFixture::SetUp();
    file_ = write("c.yaml", head());
    load(m_, {file_}, hooks());
    w_ = std::make_unique<configWatcher>(m_);
    // The clocks are replaced before start(), which already reads steadyNow for the first tick
    // deadline. Nothing here reads the inotify queue, so the debounce deadline moves only when a
    // test calls the watcher.
    w_->steadyNow = [this] { return steady_; };
    w_->systemNow = [this] { return system_; };
    w_->start();
  }
  void TearDown() override {
    // The watcher holds a reference to the manager and is destroyed first.
    w_.reset();
    ReloadFixture::TearDown();
  }
  Manager m_;
  std::string file_;
  std::unique_ptr<configWatcher> w_;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point() + 1h;
  std::chrono::system_clock::time_point system_ = std::chrono::system_clock::now();
};

TEST_F(WatcherClock, DebounceAndBurstCap) {
  DirWatcher::Event ev{dir_ + "/c.yaml", "WRITE"};
  w_->handleEvent(ev);
  ASSERT_TRUE(w_->debounceDeadline());
  EXPECT_EQ(*w_->debounceDeadline(), steady_ + 500ms);
  // Events every 100 ms postpone the check until the burst is 2 s old.
  auto first = steady_;
  for (int i = 0; i < 30; ++i) {
    steady_ += 100ms;
    w_->handleEvent(ev);
  }
  // The event at 1900 ms is the last one below the 2 s cap and sets 2400 ms. The eleven from 2000
  // to 3000 ms change nothing.
  EXPECT_EQ(*w_->debounceDeadline(), first + 1900ms + 500ms);
  // The file still matches the applied digest, so check() returns before the settle test, which
  // could have armed the timer again.
  w_->debounced();
  EXPECT_FALSE(w_->debounceDeadline());
  // A new burst starts after the check.
  steady_ += 100ms;
  w_->handleEvent(ev);
  EXPECT_EQ(*w_->debounceDeadline(), steady_ + 500ms);
  // Events of unrelated files arm nothing; a same-named file elsewhere does.
  w_->debounced();
  w_->handleEvent({dir_ + "/other.yaml", "WRITE"});
  EXPECT_FALSE(w_->debounceDeadline());
  // The match is by base name, so the directory does not matter.
  w_->handleEvent({"/elsewhere/c.yaml", "CREATE"});
  EXPECT_TRUE(w_->debounceDeadline());
  w_->debounced();
  w_->handleEvent({dir_ + "/..2024_01_01", "CREATE"});
  EXPECT_TRUE(w_->debounceDeadline());
}

// Time is counted from the first failed check: 29 s is below the threshold of 30 s, and 31 s gives
// the first warning. Four minutes after it nothing is added, and at five minutes the second
// warning is due.
TEST_F(WatcherClock, StuckWarningAtMostEveryFiveMinutes) {
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  const char* kStuck = "config watcher is not applying changes to the configuration";
  w_->check();
  steady_ += 29s;
  w_->check();
  EXPECT_TRUE(entries(kStuck).empty());
  steady_ += 2s;
  w_->check();
  ASSERT_EQ(entries(kStuck).size(), 1u);
  EXPECT_EQ(entries(kStuck)[0].attr("reason"), "the config files could not be read");
  EXPECT_EQ(entries(kStuck)[0].attr("for"), "31s");
  steady_ += 4min;
  w_->check();
  EXPECT_EQ(entries(kStuck).size(), 1u);
  steady_ += 1min;
  w_->check();
  EXPECT_EQ(entries(kStuck).size(), 2u);
  // Readable and unchanged again: the stuck state ends.
  write("c.yaml", head());
  // The digest equals the baseline again, which clears both the start of the trouble and the time
  // of the last warning.
  w_->check();
  steady_ += 31s;
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  // This failure starts a new period, so the 31 s that passed while the file was readable do not
  // count towards the threshold.
  w_->check();
  EXPECT_EQ(entries(kStuck).size(), 2u);
}

TEST_F(WatcherClock, UnsettledFileIsDeferred) {
  write("c.yaml", head() + "acme: {domains: [a.test]}\n");  // modified just now
  w_->check();
  EXPECT_FALSE(entries("config files changed but are still being written, deferring").empty());
  EXPECT_TRUE(w_->debounceDeadline());
  EXPECT_EQ(m_.GetCounters().ConfigReloads, 0);
  // Settled once the modification time is 250 ms old.
  struct timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 5, 0}};
  // The settle test reads the real system clock, not the fixture's, so the file is aged by setting
  // its modification time five seconds back. The access time is left alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), old, 0), 0);
  // The deferral did not record the new digest, so this second check still sees a change and
  // reloads.
  w_->debounced();
  EXPECT_EQ(m_.GetCounters().ConfigReloads, 1);
}

TEST_F(WatcherClock, StaleReminderEveryFiveMinutes) {
  const char* kStale = "still running a configuration that does not match the files on disk";
  write("c.yaml", head() + "acme: {email: x@x.test}\n");
  // Plants the refusal directly, dated at the fake time, so no real reload is needed. The
  // reminders then fall at 5 and 10 minutes, with silence at 0, 4 and 9.
  m_.setReloadResult(Error("refused"), system_);
  w_->remindStale();
  system_ += 4min;
  w_->remindStale();
  EXPECT_TRUE(entries(kStale).empty());
  system_ += 1min;
  w_->remindStale();
  ASSERT_EQ(entries(kStale).size(), 1u);
  EXPECT_EQ(entries(kStale)[0].attr("for"), "5m0s");
  EXPECT_EQ(entries(kStale)[0].attr("error"), "refused");
  system_ += 4min;
  w_->remindStale();
  EXPECT_EQ(entries(kStale).size(), 1u);
  system_ += 1min;
  w_->remindStale();
  EXPECT_EQ(entries(kStale).size(), 2u);
  // Without a recorded error nothing is logged, however much time passes.
  m_.setReloadResult(std::nullopt, {});
  system_ += 10min;
  w_->remindStale();
  EXPECT_EQ(entries(kStale).size(), 2u);
}

// The link in a leads to a file in b, so both directories are expected. The doubled colon leaves
// an empty entry, which is skipped, and the missing file adds only its own directory a.
TEST(WatchDirs, FollowsSymlinksIntoOtherDirectories) {
  char tmpl[] = "/tmp/config_watchdirs_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_TRUE(make_dirs(dir + "/a", 0755));
  ASSERT_TRUE(make_dirs(dir + "/b", 0755));
  ASSERT_TRUE(write_file_atomic(dir + "/b/real.yaml", "x"));
  ASSERT_EQ(::symlink((dir + "/b/real.yaml").c_str(), (dir + "/a/c.yaml").c_str()), 0);
  Manager m;
  m.commit(Config{}, "");
  setenv("HARBELL_CONFIG", (dir + "/a/c.yaml::" + dir + "/a/missing.yaml").c_str(), 1);
  configWatcher w(m);
  // The constructor has already taken the file list, so the variable can go before watchDirs() is
  // called.
  unsetenv("HARBELL_CONFIG");
  EXPECT_EQ(w.watchDirs(), (std::set<std::string>{dir + "/a", dir + "/b"}));
  (void)remove_all(dir);
}

}  // namespace
}  // namespace harbell::config
