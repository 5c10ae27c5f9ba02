#include "base/http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/proxy.h"
#include "base/http/raw_peer.h"

namespace harbell::http {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;

// Generates n bytes of a repeating pattern without holding them.
class PatternBody : public BodyReader {
 public:
  explicit PatternBody(int64_t n) : left_(n) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t k = static_cast<std::size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    for (std::size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (pos_++ % 26));
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
  uint64_t pos_ = 0;
};

// Counts a body and checks it follows the pattern.
struct Drained {
  int64_t bytes = 0;
  bool pattern_ok = true;
  std::optional<Error> err;
};
Drained drain(BodyReader& body) {
  Drained d;
  char buf[20000];
  for (;;) {
    auto n = body.read(buf, sizeof buf);
    if (!n) {
      d.err = n.error();
      return d;
    }
    if (*n == 0) return d;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != static_cast<char>('a' + ((d.bytes + static_cast<int64_t>(i)) % 26))) d.pattern_ok = false;
    }
    d.bytes += static_cast<int64_t>(*n);
  }
}

ClientRequest get(const std::string& url) {
  ClientRequest r;
  r.url = *parse_url(url);
  return r;
}

std::string base(const Server& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

// A field copied from the set it is added to: the set grows (and moves its
// fields) while the texts to copy are still read from one of them.
TEST(Headers, AFieldCopiedFromItsOwnSetSurvivesTheSetGrowing) {
  for (std::size_t reserved : {0u, 1u, 2u, 5u}) {
    Headers h;
    h.reserve(reserved);
    h.add("X-Short", "v1");
    h.add("X-Long-Name-Past-Any-Inline-Storage", std::string(64, 'v'));
    for (int round = 0; round < 6; ++round) {
      const std::size_t n = h.size();
      for (std::size_t i = 0; i < n; ++i) {
        const auto& f = h.fields()[i];
        h.add(f.name, f.value);
      }
    }
    ASSERT_EQ(h.size(), 128u) << "reserved " << reserved;
    for (std::size_t i = 0; i < h.size(); ++i) {
      EXPECT_EQ(h.fields()[i].name, i % 2 == 0 ? "X-Short" : "X-Long-Name-Past-Any-Inline-Storage");
      EXPECT_EQ(h.fields()[i].value, i % 2 == 0 ? "v1" : std::string(64, 'v'));
    }
  }
}

TEST(Headers, HopByHopHeadersAreRemoved) {
  Headers h;
  h.add("Connection", "keep-alive, X-Private");
  h.add("connection", "X-Other");
  h.add("X-Private", "1");
  h.add("X-Other", "2");
  h.add("Keep-Alive", "timeout=5");
  h.add("Transfer-Encoding", "chunked");
  h.add("Upgrade", "h2c");
  h.add("Proxy-Authorization", "Basic x");
  h.add("TE", "trailers");
  h.add("Authorization", "Bearer kept");
  h.add("X-Kept", "a");
  h.add("x-kept", "b");
  remove_hop_by_hop(h);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.get("Authorization"), "Bearer kept");
  EXPECT_EQ(h.values("X-KEPT"), (std::vector<std::string>{"a", "b"}));
}

TEST(Url, TakesAbsoluteUrlsApartAndRefusesWhatCannotBeSent) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // scheme, userinfo, host, port, path, query, fragment; empty: refused
  };
  const std::vector<Case> cases = {
      {"HtTp+x.-1://u:p@h.example:81/a/b?q=1#f", {"http+x.-1", "u:p", "h.example", "81", "/a/b", "q=1", "f"}},
      {"https://[::1]:8443?x", {"https", "", "::1", "8443", "", "x", ""}},
      {"http://a@b@host/p", {"http", "a@b", "host", "", "/p", "", ""}},
      {"http://h/a b\x80\xff~", {"http", "", "h", "", "/a b\x80\xff~", "", ""}},
      {"h_t://x/", {}},
      {"HTTP\xc3\x89://x/", {}},
      {"://x/", {}},
      {"http//x/", {}},
      {"http://h:8a/", {}},
      {"http://[::1/", {}},
      {"http://[::1]x/", {}},
      {"http://h\\x/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(u);
      continue;
    }
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ((std::vector<std::string>{u->scheme, u->userinfo, u->host, u->port, u->path, u->query, u->fragment}),
              c.want);
  }
  // A control character anywhere refuses the URL, whatever its place among
  // the eight bytes the check takes at a time; bytes around them do not.
  const std::string plain = "http://host.example:8080/some/long/path?with=query#and-fragment";
  for (std::size_t at = 0; at <= plain.size(); ++at) {
    for (char bad : {'\0', '\x01', '\t', '\x1f', '\x7f'}) {
      std::string text = plain;
      text.insert(at, 1, bad);
      EXPECT_FALSE(parse_url(text)) << at << " " << int(bad);
    }
    if (at > 25) {
      for (char fine : {' ', '\x80', '\x9f', '\xff', '~'}) {
        std::string text = plain;
        text.insert(at, 1, fine);
        EXPECT_TRUE(parse_url(text)) << at << " " << int(fine);
      }
    }
  }
}

TEST(Mux, RoutesByExactPathWildcardSubtreeAndMethod) {
  Mux mux;
  auto named = [](std::string name) {
    return [name](Request& r, ResponseWriter& w) {
      std::string body = name;
      for (const auto& [k, v] : r.path_values) body += " " + k + "=" + v;
      (void)w.write(body);
    };
  };
  ASSERT_TRUE(mux.handle("/api/eval", named("eval")));
  ASSERT_TRUE(mux.handle("/", named("root")));
  ASSERT_TRUE(mux.handle("/api/rulesets/{rsid}/rules/{id}", named("rule")));
  ASSERT_TRUE(mux.handle("POST /api/mode", named("mode-post")));
  ASSERT_TRUE(mux.handle("GET /api/mode", named("mode-get")));
  ASSERT_TRUE(mux.handle("/static/", named("static")));
  ASSERT_TRUE(mux.handle("PATCH /only/patch", named("patch")));
  EXPECT_FALSE(mux.handle("/api/eval", named("again")));
  EXPECT_FALSE(mux.handle("/api/rulesets/{a}/rules/{b}", named("same shape")));
  EXPECT_FALSE(mux.handle("no-slash", named("x")));
  EXPECT_FALSE(mux.handle("/a/{x}/{x}", named("x")));
  EXPECT_FALSE(mux.handle("/a/b{x}", named("x")));

  Server srv(mux.handler());
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  Transport t;
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/eval", 200, "eval"},
      {"GET", "/api/eval/", 200, "root"},
      {"GET", "/anything/else", 200, "root"},
      {"GET", "/", 200, "root"},
      {"GET", "/api/rulesets/7/rules/abc", 200, "rule id=abc rsid=7"},
      {"GET", "/api/rulesets/a%2Fb/rules/%40x%20y", 200, "rule id=@x y rsid=a/b"},
      {"GET", "/api/rulesets/7/rules/abc/more", 200, "root"},
      {"GET", "/api/rulesets/7/rules/", 200, "root"},
      {"GET", "/api/rulesets//rules/abc", 200, "root"},
      {"POST", "/api/mode", 200, "mode-post"},
      {"GET", "/api/mode", 200, "mode-get"},
      {"HEAD", "/api/mode", 200, ""},
      {"DELETE", "/api/mode", 200, "root"},
      // The catch-all takes what a method-bound pattern refuses.
      {"GET", "/only/patch", 200, "root"},
      {"PATCH", "/only/patch", 200, "patch"},
      {"GET", "/static", 200, "root"},
      {"GET", "/static/", 200, "static"},
      {"GET", "/static/a/b", 200, "static"},
  };
  for (const auto& c : cases) {
    auto req = get(base(srv) + c.path);
    req.method = c.method;
    auto resp = t.round_trip(req);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.path;
    auto body = read_all(*resp->body, 1 << 20);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, c.body) << c.method << " " << c.path;
  }
}

TEST(Mux, NoRouteIs404AndAnotherMethod405) {
  Mux mux;
  ASSERT_TRUE(mux.handle("/x", [](Request&, ResponseWriter& w) { (void)w.write("x"); }));
  ASSERT_TRUE(mux.handle("PATCH /p", [](Request&, ResponseWriter& w) { (void)w.write("p"); }));
  Server srv(mux.handler());
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  Transport t;
  auto wrong = get(base(srv) + "/p");
  auto refused = t.round_trip(wrong);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(refused->headers.get("Allow"), "PATCH");
  EXPECT_EQ(*read_all(*refused->body, 1024), "Method Not Allowed\n");
  auto req = get(base(srv) + "/y");
  auto resp = t.round_trip(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp->headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*read_all(*resp->body, 1024), "404 page not found\n");
}

// A mux answers for the route serve() would choose: its check, never for a
// route without one, always for its own 404 and 405; the handler it gives
// the server carries the question only when a route has a check.
TEST(Mux, SaysWhichRequestsItsRoutesAnswerWithoutBlocking) {
  Mux m;
  Handler answer = [](Request&, ResponseWriter& w) { (void)w.write("x"); };
  ASSERT_TRUE(m.handle("/fast", answer, [](const Request& r) { return r.query != "slow"; }));
  ASSERT_TRUE(m.handle("/plain", answer));
  ASSERT_TRUE(m.handle("POST /form", answer, [](const Request&) { return true; }));
  ASSERT_TRUE(m.handle("/tree/", answer));
  ASSERT_TRUE(m.handle("/tree/{id}", answer, [](const Request&) { return true; }));
  struct Case {
    std::string method, path, query;
    bool answers;
  } cases[] = {
      {"GET", "/fast", "", true},       {"GET", "/fast", "slow", false}, {"GET", "/f%61st", "", true},
      {"GET", "/plain", "", false},     {"POST", "/form", "", true},     {"GET", "/form", "", true},
      {"GET", "/tree/a", "", true},     {"GET", "/tree/a/b", "", false}, {"GET", "/nowhere", "", true},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.query = c.query;
    EXPECT_EQ(m.answers_inline(r), c.answers) << c.method << " " << c.path << "?" << c.query;
  }
  EXPECT_NE(inline_check_of(m.handler()), nullptr);
  Mux plain;
  ASSERT_TRUE(plain.handle("/", answer));
  EXPECT_EQ(inline_check_of(plain.handler()), nullptr);
  EXPECT_EQ(inline_check_of(answering_inline(answer, nullptr)), nullptr);
}

TEST(Server, KeepsConnectionsAliveAndFramesBodies) {
  std::mutex mu;
  std::set<std::string> peers;
  Server srv([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      peers.insert(r.remote_address);
    }
    auto size = std::stoll(r.query_value("n"));
    if (r.query_value("cl") == "1") w.headers().set("Content-Length", std::to_string(size));
    PatternBody body(size);
    char buf[10000];
    for (;;) {
      auto n = body.read(buf, sizeof buf);
      if (*n == 0) break;
      if (!w.write(std::string_view(buf, *n))) return;
    }
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  Transport t;
  struct Case {
    int64_t size;
    bool cl;
    int64_t want_length;  // -1 chunked
  } cases[] = {{0, false, 0}, {10, false, 10}, {5000, false, -1}, {3'000'000, false, -1}, {3'000'000, true, 3'000'000}};
  for (const auto& c : cases) {
    auto req = get(base(srv) + "/?n=" + std::to_string(c.size) + (c.cl ? "&cl=1" : ""));
    auto resp = t.round_trip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->content_length, c.want_length) << c.size;
    EXPECT_EQ(resp->headers.has("Transfer-Encoding"), c.want_length < 0) << c.size;
    auto d = drain(*resp->body);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(d.bytes, c.size);
    EXPECT_TRUE(d.pattern_ok);
  }
  // Every request above went over the one pooled connection.
  EXPECT_EQ(peers.size(), 1u);
}

TEST(Server, StreamsRequestBodiesChunkedAndByLength) {
  Server srv([&](Request& r, ResponseWriter& w) {
    auto d = drain(*r.body);
    (void)w.write(std::to_string(d.bytes) + (d.pattern_ok ? " ok " : " bad ") + std::to_string(r.content_length));
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  Transport t;
  for (int64_t length : {int64_t{-1}, int64_t{5'000'000}}) {
    PatternBody body(5'000'000);
    auto req = get(base(srv) + "/upload");
    req.method = "PUT";
    req.body = &body;
    req.content_length = length;
    auto resp = t.round_trip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(*read_all(*resp->body, 1024), "5000000 ok " + std::to_string(length));
  }
}

TEST(Server, HeaderAndIdleTimeoutsDisconnectSlowClients) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.idle_timeout = 600ms;
  Server srv([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, o);
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));

  // Headers that never end.
  int fd = testing::dial(srv.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::read_for(fd, 3s), "");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  ::close(fd);

  // A kept-alive connection that goes quiet after one answer.
  fd = testing::dial(srv.port());
  ASSERT_TRUE(testing::send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  start = std::chrono::steady_clock::now();
  auto got = testing::read_for(fd, 3s);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 2500ms);
  ::close(fd);

  // A request body that stops arriving.
  fd = testing::dial(srv.port());
  ASSERT_TRUE(testing::send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  Server srv2([](Request& r, ResponseWriter& w) {
    auto d = drain(*r.body);
    (void)w.write(d.err ? d.err->message() : "read all");
  }, o);
  ASSERT_TRUE(srv2.listen("127.0.0.1:0"));
  int fd2 = testing::dial(srv2.port());
  ASSERT_TRUE(testing::send_all(fd2, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  got = testing::read_for(fd2, 3s);
  EXPECT_NE(got.find("i/o timeout"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  ::close(fd);
  ::close(fd2);
}

// The server-side descriptor of the connection whose client is at the
// loopback port client_port, or -1.
int server_fd_of(int server_port, int client_port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in self{}, peer{};
    socklen_t a = sizeof self, b = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0 || self.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(self.sin_port) == server_port && ntohs(peer.sin_port) == client_port) return fd;
  }
  return -1;
}

// The epoll sets that would wake for fd, as the flags each registered.
std::vector<unsigned> epoll_sets_armed_for(int fd) {
  std::vector<unsigned> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      int tfd = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &tfd, &events) != 2 || tfd != fd) continue;
      if ((events & ~static_cast<unsigned>(EPOLLONESHOT | EPOLLET | EPOLLWAKEUP | EPOLLEXCLUSIVE)) != 0) {
        out.push_back(events);
      }
    }
  }
  return out;
}

// Whether an epoll set would wake for fd: a one-shot registration whose
// event was taken stays listed with no events armed, and wakes no one.
bool watched_by_epoll(int fd) { return !epoll_sets_armed_for(fd).empty(); }

// Reads one answer whose body is "ok" (or what came within 5 s).
std::string read_ok_answer(int fd) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + 5s;
  char buf[4096];
  while (got.find("\r\n\r\nok") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A worker serving a kept-alive connection holds it outside the reactor, so
// the requests a busy client sends wake no I/O thread; once the connection
// goes quiet the reactor watches it again and its next request is served.
TEST(Server, BusyConnectionsStayOutOfTheReactorWhileServed) {
  std::atomic<int> conn_fd{-1};
  std::atomic<int> watched_while_served{0};
  std::atomic<int> served{0};
  Server* srv_ptr = nullptr;
  Server srv([&](Request& r, ResponseWriter& w) {
    int client_port = std::stoi(r.remote_address.substr(r.remote_address.rfind(':') + 1));
    int fd = server_fd_of(srv_ptr->port(), client_port);
    conn_fd = fd;
    if (fd < 0 || watched_by_epoll(fd)) ++watched_while_served;
    ++served;
    (void)w.write("ok");
  });
  srv_ptr = &srv;
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  int fd = testing::dial(srv.port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Back to back: the worker that answered the first takes the second.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(testing::send_all(fd, req));
    EXPECT_NE(read_ok_answer(fd).find("200 OK"), std::string::npos) << i;
  }
  EXPECT_EQ(watched_while_served, 0);
  // Quiet: the connection waits in the reactor for its next request.
  std::this_thread::sleep_for(300ms);
  ASSERT_GE(conn_fd, 0);
  EXPECT_TRUE(watched_by_epoll(conn_fd));
  ASSERT_TRUE(testing::send_all(fd, req));
  EXPECT_NE(read_ok_answer(fd).find("200 OK"), std::string::npos);
  EXPECT_EQ(served, 4);
  EXPECT_EQ(watched_while_served, 0);
  ::close(fd);
}

// A worker waits for a kept-alive client's next request in the kernel,
// with the descriptor blocking; once the connection goes back to the
// reactor it must be non-blocking again, or an I/O thread reading a client
// that sent half a request would block in that read and serve no one else.
TEST(Server, AConnectionBackInTheReactorIsNonBlockingAgain) {
  ServerOptions o;
  o.io_threads = 1;
  Server srv([](Request& r, ResponseWriter& w) { (void)w.write(r.path == "/" ? "ok" : r.path); }, o);
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  int a = testing::dial(srv.port());
  ASSERT_GE(a, 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(a, reinterpret_cast<sockaddr*>(&local), &len), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(testing::send_all(a, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(read_ok_answer(a).find("200 OK"), std::string::npos);
    // Quiet for longer than a worker waits: the reactor has it again.
    std::this_thread::sleep_for(300ms);
    int fd = server_fd_of(srv.port(), ntohs(local.sin_port));
    ASSERT_GE(fd, 0);
    int flags = ::fcntl(fd, F_GETFL);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & O_NONBLOCK, 0) << "the reactor holds a blocking descriptor";
  }
  // Half a request in the reactor keeps no other client waiting.
  ASSERT_TRUE(testing::send_all(a, "GET /half HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  int b = testing::dial(srv.port());
  ASSERT_GE(b, 0);
  ASSERT_TRUE(testing::send_all(b, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(read_ok_answer(b).find("200 OK"), std::string::npos);
  ASSERT_TRUE(testing::send_all(a, "Host: x\r\n\r\n"));
  EXPECT_NE(testing::read_for(a, 2s).find("/half"), std::string::npos);
  ::close(a);
  ::close(b);
}

// Parking: a worker that has answered a kept-alive connection parks it on
// the workers' own epoll set and serves whichever parked connection has a
// request. The tests below run with parking on and off; what a client sees
// must not depend on it.

// Echoes the path, and the body after a colon when there is one.
void echo_path(Request& r, ResponseWriter& w) {
  auto body = read_all(*r.body, 1 << 20);
  std::string out = r.path;
  if (body && !body->empty()) out += ":" + *body;
  (void)w.write(out);
}

struct Answer {
  int status = 0;
  std::string body;
};

// Reads the next answer (headers and a Content-Length body) from fd into
// buf, keeping what follows it there; nullopt when the connection ends or
// wait passes first.
std::optional<Answer> next_answer(int fd, std::string& buf, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto head_end = buf.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = buf.substr(0, head_end + 2);
      auto cl = head.find("\r\nContent-Length: ");
      if (head.compare(0, 9, "HTTP/1.1 ") != 0 || cl == std::string::npos) return std::nullopt;
      std::size_t length = std::stoul(head.substr(cl + 18));
      if (buf.size() >= head_end + 4 + length) {
        Answer a;
        a.status = std::stoi(head.substr(9, 3));
        a.body = buf.substr(head_end + 4, length);
        buf.erase(0, head_end + 4 + length);
        return a;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Whether the connection ends (the server hangs up) within wait, taking no
// further bytes.
bool ends_within(int fd, std::chrono::milliseconds wait, std::string* rest = nullptr) {
  auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
    if (rest) rest->append(chunk, static_cast<std::size_t>(n));
  }
}

// The server-side descriptors of connections to server_port.
int server_conn_fds(int server_port) {
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in self{}, peer{};
    socklen_t a = sizeof self, b = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &a) == 0 && self.sin_family == AF_INET &&
        ntohs(self.sin_port) == server_port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) == 0) {
      ++count;
    }
  }
  return count;
}


// What the process holds that a server makes and must give back: threads,
// epoll sets and event descriptors.
struct Holdings {
  int threads = 0, epoll_sets = 0, eventfds = 0, sockets = 0;
  bool operator==(const Holdings&) const = default;
};
Holdings holdings() {
  Holdings h;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target == "anon_inode:[eventpoll]") ++h.epoll_sets;
    if (target == "anon_inode:[eventfd]") ++h.eventfds;
    if (target.starts_with("socket:")) ++h.sockets;
  }
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++h.threads;
  }
  return h;
}
// What the process holds once it has come back to want, or after a
// generous while: a joined thread's task can still be listed for a moment
// after the join returns, since the kernel wakes the joiner before it has
// taken the task out of the process's list.
Holdings holdings_settled(const Holdings& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  Holdings h = holdings();
  while (!(h == want) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    h = holdings();
  }
  return h;
}
std::ostream& operator<<(std::ostream& os, const Holdings& h) {
  return os << h.threads << " threads, " << h.epoll_sets << " epoll sets, " << h.eventfds << " eventfds, " << h.sockets << " sockets";
}

std::string get_request(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// More kept-alive connections than workers look at the parked set, each
// sending its requests one after another, some with a pause past the
// linger (back to the I/O threads and out again): every request is
// answered, in order, on its own connection, and none waits long.
TEST(ServerParking, ManyBusyConnectionsAreAnsweredInOrderAndPromptly) {
  for (bool park : {true, false}) {
    SCOPED_TRACE(park ? "parking" : "a worker per connection");
    ServerOptions o;
    o.park_kept_alive = park;
    o.max_workers = 64;
    o.loopback_exempt_from_client_caps = true;
    Server srv(echo_path, o);
    ASSERT_TRUE(srv.listen("127.0.0.1:0"));
    constexpr int kConns = 24, kRequests = 40;
    std::atomic<int> answered{0};
    std::atomic<int64_t> slowest_us{0};
    std::vector<std::string> failures(kConns);
    std::vector<std::thread> clients;
    auto begin = std::chrono::steady_clock::now();
    for (int c = 0; c < kConns; ++c) {
      clients.emplace_back([&, c] {
        int fd = testing::dial(srv.port());
        if (fd < 0) {
          failures[c] = "no connection";
          return;
        }
        std::string buf;
        for (int i = 0; i < kRequests; ++i) {
          // Every eighth request of every third connection comes after a
          // pause longer than a worker keeps a connection.
          if (c % 3 == 0 && i % 8 == 7) std::this_thread::sleep_for(80ms);
          std::string path = "/c" + std::to_string(c) + "/r" + std::to_string(i);
          auto sent = std::chrono::steady_clock::now();
          if (!testing::send_all(fd, get_request(path))) {
            failures[c] = "send failed at " + path;
            break;
          }
          auto a = next_answer(fd, buf, 10s);
          auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
          int64_t prev = slowest_us.load();
          while (took.count() > prev && !slowest_us.compare_exchange_weak(prev, took.count())) {
          }
          if (!a || a->status != 200 || a->body != path) {
            failures[c] = "at " + path + ": " + (a ? std::to_string(a->status) + " " + a->body : "no answer");
            break;
          }
          ++answered;
        }
        if (!buf.empty()) failures[c] += " bytes beyond the answers: " + buf;
        ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
    auto took = std::chrono::steady_clock::now() - begin;
    for (int c = 0; c < kConns; ++c) EXPECT_EQ(failures[c], "") << "connection " << c;
    EXPECT_EQ(answered.load(), kConns * kRequests);
    // Loose bounds for a loaded 2-core machine under the sanitizers; a
    // request left on the parked set with no worker to see it waits
    // forever (or until the client gives up at 10 s).
    EXPECT_LT(slowest_us.load(), 3'000'000) << "slowest answer in µs";
    EXPECT_LT(took, 30s);
  }
}

// A parked connection that stays quiet past its linger goes back to the
// I/O threads: watched by their reactor alone, non-blocking, its next
// request answered; and the idle time-out then closes it as it would
// without parking, counted from its answer.
TEST(ServerParking, AQuietConnectionGoesBackToTheReactorAndKeepsItsIdleTimeout) {
  for (bool park : {true, false}) {
    SCOPED_TRACE(park ? "parking" : "a worker per connection");
    ServerOptions o;
    o.park_kept_alive = park;
    o.idle_timeout = 800ms;
    Server srv(echo_path, o);
    ASSERT_TRUE(srv.listen("127.0.0.1:0"));
    int fd = testing::dial(srv.port());
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    std::string buf;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(testing::send_all(fd, get_request("/r" + std::to_string(round))));
      auto a = next_answer(fd, buf, 5s);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->body, "/r" + std::to_string(round));
      // Well past any linger, well short of the idle time-out.
      std::this_thread::sleep_for(300ms);
      int sfd = server_fd_of(srv.port(), ntohs(local.sin_port));
      ASSERT_GE(sfd, 0);
      auto sets = epoll_sets_armed_for(sfd);
      ASSERT_EQ(sets.size(), 1u) << "watched by " << sets.size() << " epoll sets";
      EXPECT_NE(sets[0] & EPOLLET, 0u) << "not the reactor's registration: " << std::hex << sets[0];
      int flags = ::fcntl(sfd, F_GETFL);
      EXPECT_NE(flags & O_NONBLOCK, 0);
    }
    // The last answer went out 300 ms ago; nothing more is sent.
    auto begin = std::chrono::steady_clock::now();
    std::string rest;
    EXPECT_TRUE(ends_within(fd, 5s, &rest));
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(rest, "");
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 2500ms);
    ::close(fd);
  }
}

// The shapes in which a client's next request arrives just after an
// answer, when its connection has just been parked (or its worker waits on
// it): in pieces with a pause, several in one write, with the body late,
// and followed by the client's end of sending.
TEST(ServerParking, RequestsInPiecesOrPipelinedAfterAnAnswerAreAnswered) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // sent with a pause between them
    std::vector<std::string> want;    // answer bodies, in order
    bool half_close = false;          // the client then ends its sending
  } cases[] = {
      {"head in two", {"GET /split HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, {"/split"}},
      {"head in three", {"GET /three HT", "TP/1.1\r\nHost: x\r\n", "\r\n"}, {"/three"}},
      {"body late",
       {"POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234", "56789"},
       {"/body:0123456789"}},
      {"three in one write", {get_request("/p1") + get_request("/p2") + get_request("/p3")}, {"/p1", "/p2", "/p3"}},
      {"one and a half, then the rest",
       {get_request("/q1") + "GET /q2 HTTP/1.1\r\nHo", "st: x\r\n\r\n"},
       {"/q1", "/q2"}},
      {"then the client's end", {get_request("/last")}, {"/last"}, true},
  };
  for (bool park : {true, false}) {
    for (auto pause : {10ms, 120ms}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(park ? "parking, " : "a worker per connection, ") + c.name + ", pause " +
                     std::to_string(pause.count()) + " ms");
        ServerOptions o;
        o.park_kept_alive = park;
        Server srv(echo_path, o);
        ASSERT_TRUE(srv.listen("127.0.0.1:0"));
        int fd = testing::dial(srv.port());
        ASSERT_GE(fd, 0);
        std::string buf;
        // An answer first, so the connection is a kept-alive one waiting.
        ASSERT_TRUE(testing::send_all(fd, get_request("/first")));
        auto a = next_answer(fd, buf, 5s);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->body, "/first");
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(pause);
          ASSERT_TRUE(testing::send_all(fd, c.writes[i]));
        }
        if (c.half_close) ::shutdown(fd, SHUT_WR);
        for (const auto& want : c.want) {
          a = next_answer(fd, buf, 5s);
          ASSERT_TRUE(a) << "no answer for " << want;
          EXPECT_EQ(a->status, 200);
          EXPECT_EQ(a->body, want);
        }
        EXPECT_EQ(buf, "");
        if (c.half_close) {
          std::string rest;
          EXPECT_TRUE(ends_within(fd, 5s, &rest));
          EXPECT_EQ(rest, "");
        } else {
          // Still kept alive after it all.
          ASSERT_TRUE(testing::send_all(fd, get_request("/after")));
          a = next_answer(fd, buf, 5s);
          ASSERT_TRUE(a);
          EXPECT_EQ(a->body, "/after");
        }
        ::close(fd);
      }
    }
  }
}

// One client whose kept-alive connections each begin their next request
// and then send it a byte now and then holds no worker for it: the I/O
// threads wait for such a head, and another client is answered at once.
TEST(ServerParking, HeadsTrickledOnKeptAliveConnectionsHoldNoWorker) {
  for (bool park : {true, false}) {
    SCOPED_TRACE(park ? "parking" : "a worker per connection");
    ServerOptions o;
    o.park_kept_alive = park;
    o.max_workers = 4;
    o.header_timeout = 4000ms;
    Server srv(echo_path, o);
    ASSERT_TRUE(srv.listen("127.0.0.1:0"));
    std::vector<int> fds;
    for (int i = 0; i < o.max_workers; ++i) {
      int fd = testing::dial_from(srv.port(), "127.0.0.2");
      ASSERT_GE(fd, 0);
      std::string buf;
      ASSERT_TRUE(testing::send_all(fd, get_request("/a")));
      ASSERT_TRUE(next_answer(fd, buf, 5s));
      ASSERT_TRUE(testing::send_all(fd, "GET /b HTTP/1.1\r\n"));
      fds.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      while (!done) {
        for (int fd : fds) (void)testing::send_all(fd, "X");
        std::this_thread::sleep_for(200ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    int other = testing::dial_from(srv.port(), "127.0.0.3");
    ASSERT_GE(other, 0);
    const auto begin = std::chrono::steady_clock::now();
    std::string buf;
    ASSERT_TRUE(testing::send_all(other, get_request("/other")));
    auto a = next_answer(other, buf, 5s);
    const auto took = std::chrono::steady_clock::now() - begin;
    done = true;
    trickle.join();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "/other");
    EXPECT_LT(took, 1500ms);
    for (int fd : fds) ::close(fd);
    ::close(other);
  }
}

// stop() and shutdown() while kept-alive connections are parked (or being
// served, or just hung up by their clients): they return promptly, every
// connection is closed, and the server gives back its threads, epoll sets
// and descriptors. Repeated, so races between parking, a linger's hand-back
// and stopping show under the sanitizers.
TEST(ServerParking, StoppingWhileConnectionsAreParkedClosesThemAndGivesEverythingBack) {
  const Holdings before = holdings();
  for (bool park : {true, false}) {
    for (bool graceful : {false, true}) {
      for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(std::string(park ? "parking" : "a worker per connection") + (graceful ? ", shutdown" : ", stop") +
                     ", round " + std::to_string(round));
        ServerOptions o;
        o.park_kept_alive = park;
        o.loopback_exempt_from_client_caps = true;
        auto srv = std::make_unique<Server>(echo_path, o);
        ASSERT_TRUE(srv->listen("127.0.0.1:0"));
        const int port = srv->port();
        // Busy ones that go on sending until the stop; quiet ones and ones
        // whose client hangs up come below.
        constexpr int kQuiet = 8, kBusy = 4, kGone = 4;
        std::atomic<int> busy_answers{0};
        std::atomic<int> busy_ended{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> busy;
        for (int i = 0; i < kBusy; ++i) {
          busy.emplace_back([&] {
            int fd = testing::dial(port);
            if (fd < 0) {
              ++busy_ended;
              return;
            }
            std::string b;
            for (;;) {
              if (!testing::send_all(fd, get_request("/b"))) break;
              auto a = next_answer(fd, b, 10s);
              if (!a) break;
              if (a->body != "/b") ++wrong;
              ++busy_answers;
            }
            ++busy_ended;
            ::close(fd);
          });
        }
        auto going = std::chrono::steady_clock::now() + 10s;
        while (busy_answers < kBusy * 5 && busy_ended == 0 && std::chrono::steady_clock::now() < going) {
          std::this_thread::sleep_for(1ms);
        }
        EXPECT_GE(busy_answers.load(), kBusy * 5);
        // Then ones whose client hangs up while parked, and quiet ones
        // answered once just before the stop, and so mostly parked as it
        // comes (a linger is short).
        std::vector<int> quiet;
        std::string buf;
        std::vector<int> fresh;
        for (int i = 0; i < kGone + kQuiet; ++i) {
          int fd = testing::dial(port);
          EXPECT_GE(fd, 0);
          if (fd >= 0) fresh.push_back(fd);
        }
        for (int fd : fresh) EXPECT_TRUE(testing::send_all(fd, get_request("/q")));
        for (std::size_t i = 0; i < fresh.size(); ++i) {
          buf.clear();
          EXPECT_TRUE(next_answer(fresh[i], buf, 5s));
          if (i < kGone) {
            ::close(fresh[i]);
          } else {
            quiet.push_back(fresh[i]);
          }
        }
        auto begin = std::chrono::steady_clock::now();
        if (graceful) {
          EXPECT_TRUE(srv->shutdown(5s));
        } else {
          srv->stop();
        }
        auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_LT(took, 3s);
        for (int fd : quiet) {
          std::string rest;
          EXPECT_TRUE(ends_within(fd, 3s, &rest)) << "a parked connection was left open";
          EXPECT_EQ(rest, "");
          ::close(fd);
        }
        for (auto& t : busy) t.join();
        EXPECT_EQ(busy_ended.load(), kBusy);
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(server_conn_fds(port), 0);
        // Every client socket is closed now, so the sockets count the
        // server's too.
        srv.reset();
        EXPECT_EQ(holdings_settled(before), before);
      }
    }
  }
}

// A graceful stop closes connections that sent nothing, but lets the
// request being handled and the one whose headers were half sent finish.
TEST(Server, ShutdownFinishesRequestsAlreadyBegun) {
  std::atomic<bool> entered{false};
  Server srv([&](Request& r, ResponseWriter& w) {
    if (r.path == "/slow") {
      entered = true;
      std::this_thread::sleep_for(600ms);
    }
    (void)w.write("done " + r.path);
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));

  int slow = testing::dial(srv.port());
  int half = testing::dial(srv.port());
  int idle = testing::dial(srv.port());
  ASSERT_GE(slow, 0);
  ASSERT_GE(half, 0);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(testing::send_all(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(testing::send_all(half, "GET /half HTTP/1.1\r\n"));
  for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered.load());

  std::thread rest([&] {
    std::this_thread::sleep_for(200ms);
    (void)testing::send_all(half, "Host: x\r\n\r\n");
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv.shutdown(5s));
  auto took = std::chrono::steady_clock::now() - begin;
  rest.join();
  EXPECT_LT(took, 3s);

  auto answer = testing::read_for(slow, 2s);
  EXPECT_NE(answer.find("done /slow"), std::string::npos) << answer;
  answer = testing::read_for(half, 2s);
  EXPECT_NE(answer.find("done /half"), std::string::npos) << answer;
  EXPECT_EQ(testing::read_for(idle, 2s), "");
  ::close(slow);
  ::close(half);
  ::close(idle);
}

// A handler that signs with OpenSSL leaves the library's state in its
// thread, freed as the thread ends. The daemons return from main once the
// server has shut down, and the library's exit clean-up then runs: a
// handler thread still ending after it keeps its state for good, which the
// leak check at exit reports. So shutdown() returns only once the threads
// that ran handlers have ended, a request still in flight when it began
// included. Thread-local state that takes a while to free shows a thread
// still ending.
TEST(Server, ShutdownReturnsOnceTheHandlerThreadsHaveEnded) {
  static std::atomic<int> made{0}, freed{0};
  struct SlowState {
    SlowState() { ++made; }
    ~SlowState() {
      std::this_thread::sleep_for(300ms);
      ++freed;
    }
  };
  std::atomic<int> entered{0};
  Server srv([&](Request& r, ResponseWriter& w) {
    thread_local SlowState state;
    (void)state;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), "key", 3, reinterpret_cast<const unsigned char*>(r.path.data()), r.path.size(), mac, &len);
    ++entered;
    if (r.path == "/slow") std::this_thread::sleep_for(300ms);
    (void)w.write(std::to_string(len));
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  Transport t;
  auto req = get(base(srv) + "/signed");
  auto res = t.round_trip(req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(drain(*res->body).bytes, 2);

  int slow = testing::dial(srv.port());
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(testing::send_all(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 500 && entered < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entered.load(), 2);
  EXPECT_TRUE(srv.shutdown(10s));
  EXPECT_GE(made.load(), 1);
  EXPECT_EQ(freed.load(), made.load()) << "shutdown() returned while a handler thread was still ending";
  EXPECT_NE(testing::read_for(slow, 2s).find("200 OK"), std::string::npos);
  ::close(slow);
}

// shutdown() and stop() both close the listeners from the I/O threads, which
// also re-arm accepts: with several threads and listeners they once closed
// one acceptor from two threads at a time. Repeated, so a race shows under
// the sanitizers.
// Whether a socket of this process listens on port: a dial could not tell,
// as another process (tests run side by side) may bind the port the moment
// it is free and answer for it.
bool listening_here(int port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_storage addr{};
    socklen_t alen = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
    int bound = addr.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                : addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                             : -1;
    if (bound == port) return true;
  }
  return false;
}

TEST(Server, ShutdownClosesEveryListenerOnceWhileAcceptsGoOn) {
  for (int round = 0; round < 40; ++round) {
    ServerOptions o;
    o.io_threads = 4;
    Server srv([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, o);
    ASSERT_TRUE(srv.listen("127.0.0.1:0"));
    ASSERT_TRUE(listening_here(srv.port()));
    ASSERT_TRUE(srv.listen("127.0.0.1:0"));
    std::atomic<bool> done{false};
    std::thread clients([&] {
      while (!done) {
        int fd = testing::dial(srv.port());
        if (fd >= 0) ::close(fd);
      }
    });
    std::this_thread::sleep_for(5ms);
    (void)srv.shutdown(0ms);  // with no grace an accepted connection may still be reading
    done = true;
    clients.join();
    EXPECT_FALSE(listening_here(srv.port())) << "round " << round << ": the listener is still open";
  }
}

TEST(Server, RefusesOversizedAndMalformedHeaders) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  Server srv([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, o);
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  struct Case {
    std::string request, want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    int fd = testing::dial(srv.port());
    ASSERT_TRUE(testing::send_all(fd, c.request));
    auto got = testing::read_for(fd, 2s);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    ::close(fd);
  }
}

// Framing a front proxy could read differently: each is refused with one
// 400 and the connection closed, so no bytes of it are ever taken as a
// request of their own.
TEST(Server, RefusesRequestsWhoseBodyLengthIsAmbiguous) {
  std::atomic<int> smuggled{0};
  Server srv([&](Request& r, ResponseWriter& w) {
    if (r.path == "/smug") ++smuggled;
    (void)drain(*r.body);
    (void)w.write("ok");
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  const std::string next = "GET /smug HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_body = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    std::string name, request;
  } cases[] = {
      {"length then chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next},
      {"chunked then length", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + next},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc" + next},
      {"coding other than chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + next},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunked_body + next},
      {"look-alike coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + chunked_body + next},
      {"on a kept-alive connection",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\nPOST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + next},
  };
  for (const auto& c : cases) {
    int fd = testing::dial(srv.port());
    ASSERT_TRUE(testing::send_all(fd, c.request));
    auto got = testing::read_for(fd, 2s);
    ::close(fd);
    auto refused = got.find("HTTP/1.1 400 Bad Request");
    EXPECT_NE(refused, std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("HTTP/1.1", refused + 1), std::string::npos) << c.name << ": " << got;
  }
  EXPECT_EQ(smuggled.load(), 0);
}

// A handler appends the path to an upstream's scheme and host, so a target
// that does not begin with "/" must never reach it as such.
TEST(Server, TakesOnlyTargetsThatArePaths) {
  Server srv([](Request& r, ResponseWriter& w) {
    (void)w.write("path=" + r.path + " query=" + r.query + " host=" + r.headers.get("Host"));
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/a/b?q=1", "path=/a/b query=q=1 host=x"},
      {"http://h.example/a/b?q=1", "path=/a/b query=q=1 host=h.example"},
      {"HTTPS://h.example:8443", "path=/ query= host=h.example:8443"},
      {"http://h.example?q", "path=/ query=q host=h.example"},
      {"*", "path=* query= host=x"},
      {"@evil.example/x", "HTTP/1.1 400 Bad Request"},
      {"evil.example/x", "HTTP/1.1 400 Bad Request"},
      {"ftp://evil.example/x", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    int fd = testing::dial(srv.port());
    ASSERT_TRUE(testing::send_all(fd, "OPTIONS " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto got = testing::read_for(fd, 1s);
    ::close(fd);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.target << ": " << got;
  }
}

TEST(Server, DropsResponseHeadersThatWouldSplitTheResponse) {
  Server srv([](Request&, ResponseWriter& w) {
    w.headers().set("X-Evil", "a\r\nSet-Cookie: x=1");
    w.headers().set("X-Good", "fine");
    (void)w.write("ok");
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  Transport t;
  auto req = get(base(srv) + "/");
  auto resp = t.round_trip(req);
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->headers.has("Set-Cookie"));
  EXPECT_FALSE(resp->headers.has("X-Evil"));
  EXPECT_EQ(resp->headers.get("X-Good"), "fine");
}

// Inline answers: a handler made with answering_inline answers the requests
// its check passes on the I/O thread that read them. What a client sees must
// not depend on it, and every edge defence holds as on a worker.

// The answers of a few handler shapes, by path.
void shaped_answer(Request& r, ResponseWriter& w) {
  if (r.path == "/len") {
    w.headers().set("Content-Length", "5");
    (void)w.write("hello");
  } else if (r.path == "/big") {
    (void)w.write(std::string(10000, 'b'));
  } else if (r.path == "/flush") {
    (void)w.write("a");
    (void)w.flush();
    (void)w.write("b");
  } else if (r.path == "/nocontent") {
    w.write_header(204);
  } else if (r.path == "/missing") {
    write_error(w, 404, "nope");
  } else if (r.path == "/throw") {
    throw std::runtime_error("handler failed");
  } else {
    (void)w.write(r.method + " " + r.target + " " + r.headers.get("Host") + " " + r.headers.get("Expect"));
  }
}

// Everything a server sends on one connection for raw, sent whole, followed
// by a last request that closes it.
std::string exchange(int port, const std::string& raw) {
  int fd = testing::dial(port);
  if (fd < 0) return "no connection";
  testing::send_all(fd, raw + "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = testing::read_for(fd, 5s);
  ::close(fd);
  return got;
}

// The head of an answer as the writer lays it out, byte for byte: the
// status line, the fields in their order with the ones that cannot be sent
// left out, and the framing the writer adds or keeps; on a worker and on
// the I/O thread alike.
void head_shapes(Request& r, ResponseWriter& w) {
  auto& h = w.headers();
  if (r.path == "/fields") {
    h.add("X-A", "1");
    h.add("Connection", "keep-alive");
    h.add("connection", "x");
    h.add("X-Bad", "a\r\nSet-Cookie: x=1");
    h.add("", "no name");
    h.add("Bad\nName", "x");
    h.add("X-Nul", std::string("a\0b", 3));
    h.add("X-Long-Bad", "0123456789abcdef0123\rX");
    h.add("X-Long-Name-Bad-0123456789\n", "v");
    h.add("X-Tab", "a\tb\x0b c");
    h.add("X-High", "\xc3\xa9t\xc3\xa9 \xff\x80\x8d\x8a");
    h.add("Transfer-Encoding", "gzip");
    h.add("X-Z", "");
    w.write_header(201);
    (void)w.write("x");
  } else if (r.path == "/len") {
    h.set("Content-Length", "5");
    h.add("X-After", "y");
    (void)w.write("hello");
  } else if (r.path == "/plus") {
    h.set("Content-Length", "+2");
    (void)w.write("xy");
  } else if (r.path == "/badlen") {
    h.add("X-Before", "b");
    h.set("Content-Length", "abc");
    (void)w.write("xy");
  } else if (r.path == "/emptylen") {
    h.set("Content-Length", "");
    h.add("X-After", "a");
    (void)w.write("abc");
  } else if (r.path == "/chunked") {
    (void)w.write("a");
    (void)w.flush();
    (void)w.write("bc");
  } else if (r.path == "/799") {
    w.write_header(799);
    (void)w.write("z");
  } else if (r.path == "/nocontent") {
    h.set("Content-Length", "");
    w.write_header(204);
  } else if (r.path == "/notmodified") {
    h.set("ETag", "\"e\"");
    w.write_header(304);
  } else {
    (void)w.write(r.path);
  }
}

// A field whose name or value holds a carriage return, line feed or NUL is
// left out wherever the byte sits in it and whatever its length, the eight
// bytes a step the check takes among them; other low bytes (tab, vertical
// tab) keep it.
TEST(ServerAnswer, LeavesOutFieldsWithLineBreaksAtAnyPlace) {
  Server srv([](Request& r, ResponseWriter& w) {
    const std::size_t len = std::stoul(r.query_value("len"));
    for (std::size_t at = 0; at < len; ++at) {
      for (char c : {'\r', '\n', '\0', '\t', '\x0b'}) {
        std::string value(len, 'v');
        value[at] = c;
        const std::string id = std::to_string(at) + "-" + std::to_string(static_cast<int>(c));
        w.headers().add("X-V-" + id, value);
        std::string name = "X-N-" + id + "-" + std::string(len, 'n');
        name[name.size() - len + at] = c;
        w.headers().add(name, "n");
      }
    }
    (void)w.write("ok");
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  for (std::size_t len = 1; len <= 24; ++len) {
    int fd = testing::dial(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, "GET /?len=" + std::to_string(len) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string got = testing::read_for(fd, 5s);
    ::close(fd);
    ASSERT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
    for (std::size_t at = 0; at < len; ++at) {
      for (char c : {'\r', '\n', '\0', '\t', '\x0b'}) {
        SCOPED_TRACE(std::to_string(len) + " " + std::to_string(at) + " " + std::to_string(static_cast<int>(c)));
        const bool kept = c == '\t' || c == '\x0b';
        const std::string id = std::to_string(at) + "-" + std::to_string(static_cast<int>(c));
        std::string value(len, 'v');
        value[at] = c;
        EXPECT_EQ(head.find("\r\nX-V-" + id + ": " + value + "\r\n") != std::string::npos, kept);
        std::string name = "X-N-" + id + "-" + std::string(len, 'n');
        name[name.size() - len + at] = c;
        EXPECT_EQ(head.find("\r\n" + name + ": n\r\n") != std::string::npos, kept);
      }
    }
    // Nothing of a field left out reaches the head.
    EXPECT_EQ(head.find(std::string_view("\0", 1)), std::string::npos);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\r') {
        EXPECT_TRUE(i + 1 < head.size() && head[i + 1] == '\n') << i;
        ++lines;
      } else if (head[i] == '\n') {
        EXPECT_TRUE(i > 0 && head[i - 1] == '\r') << i;
      }
    }
    // The status line, the two kept fields of each place, the length and
    // the close.
    EXPECT_EQ(lines, 1 + 4 * len + 2) << head;
  }
}

TEST(ServerAnswer, HeadBytesAsLaidOut) {
  Server worker(head_shapes);
  Server io(answering_inline(head_shapes, [](const Request&) { return true; }));
  ASSERT_TRUE(worker.listen("127.0.0.1:0"));
  ASSERT_TRUE(io.listen("127.0.0.1:0"));
  const std::string last = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n/last";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"fields", "GET /fields HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 201 Created\r\nX-A: 1\r\nX-Tab: a\tb\x0b c\r\nX-High: \xc3\xa9t\xc3\xa9 \xff\x80\x8d\x8a\r\nX-Z: \r\n"
       "Content-Length: 1\r\n\r\nx" + last},
      {"a length of its own", "GET /len HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-After: y\r\n\r\nhello" + last},
      {"a length with a sign", "GET /plus HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nxy" + last},
      {"a length that is no number", "GET /badlen HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Before: b\r\nContent-Length: 2\r\n\r\nxy" + last},
      {"an empty length", "GET /emptylen HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-After: a\r\nContent-Length: 3\r\n\r\nabc" + last},
      {"chunked", "GET /chunked HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n2\r\nbc\r\n0\r\n\r\n" + last},
      {"an unknown status", "GET /799 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 799 \r\nContent-Length: 1\r\n\r\nz" + last},
      {"no content", "GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: \r\n\r\n" + last},
      {"not modified", "GET /notmodified HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n" + last},
      {"HEAD", "HEAD /chunked HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n" + last},
      {"HTTP/1.0 kept alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n/a" + last},
      {"HTTP/1.0 chunked", "GET /chunked HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc"},
  };
  for (const auto& [name, raw, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(exchange(worker.port(), raw), want);
    EXPECT_EQ(exchange(io.port(), raw), want);
  }
}

TEST(ServerInline, AnswersInTheBytesAWorkerSends) {
  std::mutex mu;
  std::thread::id checked_on;
  int inline_runs = 0, other_runs = 0;
  Server worker(shaped_answer);
  Server io(answering_inline(
      [&](Request& r, ResponseWriter& w) {
        {
          std::lock_guard lock(mu);
          ++(std::this_thread::get_id() == checked_on ? inline_runs : other_runs);
        }
        shaped_answer(r, w);
      },
      [&](const Request&) {
        std::lock_guard lock(mu);
        checked_on = std::this_thread::get_id();
        return true;
      }));
  ASSERT_TRUE(worker.listen("127.0.0.1:0"));
  ASSERT_TRUE(io.listen("127.0.0.1:0"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "GET /a?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a length of its own", "GET /len HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"chunked past the buffer", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"flushed half-way", "GET /flush HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"no content", "GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an error answer", "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a handler that throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"HEAD", "HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n"},
      {"HTTP/1.0 kept alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"closing", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"absolute-form", "GET http://other:81/p?x HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"expecting to continue without a body", "GET /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"},
      {"pipelined", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /len HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"pipelined after a request with a body",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /len HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    std::string want = exchange(worker.port(), raw);
    EXPECT_NE(want.find("HTTP/1.1 "), std::string::npos) << want;
    EXPECT_EQ(exchange(io.port(), raw), want);
  }
  // Every request was answered where its check ran but the one with a body
  // and the two behind it on its connection, which its worker read on.
  EXPECT_EQ(other_runs, 3);
  // 30 requests in all: each case's and the last, which follows all but
  // the three answers that close their connection.
  EXPECT_EQ(inline_runs, 27);
}

// The check is asked only about requests without a body, and a request it
// refuses (or throws for) goes to a worker, whose answer is as ever.
TEST(ServerInline, WhatTheCheckRefusesAndRequestsWithABodyGoToWorkers) {
  std::mutex mu;
  std::vector<std::string> asked;
  std::thread::id checked_on;
  std::map<std::string, bool> ran_inline;
  Server srv(answering_inline(
      [&](Request& r, ResponseWriter& w) {
        auto body = read_all(*r.body, 1 << 20);
        {
          std::lock_guard lock(mu);
          ran_inline[r.path] = std::this_thread::get_id() == checked_on;
        }
        (void)w.write(r.path + ":" + (body ? *body : "?"));
      },
      [&](const Request& r) {
        std::lock_guard lock(mu);
        asked.push_back(r.path);
        checked_on = std::this_thread::get_id();
        if (r.path == "/throws") throw std::runtime_error("no");
        return r.path != "/refused";
      }));
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  struct Case {
    std::string raw, body;
    bool asked, inline_;
  } cases[] = {
      {"GET /answered HTTP/1.1\r\nHost: x\r\n\r\n", "/answered:", true, true},
      {"GET /refused HTTP/1.1\r\nHost: x\r\n\r\n", "/refused:", true, false},
      {"GET /throws HTTP/1.1\r\nHost: x\r\n\r\n", "/throws:", true, false},
      {"POST /sized HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "/sized:abc", false, false},
      {"POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "/chunked:abc",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    {
      std::lock_guard lock(mu);
      asked.clear();
      checked_on = {};
    }
    int fd = testing::dial(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, c.raw));
    std::string buf;
    auto a = next_answer(fd, buf, 5s);
    ::close(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, c.body);
    std::lock_guard lock(mu);
    EXPECT_EQ(!asked.empty(), c.asked);
    auto path = c.body.substr(0, c.body.find(':'));
    EXPECT_EQ(ran_inline[path], c.inline_);
  }
}


// A request the check declines reaches its worker as the check read it: the
// head is not read into a second request (the buffer of its target is the
// one the check saw, its "Expect" taken as for any request), and the
// connection carries the next one.
TEST(ServerInline, AWorkerServesTheRequestTheCheckRead) {
  std::mutex mu;
  std::vector<const char*> checked, served;
  std::vector<bool> continued;
  Server srv(answering_inline(
      [&](Request& r, ResponseWriter& w) {
        {
          std::lock_guard lock(mu);
          served.push_back(r.target.data());
          continued.push_back(r.headers.has("Expect"));
        }
        (void)w.write(r.target);
      },
      [&](const Request& r) {
        std::lock_guard lock(mu);
        checked.push_back(r.target.data());
        return false;
      }));
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  const std::string first = "/declined/by/the/check/of/this/server";
  const std::string second = "/and/the/next/one/on/the/same/connection";
  int fd = testing::dial(srv.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::send_all(fd, "GET " + first + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n"));
  std::string buf;
  auto a = next_answer(fd, buf, 5s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, first);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(checked.size(), 1u);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0], checked[0]);
    EXPECT_FALSE(continued[0]);
  }
  ASSERT_TRUE(testing::send_all(fd, get_request(second)));
  a = next_answer(fd, buf, 5s);
  ::close(fd);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, second);
}


// An answer the client does not take at once waits for it on the reactor:
// the one I/O thread serves other clients meanwhile, the answer arrives
// whole once read, and the connection carries the next request. One that
// takes none of it for the idle time-out is dropped.
TEST(ServerInline, AnAnswerTheClientDoesNotTakeWaitsOnTheReactor) {
  constexpr std::size_t kBig = 8 << 20;
  ServerOptions o;
  o.io_threads = 1;
  o.idle_timeout = 3s;
  Server srv(answering_inline(
                 [&](Request& r, ResponseWriter& w) {
                   if (r.path != "/big") return (void)w.write("ok");
                   w.headers().set("Content-Length", std::to_string(kBig));
                   std::string part(64 * 1024, 'x');
                   for (std::size_t i = 0; i < kBig / part.size(); ++i) (void)w.write(part);
                 },
                 [](const Request&) { return true; }),
             o);
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));

  int slow = testing::dial(srv.port(), 4096);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(testing::send_all(slow, get_request("/big")));
  std::this_thread::sleep_for(200ms);
  int other = testing::dial(srv.port());
  ASSERT_GE(other, 0);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::send_all(other, get_request("/")));
  EXPECT_NE(read_ok_answer(other).find("200 OK"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(other);

  // Read slowly at first, with pauses shorter than the idle time-out.
  std::string got;
  int reads = 0;
  auto until = std::chrono::steady_clock::now() + 20s;
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    auto head = got.find("\r\n\r\n");
    if (head != std::string::npos && got.size() >= head + 4 + kBig) break;
    pollfd p{slow, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::recv(slow, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (++reads < 6) std::this_thread::sleep_for(100ms);
  }
  auto head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(got.size(), head + 4 + kBig);
  EXPECT_EQ(got.find_first_not_of('x', head + 4), std::string::npos);
  ASSERT_TRUE(testing::send_all(slow, get_request("/")));
  EXPECT_NE(read_ok_answer(slow).find("200 OK"), std::string::npos);
  ::close(slow);

  // A client that reads nothing of it.
  int stuck = testing::dial(srv.port(), 4096);
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(testing::send_all(stuck, get_request("/big")));
  // Its answer has begun: the server holds the connection.
  pollfd begun{stuck, POLLIN, 0};
  ASSERT_EQ(::poll(&begun, 1, 5000), 1);
  start = std::chrono::steady_clock::now();
  while (server_conn_fds(srv.port()) > 0 && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(50ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(server_conn_fds(srv.port()), 0);
  EXPECT_GE(took, 2s);
  ::close(stuck);
}

// A graceful stop lets an inline answer being made finish, then closes its
// connection; connections idle after inline answers close at once.
TEST(ServerInline, ShutdownLetsAnInlineAnswerFinishAndEndsItsConnection) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Server srv(answering_inline(
      [&](Request& r, ResponseWriter& w) {
        if (r.path == "/hold") {
          // Holds its I/O thread only so that the stop surely begins while
          // the answer is being made.
          std::unique_lock lock(mu);
          entered = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        }
        (void)w.write("ok");
      },
      [](const Request&) { return true; }));
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  int idle = testing::dial(srv.port());
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(testing::send_all(idle, get_request("/")));
  EXPECT_NE(read_ok_answer(idle).find("200 OK"), std::string::npos);
  int held = testing::dial(srv.port());
  ASSERT_GE(held, 0);
  ASSERT_TRUE(testing::send_all(held, get_request("/hold")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  std::atomic<bool> finished{false};
  std::thread stopper([&] { finished = srv.shutdown(10s); });
  EXPECT_TRUE(ends_within(idle, 5s));
  EXPECT_FALSE(finished);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_NE(read_ok_answer(held).find("200 OK"), std::string::npos);
  EXPECT_TRUE(ends_within(held, 5s));
  stopper.join();
  EXPECT_TRUE(finished);
  ::close(idle);
  ::close(held);
}

// Stopping while clients keep inline answers coming on many connections
// ends every connection and returns, with nothing left behind.
TEST(ServerInline, StoppingWhileInlineAnswersFlowEndsEveryConnection) {
  auto before = holdings();
  {
    auto srv = std::make_unique<Server>(
        answering_inline([](Request&, ResponseWriter& w) { (void)w.write("ok"); }, [](const Request&) { return true; }));
    ASSERT_TRUE(srv->listen("127.0.0.1:0"));
    const int port = srv->port();
    std::atomic<int> answered{0};
    std::atomic<bool> quit{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, port] {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!quit && std::chrono::steady_clock::now() < end) {
          int fd = testing::dial(port);
          if (fd < 0) return;
          std::string buf;
          while (!quit && testing::send_all(fd, get_request("/")) && next_answer(fd, buf, 5s)) ++answered;
          ::close(fd);
        }
      });
    }
    auto start = std::chrono::steady_clock::now();
    while (answered < 2000 && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
    EXPECT_GE(answered, 2000);
    srv->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    quit = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(server_conn_fds(port), 0);
  }
  EXPECT_EQ(holdings_settled(before), before);
}

// A large body arrives in pieces as large as the reader asks for and the
// socket holds, not a few hundred bytes a call: a proxy passes on each
// piece with a write of its own.
TEST(Transport, ReadsLargeBodiesInLargePieces) {
  constexpr int64_t kSize = 1 << 20;
  Server srv([&](Request& r, ResponseWriter& w) {
    if (r.query_value("cl") == "1") w.headers().set("Content-Length", std::to_string(kSize));
    (void)w.write(std::string(kSize, 'x'));
  });
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  Transport t;
  for (const char* cl : {"1", "0"}) {
    // Twice each, the second time on the pooled connection.
    for (int round = 0; round < 2; ++round) {
      auto req = get(base(srv) + "/?cl=" + cl);
      auto resp = t.round_trip(req);
      ASSERT_TRUE(resp) << resp.error().message();
      std::vector<char> buf(64 * 1024);
      int64_t got = 0;
      int reads = 0;
      for (;;) {
        auto n = resp->body->read(buf.data(), buf.size());
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got += static_cast<int64_t>(*n);
        ++reads;
      }
      EXPECT_EQ(got, kSize);
      EXPECT_LT(reads, 256) << "content-length " << cl << ", round " << round;
    }
  }
}

TEST(Transport, BoundsEachPhaseOnItsOwn) {
  // Never answers.
  RawPeer silent([](int fd) {
    testing::read_head(fd);
    std::this_thread::sleep_for(1500ms);
    return true;
  });
  // Answers the headers and half the body, then stalls.
  RawPeer stalls([](int fd) {
    testing::read_head(fd);
    testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello");
    std::this_thread::sleep_for(1500ms);
    return true;
  });
  // Answers, then resets the connection half-way.
  RawPeer resets([](int fd) {
    testing::read_head(fd);
    testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
    std::this_thread::sleep_for(50ms);
    testing::reset_close(fd);
    return false;
  });
  // Chunked, ending early with an orderly close.
  RawPeer truncates([](int fd) {
    testing::read_head(fd);
    testing::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    return true;
  });
  TransportOptions o;
  o.response_header_timeout = 300ms;
  o.read_idle_timeout = 300ms;
  Transport t(o);

  auto req = get(silent.url());
  auto resp = t.round_trip(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), kHeaderTimeout)) << resp.error().message();

  for (auto* peer : {&stalls, &resets, &truncates}) {
    auto r2 = get(peer->url());
    auto resp2 = t.round_trip(r2);
    ASSERT_TRUE(resp2) << resp2.error().message();
    auto d = drain(*resp2->body);
    ASSERT_TRUE(d.err) << peer->url() << " read " << d.bytes;
    EXPECT_EQ(is(*d.err, kReadIdleTimeout), peer == &stalls) << d.err->message();
  }

  // Refused connections fail at once.
  int port;
  {
    RawPeer gone([](int) { return true; });
    port = gone.port();
  }
  auto r3 = get("http://127.0.0.1:" + std::to_string(port) + "/");
  auto resp3 = t.round_trip(r3);
  ASSERT_FALSE(resp3);
  EXPECT_NE(resp3.error().message().find("dial tcp 127.0.0.1:"), std::string::npos) << resp3.error().message();
}

TEST(Transport, WriteIdleCutsOffAPeerThatStopsReadingButNotASlowOne) {
  std::atomic<bool> release{false};
  // Reads the headers and then nothing.
  RawPeer deaf([&](int fd) {
    testing::read_head(fd);
    while (!release) std::this_thread::sleep_for(20ms);
    return true;
  }, 4096);
  // Reads slowly but steadily, then answers.
  RawPeer slow([](int fd) {
    testing::read_head(fd);
    int64_t got = 0;
    char buf[8192];
    while (got < 2'000'000) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got += n;
      if (got % (256 * 1024) < 8192) std::this_thread::sleep_for(100ms);
    }
    testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return true;
  }, 4096);
  TransportOptions o;
  o.write_idle_timeout = 300ms;
  Transport t(o);

  PatternBody big(64 << 20);
  auto req = get(deaf.url("/upload"));
  req.method = "PUT";
  req.body = &big;
  req.content_length = 64 << 20;
  auto start = std::chrono::steady_clock::now();
  auto resp = t.round_trip(req);
  release = true;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(is(resp.error(), kWriteIdleTimeout)) << resp.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  PatternBody body(2'000'000);
  auto req2 = get(slow.url("/upload"));
  req2.method = "PUT";
  req2.body = &body;
  req2.content_length = 2'000'000;
  auto resp2 = t.round_trip(req2);
  ASSERT_TRUE(resp2) << resp2.error().message();
  EXPECT_EQ(*read_all(*resp2->body, 100), "ok");
}

TEST(ReverseProxy, StreamsBothWaysAndReusesUpstreamConnections) {
  std::mutex mu;
  std::set<std::string> upstream_peers;
  Server upstream([&](Request& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      upstream_peers.insert(r.remote_address);
    }
    if (r.path == "/echo") {
      // Returns the request's size and the hop-by-hop headers it saw.
      auto d = drain(*r.body);
      (void)w.write(std::to_string(d.bytes) + " " + (d.pattern_ok ? "ok" : "bad") + " conn=" +
                    r.headers.get("X-Hop") + " xff=" + r.headers.get("X-Forwarded-For"));
      return;
    }
    auto size = std::stoll(r.query_value("n"));
    if (r.query_value("cl") == "1") w.headers().set("Content-Length", std::to_string(size));
    w.headers().set("X-Kept", "yes");
    PatternBody body(size);
    char buf[10000];
    for (;;) {
      auto n = body.read(buf, sizeof buf);
      if (*n == 0 || !w.write(std::string_view(buf, *n))) break;
    }
  });
  ASSERT_TRUE(upstream.listen("127.0.0.1:0"));
  auto target = *parse_url(base(upstream));
  ReverseProxy proxy(std::make_shared<Transport>(), ProxyOptions{.director = [&](Request& in, ClientRequest& out) {
                       out.url = target;
                       out.url.path = in.path;
                       out.url.query = in.query;
                       out.url.has_query = !in.query.empty();
                     }});
  Server front([&](Request& r, ResponseWriter& w) { proxy.serve(r, w); });
  ASSERT_TRUE(front.listen("127.0.0.1:0"));

  Transport client;
  for (bool cl : {false, true}) {
    auto req = get(base(front) + "/file?n=20000000" + (cl ? "&cl=1" : ""));
    auto resp = client.round_trip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->content_length, cl ? 20'000'000 : -1);
    EXPECT_EQ(resp->headers.get("X-Kept"), "yes");
    auto d = drain(*resp->body);
    EXPECT_FALSE(d.err);
    EXPECT_EQ(d.bytes, 20'000'000);
    EXPECT_TRUE(d.pattern_ok);
  }
  for (int64_t length : {int64_t{-1}, int64_t{3'000'000}}) {
    PatternBody body(3'000'000);
    auto req = get(base(front) + "/echo");
    req.method = "POST";
    req.body = &body;
    req.content_length = length;
    req.headers.set("Connection", "X-Hop");
    req.headers.set("X-Hop", "client-only");
    auto resp = client.round_trip(req);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(*read_all(*resp->body, 1024), "3000000 ok conn= xff=127.0.0.1");
  }
  EXPECT_EQ(upstream_peers.size(), 1u);
}

TEST(ReverseProxy, FailedExchangesAndBrokenBodies) {
  RawPeer resets([](int fd) {
    testing::read_head(fd);
    testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'x'));
    std::this_thread::sleep_for(50ms);
    testing::reset_close(fd);
    return false;
  });
  int closed_port;
  {
    RawPeer gone([](int) { return true; });
    closed_port = gone.port();
  }
  std::string upstream;
  ReverseProxy proxy(std::make_shared<Transport>(), ProxyOptions{.director = [&](Request& in, ClientRequest& out) {
                       out.url = *parse_url(upstream);
                     }});
  Server front([&](Request& r, ResponseWriter& w) { proxy.serve(r, w); });
  ASSERT_TRUE(front.listen("127.0.0.1:0"));
  Transport client;

  upstream = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  auto req = get(base(front) + "/");
  auto resp = client.round_trip(req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 502);

  // A body cut short upstream is cut short for the client too, never
  // passed off as complete.
  upstream = resets.url();
  auto req2 = get(base(front) + "/");
  auto resp2 = client.round_trip(req2);
  ASSERT_TRUE(resp2) << resp2.error().message();
  EXPECT_EQ(resp2->status, 200);
  std::string got;
  auto d = drain(*resp2->body);
  EXPECT_TRUE(d.err);
  EXPECT_LT(d.bytes, 1'000'000);
}

}  // namespace
}  // namespace harbell::http
