// A RulesetStore is one complete, immutable generation of loaded rulesets:
// decoded, compiled (reused by checksum from the generation it replaces),
// digested so a reload can tell whether anything changed at all.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "sentrel/firewall/core/compiled_ruleset.h"
#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/core/rule_overrides.h"
#include "sentrel/model/policy.h"
#include "sentrel/model/rule.h"
#include "base/error.h"
#include "base/log.h"

namespace harbell::sentrel::firewall {

// Unknown keys the decoder ignored in one ruleset.
struct ignoredFields {
  int count = 0;
  std::vector<std::string> paths;  // list positions collapsed to "[]", sorted, unique
};

ignoredFields summarizeIgnored(const std::vector<std::string>& paths);

// The ruleset files a path names: the path itself when it is not a
// directory, else the directory's *.yaml and *.yml files in byte order
// (subdirectories are not entered).
Result<std::vector<std::string>> rulesetFilesIn(const std::string& path);

using RulesetLookup = std::function<CompiledRulesetPtr(const model::Key&)>;

// The firewall policy of a definition, attaching rulesets through lookup.
Result<PolicyPtr> buildPolicy(const model::Policy& def, const RulesetLookup& lookup, const OverridesPtr& overrides);

// Filled once by one task, then read-only.
class RulesetStore {
 public:
  explicit RulesetStore(log::Logger logger);
  ~RulesetStore();
  RulesetStore(const RulesetStore&) = delete;
  RulesetStore& operator=(const RulesetStore&) = delete;

  // Every ruleset file under the paths, in order; the first error.
  Status Load(const std::vector<std::string>& paths);
  // Reads, decodes, adds and digests one ruleset text. Errors leave the
  // input's name to the caller, which names where the text came from.
  Status AddStream(const std::string& name, std::istream& in);
  Status AddText(const std::string& name, std::string_view text);
  // An already decoded ruleset; the store's input digest is dropped for good.
  Status Add(const model::Ruleset& rs);

  std::vector<model::RulesetRef> Refs() const;
  Result<PolicyPtr> Build(const model::Policy& def) const;
  // Both stores have input digests and they are equal.
  bool sameInputs(const RulesetStore& other) const;

  size_t ruleCount() const;
  // Distinct exact index keys and glob rules, each summed over rulesets.
  std::pair<size_t, size_t> selectorCounts() const;
  // What each ruleset was decoded from, by ID; valid while the store is.
  std::map<std::string, const rulesetSummary*> rulesetsByID() const;

  const std::vector<CompiledRulesetPtr>& rulesets() const { return rulesets_; }
  CompiledRulesetPtr find(const model::Key& k) const;
  const std::unordered_map<model::Key, CompiledRulesetPtr>& byKey() const { return byKey_; }
  const std::map<std::string, ignoredFields>& ignored() const { return ignored_; }

  // The generation being replaced, so unchanged rulesets are reused; set
  // only while this store is built.
  void setPrev(const std::unordered_map<model::Key, CompiledRulesetPtr>* prev) { prev_ = prev; }
  // The same generation: an input whose name and whole text equal one of
  // its inputs takes that input's compiled ruleset without being decoded
  // again (same bytes decode to the same ruleset). Set only while building.
  void setPrevInputs(const RulesetStore* prev) { prevInputs_ = prev; }

 private:
  // origin: the input the ruleset came from (empty when added as a value),
  // so that a second input holding the same ruleset names both.
  Status add(const model::Ruleset& rs, const std::string& origin = {});
  Status insert(CompiledRulesetPtr c, const std::string& origin = {});
  Result<CompiledRulesetPtr> compile(const model::Ruleset& rs);
  bool digest(std::string* out) const;

  log::Logger logger_;
  std::vector<CompiledRulesetPtr> rulesets_;
  std::unordered_map<model::Key, CompiledRulesetPtr> byKey_;
  std::unordered_map<model::Key, std::string> origins_;
  EVP_MD_CTX* inputs_ = nullptr;  // null once a ruleset came without text
  const std::unordered_map<model::Key, CompiledRulesetPtr>* prev_ = nullptr;
  // Per input name: SHA-256 of its whole text and what it added.
  struct inputRecord {
    std::string sha256;
    CompiledRulesetPtr compiled;
    std::optional<ignoredFields> ignored;
  };
  std::unordered_map<std::string, inputRecord> texts_;
  const RulesetStore* prevInputs_ = nullptr;
  std::map<std::string, ignoredFields> ignored_;
};

// Loads the rulesets below paths (files or folders, as the `path` entries
// of the configuration name them) into a store of its own and forgets them:
// what a start would refuse in them, checked before anything starts.
Status CheckRulesetFiles(const std::vector<std::string>& paths);

}  // namespace harbell::sentrel::firewall
