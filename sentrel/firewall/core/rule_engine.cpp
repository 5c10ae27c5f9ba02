#include "sentrel/firewall/core/rule_engine.h"

#include <algorithm>
#include <bit>
#include <string>

#include "sentrel/model/selector.h"

namespace harbell::sentrel::firewall {
namespace {

const model::Action kAllow = "allow";
const model::Action kHide = "hide";
const model::Action kDeny = "deny";

// The rule found so far for one decision; the pointer refers into a
// compiled ruleset that outlives the call.
struct match {
  const model::RulePtr* rule = nullptr;
  const model::Action* action = nullptr;
  bool exact = false;
  int weight = 0;  // of the action, worked out once
};

const int kDenyWeight = model::ActionWeight(kDeny);

// What is known of a rule before its match selectors are asked about the
// target: they take none of its package, they may take it, or they take it.
enum takes : uint8_t { kRefuses, kTakesPackage, kTakesTarget };

// May o replace m?
const match& heavier(const match& m, const match& o) {
  if (o.rule == nullptr) return m;
  if (m.rule == nullptr) return o;
  int64_t po = (*o.rule)->Priority, pm = (*m.rule)->Priority;
  if (po != pm) return po > pm ? o : m;
  if (o.weight != m.weight) return o.weight > m.weight ? o : m;
  return (o.exact && !m.exact) ? o : m;
}

// The index key of a target's package: type NUL namespace NUL name, the
// namespace and name in the form the selectors match them in (canonical, or
// without regard to letter case, for the types the model compares so).
// Kept per thread for the last package asked, so that the versions of a
// package, decided one after another, work the forms and the key's hash
// out once; a buffer that has grown needs no allocation for the next key.
struct packageKey {
  std::string type, ns, name;  // as the target holds them
  std::string formNs, formName;  // in the form the selectors match them in
  std::string text;
  size_t hash = 0;
  size_t nsLen = 0, nameLen = 0;
  bool valid = false;
  bool hashed_ = false;  // only an engine with exact lists asks for the hash

  std::string_view nsView() const { return std::string_view(text).substr(type.size() + 1, nsLen); }
  std::string_view nameView() const { return std::string_view(text).substr(text.size() - nameLen); }
  hashedKey hashed() {
    if (!hashed_) {
      hash = std::hash<std::string_view>()(text);
      hashed_ = true;
    }
    return hashedKey{text, hash};
  }
};

packageKey& packageKeyOf(const model::Target& t) {
  thread_local packageKey k;
  if (k.valid && k.type == t.PackageType && k.ns == t.Namespace && k.name == t.Name) return k;
  k.valid = false;  // stays unusable should a step below throw
  if (model::HasMatchForm(t.PackageType)) {
    // Assigned and then worked in place, so that the buffers of the last
    // package serve the next one.
    k.formNs.assign(t.Namespace);
    model::detail::matchFormNamespaceInPlace(t.PackageType, k.formNs);
    k.formName.assign(t.Name);
    model::detail::matchFormNameInPlace(t.PackageType, k.formName);
    indexKeyInto(k.text, t.PackageType, k.formNs, k.formName);
    k.nsLen = k.formNs.size();
    k.nameLen = k.formName.size();
  } else {
    indexKeyInto(k.text, t.PackageType, t.Namespace, t.Name);
    k.nsLen = t.Namespace.size();
    k.nameLen = t.Name.size();
  }
  k.hashed_ = false;
  k.type.assign(t.PackageType);
  k.ns.assign(t.Namespace);
  k.name.assign(t.Name);
  k.valid = true;
  return k;
}

const std::vector<model::RulePtr>* exactList(const compiledRuleset& rs, const hashedKey& key) {
  auto it = rs.exact.find(key);
  return it == rs.exact.end() ? nullptr : &it->second;
}

const versionIndex* versionIndexOf(const compiledRuleset& rs, const hashedKey& key) {
  if (rs.versions.empty()) return nullptr;
  auto it = rs.versions.find(key);
  return it == rs.versions.end() ? nullptr : &it->second;
}

// The positions a version index yields, one buffer per thread.
std::vector<uint32_t>& candidateBuffer() {
  thread_local std::vector<uint32_t> buf;
  return buf;
}

// The glob rules that may match one package, with what is known of each:
// whether one of its match selectors takes the package, versions aside.
// Kept per thread for the last package decided, so that the versions of a
// package, decided one after another, look up the index and match the name
// patterns once.
struct packageCandidates {
  enum : uint8_t { kUnknown, kTakes, kRefuses };
  uint64_t serial = 0;
  std::string key;
  std::vector<uint32_t> ordinals;
  std::vector<uint8_t> verdict;
};

packageCandidates& candidatesOf(const GlobIndex& index, std::string_view key, size_t typeLen, size_t nameLen) {
  thread_local packageCandidates c;
  if (c.serial != index.serial() || c.key != key) {
    c.serial = 0;  // stays unusable should a step below throw
    c.key.assign(key);
    c.ordinals.clear();
    index.candidates(key, typeLen, nameLen, c.ordinals);
    c.verdict.assign(c.ordinals.size(), packageCandidates::kUnknown);
    c.serial = index.serial();
  }
  return c;
}

// Whether rule i of rs takes the target's package, versions aside; worked
// out once per package.
bool takesPackage(packageCandidates& c, size_t j, const compiledRuleset& rs, size_t i, const model::Target& t,
                  std::string_view ns, std::string_view name) {
  uint8_t& v = c.verdict[j];
  if (v == packageCandidates::kUnknown) {
    // The pieces settle most globs ("lodash-*", "*-evil-*") without the
    // selectors working the target's forms out again.
    const patternFilter::verdict d = rs.filter.decide(i, t.PackageType, ns, name);
    bool takes = d == patternFilter::verdict::yes ||
                 (d == patternFilter::verdict::ask && t.MatchesAnyPackageSelector(rs.patterns[i]->Match));
    v = takes ? packageCandidates::kTakes : packageCandidates::kRefuses;
  }
  return v == packageCandidates::kTakes;
}

// Whether a selector list's outcome for the target's package may depend on
// the version: one of its selectors takes the package and holds only some
// versions. A selector that does not take the package holds for none.
bool versionMatters(const model::Target& t, const std::vector<model::SelectorPtr>& list) {
  for (const auto& s : list) {
    if (!s || !s->compiled() || s->versionRange->is_unbounded()) continue;
    const std::vector<model::SelectorPtr> one{s};
    if (t.MatchesAnyPackageSelector(one)) return true;
  }
  return false;
}

model::RulePtr resolved(const model::RulePtr& rule, const model::Action& action) {
  if (&rule->Action == &action || rule->Action == action) return rule;
  auto copy = std::make_shared<model::Rule>(*rule);
  copy->Action = action;
  return copy;
}

}  // namespace

// Most packages a decision asks about are on no ruleset's exact list: one
// probe here answers that, rather than a hash lookup in every ruleset. A
// slot holds a key hash and the rulesets (one bit each, the last bit
// standing for it and every later one) with a list under a key of that
// hash; a shared hash only costs a lookup that finds nothing.
class RuleEngine::exactPresence {
 public:
  explicit exactPresence(const std::vector<CompiledRulesetPtr>& attached) {
    size_t keys = 0;
    for (const auto& rs : attached) keys += rs->exact.size();
    size_t cap = 16;
    while (cap < keys * 2) cap *= 2;
    slots_.assign(cap, slot{});
    for (size_t r = 0; r < attached.size(); ++r) {
      const uint64_t bit = uint64_t{1} << std::min<size_t>(r, 63);
      for (const auto& [k, list] : attached[r]->exact) {
        (void)list;
        const uint64_t h = indexKeyHash()(std::string_view(k));
        size_t i = h & (cap - 1);
        while (slots_[i].rulesets != 0 && slots_[i].hash != h) i = (i + 1) & (cap - 1);
        slots_[i].hash = h;
        slots_[i].rulesets |= bit;
      }
    }
  }

  uint64_t rulesetsOf(uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i].rulesets != 0; i = (i + 1) & mask) {
      if (slots_[i].hash == hash) return slots_[i].rulesets;
    }
    return 0;
  }

 private:
  struct slot {
    uint64_t hash = 0;
    uint64_t rulesets = 0;  // 0: empty
  };
  std::vector<slot> slots_;
};

template <class Each>
void RuleEngine::forEachExactList(const hashedKey& key, Each&& each) const {
  if (!exact_) return;
  uint64_t rulesets = exact_->rulesetsOf(key.hash);
  while (rulesets != 0) {
    const auto bit = static_cast<size_t>(std::countr_zero(rulesets));
    rulesets &= rulesets - 1;
    // The last bit stands for every ruleset from there on.
    const size_t end = bit == 63 ? attached_.size() : bit + 1;
    for (size_t r = bit; r < end; ++r) {
      if (const auto* list = exactList(*attached_[r], key)) each(r, *list);
    }
  }
}

model::RulePtr makeDefaultRule(const model::Action& action, std::string reason) {
  auto r = std::make_shared<model::Rule>();
  r->ID = "default";
  r->RulesetID = "default";
  r->Action = action;
  r->Reason = std::move(reason);
  return r;
}

RuleEngine::RuleEngine() : defaultRule_(makeDefaultRule("allow", "")) {}

RuleEngine::RuleEngine(std::vector<CompiledRulesetPtr> attached, model::RulePtr defaultRule, double denyThreshold,
                       double allowThreshold, OverridesPtr overrides)
    : attached_(std::move(attached)),
      defaultRule_(defaultRule ? std::move(defaultRule) : makeDefaultRule("allow", "")),
      denyThreshold_(denyThreshold),
      allowThreshold_(allowThreshold),
      overrides_(std::move(overrides)) {
  for (const auto& rs : attached_) {
    if (!rs->exact.empty()) {
      exact_ = std::make_shared<const exactPresence>(attached_);
      break;
    }
  }
  for (const auto& rs : attached_) {
    if (!rs->patterns.empty()) {
      globs_ = std::make_shared<const GlobIndex>(attached_);
      break;
    }
  }
}

const model::Action& RuleEngine::actionOf(const model::Rule& rule) const {
  if (!rule.Action.empty() || !rule.Severity) return rule.Action;
  double s = *rule.Severity;
  if (s >= denyThreshold_) return kDeny;
  if (s <= allowThreshold_) return kAllow;
  return kHide;
}

bool RuleEngine::isDisabled(const model::Rule& rule) const {
  if (overrides_ && !overrides_->empty()) {
    auto it = overrides_->find(keyOf(rule));
    if (it != overrides_->end()) return it->second;
  }
  return rule.Disabled;
}

model::RulePtr RuleEngine::Evaluate(const model::Target& target) const {
  packageKey& pk = packageKeyOf(target);
  const std::string_view nsView = pk.nsView(), nameView = pk.nameView();

  // One scan of a priority-ordered list; it ends at the first rule below the
  // current best and at the first deny. forEach hands each rule to visit in
  // list order until visit returns false; a glob list hands only the rules
  // its package may match.
  //
  // visit(i, priority, takesOf) is handed the rule's priority, so that a
  // glob list's, kept flat beside it, cuts a scan short without reading
  // the rule.
  auto heaviest = [&](const match& found, const std::vector<model::RulePtr>& list, bool exact,
                      auto&& forEach) -> match {
    match best;
    // False once no later rule of the list can win.
    auto visit = [&](size_t i, int64_t priority, auto&& takesOf) -> bool {
      const match& ref = best.rule != nullptr ? best : found;
      if (ref.rule != nullptr) {
        int64_t refPriority = (*ref.rule)->Priority;
        if (priority < refPriority) return false;
        // At equal priority a later rule wins only by a heavier action, or by
        // exactness over a glob; a deny is the heaviest, so once one holds
        // nothing further down this list can take its place.
        if (priority == refPriority && ref.weight == kDenyWeight && (ref.exact || !exact)) return false;
      }
      const model::RulePtr& rule = list[i];
      const takes how = takesOf();
      if (how == kRefuses) return true;
      if (isDisabled(*rule)) return true;
      if (!rule->MatchesRegistry(target.Registry)) return true;
      if (!rule->Exclude.empty() && target.MatchesAnySelector(rule->Exclude)) return true;
      if (how != kTakesTarget && !target.MatchesAnySelector(rule->Match)) return true;
      const model::Action& action = actionOf(*rule);
      const int weight = model::ActionWeight(action);
      if (best.rule == nullptr || weight > best.weight) best = match{&rule, &action, exact, weight};
      return weight != kDenyWeight;
    };
    forEach(visit);
    return heavier(found, best);
  };

  // The winner is the candidate of highest (priority, action weight,
  // exactness), the earliest one on a full tie. Exactness decides between an
  // exact and a glob candidate whatever their order, so visiting every exact
  // list before every glob list keeps the winner of the ruleset-by-ruleset
  // order, and an exact hit then cuts the glob scans short.
  match found;
  const hashedKey key = exact_ ? pk.hashed() : hashedKey{pk.text, 0};
  forEachExactList(key, [&](size_t r, const std::vector<model::RulePtr>& list) {
    // Rules the index leaves out cannot hold the version, and the walk would
    // pass over them; it stops at the same rule either way, since the list
    // is in priority order and what ends it depends only on the rules that
    // held.
    if (const versionIndex* ix = walkEveryRule_ ? nullptr : versionIndexOf(*attached_[r], key)) {
      std::vector<uint32_t>& cand = candidateBuffer();
      cand.clear();
      ix->candidates(target.Version, cand);
      found = heaviest(found, list, true, [&](auto&& visit) {
        for (uint32_t i : cand)
          if (!visit(i, list[i]->Priority, [] { return kTakesPackage; })) break;
      });
      return;
    }
    found = heaviest(found, list, true, [&](auto&& visit) {
      for (size_t i = 0; i < list.size(); ++i)
        if (!visit(i, list[i]->Priority, [] { return kTakesPackage; })) break;
    });
  });
  if (globs_) {
    packageCandidates& c = candidatesOf(*globs_, pk.text, target.PackageType.size(), nameView.size());
    // Only the rulesets that hold a candidate are visited: a scan of a
    // ruleset without one leaves the rule found so far as it was.
    const uint32_t* ordinals = c.ordinals.data();
    const size_t count = c.ordinals.size();
    size_t r = 0;
    for (size_t j = 0; j < count;) {
      while (globs_->base(r + 1) <= ordinals[j]) ++r;
      const compiledRuleset& rs = *attached_[r];
      const uint32_t base = globs_->base(r), end = globs_->base(r + 1);
      found = heaviest(found, rs.patterns, false, [&](auto&& visit) {
        for (; j < count && ordinals[j] < end; ++j) {
          size_t i = ordinals[j] - base;
          auto takesOf = [&] {
            if (!takesPackage(c, j, rs, i, target, nsView, nameView)) return kRefuses;
            return rs.filter.rules[i].versionBlind ? kTakesTarget : kTakesPackage;
          };
          if (!visit(i, rs.filter.rules[i].priority, takesOf)) break;
        }
      });
      while (j < count && ordinals[j] < end) ++j;
    }
  }
  if (found.rule == nullptr) return defaultRule_;
  return resolved(*found.rule, *found.action);
}

bool RuleEngine::SameForEveryVersion(const model::Target& target) const {
  packageKey& pk = packageKeyOf(target);
  const hashedKey key = exact_ ? pk.hashed() : hashedKey{pk.text, 0};
  const std::string_view nsView = pk.nsView(), nameView = pk.nameView();
  // Evaluate weighs only the rules that hold the target; the winner among
  // them does not depend on the version. A rule counts here when some
  // version could make it hold: every rule of the package's exact lists (a
  // version index only leaves out rules that cannot hold a version), every
  // glob rule the index hands out for the package.
  auto dependsOnVersion = [&](const model::Rule& rule, bool takesPackage) {
    if (!takesPackage || isDisabled(rule) || !rule.MatchesRegistry(target.Registry)) return false;
    return versionMatters(target, rule.Match) || versionMatters(target, rule.Exclude);
  };
  bool depends = false;
  forEachExactList(key, [&](size_t, const std::vector<model::RulePtr>& list) {
    for (const model::RulePtr& rule : list) {
      if (depends) return;
      depends = dependsOnVersion(*rule, target.MatchesAnyPackageSelector(rule->Match));
    }
  });
  if (depends) return false;
  if (!globs_) return true;
  packageCandidates& c = candidatesOf(*globs_, pk.text, target.PackageType.size(), nameView.size());
  size_t j = 0;
  for (size_t r = 0; r < attached_.size(); ++r) {
    const compiledRuleset& rs = *attached_[r];
    const uint32_t base = globs_->base(r), end = globs_->base(r + 1);
    for (; j < c.ordinals.size() && c.ordinals[j] < end; ++j) {
      const size_t i = c.ordinals[j] - base;
      if (dependsOnVersion(*rs.patterns[i], takesPackage(c, j, rs, i, target, nsView, nameView)))
        return false;
    }
  }
  return true;
}

model::RulePtr RuleEngine::PreflightCheck(std::string_view packageType, std::string_view ns, std::string_view name,
                                          std::string_view registry) const {
  model::Target t;
  t.PackageType = std::string(packageType);
  t.Namespace = model::MatchFormNamespace(packageType, ns);
  t.Name = model::MatchFormName(packageType, name);
  t.Registry = std::string(registry);
  std::string keyText = indexKey(t.PackageType, t.Namespace, t.Name);
  const hashedKey key{keyText, std::hash<std::string_view>()(keyText)};

  // The first rule of a list, in its order, that takes the package; takes(i)
  // answers whether rule i's match selectors take it.
  auto firstPackageMatch = [&](const std::vector<model::RulePtr>& list, bool exact, auto&& forEach) -> match {
    match m;
    forEach([&](size_t i, auto&& takes) {
      const model::RulePtr& rule = list[i];
      if (!takes()) return true;
      if (isDisabled(*rule)) return true;
      if (!rule->MatchesRegistry(t.Registry)) return true;
      if (t.MatchesAnyPackageSelector(rule->Exclude)) return true;
      const model::Action& action = actionOf(*rule);
      m = match{&rule, &action, exact, model::ActionWeight(action)};
      return false;
    });
    return m;
  };
  // Action weights play no part: the earliest rule of the highest priority
  // decides, an exact one before a glob of equal priority.
  auto earlier = [](const match& winner, const match& cand) {
    if (cand.rule == nullptr) return false;
    if (winner.rule == nullptr) return true;
    int64_t pc = (*cand.rule)->Priority, pw = (*winner.rule)->Priority;
    if (pc != pw) return pc > pw;
    return cand.exact && !winner.exact;
  };

  packageCandidates* c = globs_ ? &candidatesOf(*globs_, keyText, t.PackageType.size(), t.Name.size()) : nullptr;
  size_t j = 0;
  match winner;
  for (size_t r = 0; r < attached_.size(); ++r) {
    const compiledRuleset& rs = *attached_[r];
    if (const auto* list = exactList(rs, key)) {
      match m = firstPackageMatch(*list, true, [&](auto&& visit) {
        for (size_t i = 0; i < list->size(); ++i)
          if (!visit(i, [&] { return t.MatchesAnyPackageSelector((*list)[i]->Match); })) break;
      });
      if (earlier(winner, m)) winner = m;
    }
    if (c == nullptr) continue;
    const uint32_t base = globs_->base(r), end = globs_->base(r + 1);
    match m = firstPackageMatch(rs.patterns, false, [&](auto&& visit) {
      for (; j < c->ordinals.size() && c->ordinals[j] < end; ++j) {
        size_t i = c->ordinals[j] - base;
        if (!visit(i, [&] { return takesPackage(*c, j, rs, i, t, t.Namespace, t.Name); })) break;
      }
    });
    while (j < c->ordinals.size() && c->ordinals[j] < end) ++j;
    if (earlier(winner, m)) winner = m;
  }
  if (winner.rule == nullptr) return defaultRule_->Action == kDeny ? defaultRule_ : nullptr;
  if (*winner.action != kDeny) return nullptr;
  if (!t.MatchesAnyUnboundedSelector((*winner.rule)->Match)) return nullptr;
  return resolved(*winner.rule, kDeny);
}

model::RulePtr RuleEngine::RuleByID(std::string_view rsid, std::string_view id) const {
  model::Key want = model::KeyOf(std::string(rsid), 0);
  for (const auto& rs : attached_) {
    if (rs->Key() != want) continue;
    if (const model::RulePtr* r = rs->ruleOf(model::KeyOf(std::string(id), 0))) return *r;
    for (const auto& r : rs->rules) {
      if (r->ID == id) return r;
    }
    return nullptr;
  }
  return nullptr;
}

model::RulePtr RuleEngine::evaluated(const model::Rule& rule) const {
  auto copy = std::make_shared<model::Rule>(rule);
  copy->Action = actionOf(rule);
  copy->Disabled = isDisabled(rule);
  return copy;
}

RuleEngine RuleEngine::walkingEveryRule() const {
  RuleEngine e = *this;
  e.walkEveryRule_ = true;
  return e;
}

RuleEngine RuleEngine::withOverrides(OverridesPtr overrides) const {
  RuleEngine e = *this;
  e.overrides_ = std::move(overrides);
  return e;
}

model::Action enforcedAction(const model::Mode& mode, const model::Action& action) {
  if (mode == "hide" && action == kDeny) return kHide;
  if (mode == "report") return kAllow;
  return action;
}

std::string enforcedEffect(const model::Mode& mode, const std::string& effect) {
  if (mode == "report") return "none";
  return effect;
}

}  // namespace harbell::sentrel::firewall
