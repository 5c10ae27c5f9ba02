// Stackful fibers on a few event-loop threads, so that blocking socket code
// (a request's handler chain, the reverse proxy, the outbound transport)
// runs unchanged while its waits yield to the loop instead of sleeping a
// thread each. A fiber is started on one loop and never leaves its thread,
// so thread-local values stay put under a running function; those a fiber
// must keep across its waits are named with KeptPerFiber.
//
// wait_fd is the one socket wait of the HTTP layer: on a fiber it yields to
// the loop until the descriptor is ready or the deadline passes, elsewhere
// it polls. Calls that may hold a thread for long without a descriptor to
// wait on (name resolution) go through off_loop.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HARBELL_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARBELL_FIBER_ASAN 1
#endif
#endif

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace harbell::http {

// Registers a thread_local variable whose value each fiber keeps for
// itself: the loop swaps a fiber's copy in when it resumes the fiber and
// out when the fiber yields, so a scope that sets the variable, waits, and
// restores it sees its own value throughout, whichever fibers ran between.
// A new fiber starts with the value the variable had at registration. At
// namespace scope only (registered before any fiber runs); address gives
// the calling thread's variable.
template <class T>
class KeptPerFiber {
 public:
  explicit KeptPerFiber(void* (*address)());
};

namespace detail {

using FiberClock = std::chrono::steady_clock;

void keep_per_fiber(void* (*address)(), std::size_t size);

// Whether the calling code runs on a fiber.
bool on_fiber();
// The number of the loop the calling fiber runs on; 0 off a fiber.
uint64_t fiber_loop_id();

// A descriptor's registration with the epoll of the loop that last waited
// on it, kept by the descriptor's owner across its waits (edge-triggered,
// both directions), so that a wait costs no system call of its own. It goes
// when the descriptor closes; leave_loop takes it out before.
struct KeptRegistration {
  uint64_t loop = 0;  // 0: none
  int ep = -1;
  int fd = -1;
};

// Waits until fd is ready for events (POLLIN, POLLOUT) or the deadline
// passes: 1 when ready (an error or hang-up counts as ready, as with poll),
// 0 at the deadline, -1 on failure with errno set. With kept, the wait may
// also end when the descriptor was reported ready since the last one: the
// caller tries its operation again and waits again when it would block.
// Without, the descriptor is armed for this one wait.
int wait_fd(int fd, short events, const std::optional<FiberClock::time_point>& deadline,
            KeptRegistration* kept = nullptr);
// On the loop that holds it, takes a kept registration out of its epoll,
// for a descriptor whose waits go elsewhere from now on.
void leave_loop(KeptRegistration& kept);
// Counts bytes a fiber moved through a socket without waiting: after about
// 256 KiB, or a millisecond (looked at every few calls), it lets the others
// ready on its loop run first, so that a fast transfer does not hold the loop. Off a fiber,
// nothing.
void moved_through_socket(std::size_t bytes);

// Runs fn on a thread of its own while the calling fiber waits for its end
// (the loop serves other fibers meanwhile), and throws what fn throws; off
// a fiber, runs it in place.
void run_off_loop(const std::function<void()>& fn);

template <class F>
auto off_loop(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (!on_fiber()) return fn();
  if constexpr (std::is_void_v<R>) {
    run_off_loop([&] { fn(); });
  } else {
    std::optional<R> result;
    run_off_loop([&] { result.emplace(fn()); });
    return std::move(*result);
  }
}

// Event-loop threads that run jobs as fibers. Thread-safe.
class FiberLoops {
 public:
  // threads loops (at least one), each fiber with a stack of stack_bytes
  // (reserved, committed as it is touched) below a guard page.
  explicit FiberLoops(int threads, std::size_t stack_bytes = kDefaultStack);
  ~FiberLoops();
  FiberLoops(const FiberLoops&) = delete;
  FiberLoops& operator=(const FiberLoops&) = delete;

  // Runs job as a fiber on one of the loops; false, with job dropped, once
  // stopping. A job that throws is logged and ends as if it had returned.
  bool submit(std::function<void()> job);
  // Takes no more jobs, waits until every fiber has ended, and joins the
  // loops. Not from a fiber.
  void stop();
  // Fibers started and not yet ended.
  int running() const;

#ifdef HARBELL_FIBER_ASAN
  // Unoptimised code with redzones takes several times the frames.
  static constexpr std::size_t kDefaultStack = 4 << 20;
#else
  static constexpr std::size_t kDefaultStack = 512 << 10;
#endif

  struct Loop;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
};

}  // namespace detail

template <class T>
KeptPerFiber<T>::KeptPerFiber(void* (*address)()) {
  static_assert(std::is_trivially_copyable_v<T>, "a fiber's copy is swapped byte for byte");
  detail::keep_per_fiber(address, sizeof(T));
}

}  // namespace harbell::http
