// A TCP socket for blocking reads and writes with deadlines, the way a
// network connection with read and write deadlines behaves: each read or
// write waits at most until its deadline and then fails with a time-out.
// Internal to the HTTP layer (it pulls in Asio); one thread at a time. Each
// read and write is tried without blocking first and waited for (with poll,
// or on a fiber by yielding to its loop) only when it would block, whatever
// the descriptor's own mode; a read asked to wait in the kernel instead
// (wait_in_kernel_before_next_read) leaves the descriptor blocking with a
// receive time-out, which the reactor undoes when it takes the socket back;
// on a fiber it waits as any other read.
//
// While a thread serves the socket with blocking calls it may be detached
// from its reactor: an edge-triggered registration would otherwise wake a
// reactor thread for every request a busy kept-alive client sends, with no
// asynchronous operation to complete. attach() hands it back for waits.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>


#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/http/fiber.h"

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
    // Asio makes the descriptor non-blocking again for its first operation.
    blocking_ = false;
    return true;
  }

  // For a socket whose waits go elsewhere than this fiber's loop from now on
  // (the reactor's, a worker's poll, another loop): drops its registration
  // with this loop, which would report its events to no one.
  void leave_fiber_loop() { leave_loop(kept_); }
  // The loop whose epoll holds the descriptor (see fiber_loop_id), or 0.
  uint64_t fiber_loop() const { return kept_.loop; }

  // Closes the socket, attached or not.
  void close() {
    kept_ = {};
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
  // The next read waits for data in the kernel, for at most limit (0: no
  // limit) and then fails with a time-out, where waiting in poll() and then
  // reading would take two system calls for every wait that ends in data.
  // limit bounds that wait in place of the read deadline, which still
  // bounds it where the kernel cannot wait so (the wait then goes through
  // poll) and bounds every later wait of the read as before.
  void wait_in_kernel_before_next_read(std::chrono::milliseconds limit) { kernel_wait_ = limit; }
  void set_write_deadline(std::optional<Clock::time_point> d) { write_deadline_ = d; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, boost::system::error_code& ec) {
    std::optional<std::chrono::milliseconds> in_kernel;
    in_kernel.swap(kernel_wait_);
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
    const int fd = native_handle();
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    if (in_kernel) {
      // A fiber never waits in the kernel: that would hold its loop's thread.
      if (!on_fiber() && kernel_wait_ready(*in_kernel)) {
        ssize_t n;
        do {
          n = ::recvmsg(fd, &msg, 0);
        } while (n < 0 && errno == EINTR && kernel_limit_.count() == 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ec = asio::error::timed_out;
          return 0;
        }
        if (errno != EINTR) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
        // Interrupted: the rest of the wait goes through poll.
      }
      auto d = in_kernel->count() > 0 ? std::optional(Clock::now() + *in_kernel) : std::nullopt;
      if (read_deadline_ && (!d || *read_deadline_ < *d)) d = read_deadline_;
      if (!wait(POLLIN, d, ec)) return 0;
    }
    for (;;) {
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n > 0) {
        moved_through_socket(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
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
    const int fd = native_handle();
    for (;;) {
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        moved_through_socket(static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
      }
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
  // Leaves the descriptor blocking with a receive time-out of limit; false
  // where it cannot be (the caller then waits in poll). Each is changed only
  // when it differs from what was set last.
  bool kernel_wait_ready(std::chrono::milliseconds limit) {
    const int fd = native_handle();
    if (fd < 0) return false;
    if (!blocking_) {
      int off = 0;
      if (::ioctl(fd, FIONBIO, &off) != 0) return false;
      blocking_ = true;
    }
    if (!kernel_limit_set_ || kernel_limit_ != limit) {
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
      kernel_limit_ = limit;
      kernel_limit_set_ = true;
    }
    return true;
  }

  // Waits until the socket is ready for events or the deadline passes; on
  // a fiber the wait yields to its loop.
  bool wait(short events, const std::optional<Clock::time_point>& deadline, boost::system::error_code& ec) {
    int r = wait_fd(native_handle(), events, deadline, &kept_);
    if (r > 0) return true;
    if (r == 0) {
      ec = asio::error::timed_out;
      return false;
    }
    ec = boost::system::error_code(errno, boost::system::system_category());
    return false;
  }

  static constexpr std::size_t kMaxIov = 16;

  asio::ip::tcp::socket socket_;
  int fd_ = -1;  // the descriptor while detached
  bool v6_ = false;
  std::optional<std::chrono::milliseconds> kernel_wait_;
  // The descriptor's mode and receive time-out as this class left them.
  bool blocking_ = false;
  bool kernel_limit_set_ = false;
  std::chrono::milliseconds kernel_limit_{0};
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
  // The descriptor's registration with a fiber loop's epoll.
  KeptRegistration kept_;
};

}  // namespace harbell::http::detail
