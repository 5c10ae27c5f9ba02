// The manager against a real ACME server: pebble on loopback with its own
// CA, validating HTTP-01 through the manager's challenge server, names
// resolved to 127.0.0.1 by pebble-challtestsrv.
#include "src/acme/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "src/acme/test_certs.h"
#include "base/files.h"
#include "base/format.h"
#include "src/events/events.h"

namespace harbell::acme {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool canConnect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool okc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return okc;
}

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) out = "FAILED(" + std::to_string(rc) + "): " + out;
  return out;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& logPath) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    FILE* f = std::fopen(logPath.c_str(), "w");
    ::dup2(fileno(f), 1);
    ::dup2(fileno(f), 2);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Mutable settings, read by the manager at every use.
struct SettingsBox {
  std::mutex mu;
  Settings s;
  Settings get() {
    std::lock_guard l(mu);
    return s;
  }
  void setDomains(std::vector<std::string> d) {
    std::lock_guard l(mu);
    s.Domains = std::move(d);
  }
};

// Collects https.cert_updated events from the bus.
class Updates {
 public:
  explicit Updates(std::shared_ptr<events::EventBus> bus) {
    sub_ = *bus->Subscribe(std::string(events::kTopicEvents));
    reader_ = std::jthread([this](std::stop_token st) {
      while (auto m = sub_->Receive(st)) {
        const events::Event* e = m->event();
        if (!e || e->Type != events::kHTTPSCertUpdated) continue;
        std::lock_guard l(mu_);
        got_.push_back(std::any_cast<CertUpdate>(e->Data));
        cv_.notify_all();
      }
    });
  }
  // Waits for a put of domain with an expiry other than notAfter; returns it.
  std::optional<CertUpdate> waitPut(const std::string& domain, std::chrono::seconds timeout,
                                    std::chrono::system_clock::time_point notAfter = {}) {
    std::unique_lock l(mu_);
    std::optional<CertUpdate> found;
    cv_.wait_for(l, timeout, [&] {
      for (const auto& u : got_) {
        if (u.Domain == domain && u.Operation == "put" && u.Error.empty() && u.ExpiresAt != notAfter &&
            u.ExpiresAt > notAfter) {
          found = u;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<CertUpdate> all() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::shared_ptr<events::Subscription> sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CertUpdate> got_;
  std::jthread reader_;
};

class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/pebble") || !fs::exists("/usr/bin/pebble-challtestsrv")) {
      // Under CI the set-up script installs pebble: its absence is a fault.
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "pebble is not installed (scripts/install-deps.sh)";
      GTEST_SKIP() << "no pebble";
    }
    dir_ = fs::temp_directory_path() /
           ("acme-pebble-" + std::to_string(::getpid()) + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    // The TLS certificate of pebble's own listener, from a CA of the test.
    std::string d = dir_.string();
    std::string out = sh("cd " + d +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=test-ca"
                         " -keyout ca.key -out ca.pem && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                         " -subj /CN=localhost -keyout tls.key -out tls.csr && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost'"
                         " > ext && openssl x509 -req -in tls.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                         " -extfile ext -out tls.pem");
    ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
    challengePort_ = freePort();
  }

  void startPebble(int validitySeconds) {
    acmePort_ = freePort();
    mgmtPort_ = freePort();
    dnsPort_ = freePort();
    std::string d = dir_.string();
    std::ofstream(dir_ / "pebble.json") << fmt::format(
        R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
        "certificate": "{}/tls.pem", "privateKey": "{}/tls.key", "httpPort": {}, "tlsPort": {},
        "ocspResponderURL": "", "externalAccountBindingRequired": false, "certificateValidityPeriod": {}}}}})",
        acmePort_, mgmtPort_, d, d, challengePort_, freePort(), validitySeconds);
    dns_ = spawn({"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-dns01",
                  fmt::format("127.0.0.1:{}", dnsPort_), "-http01", "", "-https01", "", "-tlsalpn01", "",
                  "-management", fmt::format("127.0.0.1:{}", freePort())},
                 {}, d + "/challtestsrv.log");
    // Nonce rejections make the client's badNonce retry part of every run.
    pebble_ = spawn({"pebble", "-config", d + "/pebble.json", "-dnsserver", fmt::format("127.0.0.1:{}", dnsPort_)},
                    {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=20", "PEBBLE_AUTHZREUSE=0"}, d + "/pebble.log");
    for (int i = 0; i < 500 && !(canConnect(acmePort_) && canConnect(mgmtPort_)); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(canConnect(acmePort_)) << *read_file(d + "/pebble.log");
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& e : cap_->entries()) std::cerr << e.line << "\n";
    }
    maintain_ = {};
    manager_.reset();
    stopProcess(pebble_);
    stopProcess(dns_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::unique_ptr<Manager> newManager(std::vector<std::string> domains, int renewBeforeDays = 30) {
    box_->s.Domains = std::move(domains);
    box_->s.Email = "ops@harbell.test";
    box_->s.CAServer = fmt::format("https://127.0.0.1:{}/dir", acmePort_);
    box_->s.Port = challengePort_;
    box_->s.RenewBeforeDays = renewBeforeDays;
    box_->s.FetchTimeoutSec = 30;
    box_->s.WorkDir = (dir_ / "work").string();
    ManagerOptions o;
    auto box = box_;
    o.settings = [box] { return box->get(); };
    o.bus = bus_;
    o.caBundle = (dir_ / "ca.pem").string();
    auto m = Manager::New(log::Logger(cap_), o);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }

  void startMaintain() {
    maintain_ = std::jthread([this](std::stop_token st) { EXPECT_TRUE(manager_->Maintain(st)); });
    // Maintain subscribes before its first pass; wait until it runs.
    for (int i = 0; i < 500 && !cap_->has("checking certificate renewals"); ++i) std::this_thread::sleep_for(5ms);
  }
  void forceUpdate() { ASSERT_TRUE(bus_->PublishGeneral(events::kACMEForceUpdate, "test")); }
  void domainsChanged() { ASSERT_TRUE(bus_->PublishConfigChange("test", events::ChangeEvent::ACMEDomains)); }

  // Checks a cached certificate file with OpenSSL against pebble's root.
  void verifyWithOpenSSL(const std::string& path, const std::string& domain) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string d = dir_.string();
    std::string root = sh(fmt::format("curl -sf --cacert {0}/ca.pem https://127.0.0.1:{1}/roots/0 > {0}/root.pem", d,
                                      mgmtPort_));
    ASSERT_EQ(root, "");
    std::string pem = *read_file(path);
    EXPECT_NE(pem.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    ASSERT_TRUE(write_file_atomic(d + "/chain.pem", pem.substr(pem.find("-----BEGIN CERTIFICATE-----"))));
    std::string verify = sh(fmt::format("openssl verify -CAfile {0}/root.pem -untrusted {0}/chain.pem {0}/chain.pem", d));
    EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
    std::string text = sh(fmt::format("openssl x509 -in {}/chain.pem -noout -ext subjectAltName -checkend 0", d));
    EXPECT_NE(text.find("DNS:" + domain), std::string::npos) << text;
    EXPECT_NE(text.find("Certificate will not expire"), std::string::npos) << text;
    std::string match = sh(fmt::format(
        "test \"$(openssl x509 -in {0}/chain.pem -noout -pubkey)\" = \"$(openssl pkey -in {1} -pubout)\" && echo same",
        d, path));
    EXPECT_EQ(match, "same\n");
  }

  fs::path dir_;
  int acmePort_ = 0, mgmtPort_ = 0, dnsPort_ = 0, challengePort_ = 0;
  pid_t pebble_ = -1, dns_ = -1;
  std::shared_ptr<SettingsBox> box_ = std::make_shared<SettingsBox>();
  std::shared_ptr<events::EventBus> bus_ = std::make_shared<events::EventBus>(log::Logger(std::make_shared<log::CaptureHandler>()));
  std::shared_ptr<log::CaptureHandler> cap_ = std::make_shared<log::CaptureHandler>();
  std::unique_ptr<Manager> manager_;
  std::jthread maintain_;
};

TEST_F(PebbleTest, ObtainsOnceTheEngineServesAndAnswersChallenges) {
  startPebble(3600);
  Updates updates(bus_);
  manager_ = newManager({"a.harbell.test"});
  ASSERT_TRUE(manager_);
  // Start-up did not wait for the authority.
  EXPECT_TRUE(cap_->has("certificate missing or invalid"));
  EXPECT_FALSE(fs::exists(dir_ / "work/acme/a.harbell.test+rsa"));
  auto paths = manager_->GetAllCertificatePaths();
  EXPECT_EQ(paths.status.error().message(), "certificates not available for domains: [a.harbell.test]");

  startMaintain();
  EXPECT_FALSE(updates.waitPut("a.harbell.test", 0s));
  forceUpdate();
  auto put = updates.waitPut("a.harbell.test", 30s);
  ASSERT_TRUE(put) << *read_file((dir_ / "pebble.log").string());
  paths = manager_->GetAllCertificatePaths();
  ASSERT_TRUE(paths.status) << paths.status.error().message();
  std::string file = (dir_ / "work/acme/a.harbell.test+rsa").string();
  EXPECT_EQ(paths.paths, (std::map<std::string, std::string>{{"a.harbell.test", file}}));
  verifyWithOpenSSL(file, "a.harbell.test");
  auto leaf = parseLeafCertificateFromChain(*read_file(file));
  EXPECT_EQ(put->ExpiresAt, leaf->NotAfter);
  EXPECT_TRUE(fs::exists(dir_ / "work/acme/acme_account+key"));
  for (const auto& e : cap_->entries()) EXPECT_EQ(e.line.find("PRIVATE KEY"), std::string::npos) << e.line;

  // The responder: a host outside the domains is refused, other paths are 404.
  auto handler = manager_->GetHTTPHandler();
  EXPECT_EQ(handler("other.test", "/.well-known/acme-challenge/x").status, 403);
  EXPECT_EQ(handler("a.harbell.test:80", "/.well-known/acme-challenge/x").status, 404);
  std::string viaServer = sh(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/other", challengePort_));
  EXPECT_EQ(viaServer, "404");
}

TEST_F(PebbleTest, ShortLivedCertificateIsRenewedOnce) {
  // Six-second certificates and a window of a whole day: renewed at two
  // thirds of the lifetime, not again and again.
  startPebble(6);
  Updates updates(bus_);
  manager_ = newManager({"r.harbell.test"}, 1);
  ASSERT_TRUE(manager_);
  startMaintain();
  forceUpdate();
  auto first = updates.waitPut("r.harbell.test", 30s);
  ASSERT_TRUE(first);
  auto renewed = updates.waitPut("r.harbell.test", 10s, first->ExpiresAt);
  ASSERT_TRUE(renewed);
  auto gap = renewed->ExpiresAt - first->ExpiresAt;
  // Not before two thirds of the lifetime (issuance time comes on top).
  EXPECT_GE(gap, 3s);
  // The next renewal is due four seconds after the renewed one was issued.
  std::this_thread::sleep_for(1500ms);
  int puts = 0;
  for (const auto& u : updates.all()) puts += u.Operation == "put" ? 1 : 0;
  EXPECT_EQ(puts, 2);
}

TEST_F(PebbleTest, CachedCertificateInsideTheWindowIsRenewed) {
  startPebble(3600 * 24 * 3);
  // A certificate that the cache holds, still valid, with less than the
  // one-day window left.
  fs::create_directories(dir_ / "work/acme");
  std::string old = testing::MakeCertificate("w.harbell.test", -48h, 2h);
  ASSERT_TRUE(write_file_atomic((dir_ / "work/acme/w.harbell.test+rsa").string(), old, 0600));
  Updates updates(bus_);
  manager_ = newManager({"w.harbell.test"}, 1);
  ASSERT_TRUE(manager_);
  EXPECT_TRUE(cap_->has("all certificates are available"));
  startMaintain();  // takes up the cached certificate; the client renews it
  auto renewed = updates.waitPut("w.harbell.test", 30s, parseLeafCertificateFromChain(old)->NotAfter);
  ASSERT_TRUE(renewed);
  EXPECT_GT(renewed->ExpiresAt, std::chrono::system_clock::now() + 48h);
  verifyWithOpenSSL((dir_ / "work/acme/w.harbell.test+rsa").string(), "w.harbell.test");
}

TEST_F(PebbleTest, DomainChangesDisableEnableAndRenew) {
  startPebble(3600);
  Updates updates(bus_);
  manager_ = newManager({"a.harbell.test"});
  ASSERT_TRUE(manager_);
  startMaintain();
  forceUpdate();
  ASSERT_TRUE(updates.waitPut("a.harbell.test", 30s));
  int port = manager_->ChallengePort();

  // Every domain removed: disabled, the server stays and answers 404.
  box_->setDomains({});
  domainsChanged();
  for (int i = 0; i < 500 && !cap_->has("disabled ACME"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cap_->has("disabled ACME"));
  EXPECT_FALSE(manager_->enabled());
  std::string body = sh(fmt::format("curl -s -w ' %{{http_code}}' http://127.0.0.1:{}/.well-known/acme-challenge/t", port));
  EXPECT_EQ(body, "ACME is not enabled\n 404");
  EXPECT_EQ(manager_->GetAllCertificatePaths().status.error().message(), "ACME is not enabled");

  // Domains back: a new client, the same server, and the new domain fetched.
  box_->setDomains({"a.harbell.test", "b.harbell.test"});
  domainsChanged();
  ASSERT_TRUE(updates.waitPut("b.harbell.test", 30s));
  EXPECT_TRUE(manager_->enabled());
  EXPECT_EQ(manager_->ChallengePort(), port);
  EXPECT_TRUE(cap_->has("ACME domains added, enabling ACME"));

  // A domain added while enabled is requested by the pass that follows.
  box_->setDomains({"a.harbell.test", "b.harbell.test", "c.harbell.test"});
  domainsChanged();
  ASSERT_TRUE(updates.waitPut("c.harbell.test", 30s));
  EXPECT_TRUE(cap_->has("ACME domains updated"));
  auto paths = manager_->GetAllCertificatePaths();
  ASSERT_TRUE(paths.status);
  EXPECT_EQ(paths.paths.size(), 3u);
  verifyWithOpenSSL(paths.paths["c.harbell.test"], "c.harbell.test");
}

TEST_F(PebbleTest, StartWithoutDomainsAndBindFailure) {
  startPebble(3600);
  auto m = newManager({});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->enabled());
  EXPECT_EQ(m->ChallengePort(), 0);
  EXPECT_TRUE(cap_->has("ACME manager created (disabled)"));
  EXPECT_TRUE(m->Shutdown(Context::Background()));

  // The challenge port taken by someone else.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(challengePort_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  box_->s.Domains = {"a.harbell.test"};
  ManagerOptions o;
  auto box = box_;
  o.settings = [box] { return box->get(); };
  auto failed = Manager::New(log::Logger(cap_), o);
  ::close(s);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(starts_with(failed.error().message(),
                          fmt::format("failed to enable ACME: failed to start ACME HTTP server: failed to listen on "
                                      "127.0.0.1:{}: ",
                                      challengePort_)))
      << failed.error().message();

  box_->s.CAServer = "ftp:/nowhere";
  EXPECT_TRUE(starts_with(Manager::New(log::Logger(cap_), o).error().message(), "invalid ACME configuration: "));
  EXPECT_EQ(getCAURL("Staging"), "Staging");
}

}  // namespace
}  // namespace harbell::acme
