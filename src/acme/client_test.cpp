// The ACME client against a scripted server that answers with replies a
// faulty or hostile certificate authority could send: each must end the
// order with an error, never the process, and never outlast its deadline.
#include "src/acme/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "base/files.h"

namespace harbell::acme {
namespace {

// Handlers fill this by position as {status, body, headers}, so the field order matters.
// Content-Length, Connection and a Replay-Nonce are added when the reply is written.
struct Reply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

// One-request-per-connection HTTP/1.1 server on a loopback port, answering
// by method and path.
class ScriptedServer {
 public:
  using Handler = std::function<Reply(const std::string& method, const std::string& path)>;
  // Leaves the port at zero so that the kernel picks a free one, then reads it back with
  // getsockname for url().
  explicit ScriptedServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Started last, because serve() uses the listening socket at once. A client that connects
    // before the first accept waits in the backlog.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  // The shutdown wakes a blocked accept4, whose error makes serve() return; the stop request alone
  // could not interrupt that call. The join happens afterwards, when thread_ is destroyed.
  ~ScriptedServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Handles one connection at a time, so handler_ runs on this thread only and calls to it never
  // overlap.
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      while (true) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        auto head_end = req.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        // Computed once, when the header is complete: a header end at 100 and a body of 20 give
        // 100 + 4 + 20 = 124 bytes to wait for. Without a length the body counts as empty.
        if (need == std::string::npos) {
          size_t body_len = 0;
          auto cl = req.find("Content-Length: ");
          if (cl == std::string::npos) cl = req.find("content-length: ");
          // Both spellings are 16 characters long, and stoul stops at the carriage return. A match
          // beyond head_end lies in the body and is ignored.
          if (cl != std::string::npos && cl < head_end) body_len = std::stoul(req.substr(cl + 16));
          need = head_end + 4 + body_len;
        }
        if (req.size() >= need) break;
      }
      // For "POST /order HTTP/1.1" the spaces are at 4 and 11, which gives the method "POST" and
      // the 6-character path "/order".
      auto sp1 = req.find(' ');
      auto sp2 = req.find(' ', sp1 + 1);
      Reply r = handler_(req.substr(0, sp1), req.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
      // emplace keeps a Replay-Nonce set by the scenario; otherwise each reply carries a fresh one
      // (n1, n2, ...), as ACME accepts a nonce only once.
      r.headers.emplace("Replay-Nonce", "n" + std::to_string(++nonce_));
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
      (void)::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> nonce_{0};
  // Must stay the last member: it is destroyed first, and its destructor joins the thread before
  // handler_ and nonce_ go away.
  std::jthread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/acme_client_XXXXXX";
    // mkdtemp writes the final name into tmpl, which therefore has to be a writable array.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { (void)remove_all(dir_); }

  std::shared_ptr<Client> client(const ScriptedServer& srv) {
    ClientSettings s;
    s.cache = std::make_shared<DirCache>(dir_);
    s.directoryURL = srv.url("/dir");
    return NewClient(std::move(s));
  }

  std::string dir_;
};

// Protocol steps every scenario shares; order and later replies come from
// the scenario.
Reply common(const ScriptedServer* srv, const std::string& method, const std::string& path) {
  if (path == "/dir") {
    return {200, R"({"newNonce":")" + srv->url("/nonce") + R"(","newAccount":")" + srv->url("/acct") +
                     R"(","newOrder":")" + srv->url("/order") + R"("})"};
  }
  if (path == "/nonce") return {200, ""};
  if (path == "/acct") return {201, "{}", {{"Location", srv->url("/acct/1")}}};
  return {404, ""};
}

TEST_F(ClientTest, MalformedOrderRepliesEndTheOrderWithAnError) {
  // All are valid JSON of the wrong shape: three are not objects, the others hold a wrong type in
  // authorizations or finalize.
  const char* bodies[] = {"[]", "null", "5", R"({"authorizations":[1]})", R"({"authorizations":"x"})",
                          R"({"authorizations":[],"finalize":7})"};
  for (const char* body : bodies) {
    // The handler needs the server's URL, yet is built before the server exists. The pointer is
    // set before the client sends its first request, and the handler runs only on requests.
    ScriptedServer* self = nullptr;
    ScriptedServer srv([&](const std::string& m, const std::string& p) -> Reply {
      if (p == "/order") return {201, body, {{"Location", self->url("/order/1")}}};
      if (p == "/finalize") return {200, "{}"};
      return common(self, m, p);
    });
    self = &srv;
    auto got = client(srv)->GetCertificate(Context::Background().WithTimeout(std::chrono::seconds(10)), "a.test");
    ASSERT_FALSE(got) << body;
    EXPECT_NE(got.error().message().find("acme"), std::string::npos) << got.error().message();
  }
}

TEST_F(ClientTest, HugeRetryAfterIsCappedAndTheDeadlineEndsPolling) {
  ScriptedServer* self = nullptr;
  ScriptedServer srv([&](const std::string& m, const std::string& p) -> Reply {
    if (p == "/order") {
      return {201, R"({"status":"pending","authorizations":[],"finalize":")" + self->url("/finalize") + R"("})",
              {{"Location", self->url("/order/1")}}};
    }
    if (p == "/finalize") return {200, R"({"status":"processing"})"};
    // The order never leaves "processing", so polling has no successful end. The twenty-digit
    // Retry-After exceeds the largest 64-bit integer, about 1.8e19.
    if (p == "/order/1") return {200, R"({"status":"processing"})", {{"Retry-After", "99999999999999999999"}}};
    return common(self, m, p);
  });
  self = &srv;
  auto start = std::chrono::steady_clock::now();
  auto got = client(srv)->GetCertificate(Context::Background().WithTimeout(std::chrono::seconds(2)), "a.test");
  ASSERT_FALSE(got);
  // Leaves six seconds of slack over the two-second deadline for slow machines, while still
  // catching a client that sleeps for the time the header asks.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

}  // namespace
}  // namespace harbell::acme
