// The firewall, mirror and cluster programs of a registry: rendered text of
// representative configurations, the checker over every feature variant,
// and the regular expressions and query building they rely on.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcre2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "engine/bclcheck/check.h"
#include "base/files.h"
#include "base/format.h"
#include "src/bcl/generate.h"

namespace harbell::bcl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What the other files of a registry program give the glue files, and the
// calls the pipeline makes into them, so that the glue files are checked on
// their own whatever state those files are in.
constexpr std::string_view kProvided = R"(bcl 4.1;
import cubby;
sub bcl_init {
  new hb_req = cubby.req_store();
  new remote_schemes = cubby.store();
}
sub hb_hold_stale_template {
}
)";
// bcl_init appears in both texts. The harness includes provided.bcl ahead of calls.bcl, so hb_req
// and remote_schemes are created in text that comes before the call to hb_cluster_init.
constexpr std::string_view kCalls = R"(bcl 4.1;
sub bcl_init {
  call hb_cluster_init;
}
sub bcl_recv {
  if (req.http.HB-Firewall == "eval" && req.http.HB-Enable-Firewall == "true") {
    call hb_firewall_eval;
  }
  call hb_cluster_control;
}
sub bcl_backend_fetch {
  call hb_mirror_backend;
  call hb_firewall_fetch;
}
sub bcl_synth {
  call hb_firewall_synth;
}
)";

// Gives each test its own temporary directory and the steps the tests chain: load a configuration,
// generate the programs, then check or compare the result. generate() also stores the groups it
// got, and expect_programs_checked() reads them, so that check needs a successful generate()
// before it.
class GlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/bclglue-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { (void)remove_all(root_); }

  // Decodes the YAML over the default configuration, so a test names just the settings it cares
  // about. A decoding error is reported without ending the test, and the partly filled
  // configuration is still returned.
  config::Config load(const std::string& yaml) {
    config::Config cfg = config::newDefaultConfig();
    auto s = config::decodeConfigYAML(yaml, cfg);
    EXPECT_TRUE(s) << s.error().message();
    return cfg;
  }

  // Generates into a fresh directory and returns the first registry's
  // directory ("" on failure).
  std::string generate(const config::Config& cfg, const GenerateBCLToFileOptions& opts = {}) {
    // The counter is shared with the harness directories, so names don't collide when a test
    // generates repeatedly: a loop gives gen1, harness2, gen3, harness4.
    std::string gen = path_join(root_, fmt::format("gen{}", ++count_));
    EXPECT_TRUE(make_dirs(gen));
    auto groups = GenerateBCLToFile(cfg, gen, opts);
    EXPECT_TRUE(groups) << groups.error().message();
    // Callers take the first group as the registry's, with at least one more group after it, so a
    // shorter result counts as a failure. Returning here leaves groups_ as the previous generation
    // set it, which is why callers assert that the directory is not empty.
    if (!groups || groups->size() < 2) return "";
    groups_ = *groups;
    return (*groups)[0].Dir;
  }

  // The glue files of a registry directory, checked with what the rest of
  // the program provides.
  void expect_glue_checked(const std::string& dir, const std::string& what) {
    // Failed ASSERTs leave only this helper; the calling test carries on with its next step.
    std::string harness = path_join(root_, fmt::format("harness{}", ++count_));
    ASSERT_TRUE(make_dirs(harness));
    ASSERT_TRUE(write_file_atomic(path_join(harness, "provided.bcl"), kProvided));
    ASSERT_TRUE(write_file_atomic(path_join(harness, "calls.bcl"), kCalls));
    // The files present in the directory decide which variant main.bcl includes. A generator that
    // wrote neither a file nor its no_ counterpart would therefore show up as an include that
    // can't be found.
    bool clustered = path_exists(path_join(dir, "cluster.bcl"));
    bool mirrored = path_exists(path_join(dir, "tarrow.bcl"));
    // The order follows the dependencies: the backend default and the cluster files come first,
    // then the provided objects, then the calls, then the firewall and mirror files whose
    // subroutines those calls name.
    std::string main = "bcl 4.1;\nbackend default none;\ninclude \"otel.bcl\";\n";
    main += clustered ? "include \"cluster.bcl\";\ninclude \"cluster_init.bcl\";\n" : "include \"no_cluster.bcl\";\n";
    main += "include \"provided.bcl\";\ninclude \"calls.bcl\";\ninclude \"firewall.bcl\";\n";
    main += mirrored ? "include \"tarrow.bcl\";\n" : "include \"no_tarrow.bcl\";\n";
    ASSERT_TRUE(write_file_atomic(path_join(harness, "main.bcl"), main));
    // Both directories are on the search path: main, provided and calls live in the harness, while
    // the glue files are taken from the generated directory without being copied.
    auto r = bclcheck::check_program(path_join(harness, "main.bcl"), harness + ":" + dir);
    EXPECT_TRUE(r) << what << ": " << r.error().message();
  }

  // Every program of the last generation, as the engine loads it.
  void expect_programs_checked(const std::string& what) {
    std::vector<std::string> labels;
    // Labels are gathered from all the non-root groups before the first check, so a program can
    // refer to a label whose group comes later in the list.
    for (const auto& g : groups_) {
      if (!g.Root) labels.push_back(g.Label);
    }
    bclcheck::CheckOptions opts;
    opts.label_exists = [labels](std::string_view l) {
      return std::find(labels.begin(), labels.end(), l) != labels.end();
    };
    for (const auto& g : groups_) {
      auto r = bclcheck::check_program(path_join(g.Dir, g.Main), g.BCLPath(), opts);
      EXPECT_TRUE(r) << what << ", " << g.Name << ": " << r.error().message();
    }
  }

  // Joins the named files into one text for a golden comparison. Each gets a header with its name
  // and octal mode, such as "== firewall.bcl 644", so a change of permissions fails the comparison
  // as well as a change of content. A file that doesn't exist is left out, which makes its
  // appearance or disappearance a visible difference too.
  static std::string dump(const std::string& dir, const std::vector<std::string>& files) {
    std::string out;
    for (const auto& f : files) {
      std::string path = path_join(dir, f);
      if (!path_exists(path)) continue;
      struct stat st {};
      ::stat(path.c_str(), &st);
      // The mask drops the file type bits of st_mode and keeps the nine permission bits.
      out += fmt::format("== {} {:o}\n", f, st.st_mode & 0777);
      out += *read_file(path);
    }
    return out;
  }

  // The path is relative, so the test has to run from the directory that holds testdata.
  static void expect_golden(const std::string& name, const std::string& got) {
    std::string path = "testdata/golden/" + name + ".txt";
    // Only the presence of the variable counts; an empty value also rewrites the file. The
    // comparison below then reads back what was just written, so an update run says nothing about
    // whether the text is right.
    if (std::getenv("HARBELL_UPDATE_GOLDEN") != nullptr) {
      ASSERT_TRUE(make_dirs("testdata/golden"));
      ASSERT_TRUE(write_file_atomic(path, got));
    }
    auto want = read_file(path);
    ASSERT_TRUE(want) << "missing golden file " << path << " (run with HARBELL_UPDATE_GOLDEN=1)";
    EXPECT_EQ(got, *want) << "golden " << path;
  }

  std::string root_;
  // Incremented before use by generate() and expect_glue_checked(), so the first directory is
  // number 1.
  int count_ = 0;
  // The groups of the last successful generate(), replaced as a whole each time.
  std::vector<BCLGroup> groups_;
};

// Appended to the YAML of a case, so a case must not have a virtual_registry key of its own.
// Cluster and firewall are both enabled here, leaving the case's own sections to decide what kind
// of cluster or firewall results.
constexpr std::string_view kRegistry = R"(
virtual_registry:
  registries:
    - name: npm-main
      enable_cluster: true
      enable_firewall: true
      remotes: [{url: 'https://registry.npmjs.org'}]
)";

// A case without a mirror can use this list unchanged, because dump() passes over files that
// weren't generated.
const std::vector<std::string> kGlueFiles = {"firewall.bcl", "tarrow.bcl", "cluster_init.bcl"};

TEST_F(GlueTest, RenderedFilesOfRepresentativeConfigurations) {
  struct Case {
    std::string name;
    std::string yaml;
    std::optional<std::string> nodes;
    // Cases that stop after the nodes value get the default list; the cluster cases name their own
    // files instead.
    std::vector<std::string> files = kGlueFiles;
  };
  const std::vector<Case> cases = {
      // The embedded firewall and mirror with every address left empty.
      {"glue_embedded", "firewall: {api_address: ''}\ntarrow: {storage: /var/cache/tarrow}\n", std::nullopt},
      {"glue_remote_firewall",
       "firewall: {remote_address: 'fw.internal:6089', remote_api_address: 'fw.internal:6090'}\n", std::nullopt},
      {"glue_static_peers",
       R"(cluster:
  token: 'tok "quoted" one'
  extra_tokens: ['', old-token]
  trace: true
  storage_replicas: 2
  peers:
    - {url: 'http://10.0.0.1:6081', name: Node-A, weight: 2, priority: 1,
       probe: {url: /healthz, interval: 1.5, timeout: 0.5, window: 4, threshold: 2}}
    - {url: 'http://10.0.0.2:6081', probe: {tcponly: true}}
    - {url: 'http://10.0.0.3:6081'}
brumel:
  storage:
    stores: [{name: disk, path: /var/lib/cache/disk, size: 10G}]
tarrow: {address: '::1', port: 1100, storage: /var/cache/tarrow}
)",
       std::nullopt,
       {"cluster.bcl", "cluster_init.bcl"}},
      {"glue_peer_group_srv",
       "cluster:\n  peer_group: {url: 'http://_cache._tcp.peers.internal', probe: {url: /healthz}}\n", std::nullopt,
       {"cluster_init.bcl"}},
      {"glue_discovery", "cluster:\n  token: t0k\n  discovery: {enabled: true}\n", "/work/nodes",
       {"cluster_init.bcl"}},
  };
  for (const auto& c : cases) {
    auto cfg = load(c.yaml + std::string(kRegistry));
    std::string dir = generate(cfg, GenerateBCLToFileOptions{c.nodes, false, "", nullptr});
    ASSERT_FALSE(dir.empty()) << c.name;
    // The checker runs before the golden comparison, so an update run that rewrites the golden
    // text still reports a program the checker rejects.
    expect_glue_checked(dir, c.name);
    expect_golden(c.name, dump(dir, c.files));
  }
}

// Each feature variant: cluster kinds, mirror, firewall placement, lorrin.
TEST_F(GlueTest, EveryVariantPassesTheChecker) {
  // Six cluster kinds, two firewall placements, and the mirror and lorrin each on and off make 6 x
  // 2 x 2 x 2 = 48 generations, each with its own directory and harness.
  const std::vector<std::pair<std::string, std::string>> clusters = {
      {"none", ""},
      {"peers", "cluster:\n  token: a\n  peers: [{url: 'http://10.0.0.1:6081', probe: {url: /}}]\n"},
      {"peer group", "cluster:\n  peer_group: {url: 'http://peers.internal:6081'}\n"},
      {"srv peer group", "cluster:\n  peer_group: {url: 'http://_c._tcp.peers.internal'}\n"},
      {"discovery", "cluster:\n  discovery: {enabled: true}\n"},
      {"sharded",
       "cluster:\n  storage_replicas: 1\n  peers: [{url: 'http://10.0.0.1:6081'}]\n"
       "brumel:\n  storage:\n    stores: [{name: d, path: /d, size: 1G}]\n"},
  };
  const std::vector<std::pair<std::string, std::string>> firewalls = {
      {"embedded", ""},
      {"remote", "firewall: {remote_address: 'fw:1', remote_api_address: 'fw:2'}\n"},
  };
  for (const auto& [cname, cyaml] : clusters) {
    for (const auto& [fname, fyaml] : firewalls) {
      for (bool mirror : {false, true}) {
        for (bool lorrin : {false, true}) {
          std::string what = fmt::format("cluster {}, firewall {}, mirror {}, lorrin {}", cname, fname, mirror, lorrin);
          std::string yaml = cyaml + fyaml + (mirror ? "tarrow: {storage: /m}\n" : "") + std::string(kRegistry);
          // The option is the inverse of the loop variable: lorrin true passes false. The nodes
          // path is given in every variant, including those without discovery, so its mere
          // presence must not produce cluster files; the check for cluster_init.bcl below covers
          // that.
          std::string dir = generate(load(yaml), GenerateBCLToFileOptions{"/work/nodes", !lorrin, "", nullptr});
          ASSERT_FALSE(dir.empty()) << what;
          EXPECT_EQ(path_exists(path_join(dir, "cluster_init.bcl")), cname != "none") << what;
          EXPECT_EQ(path_exists(path_join(dir, "tarrow.bcl")), mirror) << what;
          // Exactly one of tarrow.bcl and no_tarrow.bcl has to exist, since the harness includes
          // one or the other.
          EXPECT_EQ(path_exists(path_join(dir, "no_tarrow.bcl")), !mirror) << what;
          expect_glue_checked(dir, what);
          // The glue check uses a made-up main program; this one runs the real programs of the
          // same generation, so a glue file that passes alone but clashes with the rest is still
          // caught.
          expect_programs_checked(what);
        }
      }
    }
  }
}

TEST_F(GlueTest, ProgramsReachTheFirewallAndMirrorWhereTheyListen) {
  struct Case {
    std::string yaml;
    std::string backend;  // firewall backend host and port lines
    std::string api;      // evaluation URL prefix
    std::string mirror;   // mirror backend host and port lines
  };
  const std::vector<Case> cases = {
      {"firewall: {api_address: ''}\n", ".host = \"127.0.0.1\";\n  .port = \"6089\";",
       "\"http://127.0.0.1:6090/api/eval?", ".host = \"127.0.0.1\";\n  .port = \"1099\";"},
      {"firewall: {api_address: ':7001', address: '::1', port: 7000}\ntarrow: {address: 10.1.1.1, port: 9, storage: /m}\n",
       ".host = \"::1\";\n  .port = \"7000\";", "\"http://127.0.0.1:7001/api/eval?",
       ".host = \"10.1.1.1\";\n  .port = \"9\";"},
      {"firewall: {remote_address: '[fd00::7]:80', remote_api_address: 'fw.internal:81'}\n",
       ".host = \"fd00::7\";\n  .port = \"80\";", "\"http://fw.internal:81/api/eval?", ""},
  };
  for (const auto& c : cases) {
    // The mirror section is added only where the case has none, because a second tarrow key would
    // repeat a top-level key in the same YAML document.
    std::string tarrow = c.yaml.find("tarrow:") == std::string::npos ? "tarrow: {storage: /m}\n" : "";
    std::string dir = generate(load(c.yaml + tarrow + std::string(kRegistry)));
    ASSERT_FALSE(dir.empty()) << c.yaml;
    std::string fw = *read_file(path_join(dir, "firewall.bcl"));
    // Matching from the opening brace to the closing one pins the whole backend: any further line
    // in it would fail the test, not just a wrong host or port.
    EXPECT_THAT(fw, HasSubstr("backend firewall {\n  " + c.backend + "\n}")) << c.yaml;
    EXPECT_THAT(fw, HasSubstr(c.api)) << c.yaml;
    // An empty value means that the case makes no statement about the mirror, although a mirror is
    // configured for it as well.
    if (!c.mirror.empty()) {
      EXPECT_THAT(*read_file(path_join(dir, "tarrow.bcl")), HasSubstr("backend tarrow {\n  " + c.mirror + "\n}"));
    }
  }
}

TEST_F(GlueTest, ClusterTokens) {
  // A token no BCL string can hold is refused without being named.
  auto cfg = load("cluster:\n  token: \"sec\\nret\"\n  peers: [{url: 'http://10.0.0.1'}]\n" + std::string(kRegistry));
  // Calls the generator directly, because generate() would report the expected refusal as a test
  // failure.
  std::string gen = path_join(root_, "refused");
  ASSERT_TRUE(make_dirs(gen));
  auto refused = GenerateBCLToFile(cfg, gen, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("cluster token cannot be written into a BCL string"));
  // The token is "sec", a line break and "ret", so finding "sec" in the message would mean that
  // part of the secret had reached the error text.
  EXPECT_THAT(refused.error().message(), Not(HasSubstr("sec")));
  cfg.Cluster.Token = "ok";
  // The main token is now valid, so the refusal must come from the list. The index counts from
  // zero: "fine" passes as [0] and the entry ending in a quote is [1]. Quotes inside a token are
  // accepted, as in the static peers case; here the quote is the last character.
  cfg.Cluster.ExtraTokens = {"fine", "ends in a quote\""};
  refused = GenerateBCLToFile(cfg, gen, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("cluster extra_tokens[1] cannot be written into a BCL string"));

  // Without a configured token every node sends and accepts the built-in
  // one, which does not mark the token as configured.
  std::string dir = generate(load("cluster:\n  peers: [{url: 'http://10.0.0.1'}]\n" + std::string(kRegistry)));
  std::string init = *read_file(path_join(dir, "cluster_init.bcl"));
  EXPECT_THAT(init, HasSubstr("cluster_opts.set(\"token\", \"Caution, stock passkey!\");"));
  EXPECT_THAT(init, Not(HasSubstr("token-configured")));
  // The cluster file itself holds no token.
  EXPECT_THAT(*read_file(path_join(dir, "cluster.bcl")), Not(HasSubstr("passkey")));
}

// A BCL literal as the engine reads it: "...", """...""" or {"..."}.
std::string literal_text(std::string_view lit) {
  // The triple quote is tested first because it also begins with a plain quote. The lengths
  // removed are both delimiters together: {"abc"} has 7 characters, so 7 - 4 = 3 are kept from
  // position 2. The argument must be one whole literal with nothing around it.
  if (starts_with(lit, "\"\"\"")) return std::string(lit.substr(3, lit.size() - 6));
  if (starts_with(lit, "{\"")) return std::string(lit.substr(2, lit.size() - 4));
  return std::string(lit.substr(1, lit.size() - 2));
}

// The arguments of every call to `fn(` in a BCL text, as written.
std::vector<std::vector<std::string>> calls(std::string_view text, std::string_view fn) {
  std::vector<std::vector<std::string>> out;
  // The search resumes one character after the match and not after its closing parenthesis, so
  // nested calls are found too. The outer call comes first: for regsub(regsub(a, "b", "c"), "d",
  // "e") the first entry is the outer call, whose first argument is the inner call as text.
  for (size_t at = text.find(fn); at != std::string_view::npos; at = text.find(fn, at + 1)) {
    // Skips a longer name that merely ends in `fn`, and a method of some object. The parenthesis
    // in `fn` guards the other end: "regsub(" doesn't match "regsuball(".
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '.')) continue;
    size_t i = at + fn.size();
    // Starts with one empty argument, so a call written without arguments yields a single empty
    // string and not an empty list.
    std::vector<std::string> args(1);
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      // Strings are copied whole, so commas, parentheses and quotes in a pattern don't split or
      // end the argument list. This form has to be tried before the plain quote, because a {"..."}
      // literal may contain quotes.
      if (text.substr(i, 2) == "{\"") {
        size_t end = text.find("\"}", i + 2);
        args.back() += text.substr(i, end + 2 - i);
        i = end + 2;
        continue;
      }
      if (c == '"') {
        size_t end = text.find('"', i + 1);
        args.back() += text.substr(i, end + 1 - i);
        i = end + 1;
        continue;
      }
      if (c == '(') ++depth;
      // The decrement happens for each closing parenthesis, but only one met at depth 0 ends the
      // call. In regsub(f(x), "a", "b") the parenthesis after x sees depth 1 and lowers it to 0;
      // the last one sees 0 and stops.
      if (c == ')' && depth-- == 0) break;
      if (c == ',' && depth == 0) {
        args.emplace_back();
      } else {
        args.back() += c;
      }
      ++i;
    }
    for (auto& a : args) a = std::string(trim(a));
    out.push_back(std::move(args));
  }
  return out;
}

// The operands of a "+" chain, split outside strings and parentheses.
std::vector<std::string> operands(std::string_view expr) {
  std::vector<std::string> out(1);
  int depth = 0;
  for (size_t i = 0; i < expr.size(); ++i) {
    char c = expr[i];
    if (c == '"') {
      size_t end = expr.find('"', i + 1);
      out.back() += expr.substr(i, end + 1 - i);
      // Left on the closing quote, since the loop's own increment steps past it.
      i = end;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    // Only a plus outside parentheses splits: "a" + uri.encode("" + x) gives two operands, with
    // the inner plus kept in the second.
    if (c == '+' && depth == 0) {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  for (auto& o : out) o = std::string(trim(o));
  return out;
}

// regsub as the engine runs it: the first match replaced, \N standing for
// group N; the subject unchanged without a match.
std::string regsub(const std::string& pattern, const std::string& subject, const std::string& replacement,
                   uint32_t options = 0) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &code, &offset, nullptr);
  EXPECT_NE(re, nullptr) << pattern;
  // A function returning a value can't use ASSERT, so the failure is recorded above and the
  // function leaves here before using the null pattern.
  if (re == nullptr) return subject;
  // Turns the engine's \1 into PCRE2's ${1}; in the format string $$ is a literal dollar and $1
  // the digit. The braces keep a following digit apart, so \12 becomes ${1}2, group 1 and then a
  // 2, and not group 12.
  std::string repl = std::regex_replace(replacement, std::regex(R"(\\([0-9]))"), "$${$1}");
  std::string out(subject.size() + 512, '\0');
  PCRE2_SIZE len = out.size();
  // The result is the number of replacements, 0 without a match and negative on an error, which
  // includes an output longer than the 512 spare bytes allow. Without PCRE2_SUBSTITUTE_GLOBAL in
  // `options` only the first match is replaced. `len` goes in as the buffer size and comes back as
  // the length written.
  int rc = pcre2_substitute(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, nullptr, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(repl.data()), repl.size(),
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
  pcre2_code_free(re);
  EXPECT_GE(rc, 0) << pattern;
  if (rc <= 0) return subject;
  out.resize(len);
  return out;
}

// Searches anywhere in the subject; a pattern that must match at an end has to carry its own
// anchor. A matching error also gives false.
bool matches(const std::string& pattern, const std::string& subject) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &code, &offset, nullptr);
  EXPECT_NE(re, nullptr) << pattern;
  if (re == nullptr) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return rc >= 0;
}

// Renders the firewall file of a plain registry and collects its regsub calls, so that the tests
// run the expressions the program really contains and not copies that could drift from it.
class FirewallTextTest : public GlueTest {
 protected:
  void SetUp() override {
    GlueTest::SetUp();
    std::string dir = generate(load(std::string(kRegistry)));
    ASSERT_FALSE(dir.empty());
    text_ = *read_file(path_join(dir, "firewall.bcl"));
    for (const auto& args : calls(text_, "regsub(")) {
      ASSERT_EQ(args.size(), 3u);
      regsubs_.push_back({args[0], literal_text(args[1]), literal_text(args[2])});
    }
  }
  // The subject is the expression as written in the program; the pattern and replacement are
  // already stripped of their literal delimiters.
  struct Regsub {
    std::string subject, pattern, replacement;
  };
  // The n-th regsub whose subject begins with `subject`.
  const Regsub& find(std::string_view subject, size_t n = 0) {
    for (const auto& r : regsubs_) {
      // The counter goes down only on a matching subject, since && stops earlier otherwise. With n
      // = 1 the first match is passed over and the second returned. This is a prefix test, so a
      // longer header name with the same beginning counts as a match too.
      if (starts_with(r.subject, subject) && n-- == 0) return r;
    }
    ADD_FAILURE() << "no regsub of " << subject;
    // The result is a reference, so the value returned after a failure has to outlive the call.
    static const Regsub none;
    return none;
  }
  std::string text_;
  std::vector<Regsub> regsubs_;
};

// The remote a /redirectz evaluation names, computed as the program does,
// with its own expressions, for the cases the firewall must see alike.
TEST_F(FirewallTextTest, RedirectzRemote) {
  // These are picked by position among the calls with the same subject, so reordering the
  // substitutions in the program changes which one is tested.
  const Regsub& authority = find("req.http.HB-Firewall-Remote");
  const Regsub& port = find("req.http.HB-Firewall-Host-Port");
  const Regsub& origin = find("req.http.HB-Firewall-Remote", 1);
  struct Case {
    std::string normalized;  // after urlkit.normalize
    std::string scheme;
    std::map<std::string, std::string> remote_schemes;
    std::string host_port, remote;
  };
  const std::vector<Case> cases = {
      {"https://mgr.example.com/artifactory/a.bin", "https", {}, "mgr.example.com:443", "https://mgr.example.com"},
      {"https://nexus.local:8081/repo/a.jar", "https", {{"nexus.local:8081", "http"}}, "nexus.local:8081",
       "http://nexus.local:8081"},
      {"http://user@[fd00::1]:8080/x?y", "http", {{"[fd00::1]:8080", "http"}}, "[fd00::1]:8080",
       "http://[fd00::1]:8080"},
      {"http://plain.example/x", "http", {}, "plain.example:80", "http://plain.example"},
  };
  for (const auto& c : cases) {
    std::string hp = to_lower(regsub(authority.pattern, c.normalized, authority.replacement));
    std::string explicit_port;
    // A bare bracketed IPv6 host ends in "]", so the colons inside it aren't mistaken for a port.
    // The default port is added only when none is written, which gives the lookup below one form
    // of key: "mgr.example.com" becomes "mgr.example.com:443".
    if (matches(":[0-9]+$", hp)) {
      explicit_port = regsub(port.pattern, hp, port.replacement);
    } else {
      hp += c.scheme == "https" ? ":443" : ":80";
    }
    EXPECT_EQ(hp, c.host_port) << c.normalized;
    std::string remote;
    auto it = c.remote_schemes.find(hp);
    if (it != c.remote_schemes.end() && it->second != c.scheme) {
      remote = it->second + "://" + hp;
      EXPECT_FALSE(explicit_port.empty());
    } else {
      remote = regsub(origin.pattern, c.normalized, origin.replacement);
    }
    EXPECT_EQ(remote, c.remote) << c.normalized;
  }
}

TEST_F(FirewallTextTest, RefusalBodies) {
  // The 400 reason: trailing white space gone, line breaks folded.
  const Regsub& trailing = find("http.resp_get_body(85)");
  auto reason = [&](const std::string& body) {
    std::string r = regsub(trailing.pattern, body, trailing.replacement);
    // Each run of line break characters becomes one space, so "\r\n" gives one space and not two.
    // A run at the very end has no next character, and the replacement then reaches to the end of
    // the string.
    for (size_t at = 0; (at = r.find_first_of("\r\n", at)) != std::string::npos;) {
      size_t end = r.find_first_not_of("\r\n", at);
      r.replace(at, (end == std::string::npos ? r.size() : end) - at, " ");
    }
    return r;
  };
  EXPECT_EQ(reason("unknown repository\r\ntype generic\n\n"), "unknown repository type generic");
  // The same folding with the program's own expression.
  // (The first of the text; the others escape a refusal's JSON text.)
  auto folds = calls(text_, "regsuball(");
  // The exact count guards the index used below: an added or removed substitution fails here
  // instead of quietly testing another one.
  ASSERT_EQ(folds.size(), 8u);
  EXPECT_EQ(regsub(literal_text(folds[0][1]), "a\r\n\r\nb", literal_text(folds[0][2])), "a b");

  // A deny body around the API's message.
  auto synth = calls(text_, "synthetic(");
  ASSERT_EQ(synth.size(), 5u);
  // The three substitutions are joined in this order: the deny body up to its placeholder, the
  // message taken from the API's body, and the rest of the deny body after the placeholder.
  auto deny = calls(synth[0][0], "regsub(");
  ASSERT_EQ(deny.size(), 3u);
  std::string json_check;
  std::smatch m;
  // Lifts the literal of the program's own condition on the API body, so that wrap() makes the
  // same choice as the program. The shortest match stops at the first closing delimiter followed
  // by a parenthesis.
  if (std::regex_search(text_, m, std::regex(R"re(resp_get_body\(85\) ~ (\{"[^\n]*?"\})\))re"))) {
    json_check = literal_text(m[1].str());
  }
  ASSERT_FALSE(json_check.empty());
  auto wrap = [&](const std::string& deny_body, const std::string& api_body) -> std::string {
    // Both conditions must hold before anything is rewritten: the deny body has a %s and the API
    // body has the expected form. Otherwise the API body goes out as it came.
    if (!matches("%s", deny_body) || !matches(json_check, api_body)) return api_body;
    return regsub(literal_text(deny[0][1]), deny_body, literal_text(deny[0][2])) +
           regsub(literal_text(deny[1][1]), api_body, literal_text(deny[1][2])) +
           regsub(literal_text(deny[2][1]), deny_body, literal_text(deny[2][2]));
  };
  const std::string oci = R"({"errors":[{"code":"DENIED","message":%s,"detail":null}]})";
  struct Case {
    std::string deny, api, want;
  };
  const std::vector<Case> cases = {
      {oci, R"({"error":"lodash@4.17.20 is \"blocked\"","rule_id":"r1"})",
       R"({"errors":[{"code":"DENIED","message":"lodash@4.17.20 is \"blocked\"","detail":null}]})"},
      {oci, " \n{ \"error\" : \"multi\nline\" }", "{\"errors\":[{\"code\":\"DENIED\",\"message\":\"multi\nline\","
                                                  "\"detail\":null}]}"},
      // Not an object whose first member is a string "error": unchanged.
      {oci, R"({"rule_id":"r1","error":"x"})", R"({"rule_id":"r1","error":"x"})"},
      {oci, R"({"error":{"message":"x"}})", R"({"error":{"message":"x"}})"},
      {oci, "blocked", "blocked"},
      // A deny body without the placeholder leaves the API's body.
      {"denied", R"({"error":"x"})", R"({"error":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.deny, c.api), c.want) << c.api;

  // A refusal as one line of text: the API's message, unescaped by a chain
  // of substitutions (written outermost first, so run from the last).
  auto text = calls(synth[1][0], "regsub(");
  ASSERT_EQ(text.size(), 1u);
  auto unescape = calls(synth[1][0], "regsuball(");
  ASSERT_EQ(unescape.size(), 5u);
  auto plain = [&](const std::string& api_body) {
    // The message is cut out while its escapes are still in place, because an unescaped quote
    // could no longer be told from the one that ends the string.
    std::string line = regsub(literal_text(text[0][1]), api_body, literal_text(text[0][2]));
    // regsuball: every match replaced.
    for (size_t i = unescape.size(); i-- > 0;) {
      line = regsub(literal_text(unescape[i][1]), line, literal_text(unescape[i][2]), PCRE2_SUBSTITUTE_GLOBAL);
    }
    return line;
  };
  const std::vector<std::pair<std::string, std::string>> texts = {
      {R"j({"error":"package blocked by firewall (rule \"r1\", ruleset \"rs\")","action":"deny"})j",
       R"j(package blocked by firewall (rule "r1", ruleset "rs"))j"},
      // An escaped backslash before a quote stays a backslash.
      {R"({"error":"a \\\" b \/ c","action":"deny"})", R"(a \" b / c)"},
      // Letters come as they are; the HTML-safe escapes are undone.
      {"{\"error\":\"caf\u00e9 \\u003cb\\u003e \\u0026 \\u003C\\u003E\",\"action\":\"deny\"}",
       "caf\u00e9 <b> & <>"},
      // An escape after an escaped backslash is text, undone once.
      {R"({"error":"\\u003c \\\\u0026 \\\u003e \\n \\\n","action":"deny"})", R"(\u003c \\u0026 \> \n \ )"},
      // A control character's escape is a space: the line stays one line.
      {R"({"error":"a\tb\nc\r\u0001d\u2028e\u007f","action":"deny"})", "a b c  d e "},
  };
  for (const auto& [api, want] : texts) {
    EXPECT_EQ(plain(api), want) << api;
    EXPECT_EQ(plain(api).find_first_of("\r\n\t"), std::string::npos) << api;
  }
}

// Every value in the evaluation query is percent-encoded: each part of a
// query URL is a literal, an encoded value, or one of the query headers,
// which are only ever given encoded values or fixed type names.
TEST_F(FirewallTextTest, EvaluationQueryValuesAreEncoded) {
  auto urls = calls(text_, "http.req_set_url(");
  ASSERT_EQ(urls.size(), 6u);
  std::vector<std::string> forms;
  for (const auto& u : urls) {
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0], "85");
    // A readable outline of the URL: literals as they are, <Name> for a value encoded on the spot,
    // {Name} for a query header that was encoded when it was set.
    std::string form;
    for (const auto& p : operands(u[1])) {
      if (starts_with(p, "\"")) {
        form += literal_text(p);
      } else if (starts_with(p, "uri.encode(\"\" + req.http.HB-") && ends_with(p, ")")) {
        // The prefix cut off is shorter than the one tested above, so HB- stays in the name:
        // uri.encode("" + req.http.HB-File-Path) becomes <HB-File-Path>.
        form += "<" + p.substr(std::string_view("uri.encode(\"\" + req.http.").size(),
                               p.size() - 1 - std::string_view("uri.encode(\"\" + req.http.").size()) +
                ">";
      } else {
        // The list is closed on purpose: a new header placed in the URL without encoding fails
        // here until its assignments are known to be encoded as well.
        ASSERT_THAT(p, ::testing::AnyOf("req.http.HB-Firewall-Type", "req.http.HB-Firewall-Name",
                                        "req.http.HB-Firewall-Version", "req.http.HB-Firewall-Registry",
                                        "req.http.HB-Firewall-Readings"));
        form += "{" + p.substr(std::string_view("req.http.HB-Firewall-").size()) + "}";
      }
    }
    forms.push_back(form);
  }
  EXPECT_THAT(forms, ::testing::ElementsAre(
                         "http://127.0.0.1:6090/api/eval?unrecognised=<HB-File-Path>&type={Type}&registry={Registry}",
                         "http://127.0.0.1:6090/api/eval?registry={Registry}{Readings}",
                         "http://127.0.0.1:6090/api/eval?path=<HB-Firewall-Path>&remote=<HB-Firewall-Remote>"
                         "&registry={Registry}",
                         "http://127.0.0.1:6090/api/eval?purl=<HB-Package-PURL>&registry={Registry}{Readings}",
                         "http://127.0.0.1:6090/api/eval?type={Type}&namespace=<HB-Repository>&name={Name}"
                         "&version={Version}&registry={Registry}{Readings}",
                         "http://127.0.0.1:6090/api/eval?type={Type}&name={Name}&version={Version}"
                         "&registry={Registry}{Readings}"));
  // The path and the registry's ecosystems as each reading is asked about:
  // both encoded, so neither can add a parameter.
  EXPECT_THAT(text_, ::testing::HasSubstr("set req.http.HB-Firewall-Readings = \"&readings=\" + uri.encode(\"\" + "
                                          "req.http.HB-File-Path);"));
  EXPECT_THAT(text_, ::testing::HasSubstr("set req.http.HB-Firewall-Readings = req.http.HB-Firewall-Readings + "
                                          "\"&types=\" + uri.encode(\"\" + req.http.HB-Registry-Types);"));
  // Checks the other half of the rule: the {Name} parts go into the URL unencoded, so each
  // assignment to these headers must encode its value or be one of the two fixed names.
  for (std::string header : {"Type", "Name", "Version", "Registry"}) {
    std::regex assign("set req\\.http\\.HB-Firewall-" + header + " = ([^;]*);");
    int n = 0;
    for (auto m = std::sregex_iterator(text_.begin(), text_.end(), assign); m != std::sregex_iterator(); ++m, ++n) {
      std::string value = (*m)[1].str();
      bool fixed = value == "\"golang\"" || value == "\"gem\"";
      EXPECT_TRUE(fixed || (starts_with(value, "uri.encode(\"\" + req.http.") && ends_with(value, ")")))
          << header << " = " << value;
    }
    // Without a minimum count, a renamed header would match no assignment and the loop would pass
    // without having checked anything.
    EXPECT_GT(n, 0) << header;
  }
}

TEST(GlueHeaderPatternsTest, WhichHeadersCleaningRemoves) {
  // The header-name patterns of the cluster file and the firewall fetch.
  struct Case {
    std::string pattern, name;
    bool removed;
  };
  // "X-Clustered" stays because the pattern wants a hyphen after "Cluster", and
  // "HB-X-Cluster-Token" stays because the pattern is anchored at the start of the name.
  const std::vector<Case> cases = {
      {"(?i)^X-Cluster-", "X-Cluster-Token", true},
      {"(?i)^X-Cluster-", "x-cluster-auth-decision", true},
      {"(?i)^X-Cluster-", "X-Clustered", false},
      {"(?i)^X-Cluster-", "HB-X-Cluster-Token", false},
      {"(?i)^FW-", "FW-Remote-URL", true},
      {"(?i)^FW-", "fw-base-url", true},
      {"(?i)^FW-", "X-FW-Thing", false},
  };
  // Reads the templates themselves and not a generated program, by paths relative to the working
  // directory.
  std::string cluster = *read_file("templates/cluster.bcl");
  std::string firewall = *read_file("templates/firewall.bcl.tpl");
  for (const auto& c : cases) {
    // Ties the table to the templates: a pattern changed there is no longer found in the joined
    // text, so the matches below can't go on testing an outdated expression.
    EXPECT_THAT(cluster + firewall, HasSubstr("hdrkit.delete_regex(REQ, \"" + c.pattern + "\")"));
    EXPECT_EQ(matches(c.pattern, c.name), c.removed) << c.pattern << " " << c.name;
  }
  // The anchor makes only the last step count: an ERROR followed by "->HIT" is not a match.
  EXPECT_TRUE(matches("->ERROR$", "node-a->MISS->ERROR"));
  EXPECT_FALSE(matches("->ERROR$", "node-a->MISS, node-b->ERROR->HIT"));
}

}  // namespace
}  // namespace harbell::bcl
