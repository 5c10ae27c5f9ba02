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
  // A filed text is known by its kind and hash alone: two texts of one
  // hash each keep a slot, a decision reads both and is handed the rules of
  // both, and every rule handed out is judged in full, so no text is kept
  // to be compared.
  struct slot {
    uint64_t hash = 0;
    // For a prefix or a suffix, its ordinals in lists_, or the ordinal
    // itself when it is the only one (listLen 1); for an inner piece,
    // entries in inners_. listLen 0: empty slot.
    uint32_t listOff = 0;
    uint32_t listLen : 30 = 0;
    uint32_t how : 2 = 0;  // patternFilter::kind
  };
  // The rules filed under one inner literal, found through one of its
  // pieces: the literal itself is checked where the piece puts it, so that
  // a name sharing the piece but not the literal costs no rule.
  struct innerEntry {
    uint32_t litOff = 0, litLen = 0;  // in text_
    uint32_t gramAt = 0;              // where the piece starts in the literal
    uint32_t listOff = 0, listLen = 0;  // as in slot
  };

  std::vector<uint32_t> bases_;
  std::vector<slot> slots_;  // open addressing, a power of two long
  std::vector<uint32_t> lists_;
  std::vector<innerEntry> inners_;
  std::string text_;
  // One bit per filed text, set where the top bits of its filter word
  // point, so that the prefixes, suffixes and pieces of a key that nothing
  // is filed under, nearly all of them, cost no probe of the table: at some
  // sixteen bits per text, the filter stays in a core's cache where the
  // table of a hundred thousand globs does not.
  unsigned filterBits_ = 12;
  std::vector<uint64_t> filter_;
  // One bit per first three bytes of a filed piece with its type, so that
  // a place in a name where no filed piece starts costs one look, not one
  // per piece length.
  unsigned startBits_ = 12;
  std::vector<uint64_t> startFilter_;
  std::vector<uint32_t> prefixLens_, suffixLens_, pieceLens_;  // ascending, distinct
  uint64_t serial_ = 0;
};

}  // namespace harbell::sentrel::firewall
