/*
 * Runs the file helpers against real files in a directory under /tmp. The fixture makes a new
 * directory before each of its tests and removes it with its content afterwards, so a test creates
 * the files, link and FIFO it needs there and then checks contents, modes and error texts. The
 * last test covers the path functions, which need no directory of their own.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/format.h"

namespace harbell {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/hbfilesXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { (void)remove_all(dir_); }
  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWithMode) {
  std::string p = path_join(dir_, "secret");
  ASSERT_TRUE(write_file_atomic(p, "one", 0644));
  // The second write meets an existing file with another mode, so the checks below show that
  // content and mode both come from the latest call.
  ASSERT_TRUE(write_file_atomic(p, "two", 0600));
  auto got = read_file(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // st_mode also holds the file type, which the mask removes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only regular files of bounded size are read; a FIFO, a device or a
// directory fails at once instead of blocking or reading for ever.
TEST_F(FilesTest, ReadRegularFileRefusesOthersAndLargeFiles) {
  std::string small = path_join(dir_, "small");
  ASSERT_TRUE(write_file_atomic(small, "12345", 0644));
  std::string link = path_join(dir_, "link");
  ASSERT_EQ(::symlink(small.c_str(), link.c_str()), 0);
  std::string fifo = path_join(dir_, "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string path;
    size_t limit;
    const char* want;  // content, or the error's message
    bool ok;
  };
  // Case keeps only a pointer to the wanted text, so these strings must be named and outlive the
  // loop.
  const std::string big = small + " is larger than 4 bytes";
  const std::string not_regular_fifo = fifo + " is not a regular file";
  const std::string not_regular_dir = dir_ + " is not a regular file";
  // The limit is inclusive: the five bytes of small pass at 5 and fail at 4.
  const Case cases[] = {
      {small, 5, "12345", true},
      {link, 5, "12345", true},
      {small, 4, big.c_str(), false},
      {fifo, 100, not_regular_fifo.c_str(), false},
      {"/dev/zero", 100, "/dev/zero is not a regular file", false},
      {dir_, 100, not_regular_dir.c_str(), false},
  };
  for (const Case& c : cases) {
    auto got = read_regular_file(c.path, c.limit);
    ASSERT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.path;
  }
}

TEST_F(FilesTest, MakeDirsAndErrors) {
  std::string p = path_join(dir_, "a/b/c");
  ASSERT_TRUE(make_dirs(p, 0755));
  EXPECT_TRUE(is_directory(p));
  EXPECT_TRUE(make_dirs(p));
  ASSERT_TRUE(write_file_atomic(path_join(dir_, "f"), "x"));
  auto st = make_dirs(path_join(dir_, "f"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos);
  auto missing = read_file(path_join(dir_, "none"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos);
}

TEST(Paths, JoinDirBase) {
  EXPECT_EQ(path_join("/a/", "/b"), "/a/b");
  EXPECT_EQ(path_dir("/a/b"), "/a");
  EXPECT_EQ(path_dir("b"), ".");
  EXPECT_EQ(path_dir("/b"), "/");
  EXPECT_EQ(path_base("/a/b/"), "b");
  auto abs = absolute_path("x/../y");
  ASSERT_TRUE(abs);
  // The front and the end are compared because the middle depends on the current directory.
  EXPECT_EQ(abs->front(), '/');
  EXPECT_TRUE(ends_with(*abs, "/y"));
}

}  // namespace
}  // namespace harbell
