/*
 * Exercises Manager against real YAML files in a fresh temporary directory. The fixture writes the
 * input files and supplies load hooks whose log handler records entries in memory, so a test can
 * read back what Load logged. The tests cover a successful load, loads that fail at different
 * stages, the lock between WithConfig and a commit, and the counters. The two tests that install
 * those hooks end by setting the process-wide default logger to a stdout handler, so later tests
 * do not depend on the logger a load left behind.
 */
#include "src/config/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/files.h"

namespace harbell::config {
namespace {

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_manager_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The environment is shared by the whole process, so a value from the shell or from another
    // test would change what Load does.
    unsetenv("HARBELL_CONFIG_WATCH");
    unsetenv("HARBELL_CONFIG");
  }
  void TearDown() override {
    unsetenv("HARBELL_CONFIG_WATCH");
    (void)remove_all(dir_);
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // EXPECT is used because a fatal ASSERT returns void and cannot appear in a helper that
    // returns a value.
    EXPECT_TRUE(write_file_atomic(p, content));
    return p;
  }
  LoadHooks captureHooks() {
    LoadHooks h;
    // The hook captures the fixture, which outlives the Manager that each test creates on its own
    // stack.
    h.install_log_handler = [this](const HarbellConfig&) -> Result<log::Logger> {
      return log::Logger(capture_);
    };
    return h;
  }
  std::string dir_;
  std::shared_ptr<log::CaptureHandler> capture_ = std::make_shared<log::CaptureHandler>();
};

TEST_F(ManagerTest, LoadCommitsMergedRecord) {
  Manager m;
  EXPECT_TRUE(m.GetConfig() == Config{});  // empty before Load
  m.SetLoadHooks(captureHooks());
  auto f = file("c.yaml", "harbell:\n  work_dir: " + dir_ + "/work\n  log_level: debug\n");
  ASSERT_TRUE(m.Load({f}));
  Config c = m.GetConfig();
  EXPECT_EQ(c.Harbell.WorkDir, dir_ + "/work");
  EXPECT_TRUE(is_directory(dir_ + "/work"));
  EXPECT_EQ(c.Harbell.LogLevel, "debug");
  EXPECT_EQ(m.appliedConfigHash().size(), 64u);
  EXPECT_EQ(m.reloadFiles(), std::vector<std::string>{f});
  EXPECT_EQ(m.GetCounters().ConfigLoads, 1);
  // A first load counts only as a load, while the reload cycle raises both counters.
  EXPECT_EQ(m.GetCounters().ConfigReloads, 0);
  auto entries = capture_->entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].message, "starting Brumel Harbell");
  EXPECT_EQ(entries[0].attr("work_dir"), dir_ + "/work");
  // SetUp removed HARBELL_CONFIG_WATCH, so this pins that watching is on when the variable is
  // absent.
  EXPECT_EQ(entries[0].attr("config_watch"), "true");
  log::set_default(log::Logger(std::make_shared<log::TextHandler>(log::stream_sink(stdout), log::Level::kInfo)));
}

TEST_F(ManagerTest, FailedLoadKeepsNothing) {
  struct Case {
    const char* name;
    const char* watch;
    std::string content;
    bool validate_fails;
    const char* prefix;
  };
  const Case cases[] = {
      {"watch switch", "maybe", "acme: {}\n", false, "HARBELL_CONFIG_WATCH: unrecognized value"},
      {"decode", nullptr, "acme:\n  port: x\n", false, "failed to decode config file"},
      {"work dir", nullptr, "harbell:\n  work_dir: /proc/no/such\n", false, "initDir(/proc/no/such): "},
      {"validation", nullptr, "harbell:\n  work_dir: " + dir_ + "\n", true, "configuration validation failed: bad"},
  };
  for (const Case& c : cases) {
    Manager m;
    LoadHooks hooks = captureHooks();
    // This case points work_dir at the existing test directory, so the load gets past the
    // directory step and fails in the validate hook.
    if (c.validate_fails) hooks.validate = [](const Config&) -> Status { return fail("bad"); };
    m.SetLoadHooks(hooks);
    if (c.watch) setenv("HARBELL_CONFIG_WATCH", c.watch, 1);
    else unsetenv("HARBELL_CONFIG_WATCH");
    auto st = m.Load({file("c.yaml", c.content)});
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(starts_with(st.error().message(), c.prefix)) << c.name << ": " << st.error().message();
    // After a failure the manager must look as if Load was never called: empty record, empty hash,
    // no load counted.
    EXPECT_TRUE(m.GetConfig() == Config{}) << c.name;
    EXPECT_EQ(m.appliedConfigHash(), "") << c.name;
    EXPECT_EQ(m.GetCounters().ConfigLoads, 0) << c.name;
  }
  log::set_default(log::Logger(std::make_shared<log::TextHandler>(log::stream_sink(stdout), log::Level::kInfo)));
}

TEST_F(ManagerTest, ValidateConfigNeedsFiles) {
  Manager m;
  auto st = m.ValidateConfig({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no configuration files given, use --config or set HARBELL_CONFIG");
  EXPECT_TRUE(m.ValidateConfig({file("c.yaml", "acme: {}\n")}));
}

TEST_F(ManagerTest, WithConfigHoldsOffCommits) {
  Manager m;
  Config first;
  first.ACME.Email = "old";
  m.commit(first, "h1");
  std::atomic<bool> inside{false}, release{false};
  std::thread reader([&] {
    auto st = m.WithConfig([&](const Config& c) -> Status {
      // Tells the main thread that the callback is running, and thus that WithConfig is holding
      // off commits until release is set.
      inside = true;
      while (!release) std::this_thread::yield();
      EXPECT_EQ(c.ACME.Email, "old");
      return fail("from fn");
    });
    EXPECT_EQ(st.error().message(), "from fn");
  });
  while (!inside) std::this_thread::yield();
  std::atomic<bool> committed{false};
  std::thread reload([&] {
    std::lock_guard commit(m.commitLock());
    Config next;
    next.ACME.Email = "new";
    m.commit(next, "h2");
    committed = true;
  });
  // The reload waits for the commit lock while readers still see the old record.
  EXPECT_EQ(m.GetConfig().ACME.Email, "old");
  // The reader is still spinning inside WithConfig here, so the reload thread cannot get past
  // commitLock, however the threads are scheduled.
  EXPECT_FALSE(committed);
  release = true;
  reader.join();
  reload.join();
  EXPECT_EQ(m.GetConfig().ACME.Email, "new");
  EXPECT_EQ(m.appliedConfigHash(), "h2");
}

TEST_F(ManagerTest, CountersAndNotifier) {
  Manager m;
  // A notifier exists before SetEventBus is called; the reload cycle relies on this and calls it
  // without a null check.
  ASSERT_NE(m.GetNotifier(), nullptr);
  m.incConfigLoads();
  m.incConfigLoads();
  m.incConfigReloads();
  m.incChangeEvents();
  auto c = m.GetCounters();
  EXPECT_EQ(c.ConfigLoads, 2);
  EXPECT_EQ(c.ConfigReloads, 1);
  EXPECT_EQ(c.ChangeEvents, 1);
  m.ResetCounters();
  EXPECT_EQ(m.GetCounters().ConfigLoads, 0);
}

}  // namespace
}  // namespace harbell::config
