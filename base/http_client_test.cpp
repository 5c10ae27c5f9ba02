/*
 * Runs the process-wide client against a real socket on the loopback interface, so the bytes sent
 * and the errors returned are those of curl itself. Each OneShotServer serves a single connection
 * on its own thread: it stores the request, then either writes the canned reply or holds the
 * connection open without a word. Tests build the server first, take the URL with its port from
 * it, and let its destructor end the thread. URL shortening is checked without a server.
 */
#include "base/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace harbell {
namespace {

// A loopback server that answers each connection with a fixed reply after
// reading the request head (and a body of the announced length).
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply, bool hang = false) : reply_(std::move(reply)), hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname below reads it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    // Started last, when the port is known and the socket listens. A client that connects before
    // accept() runs waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotServer() {
    // Set before the join below, as a hanging serve() leaves its loop only on this flag.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::string request() {
    // serve() stores the request before it replies, so once send() has returned a response the
    // whole request is here.
    std::lock_guard<std::mutex> l(mu_);
    return request_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    while (true) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t want = 0;
        auto cl = to_lower(got).find("content-length:");
        // 15 is the length of "content-length:", and stoul skips the space after it. For the body
        // "abc" want is 3, so reading goes on until 3 bytes follow the 4 of the blank line.
        if (cl != std::string::npos && cl < head_end) want = std::stoul(got.substr(cl + 15));
        if (got.size() >= head_end + 4 + want) break;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      request_ = got;
    }
    if (hang_) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      (void)!::write(c, reply_.data(), reply_.size());
    }
    ::close(c);
  }

  std::string reply_;
  bool hang_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsResponse) {
  OneShotServer srv("HTTP/1.1 201 Created\r\nX-Thing: a b\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.url("/p?q=1");
  req.headers = {{"Host", "example.test"}, {"X-Token", "t"}};
  req.body = "abc";
  auto r = default_http_client()->send(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-thing").value_or(""), "a b");
  EXPECT_FALSE(r->header("missing"));
  std::string seen = srv.request();
  EXPECT_TRUE(starts_with(seen, "PUT /p?q=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Host: example.test\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Token: t\r\n"), std::string::npos);
  EXPECT_TRUE(ends_with(seen, "\r\n\r\nabc"));
}

TEST(HttpClient, DisplayedUrlsDropCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1/p?sig=x#f", "http://h:1/p"},
      {"https://user:secret@h:1/v1/metrics", "https://h:1/v1/metrics"},
      {"http://a@b:c@h/x", "http://h/x"},
      {"user:secret@h:4317", "h:4317"},
      {"http://h/p@q", "http://h/p@q"},
      {"http://h?u=a@b", "http://h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url_for_display(in), want) << in;
}

TEST(HttpClient, TimeoutCancelAndLimitsAreErrors) {
  {
    OneShotServer srv("", /*hang=*/true);
    HttpRequest req;
    req.url = srv.url("/slow?secret=x");
    req.timeout = std::chrono::milliseconds(200);
    auto r = default_http_client()->send(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kTimeout)) << r.error().message();
    // The message names the URL, but its query must not show up in it.
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
  {
    OneShotServer srv("", /*hang=*/true);
    std::stop_source src;
    std::thread stopper([&] {
      // Well within the default 30 s time-out, so the stop request is what ends the transfer.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      src.request_stop();
    });
    HttpRequest req;
    req.url = srv.url("/");
    auto r = default_http_client()->send(req, src.get_token());
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread still
    // joinable ends the process.
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kCanceled)) << r.error().message();
  }
  {
    OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
    HttpRequest req;
    req.url = srv.url("/");
    // The reply carries 10 bytes, so on_body refuses it even though the status is 200.
    req.max_response_bytes = 4;
    auto r = default_http_client()->send(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kResponseTooLarge)) << r.error().message();
  }
  {
    HttpRequest req;
    // Curl could read this file itself; the client's protocol list of http and https makes it
    // fail.
    req.url = "file:///etc/passwd";
    EXPECT_FALSE(default_http_client()->send(req));
  }
}

}  // namespace
}  // namespace harbell
