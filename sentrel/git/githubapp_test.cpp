#include "sentrel/git/githubapp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sentrel/rulesetsource/source_test_util.h"

namespace harbell::sentrel::git {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes the unencrypted private key or the public half through a memory BIO. The data pointer
// belongs to the BIO, so the text is copied before the BIO is freed.
std::string pem_of(EVP_PKEY* k, bool priv) {
  BIO* b = BIO_new(BIO_s_mem());
  if (priv) {
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(b, k);
  }
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

using Recorder = rulesetsource::testing::RecordingLog;

class GitHubAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes that run at the same time, and the counter separates
    // tests within one process.
    dir_ = fs::temp_directory_path() / ("githubapp-test-" + std::to_string(getpid()) + "-" + std::to_string(++n_));
    fs::create_directories(dir_);
    EVP_PKEY* k = EVP_RSA_gen(2048);
    std::ofstream(dir_ / "key.pem") << pem_of(k, true);
    std::ofstream(dir_ / "pub.pem") << pem_of(k, false);
    EVP_PKEY_free(k);
    std::string pub = (dir_ / "pub.pem").string(), state = dir_.string();
    api_ = rulesetsource::testing::Peer::announcing(
        {"/usr/bin/python3", "testdata/github_api.py", pub, "Iv1.client", state});
    port_ = api_.port();
    // A developer's machine may lack the Python module, so the tests are skipped there; under CI
    // the same condition fails, so that the coverage cannot vanish unnoticed.
    if (port_ == 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "the API stand-in (python3-jwt) did not start";
      GTEST_SKIP() << "the API stand-in (python3-jwt) did not start";
    }
  }
  void TearDown() override {
    api_.stop();
    fs::remove_all(dir_);
  }
  void mode(const std::string& m) { std::ofstream(dir_ / "mode") << m; }
  size_t requests() const {
    std::ifstream f(dir_ / "log");
    size_t n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
  }
  GitHubAppConfig cfg() const {
    // The double slash at the end of the base URL makes each request depend on New() cutting
    // trailing slashes.
    return {.ClientID = "Iv1.client", .PrivateKeyPath = (dir_ / "key.pem").string(),
            .APIBaseURL = "http://127.0.0.1:" + std::to_string(port_) + "//"};
  }
  // Each call gives a source with an empty cache on the same clock and log. The clock captures the
  // fixture, so a source must not be used after its test.
  std::unique_ptr<GitHubAppTokenSource> make() {
    auto s = GitHubAppTokenSource::New("rules", cfg(), "https://github.com/acme/rules.git", log::Logger(rec_), nullptr,
                                       [this] { return now_; });
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  static inline int n_ = 0;
  fs::path dir_;
  rulesetsource::testing::Peer api_;
  int port_ = 0;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// The two jumps land on either side of the five-minute renewal limit. The request count shows
// whether the API was asked at all, which the returned token alone would not prove.
TEST_F(GitHubAppTest, MintsVerifiedTokensAndReusesThem) {
  auto src = make();
  ASSERT_TRUE(src);
  auto t = src->Token();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "ghs_token1");
  EXPECT_EQ(requests(), 2u);  // lookup and token, each with a JWT the stand-in verified
  EXPECT_EQ(rec_->count("resolved GitHub App installation"), 1u);
  now_ += 54min;  // 6 minutes left: reused without a request
  EXPECT_EQ(*src->Token(), "ghs_token1");
  EXPECT_EQ(requests(), 2u);
  now_ += 2min;  // 4 minutes left: minted again, the installation id kept
  EXPECT_EQ(*src->Token(), "ghs_token2");
  EXPECT_EQ(requests(), 3u);
  // Both tokens begin with this prefix, so one search per line shows that neither was logged.
  for (const auto& l : rec_->lines) EXPECT_EQ(l.find("ghs_"), std::string::npos) << l;
}

// Covers both sides of the expiry: at 58 minutes the refresh fails but the old token still counts,
// at 61 minutes the same failure reaches the caller.
TEST_F(GitHubAppTest, FailuresFallBackToTheCachedTokenWhileValid) {
  auto src = make();
  ASSERT_TRUE(src);
  ASSERT_TRUE(src->Token());
  mode("fail");
  now_ += 58min;  // 2 minutes left
  auto t = src->Token();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "ghs_token1");
  EXPECT_EQ(rec_->count("using the cached GitHub App token after a refresh failure"), 1u);
  now_ += 3min;  // expired
  t = src->Token();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "git ruleset \"rules\": github_app: installation token request failed: 500: {\"message\": \"boom\"}");
  mode("big-error");
  t = src->Token();
  // The expected text holds exactly 512 characters of the body and the dots, so it pins the cut
  // for long answers.
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "git ruleset \"rules\": github_app: installation token request failed: 500: " +
                                     std::string(512, 'x') + "...");
}

TEST_F(GitHubAppTest, ReResolvesOnceAfterA404AndCopesWithClockSkew) {
  mode("404-once");
  auto src = make();
  ASSERT_TRUE(src);
  auto t = src->Token();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(rec_->count("GitHub App installation not found, re-resolving"), 1u);
  EXPECT_EQ(requests(), 4u);  // lookup, 404, lookup, token

  // A second source starts without a token or an installation id. Changing the mode after make()
  // is early enough, since construction sends no request.
  auto skewed = make();
  mode("skew");
  ASSERT_TRUE(skewed->Token());
  EXPECT_EQ(rec_->count("GitHub App token expires sooner than expected, check for clock skew"), 1u);
  size_t before = requests();
  // The skewed expiry was replaced by ten minutes from now; after four of them six are left, more
  // than the five that trigger a renewal.
  now_ += 4min;  // reused for about five minutes
  ASSERT_TRUE(skewed->Token());
  EXPECT_EQ(requests(), before);
}

TEST(GitHubAppConfigTest, URLsAndKeys) {
  struct Case {
    std::string url, owner, repo, error;
  };
  // An empty error marks a URL that must parse; otherwise the message is compared in full.
  const std::vector<Case> cases = {
      {"https://github.com/acme/rules.git", "acme", "rules", ""},
      {"http://ghe.local/acme/rules/", "acme", "rules", ""},
      {"https://github.com/acme/.git", "acme", "", ""},
      {"git@github.com:acme/rules.git", "", "", "requires an http(s) repository url, got \"git@github.com:acme/rules.git\""},
      {"ssh://github.com/acme/rules.git", "", "", "requires an http(s) repository url, got \"ssh://github.com/acme/rules.git\""},
      {"https://github.com/acme", "", "",
       "cannot derive owner and repository from url \"https://github.com/acme\", expected the form https://host/owner/repo.git"},
      {"https://github.com/a/b/c", "", "",
       "cannot derive owner and repository from url \"https://github.com/a/b/c\", expected the form https://host/owner/repo.git"},
  };
  for (const auto& c : cases) {
    auto r = ParseGitHubRepoURL(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message();
      EXPECT_EQ(r->first, c.owner);
      EXPECT_EQ(r->second, c.repo);
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  fs::path dir = fs::temp_directory_path() / ("githubapp-keys-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A well-formed key of another type gets through PEM parsing and so reaches the check for RSA.
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  std::ofstream(dir / "ec.pem") << pem_of(ec, true);
  EVP_PKEY_free(ec);
  struct KeyCase {
    GitHubAppConfig cfg;
    std::string error;
  };
  const std::vector<KeyCase> keys = {
      {{.ClientID = "c", .PrivateKeyPath = (dir / "ec.pem").string()}, "git ruleset \"r\": github_app: parsing private key: "},
      {{.ClientID = "c", .PrivateKeyPath = (dir / "missing.pem").string()}, "git ruleset \"r\": github_app: reading private_key_path: "},
      {{.ClientID = "c"}, "git ruleset \"r\": github_app: no private key configured"},
      {{.ClientID = "c", .PrivateKeyEnv = "HB_TEST_UNSET_KEY_VARIABLE"},
       "git ruleset \"r\": github_app: private key env \"HB_TEST_UNSET_KEY_VARIABLE\" is empty"},
  };
  for (const auto& k : keys) {
    auto s = GitHubAppTokenSource::New("r", k.cfg, "https://github.com/a/b", log::default_logger());
    ASSERT_FALSE(s) << k.error;
    // Only the start is compared, because the rest may hold a temporary path and system error
    // text. With position 0, rfind can match nowhere but at the beginning.
    EXPECT_EQ(s.error().message().rfind(k.error, 0), 0u) << s.error().message();
  }
  // URL and key are both unusable here; the expected message shows that the URL is checked first.
  auto bad = GitHubAppTokenSource::New("r", {.ClientID = "c", .PrivateKeyPath = (dir / "ec.pem").string()}, "ftp://x/a/b",
                                       log::default_logger());
  EXPECT_EQ(bad.error().message(), "git ruleset \"r\": github_app: requires an http(s) repository url, got \"ftp://x/a/b\"");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace harbell::sentrel::git
