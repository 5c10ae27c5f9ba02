/*
 * Checks the reload index from record declarations through to path lookups. Small record types
 * describe their fields through visit, Of walks them into an Index, and the tests compare its
 * lists, its JSON and the classes of concrete paths. A second group of records holds one faulty
 * declaration apiece and pins the exact error text.
 */
#include "src/reload/reload.h"

#include <gtest/gtest.h>

#include <optional>

namespace harbell::reload {
namespace {

using config::Field;
using config::Inline;
using config::Key;

struct Git {
  static constexpr std::string_view kYamlType = "test.Git";
  std::string Url;
  template <class V> void visit(V& v) { v(Url, Key("url")); }
};
struct Ruleset {
  static constexpr std::string_view kYamlType = "test.Ruleset";
  std::string Name;
  std::optional<Git> G;
  template <class V> void visit(V& v) {
    v(Name, Key("name"));
    // The walk passes through std::optional without adding to the path, so under Root this becomes
    // "firewall.rulesets[].git", a restart island inside a live section.
    v(G, Key("git").restart());
  }
};
struct Engine {
  static constexpr std::string_view kYamlType = "test.Engine";
  int Port = 0;
  std::string Address;
  std::vector<Ruleset> Rulesets;
  template <class V> void visit(V& v) {
    // change_error without a reload class makes the field refused, whatever it inherits.
    v(Port, Key("port").change_error());
    v(Address, Key("address").change_error());
    v(Rulesets, Key("rulesets"));
  }
};
struct Section {
  static constexpr std::string_view kYamlType = "test.Section";
  Engine E;
  std::string Remote;
  std::string Hidden;
  template <class V> void visit(V& v) {
    // Inlining adds no path segment: the engine's port is declared as "firewall.port", with
    // nothing in between for E.
    v(E, Inline());
    v(Remote, Key("remote_address").live());  // same class as inherited: no entry
    // A "-" key is skipped before it is classified, so no path for Hidden appears in the index.
    v(Hidden, Key("-"));
  }
};
struct Root {
  static constexpr std::string_view kYamlType = "test.Root";
  Section Fw;
  std::vector<std::string> Domains;
  std::map<std::string, Git> Mirrors;
  int Other = 0;
  template <class V> void visit(V& v) {
    v(Fw, Key("firewall").live());
    v(Domains, Key("domains").live().change_event());
    v(Mirrors, Key("mirrors").live());
    // Inherits restart from the root and so gets no entry; lookups of "other" fall back to
    // Default.
    v(Other, Key("other"));
  }
};

TEST(ReloadIndex, DeclaredPathsAndClasses) {
  auto idx = Of<Root>();
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->Default, "restart");
  EXPECT_EQ(idx->Live, (std::vector<std::string>{"domains", "firewall", "mirrors"}));
  EXPECT_EQ(idx->Restart, (std::vector<std::string>{"firewall.rulesets[].git"}));
  EXPECT_EQ(idx->Refused, (std::vector<std::string>{"firewall.address", "firewall.port"}));
  // nlohmann::json sorts object keys by default, so "refused" comes before "restart" although
  // json() assigns them the other way round.
  EXPECT_EQ(idx->json(),
            R"({"default":"restart","live":["domains","firewall","mirrors"],)"
            R"("refused":["firewall.address","firewall.port"],"restart":["firewall.rulesets[].git"]})");

  // The paths probe the matching rules: "firewall.portal" must not be caught by "firewall.port"
  // and falls back to "firewall", while "firewalls" matches nothing and gets the default.
  struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"firewall.rulesets[3].git.url", "restart"},
      {"firewall.rulesets[3].name", "live"},
      {"firewall.port", "refused"},
      {"firewall.portal", "live"},
      {"domains[0]", "live"},
      {"mirrors[x].url", "live"},
      {"other", "restart"},
      {"", "restart"},
      {"firewalls", "restart"},
  };
  for (const auto& c : cases) EXPECT_EQ(idx->Class(c.path), c.want) << c.path;
}

// Both lists hold "a" with equal length, so only the search order decides.
TEST(ReloadIndex, EarlierListWinsForTheSamePath) {
  Index idx;
  idx.Live = {"a"};
  idx.Refused = {"a"};
  EXPECT_EQ(idx.Class("a.b"), "live");
}

struct Contradiction {
  static constexpr std::string_view kYamlType = "test.Contradiction";
  int X = 0;
  template <class V> void visit(V& v) { v(X, Key("x").change_error().live()); }
};
struct BadClass {
  static constexpr std::string_view kYamlType = "test.BadClass";
  int X = 0;
  template <class V> void visit(V& v) {
    Field f = Key("x");
    // A value that is neither inherit, live nor restart drives field_class into its default
    // branch, which reports it as "7".
    f.reload_class = static_cast<config::Reload>(7);
    v(X, f);
  }
};
struct InlineClass {
  static constexpr std::string_view kYamlType = "test.InlineClass";
  Git G;
  // The inlined field declares live while the root passes down restart. With no key to print, the
  // error names it by position, "#1".
  template <class V> void visit(V& v) { v(G, Inline().live()); }
};
struct NoName {
  static constexpr std::string_view kYamlType = "test.NoName";
  int X = 0;
  int Y = 0;
  template <class V> void visit(V& v) {
    v(X, Key("x"));
    v(Y, Key(""));
  }
};
struct Tree {
  static constexpr std::string_view kYamlType = "test.Tree";
  std::vector<Tree> Children;
  // The walk goes through the vector back to Tree, finds it already in the chain of enclosing
  // types and stops with an error instead of recursing forever.
  template <class V> void visit(V& v) { v(Children, Key("children")); }
};
struct Siblings {  // one type in two sibling fields is fine
  static constexpr std::string_view kYamlType = "test.Siblings";
  Git A, B;
  template <class V> void visit(V& v) {
    v(A, Key("a"));
    v(B, Key("b").live());
  }
};

TEST(ReloadIndex, DeclarationFaults) {
  struct {
    Result<Index> got;
    std::string want;
  } cases[] = {
      {Of<Contradiction>(),
       "reload: test.Contradiction.x has change:\"error\" and reload:\"live\", which contradict each other"},
      {Of<BadClass>(),
       "reload: test.BadClass.x has reload:\"7\", which is not \"live\" or \"restart\" (change:\"error\" is what "
       "refuses)"},
      {Of<InlineClass>(), "reload: test.InlineClass.#1 is inlined, so its class belongs on its fields"},
      {Of<NoName>(), "reload: test.NoName.#2 has no yaml name: give it one, or tag an embedded struct inline"},
      {Of<Tree>(), "reload: type test.Tree contains itself"},
      {Of<int>(), "reload: want a struct, got int"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // The chain is copied for each field, so Git seen under "a" is not in the chain when "b" is
  // walked. Only "b" differs from the inherited restart and is listed.
  auto s = Of<Siblings>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Live, (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace harbell::reload
