#include "sentrel/firewall/logs/warn_limiter.h"

namespace harbell::sentrel::firewall {

bool warnLimiter::allow(const model::Key& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && now - it->second < std::chrono::seconds(60)) return false;
  // Forgetting every key at once keeps the map bounded without an order to
  // maintain; at worst a key warns once more than a minute would allow.
  if (last_.size() >= kMaxKeys) last_.clear();
  last_[key] = now;
  return true;
}

}  // namespace harbell::sentrel::firewall
