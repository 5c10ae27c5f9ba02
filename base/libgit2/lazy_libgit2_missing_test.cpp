#include <git2.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// This binary finds a library called libgit2 that lacks libgit2's functions
// before the system's: every call fails as libgit2 fails on what it cannot
// find, no two ids compare equal, the last error says why, nothing crashes,
// and the reason is logged once.
TEST(LazyLibgit2Missing, EveryCallFailsCleanlyAndTheReasonIsLogged) {
  testing::internal::CaptureStdout();
  EXPECT_LT(git_libgit2_init(), 0);
  git_repository* repo = nullptr;
  EXPECT_EQ(git_repository_open_ext(&repo, "/tmp", GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr), GIT_ERROR);
  EXPECT_EQ(repo, nullptr);
  ASSERT_NE(git_error_last(), nullptr);
  EXPECT_STREQ(git_error_last()->message, "libgit2 could not be loaded");
  git_oid a{}, b{};
  EXPECT_EQ(git_oid_fromstrn(&a, "00", 2), GIT_ERROR);
  EXPECT_FALSE(git_oid_equal(&a, &b));
  EXPECT_NE(git_oid_cmp(&a, &b), 0);
  char text[8] = "garbage";
  EXPECT_STREQ(git_oid_tostr(text, sizeof text, &a), "");
  EXPECT_EQ(git_object_type(nullptr), GIT_OBJECT_INVALID);
  EXPECT_EQ(git_tree_entrycount(nullptr), 0u);
  git_repository_free(nullptr);
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("cannot load libgit2"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("cannot load libgit2"), logged.rfind("cannot load libgit2")) << "logged more than once";
}

}  // namespace
