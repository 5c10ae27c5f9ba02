#include "sentrel/firewall/core/compiled_ruleset.h"

#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <set>

#include "sentrel/model/selector.h"


namespace harbell::sentrel::firewall {
namespace {

// The checksummed form of a ruleset: every field its compiled form is made
// from, each written with its length (or a presence byte) so that two
// different rulesets never write the same bytes. Written straight into one
// buffer: building a JSON document per rule to hash it cost more than
// decoding the rule.
class checksumText {
 public:
  void text(std::string_view s) {
    number(static_cast<uint64_t>(s.size()));
    out_.append(s);
  }
  void number(uint64_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void integer(int64_t v) { number(static_cast<uint64_t>(v)); }
  void flag(bool b) { out_.push_back(b ? '\1' : '\0'); }
  void real(double d) {
    uint64_t bits = 0;
    static_assert(sizeof bits == sizeof d);
    std::memcpy(&bits, &d, sizeof d);
    number(bits);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

void writeSelectors(checksumText& w, const std::vector<model::SelectorPtr>& list) {
  w.number(list.size());
  for (const auto& s : list) {
    w.flag(s != nullptr);
    if (!s) continue;
    w.text(s->Purl);
    w.text(s->Type);
    w.text(s->Namespace);
    w.text(s->Name);
    w.text(s->Version);
    w.number(s->Qualifiers.size());
    for (const auto& [k, v] : s->Qualifiers) {
      w.text(k);
      w.text(v);
    }
  }
}

void writeRule(checksumText& w, const model::Rule& r) {
  w.text(r.ID);
  w.integer(r.SystemID);
  w.number(r.Aliases.size());
  for (const auto& a : r.Aliases) w.text(a);
  w.text(r.RulesetID);
  w.integer(r.RulesetSystemID);
  w.integer(r.Priority);
  writeSelectors(w, r.Match);
  writeSelectors(w, r.Exclude);
  w.text(r.Action);
  w.flag(r.Severity.has_value());
  if (r.Severity) w.real(*r.Severity);
  w.flag(r.Malicious);
  w.text(r.Reason);
  w.flag(r.QuarantineDays.has_value());
  if (r.QuarantineDays) w.integer(*r.QuarantineDays);
  w.flag(r.Disabled);
}

bool hasGlobMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

patternFilter::piece addText(std::string& arena, std::string_view s) {
  patternFilter::piece p{static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(s.size())};
  arena.append(s);
  return p;
}

// The literal runs of a glob pattern, with escapes taken as the character
// they escape: its literal start, its literal end, and the longest literal
// run between them. A text the pattern matches starts with the first, ends
// with the second and holds the third between them; a pattern of literals
// only must equal the text.
struct literalRuns {
  std::string prefix, suffix, inner;
  bool literal = true;
  bool starsOnly = true;  // no "?" and no class
  int innerRuns = 0;      // literal runs between the start and the end
};

// Reads one character of a class as the matcher does; false on a malformed
// class.
bool skipClassChar(std::string_view p, size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\' && ++i >= p.size()) return false;
  ++i;
  // The rest of a UTF-8 character is part of it.
  while (i < p.size() && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;
  return true;
}

literalRuns literalRunsOf(std::string_view p) {
  literalRuns out;
  std::string run;  // the literal run being read
  bool atStart = true;
  auto endRun = [&] {
    if (atStart) {
      out.prefix = run;
    } else {
      if (!run.empty()) ++out.innerRuns;
      if (run.size() > out.inner.size()) out.inner = run;
    }
    atStart = false;
    out.literal = false;
    run.clear();
  };
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return literalRuns{{}, {}, {}, false, false, 0};  // matches nothing
      run.push_back(p[i + 1]);
      i += 2;
    } else if (c == '*' || c == '?') {
      endRun();
      if (c == '?') out.starsOnly = false;
      ++i;
    } else if (c == '[') {
      endRun();
      out.starsOnly = false;
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      for (int n = 0;; ++n) {
        if (j < p.size() && p[j] == ']' && n > 0) {
          ++j;
          break;
        }
        if (!skipClassChar(p, j)) return literalRuns{{}, {}, {}, false, false, 0};
        if (j < p.size() && p[j] == '-') {
          ++j;
          if (!skipClassChar(p, j)) return literalRuns{{}, {}, {}, false, false, 0};
        }
      }
      i = j;
    } else {
      run.push_back(c);
      ++i;
    }
  }
  if (out.literal) {
    out.prefix = out.suffix = run;
  } else {
    out.suffix = run;
  }
  return out;
}

// Files a selector under the literal that narrows the packages it can match
// the most: the start of the index key when the namespace is a literal (or
// its literal start otherwise), the end of the name, or a three-byte piece of
// the longest literal inside the name (the index picks the piece). Which one is chosen changes only how
// many rules a decision visits, never which rule wins.
void addFiling(patternFilter& f, uint32_t rule, std::string_view type, std::string_view ns, bool nsLiteral,
               const literalRuns& name) {
  constexpr size_t kGram = 3;
  size_t prefixScore = nsLiteral ? ns.size() + name.prefix.size() : ns.size();
  size_t suffixScore = name.suffix.size();
  size_t innerScore = name.inner.size() >= kGram ? kGram : 0;
  patternFilter::filing fl;
  fl.rule = rule;
  std::string key(type);
  key.push_back('\0');
  if (prefixScore >= suffixScore && prefixScore >= innerScore) {
    fl.how = patternFilter::kind::prefix;
    key.append(ns);
    if (nsLiteral) key.append(1, '\0').append(name.prefix);
  } else if (suffixScore >= innerScore) {
    fl.how = patternFilter::kind::suffix;
    key.append(name.suffix);
  } else {
    fl.how = patternFilter::kind::inner;
    key.append(name.inner);
  }
  fl.key = addText(f.text, key);
  f.filings.push_back(fl);
}

void addFilter(patternFilter& f, const model::Rule& r) {
  patternFilter::rule entry;
  entry.priority = r.Priority;
  entry.first = static_cast<uint32_t>(f.selectors.size());
  auto ruleIndex = static_cast<uint32_t>(f.rules.size());
  for (const auto& s : r.Match) {
    if (!s || !s->compiled()) continue;  // matches nothing
    patternFilter::selector sel;
    sel.type = addText(f.text, s->Type);
    literalRuns ns = literalRunsOf(s->MatchNamespace());
    sel.nsLiteral = ns.literal;
    sel.nsPrefix = addText(f.text, ns.prefix);
    sel.nsSuffix = addText(f.text, ns.suffix);
    literalRuns name = literalRunsOf(s->MatchName());
    sel.nameLiteral = name.literal;
    sel.namePrefix = addText(f.text, name.prefix);
    sel.nameSuffix = addText(f.text, name.suffix);
    sel.nameInner = addText(f.text, name.inner);
    // A namespace keeps no inner run; an inner run of the name holding "/"
    // would let a "/" of the text fall outside what the stars stand for.
    sel.settled = (ns.literal || (ns.starsOnly && ns.innerRuns == 0)) &&
                  (name.literal || (name.starsOnly && name.innerRuns <= 1 &&
                                    name.inner.find('/') == std::string::npos));
    f.selectors.push_back(sel);
    addFiling(f, ruleIndex, s->Type, ns.prefix, ns.literal, name);
  }
  entry.count = static_cast<uint32_t>(f.selectors.size()) - entry.first;
  entry.versionBlind = std::all_of(r.Match.begin(), r.Match.end(), [](const model::SelectorPtr& s) {
    return !s || !s->compiled() || (s->Qualifiers.empty() && s->versionRange->is_unbounded());
  });
  f.rules.push_back(entry);
}

}  // namespace

bool patternFilter::mayMatch(size_t i, std::string_view type, std::string_view ns, std::string_view name) const {
  const rule& r = rules[i];
  auto fits = [](std::string_view s, std::string_view pre, std::string_view suf, bool literal) {
    if (literal) return s == pre;
    return s.size() >= pre.size() + suf.size() && s.starts_with(pre) && s.ends_with(suf);
  };
  for (uint32_t k = r.first; k < r.first + r.count; ++k) {
    const selector& s = selectors[k];
    if (at(s.type) != type) continue;
    if (!fits(ns, at(s.nsPrefix), at(s.nsSuffix), s.nsLiteral)) continue;
    if (!fits(name, at(s.namePrefix), at(s.nameSuffix), s.nameLiteral)) continue;
    if (s.nameInner.len > 0 &&
        name.substr(s.namePrefix.len, name.size() - s.namePrefix.len - s.nameSuffix.len).find(at(s.nameInner)) ==
            std::string_view::npos)
      continue;
    return true;
  }
  return false;
}

patternFilter::verdict patternFilter::decide(size_t i, std::string_view type, std::string_view ns,
                                             std::string_view name) const {
  const rule& r = rules[i];
  // Whether s fits the pieces, and whether the text the stars stand for
  // is free of "/".
  auto fits = [](std::string_view s, std::string_view pre, std::string_view suf, bool literal, bool& clear) {
    if (literal) return s == pre;
    if (s.size() < pre.size() + suf.size() || !s.starts_with(pre) || !s.ends_with(suf)) return false;
    if (s.substr(pre.size(), s.size() - pre.size() - suf.size()).find('/') != std::string_view::npos) clear = false;
    return true;
  };
  verdict out = verdict::no;
  for (uint32_t k = r.first; k < r.first + r.count; ++k) {
    const selector& s = selectors[k];
    if (at(s.type) != type) continue;
    bool clear = true;
    if (!fits(ns, at(s.nsPrefix), at(s.nsSuffix), s.nsLiteral, clear)) continue;
    if (!fits(name, at(s.namePrefix), at(s.nameSuffix), s.nameLiteral, clear)) continue;
    if (s.nameInner.len > 0 &&
        name.substr(s.namePrefix.len, name.size() - s.namePrefix.len - s.nameSuffix.len).find(at(s.nameInner)) ==
            std::string_view::npos)
      continue;
    if (s.settled && clear) return verdict::yes;
    out = verdict::ask;
  }
  return out;
}

void indexKeyInto(std::string& out, std::string_view type, std::string_view ns, std::string_view name) {
  // Sized once and copied into, rather than grown part by part.
  out.resize(type.size() + ns.size() + name.size() + 2);
  char* p = out.data();
  auto put = [&p](std::string_view part) {
    if (!part.empty()) std::memcpy(p, part.data(), part.size());
    p += part.size();
  };
  put(type);
  *p++ = '\0';
  put(ns);
  *p++ = '\0';
  put(name);
}

std::string indexKey(std::string_view type, std::string_view ns, std::string_view name) {
  std::string k;
  k.reserve(type.size() + ns.size() + name.size() + 2);
  indexKeyInto(k, type, ns, name);
  return k;
}

Result<Checksum> checksumOf(const model::Ruleset& rs) {
  checksumText w;
  w.out().reserve(64 + rs.Rules.size() * 128);
  w.text(rs.ID);
  w.integer(rs.SystemID);
  w.text(rs.Title);
  w.text(rs.Date);
  w.text(rs.Description);
  w.number(rs.Registries.size());
  for (const auto& r : rs.Registries) w.text(r.Name);
  w.number(rs.Rules.size());
  for (const auto& r : rs.Rules) {
    w.flag(r != nullptr);
    if (r) writeRule(w, *r);
  }
  Checksum sum{};
  const std::string& text = w.out();
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum.data());
  return sum;
}

rulesetSummary summarizeRuleset(const model::Ruleset& rs) {
  rulesetSummary out;
  out.ID = rs.ID;
  out.SystemID = rs.SystemID;
  out.Title = rs.Title;
  out.Date = rs.Date;
  out.Description = rs.Description;
  out.Registries.reserve(rs.Registries.size());
  for (const auto& r : rs.Registries) out.Registries.push_back(r.Name);
  out.Rules.reserve(rs.Rules.size());
  checksumText w;
  for (const auto& r : rs.Rules) {
    if (!r) continue;
    w.out().clear();
    writeRule(w, *r);
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(w.out().data()), w.out().size(), sum);
    rulesetSummary::rule entry{r->Key(), {}};
    std::memcpy(entry.digest.data(), sum, entry.digest.size());
    out.Rules.push_back(std::move(entry));
  }
  return out;
}

bool ruleHasGlob(const model::Rule& rule) {
  for (const auto& s : rule.Match) {
    if (s && (hasGlobMeta(s->Namespace) || hasGlobMeta(s->Name))) return true;
  }
  return false;
}

namespace {

// Lists shorter than this are walked: a search per scheme costs about as
// much as trying a few rules.
constexpr size_t kIndexedFrom = 8;

// The one version a range holds, as its bound, or null when it holds more
// (or none).
const std::string* singleVersion(const vers::VersionRange& r) {
  if (!r.excluded().empty() || r.intervals().size() != 1) return nullptr;
  const vers::Interval& i = r.intervals().front();
  if (i.lower.empty() || i.lower != i.upper || !i.lower_inclusive || !i.upper_inclusive) return nullptr;
  return &i.lower;
}

}  // namespace

std::optional<versionIndex> versionIndex::of(const std::vector<model::RulePtr>& list) {
  if (list.size() < kIndexedFrom) return std::nullopt;
  versionIndex ix;
  const vers::VersionOrder* pypi = vers::find_order("pypi");
  size_t filed = 0;
  for (size_t k = 0; k < list.size(); ++k) {
    const auto rule = static_cast<uint32_t>(k);
    // Every way the rule can hold a version: each match selector's range,
    // and its version under the type's own scheme.
    std::vector<const vers::VersionRange*> ranges;
    bool single = true;
    for (const auto& s : list[k]->Match) {
      if (!s || !s->compiled()) continue;  // matches nothing
      ranges.push_back(s->versionRange.get());
      if (s->schemeVersion) ranges.push_back(s->schemeVersion.get());
    }
    for (const vers::VersionRange* r : ranges) single = single && singleVersion(*r) != nullptr;
    if (!single || ranges.empty()) {
      ix.always.push_back(rule);
      continue;
    }
    ++filed;
    for (const vers::VersionRange* r : ranges) {
      const vers::VersionOrder* order = vers::find_order(r->scheme());
      if (order == nullptr) order = &vers::generic_order();
      const bool goV = model::detail::isGoScheme(r->scheme());
      auto it = std::find_if(ix.schemes.begin(), ix.schemes.end(),
                             [&](const scheme& g) { return g.order == order && g.goV == goV; });
      if (it == ix.schemes.end()) {
        ix.schemes.push_back(scheme{order, goV, order == pypi, {}});
        it = ix.schemes.end() - 1;
      }
      it->entries.push_back(entry{*singleVersion(*r), rule});
    }
  }
  if (filed < kIndexedFrom) return std::nullopt;
  for (scheme& g : ix.schemes) {
    std::stable_sort(g.entries.begin(), g.entries.end(),
                     [&](const entry& a, const entry& b) { return g.order->compare(a.version, b.version) < 0; });
  }
  return ix;
}

void versionIndex::candidates(std::string_view version, std::vector<uint32_t>& out) const {
  const size_t from = out.size();
  for (const scheme& g : schemes) {
    std::string withV;
    std::string_view v = version;
    if (g.goV) {
      withV = model::detail::withGoV(version);
      v = withV;
    }
    // The order's own search, which reads the version once rather than at
    // every step.
    const std::function<std::string_view(size_t)> at = [&](size_t i) -> std::string_view {
      return g.entries[i].version;
    };
    auto collect = [&](std::string_view want) {
      const auto [lo, hi] = g.order->equal_range(want, g.entries.size(), at);
      for (size_t i = lo; i < hi; ++i) out.push_back(g.entries[i].rule);
    };
    collect(v);
    // A range's upper bound also holds what the scheme's equality meets
    // beyond its order: under PyPI the local builds of a version without a
    // local label, which sort after it. Their public version is the text
    // before the "+".
    if (g.localBuilds) {
      size_t plus = v.find('+');
      if (plus != std::string_view::npos) collect(v.substr(0, plus));
    }
  }
  out.insert(out.end(), always.begin(), always.end());
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
  out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(from), out.end()), out.end());
}

const model::RulePtr* compiledRuleset::ruleOf(const model::Key& key) const {
  auto less = [&](uint32_t i, const model::Key& k) { return rules[i]->Key() < k; };
  auto it = std::lower_bound(byKey.begin(), byKey.end(), key, less);
  if (it == byKey.end() || rules[*it]->Key() != key) return nullptr;
  // Of rules that share a key the last in priority order, as a map filled
  // in that order keeps.
  while (it + 1 != byKey.end() && rules[*(it + 1)]->Key() == key) ++it;
  return &rules[*it];
}

Result<CompiledRulesetPtr> compileRuleset(const model::Ruleset& rs, const Checksum& checksum) {
  auto compiled = rs.Compile();
  if (!compiled) return fail(compiled.error());
  auto c = std::make_shared<compiledRuleset>();
  c->ruleset = summarizeRuleset(rs);
  c->checksum = checksum;
  c->rules = std::move(*compiled);
  std::stable_sort(c->rules.begin(), c->rules.end(),
                   [](const model::RulePtr& a, const model::RulePtr& b) { return a->Priority > b->Priority; });
  c->exact.reserve(c->rules.size());
  c->byKey.resize(c->rules.size());
  for (uint32_t i = 0; i < c->byKey.size(); ++i) c->byKey[i] = i;
  std::stable_sort(c->byKey.begin(), c->byKey.end(),
                   [&](uint32_t a, uint32_t b) { return c->rules[a]->Key() < c->rules[b]->Key(); });
  for (const auto& r : c->rules) {
    if (ruleHasGlob(*r)) {
      c->patterns.push_back(r);
      addFilter(c->filter, *r);
      continue;
    }
    std::set<std::string> seen;
    for (const auto& s : r->Match) {
      if (!s) continue;
      std::string k = indexKey(s->Type, s->MatchNamespace(), s->MatchName());
      if (!seen.insert(k).second) continue;
      c->exact[std::move(k)].push_back(r);
    }
  }
  for (const auto& [k, list] : c->exact) {
    if (auto ix = versionIndex::of(list)) c->versions.emplace(k, std::move(*ix));
  }
  return CompiledRulesetPtr(std::move(c));
}

}  // namespace harbell::sentrel::firewall
