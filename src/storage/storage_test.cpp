/*
 * Checks the generated config text, the size arithmetic, the refusal of bad values and the whole
 * start-up run. The text and size tests call the functions directly and compare exact strings. The
 * EnsureStorage tests work on a temporary directory and a test tool found through PATH, which
 * records its arguments and can be told to fail. There a new manager over the same directory plays
 * the part of a new process start, since what one start leaves to the next is on disk.
 */
#include "src/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"

namespace harbell::storage {
namespace {

namespace fs = std::filesystem;

// Without categories the layout keeps a line holding a single tab, followed by an empty line. The
// store size is 100G less 5G for the default book and 3G overhead.
const char* kExampleOne =
    "env: {\n"
    "\tstorage_statelog_path = \"/w/kessa4\";\n"
    "\n"
    "\t\n"
    "\n"
    "\tbooks = ({\n"
    "\t\tid = \"disk1_book\";\n"
    "\t\tfilename = \"/var/cache/d1/disk1_book\";\n"
    "\t\tsize = \"5G\";\n"
    "\n"
    "\t\tstores = ({\n"
    "\t\t\tid = \"disk1_store\";\n"
    "\t\t\tfilename = \"/var/cache/d1/disk1_store\";\n"
    "\t\t\tsize = \"92G\";\n"
    "\t\t});\n"
    "\t}\n"
    "\t);\n"
    "};\n";

// hdd comes before ssd because categories are sorted by name, although store c is configured last.
// nvme sits inside ssd's braces at the same indentation. Books keep the configured order.
const char* kExampleTwo =
    "env: {\n"
    "\tstorage_statelog_path = \"/w/kessa4\";\n"
    "\tdefault_category = \"hdd\";\n"
    "\n"
    "\tcategories = {\n"
    "\t\thdd = {*stores* = (\"c_store\");\n"
    "\t\t};\n"
    "\t\tssd = {*stores* = (\"a_store\");\n"
    "\t\tnvme = {*stores* = (\"b_store\");\n"
    "\t\t};\n"
    "\t\t};\n"
    "\t};\n"
    "\n"
    "\tbooks = ({\n"
    "\t\tid = \"a_book\";\n"
    "\t\tfilename = \"/fast/a_book\";\n"
    "\t\tsize = \"5G\";\n"
    "\n"
    "\t\tstores = ({\n"
    "\t\t\tid = \"a_store\";\n"
    "\t\t\tfilename = \"/data/a/a_store\";\n"
    "\t\t\tsize = \"97G\";\n"
    "\t\t});\n"
    "\t}, {\n"
    "\t\tid = \"b_book\";\n"
    "\t\tfilename = \"/data/b/b_book\";\n"
    "\t\tsize = \"5G\";\n"
    "\n"
    "\t\tstores = ({\n"
    "\t\t\tid = \"b_store\";\n"
    "\t\t\tfilename = \"/data/b/b_store\";\n"
    "\t\t\tsize = \"4G\";\n"
    "\t\t});\n"
    "\t}, {\n"
    "\t\tid = \"c_book\";\n"
    "\t\tfilename = \"/data/c/c_book\";\n"
    "\t\tsize = \"10G\";\n"
    "\n"
    "\t\tstores = ({\n"
    "\t\t\tid = \"c_store\";\n"
    "\t\t\tfilename = \"/data/c/c_store\";\n"
    "\t\t\tsize = \"87G\";\n"
    "\t\t});\n"
    "\t}\n"
    "\t);\n"
    "};\n";

log::Logger quietLogger() { return log::Logger(std::make_shared<log::CaptureHandler>()); }

// The store fields are name, path, size, category, book size and book path, in that order. With no
// book path the volumes are not looked up, so the paths need not exist.
TEST(GenerateConfig, SingleStoreExample) {
  QuellarManager m("/w/kessa4", {{"disk1", "/var/cache/d1", "100G", "", "", ""}}, "", quietLogger());
  auto info = m.KESSAInfoFromConfig();
  ASSERT_TRUE(info) << info.error().message();
  auto text = m.GenerateConfig(*info);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kExampleOne);
}

TEST(GenerateConfig, CategoriesExample) {
  // /fast lies on another volume in this layout; here it does not exist, so
  // the separate-book size of store a is taken from calculateSizes directly.
  QuellarManager m("/w/kessa4",
                   {{"a", "/data/a", "100G", "ssd", "", "/fast"},
                    {"b", "/data/b", "10G", "ssd.nvme", "", ""},
                    {"c", "/data/c", "100G", "hdd", "10G", ""}},
                   "hdd", quietLogger());
  auto info = m.KESSAInfoFromConfig();
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(info->Books[0].Path, "/fast/a_book");
  auto separate = calculateSizes("100G", "", true);
  ASSERT_TRUE(separate);
  // With a separate book only the 3G overhead comes off, giving 97G; on a shared volume it would
  // be 92G.
  info->Books[0].Store.Size = separate->store;
  auto text = m.GenerateConfig(*info);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kExampleTwo);
}

// Store s1 creates b only as the parent of x, and s3 later joins that same b, so its own store is
// listed ahead of the nested x. Category a is printed first although it is configured after b.x.
TEST(GenerateConfig, CategoryOrderAndNesting) {
  QuellarManager m("/w", {{"s1", "/d", "10G", "b.x", "", ""}, {"s2", "/d", "10G", "a", "", ""},
                          {"s3", "/d", "10G", "b", "", ""}, {"s4", "/d", "10G", "", "", ""}},
                   "a", quietLogger());
  auto info = m.KESSAInfoFromConfig();
  ASSERT_TRUE(info);
  auto text = m.GenerateConfig(*info);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\tcategories = {\n"
                       "\t\ta = {*stores* = (\"s2_store\");\n"
                       "\t\t};\n"
                       "\t\tb = {*stores* = (\"s3_store\");\n"
                       "\t\tx = {*stores* = (\"s1_store\");\n"
                       "\t\t};\n"
                       "\t\t};\n"
                       "\t};\n"),
            std::string::npos)
      << *text;
  // The closing parenthesis limits the match to category lists: s4 has no category, yet its id and
  // filename still appear among the books.
  EXPECT_EQ(text->find("s4_store\");"), std::string::npos);
  EXPECT_EQ(*m.GenerateConfig(KESSAInfo{}), "");
}

TEST(Sizes, Calculate) {
  // An empty error marks a case that must succeed. For 1.5T the sum is 1536G - 5G - 46.08G =
  // 1484.92G, rounded down to 1484G; with a 512m book, 8.5G becomes 8G. 6G with a shared book
  // needs exactly 6G and is refused, while a separate book leaves 5G. The 8388607T case parses,
  // but book plus overhead would pass the int64_t range.
  struct Case {
    std::string total, book;
    bool separate;
    std::string store, bookOut, error;
  } cases[] = {
      {"100G", "", false, "92G", "5G", ""},
      {"10G", "", false, "4G", "5G", ""},
      {"6G", "", false, "", "", "total size 6G must be larger than 6G (book size 5G + 1G filesystem overhead)"},
      {"6G", "", true, "5G", "5G", ""},
      {"1G", "", true, "", "", "total size 1G must be larger than the 1G filesystem overhead"},
      {"1.5T", "", false, "1484G", "5G", ""},
      {"1T", "", false, "988G", "5G", ""},
      {"10G", "512m", false, "8G", "512m", ""},
      {"10G", "8E", false, "", "", "invalid size format: 8E"},
      {"8388607T", "8388607T", false, "", "", "book size 8388607T is too large to fit in a store with its filesystem overhead"},
  };
  for (const auto& c : cases) {
    auto r = calculateSizes(c.total, c.book, c.separate);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.total << ": " << r.error().message();
      EXPECT_EQ(r->store, c.store) << c.total;
      EXPECT_EQ(r->book, c.bookOut) << c.total;
    } else {
      ASSERT_FALSE(r) << c.total;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Sizes, ParseAndFormat) {
  // Covers both number paths: 8388608T is 2^63 bytes, one more than fits, and must be refused as a
  // whole number and with a decimal point alike. "3Tbb" shows that repeated trailing "b"s are
  // dropped.
  struct Case {
    std::string in;
    int64_t bytes;
    std::string error;
  } cases[] = {
      {"100", 100, ""},        {" 2 kB ", 2048, ""},     {"1.5g", 1610612736, ""}, {"3Tbb", int64_t{3} << 40, ""},
      {"", 0, "empty size string"}, {"  ", 0, "empty size string"}, {"abc", 0, "invalid size format: abc"},
      {"-1.5G", 0, "invalid size format: -1.5G"}, {"9223372036854775807k", 0, "size is too large: 9223372036854775807k"},
      {"8388608T", 0, "size is too large: 8388608T"},   {"8388608.0T", 0, "size is too large: 8388608.0T"},
      {"G", 0, "invalid size format: G"},
  };
  for (const auto& c : cases) {
    auto r = parseSizeString(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.bytes) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(formatSizeString(int64_t{3} << 40), "3T");
  // 3.5T is not a whole number of T, so it is written as 3584G instead of losing half a T.
  EXPECT_EQ(formatSizeString((int64_t{3} << 40) + (int64_t{1} << 39)), "3584G");
  EXPECT_EQ(formatSizeString(5 << 20), "5M");
  EXPECT_EQ(formatSizeString(1023), "1023");
  EXPECT_EQ(formatSizeString(4096), "4K");
}

TEST(ValidateStorageValues, RefusesStructureChangingValues) {
  std::vector<StoreConfig> good = {{"a", "/data/a", "10G", "ssd.nvme-1", "", ""}};
  EXPECT_TRUE(ValidateStorageValues(good, "ssd.nvme-1"));
  // Each case breaks one value and leaves the rest valid, so a refusal points at that field. The
  // first path would end its quoted value and begin another setting; "ssd..x" has an empty name
  // between its dots.
  struct Case {
    StoreConfig s;
    std::string dc;
  } bad[] = {
      {{"a", "/data/a\";\n\tx = \"", "10G", "", "", ""}, ""},
      {{"a\"", "/data/a", "10G", "", "", ""}, ""},
      {{"a", "/data/a", "10G\n", "", "", ""}, ""},
      {{"a", "/data/a", "10G", "", "", "/x\\y"}, ""},
      {{"a", "/data/a", "10G", "ssd = {", "", ""}, ""},
      {{"a", "/data/a", "10G", "ssd..x", "", ""}, ""},
      {{"a", "/data/a", "10G", "ssd", "1G\"", ""}, ""},
      {{"a", "/data/a", "10G", "ssd", "", ""}, "ssd\""},
  };
  for (const auto& c : bad) EXPECT_FALSE(ValidateStorageValues({c.s}, c.dc)) << c.s.Path << c.s.Category;
}

// Gives each test its own directory, named after the process id and the test, so parallel test
// processes do not collide. PATH and the tool's variables belong to the whole process, so tests in
// one process must not run at the same time.
class EnsureStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("storage-test-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "kessa4");
    fs::create_directories(dir_ / "d1");
    // HARBELL_MKFS_DIR has to be defined when the test is compiled and name the directory that
    // holds the test tool.
    std::string tool = HARBELL_MKFS_DIR;
    ASSERT_TRUE(fs::exists(tool + "/mkfs.kessa4")) << tool;
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Put in front so that the lookup by name finds the test tool before any installed one.
    setenv("PATH", (tool + ":" + oldPath_).c_str(), 1);
    record_ = (dir_ / "calls").string();
    setenv("MKFS_KESSA4_RECORD", record_.c_str(), 1);
    // A value inherited from the environment would make the tool fail in tests that expect
    // success.
    unsetenv("MKFS_KESSA4_FAIL");
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("MKFS_KESSA4_RECORD");
    unsetenv("MKFS_KESSA4_FAIL");
    fs::remove_all(dir_);
  }
  // Returns the runs recorded since the last call and deletes the record, so a bare calls()
  // discards earlier runs. A missing record gives "", which the tests read as no tool run.
  std::string calls() {
    auto r = read_file(record_);
    std::string s = r ? *r : "";
    ::unlink(record_.c_str());
    return s;
  }
  // Each manager gets a new capture handler unless one is passed in, so lastAction sees only the
  // entries of the manager made last.
  std::unique_ptr<QuellarManager> manager(std::string size, std::shared_ptr<log::CaptureHandler> cap = nullptr) {
    if (!cap) cap = std::make_shared<log::CaptureHandler>();
    cap_ = cap;
    return std::make_unique<QuellarManager>((dir_ / "kessa4").string(),
                                            std::vector<StoreConfig>{{"disk1", (dir_ / "d1").string(), size, "", "", ""}},
                                            "", log::Logger(cap));
  }
  // Gives "" when no run has reached its final log entry, as after a failed EnsureStorage.
  std::string lastAction() {
    for (const auto& e : cap_->entries())
      if (e.message == "KESSA4 persistent cache is ready") return e.attr("action");
    return "";
  }
  fs::path dir_;
  std::string oldPath_, record_;
  std::shared_ptr<log::CaptureHandler> cap_;
};

TEST_F(EnsureStorageTest, CreatedUnchangedUpdated) {
  auto m = manager("100G");
  std::string conf = m->config_path();
  ASSERT_TRUE(m->EnsureStorage());
  EXPECT_EQ(lastAction(), "created");
  // The first set-up has no earlier text, so resize must not appear.
  EXPECT_EQ(calls(), "-c " + conf + " check-config\n-c " + conf + " configure\n");
  struct stat st;
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(m->GetBrumelStorageArgs(), (std::vector<std::string>{"-s", "kessa4," + conf}));

  m = manager("100G");
  ASSERT_TRUE(m->EnsureStorage());
  EXPECT_EQ(lastAction(), "unchanged");
  // An unchanged text must not start the tool at all.
  EXPECT_EQ(calls(), "");

  m = manager("200G");
  ASSERT_TRUE(m->EnsureStorage());
  EXPECT_EQ(lastAction(), "updated");
  EXPECT_EQ(calls(), "-c " + conf + " check-config\n-c " + conf + " configure\n-c " + conf + " resize\n");
  // 200G less the 5G book and 6G overhead leaves 189G.
  EXPECT_NE(read_file(conf)->find("\"189G\""), std::string::npos);
  EXPECT_FALSE(path_exists(conf + ".applied"));
}

TEST_F(EnsureStorageTest, FailedToolRunIsRetriedAtNextStart) {
  // Fails each of the three tool steps in turn; whichever it is, the outcome for the files and the
  // next start must be the same.
  for (std::string failing : {"check-config", "configure", "resize"}) {
    SCOPED_TRACE(failing);
    // The previous round ended with the 50G text applied, so the directory is emptied to begin
    // again from a first start at 100G.
    fs::remove_all(dir_ / "kessa4");
    fs::create_directories(dir_ / "kessa4");
    ASSERT_TRUE(manager("100G")->EnsureStorage());
    std::string before = *read_file(manager("100G")->config_path());
    calls();

    // Set only after the 100G start, which has to succeed to leave an applied text behind.
    setenv("MKFS_KESSA4_FAIL", failing.c_str(), 1);
    auto m = manager("50G");
    auto st = m->EnsureStorage();
    ASSERT_FALSE(st);
    // The tool's own output must reach the error message, not just its exit status.
    EXPECT_NE(st.error().message().find("output: mkfs.kessa4: " + failing + " failed as asked"), std::string::npos)
        << st.error().message();
    // The previous, applied text is back, so the next start applies again.
    EXPECT_EQ(*read_file(m->config_path()), before);
    EXPECT_FALSE(path_exists(m->config_path() + ".applied"));
    // Drops the runs of the failed attempt, so that the check after the retry sees only the
    // retry's own.
    calls();

    unsetenv("MKFS_KESSA4_FAIL");
    m = manager("50G");
    ASSERT_TRUE(m->EnsureStorage());
    EXPECT_EQ(lastAction(), "updated");
    EXPECT_NE(calls().find("configure"), std::string::npos);
  }
}

// With no earlier text to put back, the rejected file must be removed; left in place, it would
// match at the next start and count as unchanged.
TEST_F(EnsureStorageTest, FirstStartFailureLeavesNoFile) {
  setenv("MKFS_KESSA4_FAIL", "check-config", 1);
  auto m = manager("100G");
  auto st = m->EnsureStorage();
  ASSERT_FALSE(st);
  EXPECT_TRUE(starts_with(st.error().message(), "KESSA config validation failed: exit status 1, output: "));
  EXPECT_FALSE(path_exists(m->config_path()));
}

TEST_F(EnsureStorageTest, InterruptedApplyIsNotTakenAsApplied) {
  auto m = manager("100G");
  ASSERT_TRUE(m->EnsureStorage());
  calls();
  // A stop between writing the new text and the end of the tool runs.
  std::string applied = *read_file(m->config_path());
  // This copy is the only sign of the interruption, because the config file below already holds
  // the text the next start will generate.
  ASSERT_TRUE(write_file_atomic(m->config_path() + ".applied", applied));
  auto next = manager("200G");
  auto info = next->KESSAInfoFromConfig();
  ASSERT_TRUE(write_file_atomic(m->config_path(), *next->GenerateConfig(*info)));
  ASSERT_TRUE(next->EnsureStorage());
  EXPECT_EQ(lastAction(), "updated");
  // Resize runs because the previous text comes from the copy and is not empty; an ordinary
  // comparison with the config file would have found nothing to do.
  EXPECT_NE(calls().find("resize"), std::string::npos);
  EXPECT_FALSE(path_exists(m->config_path() + ".applied"));
}

TEST_F(EnsureStorageTest, NoStoresAndBadBookPath) {
  auto cap = std::make_shared<log::CaptureHandler>();
  QuellarManager none((dir_ / "kessa4").string(), {}, "", log::Logger(cap));
  ASSERT_TRUE(none.EnsureStorage());
  // Without stores the run returns before any check, write or log entry.
  EXPECT_TRUE(cap->entries().empty());
  EXPECT_EQ(none.GetBrumelStorageArgs(), (std::vector<std::string>{"-s", "kessa4"}));

  // A regular file passes stat but is not a directory, which reaches the second error of the book
  // path check.
  ASSERT_TRUE(write_file_atomic((dir_ / "plain").string(), "x"));
  struct Case {
    std::string bookPath, error;
  } cases[] = {
      {(dir_ / "missing").string(), "book_path of store \"disk1\": stat " + (dir_ / "missing").string() +
                                        ": no such file or directory"},
      {(dir_ / "plain").string(), "book_path " + (dir_ / "plain").string() + " of store \"disk1\" is not a directory"},
  };
  for (const auto& c : cases) {
    QuellarManager m((dir_ / "kessa4").string(), {{"disk1", (dir_ / "d1").string(), "100G", "", "", c.bookPath}}, "",
                     quietLogger());
    auto st = m.EnsureStorage();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // The book path is checked ahead of any write, so no config file may appear, and the empty
    // record at the end shows that the tool was not run either.
    EXPECT_FALSE(path_exists(m.config_path()));
  }
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace harbell::storage
