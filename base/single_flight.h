// SingleFlight coalesces concurrent calls for one key: the first caller runs
// the function, the others wait for and share its result. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace harbell {

template <class K, class V>
class SingleFlight {
 public:
  // Runs fn for key unless a call for key is in flight, in which case it
  // waits for that call's result. shared, when given, tells whether the
  // result came from another caller.
  V run(const K& key, const std::function<V()>& fn, bool* shared = nullptr) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      auto call = it->second;
      call->cv.wait(lock, [&] { return call->done; });
      if (!call->value) {
        // The leader threw; try again as a leader ourselves.
        lock.unlock();
        return run(key, fn, shared);
      }
      if (shared) *shared = true;
      return *call->value;
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();
    std::optional<V> value;
    try {
      value.emplace(fn());
    } catch (...) {
      lock.lock();
      calls_.erase(key);
      call->done = true;
      call->cv.notify_all();
      throw;
    }
    lock.lock();
    call->value = value;
    call->done = true;
    calls_.erase(key);
    call->cv.notify_all();
    if (shared) *shared = false;
    return std::move(*value);
  }

 private:
  struct Call {
    std::condition_variable cv;
    bool done = false;
    std::optional<V> value;
  };
  std::mutex mu_;
  std::map<K, std::shared_ptr<Call>> calls_;
};

}  // namespace harbell
