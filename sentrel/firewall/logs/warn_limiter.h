// Lets one warning per key through per minute, so that one misbehaving
// resource or policy cannot flood the log. Safe from several threads.
#pragma once

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "sentrel/model/key.h"

namespace harbell::sentrel::firewall {

class warnLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // True when a warning for key may be logged at now.
  bool allow(const model::Key& key, Clock::time_point now);

 private:
  static constexpr size_t kMaxKeys = 1024;
  std::mutex mu_;
  std::unordered_map<model::Key, Clock::time_point> last_;
};

}  // namespace harbell::sentrel::firewall
