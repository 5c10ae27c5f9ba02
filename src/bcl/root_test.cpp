// The root program: its routing tables, service paths and hand-overs as
// rendered for representative generations, checked in every variant.
#include <fnmatch.h>
#include <gmock/gmock.h>

#include "src/bcl/bcl_fixture.h"

namespace harbell::bcl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace harbell::bcl::testing;

// The label is built from the name and has to agree with the entries of kLabels, which check_root
// hands to the checker.
BCLGroup group(std::string name) {
  BCLGroup g;
  g.Name = name;
  g.Label = "label_" + name;
  g.Main = "main.bcl";
  return g;
}

// Registries npm (host and host-plus-ecosystem routes), pypi (an ecosystem
// route and the empty-Host route), go (the default), and a user program.
RootBCLData full_root() {
  // The order of the groups matters to the tests: npm stands before pypi so that it wins the
  // remote host they share, and other tests edit groups by index, with npm at 0 and the default,
  // go, at 2.
  RootBCLData d;
  BCLGroup npm = group("npm");
  npm.Routes = {{"npm.*", "glob"}};
  // Two package types share one host pattern, so the table built from this needs both parts in its
  // key, such as "yarn pkgs.example.com".
  npm.HostPackageTypeRoutes = {{"npm", "*.example.com"}, {"yarn", "*.example.com"}};
  npm.RemoteHosts = {"registry.npmjs.org", "mirror.example.com"};
  BCLGroup pypi = group("pypi");
  pypi.PackageTypes = {"pypi"};
  pypi.Routes = {{"", "exact"}, {"*.example.com", "glob"}};
  pypi.RemoteHosts = {"pypi.org", "mirror.example.com"};
  BCLGroup go = group("go");
  go.Default = true;
  go.RemoteHosts = {"proxy.golang.org"};
  BCLGroup mine = group("mine");
  mine.Custom = true;
  // A user program's route covers host and path in one pattern, with a space between them.
  mine.Routes = {{"npm.example.com /api/*", "glob"}};
  d.BCLGroups = {npm, pypi, go, mine};
  d.ACMEPort = 8402;
  d.PackageRerouteEnabled = true;
  d.Classify = true;
  d.HostPackageTypeRouting = true;
  d.PackageTypeRouting = true;
  d.PurgeAllow = {"10.0.0.0/8", "192.168.1.7/32", "fd00::/64"};
  d.ExtraIncludes = {"extra_root_0.bcl"};
  d.NotReadyFile = "/work/tmp/not-ready";
  d.HasBCLRoutes = true;
  return d;
}

// Listed in the order of the groups in full_root(), because the golden test compares the checked
// program's labels with this list, order included.
const std::vector<std::string> kLabels = {"label_npm", "label_pypi", "label_go", "label_mine"};

// The included programs are written beside root.bcl so that its include lines can be resolved,
// whether or not the variant uses them. The name extra_root_0.bcl must match the entry in
// ExtraIncludes.
Result<bclcheck::CheckedProgram> check_root(const std::string& text) {
  ProgramDir dir;
  dir.write("root.bcl", text);
  dir.write("classify.bcl", kClassifyStandIn);
  dir.write("extra_root_0.bcl", "sub bcl_recv {\n}\n");
  return dir.check("root.bcl", kLabels);
}

// One rule set of the program: kind, pattern, result, in order.
struct Rule {
  // Pattern and result hold the text after escapes are removed, which is the form first_match()
  // expects.
  std::string kind, pattern, result;
};

std::vector<Rule> ruleset(const std::string& program, const std::string& name) {
  // Starting the search at "new " keeps a short name from matching inside a longer one: "routes"
  // is not found in "glob_routes".
  std::string open = "new " + name + " = rewrite.ruleset({\"";
  size_t at = program.find(open);
  EXPECT_NE(at, std::string::npos) << name;
  // The expectation above records the failure but carries on, so the function has to leave here
  // before it uses the missing position.
  if (at == std::string::npos) return {};
  size_t end = program.find("\"}", at + open.size());
  std::vector<Rule> rules;
  for (const auto& line : split(program.substr(at + open.size(), end - at - open.size()), "\n")) {
    if (trim(line).empty()) continue;
    Rule r;
    size_t sp = line.find(' ');
    r.kind = line.substr(0, sp);
    std::vector<std::string> parts;
    // Collects the quoted strings of one line. A backslash is dropped and the character after it
    // kept, so \" does not end the string: a\"b\\c is read as a"b\c. The inner loop moves the same
    // index and stops on the closing quote, which the outer step then passes.
    for (size_t i = sp; i < line.size(); ++i) {
      if (line[i] != '"') continue;
      std::string part;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        part.push_back(line[i]);
      }
      parts.push_back(part);
    }
    // A rule is made of exactly two strings, pattern and result. Any other line fails the test and
    // is left out of the list.
    EXPECT_EQ(parts.size(), 2u) << line;
    if (parts.size() != 2) continue;
    r.pattern = parts[0];
    r.result = parts[1];
    rules.push_back(r);
  }
  return rules;
}

// First match wins; globs read as shell globs.
std::string first_match(const std::vector<Rule>& rules, const std::string& key) {
  for (const auto& r : rules) {
    bool hit = r.kind == "exact" ? key == r.pattern : fnmatch(r.pattern.c_str(), key.c_str(), FNM_NOESCAPE) == 0;
    if (hit) return r.result;
  }
  // Differs from the empty result of a table's closing rule, so a table lacking that rule shows up
  // in the comparison.
  return "<none>";
}

TEST(RootProgramTest, GoldenGenerations) {
  // Default data with no groups must still render a program that passes the checker, and that
  // program refers to no labels.
  RootBCLData empty;
  std::string text = render("root.bcl.tpl", tmpl::reflect(empty));
  expect_golden("root_empty.bcl", text);
  auto checked = check_root(text);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_TRUE(checked->labels.empty());

  text = render("root.bcl.tpl", tmpl::reflect(full_root()));
  expect_golden("root_full.bcl", text);
  checked = check_root(text);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(checked->labels, kLabels);
  // The purge list in canonical prefix form, loopback first.
  EXPECT_THAT(text, HasSubstr("acl purgers {\n  \"127.0.0.1\";\n  \"::1\";\n  \"10.0.0.0\"/8;\n"
                              "  \"192.168.1.7\"/32;\n  \"fd00::\"/64;\n}\n"));
}

TEST(RootProgramTest, EveryVariantPassesTheChecker) {
  // All features on, each one off alone, all off.
  for (int bits : {0, 1, 2, 4, 8, 16, 32, 63}) {
    RootBCLData d = full_root();
    if (bits & 1) d.ACMEPort = 0;
    if (bits & 2) d.PackageRerouteEnabled = false;
    if (bits & 4) d.Classify = d.HostPackageTypeRouting = false;
    if (bits & 8) d.PackageTypeRouting = false;
    if (bits & 16) {
      d.HasBCLRoutes = false;
      d.ExtraIncludes.clear();
    }
    if (bits & 32) {
      d.NotReadyFile.clear();
      d.PurgeAllow.clear();
      // Index 2 is go, the only default group, so this variant has no default route.
      d.BCLGroups[2].Default = false;
    }
    if (!d.HostPackageTypeRouting && !d.PackageTypeRouting) d.Classify = false;
    std::string text = render("root.bcl.tpl", tmpl::reflect(d));
    auto checked = check_root(text);
    EXPECT_TRUE(checked) << "variant " << bits << ": " << checked.error().message();
    // Comparing presence with the flag tests both directions: the text must appear when the
    // feature is on and be absent when it is off.
    EXPECT_EQ(text.find("include \"classify.bcl\"") != std::string::npos, d.Classify) << bits;
    EXPECT_EQ(text.find("acme_challenge") != std::string::npos, d.ACMEPort != 0) << bits;
    EXPECT_EQ(text.find("remote_routes") != std::string::npos, d.PackageRerouteEnabled) << bits;
    // Switching this feature off does not just remove the routes; the program then carries a
    // message saying so.
    EXPECT_EQ(text.find("package-reroute is disabled") != std::string::npos, !d.PackageRerouteEnabled) << bits;
  }
}

TEST(RootProgramTest, RoutingTablesInOrder) {
  std::string text = render("root.bcl.tpl", tmpl::reflect(full_root()));
  auto routes = ruleset(text, "routes");
  auto globs = ruleset(text, "glob_routes");
  auto host_types = ruleset(text, "host_package_type_routes");
  auto types = ruleset(text, "package_type_routes");
  auto custom = ruleset(text, "custom_routes");
  auto remotes = ruleset(text, "remote_routes");
  // Each table closes with a catch-all rule that gives the empty string, so a lookup without a
  // match yields "" for the next routing step to test.
  for (const auto* rules : {&routes, &globs, &host_types, &types, &custom, &remotes}) {
    ASSERT_FALSE(rules->empty());
    EXPECT_EQ(rules->back().kind, "glob");
    EXPECT_EQ(rules->back().pattern, "*");
    EXPECT_EQ(rules->back().result, "");
  }
  // The user program takes no part in the name rules.
  ASSERT_EQ(routes.size(), 7u);
  // The bracket requires a dot or colon right after the name. That admits npm.example.com and
  // npm:8080 but keeps npmjs.example.com out; the bare name is left to the exact rule that
  // follows.
  EXPECT_EQ(routes[0].pattern, "npm[.:]*");
  EXPECT_EQ(routes[1].kind, "exact");

  struct Case {
    const std::vector<Rule>* rules;
    std::string key, want;
  } cases[] = {
      {&routes, "npm", "npm"},
      {&routes, "npm.example.com", "npm"},
      {&routes, "npm:8080", "npm"},
      {&routes, "npmjs.example.com", ""},
      {&routes, "go", "go"},
      {&globs, "npm.corp", "npm"},
      // Both npm and pypi have rules that match: the group listed first wins.
      {&host_types, "npm pkgs.example.com", "npm"},
      {&host_types, "yarn pkgs.example.com", "npm"},
      {&host_types, "pypi pkgs.example.com", ""},
      {&globs, "pkgs.example.com", "pypi"},
      // The empty pattern matches only an empty Host header.
      {&globs, "", "pypi"},
      {&types, "pypi", "pypi"},
      {&types, "npm", ""},
      {&custom, "npm.example.com /api/v1", "mine"},
      {&custom, "npm.example.com /other", ""},
      // Remote hosts: a host two registries share goes to the first.
      {&remotes, "mirror.example.com", "npm"},
      {&remotes, "pypi.org", "pypi"},
      {&remotes, "unknown.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_match(*c.rules, c.key), c.want) << c.key;

  // hb_route's order: user routes, names, package type with host, host
  // globs, package type, the default.
  size_t custom_at = text.find("custom_routes.rewrite(");
  size_t names_at = text.find("routes.rewrite(req.http.HB-Route-Host)");
  size_t host_type_at = text.find("host_package_type_routes.rewrite(");
  size_t glob_at = text.find("glob_routes.rewrite(");
  size_t hosted_at = text.find("call hb_route_hosted;");
  // The leading space keeps the search from stopping inside host_package_type_routes, which ends
  // in the same words and comes earlier.
  size_t type_at = text.find(" package_type_routes.rewrite(");
  size_t default_at = text.find("set req.http.HB-Route = \"go\";");
  EXPECT_LT(custom_at, names_at);
  EXPECT_LT(names_at, host_type_at);
  EXPECT_LT(host_type_at, glob_at);
  EXPECT_LT(glob_at, hosted_at);
  EXPECT_LT(hosted_at, type_at);
  EXPECT_LT(type_at, default_at);
}

// The root program matches a lower-cased Host, so every table holds its
// host patterns and the names a Host may begin with in lower case; the
// results keep the configured name.
TEST(RootProgramTest, HostPatternsInLowerCase) {
  RootBCLData d;
  BCLGroup npm = group("Npm");
  npm.Routes = {{"NPM.Corp.example", "glob"}};
  npm.HostPackageTypeRoutes = {{"npm", "*.JS.example"}};
  d.BCLGroups = {npm};
  d.Classify = d.HostPackageTypeRouting = true;
  std::string text = render("root.bcl.tpl", tmpl::reflect(d));
  struct Case {
    // Keys are written in lower case, as the program looks them up, and results as configured:
    // "*.JS.example" has to match "npm a.js.example" and return "Npm". In host_routes the key
    // begins with a configured name, so only its host part is lowered. The plain glob route adds
    // nothing to that table, hence the empty last result.
    std::string table, key, want;
  } cases[] = {
      {"routes", "npm", "Npm"},
      {"routes", "npm.example", "Npm"},
      {"glob_routes", "npm.corp.example", "Npm"},
      {"host_package_type_routes", "npm a.js.example", "Npm"},
      // The registries of a host, by name and host.
      {"host_routes", "Npm a.js.example", "Npm"},
      {"host_routes", "Npm npm.corp.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_match(ruleset(text, c.table), c.key), c.want) << c.table << " " << c.key;
}

TEST(RootProgramTest, RouteClassificationExpressions) {
  std::string text = render("root.bcl.tpl", tmpl::reflect(full_root()));
  // The pattern and its replacement are taken from the rendered program itself, so the cases below
  // run the expressions that the template really produces.
  auto seg = literals_on_line(text, "set req.http.HB-Route-Redirectz = regsub(req.url");
  ASSERT_EQ(seg.size(), 2u);
  auto ptype = literals_on_line(text, "set req.http.HB-Route-Package-Type = regsub(");
  ASSERT_EQ(ptype.size(), 2u);
  Regex first_segment(seg[0]);
  Regex type(ptype[0]);
  Regex semicolon("%3B");
  Regex equals("%3D");
  struct Case {
    std::string url, want;
  } cases[] = {
      {"/redirectz;ptype=pypi;cttl=1h/https/files.example/a.whl", "pypi"},
      {"/redirectz%3Bptype%3Dpypi%3Bcttl%3D1h/https/files.example/a.whl", "pypi"},
      {"/redirectz;ptype=npm;ptype=cargo/https/h/x", "cargo"},
      {"/redirectz;ptype=npm?x=1", "npm"},
  };
  for (const auto& c : cases) {
    // Same order as a request takes: cut the URL to its first segment, decode %3B and %3D, then
    // pick out the type. Encoded separators therefore work like plain ones. When ptype is repeated
    // the last one wins, so npm followed by cargo gives cargo.
    std::string s = first_segment.sub(c.url, seg[1]);
    s = equals.sub(semicolon.sub(s, ";", true), "=", true);
    EXPECT_EQ(type.sub(s, ptype[1]), c.want) << c.url;
  }
  // This is a copy of the program's expression. The next check ties it to the rendered text, so
  // changing the template means changing both.
  auto reroute = Regex("^/package-reroute(\\?|$)");
  EXPECT_THAT(text, HasSubstr("if (req.url ~ \"^/package-reroute(\\?|$)\") {"));
  EXPECT_TRUE(reroute.match("/package-reroute"));
  EXPECT_TRUE(reroute.match("/package-reroute?url=x"));
  EXPECT_FALSE(reroute.match("/package-rerouted"));
}

TEST(RootProgramTest, ConfigurationValuesCannotChangeTheProgram) {
  // Each edit plants a value that would end its string, line or identifier early if it were copied
  // as is. Rendering has to fail for these, so no program text comes out.
  struct Case {
    const char* name;
    std::function<void(RootBCLData&)> edit;
  } cases[] = {
      {"glob ending the rule set", [](RootBCLData& d) { d.BCLGroups[0].Routes = {{"a\"}); sub x {", "glob"}}; }},
      {"glob with a line break", [](RootBCLData& d) { d.BCLGroups[0].Routes = {{"a\nglob \"*\" \"pypi\"", "glob"}}; }},
      {"name that is no identifier", [](RootBCLData& d) { d.BCLGroups[0].Label = "label_x)); }"; }},
      {"purge entry that is no prefix", [](RootBCLData& d) { d.PurgeAllow = {"1.2.3.4\"; }"}; }},
  };
  for (const auto& c : cases) {
    RootBCLData d = full_root();
    c.edit(d);
    // Parsing is checked separately, so that a failure afterwards can only come from rendering the
    // edited data and not from the template.
    auto t = tmpl::Template::parse("root.bcl.tpl", *template_file("templates/root.bcl.tpl"), bclFuncs());
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->render(tmpl::reflect(d))) << c.name;
  }
  // A quote inside a glob is escaped and stays one rule.
  RootBCLData d = full_root();
  // Follows one value both ways: a"b\c is rendered as a\"b\\c, ruleset() turns it back, and
  // first_match() then matches it literally.
  d.BCLGroups[0].Routes = {{"a\"b\\c", "glob"}};
  std::string text = render("root.bcl.tpl", tmpl::reflect(d));
  EXPECT_THAT(text, HasSubstr("glob \"a\\\"b\\\\c\" \"npm\"\n"));
  auto checked = check_root(text);
  EXPECT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(first_match(ruleset(text, "glob_routes"), "a\"b\\c"), "npm");
}

}  // namespace
}  // namespace harbell::bcl
