/*
 * Turns SIGHUP into bytes on pipes that callers can poll. Open claims a free slot in a fixed table
 * and publishes the pipe's write end there, the handler walks that table without taking the lock,
 * and Drain empties the read end. The handler goes in with the first open pipe, and the earlier
 * disposition returns when the last one is destroyed.
 */
#include "src/config/sighup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "src/base/files.h"

namespace harbell::config {
namespace {

constexpr int kSlots = 8;
std::atomic<int> g_write_fds[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};

std::mutex g_mu;  // guards the fields below and slot assignment
int g_open = 0;
struct sigaction g_previous;

void onSighup(int) {
  // write can change errno, and the handler may interrupt code that is about to read it, so the
  // value is put back on exit.
  int saved = errno;
  for (auto& slot : g_write_fds) {
    int fd = slot.load(std::memory_order_acquire);
    if (fd >= 0) {
      char b = 'h';
      // A full pipe already holds a pending signal; nothing is lost.
      (void)!::write(fd, &b, 1);
    }
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<SighupPipe>> SighupPipe::Open() {
  std::lock_guard lock(g_mu);
  int slot = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_write_fds[i].load() < 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return fail("SIGHUP: too many listeners");
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return fail(os_error("pipe2", "SIGHUP", errno));
  // Saving the disposition again for a second pipe would overwrite g_previous with onSighup
  // itself, and the destructor could not restore the original.
  if (g_open == 0) {
    struct sigaction sa {};
    sa.sa_handler = onSighup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(SIGHUP, &sa, &g_previous) != 0) {
      int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return fail(os_error("sigaction", "SIGHUP", e));
    }
  }
  ++g_open;
  g_write_fds[slot].store(fds[1], std::memory_order_release);
  return std::unique_ptr<SighupPipe>(new SighupPipe(fds[0], fds[1], slot));
}

SighupPipe::~SighupPipe() {
  std::lock_guard lock(g_mu);
  g_write_fds[slot_].store(-1, std::memory_order_release);
  if (--g_open == 0) ::sigaction(SIGHUP, &g_previous, nullptr);
  ::close(write_fd_);
  ::close(read_fd_);
}

bool SighupPipe::Drain() {
  bool any = false;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace harbell::config
