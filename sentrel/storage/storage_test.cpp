/*
 * Checks size parsing against a table, the monitor's log lines against a recording handler, the
 * answers for a null monitor, and directory sums against a small tree built in the temporary
 * directory. The monitor tests feed usage figures in by hand, so the levels don't depend on what
 * the disk holds.
 */
#include "sentrel/storage/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace harbell::sentrel::storage {
namespace {

namespace fs = std::filesystem;

// The multiplier cases sit on both sides of the 64-bit limit: 8388607T is the largest whole T that
// fits, and one more is 2^63.
TEST(StorageTest, ParseSize) {
  struct Case {
    std::string text;
    int64_t want;      // when error is empty
    // The start of the expected message; empty when the text must parse.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"10G", 10737418240, ""},
      {"  512m  ", 536870912, ""},
      {"1 t", 1099511627776, ""},
      {"100", 100, ""},
      {"+5K", 5120, ""},
      {"0", 0, ""},
      {"8191P", 0, "invalid size \"8191P\": strconv.ParseInt"},
      {"1.5G", 0, "invalid size \"1.5\": "},
      {"10GB", 0, "invalid size \"10GB\": "},
      {"-1K", 0, "size must be non-negative: -1"},
      {"", 0, "empty size"},
      {"   ", 0, "empty size"},
      {"+-1", 0, "invalid size \"+-1\": "},
      // Beyond 64 bits, before and after the multiplier.
      {"9223372036854775808", 0, "invalid size \"9223372036854775808\": size is too large"},
      {"8388608T", 0, "invalid size \"8388608\": size is too large"},
      {"8388607T", 9223370937343148032, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseSize(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // rfind with position 0 can match at the start alone, which makes this a prefix test.
      EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.text << ": " << r.error().message();
    }
  }
}

// Keeps each record as "LEVEL message" and drops the attributes, so tests compare levels, wording
// and order in one go.
struct Recorder : log::Handler {
  std::vector<std::string> lines;
  bool enabled(log::Level) const override { return true; }
  void handle(const log::Record& r) override { lines.push_back(log::level_name(r.level) + " " + std::string(r.message)); }
  std::shared_ptr<log::Handler> with_attrs(const log::Attrs&) override { return nullptr; }
  std::shared_ptr<log::Handler> with_group(std::string_view) override { return nullptr; }
};

TEST(StorageTest, MonitorLevelsLogOnlyRises) {
  auto rec = std::make_shared<Recorder>();
  auto m = Monitor::New("/tmp", 1000, log::Logger(rec));
  ASSERT_NE(m, nullptr);
  rec->lines.clear();  // the file-system size check may warn
  m->EvaluateUsage(799);
  EXPECT_EQ(m->level(), 0);
  m->EvaluateUsage(800);
  EXPECT_EQ(m->level(), 1);
  m->EvaluateUsage(1000);
  EXPECT_EQ(m->level(), 2);
  // Starting from level 2, each 0 drops the level silently and each 2000 raises it again, which
  // adds two more errors to the one logged at 1000.
  for (int64_t u : {0, 2000, 0, 2000}) m->EvaluateUsage(u);
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"WARN storage usage is approaching the declared size",
                                                  "ERROR storage usage has exceeded the declared size",
                                                  "ERROR storage usage has exceeded the declared size",
                                                  "ERROR storage usage has exceeded the declared size"}));
  // A declared size far beyond the file system warns at construction.
  rec->lines.clear();
  // The monitor itself is thrown away; the check under test runs inside New.
  Monitor::New("/tmp", int64_t{1} << 62, log::Logger(rec));
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"WARN storage filesystem is materially smaller than the declared size"}));
}

// A declared size of 0 yields no monitor, and the free functions must accept that null.
TEST(StorageTest, WithoutMonitorEverythingAnswersNeutrally) {
  std::shared_ptr<Monitor> none = Monitor::New("/tmp", 0, log::default_logger());
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(CanGrow(none));
  EXPECT_EQ(Usage(none).first, -1);
  EXPECT_TRUE(Usage(none).second);
  EXPECT_EQ(Declared(none), 0);
  EvaluateUsage(none, 100);
}

TEST(StorageTest, DirSizeAndCanGrow) {
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("storage-test-" + std::to_string(getpid()));
  fs::create_directories(dir / "a" / "b");
  std::ofstream(dir / "a" / "one") << std::string(300, 'x');
  std::ofstream(dir / "a" / "b" / "two") << std::string(200, 'x');
  fs::create_symlink("one", dir / "a" / "link");  // counts with the link's own size (3)
  EXPECT_EQ(*DirSize(dir.string()), 503);
  EXPECT_EQ(*DirSize((dir / "missing").string()), 0);
  // The tree holds 300 + 200 + 3 = 503 bytes, one below the budget. The extra byte written further
  // down makes 504, and usage equal to the budget already stops growth.
  auto m = Monitor::New(dir.string(), 504, log::default_logger());
  EXPECT_TRUE(m->CanGrow());
  EXPECT_EQ(m->Usage().first, 503);
  std::ofstream(dir / "three") << "x";
  EXPECT_FALSE(m->CanGrow());
  fs::remove_all(dir);
  EXPECT_TRUE(m->CanGrow());  // a missing directory measures 0
}

}  // namespace
}  // namespace harbell::sentrel::storage
