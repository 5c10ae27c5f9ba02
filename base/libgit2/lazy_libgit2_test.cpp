/*
 * Checks in one process that the real libgit2 is absent until a git function is called, and that
 * afterwards arguments, results and error messages pass through unchanged.
 */
#include <dlfcn.h>
#include <git2.h>

#include <string>

#include <gtest/gtest.h>

namespace {

bool libgit2Loaded() {
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so asking does not load it.
  // The handle still counts as a reference, hence the dlclose.
  void* h = ::dlopen("libgit2.so." LIBGIT2_SOVERSION, RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) ::dlclose(h);
  return h != nullptr;
}

// One test: whether libgit2 is loaded can be seen only before the first
// call in the process.
TEST(LazyLibgit2, LoadsOnTheFirstCallAndPassesArgumentsAndResultsOn) {
  EXPECT_FALSE(libgit2Loaded()) << "libgit2 is loaded before anything called it";
  EXPECT_GT(git_libgit2_init(), 0);
  EXPECT_TRUE(libgit2Loaded());
  int major = 0, minor = 0, rev = 0;
  ASSERT_EQ(git_libgit2_version(&major, &minor, &rev), 0);
  EXPECT_EQ(major, LIBGIT2_VER_MAJOR);
  EXPECT_EQ(minor, LIBGIT2_VER_MINOR);

  const std::string hex = "0123456789abcdef0123456789abcdef01234567";
  git_oid a, b;
  ASSERT_EQ(git_oid_fromstrn(&a, hex.data(), hex.size()), 0);
  // Eight digits fill the first four bytes and the rest become zero. The first bytes, 0x01 and
  // 0x89, decide that a sorts before b.
  ASSERT_EQ(git_oid_fromstrn(&b, "89abcdef", 8), 0);
  char text[GIT_OID_HEXSZ + 1];
  EXPECT_EQ(std::string(git_oid_tostr(text, sizeof text, &a)), hex);
  EXPECT_TRUE(git_oid_equal(&a, &a));
  EXPECT_FALSE(git_oid_equal(&a, &b));
  EXPECT_LT(git_oid_cmp(&a, &b), 0);

  // libgit2's own error, with its own message, comes back.
  git_repository* repo = nullptr;
  EXPECT_EQ(git_repository_open_ext(&repo, "/nonexistent/harbell-lazy-libgit2", GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr),
            GIT_ENOTFOUND);
  ASSERT_NE(git_error_last(), nullptr);
  EXPECT_NE(std::string(git_error_last()->message).find("/nonexistent/harbell-lazy-libgit2"), std::string::npos)
      << git_error_last()->message;
}

}  // namespace
