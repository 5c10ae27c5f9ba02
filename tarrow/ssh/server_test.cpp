#include "tarrow/ssh/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/http/raw_peer.h"

namespace harbell::tarrow::ssh {
namespace {

using namespace std::chrono_literals;

class FixedProvider : public Provider {
 public:
  Config cfg;
  Config GetConfig() const override { return cfg; }
  std::vector<Route> Routes() const override { return {{"main", true, "http://127.0.0.1:1", "main.test", "https://main.test"}}; }
  std::vector<std::string> Remotes() const override { return {}; }
};

std::atomic<int> made{0}, freed{0};

// State that takes a while to free, as OpenSSL's per-thread state is freed
// as a thread ends: a thread still ending shows as made but not yet freed.
struct SlowState {
  SlowState() { ++made; }
  ~SlowState() {
    std::this_thread::sleep_for(300ms);
    ++freed;
  }
};

// Logs nowhere, and leaves slow state in the thread of a connection whose
// key exchange failed, as it logs that.
class SlowStateHandler : public log::Handler, public std::enable_shared_from_this<SlowStateHandler> {
 public:
  bool enabled(log::Level) const override { return true; }
  void handle(const log::Record& r) override {
    if (r.message != "SSH handshake failed") return;
    thread_local SlowState state;
    (void)state;
  }
  std::shared_ptr<log::Handler> with_attrs(const log::Attrs&) override { return shared_from_this(); }
  std::shared_ptr<log::Handler> with_group(std::string_view) override { return shared_from_this(); }
};

using http::testing::dial;

// libssh keeps OpenSSL's per-thread state in each connection thread. The
// mirror returns from main once the server's Run has returned, and the
// library's exit clean-up then runs: a connection thread still ending after
// that keeps its state for good, which the leak check at exit reports. So
// Run returns only once every connection thread has ended: one that ended
// by itself before the stop, and one blocked in a key exchange with a peer
// that sends nothing, which the stop must not wait out.
TEST(SshServer, RunReturnsOnlyOnceEveryConnectionThreadHasEnded) {
  char tmpl[] = "/tmp/tarrow-ssh-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto provider = std::make_shared<FixedProvider>();
  provider->cfg.Address = "127.0.0.1";
  provider->cfg.SSH.HostKey = dir + "/host_key";
  provider->cfg.SSH.AuthorizedKeys = dir + "/authorized_keys";
  std::ofstream(provider->cfg.SSH.AuthorizedKeys).close();
  Limits limits;
  limits.handshake = 60s;  // far beyond what the stop may take
  struct Case {
    const char* name;
    bool silent;  // the peer stays connected and sends nothing
  };
  for (const Case& c : {Case{"a connection that ended before the stop", false}, Case{"a peer that sends nothing", true}}) {
    SCOPED_TRACE(c.name);
    made = 0;
    freed = 0;
    auto srv = Server::New(provider, log::Logger(std::make_shared<SlowStateHandler>()), limits);
    ASSERT_TRUE(srv) << srv.error().message();
    std::stop_source stop;
    Status result = ok();
    std::thread run([&] { result = (*srv)->Run(stop.get_token()); });
    for (int i = 0; i < 500 && (*srv)->port() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE((*srv)->port(), 0);
    int fd = dial((*srv)->port());
    ASSERT_GE(fd, 0);
    if (c.silent) {
      // The server's banner shows that a connection thread holds it.
      char buf[64];
      EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    } else {
      ASSERT_EQ(::write(fd, "garbage\r\n", 9), 9);
      ::shutdown(fd, SHUT_WR);
      char buf[256];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      // The connection's thread logs the failed exchange as it ends.
      for (int i = 0; i < 500 && made == 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(made.load(), 1);
    }
    auto t0 = std::chrono::steady_clock::now();
    stop.request_stop();
    run.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(freed.load(), made.load()) << "Run returned while a connection thread was still ending";
    EXPECT_LT(took, 20s) << "the stop waited out the peer";
    ::close(fd);
    srv->reset();
  }
  (void)remove_all(dir);
}

}  // namespace
}  // namespace harbell::tarrow::ssh
