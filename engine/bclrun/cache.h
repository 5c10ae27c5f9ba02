// The engine's in-memory object store: answers under the hash a program
// computed, with their lifetime (ttl), grace and keep, and the tags a
// program gave them for purging. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "engine/bclrun/value.h"

namespace harbell::bclrun {

struct CachedObject {
  int status = 200;
  std::string reason;
  Headers headers;
  std::shared_ptr<const std::string> body;
  double t_origin = 0;  // seconds since the epoch when it was stored or rearmed
  double ttl = 0, grace = 0, keep = 0;
  std::set<std::string> tags;
  mutable int64_t hits = 0;

  double remaining(double now) const { return t_origin + ttl - now; }
};
using CachedP = std::shared_ptr<CachedObject>;

class Cache {
 public:
  // Seconds since the epoch; replaceable so tests can move time.
  static double now();

  // The object under key while any of ttl, grace and keep remain.
  CachedP find(const std::string& key);
  void insert(const std::string& key, CachedP obj);
  void remove(const std::string& key);
  // Removes every object carrying one of tags; returns how many.
  int purge(const std::set<std::string>& tags);
  size_t size();

 private:
  std::mutex mu_;
  std::map<std::string, CachedP> objects_;
};

}  // namespace harbell::bclrun
