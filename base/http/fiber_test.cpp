#include "base/http/fiber.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/proxy.h"
#include "base/http/raw_peer.h"
#include "base/http/server.h"
#include "base/log.h"

namespace harbell::http {
namespace {

using namespace std::chrono_literals;
using detail::FiberClock;
using detail::FiberLoops;
using testing::RawPeer;

thread_local int t_mark = 0;
const KeptPerFiber<int> kKeptMark([]() -> void* { return &t_mark; });
// Set by the first request a fiber serves: each new fiber starts with it
// clear.
thread_local bool t_fiber_served = false;
const KeptPerFiber<bool> kKeptServed([]() -> void* { return &t_fiber_served; });

// Waits until cond holds or limit passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
};

// Reads one byte, waiting on the loop for it.
bool take_byte(int fd) {
  char c;
  for (;;) {
    if (::recv(fd, &c, 1, 0) == 1) return true;
    if (errno != EAGAIN || detail::wait_fd(fd, POLLIN, FiberClock::now() + 10s) != 1) return false;
  }
}

// Two fibers on one loop hand a byte back and forth, each yielding at every
// turn, and each keeps its own value of a kept thread-local throughout.
TEST(FiberLoops, FibersThatYieldManyTimesKeepTheirStateAndTheirOwnLocals) {
  FiberLoops loops(1);
  SocketPair p;
  constexpr int kTurns = 20000;
  std::atomic<int> done{0}, bad{0};
  auto player = [&](int fd, int mark, bool serves) {
    return [&, fd, mark, serves] {
      if (t_mark != 0) ++bad;
      t_mark = mark;
      volatile int on_stack = mark * 7;
      for (int i = 0; i < kTurns; ++i) {
        if (serves && ::send(fd, "x", 1, 0) != 1) ++bad;
        if (!take_byte(fd)) ++bad;
        if (!serves && ::send(fd, "x", 1, 0) != 1) ++bad;
        if (t_mark != mark || on_stack != mark * 7 || !detail::on_fiber()) ++bad;
      }
      ++done;
    };
  };
  ASSERT_TRUE(loops.submit(player(p.fd[0], 1, true)));
  ASSERT_TRUE(loops.submit(player(p.fd[1], 2, false)));
  ASSERT_TRUE(eventually([&] { return done == 2; }, 60s));
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(t_mark, 0);  // the test's own thread never saw the fibers' values
  EXPECT_FALSE(detail::on_fiber());
}

// Each wait ends at its own deadline, not before, in the order of the
// deadlines, whatever the order the waits began in; a ready descriptor ends
// its wait at once; and off a fiber the same call waits in poll.
TEST(FiberLoops, WaitsEndWhenReadyOrAtTheirDeadlines) {
  FiberLoops loops(1);
  SocketPair quiet, ready;
  ASSERT_EQ(::send(ready.fd[1], "y", 1, 0), 1);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::pair<int, std::chrono::milliseconds>> waited;
  std::atomic<int> done{0};
  for (int ms : {300, 100, 200}) {
    ASSERT_TRUE(loops.submit([&, ms] {
      auto start = FiberClock::now();
      int r = detail::wait_fd(quiet.fd[0], POLLIN, start + std::chrono::milliseconds(ms));
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(FiberClock::now() - start);
      std::lock_guard lock(mu);
      order.push_back(ms);
      waited.emplace_back(r, took);
      ++done;
    }));
  }
  std::atomic<int> ready_result{-2};
  ASSERT_TRUE(loops.submit([&] {
    ready_result = detail::wait_fd(ready.fd[0], POLLIN, FiberClock::now() + 10s);
    ++done;
  }));
  ASSERT_TRUE(eventually([&] { return done == 4; }));
  EXPECT_EQ(ready_result, 1);
  EXPECT_EQ(order, (std::vector<int>{100, 200, 300}));
  for (std::size_t i = 0; i < waited.size(); ++i) {
    EXPECT_EQ(waited[i].first, 0);
    EXPECT_GE(waited[i].second, std::chrono::milliseconds(order[i]));
    EXPECT_LT(waited[i].second, std::chrono::milliseconds(order[i]) + 3s);
  }
  EXPECT_EQ(detail::wait_fd(ready.fd[0], POLLIN, FiberClock::now() + 1s), 1);
  auto start = FiberClock::now();
  EXPECT_EQ(detail::wait_fd(quiet.fd[0], POLLIN, start + 50ms), 0);
  EXPECT_GE(FiberClock::now() - start, 50ms);
}

// A call that holds its thread runs beside the loop: the other fibers of
// the loop go on meanwhile.
TEST(FiberLoops, OffLoopCallsLeaveTheLoopServing) {
  FiberLoops loops(1);
  std::atomic<bool> slow_done{false};
  std::atomic<int> ticks_before_slow_done{0};
  std::atomic<int> done{0};
  ASSERT_TRUE(loops.submit([&] {
    int v = detail::off_loop([] {
      std::this_thread::sleep_for(400ms);
      return 42;
    });
    EXPECT_EQ(v, 42);
    slow_done = true;
    ++done;
  }));
  SocketPair quiet;
  ASSERT_TRUE(loops.submit([&] {
    for (int i = 0; i < 5; ++i) {
      (void)detail::wait_fd(quiet.fd[0], POLLIN, FiberClock::now() + 10ms);
      if (!slow_done) ++ticks_before_slow_done;
    }
    ++done;
  }));
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  EXPECT_EQ(ticks_before_slow_done, 5);
}

// stop() waits for the running fibers to end, and takes no more.
TEST(FiberLoops, StopWaitsForFibersAndRefusesMore) {
  FiberLoops loops(2);
  SocketPair p;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(loops.submit([&] {
    (void)detail::wait_fd(p.fd[0], POLLIN, std::nullopt);
    ended = true;
  }));
  ASSERT_TRUE(eventually([&] { return loops.running() == 1; }));
  std::thread waker([&] {
    std::this_thread::sleep_for(200ms);
    ::shutdown(p.fd[1], SHUT_RDWR);
  });
  loops.stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(loops.running(), 0);
  EXPECT_FALSE(loops.submit([] {}));
  waker.join();
}

// The CPU time a thread has taken so far.
std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec ts{};
  EXPECT_EQ(::clock_gettime(clock, &ts), 0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A wait that ended at its deadline leaves nothing of it registered: its
// descriptor's later hang-up neither ends the fiber's next wait, on another
// descriptor, as if that one were ready, nor keeps the loop's thread busy
// once every fiber has ended.
TEST(FiberLoops, AWaitEndedAtItsDeadlineLeavesNoEventBehind) {
  FiberLoops loops(1);
  SocketPair hung, quiet;
  std::atomic<int> first{-2}, second{-2};
  std::atomic<bool> done{false};
  std::chrono::milliseconds second_took{0};
  clockid_t loop_clock{};
  ASSERT_TRUE(loops.submit([&] {
    EXPECT_EQ(::pthread_getcpuclockid(::pthread_self(), &loop_clock), 0);
    first = detail::wait_fd(hung.fd[0], POLLIN, FiberClock::now() + 20ms);
    // From here on hung.fd[0] reports a hang-up, whatever it is asked for.
    ::shutdown(hung.fd[1], SHUT_RDWR);
    auto start = FiberClock::now();
    second = detail::wait_fd(quiet.fd[0], POLLIN, start + 300ms);
    second_took = std::chrono::duration_cast<std::chrono::milliseconds>(FiberClock::now() - start);
    done = true;
  }));
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_GE(second_took, 300ms);
  ASSERT_TRUE(eventually([&] { return loops.running() == 0; }));
  // Idle, the loop sleeps in epoll_wait; one that spins takes most of a
  // core even on a loaded machine.
  auto before = cpu_time(loop_clock);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_time(loop_clock) - before, 150ms);
}

// A job that throws, of a standard type or not, ends as if it had
// returned, and the loop runs the next ones.
TEST(FiberLoops, AJobThatThrowsEndsAndTheLoopServesOn) {
  FiberLoops loops(1);
  SocketPair quiet;
  std::atomic<int> done{0};
  ASSERT_TRUE(loops.submit([&] {
    ++done;
    throw std::runtime_error("thrown on a fiber");
  }));
  ASSERT_TRUE(loops.submit([&] {
    ++done;
    // After a wait, so that the throw unwinds a fiber that has switched.
    (void)detail::wait_fd(quiet.fd[0], POLLIN, FiberClock::now() + 10ms);
    throw 7;
  }));
  ASSERT_TRUE(loops.submit([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return done == 3 && loops.running() == 0; }));
  // A thrown call off the loop is thrown again on the fiber that asked.
  std::atomic<bool> caught{false};
  ASSERT_TRUE(loops.submit([&] {
    try {
      detail::off_loop([]() -> int { throw std::runtime_error("off the loop"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "off the loop";
    }
  }));
  ASSERT_TRUE(eventually([&] { return loops.running() == 0; }));
  EXPECT_TRUE(caught);
}

// Exceptions being handled are each fiber's own: a fiber that waits inside
// a catch, or in a destructor run by an unwinding throw, finds its own
// exception when it resumes, whichever fibers threw and caught between,
// and its catch's end frees its exception, not another fiber's. Both
// fibers here leave their catch in the order they entered it, which a
// thread's one stack of caught exceptions would take the other way round.
TEST(FiberLoops, ExceptionsBeingHandledAreEachFibersOwn) {
  FiberLoops loops(1);
  SocketPair to_first, to_second;
  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  };
  auto current = []() -> std::string {
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::runtime_error& e) {
      return e.what();
    } catch (...) {
      return "none";
    }
  };
  ASSERT_TRUE(loops.submit([&] {
    try {
      throw std::runtime_error("first");
    } catch (const std::runtime_error& e) {
      if (!take_byte(to_first.fd[0])) note("first: no byte");
      note(std::string("first: ") + e.what() + " " + current() + " " + std::to_string(std::uncaught_exceptions()));
    }
    (void)::send(to_second.fd[1], "x", 1, 0);
  }));
  ASSERT_TRUE(loops.submit([&] {
    try {
      throw std::runtime_error("second");
    } catch (const std::runtime_error& e) {
      (void)::send(to_first.fd[1], "x", 1, 0);
      if (!take_byte(to_second.fd[0])) note("second: no byte");
      note(std::string("second: ") + e.what() + " " + current() + " " + std::to_string(std::uncaught_exceptions()));
    }
  }));
  ASSERT_TRUE(eventually([&] { return loops.running() == 0; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"first: first first 0", "second: second second 0"}));

  // A destructor that waits while its throw unwinds: the throw is in flight
  // on that fiber alone.
  SocketPair to_unwinding, to_other;
  seen.clear();
  struct WaitsWhenUnwound {
    std::function<void()> wait;
    ~WaitsWhenUnwound() { wait(); }
  };
  ASSERT_TRUE(loops.submit([&] {
    try {
      WaitsWhenUnwound w{[&] {
        (void)::send(to_other.fd[1], "x", 1, 0);
        if (!take_byte(to_unwinding.fd[0])) note("unwinding: no byte");
        note("unwinding: " + std::to_string(std::uncaught_exceptions()));
      }};
      throw std::runtime_error("unwinding");
    } catch (const std::runtime_error&) {
    }
  }));
  ASSERT_TRUE(loops.submit([&] {
    if (!take_byte(to_other.fd[0])) note("other: no byte");
    note("other: " + std::to_string(std::uncaught_exceptions()));
    (void)::send(to_unwinding.fd[1], "x", 1, 0);
  }));
  ASSERT_TRUE(eventually([&] { return loops.running() == 0; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"other: 0", "unwinding: 1"}));
}

// What fibers log goes to a writer thread: a reader of the log that stalls
// holds no loop. The lines come in the order they were logged, and those
// logged while the writer's queue was full are dropped, never waited for,
// and counted in a warning after the ones written; nothing queued is lost
// when the loops stop.
TEST(FiberLoops, LogLinesOfFibersNeverWaitOnTheLogsReader) {
  struct StalledSink : log::Sink {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<std::string> lines;
    void write_line(std::string_view line) override {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      lines.emplace_back(line);
    }
  };
  auto sink = std::make_shared<StalledSink>();
  const log::Logger kept = log::default_logger();
  log::set_default(log::Logger(std::make_shared<log::TextHandler>(sink, log::Level::kInfo)));
  const int kLines = static_cast<int>(log::kLinesAside) + 100;
  std::atomic<bool> logged{false}, other_ran{false};
  {
    FiberLoops loops(1);
    ASSERT_TRUE(loops.submit([&] {
      for (int i = 0; i < kLines; ++i) log::warn("line", {{"n", i}});
      logged = true;
    }));
    ASSERT_TRUE(loops.submit([&] { other_ran = true; }));
    EXPECT_TRUE(eventually([&] { return logged && other_ran; }, 20s)) << "the loop waited on the log's reader";
    {
      std::lock_guard lock(sink->mu);
      sink->open = true;
    }
    sink->cv.notify_all();
    loops.stop();
  }
  log::set_default(kept);
  std::lock_guard lock(sink->mu);
  ASSERT_GE(sink->lines.size(), 2u);
  const std::size_t written = sink->lines.size() - 1;
  EXPECT_GE(written, log::kLinesAside);
  EXPECT_LT(written, static_cast<std::size_t>(kLines));
  for (std::size_t i = 0; i < written; ++i) {
    ASSERT_NE(sink->lines[i].find("level=WARN msg=line n=" + std::to_string(i) + "\n"), std::string::npos)
        << sink->lines[i];
  }
  EXPECT_NE(sink->lines.back().find("level=WARN msg=\"log lines dropped: their writer was behind\" dropped=" +
                                    std::to_string(kLines - static_cast<int>(written)) + "\n"),
            std::string::npos)
      << sink->lines.back();
}

// The first TLS connection of a transport makes its context, reading the
// system's certificates: off the loop, whose other fibers go on meanwhile.
// The certificate file here is a FIFO that no one writes yet, so reading
// it waits until the test opens it.
TEST(FiberLoops, TheFirstTlsContextIsMadeOffTheLoop) {
  char dir[] = "/tmp/fiber-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/certs.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", fifo.c_str(), 1);
  // Accepts and closes: the handshake fails once the context is made.
  RawPeer peer([](int) { return true; });
  FiberLoops loops(1);
  std::atomic<bool> dialled{false}, ticked{false};
  auto transport = std::make_shared<Transport>();
  ASSERT_TRUE(loops.submit([&] {
    ClientRequest req;
    req.url = *parse_url("https://127.0.0.1:" + std::to_string(peer.port()) + "/");
    EXPECT_FALSE(transport->round_trip(req));
    dialled = true;
  }));
  SocketPair quiet;
  ASSERT_TRUE(loops.submit([&] {
    (void)detail::wait_fd(quiet.fd[0], POLLIN, FiberClock::now() + 10ms);
    ticked = true;
  }));
  EXPECT_TRUE(eventually([&] { return ticked.load(); }, 20s)) << "the loop waited for the certificate file";
  EXPECT_FALSE(dialled);
  // The reader's open ends once a writer opens; an empty file follows.
  int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ::close(w);
  EXPECT_TRUE(eventually([&] { return dialled.load(); }, 20s));
  loops.stop();
  if (kept) {
    ::setenv("SSL_CERT_FILE", kept->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ::unlink(fifo.c_str());
  ::rmdir(dir);
}

// --- the server, serving connections on fibers ---

std::string get_request(std::string_view path, bool close = false) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Reads one answer with a Content-Length body; empty when the connection
// ends first.
std::string read_answer(int fd, std::chrono::milliseconds limit = 10s) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  for (;;) {
    auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) {
        std::size_t len = std::stoul(got.substr(cl + 16));
        if (got.size() >= head_end + 4 + len) return got;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// How long until the server closes fd (reading and dropping what comes).
std::chrono::milliseconds time_to_close(int fd, std::chrono::milliseconds limit = 10s) {
  auto start = std::chrono::steady_clock::now();
  char buf[4096];
  for (;;) {
    auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (left <= 0ms) return limit;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return limit;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }
  }
}

// Records where the requests it answers ran.
struct Where {
  std::atomic<int> on_fiber{0}, off_fiber{0};
  void note() { (detail::on_fiber() ? on_fiber : off_fiber)++; }
};

// A server whose requests under /f are served on fibers; the others on
// workers. "/f/big" writes 16 MB, "/f/hello" a word, "/w/hello" the same
// from a worker.
struct FiberServer {
  Where where;
  std::atomic<int> write_failed{0};
  std::atomic<int> fibers_started{0};  // fibers that served a request
  std::unique_ptr<Server> server;

  explicit FiberServer(ServerOptions o = {}) {
    Handler h = [this](Request& r, ResponseWriter& w) {
      where.note();
      if (detail::on_fiber() && !std::exchange(t_fiber_served, true)) ++fibers_started;
      if (r.path == "/f/throw") throw std::runtime_error("thrown on a fiber");
      if (r.path == "/f/throw-other") throw 7;
      if (r.path == "/f/throw-late") {
        w.headers().set("Content-Length", "10");
        (void)w.write("hello");
        (void)w.flush();
        throw std::runtime_error("thrown after the head went out");
      }
      if (r.path == "/f/big") {
        w.headers().set("Content-Length", std::to_string(16 << 20));
        std::string chunk(64 << 10, 'b');
        for (int i = 0; i < 256; ++i) {
          if (!w.write(chunk)) {
            ++write_failed;
            return;
          }
        }
        return;
      }
      w.headers().set("Content-Length", "5");
      (void)w.write("hello");
    };
    server = std::make_unique<Server>(
        serving_on_fibers(std::move(h), [](const Request& r) { return r.path.rfind("/f/", 0) == 0; }), o);
    EXPECT_TRUE(server->listen("127.0.0.1:0"));
  }
  int port() const { return server->port(); }
};

// A download on a fiber that never has to wait (its client reads faster
// than it writes) lets its loop serve the other connections: small
// requests served on the same loop meanwhile are each answered within a
// bound far below the download's length, which goes on until they are done.
TEST(FiberServer, AFastDownloadLeavesItsLoopServingTheOthers) {
  std::atomic<bool> done{false}, told{false};
  Handler h = [&](Request& r, ResponseWriter& w) {
    if (r.path != "/f/stream") {
      w.headers().set("Content-Length", "5");
      (void)w.write("hello");
      return;
    }
    const std::string chunk(1024, 's');
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < end) {
      if (!w.write(chunk) || !w.flush()) return;
    }
    told = done.load();
  };
  ServerOptions one;
  one.io_threads = 1;  // one loop
  Server server(serving_on_fibers(std::move(h), [](const Request&) { return true; }), one);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::atomic<std::size_t> received{0};
  std::thread downloader([&] {
    int fd = testing::dial(server.port());
    if (fd < 0 || !testing::send_all(fd, get_request("/f/stream", true))) return;
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  EXPECT_TRUE(eventually([&] { return received >= (1u << 20); }, 20s));
  int fd = testing::dial(server.port());
  EXPECT_GE(fd, 0);
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::string answer = testing::send_all(fd, get_request("/f/hello")) ? read_answer(fd, 10s) : "";
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    if (answer.find("\r\n\r\nhello") == std::string::npos) {
      ADD_FAILURE() << "request " << i << " was not answered";
      break;
    }
  }
  ::close(fd);
  done = true;
  downloader.join();
  EXPECT_TRUE(told) << "the download ended before the small requests did";
  EXPECT_LT(slowest, 1s);
}

// A pipelined request that comes while its connection's fiber waits to
// write the answer before it is served once that answer is out. Its bytes
// wait in the socket and no new edge names them, so a readiness dropped at
// the end of the write wait would leave it unread until the idle time-out
// (kept short here) closed the connection.
TEST(FiberServer, ARequestPipelinedDuringAWriteWaitIsServed) {
  ServerOptions o;
  o.idle_timeout = 900ms;
  FiberServer s(o);
  int fd = testing::dial(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::send_all(fd, get_request("/f/big")));
  // The answer fills both sockets' buffers while nothing reads it: the
  // fiber then waits to write. Seen from here as a receive queue that
  // stops growing.
  ASSERT_TRUE(eventually([&] {
    int before = 0, after = 0;
    (void)::ioctl(fd, FIONREAD, &before);
    std::this_thread::sleep_for(100ms);
    (void)::ioctl(fd, FIONREAD, &after);
    return after > 0 && after == before;
  }));
  ASSERT_TRUE(testing::send_all(fd, get_request("/f/hello")));
  // Both answers, read as one stream: the second may come in the same read
  // as the end of the first.
  std::string got;
  const std::size_t big = 16u << 20;
  std::vector<char> buf(1 << 20);
  bool closed = false;
  auto whole = [&] {
    auto h1 = got.find("\r\n\r\n");
    if (h1 == std::string::npos || got.size() < h1 + 4 + big) return false;
    std::string_view rest = std::string_view(got).substr(h1 + 4 + big);
    auto h2 = rest.find("\r\n\r\n");
    return h2 != std::string_view::npos && rest.size() >= h2 + 4 + 5;
  };
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!whole() && !closed && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) closed = true;
    else got.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  ASSERT_TRUE(whole()) << "the pipelined request was never answered (" << got.size() << " bytes, "
                       << (closed ? "closed" : "still open") << ")";
  EXPECT_EQ(got.substr(got.size() - 5), "hello");
  EXPECT_EQ(s.write_failed.load(), 0);
}

// Kept-alive requests on fibers, and a request the check declines handed
// to a worker on the same connection.
TEST(FiberServer, ServesKeptAliveRequestsOnFibersAndHandsDeclinedOnesToWorkers) {
  FiberServer s;
  int fd = testing::dial(s.port());
  ASSERT_GE(fd, 0);
  for (const char* path : {"/f/hello", "/f/hello", "/w/hello", "/w/hello", "/f/hello"}) {
    ASSERT_TRUE(testing::send_all(fd, get_request(path)));
    std::string a = read_answer(fd);
    EXPECT_NE(a.find("HTTP/1.1 200 OK"), std::string::npos) << path;
    EXPECT_NE(a.find("\r\n\r\nhello"), std::string::npos) << path;
  }
  ::close(fd);
  // The second /w request and the /f after it come on a worker's connection.
  EXPECT_EQ(s.where.on_fiber, 2);
  EXPECT_EQ(s.where.off_fiber, 3);

}

// A handler that throws on a fiber, whatever it throws, is answered 500 if
// it had not answered yet, and its connection closed, as on a worker; one
// that had begun its answer has its connection closed before the body is
// whole. The loop serves the next connection.
TEST(FiberServer, AHandlerThatThrowsEndsItsConnectionAndTheLoopServesOn) {
  ServerOptions one;
  one.io_threads = 1;  // one loop: each next request shares its thread
  FiberServer s(one);
  for (const char* path : {"/f/throw", "/f/throw-other"}) {
    int fd = testing::dial(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, get_request(path)));
    std::string a = testing::read_for(fd, 10s);
    EXPECT_EQ(a.rfind("HTTP/1.1 500", 0), 0u) << path << ": " << a;
    EXPECT_NE(a.find("Connection: close"), std::string::npos) << path << ": " << a;
    ::close(fd);
  }
  int fd = testing::dial(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::send_all(fd, get_request("/f/throw-late")));
  std::string a = testing::read_for(fd, 10s);
  EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
  auto body = a.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << a;
  EXPECT_EQ(a.substr(body + 4), "hello");  // the connection ended short of the ten bytes
  ::close(fd);

  fd = testing::dial(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::send_all(fd, get_request("/f/hello")));
  EXPECT_NE(read_answer(fd).find("\r\n\r\nhello"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(s.where.on_fiber, 4);
  EXPECT_EQ(s.where.off_fiber, 0);
}

// The time-outs of a connection served on a fiber: a kept-alive one that
// sends nothing is closed at the idle time-out, one that sends half a head
// at the header time-out.
TEST(FiberServer, IdleAndSlowHeadConnectionsAreClosedAtTheirTimeouts) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.idle_timeout = 600ms;
  FiberServer s(o);
  struct Case {
    const char* name;
    std::string after_first;
    std::chrono::milliseconds at_least;
  };
  for (const Case& c : {Case{"idle", "", 600ms}, Case{"slow head", "GET /f/hello HTTP/1.1\r\nHo", 300ms}}) {
    int fd = testing::dial(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, get_request("/f/hello")));
    ASSERT_NE(read_answer(fd).find("hello"), std::string::npos) << c.name;
    if (!c.after_first.empty()) ASSERT_TRUE(testing::send_all(fd, c.after_first));
    auto took = time_to_close(fd);
    EXPECT_GE(took, c.at_least - 20ms) << c.name;
    EXPECT_LT(took, c.at_least + 4s) << c.name;
    ::close(fd);
  }
  EXPECT_EQ(s.where.off_fiber, 0);
}

// A connection quiet for longer than its fiber waits (a second) goes back
// to the I/O threads, its fiber ended, and its next request is served on a
// fiber again; one whose next request comes at once keeps its fiber.
TEST(FiberServer, AQuietConnectionLeavesItsFiberAndIsServedAgain) {
  ServerOptions o;
  o.idle_timeout = 60s;
  FiberServer s(o);
  int fd = testing::dial(s.port());
  ASSERT_GE(fd, 0);
  // Two requests in one write: the second is read as the first is
  // answered, and served on the same fiber.
  ASSERT_TRUE(testing::send_all(fd, get_request("/f/hello") + get_request("/f/hello")));
  std::string both;
  ASSERT_TRUE(eventually([&] {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) both.append(buf, static_cast<std::size_t>(n));
    return both.find("hello") != both.rfind("hello");
  }));
  // Quiet, the connection leaves its fiber within the second it waits
  // there (generously counted), and is not closed.
  ASSERT_TRUE(eventually([&] { return s.server->fibers_running() == 0; }, 30s));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the connection was closed or answered unasked";
  ASSERT_TRUE(testing::send_all(fd, get_request("/f/hello")));
  EXPECT_NE(read_answer(fd).find("hello"), std::string::npos);
  ::close(fd);
  EXPECT_EQ(s.where.on_fiber, 3);
  EXPECT_EQ(s.where.off_fiber, 0);
  EXPECT_EQ(s.fibers_started, 2) << "the pipelined pair shares one fiber, the request after the quiet has a new one";
}

// What a client can do to a connection its fiber serves ends the fiber,
// bounded by the time-outs, with the connection closed: an answer it never
// reads, a next head over the limit, a next head cut off by a close, a
// next head that never ends.
TEST(FiberServer, HostileClientsEndTheirFibersWithinTheTimeouts) {
  ServerOptions o;
  o.idle_timeout = 500ms;
  o.header_timeout = 500ms;
  o.max_header_bytes = 8 * 1024;
  FiberServer s(o);
  struct Case {
    const char* name;
    std::string first;  // the request served on a fiber
    std::string after;  // sent once its answer (if read) is in
    bool reads = true;  // whether the client reads the first answer
    bool closes = false;  // whether it then closes its end
  };
  const std::string huge = "GET /f/hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n";
  for (const Case& c : {
           Case{"never reads", get_request("/f/big"), "", false, false},
           Case{"huge next head", get_request("/f/hello"), huge, true, false},
           Case{"closes mid-head", get_request("/f/hello"), "GET /f/hello HTTP/1.1\r\nHo", true, true},
           Case{"endless head", get_request("/f/hello"), "GET /f/hello HTTP/1.1\r\nHo", true, false},
       }) {
    int fd = testing::dial(s.port(), 4096);
    ASSERT_GE(fd, 0) << c.name;
    const int served = s.where.on_fiber;
    ASSERT_TRUE(testing::send_all(fd, c.first)) << c.name;
    if (c.reads) ASSERT_NE(read_answer(fd).find("hello"), std::string::npos) << c.name;
    ASSERT_TRUE(eventually([&] { return s.where.on_fiber == served + 1; })) << c.name;
    if (!c.after.empty()) (void)testing::send_all(fd, c.after);
    if (c.closes) ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(eventually([&] { return s.server->fibers_running() == 0; }, 30s)) << c.name;
    if (!c.closes) EXPECT_LT(time_to_close(fd, 30s), 30s) << c.name;
    ::close(fd);
  }
  EXPECT_EQ(s.write_failed, 1);
  EXPECT_EQ(s.where.off_fiber, 0);
}

// A client that goes away mid-answer fails the handler's next write, and the
// loop goes on serving others.
TEST(FiberServer, ClientGoneMidAnswerEndsTheHandler) {
  FiberServer s;
  int fd = testing::dial(s.port(), 4096);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::send_all(fd, get_request("/f/big")));
  char buf[1024];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  testing::reset_close(fd);
  EXPECT_TRUE(eventually([&] { return s.write_failed == 1; }));
  int other = testing::dial(s.port());
  ASSERT_TRUE(testing::send_all(other, get_request("/f/hello")));
  EXPECT_NE(read_answer(other).find("hello"), std::string::npos);
  ::close(other);
}

// stop() ends the fibers waiting on their clients (kept-alive ones and one
// in a body's read), closes their sockets and returns promptly.
TEST(FiberServer, StopEndsFibersWaitingOnClients) {
  ServerOptions o;
  o.idle_timeout = 60s;
  o.header_timeout = 60s;
  o.min_body_rate = 0;
  std::atomic<int> body_failed{0};
  std::atomic<bool> in_body{false};
  Handler h = [&](Request& r, ResponseWriter& w) {
    if (r.method == "POST") {
      char buf[100];
      for (;;) {
        auto n = r.body->read(buf, sizeof buf);
        if (!n) ++body_failed;
        if (!n || *n == 0) return;
        // Its next read waits for bytes the client never sends.
        in_body = true;
      }
    }
    w.headers().set("Content-Length", "5");
    (void)w.write("hello");
  };
  auto server = std::make_unique<Server>(serving_on_fibers(h, [](const Request&) { return true; }), o);
  ASSERT_TRUE(server->listen("127.0.0.1:0"));
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int fd = testing::dial(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, get_request("/")));
    ASSERT_NE(read_answer(fd).find("hello"), std::string::npos);
    fds.push_back(fd);
  }
  int posting = testing::dial(server->port());
  ASSERT_TRUE(testing::send_all(posting, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  fds.push_back(posting);
  ASSERT_TRUE(eventually([&] { return in_body.load(); }));
  EXPECT_GE(server->fibers_running(), 1);
  auto start = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(body_failed, 1);
  EXPECT_EQ(server->fibers_running(), 0);
  for (int fd : fds) {
    EXPECT_LT(time_to_close(fd, 5s), 5s);
    ::close(fd);
  }
}

// The proxy on fibers, all on one loop: many clients at once through one
// upstream are served while another fiber of the loop waits on an upstream
// that has not answered, and an upstream that never answers is cut at the
// transport's header time-out.
TEST(FiberServer, ProxiesManyConnectionsAndCutsAStalledUpstream) {
  Server upstream([](Request& r, ResponseWriter& w) {
    std::string body = "body of " + r.path;
    w.headers().set("Content-Length", std::to_string(body.size()));
    (void)w.write(body);
  });
  ASSERT_TRUE(upstream.listen("127.0.0.1:0"));
  // Upstreams that read a head and answer nothing until released (then
  // close): one the test holds, one the header time-out cuts.
  std::atomic<bool> release{false};
  std::atomic<int> heads{0};
  auto silent = [&](int fd) {
    (void)testing::read_head(fd);
    ++heads;
    while (!release) std::this_thread::sleep_for(5ms);
    return true;
  };
  RawPeer held(silent), stalled(silent);

  // The header time-out applies to the stalled upstream alone: a loaded
  // machine may take longer than it for an answer of the others.
  TransportOptions hasty_options;
  hasty_options.response_header_timeout = 500ms;
  const int up = upstream.port(), hold = held.port(), stall = stalled.port();
  auto to = [](int port, const Request& in, ClientRequest& out) {
    out.url = *parse_url("http://127.0.0.1:" + std::to_string(port) + in.target);
  };
  ProxyOptions po;
  po.director = [&](Request& in, ClientRequest& out) { to(in.path == "/hold" ? hold : up, in, out); };
  ReverseProxy proxy(std::make_shared<Transport>(), po);
  ProxyOptions so;
  so.director = [&](Request& in, ClientRequest& out) { to(stall, in, out); };
  ReverseProxy cut(std::make_shared<Transport>(hasty_options), so);
  Where where;
  ServerOptions one;
  one.io_threads = 1;  // one loop: every fiber below shares its thread
  Server front(serving_on_fibers(
                   [&](Request& r, ResponseWriter& w) {
                     where.note();
                     (r.path == "/stall" ? cut : proxy).serve(r, w);
                   },
                   [](const Request&) { return true; }),
               one);
  ASSERT_TRUE(front.listen("127.0.0.1:0"));

  int held_fd = testing::dial(front.port());
  ASSERT_GE(held_fd, 0);
  ASSERT_TRUE(testing::send_all(held_fd, get_request("/hold")));
  ASSERT_TRUE(eventually([&] { return heads == 1; }));
  int stalled_fd = testing::dial(front.port());
  ASSERT_GE(stalled_fd, 0);
  auto stall_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::send_all(stalled_fd, get_request("/stall")));

  constexpr int kClients = 48, kRequests = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = testing::dial(front.port());
      if (fd < 0) return;
      for (int i = 0; i < kRequests; ++i) {
        std::string path = "/p/" + std::to_string(c) + "/" + std::to_string(i);
        if (!testing::send_all(fd, get_request(path))) break;
        std::string a = read_answer(fd, 60s);
        if (a.find("HTTP/1.1 200") == 0 && a.find("\r\n\r\nbody of " + path) != std::string::npos) ++good;
      }
      ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, kClients * kRequests);
  // Still waiting on its upstream, on the loop that served all of them.
  pollfd p{held_fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the held request was answered before its upstream was released";

  std::string a = read_answer(stalled_fd, 60s);
  auto stall_took = std::chrono::steady_clock::now() - stall_start;
  EXPECT_EQ(a.rfind("HTTP/1.1 502", 0), 0u) << a;
  EXPECT_GE(stall_took, 500ms);
  EXPECT_LT(stall_took, 60s);
  ::close(stalled_fd);
  release = true;
  // Its upstream closes without an answer.
  a = read_answer(held_fd, 60s);
  EXPECT_EQ(a.rfind("HTTP/1.1 502", 0), 0u) << a;
  ::close(held_fd);
  EXPECT_EQ(where.off_fiber, 0);
  EXPECT_EQ(where.on_fiber, kClients * kRequests + 2);
}

}  // namespace
}  // namespace harbell::http
