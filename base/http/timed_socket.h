// A TCP socket for blocking reads and writes with deadlines, the way a
// network connection with read and write deadlines behaves: each read or
// write waits at most until its deadline and then fails with a time-out.
// Internal to the HTTP layer (it pulls in Asio); one thread at a time. The
// socket must be in non-blocking mode: each operation is tried first and
// waited for (with poll) only when it would block.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>

namespace harbell::http::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class TimedSocket {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;

  explicit TimedSocket(asio::ip::tcp::socket s) : socket_(std::move(s)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& socket() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  void set_read_deadline(std::optional<Clock::time_point> d) { read_deadline_ = d; }
  void set_write_deadline(std::optional<Clock::time_point> d) { write_deadline_ = d; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, boost::system::error_code& ec) {
    for (;;) {
      std::size_t n = socket_.read_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait(POLLIN, read_deadline_, ec)) return 0;
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b) {
    boost::system::error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b, boost::system::error_code& ec) {
    for (;;) {
      std::size_t n = socket_.write_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait(POLLOUT, write_deadline_, ec)) return 0;
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b) {
    boost::system::error_code ec;
    std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Wakes a blocked read or write from another thread (it then fails).
  void shutdown() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

 private:
  // Waits until the socket is ready for events or the deadline passes.
  bool wait(short events, const std::optional<Clock::time_point>& deadline, boost::system::error_code& ec) {
    for (;;) {
      int ms = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) {
          ec = asio::error::timed_out;
          return false;
        }
        ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      pollfd p{socket_.native_handle(), events, 0};
      int r = ::poll(&p, 1, ms);
      if (r > 0) return true;
      if (r == 0) {
        ec = asio::error::timed_out;
        return false;
      }
      if (errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  asio::ip::tcp::socket socket_;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
};

}  // namespace harbell::http::detail
