// Faults that let one client's, tenant's or registry's answer reach
// another, that let a link anyone can write steer the cache, or that make
// the root program and a registry program disagree about a request. Each
// is checked against the rendered files: the patterns and rule sets they
// carry are run, and every rendered variant must pass the checker.
#include <gmock/gmock.h>

#include <regex>

#include "src/bcl/bcl_fixture.h"

namespace harbell::bcl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace harbell::bcl::testing;

config::Config load(const std::string& yaml) {
  config::Config cfg = config::newDefaultConfig();
  auto s = config::decodeConfigYAML(yaml, cfg);
  EXPECT_TRUE(s) << s.error().message();
  return cfg;
}

// The text of `sub NAME { ... }` in a rendered file, up to the closing
// brace at the start of a line.
std::string sub_text(const std::string& text, const std::string& name) {
  size_t at = text.find("\nsub " + name + " {");
  EXPECT_NE(at, std::string::npos) << "no sub " << name;
  if (at == std::string::npos) return "";
  size_t end = text.find("\n}\n", at);
  return text.substr(at + 1, end == std::string::npos ? std::string::npos : end + 2 - at);
}

// One rule of a rule set written in classify.bcl.
struct Rule {
  std::string pattern;
  std::string result;
};

// The regex rules of the rule set created as `new NAME = rewrite.ruleset(...)`.
std::vector<Rule> ruleset(const std::string& text, const std::string& name) {
  size_t at = text.find("new " + name + " = rewrite.ruleset({\"");
  EXPECT_NE(at, std::string::npos) << name;
  size_t end = text.find("\"});", at);
  std::vector<Rule> out;
  for (const auto& line : split(text.substr(at, end - at), "\n")) {
    if (!starts_with(line, "regex \"")) continue;
    // regex "PATTERN" "RESULT"; the patterns hold no escaped quotes.
    size_t p_end = line.find("\" \"", 7);
    EXPECT_NE(p_end, std::string::npos) << line;
    out.push_back({line.substr(7, p_end - 7), line.substr(p_end + 3, line.size() - p_end - 4)});
  }
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// `.rewrite(x, mode = ONLY_MATCHING)`: the result of the first rule that
// matches, "" when none does.
std::string only_matching(const std::vector<Rule>& rules, const std::string& s) {
  for (const auto& r : rules) {
    if (Regex(r.pattern).match(s)) return r.result;
  }
  return "";
}

// `.rewrite(x)`: the first matching rule's result put in place of the part
// of x it matched.
std::string substituted(const std::vector<Rule>& rules, const std::string& s) {
  for (const auto& r : rules) {
    Regex re(r.pattern);
    if (re.match(s)) return re.sub(s, r.result);
  }
  return "";
}

// The path a program classifies: the regsub steps written on the lines that
// hold `marker` (in order), applied to the URL.
std::string derive_path(const std::string& text, const std::vector<std::string>& markers, std::string url) {
  for (const auto& m : markers) {
    auto lits = literals_on_line(text, m);
    EXPECT_EQ(lits.size(), 2u) << m;
    if (lits.size() != 2) return url;
    url = Regex(lits[0]).sub(url, lits[1], m.find("regsuball") != std::string::npos);
  }
  return url;
}

TEST(ClassifyAgreementTest, RootAndRegistryGiveOneTypePerPath) {
  RootBCLData d;
  d.Classify = true;
  d.PackageTypeRouting = true;
  BCLGroup g;
  g.Name = "npm";
  g.Label = "label_npm";
  g.PackageTypes = {"npm"};
  d.BCLGroups = {g};
  std::string root = render("root.bcl.tpl", tmpl::reflect(d));
  std::string artifacts = static_file("artifacts.bcl");
  std::string pipeline = static_file("pipeline.bcl");
  std::string classify = static_file("classify.bcl");

  // Both programs ask each rule set in the one form whose result is the
  // package type alone.
  std::regex call(R"((hb_accept_headers|hb_user_agents|hb_urls)\.rewrite\(([^()]*)\))");
  for (const auto* text : {&root, &artifacts}) {
    int calls = 0;
    for (auto it = std::sregex_iterator(text->begin(), text->end(), call); it != std::sregex_iterator(); ++it) {
      ++calls;
      EXPECT_THAT((*it)[2].str(), ::testing::EndsWith(", mode = ONLY_MATCHING")) << (*it)[0].str();
    }
    EXPECT_EQ(calls, 3);
  }

  auto urls = ruleset(classify, "hb_urls");
  const std::vector<std::string> root_steps = {"set req.http.HB-Route-Path = regsub(req.url,",
                                               "set req.http.HB-Route-Path = regsuball(req.http.HB-Route-Path, \";",
                                               "set req.http.HB-Route-Path = regsuball(req.http.HB-Route-Path, \"%"};
  const std::vector<std::string> registry_steps = {
      "set req.http.HB-File-Path = regsub(req.http.HB-URL,",
      "set req.http.HB-File-Path = regsuball(req.http.HB-File-Path, \";",
      "set req.http.HB-File-Path = regsuball(req.http.HB-File-Path, \"%"};
  struct Case {
    const char* url;
    const char* type;
  } cases[] = {
      {"/v2/library/alpine/manifests/3.19", "oci"},
      {"/team/v2/alpine/blobs/sha256:ab", "oci"},
      {"/api/npm/npm-remote/lodash", "npm"},
      {"/mirror/npm/lodash/-/lodash-4.17.21.tgz?cache=1", "npm"},
      {"/simple/pypi/requests/", "pypi"},
      {"/api/pypi/pypi-remote/simple/requests/", "pypi"},
      {"/golang.org/x/text/@v/v0.14.0.zip", "go"},
      {"/golang.org/x/text/@v/list", "go"},
      {"/sumdb/sum.golang.org/lookup/golang.org/x/text@v0.14.0", "go"},
      {"/org/repo.git/info/refs?service=git-upload-pack", "git"},
      {"/org/repo.git/info/lfs/objects/batch", "git-lfs"},
      {"/debian/dists/bookworm/InRelease", "deb"},
      {"/centos/9/BaseOS/x86_64/os/repodata/repomd.xml", "rpm"},
      {"/conda-forge/linux-64/repodata.json", "conda"},
      {"/libs-release/org/acme/lib/1.0/lib-1.0.jar", "maven"},
      {"/v3/index.json", "nuget"},
      {"/charts/index.yaml", "helm"},
      {"/p2/acme/lib.json", "php"},
      {"/api/v3/collections/acme/tools/", "ansible"},
      {"/repos/acme/tool/git/blobs/0123456789abcdef0123456789abcdef01234567", "github"},
      {"/acme/model/resolve/main/config.json", "huggingface"},
      {"/ui/packages", "jfrog-ui"},
      {"/files;v=1/npm%2Flodash", "npm"},
      {"/nothing/known/here", ""},
  };
  int differs_when_substituted = 0;
  for (const auto& c : cases) {
    std::string root_path = derive_path(root, root_steps, c.url);
    std::string registry_path = derive_path(pipeline, registry_steps, c.url);
    std::string at_root = only_matching(urls, root_path);
    std::string at_registry = only_matching(urls, registry_path);
    EXPECT_EQ(at_root, c.type) << c.url << " at the root, path " << root_path;
    EXPECT_EQ(at_registry, c.type) << c.url << " at the registry, path " << registry_path;
    if (substituted(urls, root_path) != at_registry) ++differs_when_substituted;
  }
  // Without the mode the root would route most of these by a text that is
  // no package type at all.
  EXPECT_GT(differs_when_substituted, 0);

  // The header rule sets are asked the same way; Accept and User-Agent
  // values hold more than the part a rule matches.
  auto agents = ruleset(classify, "hb_user_agents");
  EXPECT_EQ(only_matching(agents, "npm/10.2.4 node/v20.11.0 linux x64"), "npm");
  EXPECT_EQ(only_matching(agents, "huggingface_hub/0.20.3; python/3.11"), "huggingface");
  EXPECT_NE(substituted(agents, "huggingface_hub/0.20.3; python/3.11"), "huggingface");
  auto accept = ruleset(classify, "hb_accept_headers");
  EXPECT_EQ(only_matching(accept, "application/vnd.oci.image.index.v1+json, */*"), "oci");
  EXPECT_NE(substituted(accept, "application/vnd.oci.image.index.v1+json, */*"), "oci");
}

struct Rendered {
  std::string registry, remotes;
};

std::vector<Rendered> render_registries(const config::Config& cfg) {
  std::vector<Rendered> out;
  for (auto r : cfg.VirtualRegistry.Registries) {
    auto group = newRegistryRemoteGroup(r, cfg);
    EXPECT_TRUE(group) << group.error().message();
    if (!group) continue;
    if (r.BaseURL.empty()) r.BaseURL = cfg.VirtualRegistry.BaseURL;
    RegistryInfo info = newRegistryInfo(r, cfg.VirtualRegistry.Redirects, cfg.VirtualRegistry.PackageReroute.Enabled);
    out.push_back({render("registry.bcl.tpl", tmpl::reflect(info)), render("remotes.bcl.tpl", tmpl::reflect(*group))});
  }
  return out;
}

Result<bclcheck::CheckedProgram> check_registry(const Rendered& r) {
  ProgramDir dir;
  dir.write("main.bcl",
            "bcl 4.1;\nbackend default none;\ninclude \"stand_ins.bcl\";\ninclude \"remotes.bcl\";\n"
            "include \"registry.bcl\";\ninclude \"redirects.bcl\";\ninclude \"pipeline.bcl\";\n");
  dir.write("stand_ins.bcl", kRegistryStandIns);
  dir.write("remotes.bcl", r.remotes);
  dir.write("registry.bcl", r.registry);
  dir.write("redirects.bcl", static_file("redirects.bcl"));
  dir.write("pipeline.bcl", static_file("pipeline.bcl"));
  return dir.check("main.bcl");
}

TEST(CacheKeyTest, UpstreamHostTakenFromTheClientKeysTheObject) {
  auto cfg = load(R"(virtual_registry:
  registries:
    - name: plain
      remotes: [{url: 'https://a.example'}, {url: 'https://b.example'}]
    - name: tenants
      remotes: [{url: 'https://a.example'}, {url: 'https://files.example', preserve_subdomain: true}]
    - name: hosts
      remotes: [{url: 'https://a.example', preserve_host: true}]
)");
  auto rendered = render_registries(cfg);
  ASSERT_EQ(rendered.size(), 3u);
  struct Case {
    const char* name;
    std::vector<std::string> hashed;
  } cases[] = {
      {"plain", {}},
      {"tenants", {"req.http.HB-Subdomain"}},
      {"hosts", {"req.http.Host"}},
  };
  for (size_t i = 0; i < rendered.size(); ++i) {
    std::string sub = sub_text(rendered[i].remotes, "hb_remotes_hash");
    std::vector<std::string> hashed;
    std::regex h(R"(hash_data\(([^)]*)\);)");
    for (auto it = std::sregex_iterator(sub.begin(), sub.end(), h); it != std::sregex_iterator(); ++it) {
      hashed.push_back((*it)[1].str());
    }
    EXPECT_EQ(hashed, cases[i].hashed) << cases[i].name;
    auto checked = check_registry(rendered[i]);
    EXPECT_TRUE(checked) << cases[i].name << ": " << checked.error().message();
  }
  // The subdomain a tenant's fetch goes to is the one the key holds.
  std::string fetch = sub_text(rendered[1].remotes, "hb_remotes_backend");
  EXPECT_THAT(fetch, HasSubstr("hb_req.get(\"subdomain\")"));
  EXPECT_THAT(static_file("pipeline.bcl"), HasSubstr("if (bereq.http.HB-Subdomain) { hb_req.set(\"subdomain\", bereq.http.HB-Subdomain); }"));
  EXPECT_THAT(static_file("pipeline.bcl"), HasSubstr("if (bereq.http.Host) { hb_req.set(\"incoming-host\", bereq.http.Host); }"));
  // The key asks the remotes file once, right after the upstream URL.
  std::string hash = sub_text(static_file("pipeline.bcl"), "bcl_hash");
  EXPECT_LT(hash.find("hash_data(req.http.HB-Remote-URL);"), hash.find("call hb_remotes_hash;"));
}

TEST(CacheKeyTest, ObjectsWithRewrittenLinksKeepRegistryAndBaseURL) {
  std::string hash = sub_text(static_file("pipeline.bcl"), "bcl_hash");
  // Every request a parser asks to rewrite links for is marked, and the
  // mark removes the content-addressed sharing and adds the base URL.
  EXPECT_THAT(hash, HasSubstr("if (req.http.HB-Bodyedit == \"true\" || req.http.HB-Package-Type == \"huggingface\") {\n"
                              "    set req.http.HB-Links-Rewritten = \"true\";"));
  size_t mark = hash.find("set req.http.HB-Links-Rewritten = \"true\";");
  size_t shared = hash.find("if (req.http.HB-Content-Addressed == \"true\" && req.http.HB-Links-Rewritten != \"true\"");
  ASSERT_NE(shared, std::string::npos);
  EXPECT_LT(mark, shared);
  // The registry name is hashed in the one branch the shared case skips.
  EXPECT_THAT(hash.substr(shared), HasSubstr("} else {\n    hash_data(req.http.HB-Registry-Name);\n  }"));
  size_t base = hash.find("if (req.http.HB-Links-Rewritten == \"true\" || (req.http.HB-Base-URL-From-Host == \"true\"");
  ASSERT_NE(base, std::string::npos);
  EXPECT_THAT(hash.substr(base), HasSubstr("hash_data(req.http.HB-Base-URL);"));
  EXPECT_THAT(hash, HasSubstr("unset req.http.HB-Links-Rewritten;\n  return (lookup);"));

  // Composer v1 metadata is both content-addressed and link-rewritten: the
  // parser marks both, so it is the case the mark exists for.
  std::string php = sub_text(static_file("artifacts.bcl"), "hb_parse_php");
  EXPECT_THAT(php, HasSubstr("HB-Content-Addressed = \"true\""));
  EXPECT_THAT(php, HasSubstr("HB-Bodyedit = \"true\""));
}

TEST(RedirectClaimsTest, UnsignedClaimsAndForeignHostsGetNothing) {
  std::string redirectz = sub_text(static_file("redirects.bcl"), "hb_handle_redirectz");
  // The one statement that takes the link's auth claim stands in the branch
  // for a verified signature; the unsigned branch drops the claim whatever
  // its word.
  size_t claim = redirectz.find("if (req.http.HB-Rewrite-Params ~ \";auth=\") {");
  ASSERT_NE(claim, std::string::npos);
  std::string block = redirectz.substr(claim, redirectz.find("\n    }\n", claim) - claim);
  EXPECT_THAT(block, HasSubstr("if (!req.http.HB-Signing-Key-Env) {"));
  EXPECT_THAT(block, HasSubstr("unset req.http.HB-Redirect-Auth;\n      } else {\n        set req.http.HB-Auth = req.http.HB-Redirect-Auth;"));
  EXPECT_THAT(block, Not(HasSubstr("authorized")));
  size_t sets = 0;
  for (size_t at = redirectz.find("set req.http.HB-Auth "); at != std::string::npos;
       at = redirectz.find("set req.http.HB-Auth ", at + 1)) {
    ++sets;
  }
  EXPECT_EQ(sets, 1u);
  // The credential stays home: dropped for every host that is not one of
  // the registry's own remotes unless a signed link asks for a preflight.
  EXPECT_THAT(redirectz, HasSubstr("if (req.http.Authorization && !package_reroute_hosts.has(req.http.HB-Remote-Host) && "
                                   "req.http.HB-Redirect-Auth != \"preflight\") {"));
  EXPECT_LT(redirectz.find("set req.http.HB-Remote-Host = "), redirectz.find("!package_reroute_hosts.has"));
  // The claim is signed before anything reads it: verification runs first.
  EXPECT_LT(redirectz.find("call hb_verify_sig;"), claim);
  // The host it compares is the one the fetch goes to, without brackets.
  auto lits = literals_on_line(redirectz, "set req.http.HB-Remote-Host = ");
  ASSERT_EQ(lits.size(), 2u);
  EXPECT_EQ(Regex(lits[0]).sub("[2001:db8::1]", lits[1]), "2001:db8::1");
  EXPECT_EQ(Regex(lits[0]).sub("cdn.example.net", lits[1]), "cdn.example.net");
}

TEST(PackageRerouteTest, IPv6RemotesAreFoundAtTheRoot) {
  auto cfg = load(R"(virtual_registry:
  package_reroute: {enabled: true}
  registries:
    - name: v6
      remotes: [{url: 'https://[2001:DB8::1]:8443'}]
    - name: v4
      remotes: [{url: 'https://registry.example'}]
)");
  char tmpl_dir[] = "/tmp/bclreroute-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl_dir), nullptr);
  std::string dir = tmpl_dir;
  auto groups = GenerateBCLToFile(cfg, dir, GenerateBCLToFileOptions{});
  ASSERT_TRUE(groups) << groups.error().message();
  auto root = read_file(path_join(dir, "root.bcl"));
  ASSERT_TRUE(root);
  std::string routes = root->substr(root->find("new remote_routes"));
  routes = routes.substr(0, routes.find("\"});"));
  EXPECT_THAT(routes, HasSubstr("exact \"2001:db8::1\" \"v6\""));
  // The root's host as urlkit formats it, brackets included, through the
  // root's own pattern.
  auto lits = literals_on_line(*root, "set req.http.HB-Route-Reroute-Host = ");
  ASSERT_EQ(lits.size(), 3u);  // "host", the pattern, the replacement
  Regex strip(lits[1]);
  EXPECT_EQ(strip.sub("[2001:db8::1]", lits[2]), "2001:db8::1");
  EXPECT_EQ(strip.sub("registry.example", lits[2]), "registry.example");
  // Both programs then compare the same text: the registry strips the
  // brackets the same way before its own list lookup.
  auto reroute = sub_text(static_file("redirects.bcl"), "hb_handle_package_reroute");
  auto reg = literals_on_line(reroute, "set req.http.HB-Remote-Host = regsub(");
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(Regex(reg[0]).sub("[2001:db8::1]", reg[1]), "2001:db8::1");
  bclcheck::CheckOptions opts;
  opts.label_exists = [](std::string_view) { return true; };
  auto checked = bclcheck::check_program(path_join(dir, "root.bcl"), dir, opts);
  EXPECT_TRUE(checked) << checked.error().message();
  (void)remove_all(dir);
}

TEST(LiteralTest, BareNumbersAreWrittenInPlainDecimal) {
  auto cfg = load(R"(virtual_registry:
  registries:
    - name: big
      remotes:
        - {url: 'https://a.example', weight: 2500000, dns_ttl: 3000000, probe: {url: '/', interval: 1000000, timeout: 0.00005}}
        - {url: 'https://b.example', weight: 0.00001}
)");
  auto rendered = render_registries(cfg);
  ASSERT_EQ(rendered.size(), 1u);
  const std::string& remotes = rendered[0].remotes;
  EXPECT_THAT(remotes, HasSubstr(".timeout = 0.00005s;"));
  EXPECT_THAT(remotes, HasSubstr(".interval = 1000000s;"));
  EXPECT_THAT(remotes, HasSubstr("weight = 2500000, priority = 1"));
  EXPECT_THAT(remotes, HasSubstr("weight = 0.00001, priority = 1"));
  EXPECT_THAT(remotes, HasSubstr("std.duration(\"3000000s\", 5s)"));
  EXPECT_THAT(remotes, Not(HasSubstr("e+0")));
  EXPECT_THAT(remotes, Not(HasSubstr("e-0")));
  auto checked = check_registry(rendered[0]);
  EXPECT_TRUE(checked) << checked.error().message();

  auto funcs = bclFuncs();
  struct Case {
    tmpl::Value in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {tmpl::Value(1e6), "1000000"},      {tmpl::Value(31536000.0), "31536000"}, {tmpl::Value(0.5), "0.5"},
      {tmpl::Value(1e-5), "0.00001"},     {tmpl::Value(-2.25), "-2.25"},         {tmpl::Value(int64_t{42}), "42"},
      {tmpl::Value(-0.0), "0"},           {tmpl::Value(1e21), "1000000000000000000000"},
      {tmpl::Value(std::numeric_limits<double>::infinity()), nullptr},
      {tmpl::Value(std::numeric_limits<double>::quiet_NaN()), nullptr},
      {tmpl::Value(std::string("5")), nullptr},
  };
  for (const auto& c : cases) {
    auto got = funcs["bclnum"]({c.in});
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << tmpl::to_text(c.in);
    } else {
      ASSERT_TRUE(got) << tmpl::to_text(c.in);
      EXPECT_EQ(got->as_string(), c.want);
    }
  }
}

struct Node {
  static constexpr std::string_view kTypeName = "Node";
  std::string Key, Value;
  template <class V>
  void visit(V& v) const {
    v.field("Key", Key);
    v.field("Value", Value);
  }
};

TEST(NodesFileTest, ThreeCommentLinesThenOneLinePerRecord) {
  auto t = FetchTemplate("nodes.ini.tpl");
  ASSERT_TRUE(t) << t.error().message();
  auto out = t->render(tmpl::to_value(std::vector<Node>{{"i-0a1", "10.0.0.1:8080"}, {"i-0b2", "https://[fd00::2]:443"}}));
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> lines = split(*out, "\n");
  ASSERT_EQ(lines.size(), 6u) << *out;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(starts_with(lines[i], "#")) << lines[i];
  EXPECT_EQ(lines[2], "#");
  EXPECT_EQ(lines[3], "i-0a1 = 10.0.0.1:8080");
  EXPECT_EQ(lines[4], "i-0b2 = https://[fd00::2]:443");
  EXPECT_EQ(lines[5], "");
  auto empty = t->render(tmpl::to_value(std::vector<Node>{}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(split(*empty, "\n").size(), 4u);

  // What would make a record span lines, or read as another key or a
  // comment, is refused rather than written.
  struct Case {
    Node node;
    const char* why;
  } refused[] = {
      {{"i-1\ni-evil", "10.0.0.9:80"}, "line break in the key"},
      {{"i-1", "10.0.0.1:80\ni-evil = 10.6.6.6:80"}, "line break in the value"},
      {{"i-1", "10.0.0.1:80\r"}, "carriage return"},
      {{"i-1 = x", "10.0.0.1:80"}, "equals sign in the key"},
      {{"#i-1", "10.0.0.1:80"}, "comment mark"},
      {{";i-1", "10.0.0.1:80"}, "comment mark"},
      {{"", "10.0.0.1:80"}, "empty key"},
      {{"i-1", ""}, "empty value"},
      {{" i-1", "10.0.0.1:80"}, "leading blank"},
      {{"i-1", "10.0.0.1:80 "}, "trailing blank"},
      {{"i-1", std::string("10.0.0.1\0:80", 12)}, "NUL byte"},
  };
  for (const auto& c : refused) {
    auto r = t->render(tmpl::to_value(std::vector<Node>{{"i-ok", "10.0.0.2:80"}, c.node}));
    ASSERT_FALSE(r) << c.why;
    EXPECT_THAT(r.error().message(), HasSubstr("cannot be written into a nodes file line")) << c.why;
  }
}

}  // namespace
}  // namespace harbell::bcl
