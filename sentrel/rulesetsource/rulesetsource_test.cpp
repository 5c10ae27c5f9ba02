/*
 * Pins down which names, sub paths and durations are accepted, which files a sub path selects, and
 * what counts towards a ruleset's content hash. Several tests are tables of inputs with the exact
 * result or error text expected, so rewording a message fails here. The directory test builds a
 * small tree on disk, selects from it and removes it at the end, while the others work on strings
 * in memory.
 */
#include "sentrel/rulesetsource/rulesetsource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace harbell::sentrel::rulesetsource {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Maps success to an empty string, so one comparison covers both the outcome and the exact
// message.
std::string err(const Status& s) { return s ? "" : s.error().message(); }

TEST(RulesetSourceTest, NamesAndSubPaths) {
  EXPECT_EQ(err(CheckName("")), "name must match \"^[A-Za-z0-9._-]+$\"");
  EXPECT_EQ(err(CheckName("a b")), "name must match \"^[A-Za-z0-9._-]+$\"");
  EXPECT_EQ(err(CheckName(".")), "name must not be \".\"");
  EXPECT_EQ(err(CheckName("..")), "name must not be \"..\"");
  // Only exactly one or two dots are refused; three dots match the pattern and pass.
  EXPECT_EQ(err(CheckName("...")), "");
  EXPECT_EQ(err(CheckName("rules-1.x")), "");
  struct Case {
    std::string raw, error;
  };
  // A dot in the last element marks a file, so "rules.d" is refused for its ending while
  // ".github/rules" passes. Escaping is judged on the whole path: in "a/../../b" the first ".."
  // cancels "a" and the second leaves the root.
  const std::vector<Case> cases = {
      {"", "sub_paths entries must not be empty"},
      {"/etc", "sub path must be relative, got \"/etc\""},
      {"a/../../b", "sub path must not escape the root, got \"a/../../b\""},
      {"rules.d", "sub path must be a directory or end in .yaml or .yml, got \"rules.d\""},
      {"rules/a.json", "sub path must be a directory or end in .yaml or .yml, got \"rules/a.json\""},
      {"rules/*.yaml", "sub path must name a file or a directory, not a pattern, got \"rules/*.yaml\""},
      {".", ""},
      {"./rules/", ""},
      {"rules/a.yml", ""},
      {".github/rules", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(err(CheckSubPath(c.raw)), c.error) << c.raw;
}

TEST(RulesetSourceTest, Selects) {
  struct Case {
    std::string sub, path;
    bool want;
  };
  // Hidden names are skipped below the sub path, yet a hidden file named by the sub path itself is
  // selected. A prefix must end at a slash, so "rules" does not cover "rulesX", and the ending is
  // case sensitive.
  const std::vector<Case> cases = {
      {"rules", "rules/x/a.yaml", true},   {"rules", "rules/.x/a.yaml", false}, {"rules", "rules/.a.yaml", false},
      {"rules", "rulesX/a.yaml", false},   {"rules", "rules/a.YAML", false},    {".", ".github/a.yaml", false},
      {".", "a/b.yml", true},              {"rules/.a.yaml", "rules/.a.yaml", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Selects(c.sub, c.path), c.want) << c.sub << " " << c.path;
}

TEST(RulesetSourceTest, SelectDirListsEachFileOnceAndEndsLinkLoops) {
  // The process id keeps test processes running at the same time out of each other's tree.
  fs::path dir = fs::temp_directory_path() / ("rss-test-" + std::to_string(getpid()));
  fs::create_directories(dir / "rules" / "sub");
  fs::create_directories(dir / "hidden" / ".git");
  fs::create_directories(dir / "empty");
  std::ofstream(dir / "rules" / "a.yaml") << "x";
  std::ofstream(dir / "rules" / "sub" / "b.yml") << "x";
  std::ofstream(dir / "rules" / "c.json") << "x";
  std::ofstream(dir / "hidden" / ".git" / "d.yaml") << "x";
  std::ofstream(dir / "empty" / "readme.md") << "x";
  fs::create_directory_symlink("..", dir / "rules" / "sub" / "up");  // points at an ancestor
  // The two sub paths overlap, so both YAML files under rules are reachable twice and must still
  // be listed once.
  auto r = SelectDir(dir.string(), {".", "rules"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"rules/a.yaml", "rules/sub/b.yml"}));
  // Three ways to find nothing give the same error: no such path, no YAML file, and a YAML file
  // only below a hidden directory.
  for (std::string sub : {"missing", "empty", "hidden"}) {
    auto e = SelectDir(dir.string(), {sub});
    ASSERT_FALSE(e) << sub;
    EXPECT_EQ(e.error().message(), "no ruleset found at \"" + sub + "\"");
  }
  EXPECT_EQ(*SelectDir(dir.string(), {"rules/a.yaml"}), (std::vector<std::string>{"rules/a.yaml"}));
  fs::remove_all(dir);
}

TEST(RulesetSourceTest, ContentHashIgnoresLineEndsAndDate) {
  auto hash = [](const std::string& s) {
    std::istringstream in(s);
    auto r = ContentHash(in);
    return r ? *r : "error: " + r.error().message();
  };
  std::string base = hash("id: x\nrules: []\n");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(hash("id: x\r\nrules: []\r\n"), base);
  EXPECT_EQ(hash("id: x\nrules: []"), base);
  EXPECT_EQ(hash("date: 2024-01-01\nid: x\nrules: []\n"), base);
  // Only a date line that starts in the first column is left out of the hash; an indented one is
  // content.
  EXPECT_NE(hash("  date: 2024\nid: x\nrules: []\n"), base);
  EXPECT_NE(hash("id: y\nrules: []\n"), base);
  // 2 << 20 is 2097152 bytes on a single line, which must give an error and not a hash.
  EXPECT_EQ(hash(std::string(2 << 20, 'a')).rfind("error: ", 0), 0u);
}

TEST(RulesetSourceTest, Durations) {
  // Empty text means the key is unset and yields the default passed last.
  EXPECT_EQ(*ParseDuration("interval", "", 1h), 1h);
  EXPECT_EQ(*ParseDuration("interval", "1h30m", 1h), 90min);
  EXPECT_EQ(ParseDuration("interval", "0s", 1h).error().message(), "interval must be positive, got \"0s\"");
  EXPECT_EQ(ParseDuration("interval", "-5m", 1h).error().message(), "interval must be positive, got \"-5m\"");
  // Only the start of the message is compared, which leaves the reason after the colon free to
  // change.
  EXPECT_EQ(ParseDuration("fetch_timeout", "10", 1h).error().message().rfind("invalid fetch_timeout \"10\": ", 0), 0u);
}

TEST(RulesetSourceTest, CleanPath) {
  struct Case {
    std::string in, out;
  };
  // A ".." that has nothing left to cancel is kept in a relative path but dropped at the root,
  // hence "../b" against "/x".
  for (const auto& c : std::vector<Case>{{"a//b/./c/", "a/b/c"}, {"", "."}, {"./", "."}, {"a/../../b", "../b"},
                                         {"/../x", "/x"}, {"a/b/..", "a"}})
    EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace harbell::sentrel::rulesetsource
