/*
 * Runs the git ruleset source against real git processes. A scratch repository is committed to,
 * pushed into a bare copy and served on loopback, and the fetchers under test clone from there
 * into a work directory. A change reaches a fetcher in a fixed order: write, commit, publish, then
 * Sync; leaving out a step leaves the remote as it was. Tests judge a fetcher by its results, its
 * list, the text it serves and the lines it logs. The final test needs no repository and pins the
 * exact messages of config validation.
 */
#include "sentrel/git/source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sentrel/rulesetsource/source_test_util.h"

namespace harbell::sentrel::git {
namespace {

namespace fs = std::filesystem;

// Binds to port 0, so the kernel picks an unused loopback port, and reads the number back with
// getsockname. The socket is closed before returning so that the daemon can bind that number
// itself.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Returns the shell's wait status: 0 means success, and in a chain joined by && the first failing
// command makes it nonzero.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Folds a failed Open into the returned text behind "error: ", so one string comparison covers
// both served content and refusals.
std::string content(GitFetcher& f, const std::string& path) {
  auto in = f.Open(path);
  if (!in) return "error: " + in.error().message();
  std::stringstream ss;
  ss << (*in)->rdbuf();
  return ss.str();
}

using Recorder = rulesetsource::testing::RecordingLog;
using rulesetsource::testing::Peer;

// A repository served by git daemon on loopback.
class GitSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test runs apart and the counter keeps the tests of one process
    // apart.
    static int n = 0;
    root_ = fs::temp_directory_path() / ("gitsource-test-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    fs::create_directories(root_ / "srv");
    fs::create_directories(root_ / "work");
    src_ = root_ / "src";
    // The branch name is fixed because publish pushes main, whatever default the machine's git
    // has. The identity is set in the repository since commits fail where no global one exists.
    ASSERT_EQ(sh("git init -q -b main " + src_.string() + " && cd " + src_.string() +
                 " && git config user.email t@example.com && git config user.name t"),
              0);
    // Two of these four files should be listed: the dot file is skipped although it lies under
    // rules, and README.md lies outside that sub path.
    write("rules/a.yaml", "date: 2024-01-01\nid: a\n");
    write("rules/sub/b.yml", "id: b\n");
    write("rules/.hidden.yaml", "id: h\n");
    write("README.md", "hi\n");
    commit("first");
    ASSERT_EQ(sh("git clone -q --bare " + src_.string() + " " + (root_ / "srv" / "repo.git").string()), 0);
    port_ = free_port();
    // With the base path set to srv, a request for /repo.git maps to srv/repo.git. The
    // --export-all flag serves it without a marker file in the repository.
    std::string base = "--base-path=" + (root_ / "srv").string(), port = "--port=" + std::to_string(port_);
    std::string dir = (root_ / "srv").string();
    auto daemon = Peer::signalled(
        {"git", "daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1", port, base, dir}, port_);
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::move(*daemon);
    // Waits until the daemon answers a real request, trying up to 50 times with 100 ms pauses,
    // about 5 s plus the time git takes. Running out of tries is not reported here; the test's
    // first Sync would fail instead.
    for (int i = 0; i < 50 && sh("git ls-remote " + url() + " >/dev/null 2>&1") != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The daemon is stopped first, as it serves from the tree being removed.
  void TearDown() override {
    daemon_.stop();
    fs::remove_all(root_);
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before a following commit.
  void write(const std::string& path, const std::string& text) {
    fs::create_directories((src_ / path).parent_path());
    std::ofstream(src_ / path) << text;
  }
  // The message goes to the shell unquoted, so it must be a single word. A failed ASSERT leaves
  // only this helper; the calling test runs on.
  void commit(const std::string& msg) {
    ASSERT_EQ(sh("cd " + src_.string() + " && git add -A && git commit -q -m " + msg), 0);
  }
  // Pushes through the file system, since git daemon refuses pushes by default. Only main is sent;
  // a tag needs its own push.
  void publish() { ASSERT_EQ(sh("cd " + src_.string() + " && git push -q --force " + (root_ / "srv" / "repo.git").string() + " main 2>/dev/null"), 0); }
  std::string url() const { return "git://127.0.0.1:" + std::to_string(port_) + "/repo.git"; }
  // Name decides the cache directory, here work/git/rules. Fetchers with the same name share one
  // clone, so a test that wants a fresh one changes the name.
  Config cfg() const {
    Config c;
    c.Name = "rules";
    c.URL = url();
    c.SubPath = "rules";
    c.WorkDir = (root_ / "work").string();
    return c;
  }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void.
  std::unique_ptr<GitFetcher> make(Config c) {
    auto f = GitFetcher::New(log::Logger(rec_), std::move(c));
    EXPECT_TRUE(f) << f.error().message();
    return f ? std::move(*f) : nullptr;
  }

  fs::path root_, src_;
  int port_ = 0;
  Peer daemon_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

TEST_F(GitSourceTest, SyncsListsAndReadsFromTheClone) {
  auto f = make(cfg());
  auto changed = f->Sync();
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(f->Rulesets(), (std::vector<std::string>{"rules/a.yaml", "rules/sub/b.yml"}));
  EXPECT_EQ(content(*f, "rules/a.yaml"), "date: 2024-01-01\nid: a\n");
  // The file exists in the repository, yet Open refuses it because it is not among the listed
  // rulesets.
  EXPECT_EQ(content(*f, "README.md"), "error: git ruleset \"rules\": \"README.md\" has not been fetched");
  EXPECT_TRUE(fs::exists(root_ / "work" / "git" / "rules" / "objects"));
  EXPECT_FALSE(fs::exists(root_ / "work" / "git" / "rules" / "rules"));  // bare: no working tree
  // Once the rules are marked as loaded, a Sync that finds nothing new must return false.
  f->MarkLoaded();
  changed = f->Sync();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);

  // Only the date line changes: stored, served, but no reload asked for.
  write("rules/a.yaml", "date: 2025-02-02\nid: a\n");
  commit("date");
  publish();
  changed = f->Sync();
  ASSERT_TRUE(changed) << changed.error().message();
  // False does not mean nothing was fetched: the new date is served on the next line.
  EXPECT_FALSE(*changed);
  EXPECT_EQ(content(*f, "rules/a.yaml"), "date: 2025-02-02\nid: a\n");

  write("rules/c.yaml", "id: c\n");
  commit("more");
  publish();
  changed = f->Sync();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  // a.yaml, sub/b.yml and c.yaml.
  EXPECT_EQ(f->Rulesets().size(), 3u);

  // A remote without rulesets fails and the earlier files stay served.
  ASSERT_EQ(sh("cd " + src_.string() + " && git rm -q -r rules && git commit -q -m gone"), 0);
  publish();
  auto r = f->Sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no ruleset found at \"rules\" in git tree");
  EXPECT_EQ(f->Rulesets().size(), 3u);
  EXPECT_EQ(content(*f, "rules/c.yaml"), "id: c\n");
}

TEST_F(GitSourceTest, RestoreAdoptsTheCacheAndDiscardsAMismatch) {
  auto f = make(cfg());
  ASSERT_TRUE(f->Sync());
  auto g = make(cfg());
  // g has never synced; its two rulesets come from the clone f left under the same name.
  ASSERT_TRUE(g->Restore());
  EXPECT_EQ(g->Rulesets().size(), 2u);
  auto changed = g->Sync();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);  // up to date: nothing fetched

  Config other = cfg();
  other.URL = url() + "/";  // differs by a trailing slash only
  auto h = make(other);
  // A cache made for another URL is no error: Restore succeeds with an empty list.
  ASSERT_TRUE(h->Restore());
  EXPECT_TRUE(h->Rulesets().empty());
  bool discarded = false;
  for (const auto& m : rec_->lines) discarded = discarded || m.find("discarded git cache") == 0;
  EXPECT_TRUE(discarded);
}

// The directory stands where the clone would go but holds a foreign file. Sync must fail and leave
// it, not clear the path for itself.
TEST_F(GitSourceTest, NeverRemovesADirectoryItDidNotMake) {
  fs::path repo = root_ / "work" / "git" / "rules";
  fs::create_directories(repo);
  std::ofstream(repo / "precious") << "keep";
  auto f = make(cfg());
  auto r = f->Sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "removing unusable repo: " + repo.string() + " is not a cache directory made by the firewall");
  EXPECT_TRUE(fs::exists(repo / "precious"));
}

TEST_F(GitSourceTest, RefsAndBudget) {
  ASSERT_EQ(sh("cd " + src_.string() + " && git tag v1 && git push -q " + (root_ / "srv" / "repo.git").string() + " v1"), 0);
  Config tagged = cfg();
  tagged.Ref = "v1";
  tagged.Name = "tagged";
  auto t = make(tagged);
  ASSERT_TRUE(t->Sync());
  EXPECT_EQ(t->Rulesets().size(), 2u);

  Config full = cfg();
  // Ref takes a short branch or tag name; the full form is refused even though main exists.
  full.Ref = "refs/heads/main";
  full.Name = "full";
  auto r = make(full)->Sync();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("ref \"refs/heads/main\" not found as branch or tag"), std::string::npos) << r.error().message();

  auto f = make(cfg());
  ASSERT_TRUE(f->Sync());
  write("rules/d.yaml", "id: d\n");
  commit("d");
  publish();
  // When can_grow returns false, Sync still succeeds but reports no change and keeps the two
  // earlier rulesets, though the remote now has three.
  auto changed = f->Sync({}, [] { return false; });
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(f->Rulesets().size(), 2u);
}

TEST_F(GitSourceTest, TokenReachesGitOnlyThroughItsEnvironment) {
  // HOME is always set: its value serves as the token without touching the
  // environment of this process.
  std::string secret = std::getenv("HOME");
  auto http = Peer::announcing({"/usr/bin/python3", "testdata/git_http.py", (root_ / "srv").string(), secret});
  int port = http.port();
  ASSERT_GT(port, 0) << "the git HTTP stand-in did not start";

  Config c = cfg();
  c.URL = "http://127.0.0.1:" + std::to_string(port) + "/repo.git";
  c.Name = "withtoken";
  c.Auth = AuthConfig{.TokenEnv = "HOME"};
  auto f = make(c);
  auto changed = f->Sync();
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(f->Rulesets().size(), 2u);

  // The same server must refuse a fetcher without a token, which proves that the first Sync got in
  // by sending it. The new name gives this one its own cache directory, so the earlier clone
  // cannot help it.
  c.Name = "without";
  c.Auth.reset();
  auto g = make(c);
  auto r = g->Sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("listing remote refs for \"main\": ", 0), 0u) << r.error().message();
  // The recorder is shared, so this covers the log lines of both fetchers.
  for (const auto& m : rec_->lines) EXPECT_EQ(m.find(secret), std::string::npos) << m;
  EXPECT_EQ(r.error().message().find("Basic"), std::string::npos);
}

TEST(GitSourceConfigTest, Validate) {
  struct Case {
    std::function<void(Config&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.URL = ""; }, "git ruleset \"r\": firewall.rulesets[].git: url is required"},
      {[](Config& c) { c.SubPaths = {"x"}; }, "git ruleset \"r\": firewall.rulesets[].git: set only one of sub_path or sub_paths"},
      {[](Config& c) { c.SubPath = ":(glob)x"; },
       "git ruleset \"r\": sub path must name a file or a directory, not a pattern, got \":(glob)x\""},
      {[](Config& c) { c.Auth = AuthConfig{.TokenEnv = "T", .GitHubApp = GitHubAppConfig{.ClientID = "c", .PrivateKeyEnv = "K"}}; },
       "git ruleset \"r\": firewall.rulesets[].git.auth: set only one of token_env or github_app"},
      {[](Config& c) { c.Auth = AuthConfig{.GitHubApp = GitHubAppConfig{.ClientID = "c"}}; },
       "git ruleset \"r\": firewall.rulesets[].git.auth.github_app: set exactly one of private_key_path or private_key_env"},
      {[](Config& c) { c.Auth = AuthConfig{.GitHubApp = GitHubAppConfig{.PrivateKeyEnv = "K"}}; },
       "git ruleset \"r\": firewall.rulesets[].git.auth.github_app: client_id is required"},
      {[](Config& c) { c.Auth = AuthConfig{.GitHubApp = GitHubAppConfig{.ClientID = "c", .PrivateKeyEnv = "K", .APIBaseURL = "https://h/api?x=1"}}; },
       "git ruleset \"r\": github_app.api_base_url must not have a query or fragment, got \"https://h/api?x=1\""},
      {[](Config& c) { c.FetchTimeout = "-5m"; }, "git ruleset \"r\": fetch_timeout must be positive, got \"-5m\""},
      // Credentials in the URL would reach git's arguments, logs and errors.
      {[](Config& c) { c.URL = "https://x-access-token:s3cr3t@h/r.git"; },
       "git ruleset \"r\": url must not carry credentials, set auth.token_env instead, got \"https://h/r.git\""},
      {[](Config& c) { c.URL = "HTTPS://s3cr3t@h/r.git?x#y"; },
       "git ruleset \"r\": url must not carry credentials, set auth.token_env instead, got \"HTTPS://h/r.git\""},
      {[](Config& c) { c.URL = "ssh://git:s3cr3t@h/r.git"; },
       "git ruleset \"r\": url must not carry credentials, set auth.token_env instead, got \"ssh://h/r.git\""},
      {[](Config& c) { c.URL = "ssh://git@h/r.git"; }, ""},
      {[](Config& c) { c.URL = "git://127.0.0.1:9418/r.git"; }, ""},
      {[](Config& c) { c.Auth = AuthConfig{.GitHubApp = GitHubAppConfig{.ClientID = "c", .PrivateKeyEnv = "K", .APIBaseURL = "https://u:s3cr3t@h/api"}}; },
       "git ruleset \"r\": github_app.api_base_url must not carry credentials, got \"https://h/api\""},
  };
  for (const auto& c : cases) {
    Config cfg{.Name = "r", .URL = "https://h/r.git", .SubPath = "rules"};
    c.edit(cfg);
    auto st = Validate(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      // Must stop here if the config was accepted, as there is then no error to read; the text
      // streamed tells which case it was.
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // New also looks up the variable that token_env names, so this one must stay unset wherever the
  // test runs.
  auto f = GitFetcher::New(log::default_logger(), {.Name = "r", .URL = "https://h/r.git", .SubPath = "rules",
                                                   .Auth = AuthConfig{.TokenEnv = "HB_TEST_UNSET_TOKEN_VARIABLE"}});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "git ruleset \"r\": auth token env \"HB_TEST_UNSET_TOKEN_VARIABLE\" is empty");
}

}  // namespace
}  // namespace harbell::sentrel::git
