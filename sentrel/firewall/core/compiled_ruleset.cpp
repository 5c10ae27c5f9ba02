#include "sentrel/firewall/core/compiled_ruleset.h"

#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>


namespace harbell::sentrel::firewall {
namespace {

using json = nlohmann::ordered_json;

json selectorJSON(const model::Selector& s) {
  json o = json::object();
  if (!s.Purl.empty()) o["purl"] = s.Purl;
  if (!s.Type.empty()) o["type"] = s.Type;
  if (!s.Namespace.empty()) o["namespace"] = s.Namespace;
  if (!s.Name.empty()) o["name"] = s.Name;
  if (!s.Version.empty()) o["version"] = s.Version;
  if (!s.Qualifiers.empty()) {
    json q = json::object();
    for (const auto& [k, v] : s.Qualifiers) q[k] = v;  // std::map: key order
    o["qualifiers"] = std::move(q);
  }
  return o;
}

json selectorsJSON(const std::vector<model::SelectorPtr>& list) {
  json a = json::array();
  for (const auto& s : list) a.push_back(s ? selectorJSON(*s) : json(nullptr));
  return a;
}

json ruleJSON(const model::Rule& r) {
  json o = json::object();
  o["id"] = r.ID;
  if (r.SystemID != 0) o["system_id"] = r.SystemID;
  if (!r.Aliases.empty()) o["aliases"] = r.Aliases;
  o["ruleset_id"] = r.RulesetID;
  if (r.RulesetSystemID != 0) o["ruleset_system_id"] = r.RulesetSystemID;
  if (r.Priority != 0) o["priority"] = r.Priority;
  if (!r.Match.empty()) o["match"] = selectorsJSON(r.Match);
  if (!r.Exclude.empty()) o["exclude"] = selectorsJSON(r.Exclude);
  if (!r.Action.empty()) o["action"] = r.Action;
  if (r.Severity) o["severity"] = *r.Severity;
  if (r.Malicious) o["malicious"] = true;
  if (!r.Reason.empty()) o["reason"] = r.Reason;
  if (r.QuarantineDays) o["quarantine_days"] = *r.QuarantineDays;
  o["disabled"] = r.Disabled;
  return o;
}

bool hasGlobMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

patternFilter::piece addText(std::string& arena, std::string_view s) {
  patternFilter::piece p{static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(s.size())};
  arena.append(s);
  return p;
}

// The literal start of a pattern, and its literal end after the last star
// (empty when that end holds other meta characters).
void literalEnds(std::string_view pattern, std::string_view& prefix, std::string_view& suffix) {
  size_t meta = pattern.find_first_of("*?[\\");
  prefix = pattern.substr(0, meta);
  suffix = {};
  size_t star = pattern.rfind('*');
  // A star or a closing bracket inside a class or after a backslash is no
  // boundary; such patterns keep only their prefix.
  if (star == std::string_view::npos || pattern.find_first_of("[\\") != std::string_view::npos) return;
  std::string_view tail = pattern.substr(star + 1);
  if (!hasGlobMeta(tail)) suffix = tail;
}

void addFilter(patternFilter& f, const model::Rule& r) {
  patternFilter::rule entry;
  entry.priority = r.Priority;
  entry.first = static_cast<uint32_t>(f.selectors.size());
  for (const auto& s : r.Match) {
    if (!s || !s->compiled()) continue;  // matches nothing
    patternFilter::selector sel;
    sel.type = addText(f.text, s->Type);
    std::string_view pre, suf;
    sel.nsLiteral = !hasGlobMeta(s->MatchNamespace());
    literalEnds(s->MatchNamespace(), pre, suf);
    sel.nsPrefix = addText(f.text, pre);
    sel.nsSuffix = addText(f.text, suf);
    sel.nameLiteral = !hasGlobMeta(s->MatchName());
    literalEnds(s->MatchName(), pre, suf);
    sel.namePrefix = addText(f.text, pre);
    sel.nameSuffix = addText(f.text, suf);
    f.selectors.push_back(sel);
  }
  entry.count = static_cast<uint32_t>(f.selectors.size()) - entry.first;
  f.rules.push_back(entry);
}

}  // namespace

bool patternFilter::mayMatch(size_t i, std::string_view type, std::string_view ns, std::string_view name) const {
  const rule& r = rules[i];
  const char* base = text.data();
  auto at = [base](piece p) { return std::string_view(base + p.off, p.len); };
  auto fits = [](std::string_view s, std::string_view pre, std::string_view suf, bool literal) {
    if (literal) return s == pre;
    return s.size() >= pre.size() + suf.size() && s.starts_with(pre) && s.ends_with(suf);
  };
  for (uint32_t k = r.first; k < r.first + r.count; ++k) {
    const selector& s = selectors[k];
    if (at(s.type) != type) continue;
    if (!fits(ns, at(s.nsPrefix), at(s.nsSuffix), s.nsLiteral)) continue;
    if (!fits(name, at(s.namePrefix), at(s.nameSuffix), s.nameLiteral)) continue;
    return true;
  }
  return false;
}

void patternFilter::buildBuckets() {
  std::vector<std::vector<uint32_t>> buckets(kAnyName + 1);
  const char* base = text.data();
  for (size_t i = 0; i < rules.size(); ++i) {
    const rule& r = rules[i];
    for (uint32_t k = r.first; k < r.first + r.count; ++k) {
      const selector& s = selectors[k];
      size_t b = kAnyName;
      if (s.namePrefix.len > 0) {
        b = static_cast<unsigned char>(base[s.namePrefix.off]);
      } else if (s.nameSuffix.len > 0 && !s.nameLiteral) {
        b = 256 + static_cast<unsigned char>(base[s.nameSuffix.off + s.nameSuffix.len - 1]);
      }
      auto& v = buckets[b];
      if (v.empty() || v.back() != i) v.push_back(static_cast<uint32_t>(i));
    }
  }
  bucketStart.assign(kAnyName + 2, 0);
  bucketRules.clear();
  for (size_t b = 0; b <= kAnyName; ++b) {
    bucketStart[b] = static_cast<uint32_t>(bucketRules.size());
    bucketRules.insert(bucketRules.end(), buckets[b].begin(), buckets[b].end());
  }
  bucketStart[kAnyName + 1] = static_cast<uint32_t>(bucketRules.size());
}

void indexKeyInto(std::string& out, std::string_view type, std::string_view ns, std::string_view name) {
  out.clear();
  out.append(type).push_back('\0');
  out.append(ns).push_back('\0');
  out.append(name);
}

std::string indexKey(std::string_view type, std::string_view ns, std::string_view name) {
  std::string k;
  k.reserve(type.size() + ns.size() + name.size() + 2);
  indexKeyInto(k, type, ns, name);
  return k;
}

std::string rulesetJSON(const model::Ruleset& rs) {
  json o = json::object();
  if (!rs.ID.empty()) o["id"] = rs.ID;
  if (rs.SystemID != 0) o["system_id"] = rs.SystemID;
  if (!rs.Rules.empty()) {
    json rules = json::array();
    for (const auto& r : rs.Rules) rules.push_back(r ? ruleJSON(*r) : json(nullptr));
    o["rules"] = std::move(rules);
  }
  if (!rs.Title.empty()) o["title"] = rs.Title;
  if (!rs.Date.empty()) o["date"] = rs.Date;
  if (!rs.Description.empty()) o["description"] = rs.Description;
  if (!rs.Registries.empty()) {
    json regs = json::array();
    for (const auto& r : rs.Registries) {
      json e = json::object();
      if (!r.Name.empty()) e["name"] = r.Name;
      regs.push_back(std::move(e));
    }
    o["virtual_registries"] = std::move(regs);
  }
  // Invalid UTF-8 in a ruleset must not make the checksum throw.
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Checksum> checksumOf(const model::Ruleset& rs) {
  std::string text;
  try {
    text = rulesetJSON(rs);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  Checksum sum{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum.data());
  return sum;
}

bool ruleHasGlob(const model::Rule& rule) {
  for (const auto& s : rule.Match) {
    if (s && (hasGlobMeta(s->Namespace) || hasGlobMeta(s->Name))) return true;
  }
  return false;
}

Result<CompiledRulesetPtr> compileRuleset(const model::Ruleset& rs, const Checksum& checksum) {
  auto compiled = rs.Compile();
  if (!compiled) return fail(compiled.error());
  auto c = std::make_shared<compiledRuleset>();
  c->ruleset = rs;
  c->checksum = checksum;
  c->rules = std::move(*compiled);
  std::stable_sort(c->rules.begin(), c->rules.end(),
                   [](const model::RulePtr& a, const model::RulePtr& b) { return a->Priority > b->Priority; });
  c->exact.reserve(c->rules.size());
  c->byKey.reserve(c->rules.size());
  for (const auto& r : c->rules) {
    c->byKey[r->Key()] = r;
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
  c->filter.buildBuckets();
  return CompiledRulesetPtr(std::move(c));
}

}  // namespace harbell::sentrel::firewall
