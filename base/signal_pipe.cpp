#include "base/signal_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "base/files.h"

namespace harbell {
namespace {

constexpr int kSlots = 8;
// The signals a pipe can stand for, by table row.
constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM};
constexpr int kRows = 3;

std::atomic<int> g_write_fds[kRows][kSlots] = {{-1, -1, -1, -1, -1, -1, -1, -1},
                                               {-1, -1, -1, -1, -1, -1, -1, -1},
                                               {-1, -1, -1, -1, -1, -1, -1, -1}};

std::mutex g_mu;  // guards the two below and slot assignment
int g_open[kRows] = {0, 0, 0};
struct sigaction g_previous[kRows];

int rowOf(int signo) {
  for (int i = 0; i < kRows; ++i) {
    if (kSignals[i] == signo) return i;
  }
  return -1;
}

void onSignal(int signo) {
  int saved = errno;
  int row = rowOf(signo);
  if (row < 0) return;
  for (auto& slot : g_write_fds[row]) {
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

Result<std::unique_ptr<SignalPipe>> SignalPipe::open(int signo) {
  int row = rowOf(signo);
  std::string name = signo == SIGHUP ? "SIGHUP" : signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : std::to_string(signo);
  if (row < 0) return fail(name + ": not a signal a pipe can take");
  std::lock_guard lock(g_mu);
  int slot = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_write_fds[row][i].load() < 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return fail(name + ": too many listeners");
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return fail(os_error("pipe2", name, errno));
  if (g_open[row] == 0) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(signo, &sa, &g_previous[row]) != 0) {
      int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return fail(os_error("sigaction", name, e));
    }
  }
  ++g_open[row];
  g_write_fds[row][slot].store(fds[1], std::memory_order_release);
  return std::unique_ptr<SignalPipe>(new SignalPipe(signo, fds[0], fds[1], slot));
}

SignalPipe::~SignalPipe() {
  std::lock_guard lock(g_mu);
  int row = rowOf(signo_);
  g_write_fds[row][slot_].store(-1, std::memory_order_release);
  if (--g_open[row] == 0) ::sigaction(signo_, &g_previous[row], nullptr);
  ::close(write_fd_);
  ::close(read_fd_);
}

bool SignalPipe::drain() {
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

bool SignalPipe::wait(std::stop_token stop) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return false;
  bool got = false;
  {
    // Unregistered before wake is closed, so the callback never writes to
    // a descriptor that was reused meanwhile.
    std::stop_callback cb(stop, [wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    while (!got && !stop.stop_requested()) {
      struct pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && (fds[0].revents & POLLIN)) got = drain();
    }
  }
  ::close(wake);
  return got;
}

std::stop_token stopOnTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  static std::stop_source stop;
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    stop.request_stop();
  }).detach();
  return stop.get_token();
}

}  // namespace harbell
