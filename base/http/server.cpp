#include "base/http/server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/bytes.h"
#include "base/format.h"
#include "base/http/fiber.h"
#include "base/http/timed_socket.h"
#include "base/http/worker_pool.h"
#include "base/log.h"

namespace harbell::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using detail::Clock;
using detail::TimedSocket;
using detail::WorkerPool;

std::string Request::path_value(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

static std::string decode_query_part(std::string_view s) {
  std::string plus;
  plus.reserve(s.size());
  for (char c : s) plus += c == '+' ? ' ' : c;
  auto d = percent_decode(plus);
  return d ? *d : std::string();
}

std::string Request::query_value(std::string_view name) const {
  for (const auto& part : split(query, "&")) {
    auto eq = part.find('=');
    std::string key = decode_query_part(std::string_view(part).substr(0, eq));
    if (key == name) return eq == std::string::npos ? std::string() : decode_query_part(std::string_view(part).substr(eq + 1));
  }
  return {};
}

std::string_view status_text(int status) {
  auto s = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (s == "<unknown-status>") return {};
  return {s.data(), s.size()};
}

void write_error(ResponseWriter& w, int status, std::string_view message) {
  w.headers().del("Content-Length");
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  std::string body(message);
  body += '\n';
  (void)w.write(body);
}

namespace {

// What answering_inline makes: the handler, and its check where the server
// (and a wrapper keeping the check) can find it.
struct InlineHandler {
  Handler handler;
  InlineCheck check;
  void operator()(Request& r, ResponseWriter& w) const { handler(r, w); }
};

// What serving_on_fibers makes.
struct FiberHandler {
  Handler handler;
  FiberCheck check;
  void operator()(Request& r, ResponseWriter& w) const { handler(r, w); }
};

}  // namespace

Handler answering_inline(Handler handler, InlineCheck check) {
  if (!check) return handler;
  return InlineHandler{std::move(handler), std::move(check)};
}

const InlineCheck* inline_check_of(const Handler& handler) {
  if (const auto* f = handler.target<FiberHandler>()) return inline_check_of(f->handler);
  const auto* h = handler.target<InlineHandler>();
  return h == nullptr ? nullptr : &h->check;
}

Handler serving_on_fibers(Handler handler, FiberCheck check) {
  if (!check) return handler;
  return FiberHandler{std::move(handler), std::move(check)};
}

const FiberCheck* fiber_check_of(const Handler& handler) {
  if (const auto* i = handler.target<InlineHandler>()) return fiber_check_of(i->handler);
  const auto* f = handler.target<FiberHandler>();
  return f == nullptr ? nullptr : &f->check;
}

namespace {

bool no_body_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// A request whose Transfer-Encoding does not end in chunked has a body
// whose length cannot be told; reading it as bodiless would leave its bytes
// to be taken as the next request on the connection (smuggling), so it is
// refused.
bool unframed_body(const bhttp::request_parser<bhttp::buffer_body>& p) {
  if (p.chunked()) return false;
  // The fields in order, as a request has few: counting one name in the
  // fields' index took a search of it for every request.
  for (const auto& f : p.get()) {
    if (f.name() == bhttp::field::transfer_encoding) return true;
  }
  return false;
}

// Targets a handler can take as a path: origin-form ("/..."), absolute-form
// (reduced to its path before the handler sees it) and "*". Anything else
// (such as "@host/x") would change the host of a URL built by appending it.
bool bad_target(const bhttp::request_parser<bhttp::buffer_body>& p) {
  auto t = p.get().target();
  if (!t.empty() && t.front() == '/') return false;
  if (t == "*") return false;
  std::string_view v(t.data(), t.size());
  auto sep = v.find("://");
  if (sep == std::string_view::npos) return true;
  auto scheme = v.substr(0, sep);
  return !iequals(scheme, "http") && !iequals(scheme, "https");
}

// An HTTP/1.1 request names its host exactly once, and no request names
// two: routing and an upstream could otherwise each take a different one.
bool bad_host(const bhttp::request_parser<bhttp::buffer_body>& p) {
  int n = 0;
  for (const auto& f : p.get()) {
    if (f.name() == bhttp::field::host && ++n > 1) return true;
  }
  return n == 0 && p.get().version() >= 11;
}

// What the parser leaves unparsed while it waits for more of a chunked body
// is an unfinished chunk-size line (or the trailers). A line feed in it
// without its carriage return would never end the line for the parser, and
// another reader could take it as the end: refused at once.
bool has_bare_lf(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
  }
  return false;
}

// A complete answer with a plain-text body, for answers sent without a
// handler (refusals); the connection closes after it.
std::string plain_answer(std::string_view status, std::string_view extra = {}) {
  std::string body = std::string(status.substr(4)) + "\n";
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     status, extra, body.size(), body);
}

const std::string& unavailable_answer() {
  static const std::string a = plain_answer("503 Service Unavailable", "Retry-After: 1\r\n");
  return a;
}

// Whether a field's text holds no carriage return, line feed or NUL, which
// would end the field early or cut the head. Eight bytes a step: only a
// word with a byte below 14 (those three among them, tab as well) is looked
// at byte by byte, where a look at every byte of every field of every
// answer cost more than the rest of laying the head out.
bool header_safe(std::string_view s) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  const char* p = s.data();
  std::size_t n = s.size();
  if (n < 8) {
    for (; n > 0; ++p, --n) {
      if (bad(*p)) return false;
    }
    return true;
  }
  auto word_safe = [&](const char* w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t x;
    std::memcpy(&x, w, 8);
    if (((x - kOnes * 14) & ~x & kHigh) == 0) return true;
    for (int i = 0; i < 8; ++i) {
      if (bad(w[i])) return false;
    }
    return true;
  };
  for (; n > 8; p += 8, n -= 8) {
    if (!word_safe(p)) return false;
  }
  // The last eight bytes, overlapping the words before when the length is
  // no multiple of eight.
  return word_safe(s.data() + s.size() - 8);
}

// A Content-Length a handler set, read as std::stoll reads it (leading
// space, a sign and trailing text admitted); none when it reads no number.
// Plain digits, as nearly every length is, are read without a copy.
std::optional<int64_t> declared_length(std::string_view v) {
  if (!v.empty() && v.size() <= 18 &&
      std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t n = 0;
    for (char c : v) n = n * 10 + (c - '0');
    return n;
  }
  try {
    return std::stoll(std::string(v));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

struct Conn;

struct Server::Impl {
  Handler handler;
  // The handler's answering_inline check, or null: every request goes to
  // a worker.
  InlineCheck inline_check;
  ServerOptions options;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // An acceptor is not safe for concurrent use, and its operations run on
  // every I/O thread: re-arming an accept and closing the acceptors (which
  // both shutdown() and stop() ask for) take this lock, and the acceptors
  // close once.
  std::mutex acceptor_mu;
  bool acceptors_closed = false;
  WorkerPool pool;
  // The handler's serving_on_fibers check and the loops that serve the
  // requests it says so for; null without one.
  FiberCheck fiber_check;
  std::unique_ptr<detail::FiberLoops> fibers;
  std::mutex mu;
  std::set<std::shared_ptr<Conn>> conns;
  bool stopped = false;
  // Set by shutdown(): answers close their connections, idle ones are
  // closed, and shutdown() waits until no connection has a request left.
  bool draining = false;
  int busy = 0;  // connections whose request a worker holds
  std::condition_variable idle_cv;
  int port = 0;
  // Requests handed to workers, and per client address the open
  // connections and those requests: the caps are checked against them.
  int handling = 0;
  struct ClientCount {
    int open = 0;
    int requests = 0;
  };
  std::map<std::string, ClientCount, std::less<>> clients;
  // The descriptor bound: every connection in conns holds one, and an
  // accept in flight may bring one more, so an accept is started only while
  // the two together stay below max_connections. A few of those places are
  // kept for connections being refused, so that a flood finds a prompt 503
  // rather than the listen queue; refusals still open, oldest first, give
  // their place up when an accept finds none.
  int armed = 0;
  int served = 0;  // connections in conns that are not refusals
  int refusal_room = 0;
  std::list<Conn*> refusals;
  std::vector<tcp::acceptor*> waiting;  // acceptors paused for a free place

  // Kept-alive connections waiting a moment for their next request, on an
  // epoll set of the workers' own. A worker that has answered parks its
  // connection there and takes whichever parked one has a request, so that
  // a few workers serve many busy connections one after the other: a
  // worker waiting on its own connection alone slept and was woken for
  // every request, and with many more such workers than cores each request
  // also waited for its worker's turn on a core, which made the slowest
  // answers take milliseconds. At most kParkSleepers workers sleep on the
  // set; the others go back to the pool. A parked connection that stays
  // quiet past its linger goes back to the I/O threads, which wait for its
  // next request as for any idle connection; and while connections are
  // parked a tick on the I/O threads hands a ready one to a worker of its
  // own when no worker sleeps on the set (every one busy in a handler).
  // Workers that keep finding ready connections never sleep, so only as
  // many as there are cores take them without sleeping (park_cores); more
  // would share the cores in time slices, each holding its connection's
  // answer while it waits for its slice. The others sleep on the set as
  // its sleepers do, or go.
  static constexpr int kParkSleepers = 2;
  static constexpr std::chrono::milliseconds kParkTick{2};
  struct Parked {
    std::shared_ptr<Conn> conn;
  };
  int park_ep = -1;    // -1: no parking (a worker waits on its own connection)
  int park_wake = -1;  // an eventfd in park_ep, made readable once stopping
  std::mutex park_mu;  // guards what follows; taken inside no other lock of the server
  std::unordered_map<uint64_t, Parked> parked;  // by park id; the taker of an entry owns its connection
  // The lingers of the parked connections, soonest first, so that neither
  // a sleeping worker's time-out nor the hand-back of quiet connections
  // looks at every entry. An entry whose connection was taken stays until
  // its time comes or it reaches the top (ids are never reused).
  using Due = std::pair<Clock::time_point, uint64_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> park_due;
  uint64_t next_park_id = 0;
  int park_sleepers = 0;
  bool park_closed = false;
  bool park_ticking = false;
  std::optional<asio::steady_timer> park_timer;
  std::atomic<Clock::rep> last_look{0};  // when a worker last looked at the set
  std::atomic<int> park_serving{0};       // workers serving a connection, between two looks at the set
  int park_cores = 2;

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(o), pool(o.max_workers) {
    if (const InlineCheck* c = inline_check_of(handler)) inline_check = *c;
    if (const FiberCheck* c = fiber_check_of(handler)) {
      fiber_check = *c;
      fibers = std::make_unique<detail::FiberLoops>(std::max(1, options.io_threads));
    }
    if (options.max_workers < 1) options.max_workers = 1;
    if (options.max_requests_per_client <= 0) options.max_requests_per_client = std::max(1, options.max_workers / 2);
    if (options.max_connections >= 2) refusal_room = std::clamp(options.max_connections / 64, 1, 64);
    if (options.park_kept_alive) {
      park_ep = ::epoll_create1(EPOLL_CLOEXEC);
      park_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (park_ep < 0 || park_wake < 0 || ::epoll_ctl(park_ep, EPOLL_CTL_ADD, park_wake, &ev) != 0) {
      if (park_ep >= 0) ::close(park_ep);
      if (park_wake >= 0) ::close(park_wake);
      park_ep = park_wake = -1;
    }
    park_timer.emplace(ioc);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) park_cores = std::max(1, CPU_COUNT(&cpus));
  }
  ~Impl() {
    if (park_ep >= 0) ::close(park_ep);
    if (park_wake >= 0) ::close(park_wake);
  }

  bool park(const std::shared_ptr<Conn>& c, std::chrono::milliseconds linger);
  std::shared_ptr<Conn> take_parked();
  void run_from(std::shared_ptr<Conn> c);
  void look_at_parked();
  void expire_parked();
  void park_tick();
  std::vector<std::shared_ptr<Conn>> close_parking();

  void accept(tcp::acceptor& a);
  bool reserve_place_locked(tcp::acceptor& a);
  void resume_accepts_locked();
  void close_acceptors();
  void start_threads();
};

struct Conn : std::enable_shared_from_this<Conn> {
  Server::Impl& srv;
  TimedSocket sock;
  asio::steady_timer timer;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  // The parser holds the beginning of a head a worker stopped waiting for;
  // the I/O threads read the rest into it.
  bool head_begun = false;
  std::string remote;
  std::string client;  // the peer's address without its port
  bool loopback = false;
  bool first = true;
  bool timed_out = false;
  bool busy = false;     // guarded by the server's lock
  bool counted = false;  // in the open connections of its client; guarded by the server's lock
  bool serving = false;  // counted in the server's served connections; guarded by the server's lock
  bool refused = false;  // accepted over a cap only to be answered 503; guarded by the server's lock
  std::optional<std::list<Conn*>::iterator> refusal_pos;  // answered, in the server's refusals; guarded by its lock
  bool holding = false;  // holds a request slot; guarded by the server's lock
  std::size_t discarded = 0;
  std::atomic<uint64_t> timer_gen{0};  // the arm whose time-out counts
  std::array<char, 16 * 1024> scratch;
  // Registered with the server's parking set (disarmed once an event of it
  // was taken); changed only by the connection's owner.
  bool in_park_ep = false;
  // The request an inline check declined (or a fiber check read), as it
  // read it, for the worker or fiber that serves it next, so that its head is read into a request once; and
  // whether its client waits to be told to send its body. Dropped on every
  // way that does not reach a worker.
  std::optional<Request> declined;
  bool declined_continue = false;
  // Where its answers are held until they commit, kept from one to the next.
  std::string reply;

  Conn(Server::Impl& s, tcp::socket socket) : srv(s), sock(std::move(socket)), timer(s.ioc) {
    beast::error_code ec;
    auto ep = sock.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address().to_string();
      client = addr;
      auto a = ep.address();
      loopback = a.is_loopback() || (a.is_v6() && a.to_v6().is_v4_mapped() &&
                                     asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback());
      remote = ep.address().is_v6() ? "[" + addr + "]:" + std::to_string(ep.port()) : addr + ":" + std::to_string(ep.port());
    }
    sock.socket().set_option(tcp::no_delay(true), ec);
    // Blocking reads and writes on workers go through TimedSocket's waits.
    sock.socket().non_blocking(true, ec);
  }

  // Under the server's lock, so that stop() never wakes a descriptor that
  // was closed and handed to another connection meanwhile.
  void close() {
    auto self = shared_from_this();
    std::lock_guard lock(srv.mu);
    sock.close();
    srv.conns.erase(self);
    if (serving) {
      serving = false;
      --srv.served;
    }
    if (refusal_pos) {
      srv.refusals.erase(*refusal_pos);
      refusal_pos.reset();
    }
    srv.resume_accepts_locked();
    if (busy) {
      busy = false;
      if (--srv.busy == 0) srv.idle_cv.notify_all();
    }
    release_locked();
    if (counted) {
      counted = false;
      auto it = srv.clients.find(client);
      if (it != srv.clients.end() && --it->second.open <= 0 && it->second.requests <= 0) srv.clients.erase(it);
    }
  }

  // Under the server's lock, from accept: false when the connection is over
  // a cap on open connections; it is then counted as a refusal.
  bool count_open_locked() {
    counted = true;
    int open = ++srv.clients[client].open;
    const auto& o = srv.options;
    bool within = (o.max_connections <= 0 || srv.served < o.max_connections - srv.refusal_room) &&
                  (o.max_connections_per_client <= 0 || open <= o.max_connections_per_client || exempt());
    if (within) {
      serving = true;
      ++srv.served;
    } else {
      refused = true;
    }
    return within;
  }

  bool exempt() const { return loopback && srv.options.loopback_exempt_from_client_caps; }

  // Takes a request slot for a request about to go to a worker: false when
  // the workers are all taken, or this client holds its share of them.
  bool admit() {
    std::lock_guard lock(srv.mu);
    if (holding) return true;
    auto& cc = srv.clients[client];
    if (srv.handling >= srv.options.max_workers) return false;
    if (cc.requests >= srv.options.max_requests_per_client && !exempt()) return false;
    ++srv.handling;
    ++cc.requests;
    holding = true;
    return true;
  }

  void release() {
    std::lock_guard lock(srv.mu);
    release_locked();
  }

  void release_locked() {
    if (!holding) return;
    holding = false;
    --srv.handling;
    auto it = srv.clients.find(client);
    if (it != srv.clients.end() && --it->second.requests <= 0 && it->second.open <= 0) srv.clients.erase(it);
  }

  // Marks the connection as holding a request (true) or waiting for one.
  void set_busy(bool b) {
    std::lock_guard lock(srv.mu);
    if (busy == b) return;
    busy = b;
    if (b) {
      ++srv.busy;
    } else if (--srv.busy == 0) {
      srv.idle_cv.notify_all();
    }
  }

  bool draining() {
    std::lock_guard lock(srv.mu);
    return srv.draining;
  }

  void arm(std::chrono::milliseconds d) {
    timed_out = false;
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this(), gen = ++timer_gen](beast::error_code ec) {
      if (ec) return;
      // A time-out that fired just as its wait ended (and was overtaken by
      // a later arm) must not cut the connection's next wait; the socket
      // may meanwhile be detached for a worker, which the lock orders.
      std::lock_guard lock(self->srv.mu);
      if (gen != self->timer_gen || self->sock.detached()) return;
      self->timed_out = true;
      beast::error_code ignored;
      self->sock.socket().cancel(ignored);
    });
  }

  // A request going to a worker leaves the reactor, so that the requests a
  // busy kept-alive client sends wake no I/O thread; it comes back before
  // the connection waits asynchronously again. Under the server's lock, as
  // stop() and a time-out reach for the socket from other threads.
  bool detach() {
    std::lock_guard lock(srv.mu);
    return sock.detach();
  }
  bool attach() {
    std::lock_guard lock(srv.mu);
    return sock.attach();
  }

  // A connection is idle until the first bytes of a request arrive; from
  // then on it counts as busy, so that a graceful stop lets a request that
  // was half sent finish instead of closing it.
  void start() {
    if (buffer.size() > 0 || head_begun) {
      set_busy(true);
      read_header(true);
      return;
    }
    // A new connection has the header time-out for its whole first header,
    // the wait for its first byte included; a kept-alive one idles longer.
    const bool fresh = first;
    first = false;
    if (!fresh) {
      // The wait is a read, tried at once: a busy client has often sent its
      // next request already, which is then read with no time-out armed and
      // no trip through the reactor; and a read waits without re-arming the
      // descriptor in the reactor as a bare wait does. The buffer is the
      // one the earlier requests were read into.
      auto space = buffer.prepare(16 * 1024);
      ssize_t n = ::recv(sock.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer.commit(static_cast<std::size_t>(n));
        set_busy(true);
        read_header(true);
        return;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return close();
      arm(srv.options.idle_timeout);
      sock.socket().async_read_some(buffer.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec,
                                                                                          std::size_t n) {
        self->buffer.commit(n);
        self->timer.cancel();
        if (ec || self->timed_out) return self->close();
        self->set_busy(true);
        self->read_header(true);
      });
      return;
    }
    arm(srv.options.header_timeout);
    sock.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->timed_out) {
        self->timer.cancel();
        return self->close();
      }
      self->set_busy(true);
      self->read_header(false);
    });
  }

  void read_header(bool arm_timer) {
    if (!std::exchange(head_begun, false)) {
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(srv.options.max_header_bytes));
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    }
    // A head already whole in the buffer is taken at once, as the read
    // below would take it, with no time-out armed for it.
    if (buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (ec != bhttp::error::need_more) return head_read(ec);
    }
    if (arm_timer) arm(srv.options.header_timeout);
    bhttp::async_read_header(sock.socket(), buffer, *parser,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->head_read(ec); });
  }

  void head_read(beast::error_code ec) {
    timer.cancel();
    if (!ec && unframed_body(*parser)) ec = bhttp::error::bad_transfer_encoding;
    if (!ec && bad_target(*parser)) ec = bhttp::error::bad_target;
    if (!ec && bad_host(*parser)) ec = bhttp::error::bad_field;
    if (ec) return refuse(ec);
    // A request without a body that its handler answers without blocking
    // is answered here: no worker, no hand-off.
    if (srv.inline_check && parser->is_done() && answer_inline()) return;
    if (!admit()) {
      declined.reset();
      return reject(unavailable_answer());
    }
    set_busy(true);
    if (!detach()) {
      declined.reset();
      return close();
    }
    if (srv.fibers && fiber_serves() && srv.fibers->submit([self = shared_from_this()] { self->serve_on_fiber(); })) {
      return;
    }
    srv.pool.submit([self = shared_from_this()] { self->serve(); });
  }

  // A request whose headers could not be read: answer what a client can act
  // on, then hang up.
  void refuse(beast::error_code ec) {
    if (timed_out || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return close();
    }
    reject(refusal(ec));
  }

  static std::string refusal(beast::error_code ec) {
    return plain_answer(ec == bhttp::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request");
  }

  // Sends a small answer and hangs up, on the I/O threads: a refusal must
  // not wait for a worker, since a full pool is one of its reasons.
  void reject(const std::string& resp) {
    auto self = shared_from_this();
    auto msg = std::make_shared<std::string>(resp);
    arm(std::chrono::seconds(5));
    asio::async_write(sock.socket(), asio::buffer(*msg), [self, msg](beast::error_code ec, std::size_t) {
      self->timer.cancel();
      if (ec || self->timed_out) return self->close();
      self->answered();
      self->linger();
    });
  }

  // A refusal whose answer has gone out may give its place up: at once when
  // an accept waits for one, else when one comes to wait.
  void answered() {
    std::lock_guard lock(srv.mu);
    if (!refused || srv.stopped) return;
    if (!srv.waiting.empty()) {
      sock.shutdown();
      return;
    }
    refusal_pos = srv.refusals.insert(srv.refusals.end(), this);
  }

  // Closes after an answer while the client may still be sending: closing
  // with unread bytes would reset the connection, and a reset can destroy
  // the answer before the client reads it. The sending side is shut, and
  // what still comes is read and dropped for a short, bounded while.
  void linger() {
    beast::error_code ec;
    sock.socket().shutdown(tcp::socket::shutdown_send, ec);
    discarded = 0;
    arm(std::chrono::seconds(2));
    discard();
  }

  void discard() {
    sock.socket().async_read_some(asio::buffer(scratch), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->discarded += n;
      if (ec || self->timed_out || self->discarded > kLingerBytes) {
        self->timer.cancel();
        return self->close();
      }
      self->discard();
    });
  }

  enum class Next { kServe, kAsync, kClosed, kRefused };
  static constexpr std::chrono::milliseconds kLinger{5};
  static constexpr std::chrono::milliseconds kBusyLinger{50};
  static constexpr std::chrono::milliseconds kFiberLinger{1000};
  std::optional<std::chrono::milliseconds> linger_for();
  static constexpr std::size_t kLingerBytes = 1 << 20;
  void serve();
  std::shared_ptr<Conn> serve_requests();
  bool resume();
  // Gives the connection back to the I/O threads, which then take the next
  // step on it; closes it when they cannot watch it again.
  template <class Step>
  void back_to_io(Step step) {
    sock.leave_fiber_loop();
    if (!attach()) {
      close();
      return;
    }
    asio::post(srv.ioc, [self = shared_from_this(), step] { step(*self); });
  }
  bool serve_one();
  Next next_request(std::chrono::milliseconds linger);
  bool fiber_serves();
  void serve_on_fiber();
  void serve_fiber_requests();
  void drop_after_throw();
  Next await_request();
  // The request the parser holds, as a handler sees it (its body aside);
  // whether the client waits to be told to send its body.
  bool fill_request(Request& req);
  bool answer_inline();
  void send_rest(std::shared_ptr<std::string> out, std::size_t sent, bool reusable);
  void answered_inline(bool reusable);
};

namespace {

// The request body, read from the connection as the handler asks for it.
// Each wait for more is bounded by the idle time-out and by the minimum
// rate; a framing fault fails the body and makes the answer a 400.
class ParserBody : public BodyReader {
 public:
  ParserBody(Conn& c, std::function<void()> on_first_read, std::function<void()> on_fail,
             std::function<void()> on_malformed)
      : c_(c),
        on_first_read_(std::move(on_first_read)),
        on_fail_(std::move(on_fail)),
        on_malformed_(std::move(on_malformed)) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (failed_) return fail(*failed_);
    if (on_first_read_) {
      started_ = Clock::now();
      on_first_read_();
      on_first_read_ = nullptr;
    }
    auto& p = *c_.parser;
    const auto& o = c_.srv.options;
    while (!p.is_done()) {
      beast::error_code ec;
      if (c_.buffer.size() > 0) {
        p.get().body().data = buf;
        p.get().body().size = n;
        p.get().body().more = true;
        std::size_t used = p.put(c_.buffer.data(), ec);
        c_.buffer.consume(used);
        std::size_t got = n - p.get().body().size;
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) return fail(malformed("reading the request body: " + ec.message()));
        if (got > 0) return got;
        if (p.is_done()) break;
        if (used > 0) continue;
        std::string_view rest(static_cast<const char*>(c_.buffer.data().data()), c_.buffer.size());
        if (p.chunked() && has_bare_lf(rest)) {
          return fail(malformed("reading the request body: bare line feed in chunk framing"));
        }
        if (rest.size() > o.max_header_bytes) return fail(malformed("reading the request body: chunk line too long"));
      }
      c_.sock.set_read_deadline(deadline());
      auto space = c_.buffer.prepare(16 * 1024);
      std::size_t k = c_.sock.read_some(space, ec);
      c_.buffer.commit(k);
      received_ += k;
      if (ec == asio::error::eof) {
        p.put_eof(ec);
        if (ec) return fail(broken("reading the request body: unexpected EOF"));
        continue;
      }
      if (ec) {
        return fail(broken(ec == asio::error::timed_out ? std::string("reading the request body: i/o timeout")
                                                        : "reading the request body: " + ec.message()));
      }
    }
    return std::size_t{0};
  }

  // Bounds every later wait by an absolute limit as well (draining).
  void limit(Clock::time_point until) { until_ = until; }
  bool failed() const { return failed_.has_value(); }
  bool started() const { return started_.has_value(); }

 private:
  // The rate counts from the first read: bytes sent before the handler
  // asked for them were waiting in the kernel, not trickling in.
  Clock::time_point deadline() const {
    const auto& o = c_.srv.options;
    auto d = Clock::now() + o.idle_timeout;
    if (o.min_body_rate > 0 && started_) {
      auto allowed = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(received_ + 1) / static_cast<double>(o.min_body_rate)));
      d = std::min(d, *started_ + o.header_timeout + allowed);
    }
    if (until_) d = std::min(d, *until_);
    return d;
  }

  Error broken(std::string message) {
    failed_ = Error(std::move(message));
    // The rest of the request is lost: this answer is the connection's last.
    if (on_fail_) on_fail_();
    return *failed_;
  }

  Error malformed(std::string message) {
    if (on_malformed_) on_malformed_();
    return broken(std::move(message));
  }

  Conn& c_;
  std::function<void()> on_first_read_;
  std::function<void()> on_fail_;
  std::function<void()> on_malformed_;
  std::optional<Error> failed_;
  std::optional<Clock::time_point> started_;
  std::optional<Clock::time_point> until_;
  uint64_t received_ = 0;
};

class Writer : public ResponseWriter {
 public:
  Writer(TimedSocket& sock, bool head, int version, bool keep_alive, std::chrono::milliseconds write_idle)
      : sock_(sock), head_(head), version_(version), keep_alive_(keep_alive), write_idle_(write_idle) {}
  // An answer made on an I/O thread: the bytes that would go out are kept
  // in out, in the same order and form, and nothing is sent.
  Writer(TimedSocket& sock, bool head, int version, bool keep_alive, std::string& out)
      : sock_(sock), head_(head), version_(version), keep_alive_(keep_alive), write_idle_(0), out_(&out) {}

  // What the writer held, as long as it is no more than a usual answer's,
  // goes back to the buffer it was lent.
  ~Writer() override {
    if (kept_ != nullptr && pending_.capacity() <= kKeptBytes) {
      pending_.clear();
      kept_->swap(pending_);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Lends the writer a buffer kept between answers (its connection's) to
  // hold an answer in until it commits, so that such an answer costs no
  // allocation, copy-in aside, of its own. Before the first write.
  void keep_buffer(std::string& kept) {
    kept_ = &kept;
    pending_.swap(kept);
    pending_.clear();
  }

  Headers& headers() override { return refused_ ? ignored_ : headers_; }
  void write_header(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool header_written() const override { return status_ != 0; }
  int status() const override { return status_ == 0 ? 200 : status_; }

  Status write(std::string_view data) override {
    if (status_ == 0) write_header(200);
    if (refused_) return fail("the request is malformed");
    if (failed_) return fail("the client is gone");
    if (data.empty()) return ok();
    if (head_ || no_body_status(status_)) return ok();
    if (!committed_) {
      pending_.append(data);
      if (pending_.size() >= kBuffer) return commit(false);
      return ok();
    }
    return send_body(data);
  }

  Status flush() override {
    if (status_ == 0) write_header(200);
    if (refused_) return fail("the request is malformed");
    if (failed_) return fail("the client is gone");
    if (!committed_) return commit(false);
    return ok();
  }

  void abort() override {
    if (refused_) return;
    if (!committed_ && !failed_) (void)commit(false);
    failed_ = true;
  }

  // Ends the response; false when the connection cannot be reused.
  bool finish() {
    if (status_ == 0) write_header(200);
    if (failed_) return false;
    if (!committed_) {
      if (!commit(true)) return false;
    } else if (chunked_) {
      if (!send_raw("0\r\n\r\n")) return false;
    }
    if (declared_ >= 0 && written_ != declared_ && !head_ && !no_body_status(status_)) return false;
    return keep_alive_ && !close_delimited_;
  }

  void must_close() { keep_alive_ = false; }

  // The request turned out malformed: unless the answer has begun, it is
  // replaced by a 400, and what the handler writes after goes nowhere.
  void refuse_request() {
    keep_alive_ = false;
    if (committed_ || refused_) return;
    refused_ = true;
    headers_ = Headers();
    headers_.set("Content-Type", "text/plain; charset=utf-8");
    headers_.set("X-Content-Type-Options", "nosniff");
    status_ = 400;
    pending_ = "Bad Request\n";
  }

 private:
  static constexpr std::size_t kBuffer = 4096;
  static constexpr std::size_t kKeptBytes = 8 * 1024;

  Status commit(bool final) {
    committed_ = true;
    bool bodiless = head_ || no_body_status(status_);
    // One pass finds the first Content-Length and any Transfer-Encoding
    // (the writer's to choose), where a look-up for each took a pass and a
    // copy of its value.
    const Headers::Field* length = nullptr;
    bool coded = false;
    for (const auto& f : headers_.fields()) {
      if (length == nullptr && iequals(f.name, "Content-Length")) {
        length = &f;
      } else if (!coded && iequals(f.name, "Transfer-Encoding")) {
        coded = true;
      }
    }
    bool has_length = length != nullptr && !length->value.empty();
    if (has_length) {
      if (auto n = declared_length(length->value)) {
        declared_ = *n;
      } else {
        headers_.del("Content-Length");
        has_length = false;
      }
    }
    if (!has_length && !no_body_status(status_)) {
      if (final && !head_) {
        headers_.set("Content-Length", std::to_string(pending_.size()));
        declared_ = static_cast<int64_t>(pending_.size());
      } else if (!bodiless) {
        if (version_ >= 11) {
          chunked_ = true;
        } else {
          close_delimited_ = true;
        }
      }
    }
    if (coded) headers_.del("Transfer-Encoding");
    // Sent from where it was held; nothing writes there after the commit.
    std::string& body = pending_;
    const std::string_view reason = status_text(status_);
    const std::string_view framing = chunked_ ? "Transfer-Encoding: chunked\r\n" : "";
    const std::string_view connection = !keep_alive_ || close_delimited_ ? "Connection: close\r\n"
                                        : version_ < 11                  ? "Connection: keep-alive\r\n"
                                                                         : "";
    // Laid out in one string sized for every field, written in place and
    // cut to what was kept: appending part by part measured each part and
    // checked the room left for it.
    std::size_t bound = 9 + 11 + 1 + reason.size() + 2 + framing.size() + connection.size() + 2 + 18;
    for (const auto& f : headers_.fields()) bound += f.name.size() + f.value.size() + 4;
    std::string head;
    head.resize(bound);
    char* p = head.data();
    p = put_bytes(p, "HTTP/1.1 ");
    p = std::to_chars(p, p + 11, status_).ptr;
    *p++ = ' ';
    p = put_bytes(p, reason);
    p = put_bytes(p, "\r\n");
    for (const auto& f : headers_.fields()) {
      if (f.name.empty() || iequals(f.name, "Connection") || !header_safe(f.name) || !header_safe(f.value)) continue;
      p = put_bytes(p, f.name);
      p = put_bytes(p, ": ");
      p = put_bytes(p, f.value);
      p = put_bytes(p, "\r\n");
    }
    p = put_bytes(p, framing);
    p = put_bytes(p, connection);
    p = put_bytes(p, "\r\n");
    if (body.empty()) {
      head.resize(static_cast<std::size_t>(p - head.data()));
      return send_raw(head) ? ok() : fail("the client is gone");
    }
    if (chunked_) {
      p = std::to_chars(p, p + 16, body.size(), 16).ptr;
      p = put_bytes(p, "\r\n");
    }
    head.resize(static_cast<std::size_t>(p - head.data()));
    written_ += static_cast<int64_t>(body.size());
    std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(body),
                                           asio::buffer(chunked_ ? "\r\n" : "", chunked_ ? 2 : 0)};
    const bool sent = send(bufs);
    // A buffer grown past a usual answer is not held for the rest of a
    // streamed body, nor kept by the connection afterwards.
    if (body.capacity() > kKeptBytes) {
      std::string().swap(body);
    } else {
      body.clear();
    }
    return sent ? ok() : fail("the client is gone");
  }

  Status send_body(std::string_view data) {
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      failed_ = true;
      return fail("response body longer than its Content-Length");
    }
    written_ += static_cast<int64_t>(data.size());
    if (!chunked_) return send_raw(data) ? ok() : fail("the client is gone");
    std::string size = fmt::format("{:x}\r\n", data.size());
    std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(data.data(), data.size()),
                                           asio::buffer("\r\n", 2)};
    return send(bufs) ? ok() : fail("the client is gone");
  }

  bool send_raw(std::string_view s) {
    std::array<asio::const_buffer, 1> bufs{asio::buffer(s.data(), s.size())};
    return send(bufs);
  }

  // Each part of the answer the client takes renews the deadline: a slow
  // reader is served, one that takes nothing for the idle limit is dropped.
  template <class Buffers>
  bool send(const Buffers& b) {
    if (out_ != nullptr) {
      for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
        asio::const_buffer c(*it);
        out_->append(static_cast<const char*>(c.data()), c.size());
      }
      return true;
    }
    beast::error_code ec;
    asio::write(sock_, b, [this](const beast::error_code& e, std::size_t) -> std::size_t {
      if (e) return 0;
      sock_.set_write_deadline(Clock::now() + write_idle_);
      return 64 * 1024;
    }, ec);
    sock_.set_write_deadline(std::nullopt);
    if (ec) failed_ = true;
    return !ec;
  }

  TimedSocket& sock_;
  Headers headers_;
  std::string pending_;
  int status_ = 0;
  bool head_;
  int version_;
  bool keep_alive_;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_delimited_ = false;
  bool failed_ = false;
  bool refused_ = false;
  std::chrono::milliseconds write_idle_;
  Headers ignored_;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string* out_ = nullptr;
  std::string* kept_ = nullptr;
};

// The body of a request that has none.
class NoBody : public BodyReader {
 public:
  Result<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }
};

// Runs a handler. One that throws is logged and answered 500 if it had not
// answered yet, and its connection is closed after it.
template <class W>
void runHandler(const Handler& handler, Request& req, W& w) {
  try {
    handler(req, w);
  } catch (const std::exception& e) {
    log::error("http handler failed", {{"err", e.what()}, {"path", req.path}});
    if (!w.header_written()) write_error(w, 500, "Internal Server Error");
    w.must_close();
  } catch (...) {
    // Of no standard type: it would end the thread serving it, and with
    // it the process, or unwind a fiber's loop.
    log::error("http handler failed", {{"err", "an exception of no standard type"}, {"path", req.path}});
    if (!w.header_written()) write_error(w, 500, "Internal Server Error");
    w.must_close();
  }
}

}  // namespace

void Conn::serve() { srv.run_from(shared_from_this()); }

// Serves the requests of this connection while they come without a wait;
// the next connection this worker serves (a parked one with a request), or
// null when the worker is done.
std::shared_ptr<Conn> Conn::serve_requests() {
  auto self = shared_from_this();
  // The worker and the request slot are given up before the connection
  // waits for anything more from the client.
  auto hand_back = [&] {
    release();
    set_busy(false);
  };
  auto back_to_reactor = [&](bool then_linger) {
    hand_back();
    if (then_linger) {
      back_to_io([](Conn& c) { c.linger(); });
    } else {
      back_to_io([](Conn& c) { c.start(); });
    }
    return srv.take_parked();
  };
  for (;;) {
    std::optional<std::chrono::milliseconds> wait;
    if (!serve_one() || !(wait = linger_for())) return back_to_reactor(true);
    if (buffer.size() == 0 && srv.park_ep >= 0) {
      hand_back();
      if (!srv.park(self, *wait)) back_to_io([](Conn& c) { c.start(); });
      return srv.take_parked();
    }
    switch (next_request(*wait)) {
      case Next::kServe:
        continue;
      case Next::kClosed:
        close();
        return srv.take_parked();
      case Next::kRefused:
        return back_to_reactor(true);
      case Next::kAsync:
        return back_to_reactor(false);
    }
  }
}

// A parked connection that has become readable, taken by a worker: reads
// its next request as the reactor would have, and takes a request slot for
// it. False when there is nothing to serve (the connection was closed or
// handed back to the reactor).
bool Conn::resume() {
  auto self = shared_from_this();
  set_busy(true);
  switch (next_request(kLinger)) {
    case Next::kServe:
      if (!admit()) {
        // Refused on the I/O threads, as a request over the caps is.
        back_to_io([](Conn& c) { c.reject(unavailable_answer()); });
        return false;
      }
      return true;
    case Next::kClosed:
      close();
      return false;
    case Next::kRefused:
      set_busy(false);
      back_to_io([](Conn& c) { c.linger(); });
      return false;
    case Next::kAsync:
      set_busy(false);
      back_to_io([](Conn& c) { c.start(); });
      return false;
  }
  return false;
}

// Whether the handler's fiber check takes the request the parser holds,
// which is kept as read for whoever serves it (see declined).
bool Conn::fiber_serves() {
  if (!declined) {
    Request req;
    declined_continue = fill_request(req);
    declined = std::move(req);
  }
  try {
    return srv.fiber_check(*declined);
  } catch (const std::exception&) {
    return false;
  }
}

// On a fiber: serves the connection's requests, and waits for each next
// one here, holding no thread (see await_request); a next request the
// check declines goes to a worker.
void Conn::serve_on_fiber() {
  auto self = shared_from_this();
  // What the handler throws is answered in serve_one; a throw from the
  // connection's own steps (an allocation that failed) ends the connection
  // alone, with its request slot given back, and the loop serves the others.
  try {
    serve_fiber_requests();
  } catch (const std::exception& e) {
    log::error("http connection on a fiber failed", {{"err", e.what()}});
    drop_after_throw();
  } catch (...) {
    log::error("http connection on a fiber failed", {{"err", "an exception of no standard type"}});
    drop_after_throw();
  }
}

void Conn::drop_after_throw() {
  release();
  set_busy(false);
  declined.reset();
  close();
}

void Conn::serve_fiber_requests() {
  auto self = shared_from_this();
  for (;;) {
    const bool reusable = serve_one() && linger_for().has_value();
    // The request slot and the busy mark go before the wait for more.
    release();
    set_busy(false);
    if (!reusable) return back_to_io([](Conn& c) { c.linger(); });
    switch (await_request()) {
      case Next::kServe:
        break;
      case Next::kClosed:
        return close();
      case Next::kRefused:
        return back_to_io([](Conn& c) { c.linger(); });
      case Next::kAsync:
        return back_to_io([](Conn& c) { c.start(); });
    }
    if (!admit()) return back_to_io([](Conn& c) { c.reject(unavailable_answer()); });
    if (!fiber_serves()) {
      // Handed to a worker from an I/O thread: the pool's submit may join
      // a worker that has just ended, which must not hold the loop.
      sock.leave_fiber_loop();
      asio::post(srv.ioc, [self] { self->srv.pool.submit([self] { self->serve(); }); });
      return;
    }
  }
}

// The next request of a connection served on a fiber: its first bytes
// within the idle time-out, or within kFiberLinger after which a quiet
// connection goes back to the I/O threads (kAsync), so that idle clients
// hold no fiber and its stack; from the first byte on the connection is
// busy, and its head must come within the header time-out.
Conn::Next Conn::await_request() {
  if (buffer.size() == 0) {
    const bool lingers = kFiberLinger < srv.options.idle_timeout;
    beast::error_code ec;
    const auto quiet = lingers ? kFiberLinger : srv.options.idle_timeout;
    sock.set_read_deadline(Clock::now() + quiet);
    // The client has just been answered: its next request is seldom there
    // yet, and a read tried first would mostly only find that out.
    sock.wait_in_kernel_before_next_read(std::chrono::duration_cast<std::chrono::milliseconds>(quiet));
    std::size_t n = sock.read_some(buffer.prepare(16 * 1024), ec);
    sock.set_read_deadline(std::nullopt);
    buffer.commit(n);
    if (ec == asio::error::timed_out && lingers) return Next::kAsync;
    if (ec) return Next::kClosed;
  }
  set_busy(true);
  Next next = next_request(srv.options.header_timeout);
  if (next == Next::kAsync) {
    // The head outlasted the header time-out.
    head_begun = false;
    return Next::kClosed;
  }
  return next;
}

// Serves c, then whatever take_parked hands this worker.
void Server::Impl::run_from(std::shared_ptr<Conn> c) {
  park_serving.fetch_add(1, std::memory_order_relaxed);
  while (c) c = c->serve_requests();
}

// A worker sent by the tick: serves what take_parked hands it.
void Server::Impl::look_at_parked() {
  park_serving.fetch_add(1, std::memory_order_relaxed);
  auto c = take_parked();
  while (c) c = c->serve_requests();
}

// Parks c, whose answer has gone out, until its next request or linger;
// false when it cannot be (stopping, or epoll refused it).
bool Server::Impl::park(const std::shared_ptr<Conn>& c, std::chrono::milliseconds linger) {
  const int fd = c->sock.native_handle();
  if (fd < 0) return false;
  bool tick = false;
  {
    // Registered under the lock that hands parked connections back: else
    // stopping (or a linger) could give c to the I/O threads between its
    // entry and its registration, and c would be watched by both.
    std::lock_guard lock(park_mu);
    if (park_closed) return false;
    const uint64_t id = ++next_park_id;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(park_ep, c->in_park_ep ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    c->in_park_ep = true;
    parked.emplace(id, Parked{c});
    park_due.emplace(Clock::now() + linger, id);
    if (!park_ticking) park_ticking = tick = true;
  }
  if (tick) asio::post(ioc, [this] { park_tick(); });
  return true;
}

// The next parked connection with a request, read and admitted, for the
// calling worker to serve; null when the worker may go (nothing is ready
// and enough workers sleep on the set, or nothing is parked, or stopping).
std::shared_ptr<Conn> Server::Impl::take_parked() {
  // The calling worker serves nothing now; it counts again once it takes a
  // connection.
  const int others = park_serving.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (park_ep < 0) return nullptr;
  // Only so many workers look without sleeping; the first look of one
  // beyond them is its sleep.
  bool look = others < park_cores;
  for (;;) {
    epoll_event ev{};
    last_look.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // A look first: under load a request is usually waiting.
    int n = look ? ::epoll_wait(park_ep, &ev, 1, 0) : 0;
    look = true;
    if (n == 0) {
      int timeout = 0;
      {
        std::lock_guard lock(park_mu);
        if (park_closed || parked.empty() || park_sleepers >= kParkSleepers) return nullptr;
        auto now = Clock::now();
        while (!park_due.empty() && !parked.contains(park_due.top().second)) park_due.pop();
        auto first = park_due.empty() ? Clock::time_point::max() : park_due.top().first;
        timeout = first <= now ? 0
                               : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(first - now).count());
        ++park_sleepers;
      }
      n = ::epoll_wait(park_ep, &ev, 1, timeout);
      std::lock_guard lock(park_mu);
      --park_sleepers;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) {
      expire_parked();
      continue;
    }
    const uint64_t id = ev.data.u64;  // copied out: the event is packed
    if (id == 0) return nullptr;      // stopping
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(park_mu);
      auto it = parked.find(id);
      // Gone: handed back at its linger, or taken by stopping.
      if (it == parked.end()) continue;
      c = std::move(it->second.conn);
      parked.erase(it);
    }
    if (c->resume()) {
      park_serving.fetch_add(1, std::memory_order_relaxed);
      return c;
    }
  }
}

// Hands the parked connections whose linger has passed back to the I/O
// threads.
void Server::Impl::expire_parked() {
  std::vector<std::shared_ptr<Conn>> due;
  {
    std::lock_guard lock(park_mu);
    auto now = Clock::now();
    while (!park_due.empty() && park_due.top().first <= now) {
      auto it = parked.find(park_due.top().second);
      park_due.pop();
      if (it == parked.end()) continue;
      ::epoll_ctl(park_ep, EPOLL_CTL_DEL, it->second.conn->sock.native_handle(), nullptr);
      it->second.conn->in_park_ep = false;
      due.push_back(std::move(it->second.conn));
      parked.erase(it);
    }
  }
  for (auto& c : due) {
    if (!c->attach()) {
      c->close();
      continue;
    }
    asio::post(ioc, [c] { c->start(); });
  }
}

// On an I/O thread, every kParkTick while connections are parked.
void Server::Impl::park_tick() {
  int sleepers = 0;
  {
    std::lock_guard lock(park_mu);
    if (park_closed || parked.empty()) {
      park_ticking = false;
      return;
    }
    sleepers = park_sleepers;
  }
  // Workers that look at the set between requests find its ready
  // connections themselves; only when none has looked for a whole tick (all
  // busy in handlers) does one more worker come to look.
  if (sleepers == 0) {
    auto looked = Clock::time_point(Clock::duration(last_look.load(std::memory_order_relaxed)));
    if (Clock::now() - looked >= kParkTick) {
      last_look.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      pool.submit([this] { look_at_parked(); });
    }
    expire_parked();
  }
  park_timer->expires_after(kParkTick);
  park_timer->async_wait([this](beast::error_code ec) {
    if (ec) {
      std::lock_guard lock(park_mu);
      park_ticking = false;
      return;
    }
    park_tick();
  });
}

// Parks no more connections, wakes the workers sleeping on the set, and
// hands over every parked connection (for the caller to close).
std::vector<std::shared_ptr<Conn>> Server::Impl::close_parking() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lock(park_mu);
  if (!park_closed && park_wake >= 0) {
    uint64_t one = 1;
    (void)!::write(park_wake, &one, sizeof one);
  }
  park_closed = true;
  for (auto& [id, p] : parked) out.push_back(std::move(p.conn));
  parked.clear();
  park_due = {};
  return out;
}

// How long a worker waits for a kept-alive client's next request. A busy
// client sends it as soon as it has read the answer, which on a loaded host
// often takes longer than a few milliseconds, and the way back through the
// reactor costs two thread hand-offs and half a dozen system calls (the
// descriptor leaves and rejoins the reactor) for each such request. So the
// worker waits longer while the server has room for it: fewer than half of
// the workers hold a request, and this client holds fewer than half of its
// share; else only briefly. None while draining: the answer was the last.
// One look under the server's lock tells both, as every request asks.
std::optional<std::chrono::milliseconds> Conn::linger_for() {
  std::lock_guard lock(srv.mu);
  const auto& o = srv.options;
  if (srv.draining) return std::nullopt;
  if (srv.handling * 2 >= o.max_workers) return kLinger;
  if (!exempt()) {
    auto it = srv.clients.find(client);
    if (it != srv.clients.end() && it->second.requests * 2 >= o.max_requests_per_client) return kLinger;
  }
  return kBusyLinger;
}

// A kept-alive client usually sends its next request right after the
// answer: the worker waits a moment for it and reads it itself, which saves
// two thread hand-offs per request; a quiet connection goes back to the I/O
// threads.
Conn::Next Conn::next_request(std::chrono::milliseconds linger) {
  if (buffer.size() == 0) {
    // The first bytes are read as the wait for them ends: one system call.
    beast::error_code ec;
    sock.set_read_deadline(Clock::now() + linger);
    sock.wait_in_kernel_before_next_read(linger);
    std::size_t n = sock.read_some(buffer.prepare(16 * 1024), ec);
    sock.set_read_deadline(std::nullopt);
    buffer.commit(n);
    if (ec == asio::error::timed_out) return Next::kAsync;
    if (ec) return Next::kClosed;
  }
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(srv.options.max_header_bytes));
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  // The rest of the head only for as long again: a head that comes slower
  // is read on by the I/O threads into the same parser, holding no worker.
  // Otherwise a client that begins requests on its kept-alive connections
  // and then trickles them holds a worker for each until the header
  // time-out, before any cap on its requests applies.
  sock.set_read_deadline(Clock::now() + linger);
  beast::error_code ec;
  bhttp::read_header(sock, buffer, *parser, ec);
  sock.set_read_deadline(std::nullopt);
  if (ec == asio::error::timed_out) {
    head_begun = true;
    return Next::kAsync;
  }
  if (!ec && unframed_body(*parser)) ec = bhttp::error::bad_transfer_encoding;
  if (!ec && bad_target(*parser)) ec = bhttp::error::bad_target;
  if (!ec && bad_host(*parser)) ec = bhttp::error::bad_field;
  if (!ec) return Next::kServe;
  if (ec == asio::error::timed_out || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return Next::kClosed;
  }
  std::string resp = refusal(ec);
  sock.set_write_deadline(Clock::now() + std::chrono::seconds(5));
  asio::write(sock, asio::buffer(resp), ec);
  sock.set_write_deadline(std::nullopt);
  return ec ? Next::kClosed : Next::kRefused;
}

bool Conn::fill_request(Request& req) {
  auto& msg = parser->get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string absolute_host;
  if (auto sep = req.target.find("://"); !req.target.empty() && req.target.front() != '/' && sep != std::string::npos) {
    // Absolute-form: its authority stands for Host, its path for the target.
    auto end = req.target.find_first_of("/?", sep + 3);
    absolute_host = req.target.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
    std::string rest = end == std::string::npos ? std::string() : req.target.substr(end);
    req.target = rest.empty() || rest.front() != '/' ? "/" + rest : rest;
  }
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  req.version = msg.version();
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())) + 1);
  for (const auto& f : msg) {
    auto n = f.name_string();
    auto v = f.value();
    req.headers.add(std::string_view(n.data(), n.size()), std::string_view(v.data(), v.size()));
  }
  if (!absolute_host.empty()) req.headers.set("Host", absolute_host);
  req.remote_address = remote;
  if (parser->chunked()) {
    req.content_length = -1;
  } else if (auto len = parser->content_length()) {
    req.content_length = static_cast<int64_t>(*len);
  }
  bool expect_continue = iequals(req.headers.get("Expect"), "100-continue") && req.version >= 11;
  if (expect_continue) req.headers.del("Expect");
  return expect_continue;
}

bool Conn::serve_one() {
  Request req;
  bool expect_continue = false;
  if (declined) {
    req = std::move(*declined);
    expect_continue = declined_continue;
    declined.reset();
  } else {
    expect_continue = fill_request(req);
  }

  bool keep_alive = parser->keep_alive() && !draining();
  Writer w(sock, req.method == "HEAD", req.version, keep_alive, srv.options.idle_timeout);
  w.keep_buffer(reply);
  // Each of these fits in the function that holds it, with no allocation.
  std::function<void()> on_first_read = [] {};
  if (expect_continue) {
    on_first_read = [this, &w] {
      // The client sends its body once told to; a handler that answers
      // without reading it sends the final answer instead.
      if (!w.header_written() && !parser->is_done()) {
        beast::error_code ec;
        sock.set_write_deadline(Clock::now() + srv.options.idle_timeout);
        asio::write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
        sock.set_write_deadline(std::nullopt);
      }
    };
  }
  ParserBody body(*this, std::move(on_first_read), [&] { w.must_close(); }, [&] { w.refuse_request(); });
  req.body = &body;

  runHandler(srv.handler, req, w);

  // A request body the handler left unread is read to its end only when
  // little of it is left, after the answer has gone out and for a short
  // while, so that the connection can carry the next request. A longer one
  // (or one the client holds back until told to continue) closes the
  // connection: reading it would hold a worker for a client's whim.
  bool reusable = !body.failed();
  bool drain = false;
  if (reusable && !parser->is_done()) {
    auto left = parser->content_length_remaining();
    bool small = !parser->chunked() && left && *left <= srv.options.max_drain_bytes;
    if ((expect_continue && !body.started()) || !small) {
      w.must_close();
    } else {
      drain = true;
    }
  }
  if (!w.finish() || !reusable) return false;
  if (drain) {
    body.limit(Clock::now() + std::chrono::seconds(1));
    char scratch[16 * 1024];
    while (!parser->is_done()) {
      auto n = body.read(scratch, sizeof scratch);
      if (!n || *n == 0) break;
    }
  }
  return parser->is_done();
}

// On an I/O thread, once the head of a request without a body is read:
// when the handler's check says it answers the request without blocking,
// answers it here and takes the connection's next step; false, with nothing
// done, when the request is for a worker. The answer is made whole, in the
// bytes a worker would send, and written without blocking.
bool Conn::answer_inline() {
  Request req;
  const bool expect_continue = fill_request(req);
  bool answers = false;
  try {
    answers = srv.inline_check(req);
  } catch (const std::exception&) {
    // The handler on a worker is asked for the answer instead.
  }
  if (!answers) {
    declined = std::move(req);
    declined_continue = expect_continue;
    return false;
  }
  NoBody none;
  req.body = &none;
  std::string out;
  bool reusable = false;
  {
    Writer w(sock, req.method == "HEAD", req.version, parser->keep_alive() && !draining(), out);
    w.keep_buffer(reply);
    runHandler(srv.handler, req, w);
    reusable = w.finish();
  }
  const int fd = sock.socket().native_handle();
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest waits for the client on the reactor.
      send_rest(std::make_shared<std::string>(std::move(out)), sent, reusable);
      return true;
    } else {
      close();
      return true;
    }
  }
  answered_inline(reusable);
  return true;
}

// Writes what an inline answer's first try left, as the client takes it:
// one that takes nothing for the idle time-out is dropped.
void Conn::send_rest(std::shared_ptr<std::string> out, std::size_t sent, bool reusable) {
  arm(srv.options.idle_timeout);
  sock.socket().async_write_some(
      asio::buffer(*out) + sent, [self = shared_from_this(), out, sent, reusable](beast::error_code ec, std::size_t n) {
        self->timer.cancel();
        if (ec || self->timed_out) return self->close();
        if (sent + n < out->size()) return self->send_rest(out, sent + n, reusable);
        self->answered_inline(reusable);
      });
}

// An inline answer has gone out: the connection waits for its next request,
// or closes when the answer was its last. A graceful stop that began while
// the request was answered passed the connection by as busy, so its answer
// was its last too.
void Conn::answered_inline(bool reusable) {
  bool stopping = false;
  {
    std::lock_guard lock(srv.mu);
    stopping = srv.draining || srv.stopped;
    if (busy) {
      busy = false;
      if (--srv.busy == 0) srv.idle_cv.notify_all();
    }
  }
  if (!reusable || stopping) return linger();
  // Not from here: a client that pipelines many requests would deepen the
  // stack by an answer each, and keep the I/O thread from other clients.
  asio::post(srv.ioc, [self = shared_from_this()] { self->start(); });
}

void Server::Impl::close_acceptors() {
  std::lock_guard lock(acceptor_mu);
  if (acceptors_closed) return;
  acceptors_closed = true;
  for (auto& a : acceptors) {
    beast::error_code ec;
    a->close(ec);
  }
}

// Under the server's lock: whether a may accept one connection now. When
// every place is taken it waits until a connection closes, and the oldest
// refusal still open is closed to make that soon; the connections beyond
// wait in the listen queue meanwhile, holding no descriptor of ours.
bool Server::Impl::reserve_place_locked(tcp::acceptor& a) {
  if (stopped) return false;
  if (options.max_connections > 0 && static_cast<int>(conns.size()) + armed >= options.max_connections) {
    waiting.push_back(&a);
    if (!refusals.empty()) {
      Conn* oldest = refusals.front();
      refusals.pop_front();
      oldest->refusal_pos.reset();
      // Its answer has gone out; it was only waiting for the client to hang
      // up. Its own handlers see the shutdown and close it.
      oldest->sock.shutdown();
    }
    return false;
  }
  ++armed;
  return true;
}

// Under the server's lock, when a connection has closed.
void Server::Impl::resume_accepts_locked() {
  if (waiting.empty() || stopped) return;
  auto resumed = std::move(waiting);
  waiting.clear();
  // Not here: accept takes the acceptors' lock, which is taken before this one.
  for (tcp::acceptor* a : resumed) asio::post(ioc, [this, a] { accept(*a); });
}

void Server::Impl::accept(tcp::acceptor& a) {
  std::lock_guard lock(acceptor_mu);
  if (acceptors_closed) return;
  {
    std::lock_guard l(mu);
    if (!reserve_place_locked(a)) return;
  }
  a.async_accept([this, &a](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      {
        std::lock_guard lock(mu);
        --armed;
      }
      if (ec == asio::error::operation_aborted) return;
      // Running out of descriptors must not end the listener.
      auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      t->async_wait([this, &a, t](beast::error_code) { accept(a); });
      return;
    }
    auto c = std::make_shared<Conn>(*this, std::move(socket));
    bool within = true;
    {
      std::lock_guard lock(mu);
      --armed;
      if (stopped) return;
      conns.insert(c);
      within = c->count_open_locked();
    }
    // Over a cap the connection is answered and closed at once, so a flood
    // of connections can use up neither descriptors nor workers.
    if (within) {
      c->start();
    } else {
      c->reject(unavailable_answer());
    }
    accept(a);
  });
}

void Server::Impl::start_threads() {
  if (!io_threads.empty()) return;
  work.emplace(ioc.get_executor());
  int n = options.io_threads < 1 ? 1 : options.io_threads;
  for (int i = 0; i < n; ++i) io_threads.emplace_back([this] { ioc.run(); });
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { stop(); }

Status Server::listen(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(errorf("listen {}: missing port in address", quote(address)));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  asio::ip::address addr = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                        : asio::ip::make_address(host, ec);
  if (ec) return fail(errorf("listen {}: invalid address", quote(address)));
  unsigned long p = 0;
  try {
    p = std::stoul(port);
  } catch (...) {
    return fail(errorf("listen {}: invalid port", quote(address)));
  }
  if (p > 65535) return fail(errorf("listen {}: invalid port", quote(address)));
  auto a = std::make_unique<tcp::acceptor>(impl_->ioc);
  tcp::endpoint ep(addr, static_cast<unsigned short>(p));
  a->open(ep.protocol(), ec);
  if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && host.empty()) a->set_option(asio::ip::v6_only(false), ec);
  if (!ec) a->bind(ep, ec);
  if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen tcp {}: {}", address, ec.message()));
  if (impl_->port == 0) impl_->port = a->local_endpoint().port();
  tcp::acceptor& listening = *a;
  {
    std::lock_guard lock(impl_->acceptor_mu);
    impl_->acceptors.push_back(std::move(a));
  }
  impl_->accept(listening);
  impl_->start_threads();
  return ok();
}

int Server::port() const { return impl_->port; }

int Server::fibers_running() const { return impl_->fibers ? impl_->fibers->running() : 0; }

bool Server::shutdown(std::chrono::milliseconds grace) {
  if (!impl_) return true;
  bool finished = true;
  // Parked connections wait for no request of theirs: they close now.
  for (auto& c : impl_->close_parking()) c->close();
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->stopped) return true;
    impl_->draining = true;
    // Connections waiting for a request (or reading one not yet handed to
    // a worker) are closed; those with a request keep it to the end.
    for (auto& c : impl_->conns) {
      if (!c->busy) c->sock.shutdown();
    }
    asio::post(impl_->ioc, [this] { impl_->close_acceptors(); });
    finished = impl_->idle_cv.wait_for(lock, grace, [&] { return impl_->busy == 0; });
  }
  stop();
  return finished;
}

void Server::stop() {
  if (!impl_) return;
  for (auto& c : impl_->close_parking()) c->close();
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Wakes handlers blocked on a client; their connections then close.
    for (auto& c : impl_->conns) c->sock.shutdown();
  }
  asio::post(impl_->ioc, [this] { impl_->close_acceptors(); });
  impl_->pool.stop();
  if (impl_->fibers) impl_->fibers->stop();
  impl_->work.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->io_threads) {
    if (t.joinable()) t.join();
  }
  impl_->io_threads.clear();
  // The posted close may not have run before the threads ended; none runs
  // now, so the listeners close here at the latest.
  impl_->close_acceptors();
  {
    std::lock_guard lock(impl_->mu);
    impl_->refusals.clear();
    impl_->waiting.clear();
    impl_->conns.clear();
  }
}

}  // namespace harbell::http
