// The lenient ruleset decoder: yaml-cpp stays inside this file.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "sentrel/model/rule.h"
#include "base/format.h"

namespace harbell::sentrel::model {
namespace {

// Deep enough for any ruleset; bounds alias cycles and hostile nesting.
constexpr int kMaxDepth = 64;

struct DecodeFailure {
  std::string message;
};

// Counts a stream's documents without building them. On some malformed
// streams yaml-cpp reports document after document without consuming any
// input, so loading "all documents" would never end: a document that starts
// where the previous one started stops the count.
class DocumentCounter : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& m) override {
    stuck = count > 0 && m.pos == last_pos;
    last_pos = m.pos;
    line = m.line;
    ++count;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  size_t count = 0;
  int last_pos = -1;
  int line = 0;
  bool stuck = false;
};

// Throws DecodeFailure when the stream would not end or holds more
// documents than any ruleset file could mean.
void check_document_stream(const std::string& text) {
  constexpr size_t kMaxDocuments = 1000;
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCounter counter;
  while (parser.HandleNextDocument(counter)) {
    if (counter.stuck) {
      throw DecodeFailure{fmt::format("yaml: line {}: the stream does not advance", counter.line + 1)};
    }
    if (counter.count > kMaxDocuments) throw DecodeFailure{fmt::format("yaml: more than {} documents", kMaxDocuments)};
  }
}

struct Entry {
  std::string key;
  YAML::Node value;
};

std::string kind_name(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Null: return "!!null";
    default: return "!!str";
  }
}

// A scalar written in quotes or tagged as a string is text: "5" is not a
// priority and 'true' is not a flag.
bool is_text_scalar(const YAML::Node& n) {
  const std::string& t = n.Tag();
  return t == "!" || t == "!!str" || t == "tag:yaml.org,2002:str";
}

[[noreturn]] void type_error(const YAML::Node& n, std::string_view into) {
  throw DecodeFailure{fmt::format("yaml: line {}: cannot unmarshal {} {} into {}", n.Mark().line + 1, kind_name(n),
                                  n.IsScalar() ? quote(n.Scalar()) : std::string("value"), into)};
}

bool is_merge_key(const YAML::Node& k) {
  if (!k.IsScalar() || k.Scalar() != "<<") return false;
  const std::string& t = k.Tag();
  return t == "?" || t == "" || t == "!!merge" || t == "tag:yaml.org,2002:merge";
}

// A key as text, or false when it cannot be read as one (a mapping, a list
// or null).
bool key_text(const YAML::Node& k, std::string& out) {
  if (!k.IsScalar()) return false;
  if (k.Tag() == "?" && (k.Scalar() == "~" || k.Scalar() == "null" || k.Scalar() == "Null" || k.Scalar() == "NULL")) return false;
  out = k.Scalar();
  return true;
}

class Decoder {
 public:
  // visit_budget bounds the nodes one document may visit: aliases and merge
  // keys share nodes, so a small file could otherwise expand exponentially.
  Decoder(size_t visit_budget, size_t byte_budget) : visits_left_(visit_budget), bytes_left_(byte_budget) {}

  std::vector<std::string> unknown;

  void ruleset(const YAML::Node& n, Ruleset& rs) {
    if (n.IsNull() || !n.IsDefined()) return;
    if (!n.IsMap()) type_error(n, "model.Ruleset");
    for (Entry& e : entries(n, 0)) {
      Push p(path_, e.key);
      if (e.key == "id") rs.ID = str(e.value);
      else if (e.key == "title") rs.Title = str(e.value);
      else if (e.key == "date") rs.Date = str(e.value);
      else if (e.key == "description") rs.Description = str(e.value);
      else if (e.key == "virtual_registries") registries(e.value, rs.Registries, 1);
      else if (e.key == "rules") rules(e.value, rs.Rules, 1);
      else note_unknown();
    }
  }

 private:
  // The current path: keys and list indexes.
  struct Elem {
    std::string key;
    size_t index;
    bool is_index;
  };
  std::vector<Elem> path_;
  struct Push {
    std::vector<Elem>& p;
    Push(std::vector<Elem>& path, std::string key) : p(path) { p.push_back({std::move(key), 0, false}); }
    Push(std::vector<Elem>& path, size_t i) : p(path) { p.push_back({"", i, true}); }
    ~Push() { p.pop_back(); }
  };

  void note_unknown() {
    std::string out;
    for (const Elem& e : path_) {
      if (e.is_index) {
        out += "[" + std::to_string(e.index) + "]";
      } else {
        if (!out.empty()) out += '.';
        out += e.key;
      }
    }
    unknown.push_back(std::move(out));
  }

  void check_depth(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) throw DecodeFailure{fmt::format("yaml: line {}: document nests too deeply", n.Mark().line + 1)};
    if (visits_left_ == 0) {
      throw DecodeFailure{fmt::format("yaml: line {}: document expands to too many nodes through aliases or merge keys",
                                      n.Mark().line + 1)};
    }
    --visits_left_;
  }

  // Collects a mapping's entries, resolving merge keys: keys of the mapping
  // itself and of earlier sources win over later sources.
  bool collect(const YAML::Node& map, std::vector<Entry>& out, std::unordered_set<std::string>& seen, bool source, int depth) {
    check_depth(map, depth);
    // A merge source is a mapping like any other: a key given twice there
    // is as ambiguous as in the mapping that merges it.
    if (source) check_duplicates(map);
    YAML::Node merge;
    bool has_merge = false;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (is_merge_key(it->first)) {
        merge.reset(it->second);
        has_merge = true;
        continue;
      }
      std::string k;
      if (!key_text(it->first, k)) continue;
      charge_entry(it->first, k);
      if (!seen.insert(k).second) continue;
      out.push_back({k, it->second});
    }
    if (!has_merge) return true;
    auto one = [&](const YAML::Node& src) {
      if (!src.IsMap()) return false;
      return collect(src, out, seen, true, depth + 1);
    };
    if (merge.IsSequence()) {
      for (const auto& src : merge) {
        if (!one(src)) return false;
      }
      return true;
    }
    return one(merge);
  }

  // A key given twice in one mapping would let the later value silently win
  // ("action: deny" then "action: allow"): refuse it.
  // A second merge key would drop the sources of the first just as
  // silently, so it counts as a duplicate too. Looked up by hash: a mapping
  // may hold many keys.
  static void check_duplicates(const YAML::Node& map) {
    std::unordered_map<std::string, int> keys;
    for (auto it = map.begin(); it != map.end(); ++it) {
      std::string k;
      if (is_merge_key(it->first)) {
        k = "<<";
      } else if (!key_text(it->first, k)) {
        continue;
      }
      auto [at, fresh] = keys.emplace(k, it->first.Mark().line + 1);
      if (!fresh) {
        throw DecodeFailure{fmt::format("yaml: line {}: mapping key {} already defined at line {}", it->first.Mark().line + 1,
                                        quote(k), at->second)};
      }
    }
  }

  // Every entry a mapping yields costs a visit and its key's bytes: a
  // mapping shared through an alias or a merge key hands out its entries,
  // and an anchored key its text, once per reference.
  void charge_entry(const YAML::Node& key, const std::string& text) {
    if (visits_left_ == 0) {
      throw DecodeFailure{fmt::format("yaml: line {}: document expands to too many nodes through aliases or merge keys",
                                      key.Mark().line + 1)};
    }
    --visits_left_;
    if (text.size() > bytes_left_) {
      throw DecodeFailure{fmt::format("yaml: line {}: document expands to too many bytes through aliases",
                                      key.Mark().line + 1)};
    }
    bytes_left_ -= text.size();
  }

  std::vector<Entry> entries(const YAML::Node& map, int depth) {
    check_depth(map, depth);
    check_duplicates(map);
    bool merged = false;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (is_merge_key(it->first)) merged = true;
    }
    std::vector<Entry> out;
    std::unordered_set<std::string> seen;
    if (!merged) {
      for (auto it = map.begin(); it != map.end(); ++it) {
        std::string k;
        if (!key_text(it->first, k)) continue;
        charge_entry(it->first, k);
        out.push_back({k, it->second});
      }
      return out;
    }
    if (!collect(map, out, seen, false, depth)) {
      // Skipping the mapping would turn a rule into a wider one (a selector
      // without its qualifiers matches every tag): refuse the file.
      throw DecodeFailure{fmt::format("yaml: line {}: map merge requires map or sequence of maps as the value",
                                      map.Mark().line + 1)};
    }
    // Sorted by index: assigning a YAML::Node writes through to the node it
    // refers to, so the entries themselves must not be moved around.
    std::vector<size_t> order(out.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const Entry& a = out[x];
      const Entry& b = out[y];
      auto ma = a.value.Mark(), mb = b.value.Mark();
      if (ma.line != mb.line) return ma.line < mb.line;
      if (ma.column != mb.column) return ma.column < mb.column;
      return a.key < b.key;
    });
    std::vector<Entry> sorted;
    sorted.reserve(out.size());
    for (size_t i : order) sorted.push_back(Entry{out[i].key, out[i].value});
    return sorted;
  }

  std::string str(const YAML::Node& n) {
    if (n.IsNull()) return "";
    if (!n.IsScalar()) type_error(n, "string");
    const std::string& v = n.Scalar();
    // An anchored text referenced many times costs its size each time.
    if (v.size() > bytes_left_) {
      throw DecodeFailure{fmt::format("yaml: line {}: document expands to too many bytes through aliases",
                                      n.Mark().line + 1)};
    }
    bytes_left_ -= v.size();
    return v;
  }

  static std::optional<int64_t> integer(const YAML::Node& n) {
    if (n.IsNull()) return std::nullopt;
    if (!n.IsScalar() || is_text_scalar(n)) type_error(n, "int");
    std::string s = n.Scalar();
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    try {
      size_t used = 0;
      long long v = std::stoll(s, &used, 0);
      if (used == s.size()) return v;
      double d = std::stod(s, &used);
      if (used == s.size() && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    } catch (const std::exception&) {
    }
    type_error(n, "int");
  }

  static std::optional<double> number(const YAML::Node& n) {
    if (n.IsNull()) return std::nullopt;
    if (!n.IsScalar() || is_text_scalar(n)) type_error(n, "float64");
    std::string s = to_lower(n.Scalar());
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    // Infinity and NaN pass every range check that compares with them.
    if (s == ".nan" || s == ".inf" || s == "+.inf" || s == "-.inf") {
      throw DecodeFailure{fmt::format("yaml: line {}: {} is not a finite number", n.Mark().line + 1, quote(n.Scalar()))};
    }
    try {
      size_t used = 0;
      double d = std::stod(s, &used);
      // stod also reads "inf", "nan" and hexadecimal forms, which YAML does
      // not call numbers.
      if (used == s.size() && s.find_first_of("xpin") == std::string::npos && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
    type_error(n, "float64");
  }

  static bool boolean(const YAML::Node& n) {
    if (n.IsNull()) return false;
    if (!n.IsScalar() || is_text_scalar(n)) type_error(n, "bool");
    std::string s = to_lower(n.Scalar());
    if (s == "true" || s == "yes" || s == "on" || s == "y") return true;
    if (s == "false" || s == "no" || s == "off" || s == "n") return false;
    type_error(n, "bool");
  }

  template <class F>
  void list(const YAML::Node& n, int depth, F each) {
    check_depth(n, depth);
    if (n.IsNull()) return;
    if (!n.IsSequence()) type_error(n, "list");
    size_t i = 0;
    for (const auto& item : n) {
      Push p(path_, i);
      each(item, depth + 1);
      ++i;
    }
  }

  void strings(const YAML::Node& n, std::vector<std::string>& out, int depth) {
    list(n, depth, [&](const YAML::Node& item, int) { out.push_back(str(item)); });
  }

  void registries(const YAML::Node& n, std::vector<RegistryScope>& out, int depth) {
    list(n, depth, [&](const YAML::Node& item, int d) {
      RegistryScope r;
      if (!item.IsNull()) {
        if (!item.IsMap()) type_error(item, "model.RegistryScope");
        for (Entry& e : entries(item, d)) {
          Push p(path_, e.key);
          if (e.key == "name") r.Name = str(e.value);
          else note_unknown();
        }
      }
      out.push_back(std::move(r));
    });
  }

  void rules(const YAML::Node& n, std::vector<std::shared_ptr<Rule>>& out, int depth) {
    list(n, depth, [&](const YAML::Node& item, int d) {
      if (item.IsNull()) {
        out.push_back(nullptr);
        return;
      }
      if (!item.IsMap()) type_error(item, "model.Rule");
      auto r = std::make_shared<Rule>();
      for (Entry& e : entries(item, d)) {
        Push p(path_, e.key);
        const std::string& k = e.key;
        if (k == "id") r->ID = str(e.value);
        else if (k == "aliases") strings(e.value, r->Aliases, d + 1);
        else if (k == "priority") r->Priority = integer(e.value).value_or(0);
        else if (k == "match") selectors(e.value, r->Match, d + 1);
        else if (k == "exclude") selectors(e.value, r->Exclude, d + 1);
        else if (k == "action") r->Action = str(e.value);
        else if (k == "severity") r->Severity = number(e.value);
        else if (k == "malicious") r->Malicious = boolean(e.value);
        else if (k == "reason") r->Reason = str(e.value);
        else if (k == "quarantine_days") r->QuarantineDays = integer(e.value);
        else if (k == "disabled") r->Disabled = boolean(e.value);
        else note_unknown();
      }
      out.push_back(std::move(r));
    });
  }

  void selectors(const YAML::Node& n, std::vector<SelectorPtr>& out, int depth) {
    list(n, depth, [&](const YAML::Node& item, int d) {
      if (item.IsNull()) {
        out.push_back(nullptr);
        return;
      }
      if (!item.IsMap()) type_error(item, "model.Selector");
      auto s = std::make_shared<Selector>();
      for (Entry& e : entries(item, d)) {
        Push p(path_, e.key);
        const std::string& k = e.key;
        if (k == "purl") s->Purl = str(e.value);
        else if (k == "type") s->Type = str(e.value);
        else if (k == "namespace") s->Namespace = str(e.value);
        else if (k == "name") s->Name = str(e.value);
        else if (k == "version") s->Version = str(e.value);
        else if (k == "qualifiers") qualifiers(e.value, s->Qualifiers, d + 1);
        else note_unknown();
      }
      out.push_back(std::move(s));
    });
  }

  void qualifiers(const YAML::Node& n, std::map<std::string, std::string>& out, int depth) {
    check_depth(n, depth);
    if (n.IsNull()) return;
    if (!n.IsMap()) type_error(n, "map[string]string");
    // Every key of a map is allowed: qualifier keys are never reported.
    for (Entry& e : entries(n, depth)) out[e.key] = str(e.value);
  }

 private:
  size_t visits_left_;
  size_t bytes_left_;
};

Error decode_error(const std::string& detail) { return Error(ErrDecode, std::string(ErrDecode.name) + ": " + detail); }

}  // namespace

Result<DecodedRuleset> DecodeRulesetLenient(std::string_view yaml) {
  DecodedRuleset out;
  try {
    std::string text(yaml);
    check_document_stream(text);
    std::vector<YAML::Node> docs = YAML::LoadAll(text);
    if (docs.empty()) return fail(decode_error("EOF"));
    // A document without aliases has fewer nodes than bytes; only expansion
    // through shared nodes can reach this.
    const size_t budget = std::max<size_t>(100000, 4 * yaml.size());
    // Without aliases the texts of a document hold fewer bytes than its file.
    const size_t bytes = std::max<size_t>(1 << 20, 4 * yaml.size());
    Decoder first(budget, bytes);
    first.ruleset(docs[0], out.ruleset);
    out.unknown = std::move(first.unknown);
    for (size_t i = 1; i < docs.size(); ++i) {
      Decoder later(budget, bytes);
      Ruleset rs;
      later.ruleset(docs[i], rs);
      if (!rs.ID.empty() || !rs.Rules.empty()) {
        return fail(decode_error("only the first YAML document is loaded, and a later one carries rules"));
      }
      out.unknown.insert(out.unknown.end(), later.unknown.begin(), later.unknown.end());
    }
  } catch (const DecodeFailure& f) {
    return fail(decode_error(f.message));
  } catch (const YAML::Exception& e) {
    return fail(decode_error("yaml: " + e.msg + fmt::format(" (line {})", e.mark.line + 1)));
  }
  return out;
}

Result<DecodedRuleset> DecodeRulesetLenient(std::istream& in) {
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(decode_error("read error"));
  return DecodeRulesetLenient(buf.str());
}

}  // namespace harbell::sentrel::model
