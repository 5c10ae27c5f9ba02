// The storage behind Objects: a document owns its text, an arena of nodes and
// the lookup indexes of its large objects. Private to the codec library.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sentrel/jsoncodec/jsoncodec.h"

namespace harbell::sentrel::jsoncodec::detail {

enum NodeKind : uint8_t { kNNull, kNFalse, kNTrue, kNNumber, kNString, kNArray, kNObject, kNBadNumber };

struct ObjNode;

// One stored value. Texts point into the document's input or its arena and
// hold decoded UTF-8; `plain` marks a string that is written between quotes
// as it is.
struct Node {
  NodeKind kind = kNNull;
  uint8_t plain = 0;
  uint32_t n = 0;  // text length or element count
  union {
    const char* text;
    const Node* items;
    ObjNode* obj;
  };
  Node() : text(nullptr) {}
  std::string_view str() const { return {text, n}; }
};

struct Member {
  const char* key;
  uint32_t key_len;
  uint8_t key_plain;
  uint8_t dead;
  Node value;
  std::string_view key_view() const { return {key, key_len}; }
};

using Index = std::unordered_map<std::string_view, uint32_t>;

// Members in order; deleted ones stay in place, marked dead, so that a walk
// in progress continues with the next member.
struct ObjNode {
  Member* members = nullptr;
  uint32_t size = 0;
  uint32_t cap = 0;
  uint32_t live = 0;
  Index* index = nullptr;
};

// A bump allocator: nothing is freed before the document goes.
class Arena {
 public:
  void* alloc(size_t n, size_t align = alignof(std::max_align_t)) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (cur_ == nullptr || at + n > cap_) {
      size_t want = std::max(n + align, next_);
      blocks_.push_back(std::unique_ptr<char[]>(new char[want]));  // left uninitialised: every byte is written before it is read
      cur_ = blocks_.back().get();
      cap_ = want;
      used_ = 0;
      at = 0;  // new[] blocks are aligned for every fundamental type
      if (next_ < (size_t{4} << 20)) next_ *= 2;
    }
    used_ = at + n;
    return cur_ + at;
  }
  template <class T>
  T* make_array(size_t n) {
    return static_cast<T*>(alloc(sizeof(T) * (n == 0 ? 1 : n), alignof(T)));
  }
  const char* copy(std::string_view s) {
    if (s.empty()) return "";
    char* p = static_cast<char*>(alloc(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return p;
  }
  // Sizes the first block for a document of about n bytes.
  void hint(size_t n) { next_ = std::max<size_t>(4096, std::min<size_t>(n, size_t{4} << 20)); }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t cap_ = 0;
  size_t used_ = 0;
  size_t next_ = 4096;
};

struct Doc {
  std::string input;
  Arena arena;
  std::vector<std::unique_ptr<Index>> indexes;
  Node root;
};

}  // namespace harbell::sentrel::jsoncodec::detail
