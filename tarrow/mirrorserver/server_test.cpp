/*
 * Checks the mirror server's two string helpers on fixed inputs, with no server running: the split
 * of a request path into organisation, repository and operation, and the composition of a listen
 * address. The path cases run from a table, and a failed row prints its path. No state is shared
 * between the tests.
 */
#include "tarrow/mirrorserver/server.h"

#include <gtest/gtest.h>

namespace harbell::tarrow::mirrorserver {
namespace {

// The last slash before the operation splits organisation from repository, so "a/b/c" gives "a/b"
// and "c.git". One ".git" is dropped and then added back: "r.git.git" stays as it is, while
// "r_git" becomes "r_git.git".
TEST(GitPathTest, MatchesThePathPattern) {
  struct Case {
    const char* path;
    bool match;
    const char* org;
    const char* repo;
    const char* op;
  } cases[] = {
      {"/o/r.git/info/refs", true, "o", "r.git", "info/refs"},
      {"/o/r/info/refs", true, "o", "r.git", "info/refs"},
      {"/a/b/c/info/refs", true, "a/b", "c.git", "info/refs"},
      {"/r/info/refs", true, "", "r.git", "info/refs"},
      {"/o/r_git/info/refs", true, "o", "r_git.git", "info/refs"},
      {"/o/r/info/refs/x", true, "o", "r.git", "info/refs"},
      {"/o/r.git/git-upload-pack", true, "o", "r.git", "git-upload-pack"},
      {"/o/r.git/git-receive-pack", true, "o", "r.git", "git-receive-pack"},
      {"/x/o/r.git.git/info/refs", true, "x/o", "r.git.git", "info/refs"},
      {"/healthz", false, "", "", ""},
      {"/info/refs", false, "", "", ""},
      {"//info/refs", false, "", "", ""},
      {"/o/r.git/objects/info/packs", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto g = match_git_path(c.path);
    ASSERT_EQ(g.has_value(), c.match) << c.path;
    if (!g) continue;
    EXPECT_EQ(g->org, c.org) << c.path;
    EXPECT_EQ(g->repo, c.repo) << c.path;
    EXPECT_EQ(g->operation, c.op) << c.path;
  }
}

TEST(GitPathTest, LongPathsStayLinear) {
  // A mebibyte with no operation in it makes a search that rescans the rest from each position
  // quadratic.
  std::string p = "/" + std::string(1 << 20, 'a');
  EXPECT_FALSE(match_git_path(p));
  EXPECT_TRUE(match_git_path(p + "/info/refs"));
}

TEST(ListenAddressTest, LoopbackUnlessConfigured) {
  EXPECT_EQ(listen_address("", 1099), "127.0.0.1:1099");
  EXPECT_EQ(listen_address("0.0.0.0", 80), "0.0.0.0:80");
  EXPECT_EQ(listen_address("::1", 1099), "[::1]:1099");
  EXPECT_EQ(listen_address("mirror.local", 8080), "mirror.local:8080");
}

}  // namespace
}  // namespace harbell::tarrow::mirrorserver
