/*
 * Keeps answers in one map, with each operation on it holding the mutex throughout, and drops an
 * expired object only when find meets it, so size also counts expired ones nobody has asked for.
 */
#include "engine/bclrun/cache.h"

namespace harbell::bclrun {

double Cache::now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

CachedP Cache::find(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return nullptr;
  const auto& o = *it->second;
  // With t_origin 100, ttl 10 and grace 5, remaining is -5 at 115, the sum reaches 0 and the
  // object goes.
  if (o.remaining(now()) + o.grace + o.keep <= 0) {
    objects_.erase(it);
    return nullptr;
  }
  return it->second;
}

void Cache::insert(const std::string& key, CachedP obj) {
  std::lock_guard lock(mu_);
  objects_[key] = std::move(obj);
}

void Cache::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  objects_.erase(key);
}

int Cache::purge(const std::set<std::string>& tags) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto it = objects_.begin(); it != objects_.end();) {
    bool hit = false;
    for (const auto& t : tags) hit = hit || it->second->tags.count(t) > 0;
    if (hit) {
      it = objects_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

size_t Cache::size() {
  std::lock_guard lock(mu_);
  return objects_.size();
}

}  // namespace harbell::bclrun
