/*
 * Runs Extract on real archives and checks the returned list, the error text and what is on disk.
 * A Python script makes the archives once for the whole suite, and each extraction gets a target
 * directory of its own below the same temporary directory. That layout lets the tests look beside
 * the target for files that escaped it. The cases cover the formats, refused entries, links, the
 * size limit and cancellation.
 */
#include "sentrel/httpsource/archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace harbell::sentrel::httpsource {
namespace {

namespace fs = std::filesystem;

// The archives and the base directory are shared by all tests; target_ belongs to one test and
// names its latest extraction, which tree() then lists.
class ArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process ID keeps test processes that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("archive-test-" + std::to_string(getpid()));
    // The script path is relative, so the tests must be started from the directory that holds
    // testdata.
    std::string cmd = "/usr/bin/python3 testdata/make_archives.py " + (dir_ / "in").string();
    // Only recorded here; each test asserts it through REQUIRE_ARCHIVES before it touches an
    // archive.
    made_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Extracts into a fresh target and reports the error text, or the files.
  Result<std::vector<File>> run(const std::string& name, std::vector<std::string> subs, int64_t limit = 1 << 20) {
    // Counts across all tests of the process, so no target is used twice and O_EXCL in Extract
    // never meets an older file.
    static int n = 0;
    target_ = dir_ / ("out-" + std::to_string(++n));
    fs::create_directories(target_);
    return Extract((dir_ / "in" / name).string(), target_.string(), subs, limit);
  }

  // Every path below the target, so that nothing unexpected was written.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(target_)) out.push_back(fs::relative(e.path(), target_).string());
    // Directory iteration has no fixed order, so the list is sorted before it is compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  static inline fs::path dir_;
  static inline bool made_ = false;
  fs::path target_;
};

// A macro because ASSERT_TRUE returns from the function it stands in: in a helper it would leave
// the helper and let the test go on.
#define REQUIRE_ARCHIVES() ASSERT_TRUE(made_) << "testdata/make_archives.py failed"

TEST_F(ArchiveTest, ExtractsSelectedRulesetsOfEveryFormat) {
  REQUIRE_ARCHIVES();
  auto r = run("ok.tar.gz", {"rules"});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> paths;
  for (const auto& f : *r) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"rules/a.yaml", "rules/c.yaml", "rules/sub/b.yml"}));
  // 32 digest bytes, two hex digits each.
  EXPECT_EQ((*r)[0].sha256.size(), 64u);
  EXPECT_EQ((*r)[0].sha256, (*r)[1].sha256);  // same bytes, same digest
  // Lists directories too, so an unselected file or a stray directory would show up here.
  EXPECT_EQ(tree(), (std::vector<std::string>{"rules", "rules/a.yaml", "rules/c.yaml", "rules/sub", "rules/sub/b.yml"}));
  // Extract creates files with mode 0600 and directories with 0700, whatever modes the archive
  // holds.
  EXPECT_EQ(fs::status(target_ / "rules" / "a.yaml").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(target_ / "rules").permissions() & fs::perms::all, fs::perms::owner_all);

  for (std::string name : {"ok.tar", "ok.zip"}) {
    auto o = run(name, {"."});
    ASSERT_TRUE(o) << name << ": " << o.error().message();
    ASSERT_EQ(o->size(), 1u) << name;
    EXPECT_EQ((*o)[0].path, "rules/a.yaml");
    // The digest depends on the content alone, so the same file gives the same one from each
    // format.
    EXPECT_EQ((*o)[0].sha256, (*r)[0].sha256) << name;
  }
}

TEST_F(ArchiveTest, RefusesUnsafeAndMalformedArchives) {
  REQUIRE_ARCHIVES();
  struct Case {
    std::string file;
    std::vector<std::string> subs;
    std::string error;  // the whole message, or its start when it ends in "..."
  };
  // Links and devices are skipped, not refused, so their error is that nothing was found. The bomb
  // case names 1048576 bytes, the default limit of run().
  const std::vector<Case> cases = {
      {"dotdot.tar", {"rules"}, "archive entry \"../evil.yaml\" points outside the archive"},
      {"abs.tar", {"rules"}, "archive entry \"/etc/evil.yaml\" points outside the archive"},
      {"dotdot-dir.zip", {"rules"}, "archive entry \"x/../../d/\" points outside the archive"},
      {"symlink.tar", {"rules"}, "no ruleset found at \"rules\" in the archive"},
      {"hardlink.tar", {"rules"}, "no ruleset found at \"rules\" in the archive"},
      {"device.tar", {"rules"}, "no ruleset found at \"rules\" in the archive"},
      {"symlink.zip", {"rules"}, "no ruleset found at \"rules\" in the archive"},
      {"dup.tar", {"rules"}, "archive holds \"rules/a.yaml\" more than once"},
      {"single.gz", {"."}, "not a zip or tar archive"},
      {"plain.txt", {"."}, "not a zip or tar archive"},
      {"empty.zip", {"."}, "no ruleset found at \".\" in the archive"},
      {"ok.tar.gz", {"rules", "missing"}, "no ruleset found at \"missing\" in the archive"},
      {"bad-crc.tar.gz", {"rules"}, "reading the archive: gzip: ..."},
      {"bomb.tar.gz", {"rules"}, "archive unpacks to over max_size of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto r = run(c.file, c.subs);
    ASSERT_FALSE(r) << c.file;
    const std::string& got = r.error().message();
    if (c.error.size() > 3 && c.error.substr(c.error.size() - 3) == "...") {
      // rfind with position 0 tests for a prefix. Only the start is compared because the end of
      // the message is zlib's own text.
      EXPECT_EQ(got.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << c.file << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.file;
    }
    // Nothing was written outside the target, and no link or device inside it.
    EXPECT_FALSE(fs::exists(dir_ / "evil.yaml"));
    // Where "x/../../d/" would land if it were followed from the target.
    EXPECT_FALSE(fs::exists(dir_ / "d"));
    for (auto& e : fs::recursive_directory_iterator(target_)) {
      // symlink_status looks at the entry itself; status would follow a link and report its
      // target.
      auto st = fs::symlink_status(e.path());
      EXPECT_TRUE(fs::is_regular_file(st) || fs::is_directory(st)) << c.file << ": " << e.path();
    }
  }
  // A name repeated outside the selected paths is not an error, as only selected files are checked
  // for repeats.
  auto fine = run("dup-unselected.tar", {"rules"});
  EXPECT_TRUE(fine) << fine.error().message();
}

TEST_F(ArchiveTest, FilesBehindALinkEntryLandInsideTheTarget) {
  REQUIRE_ARCHIVES();
  // The link entry is skipped, so the file below its name goes into a real
  // directory of the target, never through the link.
  for (const std::string file : {"link-then-file.tar", "hardlink-then-file.tar", "link-then-file.zip"}) {
    auto r = run(file, {"rules"});
    ASSERT_TRUE(r) << file << ": " << r.error().message();
    EXPECT_EQ(tree(), (std::vector<std::string>{"rules", "rules/a.yaml"})) << file;
    // Must not follow links either, or a link to a directory would pass as one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(target_ / "rules"))) << file;
    EXPECT_FALSE(fs::exists(dir_ / "escape")) << file;
  }
}

TEST_F(ArchiveTest, LimitCountsOnlySelectedBytes) {
  REQUIRE_ARCHIVES();
  // rules/a.yaml (600) + rules/b.yaml (400); big.bin (5000) is not selected.
  auto r = run("sized.tar", {"rules"}, 1000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 2u);
  // One byte less: the first file leaves 399 bytes, and the second, of 400, goes over.
  r = run("sized.tar", {"rules"}, 999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "extracted rulesets are over max_size of 999 bytes");
}

TEST_F(ArchiveTest, StopsWhenCancelled) {
  REQUIRE_ARCHIVES();
  std::stop_source stop;
  // Stopped before the call, so the pass gives up ahead of its first header.
  stop.request_stop();
  // Calls Extract directly, as run() takes no stop token, and so needs its own target.
  target_ = dir_ / "cancelled";
  fs::create_directories(target_);
  auto r = Extract((dir_ / "in" / "ok.tar").string(), target_.string(), {"."}, 1 << 20, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kCanceled));
}

}  // namespace
}  // namespace harbell::sentrel::httpsource
