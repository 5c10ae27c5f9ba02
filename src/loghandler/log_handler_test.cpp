/*
 * Checks handler creation, swapping under load and reopening by reading back what reached real
 * files, capture handlers or a blocking sink. TempDir gives each file test a directory of its own,
 * and Reopen adds the lock, state and settings that a configuration manager would hold. Most tests
 * derive a logger first and change the output afterwards, so that a record in the right place
 * shows that old loggers follow the change. Time stamps vary, so lines are compared without them
 * or searched for fragments.
 */
#include "src/loghandler/log_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"

namespace harbell::loghandler {
namespace {

namespace fs = std::filesystem;
using log::Level;

// A file that cannot be opened gives an empty list, the same as an empty file.
std::vector<std::string> lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The part of a line after its time stamp.
std::string body(const std::string& line) {
  // Cuts at the first space, so the time stamp must contain none: "T level=INFO msg=x" becomes
  // "level=INFO msg=x". A line without a space comes back whole.
  auto sp = line.find(' ');
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

struct TempDir : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/loghandler_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
};

TEST(CreateHandler, Levels) {
  struct Case {
    const char* level;
    Level min;
  };
  for (auto c : {Case{"", Level::kInfo}, Case{"info", Level::kInfo}, Case{"DEBUG", Level::kDebug},
                 Case{"Warning", Level::kWarn}, Case{"warn", Level::kWarn}, Case{"Error", Level::kError}}) {
    auto h = createHandler(c.level, "stdout");
    ASSERT_TRUE(h) << c.level;
    EXPECT_TRUE(h->handler->enabled(c.min)) << c.level;
    // Steps down by one in numeric value, so a threshold that is too low by the smallest amount is
    // caught as well.
    EXPECT_FALSE(h->handler->enabled(static_cast<Level>(static_cast<int>(c.min) - 1))) << c.level;
    EXPECT_EQ(h->file, nullptr);
  }
  auto bad = createHandler("Verbose", "stdout");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid log level: Verbose");
}

TEST_F(TempDir, Outputs) {
  for (auto out : {"", "discard", "Discard"}) {
    auto h = createHandler("debug", out);
    ASSERT_TRUE(h);
    // Even an error is refused although the level is "debug": the discard handler ignores the
    // level it was created with.
    EXPECT_FALSE(h->handler->enabled(Level::kError)) << out;
    EXPECT_EQ(h->file, nullptr);
  }

  // STDERR in capitals is standard error.
  fs::path captured = dir / "stderr.txt";
  {
    // Empties the buffer while descriptor 2 still points at the real standard error, so that
    // earlier text does not end up in the captured file.
    std::fflush(stderr);
    int saved = dup(2);
    FILE* f = std::fopen(captured.c_str(), "w");
    dup2(fileno(f), 2);
    auto h = createHandler("info", "STDERR");
    ASSERT_TRUE(h);
    log::Logger(h->handler).info("to stderr", {{"k", "v w"}});
    // The record has to reach the file before descriptor 2 is switched back.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(f);
  }
  auto got = lines(captured);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body(got[0]), "level=INFO msg=\"to stderr\" k=\"v w\"");

  // A relative path opens relative to the working directory, appending, 0644.
  auto cwd = fs::current_path();
  fs::current_path(dir);
  // The existing line shows that opening appends: truncation would lose "before".
  ASSERT_TRUE(write_file_atomic((dir / "Rel.log").string(), "before\n"));
  auto h = createHandler("", "Rel.log");
  // The working directory belongs to the whole process, so it is restored before the assertion
  // that could leave the test. The file is already open and later writes still reach it.
  fs::current_path(cwd);
  ASSERT_TRUE(h) << h.error().message();
  ASSERT_NE(h->file, nullptr);
  // The empty level means info, so this record is left out and only "before" and "shown" are in
  // the file.
  log::Logger(h->handler).debug("hidden");
  log::Logger(h->handler).warn("shown");
  ASSERT_TRUE(h->file->Close());
  got = lines(dir / "Rel.log");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "before");
  EXPECT_EQ(body(got[1]), "level=WARN msg=shown");
  EXPECT_EQ(fs::status(dir / "Rel.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Records after the close are dropped, never written to another file.
  log::Logger(h->handler).warn("late");
  EXPECT_EQ(lines(dir / "Rel.log").size(), 2u);
  // The first Close set the descriptor to -1, so a second one reports an error.
  EXPECT_FALSE(h->file->Close());

  // Opening with O_CREAT makes a missing file but not its missing directories, so this path fails.
  // The path appears twice in the message because the system error and the text wrapped around it
  // both name it.
  std::string missing = (dir / "no" / "such" / "x.log").string();
  auto bad = createHandler("info", missing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to open log file " + missing + ": open " + missing + ": no such file or directory");
}

TEST(ReloadableHandler, DerivedLoggersFollowSwaps) {
  auto first = std::make_shared<log::CaptureHandler>(Level::kInfo);
  auto second = std::make_shared<log::CaptureHandler>(Level::kDebug);
  LogState state;
  state.installLogHandler(first);
  ASSERT_NE(state.logHandler, nullptr);
  log::Logger root = state.logger;
  // One attribute before the group and one after it: component must come out plain, while id and
  // the record's own path get the "req." prefix.
  log::Logger derived = root.with({{"component", "acme"}}).with_group("req").with({{"id", 7}});
  // Compares handler pointers: an empty derivation must hand back the same object and not an equal
  // copy.
  EXPECT_EQ(root.with({}).handler(), root.handler());  // empty derivations add nothing
  EXPECT_EQ(root.with_group("").handler(), root.handler());

  derived.debug("dropped at info");
  derived.info("one", {{"path", "/x"}});
  state.installLogHandler(second);
  auto again = state.logHandler;
  state.installLogHandler(second);
  EXPECT_EQ(state.logHandler, again);  // later installs keep the root
  // The same logger was refused at debug level a moment ago. It passes now because the level is
  // asked of the slot's current handler for each record.
  derived.debug("two");
  root.info("three");

  auto a = first->entries(), b = second->entries();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].line, "level=INFO msg=one component=acme req.id=7 req.path=/x");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].line, "level=DEBUG msg=two component=acme req.id=7");
  EXPECT_EQ(b[1].line, "level=INFO msg=three");
}

// A sink that holds a write until released, to catch a swap overtaking it.
struct GateSink : log::Sink {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::vector<std::string> written;
  void write_line(std::string_view line) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // Waiting releases the mutex, which lets the test take it to read entered and set released.
    cv.wait(lock, [&] { return released; });
    written.emplace_back(line);
  }
};

// Shows that install cannot overtake a record. The writer is stopped inside the sink while it
// holds the slot's read lock, the swap is started, and it must stay blocked until the gate opens.
TEST(ReloadableHandler, SwapWaitsForWritesInProgress) {
  auto gate = std::make_shared<GateSink>();
  LogState state;
  state.installLogHandler(std::make_shared<log::TextHandler>(gate, Level::kInfo));
  log::Logger logger = state.logger.with({{"k", 1}});

  std::jthread writer([&] { logger.info("in flight"); });
  {
    std::unique_lock lock(gate->mu);
    // The swapper may start only once the writer is inside the sink; otherwise install could get
    // the lock first and return with nothing to wait for.
    gate->cv.wait(lock, [&] { return gate->entered; });
  }
  std::atomic<bool> swapped{false};
  auto next = std::make_shared<log::CaptureHandler>();
  std::jthread swapper([&] {
    state.logHandler->install(next);
    swapped = true;
  });
  // Gives a wrongly unblocked install time to return. A slow machine cannot make correct code fail
  // here, since swapped stays false until the gate opens.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Must not be an ASSERT: leaving the test here would keep the gate shut, and joining the writer
  // at the end of the scope would never finish.
  EXPECT_FALSE(swapped.load()) << "install returned while a record was being written";
  {
    std::lock_guard lock(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  swapper.join();
  writer.join();
  EXPECT_TRUE(swapped.load());
  ASSERT_EQ(gate->written.size(), 1u);
  // The derived logger from before the swap now reaches the new handler, and the gate's count
  // stays at one.
  logger.info("after");
  EXPECT_TRUE(next->has("after"));
  EXPECT_EQ(gate->written.size(), 1u);
}

// Four writers log 500 records each while the output moves through 20 further files. Every one of
// the 2000 records must turn up whole in exactly one of the files 0.log to 20.log.
TEST_F(TempDir, SwappingFilesUnderLoadLosesAndTearsNothing) {
  std::shared_mutex mu;
  LogState state;
  auto first = createHandler("info", (dir / "0.log").string()).value();
  state.installLogHandler(first.handler);
  state.logFile = first.file;
  log::Logger logger = state.logger.with_group("w");

  constexpr int kWriters = 4, kEach = 500, kSwaps = 20;
  std::vector<std::jthread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) logger.info("record", {{"t", t}, {"i", i}, {"pad", std::string(200, 'x')}});
    });
  for (int s = 1; s <= kSwaps; ++s) {
    // Opened before the lock is taken, as ProcessLog does. The writers never use mu; they meet the
    // swap only at the slot's own lock.
    auto next = createHandler("info", (dir / (std::to_string(s) + ".log")).string()).value();
    std::shared_ptr<LogFile> old;
    {
      std::unique_lock lock(mu);
      old = state.logFile;
      state.installLogHandler(next.handler);
      state.logFile = next.file;
    }
    // Closing right after the swap must not cut off any record.
    ASSERT_TRUE(old->Close());
  }
  // Destroying the jthreads joins them, so all records are written before the files are read.
  // LogFile keeps no buffer, so the last file can be read while it is still open.
  writers.clear();
  int total = 0;
  for (int s = 0; s <= kSwaps; ++s)
    for (const auto& l : lines(dir / (std::to_string(s) + ".log"))) {
      // The two checks look at both ends of a line: the level and message after the time stamp,
      // and the full 200-character pad. A torn record would miss one of them.
      EXPECT_NE(l.find(" level=INFO msg=record w.t="), std::string::npos) << l;
      EXPECT_NE(l.find(" w.pad=" + std::string(200, 'x')), std::string::npos) << l;
      ++total;
    }
  EXPECT_EQ(total, kWriters * kEach);
}

// Stands in for the configuration manager: mu guards state and settings, and committed reads the
// settings without locking because ReopenLogFile calls it under the read lock.
struct Reopen : TempDir {
  std::shared_mutex mu;
  LogState state;
  LogSettings settings;
  std::function<LogSettings()> committed = [this] { return settings; };

  void start(const std::string& output) {
    settings = {"info", output};
    auto h = createHandler(settings.level, settings.output).value();
    std::unique_lock lock(mu);
    state.installLogHandler(h.handler);
    state.logFile = h.file;
  }
};

TEST_F(Reopen, AfterTheFileWasMoved) {
  std::string path = (dir / "harbell.log").string();
  start(path);
  log::Logger logger = state.logger.with({{"component", "x"}});
  logger.info("before rotation");
  // An open descriptor follows the file and not its name, so without the reopen further records
  // would go on into harbell.log.1.
  fs::rename(path, dir / "harbell.log.1");

  ASSERT_TRUE(ReopenLogFile(mu, state, committed));
  logger.info("after rotation");

  auto now = lines(path);
  // ReopenLogFile logs its own line through the new file first, which is why it precedes "after
  // rotation". It uses the state's logger, so it carries no component.
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(body(now[0]), "level=INFO msg=\"reopened log file\" log_output=" + path);
  EXPECT_EQ(body(now[1]), "level=INFO msg=\"after rotation\" component=x");
  auto moved = lines(dir / "harbell.log.1");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(body(moved[0]), "level=INFO msg=\"before rotation\" component=x");
}

TEST_F(Reopen, FailureKeepsTheOldFile) {
  // A directory of its own is needed to make the reopen fail: if only the file were moved, opening
  // the path would simply create a new one.
  fs::create_directory(dir / "logs");
  std::string path = (dir / "logs" / "harbell.log").string();
  start(path);
  auto old_file = state.logFile;
  // The whole directory moves away: the configured path cannot be opened.
  fs::rename(dir / "logs", dir / "logs.old");
  auto st = ReopenLogFile(mu, state, committed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "createHandler (reopen): failed to open log file " + path + ": open " + path +
                                      ": no such file or directory");
  EXPECT_EQ(state.logFile, old_file);
  // Still written through the old descriptor, so the line lands in the moved directory.
  state.logger.error("failed to reopen log file", {{"error", st.error()}});
  auto got = lines(dir / "logs.old" / "harbell.log");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("msg=\"failed to reopen log file\""), std::string::npos);
}

TEST_F(Reopen, WithoutAFileDoesNothing) {
  // With no log file, ReopenLogFile returns before it creates a handler.
  start("stdout");
  auto before = state.logHandler;
  ASSERT_TRUE(ReopenLogFile(mu, state, committed));
  EXPECT_EQ(state.logFile, nullptr);
  EXPECT_EQ(state.logHandler, before);
}

// Walks one ProcessLog through a load, a discarded reload, a committed one, a rejected one, a
// rotation and a second load. A single logger derived after the first load is used throughout.
TEST_F(TempDir, ProcessLogInstallReloadAndReopen) {
  ProcessLog plog;
  std::string a = (dir / "a.log").string(), b = (dir / "b.log").string();
  auto logger = plog.Install({"info", a});
  ASSERT_TRUE(logger);
  log::Logger component = logger->with({{"component", "x"}});
  component.info("one");

  // A reload whose apply step fails leaves the old output in use.
  auto unused = plog.Prepare({"debug", b});
  ASSERT_TRUE(unused);
  // Prepare has already created b.log, but nothing was written to it. The level in use is still
  // info, so "hidden" is dropped and "two" goes to a.log.
  plog.Discard(std::move(*unused));
  component.debug("hidden");
  component.info("two");

  auto next = plog.Prepare({"debug", b});
  ASSERT_TRUE(next);
  plog.Commit(std::move(*next));
  component.debug("three");

  // The level is checked before the file is opened, so the output in use is not touched.
  auto bad = plog.Prepare({"loud", b});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid log level: loud");

  fs::rename(b, dir / "b.log.1");
  // Uses the settings stored by Commit, so b.log is created again at debug level and "four" gets
  // through.
  ASSERT_TRUE(plog.Reopen());
  component.debug("four");
  auto second = plog.Install({"info", "stdout"});  // the next load: file closed, nothing reopened
  ASSERT_TRUE(second);
  ASSERT_TRUE(plog.Reopen());

  std::vector<std::string> got;
  for (const auto& l : lines(a)) got.push_back(body(l));
  EXPECT_EQ(got, (std::vector<std::string>{"level=INFO msg=one component=x", "level=INFO msg=two component=x"}));
  got.clear();
  for (const auto& l : lines(dir / "b.log.1")) got.push_back(body(l));
  EXPECT_EQ(got, (std::vector<std::string>{"level=DEBUG msg=three component=x"}));
  got.clear();
  for (const auto& l : lines(b)) got.push_back(body(l));
  // Exactly two lines: the later Install and Reopen added nothing to this file.
  EXPECT_EQ(got, (std::vector<std::string>{"level=INFO msg=\"reopened log file\" log_output=" + b,
                                           "level=DEBUG msg=four component=x"}));
}

TEST(CloseLogFile, FailureIsAWarning) {
  auto capture = std::make_shared<log::CaptureHandler>();
  // With descriptor -1, Close fails at once and never touches a real file.
  auto file = std::make_shared<LogFile>("/tmp/none", -1);  // already closed
  closeLogFile(file, log::Logger(capture), "closing the previous log file");
  auto e = capture->entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].level, Level::kWarn);
  EXPECT_EQ(e[0].message, "closing the previous log file");
  EXPECT_EQ(e[0].attr("error"), "close /tmp/none: file already closed");
  // A null file is ignored without a warning, so the count stays at one.
  closeLogFile(nullptr, log::Logger(capture), "x");
  EXPECT_EQ(capture->entries().size(), 1u);
}

}  // namespace
}  // namespace harbell::loghandler
