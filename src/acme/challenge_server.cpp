/*
 * Serves HTTP on one background thread that runs an io_context. The server accepts connections and
 * keeps each as a session in a set; a session reads a request, asks the server's handler for the
 * answer, writes it and reads again, until an error or a missing keep-alive makes it close and
 * leave the set. Shutdown posts its work to the I/O thread and waits for the set to empty, while
 * mu_ guards the set between the two threads. The server must outlive its sessions, which hold a
 * plain pointer to it.
 */
#include "src/acme/challenge_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>
#include <thread>

namespace harbell::acme {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class Server;

// Each pending read or write holds a shared_ptr to the session, so the buffers and messages it
// uses stay alive after the server's set has dropped it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Server* server) : socket_(std::move(s)), server_(server) {}
  void start() { read(); }
  // Errors are ignored because the peer may already be gone. Closing cancels a pending read or
  // write, whose handler then removes the session.
  void close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  bool busy() const { return busy_; }

 private:
  void read();
  void respond();

  tcp::socket socket_;
  Server* server_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  // True from the end of a read until the answer is written; Shutdown closes idle sessions at once
  // and lets busy ones finish.
  bool busy_ = false;
};

class Server : public ChallengeServer {
 public:
  Server(Handler h, log::Logger logger) : handler_(std::move(h)), logger_(std::move(logger)), acceptor_(ioc_) {}
  ~Server() override { stopNow(); }

  Status listen(const std::string& host, int port) {
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail(errorf("invalid address {}: {}", host, ec.message()));
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    // Each step runs only while ec is clear, so the message below tells of the first failure.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error(fmt::format("listen tcp {}:{}: {}", host, port, ec.message())));
    // Read back from the socket, so that port 0 reports the port the system chose.
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, since run() returns at once when it has no work.
    accept();
    thread_ = std::thread([this] {
      // An exception leaving a thread function would end the process.
      try {
        ioc_.run();
      } catch (const std::exception& e) {
        logger_.error("ACME HTTP server error", {{"error", std::string(e.what())}});
      }
    });
    return ok();
  }

  Status Shutdown(const Context& ctx) override {
    // Runs on the I/O thread, where sessions are added and change their busy state. Closing one
    // does not erase it here: its handler runs later, so the loop's iterator stays valid.
    asio::post(ioc_, [this] {
      stopping_ = true;
      beast::error_code ec;
      acceptor_.close(ec);
      for (auto& s : sessions_) {
        if (!s->busy()) s->close();
      }
    });
    Status result = ok();
    for (;;) {
      {
        std::lock_guard l(mu_);
        // An empty set alone proves nothing before the posted work has run, hence the test of
        // stopping_.
        if (sessions_.empty() && stopping_) break;
      }
      if (auto st = ctx.Err(); !st) {
        result = st;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopNow();
    return result;
  }

  int Port() const override { return port_; }

  // Called on the I/O thread.
  HTTPAnswer handle(const std::string& host, const std::string& path) {
    if (!starts_with(path, kChallengePrefix)) return {404, "404 page not found\n"};
    return handler_(host, path);
  }
  void remove(const std::shared_ptr<Session>& s) {
    std::lock_guard l(mu_);
    sessions_.erase(s);
  }
  bool stopping() const { return stopping_; }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec != asio::error::operation_aborted && !stopping_) {
          logger_.error("ACME HTTP server error", {{"error", ec.message()}});
        }
        return;
      }
      auto s = std::make_shared<Session>(std::move(socket), this);
      {
        std::lock_guard l(mu_);
        sessions_.insert(s);
      }
      s->start();
      accept();
    });
  }
  void stopNow() {
    // Shutdown and the destructor both come here; the second call does nothing. After a failed
    // listen there is no thread to join.
    std::call_once(stopped_, [this] {
      asio::post(ioc_, [this] {
        beast::error_code ec;
        acceptor_.close(ec);
        std::lock_guard l(mu_);
        for (auto& s : sessions_) s->close();
      });
      ioc_.stop();
      // Joined before the set is cleared and members are destroyed, because handlers on that
      // thread use them.
      if (thread_.joinable()) thread_.join();
      std::lock_guard l(mu_);
      sessions_.clear();
    });
  }

  Handler handler_;
  log::Logger logger_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::set<std::shared_ptr<Session>> sessions_;
  std::atomic<bool> stopping_{false};
  std::once_flag stopped_;
  int port_ = 0;
};

void Session::read() {
  // The request is reset but buffer_ is kept: it may already hold the start of the next request on
  // this connection.
  req_ = {};
  busy_ = false;
  http::async_read(socket_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->close();
      self->server_->remove(self);
      return;
    }
    self->respond();
  });
}

void Session::respond() {
  busy_ = true;
  std::string target(req_.target());
  // "/x?y=1" gives "/x"; without a question mark, find returns npos and the whole target is kept.
  std::string path = target.substr(0, target.find('?'));
  HTTPAnswer a = server_->handle(std::string(req_[http::field::host]), path);
  res_ = http::response<http::string_body>(static_cast<http::status>(a.status), req_.version());
  res_.set(http::field::content_type, "text/plain; charset=utf-8");
  res_.set("X-Content-Type-Options", "nosniff");
  res_.body() = std::move(a.body);
  // Once stopping, the connection closes after this answer, which lets Shutdown's wait end.
  res_.keep_alive(req_.keep_alive() && !server_->stopping());
  res_.prepare_payload();
  // res_ is a member because the write uses it until the handler runs.
  http::async_write(socket_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec || !self->res_.keep_alive()) {
      self->close();
      self->server_->remove(self);
      return;
    }
    self->read();
  });
}

}  // namespace

Result<std::unique_ptr<ChallengeServer>> ChallengeServer::Start(const std::string& host, int port, Handler handler,
                                                               log::Logger logger) {
  auto s = std::make_unique<Server>(std::move(handler), std::move(logger));
  // On failure the half-started server is destroyed here and its destructor cleans up.
  HB_TRY(s->listen(host, port));
  return std::unique_ptr<ChallengeServer>(std::move(s));
}

}  // namespace harbell::acme
