#include "base/http/fiber.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"

#ifdef HARBELL_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if !defined(__x86_64__)
#error "the fiber switch is written for x86-64"
#endif

// Saves the callee-saved registers and the floating-point control words on
// the current stack, stores its pointer in *save and continues on next, a
// stack saved the same way. A new fiber's stack is laid out as if saved,
// with harbell_fiber_entry to return to: it calls r13(r12) on an aligned
// stack, and r13 never returns.
extern "C" void harbell_fiber_switch(void** save, void* next);
extern "C" void harbell_fiber_entry();

asm(R"(
  .pushsection .text
  .globl harbell_fiber_switch
  .type harbell_fiber_switch,@function
  .p2align 4
harbell_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $16, %rsp
  stmxcsr 8(%rsp)
  fnstcw (%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr 8(%rsp)
  fldcw (%rsp)
  addq $16, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size harbell_fiber_switch, .-harbell_fiber_switch
  .globl harbell_fiber_entry
  .type harbell_fiber_entry,@function
  .p2align 4
harbell_fiber_entry:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size harbell_fiber_entry, .-harbell_fiber_entry
  .popsection
)");

namespace harbell::http::detail {

namespace {

// The variables kept per fiber, registered during static initialisation
// (constant-initialised here, so a registration from another unit's
// initialiser finds them ready).
constexpr std::size_t kLocalBytes = 256;
constexpr std::size_t kMaxLocal = 64;
struct LocalSlot {
  void* (*address)();
  std::size_t size;
  std::size_t offset;
  std::array<unsigned char, kMaxLocal> initial;
};
constexpr int kMaxLocals = 16;
LocalSlot g_locals[kMaxLocals];
int g_local_count = 0;
std::size_t g_local_used = 0;

}  // namespace

void keep_per_fiber(void* (*address)(), std::size_t size) {
  // A registration that does not fit is a fault of the build, caught by
  // the first start of any program that links it.
  std::size_t offset = (g_local_used + 15) & ~std::size_t{15};
  if (g_local_count >= kMaxLocals || size > kMaxLocal || offset + size > kLocalBytes) std::abort();
  LocalSlot& s = g_locals[g_local_count++];
  s.address = address;
  s.size = size;
  s.offset = offset;
  std::memcpy(s.initial.data(), address(), size);
  g_local_used = offset + size;
}

namespace {

// The C++ runtime's record of the exceptions being handled (the stack of
// caught ones, whose end of catch frees the top one) and of those in
// flight, which it keeps per thread. A fiber that waits inside a catch, or
// in a destructor its throw unwinds, must find its own on resuming: with one
// record per thread, another fiber's catch would end (and free) its
// exception. This is libstdc++'s layout of __cxa_eh_globals on x86-64.
struct ExceptionsBeingHandled {
  void* caught;
  unsigned int uncaught;
};
const KeptPerFiber<ExceptionsBeingHandled> kKeptExceptions([]() -> void* { return abi::__cxa_get_globals(); });

}  // namespace

struct Fiber {
  FiberLoops::Loop* loop = nullptr;
  void* sp = nullptr;
  void* map = nullptr;  // the guard page and the stack
  std::size_t map_bytes = 0;
  char* stack_lo = nullptr;
  std::size_t stack_bytes = 0;
  std::function<void()> job;
  bool done = false;
  // While it waits on a descriptor: which one, for which events, and
  // whether the descriptor stays registered afterwards (kept) or was armed
  // for this one wait.
  bool waiting = false;
  bool kept = false;
  int fd = -1;
  uint32_t want = 0;
  uint32_t woke = 0;  // the events that ended the wait; 0 at the deadline
  // Its wait's deadline, and where it stands in its loop's heap of them.
  FiberClock::time_point deadline;
  std::size_t heap_at = kNotInHeap;
  static constexpr std::size_t kNotInHeap = ~std::size_t{0};
  // What it has moved through sockets, in how many calls, without a wait
  // since it was resumed.
  std::size_t moved = 0;
  unsigned moves = 0;
  void* fake_stack = nullptr;
  alignas(16) unsigned char locals[kLocalBytes];

  ~Fiber() {
#ifdef HARBELL_FIBER_ASAN
    // The frames it left poison their bytes; memory mapped there later
    // must not inherit that.
    if (stack_lo != nullptr) __asan_unpoison_memory_region(stack_lo, stack_bytes);
#endif
    if (map != nullptr) ::munmap(map, map_bytes);
  }
};

struct FiberLoops::Loop {
  uint64_t id = 0;
  int ep = -1;
  int wake = -1;
  std::size_t stack_bytes = 0;
  std::thread thread;

  std::mutex mu;  // guards what follows up to the loop thread's own state
  std::vector<Fiber*> incoming;
  std::vector<Fiber*> spare;  // ended fibers, kept with their stacks
  bool stopping = false;
  bool sleeping = false;  // in epoll_wait with nothing incoming: woken through wake
  std::atomic<int> live{0};

  // The loop thread's own.
  std::deque<Fiber*> ready;
  // Per descriptor number: the fiber waiting on it, and the events reported
  // while none was (a kept registration is edge-triggered: an edge that
  // came between waits is not reported again).
  struct FdState {
    Fiber* waiter = nullptr;
    uint32_t pending = 0;
  };
  std::vector<FdState> fds;
  // The fibers whose waits have deadlines, a heap with the nearest first;
  // a wait that ends leaves it at once, so it holds one entry at most per
  // fiber waiting.
  std::vector<Fiber*> deadlines;
  Fiber* current = nullptr;
  // When the loop last looked at its descriptors, before its pass over the
  // fibers ready then: a fiber's time without a wait is counted from there.
  FiberClock::time_point pass_start;
  void* sp = nullptr;
  const void* stack_lo = nullptr;  // the thread's stack, for the sanitizer
  std::size_t stack_size = 0;
  void* fake_stack = nullptr;

  ~Loop() {
    for (Fiber* f : spare) delete f;
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }

  Fiber* allocate();
  void run();
  void resume(Fiber* f);
  void retire(Fiber* f);
  void heap_place(std::size_t at, Fiber* f) {
    deadlines[at] = f;
    f->heap_at = at;
  }
  void heap_up(std::size_t at) {
    Fiber* f = deadlines[at];
    while (at > 0) {
      std::size_t parent = (at - 1) / 2;
      if (!(f->deadline < deadlines[parent]->deadline)) break;
      heap_place(at, deadlines[parent]);
      at = parent;
    }
    heap_place(at, f);
  }
  void heap_down(std::size_t at) {
    Fiber* f = deadlines[at];
    const std::size_t n = deadlines.size();
    for (;;) {
      std::size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && deadlines[child + 1]->deadline < deadlines[child]->deadline) ++child;
      if (!(deadlines[child]->deadline < f->deadline)) break;
      heap_place(at, deadlines[child]);
      at = child;
    }
    heap_place(at, f);
  }
  void add_deadline(Fiber* f) {
    deadlines.push_back(f);
    heap_up(deadlines.size() - 1);
  }
  void drop_deadline(Fiber* f) {
    std::size_t at = f->heap_at;
    if (at == Fiber::kNotInHeap) return;
    f->heap_at = Fiber::kNotInHeap;
    Fiber* last = deadlines.back();
    deadlines.pop_back();
    if (last == f) return;
    deadlines[at] = last;
    last->heap_at = at;
    heap_up(at);
    heap_down(last->heap_at);
  }
  void take_events(const epoll_event* evs, int n);
  void take_deadlines(FiberClock::time_point now);
};

namespace {

thread_local FiberLoops::Loop* t_loop = nullptr;
std::atomic<uint64_t> g_loop_ids{0};
constexpr uint64_t kWakeKey = ~uint64_t{0};

// A fiber that moves this much through its sockets, or runs this long,
// without waiting lets the others ready on its loop run first.
constexpr std::size_t kSliceBytes = 256 << 10;
constexpr auto kSliceTime = std::chrono::milliseconds(1);
constexpr unsigned kMovesPerLook = 8;

// Ended fibers kept for the next jobs, with their stacks (and the pages
// they touched), per loop.
constexpr std::size_t kSpareFibers = 64;

void swap_locals(Fiber* f) {
  for (int i = 0; i < g_local_count; ++i) {
    const LocalSlot& s = g_locals[i];
    auto* mine = static_cast<unsigned char*>(s.address());
    unsigned char tmp[kMaxLocal];
    std::memcpy(tmp, mine, s.size);
    std::memcpy(mine, f->locals + s.offset, s.size);
    std::memcpy(f->locals + s.offset, tmp, s.size);
  }
}

void reset_locals(Fiber* f) {
  for (int i = 0; i < g_local_count; ++i) {
    const LocalSlot& s = g_locals[i];
    std::memcpy(f->locals + s.offset, s.initial.data(), s.size);
  }
}

void yield_to_loop(Fiber* f) {
  FiberLoops::Loop* l = f->loop;
#ifdef HARBELL_FIBER_ASAN
  __sanitizer_start_switch_fiber(&f->fake_stack, l->stack_lo, l->stack_size);
#endif
  harbell_fiber_switch(&f->sp, l->sp);
#ifdef HARBELL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f->fake_stack, &l->stack_lo, &l->stack_size);
#endif
}

[[noreturn]] void harbell_fiber_main(Fiber* f) noexcept {
#ifdef HARBELL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &f->loop->stack_lo, &f->loop->stack_size);
#endif
  for (;;) {
    // A job that throws ends as if it had returned: an exception may not
    // leave the fiber's first frame, and the loop serves the others on.
    try {
      f->job();
    } catch (const std::exception& e) {
      log::error("fiber job failed", {{"err", e.what()}});
    } catch (...) {
      log::error("fiber job failed", {{"err", "an exception of no standard type"}});
    }
    // The job's captures go while the fiber still runs: their destructors
    // may close sockets, and must do so before the fiber counts as ended.
    f->job = nullptr;
    f->done = true;
    yield_to_loop(f);
  }
}

int poll_fd(int fd, short events, const std::optional<FiberClock::time_point>& deadline) {
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - FiberClock::now()).count();
      if (left <= 0) return 0;
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return 1;
    if (r == 0) {
      // poll may end a little before a deadline it was given in whole
      // milliseconds; the wait then goes on.
      if (deadline && FiberClock::now() < *deadline) continue;
      return 0;
    }
    if (errno != EINTR) return -1;
  }
}

}  // namespace

bool on_fiber() { return t_loop != nullptr && t_loop->current != nullptr; }

uint64_t fiber_loop_id() { return on_fiber() ? t_loop->id : 0; }

int wait_fd(int fd, short events, const std::optional<FiberClock::time_point>& deadline, KeptRegistration* kept) {
  FiberLoops::Loop* l = t_loop;
  if (l == nullptr || l->current == nullptr) return poll_fd(fd, events, deadline);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (deadline && *deadline <= FiberClock::now()) return 0;
  Fiber* f = l->current;
  const uint32_t want = ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
  if (static_cast<std::size_t>(fd) >= l->fds.size()) l->fds.resize(static_cast<std::size_t>(fd) + 64);
  FiberLoops::Loop::FdState& st = l->fds[static_cast<std::size_t>(fd)];
  epoll_event ev{};
  ev.data.u64 = static_cast<uint64_t>(fd);
  if (kept != nullptr) {
    // Registered once for both directions, edge-triggered, and left so
    // across waits: a wait then costs no system call of its own.
    if (kept->loop != l->id || kept->fd != fd) {
      if (kept->loop != 0) (void)::epoll_ctl(kept->ep, EPOLL_CTL_DEL, fd, nullptr);
      *kept = {};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      if (::epoll_ctl(l->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (errno != EEXIST || ::epoll_ctl(l->ep, EPOLL_CTL_MOD, fd, &ev) != 0) return -1;
      }
      *kept = {l->id, l->ep, fd};
      st.pending = 0;
    } else if ((st.pending & (want | EPOLLERR | EPOLLHUP | ((want & EPOLLIN) ? EPOLLRDHUP : 0u))) != 0) {
      // Reported between waits: the caller tries again (a report from
      // before its last try only costs it that try).
      st.pending &= ~(want | EPOLLRDHUP);
      return 1;
    }
  } else {
    // Armed for this one wait. A descriptor whose last wait ended with an
    // event stays registered, disarmed by EPOLLONESHOT, until it closes:
    // one call re-arms it. One whose wait ended at its deadline was
    // removed, and is added again.
    ev.events = EPOLLONESHOT | want;
    if (::epoll_ctl(l->ep, EPOLL_CTL_MOD, fd, &ev) != 0) {
      if (errno != ENOENT || ::epoll_ctl(l->ep, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
    }
  }
  f->waiting = true;
  f->kept = kept != nullptr;
  f->fd = fd;
  f->want = want;
  f->woke = 0;
  st.waiter = f;
  if (deadline) {
    f->deadline = *deadline;
    l->add_deadline(f);
  }
  yield_to_loop(f);
  return f->woke != 0 ? 1 : 0;
}

void leave_loop(KeptRegistration& kept) {
  FiberLoops::Loop* l = t_loop;
  if (kept.loop == 0 || l == nullptr || kept.loop != l->id) return;
  (void)::epoll_ctl(l->ep, EPOLL_CTL_DEL, kept.fd, nullptr);
  if (static_cast<std::size_t>(kept.fd) < l->fds.size()) l->fds[static_cast<std::size_t>(kept.fd)].pending = 0;
  kept = {};
}

void moved_through_socket(std::size_t bytes) {
  FiberLoops::Loop* l = t_loop;
  if (l == nullptr || l->current == nullptr) return;
  Fiber* f = l->current;
  f->moved += bytes;
  // The clock is read every few calls only: a call moves a few microseconds
  // at least.
  if (f->moved < kSliceBytes && (++f->moves % kMovesPerLook != 0 || FiberClock::now() - l->pass_start < kSliceTime)) {
    return;
  }
  // Runs on after the fibers ready now and a look at the descriptors.
  l->ready.push_back(f);
  yield_to_loop(f);
}

void run_off_loop(const std::function<void()>& fn) {
  if (!on_fiber()) return fn();
  int done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (done < 0) return fn();
  // What fn throws is thrown again here, on the fiber: a throw that left
  // the thread would end the process.
  std::exception_ptr thrown;
  std::thread t;
  try {
    t = std::thread([&] {
      try {
        fn();
      } catch (...) {
        thrown = std::current_exception();
      }
      uint64_t one = 1;
      (void)!::write(done, &one, sizeof one);
    });
  } catch (...) {
    ::close(done);
    throw;
  }
  // Only a failure to register ends the wait early; the join then waits.
  while (wait_fd(done, POLLIN, std::nullopt) == 0) {
  }
  t.join();
  ::close(done);
  if (thrown) std::rethrow_exception(thrown);
}

Fiber* FiberLoops::Loop::allocate() {
  auto f = std::make_unique<Fiber>();
  f->loop = this;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  f->stack_bytes = (stack_bytes + page - 1) / page * page;
  f->map_bytes = f->stack_bytes + page;
  void* m = ::mmap(nullptr, f->map_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (m == MAP_FAILED) return nullptr;
  f->map = m;
  // The lowest page stops a stack that outgrows its room.
  if (::mprotect(m, page, PROT_NONE) != 0) return nullptr;
  f->stack_lo = static_cast<char*>(m) + page;
  // Laid out as harbell_fiber_switch leaves a stack: control words,
  // r15 r14 r13 r12 rbx rbp, then the address it returns to; the entry's
  // call then finds the stack 16-byte aligned.
  auto top = reinterpret_cast<uintptr_t>(f->stack_lo + f->stack_bytes) & ~uintptr_t{15};
  auto* frame = reinterpret_cast<uint64_t*>(top - 88);
  std::memset(frame, 0, 88);
  frame[0] = 0x037F;  // x87 control word: the process default
  frame[1] = 0x1F80;  // MXCSR: the process default
  frame[4] = reinterpret_cast<uint64_t>(&harbell_fiber_main);  // r13
  frame[5] = reinterpret_cast<uint64_t>(f.get());              // r12
  frame[8] = reinterpret_cast<uint64_t>(&harbell_fiber_entry);  // return address
  f->sp = frame;
  return f.release();
}

void FiberLoops::Loop::resume(Fiber* f) {
  current = f;
  f->moved = 0;
  f->moves = 0;
  swap_locals(f);
#ifdef HARBELL_FIBER_ASAN
  __sanitizer_start_switch_fiber(&fake_stack, f->stack_lo, f->stack_bytes);
#endif
  harbell_fiber_switch(&sp, f->sp);
#ifdef HARBELL_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  swap_locals(f);
  current = nullptr;
}

// An ended fiber, kept for a next job or freed.
void FiberLoops::Loop::retire(Fiber* f) {
  live.fetch_sub(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(mu);
    if (spare.size() < kSpareFibers) {
      spare.push_back(f);
      return;
    }
  }
  delete f;
}

void FiberLoops::Loop::take_events(const epoll_event* evs, int n) {
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = evs[i];
    if (e.data.u64 == kWakeKey) {
      uint64_t count;
      (void)!::read(wake, &count, sizeof count);
      continue;
    }
    auto fd = static_cast<std::size_t>(e.data.u64);
    if (fd >= fds.size()) continue;
    FdState& st = fds[fd];
    Fiber* f = st.waiter;
    uint32_t got = e.events == 0 ? EPOLLERR : e.events;
    // An event of no current wait (one that ended at its deadline in this
    // same pass, or came between a kept descriptor's waits) is kept for
    // that descriptor's next wait.
    uint32_t ends = f == nullptr ? 0 : f->want | EPOLLERR | EPOLLHUP | ((f->want & EPOLLIN) ? EPOLLRDHUP : 0u);
    if (f == nullptr || !f->waiting || (got & ends) == 0) {
      st.pending |= got;
      continue;
    }
    st.waiter = nullptr;
    // The edge names every direction ready, not only the one waited for: a
    // request that came while the fiber waited to write is not reported
    // again, so its readiness stays for the next wait.
    st.pending = (st.pending | got) & ~f->want;
    f->waiting = false;
    f->woke = got;
    drop_deadline(f);
    ready.push_back(f);
  }
}

void FiberLoops::Loop::take_deadlines(FiberClock::time_point now) {
  while (!deadlines.empty() && deadlines.front()->deadline <= now) {
    Fiber* f = deadlines.front();
    drop_deadline(f);
    f->waiting = false;
    f->woke = 0;
    if (fds[static_cast<std::size_t>(f->fd)].waiter == f) fds[static_cast<std::size_t>(f->fd)].waiter = nullptr;
    // One armed for this wait is removed before the fiber runs on: no
    // later event may name it for a wait it has left. A registration with
    // no events (a MOD to an empty mask) would still report a hang-up or
    // an error, level-triggered, on every pass from then on, spinning the
    // loop. A kept one is edge-triggered and stays.
    if (!f->kept) (void)::epoll_ctl(ep, EPOLL_CTL_DEL, f->fd, nullptr);
    ready.push_back(f);
  }
}

void FiberLoops::Loop::run() {
  t_loop = this;
  // A loop must never wait on whatever reads the log.
  log::write_lines_aside_on_this_thread();
  std::array<epoll_event, 64> evs;
  std::vector<Fiber*> taken;
  for (;;) {
    {
      std::lock_guard lock(mu);
      taken.swap(incoming);
    }
    for (Fiber* f : taken) ready.push_back(f);
    taken.clear();
    // The fibers ready now, once each: one that yields to let the others
    // run goes to the back, after a look at the descriptors.
    for (std::size_t n = ready.size(); n > 0; --n) {
      Fiber* f = ready.front();
      ready.pop_front();
      resume(f);
      if (f->done) retire(f);
    }
    int timeout = -1;
    {
      std::lock_guard lock(mu);
      if (!incoming.empty()) continue;
      if (stopping && live.load(std::memory_order_acquire) == 0) break;
      if (!ready.empty()) {
        timeout = 0;
      } else {
        if (!deadlines.empty()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines.front()->deadline - FiberClock::now()).count();
          timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        }
        sleeping = timeout != 0;
      }
    }
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), timeout);
    if (timeout != 0) {
      std::lock_guard lock(mu);
      sleeping = false;
    }
    take_events(evs.data(), n);
    pass_start = FiberClock::now();
    take_deadlines(pass_start);
  }
  t_loop = nullptr;
}

FiberLoops::FiberLoops(int threads, std::size_t stack_bytes) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    auto l = std::make_unique<Loop>();
    l->id = ++g_loop_ids;
    l->stack_bytes = stack_bytes;
    l->ep = ::epoll_create1(EPOLL_CLOEXEC);
    l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (l->ep < 0 || l->wake < 0 || ::epoll_ctl(l->ep, EPOLL_CTL_ADD, l->wake, &ev) != 0) continue;
    Loop* raw = l.get();
    l->thread = std::thread([raw] { raw->run(); });
    loops_.push_back(std::move(l));
  }
}

FiberLoops::~FiberLoops() { stop(); }

bool FiberLoops::submit(std::function<void()> job) {
  if (loops_.empty()) return false;
  Loop& l = *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  Fiber* f = nullptr;
  bool wake = false;
  {
    std::lock_guard lock(l.mu);
    if (l.stopping) return false;
    if (!l.spare.empty()) {
      f = l.spare.back();
      l.spare.pop_back();
    }
  }
  if (f == nullptr) {
    f = l.allocate();
    if (f == nullptr) return false;
  }
  f->job = std::move(job);
  f->done = false;
  reset_locals(f);
  {
    std::lock_guard lock(l.mu);
    if (l.stopping) {
      f->job = nullptr;
      l.spare.push_back(f);
      return false;
    }
    l.live.fetch_add(1, std::memory_order_acq_rel);
    l.incoming.push_back(f);
    wake = std::exchange(l.sleeping, false);
  }
  if (wake) {
    uint64_t one = 1;
    (void)!::write(l.wake, &one, sizeof one);
  }
  return true;
}

void FiberLoops::stop() {
  for (auto& l : loops_) {
    bool wake = false;
    {
      std::lock_guard lock(l->mu);
      l->stopping = true;
      wake = std::exchange(l->sleeping, false);
    }
    if (wake) {
      uint64_t one = 1;
      (void)!::write(l->wake, &one, sizeof one);
    }
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) l->thread.join();
  }
  // What the fibers logged is written before the loops count as stopped.
  if (!loops_.empty()) log::flush_lines_written_aside();
}

int FiberLoops::running() const {
  int n = 0;
  for (const auto& l : loops_) n += l->live.load(std::memory_order_acquire);
  return n;
}

}  // namespace harbell::http::detail
