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

// What an object's input bytes are, besides its text: compact, every string
// in the writer's own escapes, no repeated key (kRawKept), and also with
// every object's keys ascending (kRawSorted). Such bytes are what the
// matching codec would write for the object, so an untouched one is copied.
enum RawForm : uint8_t { kRawKept = 1, kRawSorted = 2 };

// Members in order; deleted ones stay in place, marked dead, so that a walk
// in progress continues with the next member.
struct ObjNode {
  Member* members = nullptr;
  uint32_t size = 0;
  uint32_t cap = 0;
  uint32_t live = 0;
  // Where the object was read in the document's input, and at what writing
  // depth; raw is zero for objects that were not read from it or that
  // changed since.
  uint32_t src_off = 0;
  uint32_t src_len = 0;
  uint16_t src_depth = 0;
  uint8_t raw = 0;
  // Members not read yet: a small, deeply nested object is read again from
  // the input when first used, so that a document does not hold the members
  // of objects nobody looks at. live is known already.
  uint8_t lazy = 0;
  Index* index = nullptr;
};

// A bump allocator: nothing is freed before the document goes, except what
// was allocated after a mark, given back at once.
class Arena {
 public:
  struct Mark {
    size_t blocks;
    size_t used;
  };
  Mark mark() const { return {blocks_.size(), used_}; }
  void release(Mark m) {
    while (blocks_.size() > m.blocks) {
      // The largest block given back is kept for the next one needed, so
      // that reading and releasing in turn does not allocate every time.
      if (caps_.back() > spare_cap_) {
        spare_ = std::move(blocks_.back());
        spare_cap_ = caps_.back();
      }
      blocks_.pop_back();
      caps_.pop_back();
    }
    cur_ = blocks_.empty() ? nullptr : blocks_.back().get();
    cap_ = blocks_.empty() ? 0 : caps_.back();
    used_ = m.used;
  }

  void* alloc(size_t n, size_t align = alignof(std::max_align_t)) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (cur_ == nullptr || at + n > cap_) {
      size_t want = std::max(n + align, next_);
      if (spare_ != nullptr && spare_cap_ >= n + align) {
        want = spare_cap_;
        blocks_.push_back(std::move(spare_));
        spare_cap_ = 0;
      } else {
        blocks_.push_back(std::unique_ptr<char[]>(new char[want]));  // left uninitialised: every byte is written before it is read
      }
      caps_.push_back(want);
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
  std::vector<size_t> caps_;
  std::unique_ptr<char[]> spare_;
  size_t spare_cap_ = 0;
  char* cur_ = nullptr;
  size_t cap_ = 0;
  size_t used_ = 0;
  size_t next_ = 4096;
};

struct Doc {
  std::string input;  // the text, then zero padding
  size_t size = 0;    // of the text
  Arena arena;
  std::vector<std::unique_ptr<Index>> indexes;
  Node root;
  // Input offsets of the objects read from the input that changed: an
  // enclosing object's bytes no longer say what it holds. Sorted lazily.
  std::vector<uint32_t> changed;
  size_t changed_sorted = 0;

  // Records a change to an object read from the input.
  void touch(ObjNode* o) {
    if (o->raw == 0) return;
    o->raw = 0;
    changed.push_back(o->src_off);
  }
  // Whether an object read from the input at [off, off+len) holds a changed one.
  bool holds_change(uint32_t off, uint32_t len) {
    if (changed.empty()) return false;
    if (changed_sorted != changed.size()) {
      std::sort(changed.begin(), changed.end());
      changed_sorted = changed.size();
    }
    auto it = std::lower_bound(changed.begin(), changed.end(), off);
    return it != changed.end() && *it - off < len;
  }
};

// What the object's codec writes for it member by member, copying nothing
// from the input: the reference the copying writer must agree with.
Result<std::string> EncodeMemberwise(const Object& obj);

}  // namespace harbell::sentrel::jsoncodec::detail
