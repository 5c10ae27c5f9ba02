// An index over the glob rules of every ruleset an engine attaches: each
// selector is filed under a literal that every package it matches must hold
// (see patternFilter::filing), so a decision visits only the rules whose
// literal its package holds, whatever the number of rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/firewall/core/compiled_ruleset.h"

namespace harbell::sentrel::firewall {

// Immutable once built; safe from any thread.
class GlobIndex {
 public:
  explicit GlobIndex(const std::vector<CompiledRulesetPtr>& attached);

  // Appends to out the ordinal of every glob rule that may match the package
  // whose index key is key ("type NUL namespace NUL name", the name being its
  // last nameLen bytes): ascending, each once. A rule left out matches no
  // package of that key.
  void candidates(std::string_view key, size_t typeLen, size_t nameLen, std::vector<uint32_t>& out) const;

  // Ordinals of ruleset r's glob rules start at base(r), in its own order;
  // base(number of rulesets) is one past the last.
  uint32_t base(size_t r) const { return bases_[r]; }
  // Told apart from every other index built by this process, so that what a
  // thread keeps from one decision is never used with another index.
  uint64_t serial() const { return serial_; }

 private:
  struct slot {
    uint64_t hash = 0;
    uint32_t textOff = 0;
    uint32_t textLen : 30 = 0;
    uint32_t how : 2 = 0;  // patternFilter::kind
    // Ordinals in lists_ for a prefix or a suffix; for an inner piece,
    // entries in inners_. listLen 0: empty slot.
    uint32_t listOff = 0, listLen = 0;
  };
  // The rules filed under one inner literal, found through one of its
  // pieces: the literal itself is checked where the piece puts
  // it, so that a name sharing the piece but not the literal costs no rule.
  struct innerEntry {
    uint32_t litOff = 0, litLen = 0;  // in text_
    uint32_t gramAt = 0;              // where the piece starts in the literal
    uint32_t listOff = 0, listLen = 0;
  };
  const slot* find(uint64_t hash, patternFilter::kind how, std::string_view a, std::string_view b) const;

  std::vector<uint32_t> bases_;
  std::vector<slot> slots_;  // open addressing, a power of two long
  std::vector<uint32_t> lists_;
  std::vector<innerEntry> inners_;
  std::string text_;
  // One bit per hash of a filed inner piece with its type, so that the
  // pieces of a name that no literal is filed under, nearly all of them,
  // cost no probe of the table.
  unsigned pieceBits_ = 12;
  std::vector<uint64_t> pieceBitmap_;
  std::vector<uint32_t> prefixLens_, suffixLens_, pieceLens_;  // ascending, distinct
  uint64_t serial_ = 0;
};

}  // namespace harbell::sentrel::firewall
