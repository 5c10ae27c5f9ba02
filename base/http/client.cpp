#include "base/http/client.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/format.h"
#include "base/http/fiber.h"
#include "base/http/timed_socket.h"

namespace harbell::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::Clock;
using detail::TimedSocket;

namespace {

struct ClientConn {
  TimedSocket sock;
  std::unique_ptr<ssl::stream<TimedSocket&>> tls;
  beast::flat_buffer buffer;
  std::string key;
  std::string peer;  // "tcp 127.0.0.1:1234->127.0.0.1:80" for messages
  Clock::time_point idle_since;
  bool reused = false;
  uint64_t id = 0;       // names it to the pool's watcher while it is idle; 0 when not listed
  bool watched = false;  // registered with the watcher's epoll; guarded by the pool's lock

  explicit ClientConn(tcp::socket s) : sock(std::move(s)) {}

  using executor_type = TimedSocket::executor_type;
  executor_type get_executor() { return sock.get_executor(); }

  template <class B>
  std::size_t read_some(const B& b, beast::error_code& ec) {
    return tls ? tls->read_some(b, ec) : sock.read_some(b, ec);
  }
  template <class B>
  std::size_t read_some(const B& b) {
    beast::error_code ec;
    auto n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class B>
  std::size_t write_some(const B& b, beast::error_code& ec) {
    return tls ? tls->write_some(b, ec) : sock.write_some(b, ec);
  }
  template <class B>
  std::size_t write_some(const B& b) {
    beast::error_code ec;
    auto n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // A pooled connection the peer closed (or wrote to unasked) is not reused.
  bool looks_alive() {
    if (buffer.size() > 0) return false;
    pollfd p{sock.socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

bool is_timeout(const beast::error_code& ec) { return ec == asio::error::timed_out; }

// Whether a header name (colon) or value would end its field early; one
// look at each byte, where find_first_of searched its set once per byte.
bool breaks_field(std::string_view s, bool name) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || (name && c == ':')) return true;
  }
  return false;
}

// An answer's status line and fields go straight into what the caller gets,
// and its body into the room each read offers, the way Beast's buffer body
// takes it: Beast's own message kept every field in a node of its own,
// copied again into Headers for every proxied answer. The framing (lengths,
// chunks, their limits and faults) is the base parser's, as before.
class ResponseParser : public bhttp::basic_parser<false> {
 public:
  // Room for the fields of a usual answer, so that they are not moved again
  // at every doubling.
  ResponseParser() { headers.reserve(16); }

  int status = 0;
  std::string reason;
  Headers headers;
  // Where the next body bytes go; null until a read offers room.
  char* out = nullptr;
  std::size_t room = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view r, int, beast::error_code&) override {
    status = code;
    reason.assign(r.data(), r.size());
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return put(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // Takes what fits; the rest waits for the next read's room.
  std::size_t put(beast::string_view body, beast::error_code& ec) {
    if (out == nullptr) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    std::size_t k = std::min(room, body.size());
    if (k > 0) std::memcpy(out, body.data(), k);
    out += k;
    room -= k;
    if (k < body.size()) {
      ec = bhttp::error::need_buffer;
    } else {
      ec = {};
    }
    return k;
  }
};

// Methods whose request may be sent twice with the effect of once.
bool idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

}  // namespace

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  TransportOptions options;
  asio::io_context ioc;  // never run: sockets are used synchronously
  // Made by the first TLS connection: the system's trusted certificates,
  // parsed, take most of a megabyte, which a transport that only speaks
  // plain HTTP (an upstream on loopback or on the local network) never needs.
  std::once_flag tls_once;
  std::optional<ssl::context> tls_ctx;
  // Set once tls_ctx is made. Making it reads the system's certificate
  // files, and a second caller waits in call_once for the first: on a
  // fiber either would hold its loop's thread, so a fiber has it made off
  // the loop until it is there.
  std::atomic<bool> tls_made{false};
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<ClientConn>>> idle;
  // Idle connections are watched: one that becomes readable (bytes nobody
  // asked for, or the peer's close) leaves the pool at once, so that an
  // answer meant for no request is never read as the next one's. Under load
  // a connection is taken again within microseconds of its return, so it is
  // watched only once it has stayed idle for kWatchAfter: registering and
  // unregistering it with epoll on every exchange cost two system calls per
  // proxied request. Bytes that come before the watch still find it (the
  // watch is level-triggered), and the check at checkout still applies.
  static constexpr std::chrono::milliseconds kWatchAfter{20};
  int epfd = -1;
  int wake = -1;
  std::thread watcher;
  uint64_t next_id = 0;
  // Under mu: whether the watcher sleeps without a time-out, so that it
  // must be woken for a connection coming to wait for its watch.
  bool watcher_asleep = true;
  bool stopping = false;

  explicit Impl(TransportOptions o) : options(std::move(o)) {}

  // Throws what making the context throws; a later call tries again.
  ssl::context& tls() {
    std::call_once(tls_once, [this] {
      ssl::context ctx(ssl::context::tls_client);
      ctx.set_default_verify_paths();
      if (!options.ca_file.empty()) {
        beast::error_code ec;
        ctx.load_verify_file(options.ca_file, ec);
      }
      ctx.set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
      tls_ctx.emplace(std::move(ctx));
      tls_made.store(true, std::memory_order_release);
    });
    return *tls_ctx;
  }

  ~Impl() {
    if (watcher.joinable()) {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
      watcher.join();
    }
    if (epfd >= 0) ::close(epfd);
    if (wake >= 0) ::close(wake);
  }

  // Under mu: starts the watcher on first use; false without one (no
  // descriptors left for it; the check at checkout still applies).
  bool watcher_ready() {
    if (epfd < 0 && !watcher.joinable()) {
      epfd = ::epoll_create1(EPOLL_CLOEXEC);
      wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (epfd < 0 || wake < 0) return false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, wake, &ev);
      watcher = std::thread([this] { watch_loop(); });
    }
    return epfd >= 0 && wake >= 0;
  }

  // Under mu: forgets a connection leaving the idle lists; true when it
  // was registered with epoll (the caller then takes it out).
  bool unlist(ClientConn& c) {
    bool was = c.id != 0 && c.watched;
    c.id = 0;
    c.watched = false;
    return was;
  }

  // Under mu: registers the idle connections that have waited long enough;
  // the wait until the next one is due, or -1 when none is left.
  int watch_due() {
    auto now = Clock::now();
    auto next = Clock::duration::max();
    for (auto& [key, list] : idle) {
      for (auto& c : list) {
        if (c->id == 0 || c->watched) continue;
        auto waited = now - c->idle_since;
        if (waited < kWatchAfter) {
          next = std::min(next, kWatchAfter - waited);
          continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = c->id;
        // One that cannot be watched is still checked at checkout.
        if (::epoll_ctl(epfd, EPOLL_CTL_ADD, c->sock.socket().native_handle(), &ev) == 0) c->watched = true;
      }
    }
    if (next == Clock::duration::max()) return -1;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next).count());
  }

  void watch_loop() {
    std::array<epoll_event, 64> evs;
    int timeout = -1;
    for (;;) {
      int n = ::epoll_wait(epfd, evs.data(), static_cast<int>(evs.size()), timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      std::vector<std::unique_ptr<ClientConn>> dropped;
      std::lock_guard lock(mu);
      if (stopping) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[static_cast<std::size_t>(i)].data.u64;
        if (id == 0) {
          uint64_t count;
          (void)!::read(wake, &count, sizeof count);
          continue;
        }
        for (auto& [key, list] : idle) {
          auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->id == id; });
          if (it == list.end()) continue;
          if (unlist(**it)) ::epoll_ctl(epfd, EPOLL_CTL_DEL, (*it)->sock.socket().native_handle(), nullptr);
          dropped.push_back(std::move(*it));
          list.erase(it);
          break;
        }
      }
      timeout = watch_due();
      watcher_asleep = timeout < 0;
      // The dropped connections close once the lock is released.
      (void)dropped;
    }
  }

  // The liveness check runs outside mu: every request takes a connection
  // and gives it back, and holding the pool's lock across system calls made
  // every worker queue on it.
  std::unique_ptr<ClientConn> take(const std::string& key) {
    for (;;) {
      std::unique_ptr<ClientConn> c;
      int ep = -1;
      {
        std::lock_guard lock(mu);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return nullptr;
        auto& list = it->second;
        // On a fiber, the latest one whose socket its loop's epoll holds
        // already: one registered with another loop moves, for two system
        // calls.
        std::size_t pick = list.size() - 1;
        if (const uint64_t here = detail::fiber_loop_id(); here != 0 && list[pick]->sock.fiber_loop() != here) {
          for (std::size_t i = pick; i-- > 0;) {
            if (list[i]->sock.fiber_loop() == here) {
              pick = i;
              break;
            }
          }
        }
        c = std::move(list[pick]);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(pick));
        // Cleared under mu, so the watcher no longer finds it.
        if (unlist(*c)) ep = epfd;
      }
      if (ep >= 0) ::epoll_ctl(ep, EPOLL_CTL_DEL, c->sock.socket().native_handle(), nullptr);
      if (Clock::now() - c->idle_since < options.idle_connection_timeout && c->looks_alive()) {
        c->reused = true;
        return c;
      }
    }
  }

  void give_back(std::unique_ptr<ClientConn> c) {
    c->idle_since = Clock::now();
    c->sock.set_read_deadline(std::nullopt);
    c->sock.set_write_deadline(std::nullopt);
    // Bytes after the end of the answer belong to no request.
    if (c->buffer.size() > 0) return;
    std::unique_ptr<ClientConn> evicted;
    bool nudge = false;
    {
      std::lock_guard lock(mu);
      if (watcher_ready()) {
        c->id = ++next_id;
        // The watcher sleeps with a time-out while connections wait for
        // their watch; it is woken only when it slept without one.
        if (watcher_asleep) {
          watcher_asleep = false;
          nudge = true;
        }
      }
      auto& list = idle[c->key];
      // The oldest connections go first when a host has too many.
      if (static_cast<int>(list.size()) >= options.max_idle_per_host) {
        evicted = std::move(list.front());
        list.erase(list.begin());
        // Closing its descriptor takes it out of the watcher's set.
        (void)unlist(*evicted);
      }
      list.push_back(std::move(c));
    }
    if (nudge) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    evicted.reset();
  }

  Result<std::unique_ptr<ClientConn>> dial(const Url& url, const std::string& key);
};

Result<std::unique_ptr<ClientConn>> Transport::Impl::dial(const Url& url, const std::string& key) {
  std::string addr = url.host.find(':') != std::string::npos ? "[" + url.host + "]:" + url.port_or_default()
                                                             : url.host + ":" + url.port_or_default();
  auto deadline = Clock::now() + options.connect_timeout;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  // A name (not an address) may take the resolver seconds: off the loop.
  beast::error_code literal;
  (void)asio::ip::make_address(url.host, literal);
  auto resolve = [&] { return resolver.resolve(url.host, url.port_or_default(), ec); };
  auto results = literal ? detail::off_loop(resolve) : resolve();
  if (ec) return fail(errorf("dial tcp {}: lookup {}: {}", addr, url.host, ec.message()));
  Error last(fmt::format("dial tcp {}: no addresses", addr));
  for (const auto& entry : results) {
    tcp::socket s(ioc);
    s.open(entry.endpoint().protocol(), ec);
    if (ec) {
      last = errorf("dial tcp {}: socket: {}", addr, ec.message());
      continue;
    }
    s.non_blocking(true, ec);
    s.connect(entry.endpoint(), ec);
    if (ec == asio::error::would_block || ec == asio::error::in_progress || ec == asio::error::try_again) {
      int r = detail::wait_fd(s.native_handle(), POLLOUT, deadline);
      if (r == 0) return fail(Error(kConnectTimeout, fmt::format("dial tcp {}: i/o timeout", addr)));
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
      ec = err != 0 ? beast::error_code(err, boost::system::system_category()) : beast::error_code{};
    }
    if (ec) {
      last = errorf("dial tcp {}: connect: {}", addr, ec.message());
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    auto c = std::make_unique<ClientConn>(std::move(s));
    c->key = key;
    c->peer = addr;
    if (url.scheme == "https") {
      ssl::context* ctx = nullptr;
      try {
        ctx = tls_made.load(std::memory_order_acquire) ? &*tls_ctx : detail::off_loop([this] { return &tls(); });
      } catch (const std::exception& e) {
        return fail(errorf("dial tcp {}: tls: {}", addr, e.what()));
      }
      c->tls = std::make_unique<ssl::stream<TimedSocket&>>(c->sock, *ctx);
      SSL_set_tlsext_host_name(c->tls->native_handle(), url.host.c_str());
      c->tls->set_verify_callback(ssl::host_name_verification(url.host));
      c->sock.set_read_deadline(deadline = Clock::now() + options.connect_timeout);
      c->sock.set_write_deadline(deadline);
      c->tls->handshake(ssl::stream_base::client, ec);
      c->sock.set_read_deadline(std::nullopt);
      c->sock.set_write_deadline(std::nullopt);
      if (ec) {
        if (is_timeout(ec)) return fail(Error(kConnectTimeout, "net/http: TLS handshake timeout"));
        return fail(errorf("tls: handshake with {}: {}", addr, ec.message()));
      }
    }
    return c;
  }
  return fail(last);
}

namespace {

class Body : public ResponseBody {
 public:
  Body(std::shared_ptr<Transport::Impl> pool, std::unique_ptr<ClientConn> conn,
       std::unique_ptr<ResponseParser> parser, std::chrono::milliseconds idle,
       bool switched)
      : pool_(std::move(pool)), conn_(std::move(conn)), parser_(std::move(parser)), idle_(idle), switched_(switched) {
    if (!switched_ && parser_->is_done()) finish();
    // Beast sizes each socket read by the buffer's free room, at least 512
    // bytes: a buffer left as small as the headers needed would read (and a
    // proxy pass on) a large body 512 bytes a call.
    if (conn_) conn_->buffer.reserve(kBodyReadBytes);
  }
  ~Body() override { close(); }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (failed_) return fail(*failed_);
    if (!conn_) return std::size_t{0};
    if (n == 0) return std::size_t{0};
    if (switched_) return read_switched(buf, n);
    while (!parser_->is_done()) {
      parser_->out = buf;
      parser_->room = n;
      conn_->sock.set_read_deadline(idle_.count() > 0 ? std::optional(Clock::now() + idle_) : std::nullopt);
      beast::error_code ec;
      bhttp::read_some(*conn_, conn_->buffer, *parser_, ec);
      std::size_t got = n - parser_->room;
      // The caller's buffer is only lent for this read.
      parser_->out = nullptr;
      parser_->room = 0;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (is_timeout(ec)) {
          failed_ = Error(kReadIdleTimeout, fmt::format("read tcp {}: i/o timeout", conn_->peer));
        } else if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
          failed_ = Error("unexpected EOF");
        } else {
          failed_ = errorf("read tcp {}: {}", conn_->peer, ec.message());
        }
        conn_.reset();
        if (got > 0) return got;
        return fail(*failed_);
      }
      if (parser_->is_done()) {
        finish();
        if (got > 0) return got;
        return std::size_t{0};
      }
      if (got > 0) return got;
    }
    finish();
    return std::size_t{0};
  }

  void close() override {
    // An unfinished body leaves the connection mid-message: it cannot be reused.
    conn_.reset();
  }

 private:
  static constexpr std::size_t kBodyReadBytes = 16 * 1024;

  // After 101 the connection speaks another protocol: its bytes pass as
  // they come, without an idle limit, and it never returns to the pool.
  Result<std::size_t> read_switched(char* buf, std::size_t n) {
    if (conn_->buffer.size() > 0) {
      std::size_t k = std::min(n, conn_->buffer.size());
      std::memcpy(buf, conn_->buffer.data().data(), k);
      conn_->buffer.consume(k);
      return k;
    }
    conn_->sock.set_read_deadline(std::nullopt);
    beast::error_code ec;
    std::size_t got = conn_->read_some(asio::buffer(buf, n), ec);
    if (ec == asio::error::eof) {
      conn_.reset();
      return std::size_t{0};
    }
    if (ec) {
      failed_ = errorf("read tcp {}: {}", conn_->peer, ec.message());
      conn_.reset();
      return fail(*failed_);
    }
    return got;
  }

  void finish() {
    if (!conn_) return;
    if (parser_->keep_alive() && pool_) {
      pool_->give_back(std::move(conn_));
    }
    conn_.reset();
  }

  std::shared_ptr<Transport::Impl> pool_;
  std::unique_ptr<ClientConn> conn_;
  std::unique_ptr<ResponseParser> parser_;
  std::chrono::milliseconds idle_;
  bool switched_;
  std::optional<Error> failed_;
};

// Bytes written to the socket that the peer has not yet acknowledged.
int unsent(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return 0;
  return n;
}

// Writes everything, failing when the peer takes nothing for a whole idle
// period; a peer that keeps taking some bytes is never cut off.
Status write_all(ClientConn& c, std::string_view data, std::chrono::milliseconds idle, bool& progressed) {
  int fd = c.sock.socket().native_handle();
  // What the socket takes at once needs no deadline and no look at its
  // queue: a request head or a body piece usually fits, and asking the
  // kernel for the queue before every write cost a system call per request.
  if (!c.tls && !data.empty()) {
    ssize_t n;
    do {
      n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      progressed = true;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(errorf("write tcp {}: {}", c.peer, beast::error_code(errno, boost::system::system_category()).message()));
    }
  }
  while (!data.empty()) {
    c.sock.set_write_deadline(idle.count() > 0 ? std::optional(Clock::now() + idle) : std::nullopt);
    int queued = unsent(fd);
    beast::error_code ec;
    std::size_t n = c.write_some(asio::buffer(data.data(), data.size()), ec);
    data.remove_prefix(n);
    if (n > 0) progressed = true;
    if (ec) {
      // The kernel reports room to write only once a good part of its
      // buffer is free; a peer that took some of what is queued still
      // reads, however slowly.
      if (is_timeout(ec) && (n > 0 || unsent(fd) < queued)) continue;
      if (is_timeout(ec)) return fail(Error(kWriteIdleTimeout, fmt::format("write tcp {}: i/o timeout", c.peer)));
      return fail(errorf("write tcp {}: {}", c.peer, ec.message()));
    }
  }
  return ok();
}

}  // namespace

Transport::Transport(TransportOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Transport::~Transport() = default;

const TransportOptions& Transport::options() const { return impl_->options; }

void Transport::close_idle_connections() {
  std::lock_guard lock(impl_->mu);
  // Closing the descriptors takes them out of the watcher's set.
  for (auto& [key, list] : impl_->idle) {
    for (auto& c : list) (void)impl_->unlist(*c);
  }
  impl_->idle.clear();
}

Result<ClientResponse> Transport::round_trip(ClientRequest& req) {
  const Url& url = req.url;
  const std::string_view scheme = url.scheme;
  if (scheme != "http" && scheme != "https") {
    return fail(errorf("unsupported protocol scheme {}", quote(url.scheme)));
  }
  if (url.host.empty()) return fail(Error("http: no Host in request URL"));
  for (const auto& f : req.headers.fields()) {
    if (breaks_field(f.name, true) || breaks_field(f.value, false)) {
      return fail(errorf("net/http: invalid header field {}", quote(f.name)));
    }
  }
  const std::string_view method = req.method;
  if (method.empty() || method.find_first_of(" \r\n") != std::string_view::npos) {
    return fail(errorf("net/http: invalid method {}", quote(req.method)));
  }
  // The authority as Url::authority() writes it (an IPv6 host in
  // brackets), laid out where it goes rather than built on its own.
  const bool bracketed = url.host.find(':') != std::string::npos;
  const std::size_t authority_size =
      url.host.size() + (bracketed ? 2 : 0) + (url.port.empty() ? 0 : url.port.size() + 1);
  auto put_authority = [&](char* p) {
    if (bracketed) *p++ = '[';
    p = put_bytes(p, url.host);
    if (bracketed) *p++ = ']';
    if (!url.port.empty()) {
      *p++ = ':';
      p = put_bytes(p, url.port);
    }
    return p;
  };
  std::string key(scheme.size() + 3 + authority_size, '\0');
  put_authority(put_bytes(put_bytes(key.data(), scheme), "://"));
  // The origin-form target (the path, or "/", and "?query") goes straight
  // into the head, which is sized once and written in place: built by
  // concatenation it took a string of its own for every part, and appending
  // part by part measured each and checked the room left for it.
  const std::string_view path = url.path.empty() ? std::string_view("/") : std::string_view(url.path);
  auto breaks_line = [](std::string_view s) {
    for (char c : s) {
      if (c == ' ' || c == '\r' || c == '\n') return true;
    }
    return false;
  };
  if (breaks_line(path) || (url.has_query && breaks_line(url.query))) {
    return fail(Error("net/http: invalid request target"));
  }

  bool chunked = req.body != nullptr && req.content_length < 0;
  const bool sized = !chunked && (req.content_length > 0 || method == "POST" || method == "PUT" || method == "PATCH");
  char length[24];
  const std::size_t length_size = sized ? static_cast<std::size_t>(
                                              std::to_chars(length, length + sizeof length,
                                                            std::max<int64_t>(req.content_length, 0))
                                                  .ptr -
                                              length)
                                        : 0;
  std::size_t bound = method.size() + 1 + path.size() + 1 + url.query.size() + 17 + authority_size + 2 + 28 +
                      16 + length_size + 2 + 2;
  for (const auto& f : req.headers.fields()) bound += f.name.size() + f.value.size() + 4;
  std::string head(bound, '\0');
  char* p = head.data();
  p = put_bytes(p, method);
  *p++ = ' ';
  p = put_bytes(p, path);
  if (url.has_query) {
    *p++ = '?';
    p = put_bytes(p, url.query);
  }
  p = put_authority(put_bytes(p, " HTTP/1.1\r\nHost: "));
  p = put_bytes(p, "\r\n");
  for (const auto& f : req.headers.fields()) {
    if (iequals(f.name, "Host") || iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding")) continue;
    p = put_bytes(p, f.name);
    p = put_bytes(p, ": ");
    p = put_bytes(p, f.value);
    p = put_bytes(p, "\r\n");
  }
  if (chunked) {
    p = put_bytes(p, "Transfer-Encoding: chunked\r\n");
  } else if (sized) {
    p = put_bytes(p, "Content-Length: ");
    p = put_bytes(p, std::string_view(length, length_size));
    p = put_bytes(p, "\r\n");
  }
  p = put_bytes(p, "\r\n");
  head.resize(static_cast<std::size_t>(p - head.data()));
  bool has_body = req.body != nullptr && req.content_length != 0;

  for (int attempt = 0;; ++attempt) {
    auto conn = impl_->take(key);
    if (!conn) {
      auto d = impl_->dial(url, key);
      if (!d) return fail(d.error());
      conn = std::move(*d);
    }
    bool reused = conn->reused;
    bool progressed = false;
    bool body_started = false;
    // A kept-alive connection the peer closed meanwhile fails before any
    // answer; a request whose body was not yet read is sent again once.
    // A request that is not idempotent may have reached the peer before it
    // closed: it is never sent twice.
    auto retryable = [&] { return reused && attempt == 0 && !body_started && idempotent(req.method); };

    auto sent = write_all(*conn, head, impl_->options.write_idle_timeout, progressed);
    if (sent && has_body) {
      std::vector<char> buf(64 * 1024);
      int64_t total = 0;
      for (;;) {
        auto n = req.body->read(buf.data(), buf.size());
        body_started = true;
        if (!n) {
          return fail(wrap(n.error(), "reading the request body"));
        }
        if (*n == 0) break;
        total += static_cast<int64_t>(*n);
        if (!chunked && total > req.content_length) return fail(Error("http: ContentLength mismatch: body too long"));
        std::string_view piece(buf.data(), *n);
        if (chunked) {
          std::string framed = fmt::format("{:x}\r\n", *n);
          framed.append(piece).append("\r\n");
          sent = write_all(*conn, framed, impl_->options.write_idle_timeout, progressed);
        } else {
          sent = write_all(*conn, piece, impl_->options.write_idle_timeout, progressed);
        }
        if (!sent) break;
      }
      if (sent && chunked) sent = write_all(*conn, "0\r\n\r\n", impl_->options.write_idle_timeout, progressed);
      if (sent && !chunked && total != req.content_length) {
        return fail(errorf("http: ContentLength={} with Body length {}", req.content_length, total));
      }
    }
    if (!sent) {
      if (retryable() && !is(sent.error(), kWriteIdleTimeout)) continue;
      return fail(sent.error());
    }
    conn->sock.set_write_deadline(std::nullopt);

    auto parser = std::make_unique<ResponseParser>();
    for (;;) {
      parser->header_limit(static_cast<std::uint32_t>(impl_->options.max_header_bytes));
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (method == "HEAD") parser->skip(true);
      auto ht = impl_->options.response_header_timeout;
      conn->sock.set_read_deadline(ht.count() > 0 ? std::optional(Clock::now() + ht) : std::nullopt);
      // The answer just asked for is never there yet: its wait and its
      // first read are one system call.
      if (!conn->tls && conn->buffer.size() == 0) conn->sock.wait_in_kernel_before_next_read(ht);
      beast::error_code ec;
      bhttp::read_header(*conn, conn->buffer, *parser, ec);
      if (ec) {
        if (is_timeout(ec)) return fail(Error(kHeaderTimeout, "net/http: timeout awaiting response headers"));
        bool nothing = ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                       ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
        if (nothing && retryable()) break;
        if (nothing) return fail(errorf("read tcp {}: unexpected EOF before the response headers", conn->peer));
        return fail(errorf("malformed HTTP response from {}: {}", conn->peer, ec.message()));
      }
      int status = parser->status;
      // Interim answers (100 Continue and the like) precede the real one.
      if (status >= 100 && status < 200 && status != 101) {
        parser = std::make_unique<ResponseParser>();
        continue;
      }
      break;
    }
    if (!parser->is_header_done()) continue;  // retry on a fresh connection

    ClientResponse resp;
    resp.status = parser->status;
    resp.reason = std::move(parser->reason);
    resp.headers = std::move(parser->headers);
    if (method == "HEAD" || resp.status == 204 || resp.status == 304) {
      resp.content_length = method == "HEAD" && parser->content_length() ? static_cast<int64_t>(*parser->content_length()) : 0;
    } else if (!parser->chunked() && parser->content_length()) {
      resp.content_length = static_cast<int64_t>(*parser->content_length());
    }
    bool switched = resp.status == 101;
    resp.body = std::make_unique<Body>(impl_, std::move(conn), std::move(parser), impl_->options.read_idle_timeout,
                                       switched);
    return resp;
  }
}

}  // namespace harbell::http
