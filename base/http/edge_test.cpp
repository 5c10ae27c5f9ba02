// The server, transport and proxy under hostile clients and upstreams: slow
// bodies and readers, connection floods, malformed framing, and upstreams
// that read a body as a request of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/http/client.h"
#include "base/http/proxy.h"
#include "base/http/raw_peer.h"
#include "base/http/server.h"

namespace harbell::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawPeer;

std::string drain_text(BodyReader& body) {
  char buf[16384];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) return n.error().message();
    if (*n == 0) return "read all";
  }
}

// Reads until the peer closes (or the limit passes) and says how long it took.
struct Answer {
  std::string text;
  Clock::duration took;
};
Answer answer(int fd, std::chrono::milliseconds limit) {
  auto start = Clock::now();
  Answer a{testing::read_for(fd, limit), {}};
  a.took = Clock::now() - start;
  return a;
}

// What a handler does with a request, and what the client must see how soon.
// The idle limit is long (5 s), so any wait for it shows.
TEST(ServerEdge, AnswersAtOnceInsteadOfWaitingForBodiesAndBadFraming) {
  ServerOptions o;
  o.header_timeout = 2s;
  o.idle_timeout = 5s;
  Server srv([](Request& r, ResponseWriter& w) {
    if (r.path == "/read") {
      auto got = drain_text(*r.body);
      (void)w.write(got);
      return;
    }
    if (r.path == "/post-only") {
      w.headers().set("Allow", "POST");
      return write_error(w, 405, "Method Not Allowed");
    }
    write_error(w, 404, "404 page not found");
  }, o);
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  struct Case {
    std::string name, request, want;
  } cases[] = {
      // The body is never read: the answer must not wait for the rest of it.
      {"unread long body", "GET /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\na", "HTTP/1.1 404"},
      {"unread chunked body", "POST /nothing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "HTTP/1.1 404"},
      // The client waits for 100 before it sends the body; the final answer
      // goes at once.
      {"expect, body unread", "PUT /post-only HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 405"},
      {"chunk size ended by a bare LF",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", "HTTP/1.1 400"},
      {"bare LF after a whole chunk",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\n\n", "HTTP/1.1 400"},
      {"bare LF ending the trailers",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    int fd = testing::dial(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, c.request));
    auto start = Clock::now();
    auto got = testing::read_for(fd, 1s);
    auto took = Clock::now() - start;
    ::close(fd);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    EXPECT_LT(took, 3s) << c.name;
  }

  // A client that waits for 100 gets it as soon as the handler reads, and
  // its body is then read whole.
  int fd = testing::dial(srv.port());
  ASSERT_TRUE(testing::send_all(fd, "PUT /read HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = testing::read_for(fd, 1s);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(testing::send_all(fd, "hello"));
  auto final = testing::read_for(fd, 1s);
  EXPECT_NE(final.find("HTTP/1.1 200 OK"), std::string::npos) << final;
  EXPECT_NE(final.find("read all"), std::string::npos) << final;
  ::close(fd);
}

// A small unread body is drained so the connection carries the next
// request; a big one closes the connection after the answer.
TEST(ServerEdge, DrainsOnlySmallUnreadBodies) {
  ServerOptions o;
  o.idle_timeout = 5s;
  Server srv([](Request& r, ResponseWriter& w) { (void)w.write("path=" + r.path); }, o);
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  int fd = testing::dial(srv.port());
  ASSERT_TRUE(testing::send_all(fd, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto got = testing::read_for(fd, 1s);
  EXPECT_NE(got.find("path=/a"), std::string::npos) << got;
  EXPECT_NE(got.find("path=/b"), std::string::npos) << got;
  ::close(fd);

  fd = testing::dial(srv.port());
  ASSERT_TRUE(testing::send_all(fd, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x')));
  auto a = answer(fd, 4s);
  EXPECT_NE(a.text.find("path=/a"), std::string::npos) << a.text;
  EXPECT_NE(a.text.find("Connection: close"), std::string::npos) << a.text;
  EXPECT_LT(a.took, 3s);
  ::close(fd);
}

// A body trickling in (one byte at a time, each within the idle limit) is
// cut off once it falls behind the minimum rate; a steady one is not.
TEST(ServerEdge, RequestBodiesMustKeepAMinimumRate) {
  ServerOptions o;
  o.header_timeout = 500ms;
  o.idle_timeout = 10s;
  o.min_body_rate = 1000;
  Server srv([](Request& r, ResponseWriter& w) { (void)w.write(drain_text(*r.body)); }, o);
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));

  int fd = testing::dial(srv.port());
  ASSERT_TRUE(testing::send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  auto start = Clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && Clock::now() - start < 8s) {
      if (!testing::send_all(fd, "x")) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  auto a = answer(fd, 9s);
  stop = true;
  trickle.join();
  ::close(fd);
  EXPECT_NE(a.text.find("i/o timeout"), std::string::npos) << a.text;
  EXPECT_LT(a.took, 5s);

  // 200 KB in pieces of 20 KB every 100 ms: far above the rate.
  fd = testing::dial(srv.port());
  ASSERT_TRUE(testing::send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n"));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(testing::send_all(fd, std::string(20000, 'y')));
    std::this_thread::sleep_for(100ms);
  }
  auto got = testing::read_for(fd, 2s);
  EXPECT_NE(got.find("read all"), std::string::npos) << got;
  ::close(fd);
}

// A client that asks for a large answer and never reads it is dropped once
// it has taken nothing for the idle limit, freeing the handler.
TEST(ServerEdge, WritesToAClientThatReadsNothingEndAtTheIdleLimit) {
  ServerOptions o;
  o.idle_timeout = 500ms;
  std::atomic<bool> failed{false};
  std::atomic<int64_t> took_ms{0};
  Server srv([&](Request&, ResponseWriter& w) {
    auto start = Clock::now();
    std::string piece(64 * 1024, 'z');
    for (int i = 0; i < 64 * 16; ++i) {  // 64 MB
      if (!w.write(piece)) {
        failed = true;
        break;
      }
    }
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  }, o);
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  int fd = testing::dial(srv.port());
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(testing::send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 500 && took_ms == 0; ++i) std::this_thread::sleep_for(10ms);
  ::close(fd);
  EXPECT_TRUE(failed.load());
  EXPECT_GT(took_ms.load(), 0) << "the handler was still writing after 5 s";
  EXPECT_LT(took_ms.load(), 4000);
}

TEST(ServerEdge, CapsConnectionsInTotalAndPerClientAddress) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  ServerOptions o;
  // Six served at once; the seventh place is kept for refusals.
  o.max_connections = 7;
  o.max_connections_per_client = 3;
  o.max_workers = 4;
  o.max_requests_per_client = 2;
  Server srv([&](Request& r, ResponseWriter& w) {
    if (r.path == "/hold") {
      ++entered;
      std::unique_lock lock(mu);
      cv.wait_for(lock, 5s, [&] { return release; });
    }
    (void)w.write("ok");
  }, o);
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  int port = srv.port();
  auto ask = [&](const char* from, const std::string& path) {
    int fd = testing::dial_from(port, from);
    EXPECT_GE(fd, 0);
    testing::send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return fd;
  };
  auto status_of = [](int fd) {
    auto got = testing::read_for(fd, 1s);
    return got.substr(0, 12);
  };
  auto wait_entered = [&](int n) {
    for (int i = 0; i < 500 && entered < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(entered.load(), n);
  };
  // A kept-alive connection that has had its answer: the server holds it open.
  auto open_idle = [&](const char* from) {
    int fd = ask(from, "/");
    EXPECT_EQ(status_of(fd), "HTTP/1.1 200");
    return fd;
  };

  // Requests held by handlers: two per address at most, four in all.
  std::vector<int> held;
  for (const char* from : {"127.0.0.1", "127.0.0.1"}) held.push_back(ask(from, "/hold"));
  wait_entered(2);
  int third = ask("127.0.0.1", "/hold");
  EXPECT_EQ(status_of(third), "HTTP/1.1 503");
  ::close(third);
  for (const char* from : {"127.0.0.2", "127.0.0.2"}) held.push_back(ask(from, "/hold"));
  wait_entered(4);
  int fifth = ask("127.0.0.3", "/hold");
  EXPECT_EQ(status_of(fifth), "HTTP/1.1 503");
  ::close(fifth);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : held) {
    EXPECT_EQ(status_of(fd), "HTTP/1.1 200");
    ::close(fd);
  }

  // Open connections: three per address, six in all, idle ones included;
  // on a server of its own, so that none of the connections above count.
  Server fresh([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, o);
  ASSERT_TRUE(fresh.listen("127.0.0.1:0"));
  port = fresh.port();
  // A close reaches the server in a moment: until it does, a new
  // connection may still find the server full.
  auto status_when_room = [&](const char* from) {
    std::string got;
    for (int i = 0; i < 30; ++i) {
      int fd = ask(from, "/");
      got = status_of(fd);
      ::close(fd);
      if (got != "HTTP/1.1 503") break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  };
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) open.push_back(open_idle("127.0.0.4"));
  int over = ask("127.0.0.4", "/");
  EXPECT_EQ(status_of(over), "HTTP/1.1 503");
  ::close(over);
  for (int i = 0; i < 3; ++i) open.push_back(open_idle("127.0.0.5"));
  over = ask("127.0.0.6", "/");
  EXPECT_EQ(status_of(over), "HTTP/1.1 503");
  ::close(over);
  ::close(open.back());
  open.pop_back();
  EXPECT_EQ(status_when_room("127.0.0.6"), "HTTP/1.1 200");
  for (int fd : open) ::close(fd);
}

// Socket descriptors of this process. A descriptor closed and another
// opened while the table is read cannot both be counted: the new one takes
// the lowest free number, at or below the closed one's.
int socket_descriptors() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.native().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// A flood beyond the cap in all: every connection over it is still answered
// 503 at once, and the server never holds more descriptors than the cap,
// refusals waiting for their client to hang up included.
TEST(ServerEdge, ConnectionCapBoundsDescriptorsWhileRefusing) {
  ServerOptions o;
  o.max_connections = 8;  // seven served, one place kept for refusals
  o.max_connections_per_client = 100;
  Server srv([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, o);
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  int port = srv.port();
  std::vector<int> idle;
  for (int i = 0; i < 7; ++i) {
    int fd = testing::dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(testing::read_head(fd).substr(0, 12), "HTTP/1.1 200") << i;
    idle.push_back(fd);
  }
  // The served connections' descriptors on both ends, the listener's and
  // any others of the process.
  std::this_thread::sleep_for(100ms);
  const int before = socket_descriptors();
  // The clients send their requests and read nothing for a while: the
  // refusals wait for them to hang up meanwhile.
  constexpr int kFlood = 40;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = testing::dial(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    flood.push_back(fd);
  }
  int most = 0;
  for (auto end = Clock::now() + 300ms; Clock::now() < end;) most = std::max(most, socket_descriptors() - before - kFlood);
  int refused = 0;
  for (int fd : flood) {
    refused += testing::read_for(fd, 3s).substr(0, 12) == "HTTP/1.1 503";
    ::close(fd);
  }
  EXPECT_EQ(refused, kFlood);
  EXPECT_LE(most, 1) << "descriptors held beyond the cap";
  for (int fd : idle) ::close(fd);
}

// A local proxy sends everything from one loopback address: with the
// exemption it may use every worker and connection, and the caps in all
// still answer 503 beyond them.
TEST(ServerEdge, LoopbackExemptionLiftsOnlyThePerClientCaps) {
  struct Case {
    bool exempt;
    int requests;     // held requests one loopback address is given
    int connections;  // open connections it is given
  };
  for (const Case& c : {Case{false, 2, 3}, Case{true, 4, 6}}) {
    SCOPED_TRACE(c.exempt ? "exempt" : "capped");
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> entered{0};
    ServerOptions o;
    o.max_connections = 7;  // six served, one place kept for refusals
    o.max_connections_per_client = 3;
    o.max_workers = 4;
    o.max_requests_per_client = 2;
    o.loopback_exempt_from_client_caps = c.exempt;
    auto handler = [&](Request& r, ResponseWriter& w) {
      if (r.path == "/hold") {
        ++entered;
        std::unique_lock lock(mu);
        cv.wait_for(lock, 5s, [&] { return release; });
      }
      (void)w.write("ok");
    };
    auto ask = [](int port, const std::string& path) {
      int fd = testing::dial_from(port, "127.0.0.1");
      EXPECT_GE(fd, 0);
      testing::send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      return fd;
    };
    auto status_of = [](int fd) { return testing::read_for(fd, 1s).substr(0, 12); };

    Server srv(handler, o);
    ASSERT_TRUE(srv.listen("127.0.0.1:0"));
    std::vector<int> held;
    for (int i = 0; i < c.requests; ++i) {
      held.push_back(ask(srv.port(), "/hold"));
      for (int k = 0; k < 500 && entered <= i; ++k) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(entered.load(), i + 1);
    }
    int over = ask(srv.port(), "/hold");
    EXPECT_EQ(status_of(over), "HTTP/1.1 503");
    ::close(over);
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    for (int fd : held) {
      EXPECT_EQ(status_of(fd), "HTTP/1.1 200");
      ::close(fd);
    }

    Server fresh(handler, o);
    ASSERT_TRUE(fresh.listen("127.0.0.1:0"));
    std::vector<int> open;
    for (int i = 0; i < c.connections; ++i) {
      open.push_back(ask(fresh.port(), "/"));
      EXPECT_EQ(status_of(open.back()), "HTTP/1.1 200") << "connection " << i;
    }
    over = ask(fresh.port(), "/");
    EXPECT_EQ(status_of(over), "HTTP/1.1 503");
    ::close(over);
    for (int fd : open) ::close(fd);
  }
}

TEST(ServerEdge, HTTP11RequestsNeedExactlyOneHost) {
  Server srv([](Request& r, ResponseWriter& w) { (void)w.write("host=" + r.headers.get("Host")); });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  struct Case {
    std::string request, want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "host=a"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", "HTTP/1.1 400"},
      {"GET http://a/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.0\r\n\r\n", "host="},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
      // On a kept-alive connection too.
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    int fd = testing::dial(srv.port());
    ASSERT_TRUE(testing::send_all(fd, c.request));
    auto got = testing::read_for(fd, 1s);
    ::close(fd);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.request << ": " << got;
  }
}

// An upstream that answers a request and then, unasked, a second one (what
// a body read as a request of its own produces): the pooled connection is
// dropped when those bytes arrive, not when it is next taken; whether they
// come at once (before the pool starts watching the connection) or later.
TEST(TransportEdge, DropsAPooledConnectionThatReceivesBytesNobodyAskedFor) {
  for (auto delay : {0ms, 5ms, 200ms}) {
    std::atomic<bool> client_closed{false};
    RawPeer peer([&](int fd) {
      testing::read_head(fd);
      testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      std::this_thread::sleep_for(delay);
      testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled");
      pollfd p{fd, POLLIN, 0};
      char c;
      // Closed with the unsolicited answer unread, which resets the connection.
      if (::poll(&p, 1, 3000) > 0 && ::recv(fd, &c, 1, 0) <= 0) client_closed = true;
      return true;
    });
    Transport t;
    ClientRequest req;
    req.url = *parse_url(peer.url("/first"));
    auto resp = t.round_trip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(*read_all(*resp->body, 100), "ok");
    for (int i = 0; i < 300 && !client_closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(client_closed.load()) << delay.count() << " ms";

    ClientRequest again;
    again.url = *parse_url(peer.url("/second"));
    auto resp2 = t.round_trip(again);
    ASSERT_TRUE(resp2) << resp2.error().message();
    EXPECT_EQ(*read_all(*resp2->body, 100), "ok") << delay.count() << " ms";
    EXPECT_EQ(peer.accepted(), 2) << delay.count() << " ms";
  }
}

// A kept-alive connection the upstream closed without answering: only an
// idempotent request is sent again, never a POST the upstream may have acted on.
TEST(TransportEdge, RetriesOnAClosedPooledConnectionOnlyIdempotentRequests) {
  std::mutex mu;
  std::map<std::string, int> seen;
  RawPeer peer([&](int fd) {
    for (int n = 0;; ++n) {
      auto head = testing::read_head(fd);
      if (head.empty()) return true;
      {
        std::lock_guard lock(mu);
        ++seen[head.substr(0, head.find(' '))];
      }
      // The second request on a connection is never answered.
      if (n == 1) return true;
      testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  struct Case {
    std::string method;
    bool retried;
  } cases[] = {{"POST", false}, {"PATCH", false}, {"GET", true}, {"DELETE", true}, {"PUT", true}};
  for (const auto& c : cases) {
    Transport t;
    ClientRequest warm;
    warm.url = *parse_url(peer.url("/warm"));
    auto w = t.round_trip(warm);
    ASSERT_TRUE(w) << w.error().message();
    (void)read_all(*w->body, 10);
    {
      std::lock_guard lock(mu);
      seen.clear();
    }
    ClientRequest req;
    req.url = *parse_url(peer.url("/x"));
    req.method = c.method;
    auto resp = t.round_trip(req);
    EXPECT_EQ(resp.has_value(), c.retried) << c.method;
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[c.method], c.retried ? 2 : 1) << c.method;
  }
}

// An exchange that ended in a framing error or before its end leaves the
// connection mid-message, whatever the upstream still has to say on it: the
// next request goes out on a fresh connection. The upstream here keeps each
// connection open after the fault and answers a request that comes on it
// anyway with "reuse" (after the rest of the cut body, where there is one),
// so a reused connection shows as a wrong or failed second answer.
TEST(TransportEdge, NeverReusesAConnectionWhoseExchangeWasCutOrMisframed) {
  struct Case {
    std::string name;
    std::string first;  // what the upstream sends for the first request
    std::string rest;   // what it sends before answering a request on the same connection
    bool close_body_early;  // the client stops reading after the first bytes
  } cases[] = {
      {"400 with Connection: close", "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbad",
       "", false},
      {"HTTP/1.0 answer without keep-alive", "HTTP/1.0 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad", "", false},
      {"malformed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "",
       false},
      {"chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
       "", false},
      {"body stalled past the idle limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf-", "body!", false},
      {"body left unread by the client", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf-", "body!", true},
  };
  for (const auto& c : cases) {
    std::atomic<int> reused_requests{0};
    RawPeer peer([&](int fd) {
      auto head = testing::read_head(fd);
      if (head.find("GET /first ") == 0) {
        testing::send_all(fd, c.first);
        // A request that still comes on this connection.
        if (testing::read_head(fd).empty()) return true;
        ++reused_requests;
        testing::send_all(fd, c.rest + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nreuse");
      } else if (!head.empty()) {
        testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
      }
      // Kept open until the client is done with it.
      testing::read_for(fd, 5s);
      return true;
    });
    TransportOptions o;
    o.read_idle_timeout = 300ms;
    Transport t(o);
    ClientRequest req;
    req.url = *parse_url(peer.url("/first"));
    auto resp = t.round_trip(req);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    if (c.close_body_early) {
      char buf[5];
      auto n = resp->body->read(buf, sizeof buf);
      ASSERT_TRUE(n) << c.name;
      resp->body->close();
    } else {
      (void)drain_text(*resp->body);
    }
    resp->body.reset();

    ClientRequest next;
    next.url = *parse_url(peer.url("/next"));
    auto resp2 = t.round_trip(next);
    if (!resp2) {
      ADD_FAILURE() << c.name << ": " << resp2.error().message();
      continue;
    }
    auto text = read_all(*resp2->body, 100);
    if (!text) {
      ADD_FAILURE() << c.name << ": " << text.error().message();
      continue;
    }
    EXPECT_EQ(*text, "fresh") << c.name;
    EXPECT_EQ(reused_requests.load(), 0) << c.name;
    EXPECT_EQ(peer.accepted(), 2) << c.name;
    resp2->body.reset();
    t.close_idle_connections();
  }
}

// An upstream that ignores request bodies on GET (as many do) reads one as
// the next request. Such a body never reaches it, so nothing can be
// smuggled past the proxy's judgement or into another client's answer.
TEST(ReverseProxyEdge, NeverForwardsBodiesOfMethodsThatHaveNone) {
  std::mutex mu;
  std::vector<std::string> upstream_saw;
  RawPeer upstream([&](int fd) {
    for (;;) {
      auto head = testing::read_head(fd);
      if (head.empty()) return true;
      auto line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mu);
        upstream_saw.push_back(line);
      }
      if (!testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line))
        return true;
    }
  });
  auto target = *parse_url(upstream.url());
  ReverseProxy proxy(std::make_shared<Transport>(), ProxyOptions{.director = [&](Request& in, ClientRequest& out) {
                       out.url = target;
                       out.url.path = in.path;
                     }});
  Server front([&](Request& r, ResponseWriter& w) { proxy.serve(r, w); });
  ASSERT_TRUE(front.listen("127.0.0.1:0"));

  const std::string smuggled = "GET /denied.tgz HTTP/1.1\r\nHost: u\r\n\r\n";
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"GET with a length", "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
                                "\r\n\r\n" + smuggled, "HTTP/1.1 400"},
      {"GET chunked", "GET /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          fmt::format("{:x}\r\n", smuggled.size()) + smuggled + "\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"HEAD with a length", "HEAD /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
                                 "\r\n\r\n" + smuggled, "HTTP/1.1 400"},
      {"DELETE with a length", "DELETE /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
                                   "\r\n\r\n" + smuggled, "HTTP/1.1 400"},
      {"GET with an empty body", "GET /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "GET /a HTTP/1.1"},
      {"POST with a body", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "POST /p HTTP/1.1"},
  };
  for (const auto& c : cases) {
    int fd = testing::dial(front.port());
    ASSERT_TRUE(testing::send_all(fd, c.request));
    auto got = testing::read_for(fd, 1s);
    ::close(fd);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  for (const auto& line : upstream_saw) EXPECT_EQ(line.find("denied"), std::string::npos) << line;
}

// What reaches the upstream of every client field: the end-to-end fields
// in their order, every hop-by-hop one and every name a Connection field
// lists left out whatever its case or spacing, and the client's address
// after the chain it came through, values kept as sent.
TEST(ReverseProxyEdge, ForwardsEndToEndFieldsInOrderAndTheClientsChainLast) {
  std::mutex mu;
  std::string upstream_saw;
  RawPeer upstream([&](int fd) {
    for (;;) {
      auto head = testing::read_head(fd);
      if (head.empty()) return true;
      {
        std::lock_guard lock(mu);
        upstream_saw = head;
      }
      if (!testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return true;
    }
  });
  auto target = *parse_url(upstream.url());
  ReverseProxy proxy(std::make_shared<Transport>(), ProxyOptions{.director = [&](Request& in, ClientRequest& out) {
                       out.url = target;
                       out.url.path = in.path;
                     }});
  Server front([&](Request& r, ResponseWriter& w) { proxy.serve(r, w); });
  ASSERT_TRUE(front.listen("127.0.0.1:0"));

  struct Case {
    std::string name;
    std::vector<std::string> sent;  // the client's fields after Host
    std::vector<std::string> want;  // the upstream's fields after Host
  } cases[] = {
      {"plain", {"B: 2", "A: 1", "a: 3"}, {"B: 2", "A: 1", "a: 3", "X-Forwarded-For: 127.0.0.1"}},
      {"hop-by-hop and listed names",
       {"Connection: keep-alive, X-Private ,, x-other", "X-Private: p", "X-Kept: k", "x-OTHER: o", "Keep-Alive: 5",
        "TE: trailers", "Proxy-Authorization: Basic x", "Upgrade: h2c", "Trailer: X", "Proxy-Connection: x",
        "Proxy-Authenticate: x", "X-Last: l"},
       {"X-Kept: k", "X-Last: l", "X-Forwarded-For: 127.0.0.1"}},
      {"more names listed than usual, over two fields",
       {"Connection: n1, n2, n3", "connection: N4,n5,\tn6", "N1: 1", "n2: 2", "n3: 3", "n4: 4", "n5: 5", "n6: 6",
        "n7: 7"},
       {"n7: 7", "X-Forwarded-For: 127.0.0.1"}},
      {"a prior chain, an empty link in it",
       {"X-Forwarded-For:", "x-forwarded-for: 10.0.0.1", "A: 1"},
       {"A: 1", "X-Forwarded-For: , 10.0.0.1, 127.0.0.1"}},
      {"a chain the client lists as hop-by-hop",
       {"Connection: X-Forwarded-For", "X-Forwarded-For: 10.0.0.2", "A: 1"},
       {"A: 1", "X-Forwarded-For: 10.0.0.2, 127.0.0.1"}},
  };
  for (const auto& c : cases) {
    std::string request = "GET /f HTTP/1.1\r\nHost: x\r\n";
    for (const auto& f : c.sent) request += f + "\r\n";
    request += "\r\n";
    int fd = testing::dial(front.port());
    ASSERT_TRUE(testing::send_all(fd, request));
    // The connection stays open: read until the answer's body is in.
    std::string got;
    for (auto end = Clock::now() + 10s; Clock::now() < end && got.find("\r\n\r\nok") == std::string::npos;) {
      got += testing::read_for(fd, 20ms);
    }
    ::close(fd);
    ASSERT_NE(got.find("HTTP/1.1 200"), std::string::npos) << c.name << ": " << got;
    std::vector<std::string> fields;
    {
      std::lock_guard lock(mu);
      std::string_view head = upstream_saw;
      head.remove_prefix(head.find("\r\n") + 2);
      while (head.size() > 2) {
        auto end = head.find("\r\n");
        fields.emplace_back(head.substr(0, end));
        head.remove_prefix(end + 2);
      }
    }
    ASSERT_FALSE(fields.empty()) << c.name;
    EXPECT_EQ(fields.front(), "Host: " + target.authority()) << c.name;
    fields.erase(fields.begin());
    EXPECT_EQ(fields, c.want) << c.name;
  }
}

// An answer read through any size of buffer: interim answers skipped, the
// status, reason and fields (repeated ones, long ones) as sent, the body
// whole whatever its framing, and the connection used again only once the
// answer has ended where its framing says.
TEST(TransportEdge, ReadsAnswersWholeThroughAnyBufferAndReusesTheirConnection) {
  const std::string long_value(300, 'v');
  struct Case {
    std::string name;
    std::string method;
    std::string answer;
    int64_t length;
    std::string body;
  } cases[] = {
      {"chunked after an interim answer", "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 203 Partly Known\r\nX-A: 1\r\nx-a: 2\r\nX-Long: " + long_value +
           "\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       -1, "hello world"},
      {"a length", "GET",
       "HTTP/1.1 203 Partly Known\r\nX-A: 1\r\nx-a: 2\r\nX-Long: " + long_value +
           "\r\nContent-Length: 11\r\n\r\nhello world",
       11, "hello world"},
      {"HEAD with a length", "HEAD",
       "HTTP/1.1 203 Partly Known\r\nX-A: 1\r\nx-a: 2\r\nX-Long: " + long_value + "\r\nContent-Length: 11\r\n\r\n",
       11, ""},
  };
  for (const auto& c : cases) {
    std::atomic<int> requests{0};
    RawPeer peer([&](int fd) {
      for (;;) {
        auto head = testing::read_head(fd);
        if (head.empty()) return true;
        ++requests;
        if (!testing::send_all(fd, c.answer)) return true;
      }
    });
    Transport t;
    for (int round = 0; round < 2; ++round) {
      ClientRequest req;
      req.method = c.method;
      req.url = *parse_url(peer.url("/f"));
      auto resp = t.round_trip(req);
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
      EXPECT_EQ(resp->status, 203) << c.name;
      EXPECT_EQ(resp->reason, "Partly Known") << c.name;
      EXPECT_EQ(resp->content_length, c.length) << c.name;
      ASSERT_GE(resp->headers.size(), 4u) << c.name;
      EXPECT_EQ(resp->headers.fields()[0].name, "X-A") << c.name;
      EXPECT_EQ(resp->headers.fields()[1].name, "x-a") << c.name;
      EXPECT_EQ(resp->headers.values("x-A"), (std::vector<std::string>{"1", "2"})) << c.name;
      EXPECT_EQ(resp->headers.get("X-Long"), long_value) << c.name;
      std::string body;
      char buf[3];
      for (;;) {
        auto n = resp->body->read(buf, sizeof buf);
        ASSERT_TRUE(n) << c.name << ": " << n.error().message();
        if (*n == 0) break;
        body.append(buf, *n);
      }
      EXPECT_EQ(body, c.body) << c.name;
    }
    EXPECT_EQ(requests.load(), 2) << c.name;
    EXPECT_EQ(peer.accepted(), 1) << c.name;
    t.close_idle_connections();
  }
}

// What an answer's head gives the caller: its fields as they came, trimmed
// of the spaces around their values, its framing and whether its
// connection is kept; and the heads whose framing cannot be told, which
// fail the exchange.
TEST(TransportEdge, ReadsAnswerHeadsOfEveryShape) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string answer;
    bool ok;
    int status;
    std::string reason;
    Fields fields;
    int64_t length;
    std::string body;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"plain", "HTTP/1.1 200 OK\r\nServer: s\r\nX-A:  spaced \t \r\nX-Empty:\r\ncontent-length: 3\r\nConnection: keep-alive\r\n\r\nabc",
       true, 200, "OK", {{"Server", "s"}, {"X-A", "spaced"}, {"X-Empty", ""}, {"content-length", "3"}, {"Connection", "keep-alive"}},
       3, "abc", true},
      {"closing", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", true, 200, "OK",
       {{"Content-Length", "1"}, {"Connection", "close"}}, 1, "x", false},
      {"closing by proxy-connection", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nProxy-Connection: close\r\n\r\nx", true,
       200, "OK", {{"Content-Length", "1"}, {"Proxy-Connection", "close"}}, 1, "x", false},
      {"HTTP/1.0", "HTTP/1.0 200 Fine\r\nContent-Length: 1\r\n\r\nx", true, 200, "Fine", {{"Content-Length", "1"}}, 1,
       "x", false},
      {"HTTP/1.0 kept", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\nx", true, 200, "OK",
       {{"Content-Length", "1"}, {"Connection", "Keep-Alive"}}, 1, "x", true},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: \"e\"\r\n\r\n", true, 304,
       "Not Modified", {{"Content-Length", "10"}, {"ETag", "\"e\""}}, 0, "", true},
      {"chunked", "HTTP/1.1 200 OK\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, 200, "OK",
       {{"X-A", "1"}, {"Transfer-Encoding", "chunked"}}, -1, "abc", true},
      {"text past ASCII", "HTTP/1.1 200 D\xc3\xa9j\xc3\xa0\r\nX-U: caf\xc3\xa9\r\nContent-Length: 1\r\n\r\nx", true, 200,
       "D\xc3\xa9j\xc3\xa0", {{"X-U", "caf\xc3\xa9"}, {"Content-Length", "1"}}, 1, "x", true},
      {"no length", "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\nto the end", true, 200, "OK",
       {{"X-A", "1"}, {"Connection", "close"}}, -1, "to the end", false},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", false},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nx", false},
      {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false},
      {"a space before the colon", "HTTP/1.1 200 OK\r\nX-A : 1\r\nContent-Length: 1\r\n\r\nx", false},
      {"no version", "HTTP/2 200 OK\r\nContent-Length: 1\r\n\r\nx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer([&](int fd) {
      for (;;) {
        if (testing::read_head(fd).empty()) return true;
        if (!testing::send_all(fd, c.answer)) return true;
        if (!c.kept) return true;
      }
    });
    Transport t;
    for (int round = 0; round < 2; ++round) {
      ClientRequest req;
      req.url = *parse_url(peer.url("/f"));
      auto resp = t.round_trip(req);
      if (!c.ok) {
        EXPECT_FALSE(resp);
        break;
      }
      ASSERT_TRUE(resp) << resp.error().message();
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(resp->reason, c.reason);
      Fields got;
      for (const auto& f : resp->headers.fields()) got.emplace_back(f.name, f.value);
      EXPECT_EQ(got, c.fields);
      EXPECT_EQ(resp->content_length, c.length);
      std::string body;
      char buf[4];
      for (;;) {
        auto n = resp->body->read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        body.append(buf, *n);
      }
      EXPECT_EQ(body, c.body);
    }
    if (c.ok) EXPECT_EQ(peer.accepted(), c.kept ? 1 : 2);
  }
}

// The head a request goes out with, byte for byte: the target as given,
// Host from the URL, the caller's fields in their order without the ones
// the transport writes itself, and the framing its body takes.
TEST(TransportEdge, WritesTheRequestHeadAsLaidOut) {
  std::mutex mu;
  std::vector<std::string> seen;
  RawPeer peer([&](int fd) {
    for (;;) {
      std::string got = testing::read_head(fd);
      if (got.empty()) return true;
      if (got.find("Transfer-Encoding: chunked\r\n") != std::string::npos) {
        while (got.find("0\r\n\r\n", got.find("\r\n\r\n")) == std::string::npos) {
          char c;
          if (::recv(fd, &c, 1, 0) != 1) return true;
          got += c;
        }
      } else if (auto cl = got.find("Content-Length: "); cl != std::string::npos) {
        std::size_t n = std::stoul(got.substr(cl + 16));
        while (got.size() < got.find("\r\n\r\n") + 4 + n) {
          char c;
          if (::recv(fd, &c, 1, 0) != 1) return true;
          got += c;
        }
      }
      {
        std::lock_guard lock(mu);
        seen.push_back(got);
      }
      if (!testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return true;
    }
  });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    Headers headers;
    std::string body;
    int64_t length;
    std::string want;
  };
  Headers given;
  given.add("X-A", "1");
  given.add("host", "elsewhere");
  given.add("content-length", "9");
  given.add("Transfer-Encoding", "gzip");
  given.add("X-B", "");
  const std::vector<Case> cases = {
      {"fields and a query", "GET", peer.url("/p/a%2Fb?q=1&r"), given, "", 0,
       "GET /p/a%2Fb?q=1&r HTTP/1.1\r\n" + host + "X-A: 1\r\nX-B: \r\n\r\n"},
      {"no path, an empty query", "GET", "http://u:p@127.0.0.1:" + std::to_string(peer.port()) + "?", {}, "", 0,
       "GET /? HTTP/1.1\r\n" + host + "\r\n"},
      {"POST without a body", "POST", peer.url("/post"), {}, "", 0,
       "POST /post HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      {"PUT with a length", "PUT", peer.url("/put"), given, "abc", 3,
       "PUT /put HTTP/1.1\r\n" + host + "X-A: 1\r\nX-B: \r\nContent-Length: 3\r\n\r\nabc"},
      {"chunked", "POST", peer.url("/chunked"), {}, "abcdefghijklmnopq", -1,
       "POST /chunked HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n11\r\nabcdefghijklmnopq\r\n0\r\n\r\n"},
      {"DELETE", "DELETE", peer.url("/d"), {}, "", 0, "DELETE /d HTTP/1.1\r\n" + host + "\r\n"},
  };
  Transport t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req;
    req.method = c.method;
    auto u = parse_url(c.url);
    ASSERT_TRUE(u);
    req.url = *u;
    req.headers = c.headers;
    StringBodyReader body(c.body);
    if (!c.body.empty()) req.body = &body;
    req.content_length = c.length;
    auto resp = t.round_trip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    char buf[8];
    EXPECT_TRUE(resp->body->read(buf, sizeof buf));
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.want);
  }
}

}  // namespace
}  // namespace harbell::http
