// A small in-memory cache of processed manifests: the body a handler produced
// after filtering, with handler-defined metadata, bounded by a time to live,
// an entry count and a byte total; the least recently used entry goes first.
// All methods are thread-safe; bodies are shared read-only, never copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace harbell::sentrel::manifestcache {

struct Config {
  std::chrono::nanoseconds TTL{0};  // zero or less: 30 minutes
  int64_t MaxEntries = 0;           // zero or less: 32
  int64_t MaxBytes = 0;             // zero or less: 256 MiB
};

using Body = std::shared_ptr<const std::string>;

template <class Meta>
struct Entry {
  Body body;
  Meta meta{};
};

// Metadata that adds to an entry's size offers `int64_t Size() const`.
template <class Meta>
int64_t MetaSize(const Meta& m) {
  if constexpr (requires { { m.Size() } -> std::convertible_to<int64_t>; }) {
    return m.Size();
  } else {
    return 0;
  }
}

// The parts joined with one NUL byte between neighbours, so that no part's
// content can shift into another's place.
std::string Key(std::initializer_list<std::string_view> parts);

template <class Meta>
class Cache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Cache(Config cfg = {}, Clock now = [] { return std::chrono::steady_clock::now(); })
      : ttl_(cfg.TTL > std::chrono::nanoseconds::zero() ? cfg.TTL : std::chrono::minutes(30)),
        max_entries_(cfg.MaxEntries > 0 ? cfg.MaxEntries : 32),
        max_bytes_(cfg.MaxBytes > 0 ? cfg.MaxBytes : int64_t{256} << 20),
        now_(std::move(now)) {}

  // A live entry (now the most recently used), or nothing; an expired entry
  // is removed.
  std::optional<Entry<Meta>> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto el = it->second;
    if (now_() > el->expires) {
      remove(el);
      return std::nullopt;
    }
    lru_.splice(lru_.begin(), lru_, el);
    return Entry<Meta>{el->body, el->meta};
  }

  // Stores or replaces the entry; one larger than MaxBytes is not stored and
  // removes what the key held.
  void Put(const std::string& key, Body body, Meta meta) {
    std::lock_guard lock(mu_);
    int64_t size = static_cast<int64_t>(body ? body->size() : 0) + MetaSize(meta);
    auto it = index_.find(key);
    if (size > max_bytes_) {
      if (it != index_.end()) remove(it->second);
      return;
    }
    auto expires = now_() + ttl_;
    if (it != index_.end()) {
      auto el = it->second;
      cur_bytes_ += size - el->size;
      el->body = std::move(body);
      el->meta = std::move(meta);
      el->size = size;
      el->expires = expires;
      lru_.splice(lru_.begin(), lru_, el);
    } else {
      lru_.push_front(Element{key, std::move(body), std::move(meta), size, expires});
      index_.emplace(key, lru_.begin());
      cur_bytes_ += size;
    }
    while (!lru_.empty() && (static_cast<int64_t>(lru_.size()) > max_entries_ || cur_bytes_ > max_bytes_))
      remove(std::prev(lru_.end()));
  }

  // Drops every entry.
  void Flush() {
    std::lock_guard lock(mu_);
    lru_.clear();
    index_.clear();
    cur_bytes_ = 0;
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return lru_.size();
  }
  int64_t Bytes() const {
    std::lock_guard lock(mu_);
    return cur_bytes_;
  }

 private:
  struct Element {
    std::string key;
    Body body;
    Meta meta;
    int64_t size;
    std::chrono::steady_clock::time_point expires;
  };
  using Iter = typename std::list<Element>::iterator;

  void remove(Iter el) {
    cur_bytes_ -= el->size;
    index_.erase(el->key);
    lru_.erase(el);
  }

  mutable std::mutex mu_;
  std::chrono::nanoseconds ttl_;
  int64_t max_entries_;
  int64_t max_bytes_;
  int64_t cur_bytes_ = 0;
  std::list<Element> lru_;
  std::unordered_map<std::string, Iter> index_;
  Clock now_;
};

}  // namespace harbell::sentrel::manifestcache
