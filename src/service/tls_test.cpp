// TLS certificates: self-signed files checked with the openssl program, and
// the loads and the reconciliation against the substitute engine's own
// certificate transaction (it reads the files and checks that key and
// certificate match), driven in-process so every command is recorded.
#include "src/service/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "engine/rovarir/engine.h"
#include "src/service/engine_admin_for_tests.h"
#include "base/files.h"
#include "src/brumeladm/parse.h"
#include "src/config/config.h"

namespace harbell::service {
namespace {

class EngineAdmin : public testing::EngineAdmin {
 public:
  std::vector<std::string> held() {
    std::vector<std::string> out;
    auto parsed = brumeladm::parseTLSCertList(direct({"tls.cert.list"}).body);
    for (const auto& e : parsed->Entries) out.push_back(e.CertificateID);
    return out;
  }
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tls-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    work_ = tmpl;
    ASSERT_TRUE(make_dirs(work_ + "/tls", 0755));
    ASSERT_TRUE(make_dirs(work_ + "/gen/tls", 0755));
  }
  void TearDown() override { (void)remove_all(work_); }

  // A certificate and key pair of its own for name, in two files.
  std::pair<std::string, std::string> pair(const std::string& name) {
    auto made = GenerateSelfSignedCertificateForDomain(work_ + "/gen", name);
    EXPECT_TRUE(made);
    std::string crt = work_ + "/" + name + ".crt", key = work_ + "/" + name + ".key";
    run("openssl x509 -in " + *made + " -out " + crt);
    run("openssl pkey -in " + *made + " -out " + key);
    return {crt, key};
  }

  CertificateLoader loader(std::function<AcmePaths()> acme = {}) {
    return CertificateLoader({&adm_, log::Logger(logs_), work_, std::move(acme), [this] { ++reconciled_; }});
  }

  config::Config config(const std::string& https) {
    config::Config cfg = config::newDefaultConfig();
    auto st = config::decodeConfigYAML("brumel:\n  https:\n" + https, cfg);
    EXPECT_TRUE(st) << st.error().message();
    return cfg;
  }

  std::string work_;
  EngineAdmin adm_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  int reconciled_ = 0;
};

TEST_F(TLSTest, SelfSignedFileHoldsTheCertificateAndKeyTheListenerNeeds) {
  auto path = GenerateSelfSignedCertificateForDomain(work_ + "/gen", "*.a.example");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, work_ + "/gen/tls/%2A.a.example.pem");

  struct stat st;
  ASSERT_EQ(stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string text = run("openssl x509 -noout -text -in '" + *path + "'");
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = *.a.example"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = *.a.example"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:*.a.example"), std::string::npos) << text;
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  auto pem = read_file(*path);
  ASSERT_TRUE(pem);
  size_t certAt = pem->find("-----BEGIN CERTIFICATE-----"), keyAt = pem->find("-----BEGIN RSA PRIVATE KEY-----");
  EXPECT_EQ(certAt, 0u);
  EXPECT_NE(keyAt, std::string::npos);
  // The key belongs to the certificate.
  EXPECT_EQ(run("openssl x509 -noout -pubkey -in '" + *path + "'"), run("openssl pkey -pubout -in '" + *path + "'"));
}

TEST_F(TLSTest, SelfSignedValidityIsTenYearsFromGeneration) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 12;
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  auto path = GenerateSelfSignedCertificateForDomain(work_ + "/gen", "localhost", at);
  ASSERT_TRUE(path);
  std::string text = run("openssl x509 -noout -dates -in '" + *path + "'");
  EXPECT_NE(text.find("notBefore=Mar  1 12:00:00 2026 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("notAfter=Feb 27 12:00:00 2036 GMT"), std::string::npos) << text;
  // Every start makes a new key and serial.
  std::string serial = run("openssl x509 -noout -serial -in '" + *path + "'");
  ASSERT_TRUE(GenerateSelfSignedCertificateForDomain(work_ + "/gen", "localhost", at));
  EXPECT_NE(run("openssl x509 -noout -serial -in '" + *path + "'"), serial);
}

TEST_F(TLSTest, ListsHaveStableIdsPerSource) {
  auto cfg = config(
      "    - port: 443\n      certificates:\n"
      "        - {cert: a.crt, private_key: a.key}\n"
      "        - self_signed: localhost\n"
      "    - port: 8443\n      certificates:\n"
      "        - combined: b.pem\n");
  ASSERT_TRUE(GenerateSelfSignedCertificateForDomain(work_, "localhost"));
  auto l = loader([] { return AcmePaths{{{"a.b.c", "/acme/a.b.c"}}, ok()}; });
  std::string cwd = *absolute_path(".");
  EXPECT_EQ(l.getUserProvidedCertificates(cfg),
            (std::vector<certificateEntry>{{"user_cert_0", cwd + "/a.crt", cwd + "/a.key", "user certificate 0 ()"},
                                           {"user_cert_1", cwd + "/b.pem", "", "user certificate 1 (b.pem)"}}));
  EXPECT_EQ(l.getSelfSignedCertificates(cfg),
            (std::vector<certificateEntry>{{"self_signed_cert_0", work_ + "/tls/localhost.pem", "",
                                            "self-signed certificate 0 (" + work_ + "/tls/localhost.pem)"}}));
  EXPECT_EQ(*l.getAcmeCertificates(), (std::vector<certificateEntry>{{"acme_a_b_c", "/acme/a.b.c", "", "a.b.c"}}));
  EXPECT_EQ(collectCertificatePaths(cfg, work_),
            (std::vector<std::string>{"a.crt", "a.key", work_ + "/tls/localhost.pem", "b.pem"}));
}

// With ACME domains no self-signed file is generated: such an entry is left
// out (with one warning, however often it is reconciled) and the rest, the
// ACME certificate included, reaches the engine.
TEST_F(TLSTest, SelfSignedEntriesWithoutAFileAreLeftOut) {
  auto cfg = config(
      "    - port: 443\n      certificates:\n"
      "        - self_signed: never-generated.example\n"
      "        - self_signed: generated.example\n");
  ASSERT_TRUE(GenerateSelfSignedCertificateForDomain(work_, "generated.example"));
  auto acme = GenerateSelfSignedCertificateForDomain(work_ + "/gen", "acme.example");
  ASSERT_TRUE(acme);
  std::string acme_path = *acme;
  auto l = loader([acme_path] { return AcmePaths{{{"acme.example", acme_path}}, ok()}; });
  auto self = l.getSelfSignedCertificates(cfg);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].ID, "self_signed_cert_1");  // ids keep their positions
  for (int round = 0; round < 2; ++round) {
    auto st = l.loadAllCertificatesIntoBrumel(cfg);
    ASSERT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(adm_.held(), (std::vector<std::string>{"acme_acme_example", "self_signed_cert_1"}));
  int warnings = 0;
  for (const auto& e : logs_->entries()) {
    if (e.message == "self-signed certificate file does not exist, leaving it out") {
      ++warnings;
      EXPECT_EQ(e.attr("id"), "self_signed_cert_0");
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(TLSTest, AnAcmeDomainWithoutAFileKeepsOnlyItselfOut) {
  auto l = loader([] { return AcmePaths{{{"a.example", "/acme/a"}}, fail("no certificate for b.example yet")}; });
  auto list = l.getAcmeCertificates();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "acme_a_example");
}

TEST_F(TLSTest, ReconciliationDiscardsReloadsAddsThenCommits) {
  auto [a, ak] = pair("a.example");
  auto [b, bk] = pair("b.example");
  auto [c, ck] = pair("c.example");
  auto l = loader();
  ASSERT_TRUE(l.SetTLSCerts({{"user_cert_0", a, ak, "a"}, {"user_cert_1", b, bk, "b"}}));
  EXPECT_EQ(adm_.held(), (std::vector<std::string>{"user_cert_0", "user_cert_1"}));

  // user_cert_1 goes, user_cert_0 stays (and is loaded again), self_signed_cert_0 comes.
  size_t from = adm_.transcript.size();
  ASSERT_TRUE(l.SetTLSCerts({{"self_signed_cert_0", c, ck, "c"}, {"user_cert_0", a, ak, "a"}}));
  EXPECT_EQ(adm_.since(from), (std::vector<std::string>{
                                  "tls.cert.list",
                                  "tls.cert.discard user_cert_1",
                                  "tls.cert.discard user_cert_0",
                                  "tls.cert.load user_cert_0 " + a + " -k " + ak,
                                  "tls.cert.load self_signed_cert_0 " + c + " -k " + ck,
                                  "tls.cert.commit",
                              }));
  EXPECT_EQ(adm_.held(), (std::vector<std::string>{"user_cert_0", "self_signed_cert_0"}));
  EXPECT_EQ(reconciled_, 2);

  // An empty desired list empties the engine.
  ASSERT_TRUE(l.SetTLSCerts({}));
  EXPECT_TRUE(adm_.held().empty());
}

TEST_F(TLSTest, OneFailedAdditionRollsEverythingBack) {
  auto [a, ak] = pair("a.example");
  auto [b, bk] = pair("b.example");
  auto l = loader();
  ASSERT_TRUE(l.SetTLSCerts({{"user_cert_0", a, ak, "a"}}));
  int before = reconciled_;
  // The second pair is mismatched: certificate of b with the key of a.
  auto st = l.SetTLSCerts({{"acme_x", a, ak, "x"}, {"user_cert_0", b, bk, "b"}, {"user_cert_1", b, ak, "bad"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "TLS certificate operations failed: 2 successful, 1 failed ([load user_cert_1: exec error: command "
            "failed: Certificate and private key do not match])");
  EXPECT_EQ(adm_.transcript.back(), "tls.cert.rollback");
  // The engine holds what it held before, with the old file.
  EXPECT_EQ(adm_.held(), (std::vector<std::string>{"user_cert_0"}));
  EXPECT_EQ(reconciled_, before);
}

TEST_F(TLSTest, AFailedCommitIsRolledBack) {
  auto [a, ak] = pair("a.example");
  adm_.failing = {"tls.cert.commit"};
  auto st = loader().SetTLSCerts({{"user_cert_0", a, ak, "a"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to commit TLS certificate transaction: server shutting down");
  EXPECT_EQ(adm_.since(adm_.transcript.size() - 2),
            (std::vector<std::string>{"tls.cert.commit", "tls.cert.rollback"}));
  EXPECT_TRUE(adm_.held().empty());
}

TEST_F(TLSTest, EmptyPathIsLeftOutAndItsHeldIdRemoved) {
  auto [a, ak] = pair("a.example");
  auto l = loader();
  ASSERT_TRUE(l.SetTLSCerts({{"user_cert_0", a, ak, "a"}}));
  ASSERT_TRUE(l.SetTLSCerts({{"user_cert_0", "", "", "a"}}));
  EXPECT_TRUE(adm_.held().empty());
}

TEST_F(TLSTest, ConnectLoadsPlainlyThenReplacesWhatAKeptEngineHolds) {
  auto [a, ak] = pair("a.example");
  auto [b, bk] = pair("b.example");
  std::string crt = work_ + "/site.crt", key = work_ + "/site.key";
  ASSERT_EQ(rename(a.c_str(), crt.c_str()), 0);
  ASSERT_EQ(rename(ak.c_str(), key.c_str()), 0);
  auto cfg = config("    - port: 443\n      certificates:\n        - {cert: " + crt + ", private_key: " + key + "}\n");
  auto l = loader();

  // First connect: a fresh engine; one plain load and its commit.
  ASSERT_TRUE(l.loadUserProvidedCertificatesIntoBrumel(cfg));
  EXPECT_EQ(adm_.transcript, (std::vector<std::string>{"tls.cert.list",
                                                       "tls.cert.load user_cert_0 " + crt + " -k " + key,
                                                       "tls.cert.commit"}));
  // While the channel was down the files were replaced; the engine kept
  // its certificates, so the reconnect replaces them in one transaction.
  ASSERT_EQ(rename(b.c_str(), crt.c_str()), 0);
  ASSERT_EQ(rename(bk.c_str(), key.c_str()), 0);
  size_t from = adm_.transcript.size();
  ASSERT_TRUE(l.loadUserProvidedCertificatesIntoBrumel(cfg));
  EXPECT_EQ(adm_.since(from), (std::vector<std::string>{"tls.cert.list", "tls.cert.list",
                                                        "tls.cert.discard user_cert_0",
                                                        "tls.cert.load user_cert_0 " + crt + " -k " + key,
                                                        "tls.cert.commit"}));
  EXPECT_NE(run("openssl x509 -noout -subject -in " + crt).find("b.example"), std::string::npos);
}

TEST_F(TLSTest, PlainLoadCommitsWhatLoadedAndFailsWhenNothingDid) {
  auto [a, ak] = pair("a.example");
  auto l = loader();
  std::vector<certificateEntry> list = {{"user_cert_0", work_ + "/missing.pem", "", "m"}, {"user_cert_1", a, ak, "a"}};
  ASSERT_TRUE(l.loadCertificatesIntoBrumel(list, "user-provided", kUserIDPrefix));
  EXPECT_EQ(adm_.held(), (std::vector<std::string>{"user_cert_1"}));
  auto none = l.loadCertificatesIntoBrumel({{"self_signed_cert_0", work_ + "/missing.pem", "", "m"}}, "self-signed",
                                           kSelfSignedIDPrefix);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "failed to load any self-signed certificates into Brumel");
  EXPECT_NE(adm_.transcript.back(), "tls.cert.commit");
}

TEST_F(TLSTest, PathsWithBlanksStayOneArgument) {
  auto [a, ak] = pair("a.example");
  ASSERT_TRUE(make_dirs(work_ + "/with blank", 0755));
  std::string crt = work_ + "/with blank/a.crt";
  ASSERT_EQ(rename(a.c_str(), crt.c_str()), 0);
  ASSERT_TRUE(loader().SetTLSCerts({{"user_cert_0", crt, ak, "a"}}));
  EXPECT_EQ(adm_.held(), (std::vector<std::string>{"user_cert_0"}));
}

}  // namespace
}  // namespace harbell::service
