#include "sentrel/configreport/configreport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace harbell::sentrel::configreport {
namespace {

using config::Key;

struct Route {
  static constexpr std::string_view kYamlType = "test.Route";
  std::string Host;
  template <class V>
  void visit(V& v) {
    v(Host, Key("host").omitempty());
  }
};

struct Registry {
  static constexpr std::string_view kYamlType = "test.Registry";
  std::string Name;
  std::string RemoteURL;
  std::vector<Route> Routes;
  template <class V>
  void visit(V& v) {
    v(Name, Key("name"));
    v(RemoteURL, Key("remote_url").field("RemoteURL"));
    v(Routes, Key("routes"));
  }
};

struct Ruleset {
  static constexpr std::string_view kYamlType = "test.Ruleset";
  std::string Path;
  template <class V>
  void visit(V& v) {
    v(Path, Key("path"));
  }
};

struct Upstream {
  static constexpr std::string_view kYamlType = "test.Upstream";
  std::string URL;
  int Timeout = 0;
  template <class V>
  void visit(V& v) {
    v(URL, Key("url").field("URL"));
    v(Timeout, Key("timeout"));
  }
};

struct Webhook {
  static constexpr std::string_view kYamlType = "test.Webhook";
  std::map<std::string, std::string> Headers;
  template <class V>
  void visit(V& v) {
    v(Headers, Key("headers").secret());
  }
};

struct FirewallConfig {
  static constexpr std::string_view kYamlType = "test.FirewallConfig";
  int Port = 8080;
  std::string LogLevel = "info";
  Upstream Up;
  Webhook Hook;
  std::vector<Registry> Registries;
  std::vector<Ruleset> Rulesets;
  template <class V>
  void visit(V& v) {
    v(Port, Key("port").change_error());
    v(LogLevel, Key("log_level"));
    v(Up, Key("upstream").field("Upstream").change_error());
    v(Hook, Key("webhook"));
    v(Registries, Key("registries"));
    v(Rulesets, Key("rulesets"));
  }
};

std::vector<std::string> paths(const std::vector<Change>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Path + "|" + c.YAMLPath + "|" + c.OldValue + "|" + c.NewValue + "|" + c.Action);
  return out;
}

TEST(ConfigReportTest, CompareInMemberNameOrderWithActions) {
  FirewallConfig a, b;
  b.Port = 8081;
  b.LogLevel = "debug";
  auto cs = *Compare(a, b);
  EXPECT_EQ(paths(cs), (std::vector<std::string>{"LogLevel|log_level|info|debug|", "Port|port|8080|8081|error"}));

  FirewallConfig c;
  c.Up.URL = "http://u";
  c.Up.Timeout = 5;
  EXPECT_EQ(paths(*Compare(a, c)), (std::vector<std::string>{"Upstream|upstream|{URL: Timeout:0}|{URL:http://u Timeout:5}|error"}));

  FirewallConfig d;
  d.Hook.Headers = {{"Authorization", "secret-value"}};
  auto hs = *Compare(a, d);
  EXPECT_EQ(paths(hs), (std::vector<std::string>{"Webhook.Headers|webhook.headers|[unset]|[redacted]|"}));
}

TEST(ConfigReportTest, NamedAndPositionalLists) {
  FirewallConfig a;
  a.Registries = {{"A", "http://a", {}}, {"B", "http://b", {}}, {"C", "http://c", {}}};
  a.Rulesets = {{"x.yaml"}, {"y.yaml"}};
  FirewallConfig reordered = a;
  std::swap(reordered.Registries[0], reordered.Registries[2]);
  EXPECT_EQ(paths(*Compare(a, reordered)), (std::vector<std::string>{"Registries|registries|[A B C]|[C B A]|"}));

  FirewallConfig removed = a;
  removed.Registries.erase(removed.Registries.begin());
  EXPECT_EQ(paths(*Compare(a, removed)), (std::vector<std::string>{"Registries|registries|[A B C]|[B C]|"}));

  FirewallConfig shorter = a;
  shorter.Rulesets.pop_back();
  EXPECT_EQ(paths(*Compare(a, shorter)), (std::vector<std::string>{"Rulesets[1]|rulesets[1]|{Path:y.yaml}|[removed]|"}));

  FirewallConfig dup = a;
  dup.Registries = {{"A", "http://a", {}}, {"A", "http://z", {}}};
  a.Registries = {{"A", "http://a", {}}, {"A", "http://b", {}}};
  EXPECT_EQ(paths(*Compare(a, dup)), (std::vector<std::string>{"Registries[1].RemoteURL|registries[1].remote_url|http://b|http://z|"}));
}

TEST(ConfigReportTest, LinesGroupChangedSettingsBySection) {
  FirewallConfig def;
  EXPECT_EQ(Lines("firewall", def, def), (std::vector<std::vector<std::string>>{{"section", "firewall"}}));
  FirewallConfig v;
  v.Port = 8081;
  v.Registries = {{"A", "http://a", {{"h1"}}}, {"B", "", {}}};
  v.Hook.Headers = {{"k", "v"}};
  auto ls = Lines("firewall", def, v);
  EXPECT_EQ(ls, (std::vector<std::vector<std::string>>{
                    {"section", "firewall", "port", "8081", "webhook.headers", "[redacted]"},
                    {"section", "firewall.registries[0]", "name", "A", "remote_url", "http://a", "routes[0].host", "h1"},
                    {"section", "firewall.registries[1]", "name", "B"},
                }));
}

TEST(ConfigReportTest, URLsLoseTheirSecrets) {
  FirewallConfig def;
  FirewallConfig v;
  v.Registries = {{"A", "https://u:pw@a.example/r?token=t1&x=1", {}}};
  v.Up.URL = "http://hook.example/purge?key=k1";
  auto ls = Lines("firewall", def, v);
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0], (std::vector<std::string>{"section", "firewall", "upstream.url", "http://hook.example/purge?key="}));
  EXPECT_EQ(ls[1], (std::vector<std::string>{"section", "firewall.registries[0]", "name", "A", "remote_url",
                                             "https://u:xxxxx@a.example/r?token=&x=1"}));
  FirewallConfig c = def;
  c.Up.URL = "http://h/?sig=s1";
  EXPECT_EQ(paths(*Compare(def, c)), (std::vector<std::string>{"Upstream|upstream|{URL: Timeout:0}|{URL:http://h/?sig= Timeout:0}|error"}));
}

TEST(ConfigReportTest, RestartRequiredError) {
  RestartRequiredError e{{"port", "upstream"}, {"rules"}};
  EXPECT_EQ(e.Error(), "configuration changes not allowed for fields: [port upstream]; remote ruleset sources [\"rules\"] changed, which needs a restart");
  EXPECT_EQ(RestartRequiredError{}.Error(), "");
  EXPECT_EQ((RestartRequiredError{{}, {"a"}}).Error(), "remote ruleset sources [\"a\"] changed, which needs a restart");
}

TEST(ConfigReportTest, RevisionNamesTheBuild) {
  std::string r = Revision();
  const char* src = std::getenv("HARBELL_SOURCE_DIR");
  if (src == nullptr || !std::filesystem::exists(std::string(src) + "/.git")) {
    EXPECT_EQ(r, "");  // a build without version control knows no revision
    return;
  }
  // Built from a git checkout: a 40-digit commit, maybe "-dirty".
  ASSERT_GE(r.size(), 40u);
  EXPECT_EQ(r.substr(0, 40).find_first_not_of("0123456789abcdef"), std::string::npos) << r;
  EXPECT_TRUE(r.size() == 40 || r.substr(40) == "-dirty") << r;
}

}  // namespace
}  // namespace harbell::sentrel::configreport
