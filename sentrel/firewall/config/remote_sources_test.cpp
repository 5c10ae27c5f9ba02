/*
 * Checks the comparison of two ruleset lists through a table of before and after pairs, then the
 * refusal of a repeated name. Small builders make one entry each, and the table varies a shared
 * three-entry base so that a row differs from it in one respect.
 */
#include "sentrel/firewall/config/remote_sources.h"

#include <gtest/gtest.h>

namespace harbell::sentrel::firewall {
namespace {

FirewallRulesetConfig local(std::string path) {
  FirewallRulesetConfig r;
  r.Path = std::move(path);
  return r;
}
// The optional path lets a case alter a field outside the git settings, which must not count as a
// change.
FirewallRulesetConfig gitSource(std::string name, std::string url, std::string path = "") {
  FirewallRulesetConfig r;
  r.Path = std::move(path);
  r.Git.emplace();
  r.Git->Name = std::move(name);
  r.Git->URL = std::move(url);
  return r;
}
FirewallRulesetConfig httpSource(std::string name, std::string url) {
  FirewallRulesetConfig r;
  r.HTTP.emplace();
  r.HTTP->Name = std::move(name);
  r.HTTP->URL = std::move(url);
  return r;
}

TEST(ChangedRemoteSources, Cases) {
  using List = std::vector<FirewallRulesetConfig>;
  struct Case {
    const char* name;
    List before;
    List after;
    std::vector<std::string> want;
  };
  // The local entry comes first on purpose: positions count among remote sources alone, so "g" is
  // 0 and "h" is 1 whatever local entries surround them.
  const List base = {local("/r/a.yaml"), gitSource("g", "https://git.test/g"), httpSource("h", "https://h.test/h")};
  const Case cases[] = {
      {"identical", base, base, {}},
      {"local path changed", base, {local("/r/b.yaml"), base[1], base[2]}, {}},
      {"git entry path not compared", base, {base[0], gitSource("g", "https://git.test/g", "/x"), base[2]}, {}},
      {"local inserted ahead keeps remote order", base, {local("/r/z.yaml"), base[0], base[1], base[2]}, {}},
      {"url changed", base, {base[0], gitSource("g", "https://git.test/other"), base[2]}, {"g"}},
      {"added", base, {base[0], base[1], base[2], httpSource("a", "https://h.test/a")}, {"a"}},
      {"removed", base, {base[0], base[2]}, {"g"}},
      {"renamed", base, {base[0], gitSource("g2", "https://git.test/g"), base[2]}, {"g", "g2"}},
      {"swapped", base, {base[0], base[2], base[1]}, {"g", "h"}},
      {"git became http", base, {base[0], httpSource("g", "https://git.test/g"), base[2]}, {"g"}},
  };
  for (const Case& c : cases) {
    auto got = ChangedRemoteSources(c.before, c.after);
    // The result is dereferenced next, so a failure has to stop the test here.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ChangedRemoteSources, DuplicateName) {
  // The local entry between the two still counts in the message, hence index 2 rather than 1.
  std::vector<FirewallRulesetConfig> dup = {gitSource("g", "u1"), local("/x"), httpSource("g", "u2")};
  // Runs the list on either side, since both are indexed before any comparison.
  for (bool in_new : {false, true}) {
    auto got = in_new ? ChangedRemoteSources({}, dup) : ChangedRemoteSources(dup, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "ruleset[2]: duplicate remote ruleset name \"g\" (already used by ruleset[0])");
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall
