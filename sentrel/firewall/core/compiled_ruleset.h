// One ruleset compiled for evaluation: rules in priority order, an exact
// index by package and the list of rules that need a glob scan.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sentrel/model/rule.h"
#include "sentrel/firewall/core/rule_overrides.h"
#include "sentrel/vers/version_order.h"
#include "base/error.h"

namespace harbell::sentrel::firewall {

using Checksum = std::array<uint8_t, 32>;

// An index key with its hash computed once, so that probing the exact index
// of every attached ruleset hashes the key only once per decision.
struct hashedKey {
  std::string_view text;
  size_t hash;
  friend bool operator==(const hashedKey& a, const std::string& b) { return a.text == b; }
};

// Lets the exact index be probed with a string_view or a hashedKey, without
// building a key.
struct indexKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  size_t operator()(const hashedKey& k) const noexcept { return k.hash; }
};

// What a glob rule's match selectors need at the least, laid out flat so
// that a scan over many glob rules can refuse most of them without touching
// the rules: per selector its type and the literal start and end of its
// namespace and name patterns, and the longest literal run inside the name
// (a pattern without meta characters is a literal that must equal the text).
// Offsets point into `text`.
struct patternFilter {
  struct piece {
    uint32_t off = 0, len = 0;
  };
  struct selector {
    piece type, nsPrefix, nsSuffix, namePrefix, nameSuffix, nameInner;
    bool nsLiteral = false, nameLiteral = false;
    // The pieces tell the whole pattern: it holds no "?" or class, and its
    // stars part no more literal runs than the pieces keep. Where the text
    // the stars stand for holds no "/", fitting the pieces is matching.
    bool settled = false;
  };
  struct rule {
    int64_t priority = 0;
    uint32_t first = 0;      // its selectors
    uint32_t count : 31 = 0;
    // Every match selector holds every version and names no qualifier, so
    // the rule's match selectors take a target exactly when they take its
    // package.
    uint32_t versionBlind : 1 = 0;
  };
  // Where a selector is found by the engine's glob index: the literal text
  // every package it matches must hold, as the start of the index key
  // ("type NUL namespace NUL name"), as the end of the name, or somewhere
  // inside the name (of which the index files a piece). The text holds
  // "type NUL" and then that literal.
  enum class kind : uint8_t { prefix, suffix, inner };
  struct filing {
    uint32_t rule = 0;
    kind how = kind::prefix;
    piece key;
  };
  std::vector<rule> rules;  // parallel to compiledRuleset::patterns
  std::vector<selector> selectors;
  std::vector<filing> filings;  // one per selector that can match anything
  std::string text;

  // False only when no match selector of rule i can match the package.
  bool mayMatch(size_t i, std::string_view type, std::string_view ns, std::string_view name) const;
  // What the pieces alone tell of whether a match selector of rule i takes
  // the package (namespace and name in the form the selectors match):
  // none does, one does, or the selectors must be asked.
  enum class verdict : uint8_t { no, yes, ask };
  verdict decide(size_t i, std::string_view type, std::string_view ns, std::string_view name) const;
  std::string_view at(piece p) const { return std::string_view(text.data() + p.off, p.len); }
};

using ExactIndex = std::unordered_map<std::string, std::vector<model::RulePtr>, indexKeyHash, std::equal_to<>>;

// Which rules of one package's exact list may hold a version, so that a
// decision tries those instead of the whole list: a page of thousands of
// versions against hundreds of rules that each name one version would
// otherwise compare every version with every rule. A rule whose match
// selectors each name a single version ("1.2", "vers:pypi/=1.2") is filed
// under those versions, per scheme, sorted by the scheme's order, and found
// by binary search under that same order, so equality stays the scheme's
// own; any other rule is tried for every version. The index only narrows:
// each rule it yields is still judged in full.
struct versionIndex {
  struct entry {
    std::string version;
    uint32_t rule = 0;  // position in the exact list
  };
  struct scheme {
    const vers::VersionOrder* order = nullptr;
    bool goV = false;          // the selector reads a Go version with its "v", as a Go range does
    bool localBuilds = false;  // a version without a local label holds its local builds ("2.0+cpu")
    std::vector<entry> entries;  // by version under order
  };
  std::vector<scheme> schemes;
  std::vector<uint32_t> always;  // ascending

  // Appends the positions of the rules that may hold the version: ascending,
  // each once.
  void candidates(std::string_view version, std::vector<uint32_t>& out) const;
  // The index of a list, or none when too few of its rules name one
  // version for a search to beat the walk.
  static std::optional<versionIndex> of(const std::vector<model::RulePtr>& list);
};

using VersionIndexes = std::unordered_map<std::string, versionIndex, indexKeyHash, std::equal_to<>>;

// What a reload says changed in a ruleset it replaces, kept instead of the
// decoded ruleset: that second copy of every rule, beside the compiled one,
// was the larger part of an idle firewall's heap. The ruleset's own fields,
// and per rule in file order its key and a digest of every field it was
// decoded with, so that two rules compare equal exactly when their fields do.
struct rulesetSummary {
  struct rule {
    model::Key key;
    std::array<uint8_t, 16> digest{};
  };
  std::string ID;
  model::SystemID SystemID = 0;
  std::string Title;
  std::string Date;
  std::string Description;
  std::vector<std::string> Registries;  // virtual registry names, as written
  std::vector<rule> Rules;

  model::Key Key() const { return model::KeyOf(ID, SystemID); }
};

// The summary of a decoded ruleset; a null rule has none.
rulesetSummary summarizeRuleset(const model::Ruleset& rs);

// Read-only once built; shared by engines and by later store generations
// whose ruleset content did not change.
struct compiledRuleset {
  rulesetSummary ruleset;
  Checksum checksum{};
  std::vector<model::RulePtr> rules;  // priority, highest first; file order among equals
  ExactIndex exact;                   // index key -> rules, same order
  VersionIndexes versions;            // index key -> its list's version index, where it has one
  std::vector<model::RulePtr> patterns;  // rules with a glob selector, same order
  patternFilter filter;                  // of patterns
  // Positions in rules, by rule key: a lookup by key is rare (overrides,
  // the API), and four bytes a rule cost less than a hash node each.
  std::vector<uint32_t> byKey;

  model::Key Key() const { return ruleset.Key(); }
  // The rule with this key, or null.
  const model::RulePtr* ruleOf(const model::Key& key) const;
};

// The exported handle of a compiled ruleset, for embedders.
class CompiledRuleset {
 public:
  CompiledRuleset() = default;
  explicit CompiledRuleset(CompiledRulesetPtr c) : c_(std::move(c)) {}
  model::Key Key() const { return c_ ? c_->Key() : model::Key(); }
  bool valid() const { return c_ != nullptr; }
  const CompiledRulesetPtr& get() const { return c_; }

 private:
  CompiledRulesetPtr c_;
};

// type NUL namespace NUL name.
std::string indexKey(std::string_view type, std::string_view ns, std::string_view name);
// The same key written into out (cleared first), so that a reused buffer
// needs no allocation.
void indexKeyInto(std::string& out, std::string_view type, std::string_view ns, std::string_view name);

// SHA-256 of every field the ruleset's compiled form is made from: equal
// rulesets have equal checksums, and a change to any field changes it.
Result<Checksum> checksumOf(const model::Ruleset& rs);

// Whether a match selector's namespace or name holds "*", "?", "[" or "\".
bool ruleHasGlob(const model::Rule& rule);

// Compiles, sorts and indexes a ruleset; the model's validation error is
// returned unchanged.
Result<CompiledRulesetPtr> compileRuleset(const model::Ruleset& rs, const Checksum& checksum);

}  // namespace harbell::sentrel::firewall
