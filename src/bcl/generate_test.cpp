/*
 * Generates BCL programs into a temporary directory and compares the returned groups, the files on
 * disk and the error texts with what is expected. Most fixture tests go from YAML through load()
 * to generate(), which also runs the engine's checker over each program, and then compare a text
 * dump of the tree with a golden file. Cases that must fail call GenerateBCLToFile directly,
 * because generate() reports an error as a test failure. The remaining tests need no directory:
 * they render templates, check the embedded static files, or call the purge-list helpers on small
 * tables of inputs.
 */
#include "src/bcl/generate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "engine/bclcheck/check.h"
#include "base/files.h"
#include "src/bcl/templates.h"

namespace harbell::bcl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test a directory of its own. Source files a test writes go below root_, while the
// generation goes to gen_ inside it, so user files and generated files stay apart.
class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/bclgen-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    gen_ = root_ + "/gen";
    ASSERT_TRUE(make_dirs(gen_));
  }
  // gen_ and directories such as gen2 lie below root_, so one removal covers them.
  void TearDown() override { (void)remove_all(root_); }

  // Creates missing parent directories, so a test can name a nested path such as
  // user/lib/helper.bcl without preparing it. The path is relative to root_.
  std::string write(const std::string& rel, const std::string& text) {
    std::string path = path_join(root_, rel);
    EXPECT_TRUE(make_dirs(path_dir(path)));
    EXPECT_TRUE(write_file_atomic(path, text));
    return path;
  }

  // Decodes on top of the default configuration, so a test states just the settings it cares
  // about. A decoding error is recorded as a failure but does not stop the test.
  config::Config load(const std::string& yaml) {
    config::Config cfg = config::newDefaultConfig();
    // Fixture paths are written as @/... and stand for the test's directory.
    std::string text = yaml;
    // Only the "@" is replaced and the slash stays: '@/inc' becomes '/tmp/bclgen-.../inc'. The
    // search can resume at the same place because the inserted path holds no "@/" itself.
    for (size_t at = text.find("@/"); at != std::string::npos; at = text.find("@/", at)) {
      text.replace(at, 1, root_);
    }
    auto s = config::decodeConfigYAML(text, cfg);
    EXPECT_TRUE(s) << s.error().message();
    return cfg;
  }

  // The tree below dir as text: each file with its mode, then its content.
  static std::string dump(const std::string& dir) {
    // Only regular files are listed, so an empty directory leaves no trace in the dump. Paths are
    // relative to dir, which lets generations in different directories be compared.
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), dir).string());
    }
    // Directory iteration has no specified order; without the sort, golden comparisons could fail
    // at random.
    std::sort(files.begin(), files.end());
    std::string out;
    for (const auto& f : files) {
      struct stat st {};
      ::stat(path_join(dir, f).c_str(), &st);
      // The mode is printed in octal without a leading zero, as in "== npm/cluster_init.bcl 640".
      // Masking with 0777 drops the file type bits, so a change of permissions alone also breaks a
      // golden file.
      out += fmt::format("== {} {:o}\n", f, st.st_mode & 0777);
      out += *read_file(path_join(dir, f));
    }
    return out;
  }

  // Compares with testdata/golden/<name>.txt, relative to the working directory of the test run.
  // With HARBELL_UPDATE_GOLDEN set, the file is rewritten first and then read back, so an update
  // run accepts whatever was generated; the resulting diff has to be read by a person.
  void expect_golden(const std::string& name, const std::string& got) {
    std::string path = "testdata/golden/" + name + ".txt";
    if (std::getenv("HARBELL_UPDATE_GOLDEN") != nullptr) {
      ASSERT_TRUE(make_dirs("testdata/golden"));
      ASSERT_TRUE(write_file_atomic(path, got));
    }
    auto want = read_file(path);
    ASSERT_TRUE(want) << "missing golden file " << path << " (run with HARBELL_UPDATE_GOLDEN=1)";
    EXPECT_EQ(got, *want) << "golden " << path;
  }

  // Every program of the generation passes the engine's checks, the root
  // program with the labels of the other groups.
  static void expect_checked(const std::vector<BCLGroup>& groups) {
    std::vector<std::string> labels;
    for (const auto& g : groups) {
      if (!g.Root) labels.push_back(g.Label);
    }
    bclcheck::CheckOptions opts;
    // The lambda holds its own copy of the labels, so it does not depend on the local vector. A
    // program that refers to a label missing from this list should fail the check.
    opts.label_exists = [labels](std::string_view l) {
      return std::find(labels.begin(), labels.end(), l) != labels.end();
    };
    for (const auto& g : groups) {
      // BCLPath() serves as the include search path, so a wrong directory in a group shows up here
      // as an include that cannot be found.
      auto r = bclcheck::check_program(path_join(g.Dir, g.Main), g.BCLPath(), opts);
      EXPECT_TRUE(r) << g.Name << ": " << r.error().message();
    }
  }

  // Used where generation must succeed. After an error it returns an empty list, so a caller that
  // asserts the group count first stops before it indexes into nothing. It does not clear gen_,
  // which a test generating twice has to do itself.
  std::vector<BCLGroup> generate(const config::Config& cfg, const GenerateBCLToFileOptions& opts = {}) {
    auto groups = GenerateBCLToFile(cfg, gen_, opts);
    EXPECT_TRUE(groups) << groups.error().message();
    if (!groups) return {};
    expect_checked(*groups);
    return *groups;
  }

  std::string root_;
  std::string gen_;
};

TEST_F(GenerateTest, EmptyConfigurationGivesTheRootProgramAlone) {
  auto groups = generate(load("{}\n"));
  ASSERT_EQ(groups.size(), 1u);
  // The values follow the field order of BCLGroup: the lone true is Root, and the false after it
  // is Default. Firewall is left out and keeps its default of false. The root program has an empty
  // label.
  EXPECT_EQ(groups[0], (BCLGroup{gen_, "root.bcl", "root", "", {}, {}, {}, {}, true, false, {}, false}));
  EXPECT_EQ(groups[0].BCLPath(), gen_);
  expect_golden("empty", dump(gen_));
}

TEST_F(GenerateTest, OneRegistry) {
  auto groups = generate(load("virtual_registry:\n  registries:\n"
                              "    - name: npm\n      remotes: [{url: 'https://registry.npmjs.org'}]\n"),
                         GenerateBCLToFileOptions{std::nullopt, false, "/work/tmp/not-ready", nullptr});
  // The registry comes first and the root program last, so index 0 is npm.
  ASSERT_EQ(groups.size(), 2u);
  const BCLGroup& npm = groups[0];
  EXPECT_EQ(npm.Dir, gen_ + "/npm");
  EXPECT_EQ(npm.Main, "main.bcl");
  EXPECT_EQ(npm.Label, "label_npm");
  // Just the host name is kept from the remote's URL, without the scheme.
  EXPECT_THAT(npm.RemoteHosts, ElementsAre("registry.npmjs.org"));
  EXPECT_EQ(npm.BCLPath(), gen_ + "/npm");
  EXPECT_FALSE(path_exists(gen_ + "/classify.bcl"));
  expect_golden("one_registry", dump(gen_));
}

// Covers the four shapes a route can take: a glob alone, a glob with ecosystems, ecosystems alone,
// and neither. Purge entries with host bits, without a prefix length and with surrounding blanks
// take part too, and their result is held by the golden file.
TEST_F(GenerateTest, SeveralRegistriesWithRoutes) {
  auto cfg = load(R"(acme:
  domains: [cache.example.com]
  port: 8402
virtual_registry:
  package_reroute: {enabled: true}
  purge:
    allow: ['10.1.2.3/8', '192.168.1.7', '2001:db8::1', ' fd00::5/64 ']
  registries:
    - name: npm
      routes:
        - glob: 'npm.*'
        - glob: '*.example.com'
          ecosystems: [npm, yarn]
      remotes: [{url: 'https://registry.npmjs.org'}, {url: 'https://mirror.example.com:8443'}]
    - name: pypi
      routes:
        - ecosystems: [pypi]
        - {}
      remotes: [{url: 'https://pypi.org'}]
    - name: Go
      default: true
      remotes: [{url: 'proxy.golang.org:443'}]
)");
  auto groups = generate(cfg);
  ASSERT_EQ(groups.size(), 4u);
  // A glob without ecosystems stays a plain route. The second route has both, so it becomes one
  // host-and-type pair per ecosystem: *.example.com with npm and yarn gives two entries.
  EXPECT_THAT(groups[0].Routes, ElementsAre(RouteInfo{"npm.*", "glob"}));
  EXPECT_THAT(groups[0].HostPackageTypeRoutes,
              ElementsAre(HostPackageTypeRoute{"npm", "*.example.com"}, HostPackageTypeRoute{"yarn", "*.example.com"}));
  EXPECT_THAT(groups[0].RemoteHosts, ElementsAre("registry.npmjs.org", "mirror.example.com"));
  // Ecosystems without a glob go to PackageTypes, while the empty route {} becomes an exact match
  // on the empty pattern.
  EXPECT_THAT(groups[1].PackageTypes, ElementsAre("pypi"));
  EXPECT_THAT(groups[1].Routes, ElementsAre(RouteInfo{"", "exact"}));
  EXPECT_EQ(groups[2].Name, "Go");
  // The directory keeps the registry's spelling, capital letter included.
  EXPECT_EQ(groups[2].Dir, gen_ + "/Go");
  EXPECT_TRUE(groups[2].Default);
  EXPECT_TRUE(path_exists(gen_ + "/classify.bcl"));
  expect_golden("routes", dump(gen_));
}

// One clustered registry and one plain one share a configuration, to show that clustering is
// decided per registry: enable_cluster has to be set on it, and the cluster section must offer a
// way to find peers.
TEST_F(GenerateTest, ClusteringMirrorAndNoLorrin) {
  write("extra/first.bcl", "sub bcl_recv {\n  set req.http.X-Extra = \"1\";\n}\n");
  auto cfg = load(R"(cluster:
  token: secret-token
  peers: [{url: 'http://10.0.0.1:6081'}, {url: 'http://10.0.0.2:6081'}]
tarrow:
  storage: /var/cache/tarrow
virtual_registry:
  registries:
    - name: npm
      enable_cluster: true
      extra_bcl: ['@/extra/first.bcl']
      remotes: [{url: 'https://registry.npmjs.org'}]
    - name: plain
      remotes: [{url: 'https://example.com'}]
)");
  auto groups = generate(cfg, GenerateBCLToFileOptions{std::nullopt, true, "", nullptr});
  ASSERT_EQ(groups.size(), 3u);
  struct stat st {};
  ASSERT_EQ(::stat((gen_ + "/npm/cluster_init.bcl").c_str(), &st), 0);
  // Others get no access to this file, and the group may only read it.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(path_exists(gen_ + "/plain/cluster_init.bcl"));
  EXPECT_TRUE(path_exists(gen_ + "/plain/no_cluster.bcl"));
  expect_golden("cluster_mirror_nolorrin", dump(gen_));

  // With enable_cluster but no peers, peer group or discovery the registry
  // is not clustered.
  (void)remove_all(gen_);
  // The directory has to be made again, since GenerateBCLToFile requires one that exists and is
  // empty.
  ASSERT_TRUE(make_dirs(gen_));
  // enable_cluster stays set on npm, so the missing peers alone must turn clustering off.
  cfg.Cluster.Peers.clear();
  generate(cfg);
  EXPECT_TRUE(path_exists(gen_ + "/npm/no_cluster.bcl"));
  EXPECT_FALSE(path_exists(gen_ + "/npm/cluster_init.bcl"));

  // Discovery needs the nodes file of a running peer discovery.
  (void)remove_all(gen_);
  ASSERT_TRUE(make_dirs(gen_));
  cfg.Cluster.Discovery = config::DiscoveryConfig{};
  cfg.Cluster.Discovery->Enabled = true;
  // Discovery is enabled but the options carry no nodes file. The generation must fail here and
  // not fall back to an unclustered registry, as it does when there are no peers at all.
  auto missing = GenerateBCLToFile(cfg, gen_, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "create registry npm: cluster for npm: internal error: cluster discovery is configured but peer "
            "discovery was not started");
  generate(cfg, GenerateBCLToFileOptions{std::string("/work/nodes/nodes.ini"), false, "", nullptr});
  EXPECT_TRUE(path_exists(gen_ + "/npm/cluster_init.bcl"));
}

// User programs with includes beside the main file and in a separate include directory. The same
// main file serves two programs, so each must get its own copy under its own name.
TEST_F(GenerateTest, UserProgramsAndExtraRootFiles) {
  write("user/main.bcl", "bcl 4.1;\ninclude \"lib/helper.bcl\";\ninclude \"shared.bcl\";\n"
                         "sub bcl_recv {\n  call helper;\n  call shared;\n}\n");
  write("user/lib/helper.bcl", "sub helper {\n  return (pass);\n}\n");
  // Neither this file nor notes.txt may show up in the generation; the golden dump would reveal
  // them.
  write("user/README.md", "not copied\n");
  write("user/notes.txt", "not copied\n");
  write("inc/shared.bcl", "sub shared {\n}\n");
  write("inc/data.json", "{}\n");
  write("rootextra.bcl", "sub bcl_recv {\n}\n");
  auto cfg = load(R"(brumel:
  bcls:
    - name: mine
      path: '@/user/main.bcl'
      include_paths: ['@/inc']
      routes: [{host: 'Mine.Example.com', path: '/API/*'}, {path: '/x'}]
      default: true
    - name: other-prog
      path: '@/user/main.bcl'
      include_paths: ['@/inc']
virtual_registry:
  extra_root_bcl: ['@/rootextra.bcl']
  registries:
    - name: npm
      remotes: [{url: 'https://registry.npmjs.org'}]
)");
  auto groups = generate(cfg);
  // One registry, two user programs and the root program, in that order, which puts mine at index
  // 1.
  ASSERT_EQ(groups.size(), 4u);
  const BCLGroup& mine = groups[1];
  EXPECT_TRUE(mine.Custom);
  EXPECT_TRUE(mine.Default);
  EXPECT_EQ(mine.Dir, gen_ + "/mine");
  EXPECT_EQ(mine.Main, "main.bcl");
  // The host in lower case, as the root program matches it; the path as written.
  EXPECT_THAT(mine.Routes, ElementsAre(RouteInfo{"mine.example.com /API/*", "glob"}, RouteInfo{"* /x", "glob"}));
  // The search order is the program's own directory, then its include directory under the number
  // 0, then the engine's shared directory. The first match wins in such a path, so the program's
  // own files come before shared ones.
  EXPECT_EQ(mine.BCLPath(), gen_ + "/mine:" + gen_ + "/mine.include/0:/usr/share/brumel-quellar/bcl");
  // other-prog sets no routes and gets none by default.
  EXPECT_TRUE(groups[2].Routes.empty());
  expect_golden("user_programs", dump(gen_));
}

TEST_F(GenerateTest, GenerationIsDeterministic) {
  auto cfg = load(R"(virtual_registry:
  registries:
    - name: a
      routes: [{glob: 'a.*', ecosystems: [npm]}]
      remotes: [{url: 'https://a.example.com', probe: {url: '/'}}, {url: 'b.example.com'}]
    - name: b
      remotes: [{url: 'https://b.example.com'}]
)");
  generate(cfg);
  std::string first = dump(gen_);
  std::string other = root_ + "/gen2";
  ASSERT_TRUE(make_dirs(other));
  // Writing to a second directory also catches a generated file that mentions its own location,
  // since the two dumps would then differ.
  ASSERT_TRUE(GenerateBCLToFile(cfg, other, {}));
  EXPECT_EQ(first, dump(other));
}

// Each case is a configuration that decodes but cannot be generated. The whole message is
// compared, including the prefixes such as "create registry npm:" that lead a user to the entry at
// fault, so rewording an error means changing this table.
TEST_F(GenerateTest, RefusalsNameWhatFailed) {
  write("user/main.bcl", "bcl 4.1;\n");
  struct Case {
    const char* name;
    std::string yaml;
    std::string message;
  } cases[] = {
      {"two defaults",
       "virtual_registry:\n  registries:\n    - {name: a, default: true, remotes: [{url: 'http://a'}]}\n"
       "    - {name: b, default: true, remotes: [{url: 'http://b'}]}\n",
       "multiple default BCL Groups defined"},
      {"registry and user program defaults",
       "brumel:\n  bcls: [{name: u, path: '@/user/main.bcl', default: true}]\n"
       "virtual_registry:\n  registries: [{name: a, default: true, remotes: [{url: 'http://a'}]}]\n",
       "multiple default BCL Groups defined"},
      {"purge zone", "virtual_registry:\n  purge: {allow: ['fe80::1%eth0']}\n",
       "purge allow: \"fe80::1%eth0\" is not a valid IP address"},
      {"purge empty", "virtual_registry:\n  purge: {allow: ['  ']}\n", "purge allow: cannot be empty"},
      {"purge range", "virtual_registry:\n  purge: {allow: ['10.0.0.0/33']}\n",
       "purge allow: \"10.0.0.0/33\" is not a valid CIDR range"},
      {"bad remote", "virtual_registry:\n  registries: [{name: npm, remotes: [{url: 'http://h:x'}]}]\n",
       "create registry npm: new remote group for npm: new remote: normalize url \"http://h:x\": parse url "
       "\"http://h:x\": invalid port \":x\" after host"},
      {"reserved name", "virtual_registry:\n  registries: [{name: other, remotes: [{url: 'http://h'}]}]\n",
       "create registry other: new remote group for other: sanitize name \"other\": name other is reserved"},
      {"ecr without token file",
       "virtual_registry:\n  registries: [{name: ecr, remote_auth: {}, remotes: [{url: "
       "'https://123456789012.dkr.ecr.us-east-1.amazonaws.com'}]}]\n",
       "create registry ecr: registry ecr: remote_auth: no ECR token file"},
      {"directory as main file", "brumel:\n  bcls: [{name: u, path: '@/user'}]\n",
       "create bcl u: path @/user is a directory, it must name the main BCL file"},
      {"missing main file", "brumel:\n  bcls: [{name: u, path: '@/user/none.bcl'}]\n",
       "create bcl u: main BCL file: stat @/user/none.bcl: No such file or directory"},
      {"include path is a file",
       "brumel:\n  bcls: [{name: u, path: '@/user/main.bcl', include_paths: ['@/user/main.bcl']}]\n",
       "create bcl u: include path @/user/main.bcl is not a directory"},
      {"tree holds the generation", "brumel:\n  bcls: [{name: u, path: '@/main.bcl'}]\n",
       "create bcl u: copy BCL files next to @/main.bcl: @ holds the generated BCL in @/gen, keep your BCL "
       "files in a directory of their own"},
      {"missing extra file",
       "virtual_registry:\n  registries: [{name: a, extra_bcl: ['@/none.bcl'], remotes: [{url: 'http://a'}]}]\n",
       "create registry a: open extra BCL: open @/none.bcl: No such file or directory"},
  };
  // This main file lies directly in root_, which also contains gen_. Copying the files next to it
  // would take in the generation itself, which the case "tree holds the generation" expects to be
  // refused.
  write("main.bcl", "bcl 4.1;\n");
  for (const auto& c : cases) {
    auto cfg = load(c.yaml);
    auto r = GenerateBCLToFile(cfg, gen_, {});
    ASSERT_FALSE(r) << c.name;
    std::string want = c.message;
    // Unlike load(), this replaces a bare "@" too, because one message names the directory without
    // a slash after it.
    for (size_t at = want.find('@'); at != std::string::npos; at = want.find('@', at + 1)) want.replace(at, 1, root_);
    // errno texts differ in case between C libraries' strerror and ours
    EXPECT_EQ(to_lower(r.error().message()), to_lower(want)) << c.name;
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

// Renders the nodes file with two nodes and with none, then checks the errors for an unknown
// template and for one that cannot be parsed with the functions offered here.
TEST(FetchTemplateTest, NodesFileAndErrors) {
  auto t = FetchTemplate("nodes.ini.tpl");
  ASSERT_TRUE(t) << t.error().message();
  auto out = t->render(tmpl::to_value(std::vector<Node>{{"i-1", "10.0.0.1:6081"}, {"i-2", "10.0.0.2:6081"}}));
  ASSERT_TRUE(out) << out.error().message();
  // The text ends in a line break, so the last piece of the split is empty. Counting from the end,
  // the two nodes are therefore at size - 3 and size - 2, and the header's closing "#" is at size
  // - 4.
  std::vector<std::string> lines = split(*out, "\n");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 4], "#");
  EXPECT_EQ(lines[lines.size() - 3], "i-1 = 10.0.0.1:6081");
  EXPECT_EQ(lines[lines.size() - 2], "i-2 = 10.0.0.2:6081");
  EXPECT_EQ(lines.back(), "");
  // Adding 4 on the left avoids size() - 4, which would wrap around for a shorter list because
  // size() is unsigned.
  for (size_t i = 0; i + 4 < lines.size(); ++i) EXPECT_TRUE(starts_with(lines[i], "#")) << lines[i];
  // Without nodes the comment header must remain and nothing may follow it.
  auto empty = t->render(tmpl::to_value(std::vector<Node>{}));
  EXPECT_TRUE(ends_with(*empty, "\n#\n"));

  auto missing = FetchTemplate("nope.tpl");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("failed to read template \"nope.tpl\": "));
  // The generation's own templates use functions FetchTemplate does not add.
  auto main = FetchTemplate("main.bcl.tpl");
  ASSERT_FALSE(main);
  EXPECT_THAT(main.error().message(),
              ::testing::StartsWith("failed to parse template \"main.bcl.tpl\": template: main.bcl.tpl:"));
}

TEST(TemplateTreeTest, EveryStaticFilePassesTheChecker) {
  int files = 0;
  for (const auto& f : template_files()) {
    // Templates are not BCL until rendered, so the checker could not parse them.
    if (ends_with(f.path, ".tpl")) continue;
    ++files;
    // Static files are included, and an included file need not begin with
    // the version line; it is put in front on the same line, so positions
    // stay those of the file.
    std::string text(f.data);
    if (!starts_with(text, "bcl 4.1;")) text = "bcl 4.1; " + text;
    auto r = bclcheck::check_source(std::string(f.path), text, "");
    // A static file may use subroutines and objects that other files of its
    // program define; whole programs are checked by the generation tests.
    // On its own it must still parse and hold only offered calls.
    if (!r) {
      // Tells an unresolved reference from a real fault by the checker's wording. If those
      // messages change, files that are in order will start to fail here.
      const std::string& m = r.error().message();
      bool reference = m.find("is not defined") != std::string::npos || m.find("Symbol not found") != std::string::npos;
      EXPECT_TRUE(reference) << m;
    }
  }
  // Keeps the loop from passing on an empty or incomplete table. Adding or removing a static file
  // means changing this number.
  EXPECT_EQ(files, 10);
}

// Puts hostile and awkward values through bclstring and then has the checker parse the result, so
// the test rests on how the language reads the literal and not just on its text.
TEST(BCLStringTest, ValuesCannotChangeTheProgram) {
  auto t = tmpl::Template::parse("t", "bcl 4.1;\nsub bcl_recv {\n  set req.http.X = {{bclstring .}};\n}\n", bclFuncs());
  ASSERT_TRUE(t);
  // Text without a quote gets the short form, and text with one gets the triple-quoted form. A
  // quote at the end is refused because it would run into the closing quotes, and three in a row
  // because they would end the literal early. Line breaks and control characters are refused, but
  // a tab passes.
  struct Case {
    const char* in;
    const char* want;  // rendered literal, or "!" when refused
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b", "\"\"\"a\"b\"\"\""},
      {"x\"; } sub evil { \"y", "\"\"\"x\"; } sub evil { \"y\"\"\""},
      {"x\"; } sub evil { \"", "!"},
      {"\"lead", "\"\"\"\"lead\"\"\""},
      {"trail\"", "!"},
      {"a\"\"\"b", "!"},
      {"line\nbreak", "!"},
      {"nul\x01", "!"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) {
    auto r = t->render(tmpl::Value(c.in));
    // No accepted case can be mistaken for the marker, since each rendered literal begins with a
    // quote.
    if (std::string(c.want) == "!") {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_THAT(*r, HasSubstr(std::string("set req.http.X = ") + c.want + ";")) << c.in;
    auto checked = bclcheck::check_source("t.bcl", *r, "");
    ASSERT_TRUE(checked) << c.in << ": " << checked.error().message();
    // If the value x"; } sub evil { "y broke out of its literal, the checker would list a second
    // subroutine named evil.
    EXPECT_THAT(checked->subroutines, ElementsAre("bcl_recv")) << c.in;
  }
  auto q = tmpl::Template::parse("q", "{{regexquote .}}", bclFuncs());
  EXPECT_EQ(*q->render(tmpl::Value("a.b*c[d]")), "a\\.b\\*c\\[d\\]");
}

}  // namespace
}  // namespace harbell::bcl

namespace harbell::bcl {
namespace {

TEST(PurgeSourceTest, CanonicalPrefixes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.168.1.7", "192.168.1.7/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {" fd00::5/64 ", "fd00::/64"},
  };
  for (const auto& c : cases) {
    auto got = canonicalPurgeSource(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// An address is returned only if a registry enables the firewall, no remote firewall is set, and
// the listener binds one specific address other than loopback. Brackets around an IPv6 address are
// removed: [2001:db8::7] gives 2001:db8::7/128. A host name such as cache.internal gives an empty
// result.
TEST(GenerateBCL, WebhookSourceJoinsThePurgeListOnlyForASpecificListenerAddress) {
  struct Case {
    const char* address;
    bool firewall;
    bool remote;
    std::string want;
  } cases[] = {
      {"10.0.0.5", true, false, "10.0.0.5/32"},
      {"[2001:db8::7]", true, false, "2001:db8::7/128"},
      {"10.0.0.5", false, false, ""},  // no embedded firewall sends a webhook
      {"10.0.0.5", true, true, ""},    // a remote firewall purges on its own terms
      {"0.0.0.0", true, false, ""},    // reached on loopback, which is always allowed
      {"::", true, false, ""},
      {"127.0.0.2", true, false, ""},
      {"", true, false, ""},
      {"cache.internal", true, false, ""},
  };
  for (const auto& c : cases) {
    // Built field by field without the YAML decoder or newDefaultConfig(), so the listener added
    // below is the first one, which is the one webhookSource looks at.
    config::Config cfg;
    config::HTTPConfig l;
    l.Address = c.address;
    l.Port = 8080;
    cfg.Brumel.HTTP.push_back(l);
    config::RegistryConfig r;
    r.Name = "npm";
    r.EnableFirewall = c.firewall;
    cfg.VirtualRegistry.Registries.push_back(r);
    // A remote address is what makes the firewall count as remote, even though the registry still
    // has EnableFirewall set.
    if (c.remote) cfg.Firewall.Remote.RemoteAddress = "10.1.1.1:8080";
    EXPECT_EQ(webhookSource(cfg), c.want) << c.address;
  }
}

}  // namespace
}  // namespace harbell::bcl
