#include "base/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace harbell::http::detail {
namespace {

using namespace std::chrono_literals;

// Jobs that block until released, as handlers waiting on an upstream do.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  bool open = false;

  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return open; });
      ++finished;
      cv.notify_all();
    };
  }
  bool wait_started(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait_finished(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return finished >= n; });
  }
};

// A burst that comes while a few threads are idle: each job beyond the idle
// threads must get a thread of its own at once instead of queueing behind a
// blocked one while the pool still has room. Several rounds, since the
// burst must land before the woken threads have run.
TEST(WorkerPool, BurstBeyondTheIdleThreadsStartsThreads) {
  WorkerPool pool(64);
  constexpr int kIdle = 4, kBurst = 12;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      Gate warm;
      for (int i = 0; i < kIdle; ++i) pool.submit(warm.job());
      ASSERT_TRUE(warm.wait_started(kIdle, 10s));
      warm.release();
      ASSERT_TRUE(warm.wait_finished(kIdle));
    }
    Gate burst;
    for (int i = 0; i < kBurst; ++i) pool.submit(burst.job());
    bool all = burst.wait_started(kBurst, 3s);
    burst.release();
    ASSERT_TRUE(burst.wait_finished(burst.started));
    ASSERT_TRUE(all) << "only " << burst.started << " of " << kBurst << " jobs started";
    ASSERT_TRUE(burst.wait_finished(kBurst));
  }
}

// The limit holds: beyond it jobs wait for a running one to end, and all
// queued jobs run before stop() returns.
TEST(WorkerPool, QueuesBeyondItsLimitAndRunsTheQueueBeforeStopping) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(2);
    Gate gate;
    for (int i = 0; i < 2; ++i) pool.submit(gate.job());
    ASSERT_TRUE(gate.wait_started(2, 10s));
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++ran; });
    EXPECT_EQ(pool.threads(), 2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ran.load(), 0);
    gate.release();
    pool.stop();
    EXPECT_EQ(ran.load(), 5);
    pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 5);
}

// A thread's thread-local state (OpenSSL keeps its per-thread random
// generators and error queue so) is freed as the thread ends. stop() must
// not return before every thread of the pool has ended, or the process can
// exit with one still ending, after the library's exit clean-up has run:
// its state is then never freed. The state here takes a while to free, so
// a thread still ending shows; threads ended by stop() and threads that
// ended by themselves after a while idle alike.
TEST(WorkerPool, StopReturnsOnlyOnceEveryThreadHasEnded) {
  static std::atomic<int> freed{0};
  struct SlowState {
    ~SlowState() {
      std::this_thread::sleep_for(300ms);
      ++freed;
    }
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds idle_end;
  };
  for (const Case& c : {Case{"ended by stop", 30s}, Case{"ended idle", 1ms}}) {
    SCOPED_TRACE(c.name);
    freed = 0;
    constexpr int kJobs = 3;
    WorkerPool pool(kJobs, c.idle_end);
    Gate gate;
    for (int i = 0; i < kJobs; ++i) {
      pool.submit([job = gate.job()] {
        thread_local SlowState state;
        (void)state;
        job();
      });
    }
    ASSERT_TRUE(gate.wait_started(kJobs, 10s));
    gate.release();
    ASSERT_TRUE(gate.wait_finished(kJobs));
    // Idle threads end within a millisecond; with 30 s they wait for stop.
    for (int i = 0; i < 500 && c.idle_end < 1s && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    pool.stop();
    EXPECT_EQ(freed.load(), kJobs);
  }
}

}  // namespace
}  // namespace harbell::http::detail
