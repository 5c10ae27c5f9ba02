/*
 * Runs the daemon against a fake engine whose answers each test sets, and checks its listeners,
 * probes, background loops, signals and service manager notices. The engine's counters, event list
 * and captured log show what the daemon asked of it and in what order. A helper runs the daemon on
 * its own thread, and tests find a listener's address in the captured "serving" record, which also
 * tells them that it is up. NOTIFY_SOCKET, the SIGHUP handler and the meter provider belong to the
 * whole process, so the tests that change them put them back. The termination stop token cannot be
 * reset once requested, and the test that requests it comes last.
 */
#include "sentrel/daemon/daemon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "otel/sdk/metrics_sdk.h"
#include "sentrel/daemon/sighup.h"
#include "base/http_client.h"
#include "base/task_group.h"
#include "base/telemetry/telemetry.h"

namespace harbell::sentrel::daemon {
namespace {

using namespace std::chrono_literals;

// An engine whose every answer the test sets, recording what the daemon
// asked of it.
class fakeEngine : public Engine {
 public:
  // The daemon's threads read the plain fields without a lock, so a test sets them before it
  // starts the daemon; only the atomics may change while it runs.
  bool owns = false;
  // Atomic because a test flips it while probe requests read it on the server's threads.
  std::atomic<bool> ready{true};
  Status startResult = ok();
  std::string listen = "127.0.0.1:0";
  std::string admin;  // empty: no admin API
  std::string metrics;
  // None ends the ruleset poller at once; a value is returned again after each sync, so it is the
  // polling period.
  std::optional<Duration> nextSync;
  Status syncResult = ok();
  // Zero here means no signing-key refresher is started, and a zero storageInterval below means no
  // storage measurer.
  Duration trustWait{0};
  bool hasTrust = true;
  Duration storageInterval{0};
  http::Handler handler = [](http::Request& r, http::ResponseWriter& w) {
    w.write_header(200);
    (void)w.write("engine " + r.path + "\n");
  };

  // Raised by the daemon's tasks while the test thread polls them, hence atomic.
  std::atomic<int> syncs{0}, reopens{0}, refreshes{0}, storage{0}, closes{0};
  std::shared_ptr<log::CaptureHandler> capture = std::make_shared<log::CaptureHandler>();

  void note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy, so the caller can inspect it while the daemon goes on adding events.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Runs inside Start, before the daemon's listeners exist.
  std::function<void()> onStart;

  bool OwnsProcess() const override { return owns; }
  // The hook runs after "start" is noted and before the result is returned, so it runs even when
  // startResult is a failure.
  Status Start(std::stop_token) override {
    note("start");
    if (onStart) onStart();
    return startResult;
  }
  void Close() override {
    ++closes;
    note("close");
  }
  bool Ready() const override { return ready; }
  http::Handler Handler() const override {
    // The cast lets a const accessor record its call. It is well defined because the tests create
    // their engines as non-const objects. The event marks when the daemon begins to gather its
    // listeners.
    const_cast<fakeEngine*>(this)->note("handler");
    return handler;
  }
  http::Handler AdminHandler() const override {
    // A null handler is how the daemon learns there is no admin API; it then adds no such
    // listener.
    if (admin.empty()) return nullptr;
    return [](http::Request&, http::ResponseWriter& w) {
      w.write_header(200);
      (void)w.write("admin\n");
    };
  }
  std::string ListenAddr() const override { return listen; }
  std::string AdminAddr() const override { return admin; }
  std::string MetricsAddr() const override { return metrics; }
  std::string Deployment() const override { return "standalone"; }
  Duration StorageInterval() const override { return storageInterval; }
  void RecordStorageUsage(std::stop_token) override { ++storage; }
  std::optional<Duration> NextSync() const override { return nextSync; }
  Status SyncRulesets(std::stop_token) override {
    ++syncs;
    return syncResult;
  }
  void ReopenLogs() override { ++reopens; }
  bool HasTrust() const override { return hasTrust; }
  Duration NextTrustRefresh() const override { return trustWait; }
  void RefreshTrust(std::stop_token) override {
    ++refreshes;
    note("refresh");
  }
  // Each call makes a new logger over the same capture, so whatever the daemon logs ends up where
  // the tests look.
  log::Logger Logger() const override { return log::Logger(capture); }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

bool eventually(const std::function<bool()>& cond, Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the limit, so a condition met during the final sleep is not missed.
  return cond();
}

// The attribute of the first record with message msg, waiting for it.
std::string logged(const fakeEngine& fw, const std::string& msg, const std::string& key) {
  std::string out;
  // The outcome is dropped on purpose: with no such record within 5 seconds, out stays empty, and
  // callers check for that.
  eventually([&] {
    for (const auto& e : fw.capture->entries()) {
      if (e.message == msg) {
        out = e.attr(key);
        return true;
      }
    }
    return false;
  });
  return out;
}

// A daemon running on its own thread until stop() or the end of the test.
struct running {
  std::shared_ptr<fakeEngine> fw;
  std::stop_source src;
  // Written by the daemon's thread, so it may be read only after that thread is joined, as stop()
  // does.
  std::optional<Status> result;
  std::jthread thread;

  explicit running(std::shared_ptr<fakeEngine> e, std::vector<Option> opts = {}) : fw(std::move(e)) {
    // The lambda holds this, so the object must stay in place until the thread ends; opts is
    // copied into it.
    thread = std::jthread([this, opts] { result = NewForEngine(fw, opts)->Run(src.get_token()); });
  }
  ~running() { stop(); }
  // May be called more than once: a test calls it to check the result, then the destructor calls
  // it again, finds the thread already joined and changes nothing.
  Status stop() {
    src.request_stop();
    if (thread.joinable()) thread.join();
    return result ? *result : Status(ok());
  }
  // Waits up to 5 seconds for the listener's record and returns an empty string if it does not
  // come.
  std::string address(const std::string& endpoint) { return logged(*fw, "serving " + endpoint, "address"); }
};

Result<HttpResponse> get(const std::string& address, const std::string& path, Duration timeout = 5s) {
  HttpRequest req;
  req.url = "http://" + address + path;
  req.use_proxy = false;
  req.timeout = timeout;
  return default_http_client()->send(req);
}

// A port nothing listens on right now.
int freePort() {
  // Binding to port 0 makes the system pick a port; closing the socket frees it for the daemon to
  // bind.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listening socket that holds a port.
struct heldPort {
  int fd = -1;
  int port = 0;
  heldPort() {
    // The socket keeps listening until the destructor closes it, so for that long another listener
    // cannot bind the same loopback port.
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~heldPort() { ::close(fd); }
};

bool canBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // With SO_REUSEADDR, old connections still in TIME_WAIT do not make the bind fail, while a
  // socket that still listens on the port does. A failure therefore points to a listener left
  // open.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The service manager's end of NOTIFY_SOCKET: a unix datagram socket whose
// path the variable names while it lives.
struct notifySocket {
  int fd = -1;
  std::string path;
  notifySocket() {
    // The process id keeps test processes running side by side apart. A socket file left at this
    // path would make bind fail, so it is removed first.
    path = (std::filesystem::temp_directory_path() / ("sentrel-notify-" + std::to_string(::getpid()))).string();
    ::unlink(path.c_str());
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // 200 * 1000 microseconds: recv gives up after 200 ms, which is how notices() finds its end.
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~notifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd);
    ::unlink(path.c_str());
  }
  // Every notice received so far (waiting briefly for more).
  std::vector<std::string> notices() {
    // Takes the notices off the socket, so each call returns only what came since the last one. An
    // empty result means that nothing arrived for 200 ms.
    std::vector<std::string> out;
    char buf[512];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
  }
};

TEST(Daemon, ProbesAndHandlersOnBothListeners) {
  auto fw = std::make_shared<fakeEngine>();
  fw->admin = "127.0.0.1:0";
  running d(fw);
  std::string proxy = d.address("proxy"), admin = d.address("admin API");
  ASSERT_FALSE(proxy.empty());
  ASSERT_FALSE(admin.empty());
  EXPECT_EQ(logged(*fw, "serving proxy", "deployment"), "standalone");

  struct Case {
    std::string address, path;
    bool ready;
    int status;
    std::string body;
  };
  // /healthz answers 200 even while the engine is not ready, /readyz follows the engine, and other
  // paths reach the engine's handler whatever its readiness.
  const std::vector<Case> cases = {
      {proxy, "/healthz", true, 200, "ready\n"},      {proxy, "/readyz", true, 200, "ready\n"},
      {proxy, "/healthz", false, 200, "ready\n"},     {proxy, "/readyz", false, 503, "not ready\n"},
      {proxy, "/npm/left-pad", false, 200, "engine /npm/left-pad\n"},
      {admin, "/healthz", false, 200, "ready\n"},     {admin, "/readyz", false, 503, "not ready\n"},
      {admin, "/readyz", true, 200, "ready\n"},       {admin, "/api/mode", true, 200, "admin\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.address + tc.path + (tc.ready ? " ready" : " not ready"));
    fw->ready = tc.ready;
    auto res = get(tc.address, tc.path);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, tc.status);
    EXPECT_EQ(res->body, tc.body);
  }
  ASSERT_TRUE(d.stop());
  EXPECT_TRUE(fw->capture->has("stopped Sentrel"));
  // Safe to compare exactly, since stop() has joined the thread that runs Close.
  EXPECT_EQ(fw->closes, 1);
}

TEST(Daemon, ServiceManagerNoticesOnlyWhenOwningTheProcess) {
  for (bool owns : {true, false}) {
    SCOPED_TRACE(owns ? "owns its process" : "embedded");
    notifySocket sm;
    auto fw = std::make_shared<fakeEngine>();
    fw->owns = owns;
    {
      running d(fw);
      ASSERT_FALSE(d.address("proxy").empty());
      std::vector<std::string> before;
      if (owns) {
        // Waiting for the first notice also takes READY=1 off the socket. When embedded, a single
        // read that times out has to show that nothing was sent.
        ASSERT_TRUE(eventually([&] { return !(before = sm.notices()).empty(); }));
      } else {
        before = sm.notices();
      }
      EXPECT_EQ(before, owns ? std::vector<std::string>{"READY=1"} : std::vector<std::string>{});
      ASSERT_TRUE(d.stop());
    }
    EXPECT_EQ(sm.notices(), owns ? std::vector<std::string>{"STOPPING=1"} : std::vector<std::string>{});
    // Close is the engine's last event in both modes: the daemon calls it after its tasks have
    // ended.
    EXPECT_EQ(fw->events().back(), "close");
  }
}

TEST(Daemon, StartAndBindFailures) {
  // Held until the test ends, so the admin listener in the last case cannot bind. proxyPort is
  // free again at this point, so the proxy listener in that case can.
  heldPort taken;
  int proxyPort = freePort();
  struct Case {
    std::string name;
    std::function<void(fakeEngine&)> setup;
    std::string message;  // exact, or the start of the message when prefix
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"start fails", [](fakeEngine& f) { f.startResult = fail("initial ruleset sync: boom"); },
       "initial ruleset sync: boom"},
      {"proxy without address", [](fakeEngine& f) { f.listen = ""; }, "proxy listen: no address is configured"},
      {"admin port in use",
       [&](fakeEngine& f) {
         f.listen = "127.0.0.1:" + std::to_string(proxyPort);
         f.admin = "127.0.0.1:" + std::to_string(taken.port);
       },
       "admin API listen: ", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    notifySocket sm;
    auto fw = std::make_shared<fakeEngine>();
    fw->owns = true;
    tc.setup(*fw);
    // An empty stop token can never be requested, so Run returns here only because of the failure.
    // It runs on the test's own thread.
    Status st = NewForEngine(fw)->Run({});
    ASSERT_FALSE(st);
    // The rest of a bind error comes from the system and may vary, so only the daemon's own prefix
    // is compared; rfind from position 0 returns 0 exactly when the message starts with it.
    if (tc.prefix) {
      EXPECT_EQ(st.error().message().rfind(tc.message, 0), 0u) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), tc.message);
    }
    EXPECT_EQ(logged(*fw, "firewall service failed", "err"), st.error().message());
    EXPECT_EQ(fw->closes, 1);
    // STOPPING=1 follows even without READY=1.
    EXPECT_EQ(sm.notices(), std::vector<std::string>{"STOPPING=1"});
  }
  // The proxy listener bound before the admin API failed was closed again.
  EXPECT_TRUE(canBind(proxyPort));
}

// The handler takes 1.5 s and the stop is requested soon after it has started, so a stop that
// waits for it takes over 1 s. The 5 s bound lies below the daemon's 10 s shutdown limit, so
// running into that limit because of the idle connection would fail the test.
TEST(Daemon, StopWaitsForRequestsInFlight) {
  auto fw = std::make_shared<fakeEngine>();
  std::atomic<bool> entered{false};
  fw->handler = [&](http::Request&, http::ResponseWriter& w) {
    entered = true;
    std::this_thread::sleep_for(1500ms);
    w.write_header(200);
    (void)w.write("finished\n");
  };
  running d(fw);
  std::string proxy = d.address("proxy");
  std::optional<Result<HttpResponse>> res;
  // res is written on the client's thread and read only after client.join().
  std::jthread client([&] { res = get(proxy, "/slow"); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // A connection that sent nothing yet must not hold the stop up.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(proxy.substr(proxy.rfind(':') + 1))));
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.stop());
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  char byte;
  EXPECT_LE(::recv(idle, &byte, 1, 0), 0);  // closed by the server (orderly or reset)
  ::close(idle);
  client.join();
  ASSERT_TRUE(res && *res) << (res ? res->error().message() : "no answer");
  EXPECT_EQ((*res)->status, 200);
  EXPECT_EQ((*res)->body, "finished\n");
  EXPECT_FALSE(fw->capture->has("could not shut down a listener"));
  // Nothing listens any more.
  EXPECT_FALSE(get(proxy, "/healthz", 1s));
}

TEST(Daemon, BackgroundLoops) {
  auto fw = std::make_shared<fakeEngine>();
  // The engine returns the same wait each time, so a sync is due about every 20 ms and several fit
  // easily into the 5 s limit.
  fw->nextSync = 20ms;
  fw->syncResult = fail("sync: remote gone");
  // Far longer than the test normally runs, so the measurement made at once is the only one and
  // the count below can be exactly 1.
  fw->storageInterval = 10s;
  fw->trustWait = 20ms;
  fw->hasTrust = true;
  running d(fw);
  ASSERT_FALSE(d.address("proxy").empty());
  // Failed syncs are warnings; polling goes on.
  EXPECT_TRUE(eventually([&] { return fw->syncs >= 3; }));
  EXPECT_EQ(logged(*fw, "polling reload failed", "err"), "sync: remote gone");
  // Keys present: no refresh before serving, the first one at once after.
  EXPECT_TRUE(eventually([&] { return fw->refreshes >= 2; }));
  auto ev = fw->events();
  // Start, handler and at least one refresh are expected. "handler" in second place shows that no
  // refresh came before the listeners were set up.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], "start");
  EXPECT_EQ(ev[1], "handler");
  // The storage measurer measures at once.
  EXPECT_TRUE(eventually([&] { return fw->storage >= 1; }));
  EXPECT_EQ(fw->storage, 1);
  ASSERT_TRUE(d.stop());
}

TEST(Daemon, RefreshesMissingKeysBeforeServing) {
  auto fw = std::make_shared<fakeEngine>();
  // A wait above zero turns the refresher on. After the one refresh before serving, its loop
  // sleeps for this hour, so the count stays at 1; the stop cuts that sleep short.
  fw->trustWait = 1h;
  fw->hasTrust = false;
  running d(fw);
  ASSERT_FALSE(d.address("proxy").empty());
  auto ev = fw->events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], "start");
  // Without keys the daemon refreshes before it asks for the handler, so requests are not served
  // ahead of that first attempt.
  EXPECT_EQ(ev[1], "refresh");
  EXPECT_EQ(ev[2], "handler");
  EXPECT_EQ(fw->refreshes, 1);
  // Without a polled source the poller ends at once and the daemon serves on.
  auto res = get(d.address("proxy"), "/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(d.stop());
}

class recordingReloader : public Reloader {
 public:
  Status result = ok();
  std::atomic<int> runs{0}, hups{0};
  Status Run(std::stop_token stop, SignalPipe& sighup) override {
    ++runs;
    // A preset failure returns before any wait, which is how a test makes the daemon end by
    // itself. Otherwise the loop counts signals until stop makes wait return false.
    if (!result) return result;
    while (sighup.wait(stop)) ++hups;
    return ok();
  }
};

// Passing no new action makes sigaction only report the current one. Both the default and an
// ignored signal count as having no handler.
bool sighupHasAHandler() {
  struct sigaction current {};
  ::sigaction(SIGHUP, nullptr, &current);
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

TEST(Daemon, TakesSighupBeforeAnythingCanAnswer) {
  // No pipe of the test's own: a SIGHUP the daemon is not yet subscribed to
  // would end the process. The engine starts, and the listeners open, only
  // after the subscription, so a SIGHUP sent from the engine's start on (a
  // service manager's as soon as a probe says ready) is taken, not lost.
  ASSERT_FALSE(sighupHasAHandler());
  for (bool withReloader : {false, true}) {
    SCOPED_TRACE(withReloader ? "a reloader takes SIGHUP" : "the daemon reopens the logs");
    auto fw = std::make_shared<fakeEngine>();
    // Set on the daemon's thread inside Start and read on the test's thread.
    std::atomic<bool> takenAtStart{false};
    fw->onStart = [&] {
      takenAtStart = sighupHasAHandler();
      // Sent only when a handler is present: otherwise the default action would end the test
      // process before the expectation below could report the failure.
      if (takenAtStart) ::kill(::getpid(), SIGHUP);
    };
    auto reloader = std::make_shared<recordingReloader>();
    std::vector<Option> opts;
    if (withReloader) opts.push_back(WithReloader(reloader));
    {
      running d(fw, opts);
      ASSERT_FALSE(d.address("proxy").empty());
      EXPECT_TRUE(takenAtStart);
      if (withReloader) {
        // The signal was sent during Start, before the reloader's task existed, so counting it
        // here shows that the subscription kept it until someone waited.
        EXPECT_TRUE(eventually([&] { return reloader->hups > 0; }));
        EXPECT_EQ(fw->reopens, 0);
      } else {
        EXPECT_TRUE(eventually([&] { return fw->reopens > 0; }));
      }
      ASSERT_TRUE(d.stop());
    }
    // The subscription ends with the daemon.
    EXPECT_FALSE(sighupHasAHandler());
  }
}

TEST(Daemon, SighupReopensLogsUnlessAReloaderTakesIt) {
  // Holding a pipe of our own keeps a handler installed, so a SIGHUP sent
  // before the daemon's task listens cannot end the test process.
  auto own = sighupPipe::open();
  ASSERT_TRUE(own);

  auto fw = std::make_shared<fakeEngine>();
  {
    running d(fw);
    ASSERT_FALSE(d.address("proxy").empty());
    // The signal is sent again on each attempt until a reopening is seen; extra ones only raise
    // the counter.
    EXPECT_TRUE(eventually([&] {
      ::kill(::getpid(), SIGHUP);
      return fw->reopens > 0;
    }));
    ASSERT_TRUE(d.stop());
  }

  auto other = std::make_shared<fakeEngine>();
  auto reloader = std::make_shared<recordingReloader>();
  {
    running d(other, {WithReloader(reloader)});
    ASSERT_FALSE(d.address("proxy").empty());
    // Once the reloader runs, a single SIGHUP is enough, because the daemon's subscription was
    // made before the engine started.
    ASSERT_TRUE(eventually([&] { return reloader->runs > 0; }));
    ::kill(::getpid(), SIGHUP);
    EXPECT_TRUE(eventually([&] { return reloader->hups > 0; }));
    EXPECT_EQ(other->reopens, 0);
    ASSERT_TRUE(d.stop());
  }

  // A reloader's error ends the daemon with that error.
  auto failing = std::make_shared<fakeEngine>();
  auto broken = std::make_shared<recordingReloader>();
  broken->result = fail("reloader: cannot watch");
  // Nothing requests a stop here, so Run can return only if the reloader's failure also ends the
  // listeners and the other loops.
  Status st = NewForEngine(failing, {WithReloader(broken)})->Run({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "reloader: cannot watch");
  EXPECT_EQ(failing->closes, 1);
}

TEST(Daemon, MetricsListenerServesTheExpositionOnEveryPath) {
  auto provider = std::make_shared<otel::MeterProviderSdk>(otel::Resource{});
  // The metrics handler looks up the process's provider on each request and shows metrics only for
  // the SDK's type, so this one must be installed before the requests below.
  telemetry::set_meter_provider(provider);
  auto counter = provider->meter("sentrel")->int64_counter("firewall_test_requests");
  counter->add(3);

  auto fw = std::make_shared<fakeEngine>();
  fw->metrics = "127.0.0.1:0";
  running d(fw);
  std::string metrics = d.address("metrics");
  ASSERT_FALSE(metrics.empty());
  // No path is special on this listener: the probe paths return the metrics too.
  for (std::string path : {"/metrics", "/healthz", "/readyz", "/anything"}) {
    SCOPED_TRACE(path);
    auto res = get(metrics, path);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    // The text format adds "_total" to the counter's name and the meter's name as a label; the
    // value is the 3 added above.
    EXPECT_NE(res->body.find("firewall_test_requests_total{otel_scope_name=\"sentrel\"} 3"), std::string::npos) << res->body;
    EXPECT_EQ(res->header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  }
  ASSERT_TRUE(d.stop());
  // Reset only after the daemon has stopped, so no request is still reading the provider and later
  // tests do not inherit it.
  telemetry::set_meter_provider(nullptr);
}

}  // namespace
}  // namespace harbell::sentrel::daemon

namespace harbell::sentrel::daemon {
namespace {

TEST(Daemon, TerminationSignalStopsCleanly) {
  notifySocket sm;
  auto fw = std::make_shared<fakeEngine>();
  fw->owns = true;
  // The handlers must be in place before SIGTERM is sent, or its default action would end the test
  // process; this call installs them.
  std::stop_token stop = StopOnTerminationSignals();
  std::optional<Status> result;
  std::jthread run([&] { result = NewForEngine(fw)->Run(stop); });
  ASSERT_FALSE(logged(*fw, "serving proxy", "address").empty());
  // READY=1 shows that startup is complete before the signal goes out. Reading it here also leaves
  // only STOPPING=1 for the check at the end.
  ASSERT_TRUE(eventually([&] { return !sm.notices().empty(); }));
  ::kill(::getpid(), SIGTERM);
  run.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result);
  // The request lasts as long as the process: a daemon started later with this token would stop at
  // once.
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_EQ(sm.notices(), std::vector<std::string>{"STOPPING=1"});
  EXPECT_EQ(fw->closes, 1);
}

}  // namespace
}  // namespace harbell::sentrel::daemon
