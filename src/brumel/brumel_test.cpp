/*
 * Checks the command line, the log levels, the work directory and whole runs of the engine. The
 * pure functions are compared with literal results; the rest works on real files in a new
 * temporary directory per test. Runs use small shell scripts or a substitute engine as the child,
 * and are judged by the returned error, the captured log entries and the marker file. Since Start
 * first runs its program with -V, each script has to answer that call before it plays its part.
 */
#include "src/brumel/brumel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "src/brumel/log_writer.h"

namespace harbell::brumel {
namespace {

using namespace std::chrono_literals;

// Without the variable the path is relative, so it then depends on the directory the tests are
// started in.
std::string rovarirPath() {
  const char* dir = std::getenv("HARBELL_BINARY_DIR");
  return path_join(dir ? dir : "../../build/engine", "engine/rovarir/rovarir");
}

// Gives each test an empty directory under /tmp and removes it with its contents afterwards. The
// helpers use EXPECT because gtest's ASSERT macros can only return from void functions.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/brumel_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)remove_all(dir_); }
  mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
    // results compare directly with values like 0755.
    return st.st_mode & 07777;
  }
  std::string script(const std::string& name, const std::string& body) {
    std::string p = path_join(dir_, name);
    EXPECT_TRUE(write_file_atomic(p, "#!/bin/sh\n" + body, 0755));
    return p;
  }
  std::string dir_;
};

TEST(BuildArgs, Table) {
  ArgsOptions o;
  o.admin_port = 1092;
  auto base = BuildArgs(o, "/w", "", {});
  // "-n" is present with an empty value even when no instance directory is given.
  EXPECT_EQ(base, (std::vector<std::string>{"-S", "/w/secret", "-M", "localhost:1092", "-n", "", "-F", "-f", ""}));

  o.http = {{"0.0.0.0", 8080}, {"", 81}};
  // Port 0 leaves the address alone: "example.org,https" without a colon.
  o.https = {{"", 443}, {"example.org", 0}};
  o.reuseport = true;
  o.tls_ocsp_auto = true;
  auto full = BuildArgs(o, "/w", "/var/lib/x", {"-s", "disk=kessa4,/w/kessa4/kessa4.conf"});
  // Pins the order too: http listeners, https listeners, storage, then the "-p" switches.
  // numa_aware was left off and must not appear.
  EXPECT_EQ(full, (std::vector<std::string>{"-S", "/w/secret", "-M", "localhost:1092", "-n", "/var/lib/x", "-F", "-f",
                                            "", "-a", "0.0.0.0:8080,http", "-a", ":81,http", "-a", ":443,https", "-a",
                                            "example.org,https", "-s", "disk=kessa4,/w/kessa4/kessa4.conf",
                                            "-p reuseport=on", "-p tls_ocsp_auto=on"}));
}

TEST(CCCommand, OnlyAGccDefaultIsExtended) {
  auto v = CCCommand("exec gcc -O2 %s", "exec gcc -O2 %s");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "exec gcc -O2 %s -Wno-misleading-indentation -fno-var-tracking");
  // The current value was changed from the default, so it is left alone.
  EXPECT_FALSE(CCCommand("exec gcc -O3 %s", "exec gcc -O2 %s"));
  // Unchanged, but the default does not run gcc.
  EXPECT_FALSE(CCCommand("exec clang %s", "exec clang %s"));
  EXPECT_EQ(BitmapParams.count("feature"), 1u);
  EXPECT_EQ(BitmapParams.count("memory_target"), 0u);
}

TEST(LogWriter, LevelsAndReadiness) {
  auto capture = std::make_shared<log::CaptureHandler>();
  logWriter w(log::Logger(capture), "rovarir");
  // One chunk covers the line rules: a "\r\n" ending is stripped, an empty line logs nothing, a
  // line without a prefix takes over the level before it, and only the first of two prefixes is
  // removed. "Child launched OK" is logged at debug yet leaves the warning level in force for
  // "after launch". The "Child starts" line makes two entries, the readiness message and its own
  // full text. The last line has no newline and is logged all the same.
  std::string chunk =
      "Warning: disk nearly full\r\nstill warning\n\nChild launched OK\nafter launch\n"
      "Info: Child (1234) said Child starts\nError: boom\nWarn: Warning: twice\n  Debug:  spaced  \npartial";
  EXPECT_EQ(w.Write(chunk), chunk.size());
  auto e = capture->entries();
  struct Want {
    log::Level level;
    std::string msg;
  } want[] = {
      {log::Level::kWarn, "disk nearly full"},
      {log::Level::kWarn, "still warning"},
      {log::Level::kDebug, "Child launched OK"},
      {log::Level::kWarn, "after launch"},
      {log::Level::kInfo, "Brumel is ready to receive traffic"},
      {log::Level::kDebug, "Info: Child (1234) said Child starts"},
      {log::Level::kError, "boom"},
      {log::Level::kWarn, "Warning: twice"},
      {log::Level::kDebug, "spaced"},
      {log::Level::kDebug, "partial"},
  };
  // Has to be fatal: the loop below indexes want by the number of entries.
  ASSERT_EQ(e.size(), std::size(want));
  for (size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ(e[i].level, want[i].level) << i;
    EXPECT_EQ(e[i].message, want[i].msg) << i;
  }
  EXPECT_EQ(e[0].attr("source"), "rovarir");
  // The readiness message is harbell's own, so it does not name the engine as its source.
  EXPECT_EQ(e[4].attr("source"), "");

  auto cap2 = std::make_shared<log::CaptureHandler>();
  logWriter w2(log::Logger(cap2), "x");
  // A 70000 byte line is not logged, and neither is "last" after it in the same chunk; only
  // "first" comes through.
  std::string longLine(70000, 'a');
  w2.Write("first\n" + longLine + "\nlast\n");
  ASSERT_EQ(cap2->entries().size(), 1u);
  EXPECT_EQ(cap2->entries()[0].message, "first");
}

TEST_F(TempDir, EnsureSharedDir) {
  // Two levels deep, so the missing parent has to be made as well.
  std::string mine = path_join(dir_, "a/b");
  ASSERT_TRUE(EnsureSharedDir(mine));
  EXPECT_EQ(modeOf(mine), 0755u);
  // A directory of our own is brought back to 0755, even when it was narrowed on purpose.
  ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
  ASSERT_TRUE(EnsureSharedDir(mine));
  EXPECT_EQ(modeOf(mine), 0755u);

  // Giving a directory to another user needs root, so this part is skipped for other users.
  if (::geteuid() == 0) {
    std::string shared = path_join(dir_, "shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0775), 0);
    // mkdir's mode is cut by the umask (0775 becomes 0755 under 022), so it is set again exactly.
    ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(EnsureSharedDir(shared));
    EXPECT_EQ(modeOf(shared), 0775u);  // another user's readable directory stays as it is
    // 0750 shuts out other users (0750 & 0555 is 0550), so the directory no longer counts as
    // shared and is set to 0755.
    ASSERT_EQ(::chmod(shared.c_str(), 0750), 0);
    ASSERT_TRUE(EnsureSharedDir(shared));
    EXPECT_EQ(modeOf(shared), 0755u);
  }
  std::string file = path_join(dir_, "file");
  ASSERT_TRUE(write_file_atomic(file, "x"));
  // A regular file at the path fails in the create step, which the "create: " prefix shows.
  auto r = EnsureSharedDir(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("create: ", 0), 0u) << r.error().message();
}

TEST_F(TempDir, PrepareWorkspaceWritesAFreshPrivateSecret) {
  std::string secretPath = path_join(dir_, "secret");
  // The old file is readable by all. Rewriting it in place would keep mode 0644, so the 0600 below
  // shows that it was replaced.
  ASSERT_TRUE(write_file_atomic(secretPath, "old secret left world-readable", 0644));
  auto capture = std::make_shared<log::CaptureHandler>();
  Manager m(dir_, log::Logger(capture), "");
  ASSERT_TRUE(m.PrepareWorkspace());
  EXPECT_TRUE(capture->has("using default Brumel working directory (/var/lib/brumel)"));
  EXPECT_TRUE(is_directory(path_join(dir_, "tmp")));
  EXPECT_EQ(m.GetSecret().size(), 32u);
  // The copy in memory and the file must hold the same 32 bytes.
  EXPECT_EQ(*read_file(secretPath), m.GetSecret());
  EXPECT_EQ(modeOf(secretPath), 0600u);
  EXPECT_EQ(m.GetNotReadyFilePath(), path_join(dir_, "tmp/not-ready"));

  std::string first = m.GetSecret();
  Manager again(dir_, log::Logger(capture), path_join(dir_, "instance"));
  ASSERT_TRUE(again.PrepareWorkspace());
  // Two runs must not share a secret; 32 random bytes do not repeat by chance in practice.
  EXPECT_NE(again.GetSecret(), first);
  EXPECT_TRUE(is_directory(path_join(dir_, "instance")));
  EXPECT_TRUE(capture->has("Brumel workspace prepared"));
}

TEST_F(TempDir, ExitStatuses) {
  auto capture = std::make_shared<log::CaptureHandler>();
  Manager m(dir_, log::Logger(capture), "");
  ASSERT_TRUE(m.PrepareWorkspace());
  ASSERT_TRUE(write_file_atomic(m.GetNotReadyFilePath(), ""));  // left by an earlier run

  // Start calls the script twice: with -V it prints the version and ends, and without arguments it
  // acts as the engine.
  std::string ok = script("ok.sh", "[ \"$1\" = -V ] && { echo 'fake 1.2'; exit 0; }\necho 'Info: hello'\nexit 0\n");
  // No stop is requested on this source, so each end of a child below is one nobody asked for.
  std::stop_source never;
  // A clean exit nobody asked for is a failure: nothing serves any more.
  auto clean = m.Start(never.get_token(), ok, {}, 0s);
  ASSERT_FALSE(clean);
  EXPECT_EQ(clean.error().message(), "brumel process failed: exited without being asked to stop (exit status 0)");
  bool logged = false;
  for (const auto& e : capture->entries()) {
    logged |= e.message == "rovarir stopped unexpectedly" && e.level == log::Level::kError;
  }
  EXPECT_TRUE(logged);
  // Can be checked right away, because Start joins its output readers before it returns.
  EXPECT_TRUE(capture->has("hello"));
  // The marker written above is gone, so a leftover does not outlive the next run.
  EXPECT_FALSE(path_exists(m.GetNotReadyFilePath()));
  bool versioned = false;
  for (const auto& e : capture->entries()) versioned |= e.message == "started brumeld" && e.attr("version") == "fake 1.2";
  EXPECT_TRUE(versioned);

  // Failing on -V only makes the version "unknown"; the engine is still started and its exit
  // status 3 is what gets reported.
  std::string bad = script("bad.sh", "[ \"$1\" = -V ] && exit 1\necho 'Error: broken' >&2\nexit 3\n");
  auto r = m.Start(never.get_token(), bad, {}, 0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "brumel process failed: exit status 3");
  bool unknown = false;
  for (const auto& e : capture->entries()) unknown |= e.message == "started brumeld" && e.attr("version") == "unknown";
  EXPECT_TRUE(unknown);

  // Copied into a string, since setenv may invalidate the pointer getenv returned.
  std::string oldPath = std::getenv("PATH");
  // The directory holds ok.sh and bad.sh but nothing called rovarir, so the search finds no match.
  setenv("PATH", dir_.c_str(), 1);
  auto missing = m.Start(never.get_token(), "", {}, 0s);
  // Restored before the assertions, so a failing one does not leave later tests with the changed
  // PATH.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("rovarir not found in PATH: ", 0), 0u) << missing.error().message();
}

// Runs the substitute engine (or a script) as the child and stops it,
// checking the order of marker and SIGTERM, the kill of an engine that
// ignores SIGTERM, and which ends of a requested stop count as clean.
TEST_F(TempDir, StopsTheRealEngine) {
  // One way for a requested stop to end. Exactly one of control and script is set in each row;
  // wantError is the whole error text and wantStatus the status attribute of the final log entry.
  struct Case {
    const char* name;
    const char* control;  // for the substitute engine
    const char* script;   // else a script run as the engine
    Duration grace;
    const char* wantError;  // empty: a clean stop
    const char* wantStatus;
  };
  // The scripts print the engine's start line, so that the stop comes once
  // they run; the trap runs between two short sleeps.
  const Case cases[] = {
      {"clean", "{}", nullptr, 15s, "", "exit status 0"},
      {"failing exit", R"({"exit_code": 3})", nullptr, 15s, "brumel process failed: exit status 3", "exit status 3"},
      {"ignores SIGTERM", R"({"ignore_sigterm": true})", nullptr, 500ms,
       "brumel process failed: did not stop within 500ms of SIGTERM (signal: killed)",
       "did not stop within 500ms of SIGTERM (signal: killed)"},
      {"default SIGTERM action", nullptr, "echo 'Info: starting, admin port'\nexec sleep 60\n", 15s, "",
       "signal: terminated"},
      {"killed by someone else", nullptr,
       "trap 'kill -KILL $$' TERM\necho 'Info: starting, admin port'\nwhile :; do sleep 0.05; done\n", 15s,
       "brumel process failed: signal: killed", "signal: killed"},
  };
  // In the sleep case exec replaces the shell, so SIGTERM reaches a process with the default
  // action. In the last case the script kills itself with SIGKILL inside the grace period, so the
  // error must not claim that it failed to stop in time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<log::CaptureHandler>();
    Manager m(dir_, log::Logger(capture), path_join(dir_, "inst"));
    // Start is given a shutdownDelay of 0s below, so this alone is the time from SIGTERM to the
    // kill.
    m.SetKillGrace(c.grace);
    ASSERT_TRUE(m.PrepareWorkspace());
    std::string control = path_join(dir_, "control.json");
    ASSERT_TRUE(write_file_atomic(control, c.control ? c.control : "{}"));
    setenv("ROVARIR_CONTROL", control.c_str(), 1);
    // The added line exits on -V without output. In the real run $1 is "-S", the first item from
    // BuildArgs, so the script goes on to its body.
    std::string engine = c.script ? script("engine.sh", std::string("[ \"$1\" = -V ] && exit 0\n") + c.script)
                                  : rovarirPath();
    ArgsOptions o;
    o.admin_port = 1;  // nobody listens: the engine keeps retrying
    auto args = BuildArgs(o, dir_, m.GetRovariRir(), {});
    std::stop_source stop;
    Result<void> result;
    // Start blocks until the engine ends, so it needs a thread of its own; result is read only
    // after the join.
    std::thread t([&] { result = m.Start(stop.get_token(), engine, args, 0s); });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    auto said = [&](std::string_view part) {
      for (const auto& e : capture->entries()) {
        if (e.message.find(part) != std::string::npos) return true;
      }
      return false;
    };
    while (!said("starting, admin port") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(said("starting, admin port"));
    // Start sets the pid before it creates the output readers, so once a line of the engine's has
    // been logged it must be there.
    EXPECT_GT(m.Pid(), 0);
    // Taken before the request, so the time measured below cannot come out shorter than the grace
    // period.
    auto stopAt = std::chrono::steady_clock::now();
    stop.request_stop();
    t.join();
    bool clean = *c.wantError == 0;
    if (clean) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.wantError);
    }
    // The exit status is logged either way, at error level unless clean.
    int lines = 0;
    for (const auto& e : capture->entries()) {
      if (e.message != "Brumel process stopped" && e.message != "Brumel process did not stop cleanly") continue;
      ++lines;
      EXPECT_EQ(e.message, clean ? "Brumel process stopped" : "Brumel process did not stop cleanly");
      EXPECT_EQ(e.level, clean ? log::Level::kInfo : log::Level::kError);
      EXPECT_EQ(e.attr("status"), c.wantStatus);
    }
    EXPECT_EQ(lines, 1);
    // The substitute engine itself reports whether the marker existed when SIGTERM arrived, which
    // proves the order. The scripts print no such line.
    if (!c.script) EXPECT_TRUE(said("got SIGTERM (not-ready marker present)"));
    // Holds for each way of ending, clean or not: the marker is removed and the pid reset before
    // Start returns.
    EXPECT_FALSE(path_exists(m.GetNotReadyFilePath()));
    EXPECT_EQ(m.Pid(), 0);
    // Applies to the one row that ignores SIGTERM: the kill must be logged and must not come
    // before the 500 ms are over.
    if (c.grace < 15s) {
      EXPECT_TRUE(capture->has("rovarir did not stop in time, killing it"));
      EXPECT_GE(std::chrono::steady_clock::now() - stopAt, 500ms);
    }
    // Keeps the setting from reaching engines started by later tests in this process.
    unsetenv("ROVARIR_CONTROL");
  }
}

}  // namespace
}  // namespace harbell::brumel
