// The certificate file monitor on real files: in-place edits, renames over
// the file, a key written after its certificate, a swapped directory link
// as mounted secret volumes do it, and the changes it must not announce.
#include "src/service/cert_monitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "src/events/events.h"
#include "src/service/tls.h"

namespace harbell::service {
namespace {

using namespace std::chrono_literals;

// Each test writes real files in dir_, runs the monitor on thread_ and looks at two outcomes: what
// arrives on sub_ and what logs_ captured. The bus and the monitor share logs_, so logged() sees
// the messages of both.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/certmon-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // PEMs are generated under gen, below the directory the tests watch. An inotify watch does not
    // reach into subdirectories, so generating one causes no event in dir_ itself.
    ASSERT_TRUE(make_dirs(dir_ + "/gen/tls", 0755));
    bus_ = std::make_shared<events::EventBus>(log::Logger(logs_));
    // Subscribed before any monitor exists, so no announcement can come before the subscription.
    auto sub = bus_->Subscribe(std::string(events::kTopicEvents));
    ASSERT_TRUE(sub);
    sub_ = *sub;
  }
  // The thread is stopped and joined before the directory goes, and before the members it uses are
  // destroyed. joinable() covers the tests that never started a thread and the one that joined it
  // itself.
  void TearDown() override {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
    (void)remove_all(dir_);
  }

  // A fresh PEM (certificate and key) for name.
  std::string pem(const std::string& name) {
    auto p = GenerateSelfSignedCertificateForDomain(dir_ + "/gen", name);
    EXPECT_TRUE(p);
    return *read_file(*p);
  }
  // certOnly and keyOnly cut at the same marker, so they rely on the certificate coming first and
  // the key being in the "BEGIN RSA" form. Without the marker, certOnly returns the whole text and
  // keyOnly throws std::out_of_range.
  std::string certOnly(const std::string& text) { return text.substr(0, text.find("-----BEGIN RSA")); }
  std::string keyOnly(const std::string& text) { return text.substr(text.find("-----BEGIN RSA")); }

  // Truncating keeps the inode, which makes this the edit in place. The temporary stream is closed
  // at the end of the statement, so the text is in the file on return.
  void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }

  void start(const std::vector<std::string>& paths) {
    monitor_ = std::make_unique<FileCertificateMonitor>(log::Logger(logs_), bus_);
    // paths is captured by copy because the thread outlives this call's argument. Start blocks
    // until stop_ is requested.
    thread_ = std::thread([this, paths] { result_ = monitor_->Start(stop_.get_token(), paths); });
    // Watching once every file was added.
    for (int i = 0; i < 500 && !logged("monitoring certificate file", paths.size()); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(logged("monitoring certificate file", paths.size()));
  }

  // Counts the entries with exactly this message and accepts more than times of them, so it tells
  // "at least", not "exactly".
  bool logged(const std::string& msg, size_t times = 1) {
    size_t n = 0;
    for (const auto& e : logs_->entries()) n += e.message == msg;
    return n >= times;
  }
  // Whether an update is announced within the wait.
  bool announced(std::chrono::milliseconds wait = 3s) {
    // One call takes at most one message from sub_. A surplus announcement stays queued and would
    // satisfy the next call, which is why tests check for silence between two changes.
    auto m = sub_->ReceiveFor(wait);
    if (!m) return false;
    const events::Event* ev = m->event();
    if (ev == nullptr) return false;
    EXPECT_EQ(ev->Type, events::kHTTPSCertUpdated);
    EXPECT_EQ(ev->Source, "service");
    return true;
  }

  std::string dir_;
  std::shared_ptr<log::CaptureHandler> logs_ = std::make_shared<log::CaptureHandler>();
  std::shared_ptr<events::EventBus> bus_;
  std::shared_ptr<events::Subscription> sub_;
  std::unique_ptr<FileCertificateMonitor> monitor_;
  std::stop_source stop_;
  std::thread thread_;
  // Written by thread_, so it may be read only after the join.
  Status result_ = ok();
};

TEST_F(MonitorTest, EditInPlaceAndRenameOverAreAnnouncedOtherFilesAndModesAreNot) {
  std::string a = dir_ + "/a.pem", b = dir_ + "/b.pem";
  write(a, pem("a.example"));
  write(b, pem("b.example"));
  start({a, b});

  // Both changes happen in the watched directory and so cause events there, but neither alters the
  // recorded identity of a.pem or b.pem.
  write(dir_ + "/other.pem", pem("c.example"));  // not watched
  chmod(a.c_str(), 0600);                         // mode only
  EXPECT_FALSE(announced(300ms));

  write(a, pem("a2.example"));
  EXPECT_TRUE(announced());
  EXPECT_FALSE(announced(200ms));  // one write, one announcement

  std::string tmp = dir_ + "/.b.new";
  write(tmp, pem("b2.example"));
  // The rename puts another inode under the name b.pem, unlike the write to a.pem above, which
  // kept its inode.
  ASSERT_EQ(rename(tmp.c_str(), b.c_str()), 0);
  EXPECT_TRUE(announced());
}

TEST_F(MonitorTest, BrokenFileIsLoggedAndAnnouncesNothingUntilRepaired) {
  std::string a = dir_ + "/a.pem";
  write(a, pem("a.example"));
  start({a});
  // The PEM markers are there but the body is not a certificate, so the file is readable and
  // changed, yet fails validation.
  write(a, "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(announced(500ms));
  EXPECT_TRUE(logged("invalid certificate file after modification"));
  write(a, pem("a.example"));
  EXPECT_TRUE(announced());
}

TEST_F(MonitorTest, KeyWrittenAfterItsCertificateIsAnnouncedToo) {
  std::string crt = dir_ + "/tls.crt", key = dir_ + "/tls.key";
  std::string first = pem("a.example");
  write(crt, certOnly(first));
  write(key, keyOnly(first));
  start(collectCertificatePaths(
      [&] {
        config::Config cfg = config::newDefaultConfig();
        cfg.Brumel.HTTPS.push_back({"", 443, {{"", "", crt, key}}});
        return cfg;
      }(),
      dir_));
  // The two halves are written apart, so for a moment the new certificate lies beside the old key.
  // Each file is checked by itself, and the certificate is announced without waiting for its key.
  std::string next = pem("b.example");
  write(crt, certOnly(next));
  EXPECT_TRUE(announced());
  write(key, keyOnly(next));
  EXPECT_TRUE(announced());
}

TEST_F(MonitorTest, SwappedDirectoryLinkIsSeenThroughTheFileLink) {
  // secret/tls.crt -> ..data/tls.crt, ..data -> ..v1; an update writes ..v2
  // and renames a new ..data link over the old one.
  std::string secret = dir_ + "/secret";
  ASSERT_TRUE(make_dirs(secret + "/..v1", 0755));
  ASSERT_TRUE(make_dirs(secret + "/..v2", 0755));
  write(secret + "/..v1/tls.crt", pem("a.example"));
  ASSERT_EQ(symlink("..v1", (secret + "/..data").c_str()), 0);
  ASSERT_EQ(symlink("..data/tls.crt", (secret + "/tls.crt").c_str()), 0);
  start({secret + "/tls.crt"});

  // Written by its real path, as the links still lead to ..v1 and the identity seen through
  // secret/tls.crt stays the same.
  write(secret + "/..v2/tls.crt", pem("b.example"));
  EXPECT_FALSE(announced(200ms));  // still pointing at ..v1
  ASSERT_EQ(symlink("..v2", (secret + "/..data_tmp").c_str()), 0);
  // Only ..data is replaced; the tls.crt link is never touched. Its target now resolves to
  // ..v2/tls.crt, a different inode.
  ASSERT_EQ(rename((secret + "/..data_tmp").c_str(), (secret + "/..data").c_str()), 0);
  EXPECT_TRUE(announced());
}

TEST_F(MonitorTest, MissingFileAtStartFailsAndNoPathsEndAtOnce) {
  FileCertificateMonitor m(log::Logger(logs_), bus_);
  std::stop_source stop;
  std::string missing = dir_ + "/missing.pem";
  auto st = m.Start(stop.get_token(), {missing});
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix, leaving the system's own error text after it open.
  EXPECT_EQ(st.error().message().rfind("monitor addCertificateFile(\"" + missing + "\"): failed to stat certificate file: ", 0), 0u)
      << st.error().message();
  EXPECT_FALSE(m.HasWatcher());
  // With no paths Start returns success though no stop was requested. It runs on the test's own
  // thread, so a Start that waited would hang here.
  EXPECT_TRUE(m.Start(stop.get_token(), {}));
}

TEST_F(MonitorTest, StopEndsTheWatchCleanly) {
  std::string a = dir_ + "/a.pem";
  write(a, pem("a.example"));
  start({a});
  EXPECT_TRUE(monitor_->HasWatcher());
  stop_.request_stop();
  // Joined here rather than in TearDown, since result_ and the released watcher are settled only
  // once Start has returned.
  thread_.join();
  EXPECT_TRUE(result_) << result_.error().message();
  EXPECT_FALSE(monitor_->HasWatcher());
}

}  // namespace
}  // namespace harbell::service
