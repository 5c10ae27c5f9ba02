/*
 * Tests the certificate cache against a real directory, then the leaf-certificate parser and the
 * renewal window. The fixture puts an eventCache in front of a DirCache and gives it a publisher
 * that records announcements, so a test acts through cache_ and then looks at published_, the
 * captured log and the files on disk. Because published_ accumulates, tests clear it between
 * steps. The parser and window tests use no fixture and work on generated PEM text and plain
 * durations.
 */
#include "src/acme/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <filesystem>

#include "src/acme/client.h"
#include "src/acme/test_certs.h"
#include "base/files.h"

namespace harbell::acme {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs and tests apart; a directory left over under the
    // same name is removed before the cache sees it.
    dir_ = fs::temp_directory_path() /
           ("acme-cache-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    domains_ = {"a.test"};
    cap_ = std::make_shared<log::CaptureHandler>();
    // Both lambdas capture the fixture, so the cache sees later changes to domains_, and a test
    // can alter the configuration without building a new cache.
    cache_ = std::make_shared<eventCache>(
        std::make_shared<DirCache>(dir_.string()), [this] { return domains_; }, log::Logger(cap_),
        [this](const CertUpdate& u) {
          published_.push_back(u);
          return ok();
        });
  }
  // DeletesAndFailures takes write permission off the directory, and a failed assertion may leave
  // that test early, so the mode is restored before the removal.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::vector<std::string> domains_;
  std::vector<CertUpdate> published_;
  std::shared_ptr<log::CaptureHandler> cap_;
  std::shared_ptr<eventCache> cache_;
};

TEST_F(CacheTest, AnnouncesOnlyConfiguredCertificates) {
  auto ctx = Context::Background();
  auto cert = testing::MakeCertificate("a.test", -1h, 48h);
  // Announcing depends on the key: a certificate under "a.test+token" stays silent, while "a.test"
  // holding a mere private key is announced. "A.test+rsa" shows that the domain is matched by
  // case. The row without a certificate must stay last, because the checks after the loop read its
  // announcement.
  struct Case {
    std::string key, data;
    bool announced;
  } cases[] = {
      {"tok+http-01", "keyauth", false},      {"a.test+token", cert, false}, {"acme_account+key", testing::MakeKey(), false},
      {"A.test+rsa", cert, false},            {"b.test+rsa", cert, false},   {"a.test+rsa", cert, true},
      {"a.test", testing::MakeKey(), true},
  };
  for (const auto& c : cases) {
    published_.clear();
    ASSERT_TRUE(cache_->Put(ctx, c.key, c.data)) << c.key;
    EXPECT_EQ(*cache_->Get(ctx, c.key), c.data);
    struct stat st;
    ASSERT_EQ(::stat((dir_ / c.key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.key;
    // An assertion that stops the test, since published_[0] is read after the loop and must exist.
    ASSERT_EQ(published_.size(), c.announced ? 1u : 0u) << c.key;
  }
  // The last write held only a key: announced with no expiry.
  EXPECT_EQ(published_[0].ExpiresAt, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(cap_->has("cache put called with non-certificate data"));

  published_.clear();
  ASSERT_TRUE(cache_->Put(ctx, "a.test+rsa", cert));
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].Operation, "put");
  EXPECT_EQ(published_[0].Error, "");
  EXPECT_EQ(published_[0].ExpiresAt, parseLeafCertificateFromChain(cert)->NotAfter);
  EXPECT_EQ(CertUpdateJSON({"a.test", {}, "delete", ""}),
            R"({"domain":"a.test","expires_at":"0001-01-01T00:00:00Z","operation":"delete"})");

  // The decision follows the configuration at the time of the write.
  domains_.clear();
  published_.clear();
  ASSERT_TRUE(cache_->Put(ctx, "a.test+rsa", cert));
  EXPECT_TRUE(published_.empty());
}

TEST_F(CacheTest, DeletesAndFailures) {
  auto ctx = Context::Background();
  ASSERT_TRUE(cache_->Delete(ctx, "a.test+rsa"));  // nothing there, still announced
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].Operation, "delete");
  auto miss = cache_->Get(ctx, "a.test+rsa");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(is(miss.error(), kCacheMiss));

  published_.clear();
  // SetUp removed the directory, so this write makes it exist for the chmod. Its key names no
  // configured domain and adds nothing to published_.
  ASSERT_TRUE(cache_->Put(ctx, "x", "y"));
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  // Root ignores directory permissions, so the write would succeed and the failure could not be
  // seen.
  if (::geteuid() != 0) {
    auto st = cache_->Put(ctx, "a.test+rsa", testing::MakeCertificate("a.test", -1h, 1h));
    ASSERT_FALSE(st);
    ASSERT_EQ(published_.size(), 1u);
    // A failed write is still announced, with its error text and without the expiry of the
    // certificate that was not stored.
    EXPECT_EQ(published_[0].Error, st.error().message());
    EXPECT_EQ(published_[0].ExpiresAt, std::chrono::system_clock::time_point{});
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);

  // Keys never reach outside the directory.
  DirCache dc(dir_.string());
  EXPECT_EQ(dc.Path("../../etc/passwd"), (dir_ / "etc/passwd").string());

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(cache_->Put(Context{stop.get_token(), std::nullopt}, "k", "v"));
}

TEST(ParseLeaf, Cases) {
  std::string good = testing::MakeCertificate("a.test", -1h, 1h);
  std::string key = testing::MakeKey();
  // Well-formed PEM armour around bytes that do not parse as a certificate.
  std::string damaged = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", "certificate data is empty"},
      {"hello", "no PEM blocks found in certificate data"},
      {key, "no certificate blocks found"},
      {damaged, "no valid certificate found"},
      {key + damaged + good + "trailing text", ""},
  };
  // The last case shows that a key, a damaged block and trailing text do not keep the good
  // certificate from being found.
  for (const auto& c : cases) {
    auto r = parseLeafCertificateFromChain(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->VerifyHostname("a.test"));
      EXPECT_TRUE(r->VerifyHostname("A.TEST"));
      EXPECT_FALSE(r->VerifyHostname("b.test"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto dir = fs::temp_directory_path() / ("acme-validate-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(write_file_atomic((dir / "expired.pem").string(), testing::MakeCertificate("a.test", -48h, -24h)));
  ASSERT_TRUE(write_file_atomic((dir / "key.pem").string(), key));
  // An expired certificate passes, because validation asks whether it parses and not whether it is
  // in date.
  EXPECT_TRUE(ValidateCertificateFile((dir / "expired.pem").string()));
  EXPECT_EQ(ValidateCertificateFile((dir / "key.pem").string()).error().message(),
            "invalid certificate in PEM file: no certificate blocks found");
  EXPECT_TRUE(starts_with(ValidateCertificateFile((dir / "none.pem").string()).error().message(),
                          "failed to read certificate file: "));
  fs::remove_all(dir);
}

TEST(RenewalWindow, NeverLongerThanTheLifetime) {
  using namespace std::chrono;
  // 30 days fit into 90 and stay; against 7 days the window becomes 56 hours; equal values of 90 s
  // also give a third, 30 s; a zero lifetime leaves the 10 s as they are.
  EXPECT_EQ(renewalWindow(hours(24 * 30), hours(24 * 90)), hours(24 * 30));
  EXPECT_EQ(renewalWindow(hours(24 * 30), hours(24 * 7)), duration_cast<Duration>(hours(24 * 7)) / 3);
  EXPECT_EQ(renewalWindow(seconds(90), seconds(90)), seconds(30));
  EXPECT_EQ(renewalWindow(seconds(10), seconds(0)), seconds(10));
}

}  // namespace
}  // namespace harbell::acme
