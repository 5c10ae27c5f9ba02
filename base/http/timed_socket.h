// A TCP socket for blocking reads and writes with deadlines, the way a
// network connection with read and write deadlines behaves: each read or
// write waits at most until its deadline and then fails with a time-out.
// Internal to the HTTP layer (it pulls in Asio); one thread at a time. The
// socket must be in non-blocking mode: each operation is tried first and
// waited for (with poll) only when it would block.
//
// While a thread serves the socket with blocking calls it may be detached
// from its reactor: an edge-triggered registration would otherwise wake a
// reactor thread for every request a busy kept-alive client sends, with no
// asynchronous operation to complete. attach() hands it back for waits.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>


#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <cerrno>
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
  ~TimedSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  // The reactor's socket; closed while detached.
  asio::ip::tcp::socket& socket() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  // The descriptor, attached or not; -1 once closed.
  int native_handle() { return fd_ >= 0 ? fd_ : (socket_.is_open() ? socket_.native_handle() : -1); }
  bool detached() const { return fd_ >= 0; }

  // Takes the descriptor out of the reactor (its pending operations end
  // aborted). Blocking reads and writes go on working; asynchronous ones
  // need attach() first. False when the socket is closed.
  bool detach() {
    if (fd_ >= 0) return true;
    if (!socket_.is_open()) return false;
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    v6_ = !ec && ep.address().is_v6();
    int fd = socket_.release(ec);
    if (ec || fd < 0) return false;
    fd_ = fd;
    return true;
  }

  // Gives a detached descriptor back to the reactor. On failure the
  // descriptor is closed.
  bool attach() {
    if (fd_ < 0) return socket_.is_open();
    boost::system::error_code ec;
    int fd = fd_;
    fd_ = -1;
    socket_.assign(v6_ ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return false;
    }
    return true;
  }

  // Closes the socket, attached or not.
  void close() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void set_read_deadline(std::optional<Clock::time_point> d) { read_deadline_ = d; }
  // The next read waits for the socket to be readable before it tries: for
  // an answer just asked for, which is never there yet, a read that fails
  // first would be one system call more per exchange.
  void wait_before_next_read() { wait_first_ = true; }
  void set_write_deadline(std::optional<Clock::time_point> d) { write_deadline_ = d; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, boost::system::error_code& ec) {
    if (wait_first_) {
      wait_first_ = false;
      if (!wait(POLLIN, read_deadline_, ec)) return 0;
    }
    if (fd_ < 0) {
      for (;;) {
        std::size_t n = socket_.read_some(b, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
        if (!wait(POLLIN, read_deadline_, ec)) return 0;
      }
    }
    std::array<iovec, kMaxIov> iov;
    std::size_t count = 0, total = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && count < kMaxIov; ++it) {
      asio::mutable_buffer m(*it);
      if (m.size() == 0) continue;
      iov[count++] = iovec{m.data(), m.size()};
      total += m.size();
    }
    ec = {};
    if (total == 0) return 0;
    for (;;) {
      ssize_t n = ::readv(fd_, iov.data(), static_cast<int>(count));
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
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
    if (fd_ < 0) {
      for (;;) {
        std::size_t n = socket_.write_some(b, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
        if (!wait(POLLOUT, write_deadline_, ec)) return 0;
      }
    }
    std::array<iovec, kMaxIov> iov;
    std::size_t count = 0, total = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && count < kMaxIov; ++it) {
      asio::const_buffer c(*it);
      if (c.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(c.data()), c.size()};
      total += c.size();
    }
    ec = {};
    if (total == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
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
  void shutdown() {
    int fd = native_handle();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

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
      pollfd p{native_handle(), events, 0};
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

  static constexpr std::size_t kMaxIov = 16;

  asio::ip::tcp::socket socket_;
  int fd_ = -1;  // the descriptor while detached
  bool v6_ = false;
  bool wait_first_ = false;
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
};

}  // namespace harbell::http::detail
