// A loopback HTTP/1.1 origin for the runtime's tests: answers each request
// with what the test's handler returns and records what it was sent.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace harbell::bclrun::testing {

struct SeenRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Upstream {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back for port(). The accept thread starts last, once the socket is listening and the
  // members it uses exist.
  explicit Upstream(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { loop(); });
  }
  // On Linux, shutting the listening socket down makes a blocked accept fail, which ends loop().
  // That thread is joined before workers_ is walked, because loop() appends to the list without a
  // lock. A worker returns when its peer closes, so clients should drop their connections before
  // this runs.
  ~Upstream() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  // Serves one connection until the peer closes or a read or write fails. buf outlives each
  // request, so bytes read beyond one body begin the next request.
  void serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return (void)::close(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      SeenRequest r;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      r.method = first.substr(0, first.find(' '));
      // Takes what lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and
      // 6, giving the two characters "/a".
      r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        std::string l = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        auto colon = l.find(':');
        std::string k = l.substr(0, colon);
        for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string v = colon == std::string::npos ? "" : l.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // A repeated field keeps its last value.
        r.headers[k] = v;
        if (e == std::string::npos) break;
        pos = e + 2;
      }
      size_t len = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      while (buf.size() < len) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return (void)::close(c);
        buf.append(tmp, static_cast<size_t>(n));
      }
      r.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        // Recorded before the reply goes out, so a client that has its answer finds its request in
        // seen(). The lock ends before the handler, which may run on several connections at once.
        std::lock_guard lock(mu_);
        seen_.push_back(r);
      }
      Reply rep = handler_(r);
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\n";
      for (const auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n";
      // A HEAD reply still announces the body's length but sends none of it; the client would take
      // those bytes for the next response.
      if (r.method != "HEAD") out += rep.body;
      if (::write(c, out.data(), out.size()) < 0) return (void)::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace harbell::bclrun::testing
