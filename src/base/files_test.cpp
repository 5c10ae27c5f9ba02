/*
 * Checks the file helpers against real files in a temporary directory that is made before each
 * fixture test and removed after it, and the path helpers mostly on plain strings.
 */
#include "src/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "src/base/format.h"

namespace harbell {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/hbfilesXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { (void)remove_all(dir_); }
  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWithMode) {
  std::string p = path_join(dir_, "secret");
  ASSERT_TRUE(write_file_atomic(p, "one", 0644));
  // The file already exists with mode 0644 here, so the mode must apply to a replacement as well
  // as to a new file.
  ASSERT_TRUE(write_file_atomic(p, "two", 0600));
  auto got = read_file(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, MakeDirsAndErrors) {
  std::string p = path_join(dir_, "a/b/c");
  ASSERT_TRUE(make_dirs(p, 0755));
  EXPECT_TRUE(is_directory(p));
  // A directory that already exists counts as success.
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
  EXPECT_EQ(abs->front(), '/');
  EXPECT_TRUE(ends_with(*abs, "/y"));
}

}  // namespace
}  // namespace harbell
