// The threads that run the HTTP server's handlers: started as jobs come, up
// to a limit, and ended after a while idle so a burst leaves nothing behind.
// Internal to the HTTP layer. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace harbell::http::detail {

class WorkerPool {
 public:
  explicit WorkerPool(int max, std::chrono::milliseconds idle_end = std::chrono::seconds(30))
      : max_(max < 1 ? 1 : max), idle_end_(idle_end) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a thread of its own as long as fewer than max jobs run: a
  // job waits in the queue only while max jobs are running. Dropped once
  // stopping.
  void submit(std::function<void()> job) {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      ended.swap(ended_);
      jobs_.push_back(std::move(job));
      // An idle thread that was woken for an earlier job still counts as
      // idle until it runs: it takes that job, not this one. Only jobs
      // beyond the idle threads start threads, else a burst would queue
      // jobs behind long-running ones while the pool still had room.
      if (jobs_.size() <= static_cast<std::size_t>(idle_)) {
        cv_.notify_one();
      } else if (running_ < max_) {
        ++running_;
        // The thread looks at its own handle only under the lock, which is
        // held until the handle is in place.
        auto self = threads_.emplace(threads_.end());
        *self = std::thread([this, self] { loop(self); });
      }
    }
    // Threads that ended after a while idle have left their loop: joining
    // them waits only for their thread-local state (OpenSSL's among it).
    for (auto& t : ended) t.join();
  }

  // Takes no more jobs, waits until the queued ones have run, and joins
  // every thread, so that no thread of the pool outlives it: one still
  // ending when the process exits would leave its thread-local state (such
  // as OpenSSL's per-thread random generators and error queue) unfreed once
  // the library's exit clean-up has run. Not from a job.
  void stop() {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      done_cv_.wait(lock, [&] { return running_ == 0; });
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

  // Threads started and not yet ended.
  int threads() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  using Handle = std::list<std::thread>::iterator;

  void loop(Handle self) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // The job's captures go before the thread counts as idle again.
        job = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool got = cv_.wait_for(lock, idle_end_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!got) break;
    }
    // The next submit() or stop() joins this thread.
    ended_.push_back(std::move(*self));
    threads_.erase(self);
    --running_;
    done_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> jobs_;
  const int max_;
  const std::chrono::milliseconds idle_end_;
  // The threads still in their loop, and those that have left it and wait
  // to be joined.
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;
  int running_ = 0;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace harbell::http::detail
