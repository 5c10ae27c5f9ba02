// An HTTP/1.1 server: connections are accepted and their request headers
// read on a few I/O threads (with a header-read and an idle time-out), and
// each request is then handed to a worker thread that runs the handler with
// blocking body reads and writes, so a handler may stream without holding a
// body in memory and may block on upstreams without stalling other clients.
// A request without a body that its handler says it answers without
// blocking (answering_inline) is answered on the I/O thread instead, with
// no hand-off.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/message.h"

namespace harbell::http {

// One request as a handler sees it. Owned by the server for the duration of
// the handler call; the body may be read only from the handler's thread.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // raw (not decoded) path part of target
  std::string query;   // raw query, without "?"
  int version = 11;    // 10 or 11
  Headers headers;
  std::string remote_address;  // "ip:port" of the peer
  // Content-Length, or -1 when the body is chunked; 0 without a body.
  int64_t content_length = 0;
  BodyReader* body = nullptr;  // never null while a handler runs
  // Values of the mux pattern's wildcards, percent-decoded.
  std::map<std::string, std::string, std::less<>> path_values;

  std::string path_value(std::string_view name) const;
  // The first value of a query parameter (decoded), or empty.
  std::string query_value(std::string_view name) const;
};

// How a handler answers. Header set first, then write_header (or the first
// write, which means 200), then the body. Without a Content-Length header a
// body is sent chunked, except that a handler finishing within the first few
// kilobytes gets a Content-Length computed for it. Writes block until the
// client takes the bytes, and fail once it has taken none for the server's
// idle time-out.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& headers() = 0;
  // Only the first call counts.
  virtual void write_header(int status) = 0;
  // Fails once the client is gone; a handler should then stop.
  virtual Status write(std::string_view data) = 0;
  // Sends what is buffered now (headers included).
  virtual Status flush() = 0;
  // Ends the response as broken (a body that failed half-way): the client
  // sees the connection close before the body ends.
  virtual void abort() = 0;
  virtual bool header_written() const = 0;
  virtual int status() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Whether a handler answers a request without blocking. Asked on an I/O
// thread once the head of a request without a body is read, before the
// handler is called: it must itself not block, and may say true only when
// the handler will neither wait (on an upstream, a lock held for long, a
// file that may stall) nor write more than a small answer, since the
// answer is then made on that I/O thread and held whole until it returns.
using InlineCheck = std::function<bool(const Request&)>;

// The handler, carrying check: a server given it answers the requests check
// says so for on the I/O thread that read them, written without blocking
// (the rest of an answer the socket does not take at once waits for the
// client on the reactor), rather than handing each to a worker thread.
// Others go to a worker as ever.
Handler answering_inline(Handler handler, InlineCheck check);
// The check a handler was made with by answering_inline, or null: for a
// wrapper of a handler to keep it.
const InlineCheck* inline_check_of(const Handler& handler);

// Whether a request may be served on a fiber (see fiber.h): asked on an I/O
// thread once the head of a request is read, and on the fiber for each next
// request of a connection it serves; it must itself not block, and may say
// true only when the handler waits on nothing but sockets of this HTTP
// layer (the client's and its upstreams' through Transport) and computes
// little: no lock held for long, no file that may stall, no wait for
// another request's work, since the fiber's loop serves other connections
// on the same thread meanwhile. Thread-local values the handler keeps across
// such a wait must be kept per fiber (KeptPerFiber). Others go to a worker.
using FiberCheck = std::function<bool(const Request&)>;

// The handler, carrying check: a server given it serves the requests check
// says so for on fibers of a few event-loop threads, waiting for a
// connection's next request there as well (for up to a second, then on the
// I/O threads), rather than holding a worker thread for each connection. A check made with answering_inline, inside
// or around, is kept.
Handler serving_on_fibers(Handler handler, FiberCheck check);
// The check a handler was made with by serving_on_fibers, or null.
const FiberCheck* fiber_check_of(const Handler& handler);

// The plain-text error answer: message, line feed, text/plain and nosniff.
void write_error(ResponseWriter& w, int status, std::string_view message);

// The reason phrase of a status ("Not Found"), empty for unknown codes.
std::string_view status_text(int status);

struct ServerOptions {
  // I/O threads that accept and read request headers.
  int io_threads = 2;
  // Longest time from the first byte of a request (or from accepting the
  // connection) to the end of its headers; a slow client is disconnected.
  std::chrono::milliseconds header_timeout{10'000};
  // Longest wait on a kept-alive connection for the next request, for any
  // single part of a request body, and for the client to take any part of
  // an answer.
  std::chrono::milliseconds idle_timeout{120'000};
  // Request headers larger than this are refused with 431.
  std::size_t max_header_bytes = 64 * 1024;
  // Workers that run handlers. A request that would need one more is
  // answered 503 at once instead of waiting for one to come free.
  int max_workers = 512;
  // Requests of one client address being handled at once; beyond it 503.
  // 0: half the workers, so that one address cannot take them all.
  int max_requests_per_client = 0;
  // Open connections, idle ones included, in all and per client address; a
  // connection beyond either is answered 503 and closed. max_connections
  // bounds the descriptors the server holds for connections, refusals
  // still closing included: a 64th of it (1 to 64) is kept for refusals,
  // and when every place is taken further connections wait in the listen
  // queue until one closes. 0: no limit.
  int max_connections = 4096;
  int max_connections_per_client = 1024;
  // Whether loopback peers (127.0.0.0/8, ::1) are exempt from the two
  // per-client caps above; the caps in all still hold for them. For a
  // listener whose one client is a proxy on the same host, which sends
  // every request from one loopback address, a per-client share would only
  // refuse that client at a fraction of the workers.
  bool loopback_exempt_from_client_caps = false;
  // A request body must arrive at this average rate (bytes per second),
  // counted from the handler's first read after a grace of header_timeout,
  // so that a body trickling in cannot hold a worker. 0: no minimum.
  std::size_t min_body_rate = 1024;
  // The part of a request body that a handler left unread and that is read
  // (within a second) so the connection can carry the next request; a
  // longer rest closes the connection after the answer.
  std::size_t max_drain_bytes = 64 * 1024;
  // Whether a worker that has answered a kept-alive connection goes on
  // with whichever parked connection has a request (a few workers serve
  // many busy connections, one request after another), rather than waiting
  // on its own connection alone. Best for handlers that compute; handlers
  // that mostly wait on a peer of their own (a proxy waiting on its
  // upstream) overlap those waits better with a worker per connection.
  bool park_kept_alive = true;
};

// Listens and serves until stop(). Thread-safe.
class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" ("127.0.0.1:0" picks a free port; "[::1]:80" for
  // IPv6; ":8080" for every address) and starts serving at once.
  Status listen(std::string_view address);
  // The bound port of the first listener.
  int port() const;
  // Connections being served on fibers, each holding a fiber and its stack
  // (see serving_on_fibers); 0 without a fiber check.
  int fibers_running() const;
  // Stops accepting, closes every connection and waits for handlers.
  void stop();
  // Stops accepting and closes idle connections, lets the requests being
  // served finish (their answers close their connections) for up to grace,
  // then stops. False when requests were still running at the limit.
  bool shutdown(std::chrono::milliseconds grace);

  struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace harbell::http
