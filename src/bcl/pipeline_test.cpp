// A registry program's own files: the settings (registry.bcl), the remotes
// (remotes.bcl), signed redirects and re-routing (redirects.bcl) and the
// request pipeline (pipeline.bcl). Rendered output is pinned by golden
// files, every variant is checked, and the regular expressions the files
// carry are run over the paths and headers they must tell apart.
#include <gmock/gmock.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "src/bcl/bcl_fixture.h"

namespace harbell::bcl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace harbell::bcl::testing;

// Decodes the YAML on top of the default configuration, so keys a test leaves out keep their
// default values. A decoding failure is recorded but does not stop the test, and s.error() is
// evaluated only then, because the streamed text of an expectation is built on failure alone.
config::Config load(const std::string& yaml) {
  config::Config cfg = config::newDefaultConfig();
  auto s = config::decodeConfigYAML(yaml, cfg);
  EXPECT_TRUE(s) << s.error().message();
  return cfg;
}

// Both texts come from one registry and belong together: check_registry includes them in the same
// program.
struct Rendered {
  std::string registry, remotes;
};

// Renders the two per-registry templates of each registry as the generation
// does.
std::vector<Rendered> render_registries(const config::Config& cfg) {
  std::vector<Rendered> out;
  // The registry is taken by value because its BaseURL may be filled in below while cfg is const.
  // Results keep the order of the configuration, which lets callers pick a registry by index.
  for (auto r : cfg.VirtualRegistry.Registries) {
    auto group = newRegistryRemoteGroup(r, cfg);
    EXPECT_TRUE(group) << group.error().message();
    // A registry whose remote group fails is dropped after the failure is recorded, so the result
    // can be shorter than the configured list. Callers that index by position should check the
    // size first.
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

// Representative registries: defaults with one remote; three remotes with
// probes, names, DNS TTLs, a non-default port and every TTL key; a firewall
// registry with subdomains and a password file; credentials from the
// environment with signing and deny_unknown_hosts.
const char* kConfig = R"(virtual_registry:
  base_url: 'https://cache.example'
  redirects:
    deny_unknown_hosts: true
    extra_known_hosts: ['cdn.example.net']
    signing: {enabled: true, key_env: HB_SIGNING_KEY}
  package_reroute: {enabled: true}
  registries:
    - name: npm
      remotes: [{url: 'https://registry.npmjs.org'}]
    - name: maven-central
      load_balancer: random
      base_url: 'http://'
      auth_ttl: 0.5
      auth_token_ttl: 0
      default_ttl: 0
      default_grace: 60
      default_keep: 86400
      manifest_ttl: 300
      package_ttl: 31536000
      other_ttl: 3600
      max_ttl: 86400
      not_found_ttl: 30
      readonly: true
      disable_cache: true
      preserve_manifest: true
      fast_304: false
      cache_req_body_limit: 10M
      retry_statuses: [404, 429, 503]
      remotes:
        - {url: 'repo1.maven.org:443', name: Central-EU, probe: {url: '/maven2/', interval: 10, timeout: 1.5, window: 5, threshold: 2, expected_response: 204}, dns_ttl: 30}
        - {url: 'http://mirror.example.com:8081', weight: 2, priority: 2, probe: {tcponly: true}}
        - {url: 'https://[2001:db8::1]', preserve_host: true}
    - name: pypi
      enable_firewall: true
      auth_policy: drop
      remote_auth: {username: svc, password_file: /run/secrets/pypi, policy: always}
      remotes:
        - {url: 'https://pypi.org', priority: 2}
        - {url: 'https://files.example.org', priority: 1, preserve_subdomain: true}
    - name: docker
      auth_policy: ignore
      remote_auth: {username: 'robot$ci', password_env: DOCKER_PASSWORD, policy: if_anonymous}
      remotes: [{url: 'docker.io'}]
)";

// Pins the full output in golden files first and then spells out the lines that carry a rule, so
// the reason for a value survives when golden files are regenerated. The names array follows the
// order of the registries in kConfig, with maven-central shortened to "maven" in the file names.
TEST(RegistryProgramTest, GoldenSettingsAndRemotes) {
  auto cfg = load(kConfig);
  auto rendered = render_registries(cfg);
  // This has to stop the test, since names[i] and the fixed indexes 0 to 3 below rely on exactly
  // four results.
  ASSERT_EQ(rendered.size(), 4u);
  const char* names[] = {"npm", "maven", "pypi", "docker"};
  for (size_t i = 0; i < rendered.size(); ++i) {
    expect_golden(fmt::format("registry_{}.bcl", names[i]), rendered[i].registry);
    expect_golden(fmt::format("remotes_{}.bcl", names[i]), rendered[i].remotes);
    // The golden comparison only shows that the text is unchanged. The checker shows that it is
    // also a valid program, so regenerating golden files cannot by itself let a broken template
    // pass.
    auto checked = check_registry(rendered[i]);
    EXPECT_TRUE(checked) << names[i] << ": " << checked.error().message();
  }
  const Rendered& npm = rendered[0];
  // The npm entry sets nothing but its name and remote, so these lines show the defaults: 3600s
  // and 60s for the two authentication TTLs and Fast-304 on. Settings without a default, such as
  // default_ttl and max_ttl, leave no line at all.
  EXPECT_THAT(npm.registry, HasSubstr("set req.http.HB-Auth-TTL = \"3600s\";"));
  EXPECT_THAT(npm.registry, HasSubstr("set req.http.HB-Auth-Token-TTL = \"60s\";"));
  EXPECT_THAT(npm.registry, HasSubstr("set req.http.HB-Fast-304 = \"true\";"));
  EXPECT_THAT(npm.registry, Not(HasSubstr("HB-Default-TTL")));
  EXPECT_THAT(npm.registry, Not(HasSubstr("HB-Max-TTL")));
  EXPECT_THAT(npm.registry, Not(HasSubstr("HB-Base-URL-From-Host")));
  EXPECT_THAT(npm.remotes, Not(HasSubstr("retry_statuses")));
  const Rendered& maven = rendered[1];
  // The configured auth_ttl of 0.5 is written as a whole second, not as a fraction or as zero.
  EXPECT_THAT(maven.registry, HasSubstr("set req.http.HB-Auth-TTL = \"1s\";"));
  // Zero is not treated alike for the different keys. An auth_token_ttl of 0 drops its header,
  // while a default_ttl of 0 is written as "0s", which stays distinct from the key being unset, as
  // in npm, where the header is missing.
  EXPECT_THAT(maven.registry, Not(HasSubstr("HB-Auth-Token-TTL")));
  EXPECT_THAT(maven.registry, HasSubstr("set req.http.HB-Default-TTL = \"0s\";"));
  // Large numbers come out in exponent form: 31536000 becomes 3.1536e+07, which is still the exact
  // value. The checker run above covers this form as well.
  EXPECT_THAT(maven.registry, HasSubstr("set req.http.HB-Package-TTL = \"3.1536e+07s\";"));
  EXPECT_THAT(maven.registry, HasSubstr("set req.http.HB-Base-URL-From-Host = \"true\";"));
  // A switch that is off is expressed by leaving its header out, not by writing "false".
  EXPECT_THAT(maven.registry, Not(HasSubstr("HB-Fast-304")));
  // Names are turned into identifiers by lowering the case and replacing hyphens with underscores,
  // so maven-central and Central-EU give maven_central_dir_central_eu. The second remote has no
  // name and is identified by its position instead, as in maven_central_grp_2 below.
  EXPECT_THAT(maven.remotes, HasSubstr("new maven_central_dir_central_eu = pavo.random();"));
  EXPECT_THAT(maven.remotes, HasSubstr("new maven_central_lb = pavo.random();"));
  EXPECT_THAT(maven.remotes, HasSubstr("retry_statuses.set(\"503\", \"1\");"));
  EXPECT_THAT(maven.remotes, HasSubstr("maven_central_grp_central_eu.set_ttl_rules(FORCE, std.duration(\"30s\", 5s));"));
  // The Host header keeps the port because 8081 is not the default for http.
  EXPECT_THAT(maven.remotes, HasSubstr("subscribe(maven_central_grp_2.backend(), host_header = \"mirror.example.com:8081\");"));
  // The firewall remote is files.example.org, although pypi.org is listed first: files.example.org
  // has priority 1 against 2 and sets preserve_subdomain. The subdomain is joined at request time,
  // so it appears as an expression and not as fixed text.
  EXPECT_THAT(rendered[2].registry, HasSubstr("set req.http.HB-Firewall-Remote = \"https://\" + req.http.HB-Subdomain + \".files.example.org\";"));
  EXPECT_THAT(rendered[2].remotes, HasSubstr("new remote_auth_file = file.reader(\"/run/secrets/pypi\");"));
  EXPECT_THAT(rendered[3].registry, HasSubstr("set req.http.HB-Docker-Hub-Library = \"true\";"));
  // The docker.io remote brings in auth.docker.io as a known host, although the configuration
  // names neither it nor any other extra host but cdn.example.net. With deny_unknown_hosts on, the
  // list has to carry such companion hosts.
  EXPECT_THAT(rendered[3].remotes, HasSubstr("known_hosts.set(\"auth.docker.io\", \"1\");"));
}

TEST(RegistryProgramTest, EveryVariantPassesTheChecker) {
  // Each switch of the settings and of the remotes, on and off.
  const char* variants[] = {
      "{name: a, remotes: []}",
      "{name: a, remotes: [{url: 'http://a'}], auth_policy: ignore}",
      "{name: a, remotes: [{url: 'http://a'}, {url: 'http://b'}], retry_statuses: []}",
      "{name: a, load_balancer: hash, remotes: [{url: 'http://a', probe: {url: '/'}}, {url: 'http://b', probe: {url: 'no-slash'}}]}",
      "{name: a, enable_firewall: true, remotes: [{url: 'http://a', preserve_subdomain: true}]}",
      "{name: a, enable_firewall: true, remotes: []}",
      "{name: a, base_url: 'https://', remotes: [{url: 'http://a'}]}",
      "{name: a, base_url: 'not a url', remotes: [{url: 'http://a'}]}",
      "{name: a, remote_auth: {username: u, policy: disabled}, remotes: [{url: 'http://a'}]}",
      "{name: a, remote_auth: {username: u, password_env: P}, remotes: [{url: 'http://a'}, {url: 'http://b'}]}",
  };
  // Ten registries times three redirect settings give 30 programs. Nothing is compared with golden
  // files here; the point is that optional blocks of the templates leave valid syntax and no
  // dangling references when switched on or off, including with no remotes at all.
  for (const char* v : variants) {
    for (const char* redirects : {"{enabled: false}", "{signing: {enabled: true, key_env: K}}", "{}"}) {
      // The braces inside v and redirects are left alone, because only the format string itself is
      // scanned for placeholders. The brackets around the last placeholder make the variant a list
      // of one registry.
      auto cfg = load(fmt::format("virtual_registry:\n  redirects: {}\n  registries: [{}]\n", redirects, v));
      for (const auto& r : render_registries(cfg)) {
        auto checked = check_registry(r);
        EXPECT_TRUE(checked) << v << " " << redirects << ": " << checked.error().message();
      }
    }
  }
}

TEST(RegistryProgramTest, SettingsThatCannotBeWrittenFailTheGeneration) {
  // Each of these values would break the string literal it is written into. Three quotes in a row
  // close a long string early, a final quote would run into the closing three, and \n reaches YAML
  // as an escape that becomes a real line break.
  for (const char* bad : {"{username: 'a\"\"\"b', password_env: P}", "{username: 'x\"', password_env: P}",
                          "{username: u, password_env: \"a\\nb\"}"}) {
    // Doubled braces stand for literal ones in the format string, unlike the single pair that
    // takes the value.
    auto cfg = load(fmt::format("virtual_registry:\n  registries: [{{name: a, remote_auth: {}, remotes: []}}]\n", bad));
    RegistryInfo info = newRegistryInfo(cfg.VirtualRegistry.Registries[0], cfg.VirtualRegistry.Redirects, false);
    // The template is parsed and rendered step by step instead of through render, because the
    // result of rendering is what is tested. Parsing is asserted separately, so a syntax error in
    // the template cannot be mistaken for the expected refusal.
    auto t = tmpl::Template::parse("registry.bcl.tpl", *template_file("templates/registry.bcl.tpl"), bclFuncs());
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->render(tmpl::reflect(info))) << bad;
  }
  // A quote is allowed inside a long string and stays one statement.
  auto cfg = load("virtual_registry:\n  registries: [{name: a, remote_auth: {username: 'x\"; unset req.http.Host; \"y', "
                  "password_env: P, policy: always}, remotes: []}]\n");
  auto rendered = render_registries(cfg);
  ASSERT_EQ(rendered.size(), 1u);
  EXPECT_THAT(rendered[0].registry,
              HasSubstr("set req.http.HB-Remote-Auth-Username = \"\"\"x\"; unset req.http.Host; \"y\"\"\";"));
  // The text match above shows how the value is quoted; the checker confirms that the program
  // around it still parses.
  auto checked = check_registry(rendered[0]);
  EXPECT_TRUE(checked) << checked.error().message();
}

// The expressions are read out of the rendered settings instead of being copied here, so the test
// follows the template. It depends on the markers: rewording one of those lines in the template
// means changing the marker too.
TEST(RegistryProgramTest, HostAndPrefixExpressions) {
  auto cfg = load(kConfig);
  std::string settings = render_registries(cfg)[0].registry;
  // Addresses and localhost, with or without a port and in any case, must match. Names that merely
  // start like one, such as localhost.example and 10.0.0.1.nip.io, must not, so the expression has
  // to cover the whole host.
  Regex non_canonical(literals_on_line(settings, "if (req.http.Host ~ ")[0]);
  for (const char* host : {"10.0.0.1", "10.0.0.1:8080", "[::1]", "[2001:db8::1]:443", "localhost", "LocalHost:80"}) {
    EXPECT_TRUE(non_canonical.match(host)) << host;
  }
  for (const char* host : {"cache.example", "npm.cache.example:8080", "localhost.example", "10.0.0.1.nip.io"}) {
    EXPECT_FALSE(non_canonical.match(host)) << host;
  }
  auto sub = literals_on_line(settings, "set req.http.HB-Subdomain = regsub(");
  EXPECT_EQ(Regex(sub[0]).sub("team1.npm.example", sub[1]), "team1");
  // A host without a dot does not match, and a substitution without a match returns its input. The
  // result is then the whole host, port included, and not an empty string.
  EXPECT_EQ(Regex(sub[0]).sub("npm:8080", sub[1]), "npm:8080");

  // Repository manager prefixes, compared without path parameters.
  auto bare = literals_on_line(settings, "set req.http.HB-Strip-Bare = regsuball(");
  struct Rule {
    std::string test, strip, replacement, prefix;
  };
  std::vector<Rule> rules;
  // The markers select the branches of one if/elseif chain in order. The first is a plain prefix
  // that fits the other branches' text as well, and find returns the earliest place, which is the
  // opening if.
  for (const char* marker : {"if (req.http.HB-Strip-Bare ~ ", "} elseif (req.http.HB-Strip-Bare ~ \"^/nexus",
                             "} elseif (req.http.HB-Strip-Bare ~ \"^/artifactory"}) {
    size_t at = settings.find(marker);
    ASSERT_NE(at, std::string::npos) << marker;
    // Cutting the text at the branch makes the lookups below find that branch's own lines.
    // Searching the full settings would return the first branch's expressions each time.
    std::string rest = settings.substr(at);
    auto test = literals_on_line(rest, "HB-Strip-Bare ~");
    auto strip = literals_on_line(rest, "urlkit.path_set(");
    auto prefix = literals_on_line(rest, "set req.http.HB-Repo-Prefix");
    rules.push_back({test[0], strip[0], strip[1], prefix[0]});
  }
  struct Case {
    std::string path, want, prefix;
  } cases[] = {
      {"/nexus/repository/npm-proxy/lodash", "/npm-proxy/lodash", "nexus"},
      {"/repository/npm-proxy/lodash/-/lodash-4.17.21.tgz", "/npm-proxy/lodash/-/lodash-4.17.21.tgz", "nexus"},
      {"/artifactory;x=1/api/npm/npm-remote/lodash", "/npm/npm-remote/lodash", "true"},
      {"/repositoryx/a", "/repositoryx/a", ""},
      {"/repository", "/", "nexus"},
  };
  // The branch is chosen on the path without parameters, but the rewrite runs on the original
  // path, as in the program. For "/artifactory;x=1/api/npm/npm-remote/lodash" the test sees
  // "/artifactory/api/...", and the strip expression must then cope with ";x=1" itself to give
  // "/npm/npm-remote/lodash".
  for (const auto& c : cases) {
    std::string stripped = Regex(bare[0]).sub(c.path, bare[1], true);
    std::string got = c.path, prefix;
    for (const auto& r : rules) {
      // The first matching rule wins, like the chain it models. With no match, as for
      // "/repositoryx/a", the path stays as it is and the prefix stays empty.
      if (!Regex(r.test).match(stripped)) continue;
      got = Regex(r.strip).sub(c.path, r.replacement);
      prefix = r.prefix;
      break;
    }
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_EQ(prefix, c.prefix) << c.path;
  }
}

TEST(RemotesProgramTest, AdHocBackendsRefuseInternalAddresses) {
  auto cfg = load(kConfig);
  std::string remotes = render_registries(cfg)[0].remotes;
  auto lits = literals_on_line(remotes, "if (!remote_schemes.has(bereq.http.HB-Adhoc-Host + \":\" + bereq.http.HB-Adhoc-Port)");
  ASSERT_EQ(lits.size(), 6u);
  // The first literal on the line is the ":" that joins host and port, so the expressions start at
  // index 1.
  Regex numeric(lits[1]), canonical(lits[2]), private_v4(lits[3]), internal_v6(lits[4]), local_name(lits[5]);
  auto refused = [&](const std::string& h) {
    return (numeric.match(h) && !canonical.match(h)) || private_v4.match(h) || internal_v6.match(h) ||
           local_name.match(h);
  };
  for (const char* h : {"127.0.0.1", "127.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "10.1.2.3", "172.16.0.1",
                        "172.31.255.255", "192.168.1.1", "169.254.169.254", "100.64.0.1", "0.0.0.0", "224.0.0.1",
                        "255.255.255.255", "::1", "::", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "fe80::1", "fd00::1",
                        "fc00::1", "localhost", "localhost.", "api.localhost"}) {
    EXPECT_TRUE(refused(h)) << h;
  }
  for (const char* h : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "192.169.0.1", "2001:db8::1", "registry.npmjs.org",
                        "1.2.3.4.example.com", "localhost.example", "fe7f::1"}) {
    EXPECT_FALSE(refused(h)) << h;
  }
  auto pavo = literals_on_line(remotes, "set bereq.http.HB-Remote-Name = regsub(");
  // Both the leading "pavo." and the trailing ".3" are removed, which leaves the name the director
  // was declared with.
  EXPECT_EQ(Regex(pavo[0]).sub("pavo.npm_dir_1.3", pavo[1]), "npm_dir_1");
  auto anonymous = literals_on_line(remotes, "req.http.Authorization !~ ");
  Regex anon(anonymous[1]);
  // A missing value, a bare scheme and "Og==" count as anonymous, whatever the case and spacing.
  // The last entry of the next list, with one more character after "Og==", shows that the
  // expression is anchored at the end.
  for (const char* a : {"", "  ", "Basic", "basic Og==", "BASIC   og==  "}) EXPECT_TRUE(anon.match(a)) << a;
  for (const char* a : {"Basic dXNlcjpwdw==", "Bearer x", "Basic Og==x"}) EXPECT_FALSE(anon.match(a)) << a;
}

// Covers two stages: a cheap gate that decides whether a URL needs normalizing, and the checks
// that refuse a path. The gate may be wider than the refusals, as for "/a/.npmrc", but each
// refused row must also pass the gate, or its check would never be reached.
TEST(PipelineTest, PathChecks) {
  std::string pipeline = static_file("pipeline.bcl");
  auto gate = literals_on_line(pipeline, "if (req.http.HB-URL ~ ");
  auto bad = literals_on_line(pipeline, "if (req.http.HB-Norm-Path ~ ");
  ASSERT_EQ(bad.size(), 2u);
  Regex needs(gate[0]), dots(bad[0]), percent(bad[1]);
  std::vector<std::pair<std::string, std::string>> file_steps;
  // The file path is built by one single substitution followed by two global ones. The last two
  // lines begin alike, so their markers extend into the expression, up to the ";" or "%" that
  // tells them apart.
  for (const char* marker : {"set req.http.HB-File-Path = regsub(", "set req.http.HB-File-Path = regsuball(req.http.HB-File-Path, \";",
                             "set req.http.HB-File-Path = regsuball(req.http.HB-File-Path, \"%"}) {
    auto l = literals_on_line(pipeline, marker);
    file_steps.emplace_back(l[0], l[1]);
  }
  Regex file_dots(literals_on_line(pipeline, "if (req.http.HB-File-Path ~ ")[0]);
  auto file_path = [&](const std::string& url) {
    std::string s = url;
    // Order matters, since each step works on the previous result. Only the first replaces a
    // single match; i > 0 turns on replacement of further matches, as regsuball does.
    for (size_t i = 0; i < file_steps.size(); ++i) s = Regex(file_steps[i].first).sub(s, file_steps[i].second, i > 0);
    return s;
  };
  struct Case {
    std::string url;
    bool normalized;  // hb_normalize_path has work to do
    bool refused_by_normalize;
    bool refused_by_file_path;
  } cases[] = {
      {"/a/b/c.tgz?x=/..", false, false, false},
      {"/a/../b", true, true, false},
      {"/a/%2e%2E/b", true, true, false},
      {"/a/.%2e", true, true, false},
      {"/a/./b", true, true, false},
      {"/a/.npmrc", true, false, false},
      {"/a/%41", true, false, false},
      {"/a/%zz", true, true, false},
      {"/a/%4", true, true, false},
      {"/a/..;x=1/b", true, true, false},
      {"/a/..;/b", true, true, false},
      {"/a/.;/b", true, true, false},
      {"/a/%2e%2e;/b", true, true, false},
      {"/a/..%3bx/b", true, true, false},
      {"/a/..\\b", true, true, false},
      {"/a\\..\\b", true, true, false},
      {"/a/..%5cb", true, true, false},
      {"/a/%2E%2E%5Cb", true, true, false},
      {"/a\\b.tgz", true, false, false},
      {"/a/..b/c", true, false, false},
      {"/a/b..;/c", false, false, false},
      {"/a%2F..%2Fb", true, true, false},
      {"/@scope%2fname", true, false, false},
  };
  for (const auto& c : cases) {
    // Without a "?" find returns npos and substr keeps the whole string. The gate still gets the
    // full URL, so "/a/b/c.tgz?x=/.." proves that it ignores dots in the query.
    std::string path = c.url.substr(0, c.url.find('?'));
    EXPECT_EQ(needs.match(c.url), c.normalized) << c.url;
    EXPECT_EQ(dots.match(path) || percent.match(path), c.refused_by_normalize) << c.url;
    // The file path check matters only for what normalizing lets through. Removing parameters can
    // create new text: "/a/b..;/c" becomes "/a/b../c", which must still pass because "b.." is an
    // ordinary name and not a dot segment.
    if (!c.refused_by_normalize) {
      EXPECT_EQ(file_dots.match(file_path(c.url)), c.refused_by_file_path) << c.url;
    }
  }
  EXPECT_EQ(file_path("/@scope%2fname;v=1/-/x.tgz?a=1"), "/@scope/name/-/x.tgz");
}

TEST(PipelineTest, CredentialAndMarkerExpressions) {
  std::string pipeline = static_file("pipeline.bcl");
  auto marker = literals_on_line(pipeline, "} elseif (req.http.Authorization ~ ");
  Regex oci(marker[0]);
  EXPECT_TRUE(oci.match("Bearer hb-basic.dXNlcjpwdw=="));
  EXPECT_TRUE(oci.match("bearer  hb-basic.dXNlcjpwdw== "));
  // The marker alone is not enough: something must follow "hb-basic." for the header to count as
  // carrying credentials.
  EXPECT_FALSE(oci.match("Bearer hb-basic."));
  EXPECT_FALSE(oci.match("Bearer token"));
  auto to_basic = literals_on_line(pipeline, "set req.http.HB-Client-Authorization = \"Basic \" + regsub(");
  // Index 0 is the literal "Basic " that the program puts in front, so the pattern and its
  // replacement are at 1 and 2. Only the part after "hb-basic." is kept, which turns the bearer
  // form into an ordinary Basic header.
  EXPECT_EQ(Regex(to_basic[1]).sub("Bearer hb-basic.dXNlcjpwdw==", to_basic[2]), "dXNlcjpwdw==");
  auto anon = literals_on_line(pipeline, "} elseif (req.http.Authorization && req.http.Authorization !~ ");
  Regex anonymous(anon[0]);
  for (const char* a : {"", "Basic", "Basic Og==", "Bearer hb-anonymous", "bearer HB-ANONYMOUS "}) {
    EXPECT_TRUE(anonymous.match(a)) << a;
  }
  for (const char* a : {"Bearer abc", "Basic dXNlcjpwdw==", "Bearer hb-anonymousx"}) EXPECT_FALSE(anonymous.match(a)) << a;
  auto clean = literals_on_line(pipeline, "hdrkit.delete_regex(REQ, ");
  // Request headers matching this expression are deleted. The counterexamples share a prefix with
  // deleted names, X-Cluster-Token with X-Cluster-Req-URL and FW-Rule-ID with
  // FW-Client-Authorization, so widening it to the bare prefix would remove headers that must
  // stay.
  Regex internal(clean[0]);
  for (const char* h : {"HB-Firewall", "hb-auth", "FW-Client-Authorization", "X-Cluster-Req-URL"}) {
    EXPECT_TRUE(internal.match(h)) << h;
  }
  for (const char* h : {"X-Cluster-Token", "FW-Rule-ID", "Authorization"}) EXPECT_FALSE(internal.match(h)) << h;
  auto xet = literals_on_line(pipeline, "set resp.http.X-Xet-Hash = regsub(");
  std::string hash(64, 'a');
  EXPECT_EQ(Regex(xet[0]).sub("/xet-bridge-us/" + std::string(24, 'b') + "/" + hash + "?x=1", xet[1]), hash);
}

// Computes the redirect signature independently of the program: HMAC-SHA256 under the hex-decoded
// key, cut to 16 bytes, in URL-safe Base64 without padding. Key digits are read in pairs, and an
// odd last digit is ignored.
std::string sign(const std::string& hex_key, const std::string& text) {
  std::string key;
  for (size_t i = 0; i + 1 < hex_key.size(); i += 2) key.push_back(static_cast<char>(std::stoi(hex_key.substr(i, 2), nullptr, 16)));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  unsigned char b64[64];
  // Only the first 16 of the 32 MAC bytes are encoded. They give 24 characters, two of them
  // padding, so a finished signature has 22. The buffer also has room for the terminating null
  // that EVP_EncodeBlock writes.
  int n = EVP_EncodeBlock(b64, mac, 16);
  std::string out(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

TEST(RedirectsTest, UnwrapAndSignatureText) {
  std::string redirects = static_file("redirects.bcl");
  auto seg = literals_on_line(redirects, "set req.http.HB-Decode-Seg = regsub(");
  auto rest = literals_on_line(redirects, "set req.url = req.http.HB-Decode-Seg + regsub(");
  Regex unwrap(literals_on_line(redirects, "if (req.url ~ \"^/redirectz(;")[0]);
  Regex well_formed(literals_on_line(redirects, "if (req.url !~ \"^/redirectz(;")[0]);
  auto params = literals_on_line(redirects, "set req.http.HB-Rewrite-Params = regsub(");
  auto remote = literals_on_line(redirects, "set req.http.HB-Remote-URL = std.tolower(regsub(");
  auto path = literals_on_line(redirects, "set req.url = regsub(req.url, \"^/redirectz");
  // Repeats the decoding steps for links whose first separator arrives percent-encoded. Only the
  // parameter segment has %3B and %3D turned back into ";" and "="; the remainder is taken from
  // the original URL and appended unchanged. A URL with a plain separator is returned as it came.
  auto decode = [&](const std::string& url) {
    if (!Regex("^/redirectz(%3B|%3D)").match(url)) return url;
    std::string s = Regex(seg[0]).sub(url, seg[1]);
    s = Regex("%3D").sub(Regex("%3B").sub(s, ";", true), "=", true);
    return s + Regex(rest[0]).sub(url, rest[1]);
  };
  struct Case {
    std::string url, params, remote, path;
  } cases[] = {
      {"/redirectz;ptype=pypi;cttl=1h/https/files.example/a/b.whl?X-Amz-Signature=1&b=2", ";ptype=pypi;cttl=1h",
       "https://files.example", "/a/b.whl?X-Amz-Signature=1&b=2"},
      {"/redirectz%3Bptype%3Dpypi%3Bcttl%3D1h/https/files.example/a/b.whl", ";ptype=pypi;cttl=1h",
       "https://files.example", "/a/b.whl"},
      {"/redirectz/HTTP/Files.Example:8080?q=1", "", "http://files.example:8080", "?q=1"},
  };
  for (const auto& c : cases) {
    std::string url = decode(c.url);
    ASSERT_TRUE(unwrap.match(url)) << c.url;
    ASSERT_TRUE(well_formed.match(url)) << c.url;
    EXPECT_EQ(Regex(params[0]).sub(url, params[1]), c.params) << c.url;
    EXPECT_EQ(to_lower(Regex(remote[0]).sub(url, remote[1])), c.remote) << c.url;
    EXPECT_EQ(Regex(path[0]).sub(url, path[1]), c.path) << c.url;
  }
  EXPECT_FALSE(unwrap.match("/redirectzfoo"));
  EXPECT_FALSE(well_formed.match("/redirectz;a=1/ftp/host/x"));
  // The last value of a repeated name counts.
  auto cttl = literals_on_line(redirects, "set req.http.HB-Cache-TTL = regsub(");
  EXPECT_EQ(Regex(cttl[0]).sub(";cttl=1h;ptype=npm;cttl=0s", cttl[1]), "0s");

  // The signed text is the parameter string before ";sig=", from its first
  // ";". The vector was computed with Python's hmac module:
  //   hmac.new(bytes.fromhex(KEY), b";ptype=pypi;cttl=1h;caddr=1",
  //            hashlib.sha256).digest()[:16], URL-safe Base64 without "=".
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  const std::string signed_params = ";ptype=pypi;cttl=1h;caddr=1;sig=elODyN0803x2qq_ei4cyJg";
  // The program tests this with !~, so a match means the request may go on to the comparison of
  // signatures.
  Regex last_sig(literals_on_line(redirects, "if (req.http.HB-Rewrite-Params !~ ")[0]);
  auto candidate = literals_on_line(redirects, "set req.http.HB-Candidate-Sig = regsub(");
  auto input = literals_on_line(redirects, "set req.http.HB-Sig-MAC-Input = regsub(");
  EXPECT_TRUE(last_sig.match(signed_params));
  std::string text = Regex(input[0]).sub(signed_params, input[1]);
  EXPECT_EQ(text, ";ptype=pypi;cttl=1h;caddr=1");
  // The extracted candidate and the MAC of the remaining text must be the same string; the next
  // line checks the second half against the same vector.
  EXPECT_EQ(Regex(candidate[0]).sub(signed_params, candidate[1]), "elODyN0803x2qq_ei4cyJg");
  EXPECT_EQ(sign(key, text), "elODyN0803x2qq_ei4cyJg");
  EXPECT_EQ(sign(key, ";ptype=npm;auth=authorized"), "4VU-99T5WE21q4U71IVngw");
  // A signature that is not last, or is empty, is refused before any MAC.
  EXPECT_FALSE(last_sig.match(";ptype=pypi;sig=elODyN0803x2qq_ei4cyJg;cttl=1h"));
  EXPECT_FALSE(last_sig.match(";ptype=pypi;sig="));
  // Signing and verifying share one construction.
  EXPECT_THAT(redirects, HasSubstr("blob.encode(BASE64URLNOPAD, blob.sub(crypto.hmac(SHA256, blob.decode(HEX, "
                                   "std.getenv(req.http.HB-Signing-Key-Env)), req.http.HB-Sig-MAC-Input), 16B))"));
  // This occurrence takes the key's variable name and the text from hb_req, the one above from
  // request headers. The encoding, the key decoding and the 16-byte cut must stay identical in
  // both, and in sign, or links would no longer verify.
  EXPECT_THAT(redirects, HasSubstr("blob.encode(BASE64URLNOPAD, blob.sub(crypto.hmac(SHA256, blob.decode(HEX, "
                                   "std.getenv(hb_req.get(\"signing-key-env\"))), hb_req.get(\"matrix-params\")), 16B))"));
  auto strip = std::vector<std::string>{literals_on_line(redirects, "urlkit.query_filter(EXCLUDE, \"^X-Amz")[0],
                                        literals_on_line(redirects, "urlkit.query_filter(EXCLUDE, \"^X-Goog")[0]};
  EXPECT_TRUE(Regex(strip[0]).match("X-Amz-Signature"));
  // At least one character has to follow the prefix for a query parameter to be filtered out.
  EXPECT_FALSE(Regex(strip[0]).match("X-Amz-"));
  EXPECT_TRUE(Regex(strip[1]).match("X-Goog-Expires"));
}

}  // namespace
}  // namespace harbell::bcl

namespace harbell::bcl {
namespace {

// Whole generations, with every other template as it is: each program of
// each feature variant passes the engine's checks.
TEST(WholeGenerationTest, EveryFeatureVariantPassesTheChecker) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/bclvariants-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  // The text is indented to sit under virtual_registry, whose other keys are put in front of it
  // below. The npm entry keeps enable_cluster on in the variants without a cluster section too, so
  // that combination is checked as well.
  const std::string registries = R"(  registries:
    - name: npm
      enable_cluster: true
      enable_firewall: true
      routes: [{glob: 'npm.*'}, {glob: '*.example.com', ecosystems: [npm]}]
      remote_auth: {username: u, password_env: P, policy: always}
      remotes: [{url: 'https://registry.npmjs.org', probe: {url: '/'}}, {url: 'https://mirror.example.com:8443'}]
    - name: pypi
      default: true
      routes: [{ecosystems: [pypi]}]
      remotes: [{url: 'https://pypi.org'}]
)";
  // Four switches with two values each make 16 generations. The counter gives each its own
  // directory, g0 to g15, so files of one variant cannot satisfy an include of another.
  int n = 0;
  for (bool lorrin : {true, false}) {
    for (const char* cluster : {"", "cluster:\n  token: t0ken\n  peers: [{url: 'http://10.0.0.1:6081'}]\n"}) {
      for (const char* tarrow : {"", "tarrow:\n  storage: /var/cache/tarrow\n"}) {
        for (const char* redirects : {"{enabled: false}", "{signing: {enabled: true, key_env: K}, deny_unknown_hosts: true}"}) {
          std::string yaml = std::string(cluster) + tarrow + "virtual_registry:\n  package_reroute: {enabled: true}\n" +
                             "  redirects: " + redirects + "\n" + registries;
          auto cfg = load(yaml);
          std::string dir = fmt::format("{}/g{}", root, n++);
          ASSERT_TRUE(make_dirs(dir));
          GenerateBCLToFileOptions opts;
          opts.LorrinUnavailable = !lorrin;
          opts.NotReadyFilePath = "/work/tmp/not-ready";
          auto groups = GenerateBCLToFile(cfg, dir, opts);
          ASSERT_TRUE(groups) << groups.error().message();
          std::vector<std::string> labels;
          // Programs other than the root are known by label. The list is rebuilt for each
          // generation, and the callback holds its own copy, so a reference to a label that this
          // variant did not generate is reported as nonexistent.
          for (const auto& g : *groups) {
            if (!g.Root) labels.push_back(g.Label);
          }
          bclcheck::CheckOptions copts;
          copts.label_exists = [labels](std::string_view l) {
            return std::find(labels.begin(), labels.end(), l) != labels.end();
          };
          // The root and the labelled programs are checked one by one, each from its own main file
          // and search path. On failure the YAML and the lorrin flag are printed, which together
          // identify the variant.
          for (const auto& g : *groups) {
            auto r = bclcheck::check_program(path_join(g.Dir, g.Main), g.BCLPath(), copts);
            EXPECT_TRUE(r) << yaml << "lorrin " << lorrin << ", " << g.Name << ": " << r.error().message();
          }
        }
      }
    }
  }
  (void)remove_all(root);
}

}  // namespace
}  // namespace harbell::bcl
