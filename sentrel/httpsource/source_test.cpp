/*
 * Runs the fetcher against a real local HTTP server and checks its results, the files it leaves on
 * disk, its log lines and the requests the server saw. The fixture gives each test its own folder:
 * "arch" holds generated archives, "state" is shared with the server process, and "work" is the
 * fetcher's WorkDir. Tests steer the server by writing files into "state" and read its request log
 * from there. A restart is played by making a second fetcher over the same work folder. The
 * configuration cases at the end need no server.
 */
#include "sentrel/httpsource/source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sentrel/rulesetsource/source_test_util.h"

namespace harbell::sentrel::httpsource {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream f(p);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

using Recorder = rulesetsource::testing::RecordingLog;

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test runs going on at once, and the counter separates the tests
    // within one process.
    static int n = 0;
    root_ = fs::temp_directory_path() / ("httpsource-test-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    fs::create_directories(root_ / "state");
    fs::create_directories(root_ / "work");
    ASSERT_EQ(std::system(("/usr/bin/python3 testdata/make_archives.py " + (root_ / "arch").string()).c_str()), 0);
    // The archive is put in place before the server starts, so it is there for the first request.
    use("ok.tar.gz");
    server_ = rulesetsource::testing::Peer::announcing(
        {"/usr/bin/python3", "testdata/archive_server.py", (root_ / "state").string()});
    port_ = server_.port();
    ASSERT_GT(port_, 0) << "archive server did not start";
  }
  void TearDown() override {
    server_.stop();
    fs::remove_all(root_);
  }
  // Serves another archive (with a new modification time).
  void use(const std::string& name) {
    fs::copy_file(root_ / "arch" / name, root_ / "state" / "archive", fs::copy_options::overwrite_existing);
    // HTTP dates count whole seconds, so two copies made within one second could carry the same
    // Last-Modified. Each call moves the time 10 seconds further ahead (10, 20, 30), which keeps
    // them apart.
    static int bump = 0;
    fs::last_write_time(root_ / "state" / "archive", fs::file_time_type::clock::now() + std::chrono::seconds(++bump * 10));
  }
  // The query in the default path lets the tests check that it counts for the cache but does not
  // show in messages or metadata.
  Config cfg(std::string path = "/rules.tar.gz?v=1") const {
    Config c;
    c.Name = "rules";
    c.URL = "http://127.0.0.1:" + std::to_string(port_) + path;
    c.SubPath = "rules";
    c.WorkDir = (root_ / "work").string();
    return c;
  }
  // Fetchers made in one test share rec_, so its last line may come from any of them. On failure
  // this records the error and returns null.
  std::unique_ptr<HTTPFetcher> make(Config c) {
    auto f = HTTPFetcher::New(log::Logger(rec_), std::move(c));
    EXPECT_TRUE(f) << f.error().message();
    return f ? std::move(*f) : nullptr;
  }
  // Mirrors the path New builds from WorkDir, "/http/" and the name.
  fs::path cache() const { return root_ / "work" / "http" / "rules"; }

  fs::path root_;
  rulesetsource::testing::Peer server_;
  int port_ = 0;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
};

TEST_F(SourceTest, ConditionalSyncsAndAdoptedCache) {
  auto f = make(cfg());
  auto changed = f->Sync();
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(f->Rulesets(), (std::vector<std::string>{"rules/a.yaml", "rules/c.yaml", "rules/sub/b.yml"}));
  auto in = f->Open("rules/a.yaml");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << (*in)->rdbuf();
  EXPECT_EQ(ss.str(), "id: x\nrules: []\n");
  // The archive's part outside the sub path "rules" is not listed in the metadata, so Open refuses
  // it.
  EXPECT_EQ(f->Open("other/d.yaml").error().message(), "http ruleset \"rules\": \"other/d.yaml\" has not been fetched");
  std::string meta = slurp(cache() / ".source.json");
  // rfind with position 0 matches at the very start or not at all, which makes it a prefix test;
  // the log checks use it the same way.
  EXPECT_EQ(meta.rfind("{\"url\":\"http://127.0.0.1:" + std::to_string(port_) + "/rules.tar.gz\",\"url_sha256\":", 0), 0u) << meta;
  EXPECT_EQ(meta.find("v=1"), std::string::npos);  // the query stays out of the display form
  // The mode comes from mkdtemp, which makes the staging directory for its owner alone, and the
  // rename keeps it.
  EXPECT_EQ(fs::status(cache()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Without this call the next Sync would answer true again despite the 304, because nothing would
  // have been reported as loaded.
  f->MarkLoaded();
  changed = f->Sync();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);  // 304
  auto log = lines(root_ / "state" / "log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("200 - - ", 0), 0u);
  EXPECT_EQ(log[1].rfind("304 \"", 0), 0u) << log[1];  // If-None-Match with the stored ETag

  use("ok.tar");
  changed = f->Sync();
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(f->Rulesets(), (std::vector<std::string>{"rules/a.yaml"}));
  // The directory is replaced as a whole, not merged, so rulesets missing from the new archive
  // disappear.
  EXPECT_FALSE(fs::exists(cache() / "rules" / "sub"));
  f->MarkLoaded();

  // A restart adopts the cache without a download, then asks conditionally.
  auto g = make(cfg());
  ASSERT_TRUE(g->Restore());
  EXPECT_EQ(g->Rulesets(), (std::vector<std::string>{"rules/a.yaml"}));
  // Still the three requests made by f: Restore sent none.
  EXPECT_EQ(lines(root_ / "state" / "log").size(), 3u);
  ASSERT_TRUE(g->Sync());
  EXPECT_EQ(lines(root_ / "state" / "log").back().rfind("304 ", 0), 0u) << lines(root_ / "state" / "log").back();

  // Another query is another URL: the cache is discarded at adoption.
  auto h = make(cfg("/rules.tar.gz?v=2"));
  ASSERT_TRUE(h->Restore());
  EXPECT_TRUE(h->Rulesets().empty());
  // The directory carries the marker file, so discarding the cache may remove it.
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_NE(rec_->lines.back().find("reason=configured url changed"), std::string::npos) << rec_->lines.back();
}

TEST_F(SourceTest, FailedSyncKeepsTheGoodCopy) {
  auto f = make(cfg());
  ASSERT_TRUE(f->Sync());
  use("dotdot.tar");
  auto r = f->Sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http ruleset \"rules\": extracting http://127.0.0.1:" + std::to_string(port_) +
                                     "/rules.tar.gz: archive entry \"../evil.yaml\" points outside the archive");
  // meta_ is replaced after the swap, which a failed extraction does not reach, so the three
  // earlier rulesets stay listed.
  EXPECT_EQ(f->Rulesets().size(), 3u);
  EXPECT_TRUE(fs::exists(cache() / "rules" / "a.yaml"));
  // Nothing but the cache is left in the folder: no download or staging.
  std::vector<std::string> names;
  // Checks that the guards in sync have removed the download file and the staging directory on the
  // failure path.
  for (auto& e : fs::directory_iterator(root_ / "work" / "http")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"rules"}));
  EXPECT_FALSE(fs::exists(root_ / "work" / "evil.yaml"));

  // A modified cached file is noticed at the next start.
  std::ofstream(cache() / "rules" / "a.yaml") << "changed";
  // A new fetcher is needed: f has already examined the disk and does not compare the file hashes
  // again.
  auto g = make(cfg());
  ASSERT_TRUE(g->Restore());
  EXPECT_TRUE(g->Rulesets().empty());
  EXPECT_NE(rec_->lines.back().find("reason=cached ruleset missing or modified"), std::string::npos);
}

TEST_F(SourceTest, LastModifiedWithoutETagAndLimits) {
  // The presence of this file makes the server leave out ETag, which leaves If-Modified-Since as
  // the one validator to send.
  std::ofstream(root_ / "state" / "noetag").flush();
  Config c = cfg();
  auto f = make(c);
  ASSERT_TRUE(f->Sync());
  ASSERT_TRUE(f->Sync());
  auto log = lines(root_ / "state" / "log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].rfind("304 - ", 0), 0u) << log[1];  // If-Modified-Since only
  EXPECT_NE(log[1].find("GMT"), std::string::npos);

  c.MaxSize = "100";
  // Another name means another cache directory. Under "rules" the fetcher would adopt the existing
  // cache and get a 304, and the 100-byte limit would not be met.
  c.Name = "small";
  auto small = make(c);
  auto r = small->Sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http ruleset \"small\": fetching http://127.0.0.1:" + std::to_string(port_) +
                                     "/rules.tar.gz: archive is over max_size of 100 bytes");
}

TEST_F(SourceTest, TokenStaysOnItsOrigin) {
  // HOME is always set: its value serves as the token without touching the environment.
  std::string token = std::getenv("HOME");
  // Tells the server which token to demand.
  std::ofstream(root_ / "state" / "token") << token;
  Config c = cfg();
  c.Auth = AuthConfig{.TokenEnv = "HOME"};
  auto f = make(c);
  ASSERT_TRUE(f->Sync()) << "token not sent";
  // A redirect to another origin (localhost instead of 127.0.0.1) goes without it.
  std::ofstream(root_ / "state" / "away") << "http://localhost:" << port_ << "/rules.tar.gz";
  c = cfg("/redirect-away");
  c.Auth = AuthConfig{.TokenEnv = "HOME"};
  auto g = make(c);
  auto r = g->Sync();
  ASSERT_FALSE(r);
  // The 401 shows that the redirect was followed and the token left behind.
  EXPECT_NE(r.error().message().find("unexpected status 401"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find(token), std::string::npos);
  auto log = lines(root_ / "state" / "log");
  EXPECT_EQ(log.back(), "401 - - -");
  for (const auto& m : rec_->lines) EXPECT_EQ(m.find(token), std::string::npos) << m;
}

TEST_F(SourceTest, NeverRemovesADirectoryItDidNotMake) {
  // The directory has neither marker nor metadata, so adopt gives no reason for discarding but
  // still tries the removal, which must end in a warning.
  fs::create_directories(cache() / "precious");
  std::ofstream(cache() / "precious" / "data") << "keep";
  auto f = make(cfg());
  ASSERT_TRUE(f->Restore());
  EXPECT_TRUE(fs::exists(cache() / "precious" / "data"));
  bool warned = false;
  for (const auto& m : rec_->lines) warned = warned || m.rfind("could not remove http ruleset cache", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST(SourceConfigTest, Validate) {
  // edit changes one thing in a valid config. error is the expected start of the message, and an
  // empty one means the config must pass.
  struct Case {
    std::function<void(Config&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.Name = ""; }, "http ruleset \"\": firewall.rulesets[].http: name is required"},
      {[](Config& c) { c.URL = ""; }, "http ruleset \"r\": firewall.rulesets[].http: url is required"},
      {[](Config& c) { c.SubPath = ""; }, "http ruleset \"r\": firewall.rulesets[].http: sub_path or sub_paths is required"},
      {[](Config& c) { c.SubPaths = {"a"}; }, "http ruleset \"r\": firewall.rulesets[].http: set only one of sub_path or sub_paths"},
      {[](Config& c) { c.Auth = AuthConfig{}; }, "http ruleset \"r\": firewall.rulesets[].http.auth: token_env is required"},
      {[](Config& c) { c.Name = "a b"; }, "http ruleset \"a b\": name must match \"^[A-Za-z0-9._-]+$\""},
      {[](Config& c) { c.URL = "ftp://h/x.tar"; }, "http ruleset \"r\": url must be an absolute http(s) URL, got \"ftp://h/x.tar\""},
      {[](Config& c) { c.URL = "https://u:p@h/x.tar?t=1"; },
       "http ruleset \"r\": url must not carry credentials, set auth.token_env instead, got \"https://h/x.tar\""},
      {[](Config& c) { c.URL = "https://h/x.tar#f"; }, "http ruleset \"r\": url must not have a fragment, got \"https://h/x.tar\""},
      {[](Config& c) { c.SubPath = "../x"; }, "http ruleset \"r\": sub path must not escape the root, got \"../x\""},
      {[](Config& c) { c.Interval = "0s"; }, "http ruleset \"r\": interval must be positive, got \"0s\""},
      {[](Config& c) { c.MaxSize = "10GB"; }, "http ruleset \"r\": invalid max_size \"10GB\": invalid size \"10GB\": "},
      {[](Config& c) { c.MaxSize = "0"; }, "http ruleset \"r\": max_size must be positive, got \"0\""},
  };
  for (const auto& c : cases) {
    // Built afresh for each case, so edits do not add up. Interval, FetchTimeout and MaxSize stay
    // empty, so the first case also shows that their defaults are accepted.
    Config cfg{.Name = "r", .URL = "https://h/x.tar.gz", .SubPath = "rules"};
    c.edit(cfg);
    auto st = Validate(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.error;
      // Compares the start alone, because the "10GB" case ends where the size parser's own
      // explanation begins.
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace harbell::sentrel::httpsource
