// A bounded queue drained by one export thread: items wait until a batch is
// full or the schedule delay passes, then go to the exporter in batches.
// Adding never blocks: when the queue is full the item is dropped and
// counted. An exporter that cannot reach its peer therefore holds back at
// most the queue plus one batch. shutdown() exports what is left within its
// own deadline, so the final export is not lost to a cancelled caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace harbell::otel {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

template <class T>
class BatchWorker {
 public:
  // export_fn sends one batch and must give up at the deadline.
  using ExportFn = std::function<Status(std::vector<T>& batch, Deadline deadline)>;

  BatchWorker(BatchOptions opts, ExportFn export_fn) : opts_(fix(opts)), export_(std::move(export_fn)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~BatchWorker() { shutdown(Clock::now() + opts_.export_timeout); }
  BatchWorker(const BatchWorker&) = delete;
  BatchWorker& operator=(const BatchWorker&) = delete;

  // False when the item was dropped (queue full or shut down).
  bool add(T item) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || queue_.size() >= opts_.max_queue_size) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      queue_.push_back(std::move(item));
      if (queue_.size() < opts_.max_export_batch_size) return true;
    }
    cv_.notify_one();
    return true;
  }

  // Exports everything queued now; true when it was sent before deadline.
  bool force_flush(Deadline deadline) {
    std::unique_lock lock(mu_);
    uint64_t target = ++flush_requested_;
    cv_.notify_one();
    return done_cv_.wait_until(lock, deadline, [&] { return flush_done_ >= target || thread_done_; });
  }

  // Called by shutdown() before it waits for the export thread, so that an
  // export stuck in retries gives up instead of holding the stop.
  void set_on_stop(std::function<void()> f) { on_stop_ = std::move(f); }

  // Drains the queue within deadline, then ends the thread. Idempotent.
  void shutdown(Deadline deadline) {
    if (on_stop_) on_stop_();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      shutdown_deadline_ = deadline;
    }
    cv_.notify_one();
    std::lock_guard join_lock(join_mu_);
    if (thread_.joinable()) thread_.join();
  }

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  const BatchOptions& options() const { return opts_; }

 private:
  static BatchOptions fix(BatchOptions o) {
    if (o.max_queue_size == 0) o.max_queue_size = 2048;
    if (o.max_export_batch_size == 0) o.max_export_batch_size = 512;
    o.max_export_batch_size = std::min(o.max_export_batch_size, o.max_queue_size);
    if (o.schedule_delay.count() <= 0) o.schedule_delay = std::chrono::milliseconds(1);
    if (o.export_timeout.count() <= 0) o.export_timeout = std::chrono::milliseconds(30000);
    return o;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      auto wake = Clock::now() + opts_.schedule_delay;
      cv_.wait_until(lock, wake, [&] {
        return stopping_ || queue_.size() >= opts_.max_export_batch_size || flush_requested_ > flush_done_;
      });
      bool stopping = stopping_;
      uint64_t flush_target = flush_requested_;
      // On a flush or stop everything goes; otherwise one batch per wake-up
      // is enough since a full queue wakes us again at once.
      bool drain = stopping || flush_target > flush_done_;
      do {
        if (queue_.empty()) break;
        size_t n = std::min(queue_.size(), opts_.max_export_batch_size);
        std::vector<T> batch;
        batch.reserve(n);
        for (size_t i = 0; i < n; ++i) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        Deadline deadline = Clock::now() + opts_.export_timeout;
        if (stopping) deadline = std::min(deadline, shutdown_deadline_);
        lock.unlock();
        Status st = export_(batch, deadline);
        (void)st;  // the exporter reports its own failures
        lock.lock();
        if (stopping && Clock::now() >= shutdown_deadline_) break;
      } while (drain || queue_.size() >= opts_.max_export_batch_size);
      if (flush_target > flush_done_) {
        flush_done_ = flush_target;
        done_cv_.notify_all();
      }
      if (stopping) {
        dropped_.fetch_add(queue_.size(), std::memory_order_relaxed);
        queue_.clear();
        thread_done_ = true;
        done_cv_.notify_all();
        return;
      }
    }
  }

  const BatchOptions opts_;
  ExportFn export_;
  std::function<void()> on_stop_;
  mutable std::mutex mu_;
  std::mutex join_mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<T> queue_;
  bool stopping_ = false;
  bool thread_done_ = false;
  Deadline shutdown_deadline_{};
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace harbell::otel
