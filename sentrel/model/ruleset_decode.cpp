// The lenient ruleset decoder: yaml-cpp stays inside this file.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string_view>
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

// The documents of a stream as yaml-cpp's parser reports them, kept in flat
// arrays. yaml-cpp's own node graph costs a shared pointer, a set entry and
// several allocations per node, more than the parse itself; this keeps what
// the decoder reads (kind, tag, mark, text, children) and nothing else. An
// alias is the node it names, as in yaml-cpp, so shared and even cyclic
// structures stay shared.
struct Tree {
  struct Item {
    YAML::NodeType::value type;
    uint32_t tag;   // index into tags
    uint32_t off;   // scalar: into text; collection: into kids
    uint32_t size;  // scalar: bytes; sequence: items; map: keys and values
    YAML::Mark mark;
  };
  std::vector<Item> items;
  std::vector<uint32_t> kids;  // a map's are key, value, key, value ...
  std::string text;
  std::vector<std::string> tags;
  std::vector<uint32_t> roots;  // one per document
};

class Node {
 public:
  Node() = default;
  Node(const Tree* t, uint32_t i) : t_(t), i_(i) {}

  YAML::NodeType::value Type() const { return t_ ? item().type : YAML::NodeType::Null; }
  bool IsDefined() const { return true; }
  bool IsNull() const { return Type() == YAML::NodeType::Null; }
  bool IsScalar() const { return Type() == YAML::NodeType::Scalar; }
  bool IsSequence() const { return Type() == YAML::NodeType::Sequence; }
  bool IsMap() const { return Type() == YAML::NodeType::Map; }
  const std::string& Tag() const { return t_ ? t_->tags[item().tag] : empty(); }
  std::string_view Scalar() const {
    if (!IsScalar()) return {};
    return std::string_view(t_->text).substr(item().off, item().size);
  }
  YAML::Mark Mark() const { return t_ ? item().mark : YAML::Mark::null_mark(); }
  // Items of a sequence; keys and values of a map, in turn.
  size_t kids() const { return IsSequence() || IsMap() ? item().size : 0; }
  Node kid(size_t k) const { return Node(t_, t_->kids[item().off + k]); }
  // Map entries.
  size_t pairs() const { return IsMap() ? item().size / 2 : 0; }
  Node key(size_t k) const { return kid(2 * k); }
  Node value(size_t k) const { return kid(2 * k + 1); }

 private:
  static const std::string& empty() {
    static const std::string e;
    return e;
  }
  const Tree::Item& item() const { return t_->items[i_]; }
  const Tree* t_ = nullptr;
  uint32_t i_ = 0;
};

// Builds the tree, pairing keys and values as yaml-cpp's node builder does.
// On some malformed streams yaml-cpp reports document after document without
// consuming any input, so reading "all documents" would never end: a
// document that starts where the previous one started is refused, and so are
// more documents than any ruleset file could mean.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(Tree& t) : t_(t) {
    t_.tags.assign(1, std::string());
    tag_index_.emplace(std::string(), kNoTag);
  }

  void OnDocumentStart(const YAML::Mark& m) override {
    stuck = count > 0 && m.pos == last_pos;
    last_pos = m.pos;
    line = m.line;
    ++count;
    anchors_.clear();
    open_.clear();
    pending_.clear();
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override {
    place(add(YAML::NodeType::Null, m, anchor, kNoTag));
  }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    // The parser refuses an alias to an anchor it has not seen.
    if (anchor >= anchors_.size() || anchors_[anchor] == kNone) {
      throw YAML::ParserException(m, "the referenced anchor is not defined");
    }
    place(anchors_[anchor]);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    uint32_t i = add(YAML::NodeType::Scalar, m, anchor, intern(tag));
    if (t_.text.size() + value.size() > UINT32_MAX) throw YAML::ParserException(m, "document too large");
    t_.items[i].off = static_cast<uint32_t>(t_.text.size());
    t_.items[i].size = static_cast<uint32_t>(value.size());
    t_.text += value;
    place(i);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(add(YAML::NodeType::Sequence, m, anchor, intern(tag)));
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(add(YAML::NodeType::Map, m, anchor, intern(tag)));
  }
  void OnMapEnd() override { close(); }

  size_t count = 0;
  int last_pos = -1;
  int line = 0;
  bool stuck = false;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kNoTag = 0;  // tags[0] is ""

  // Nearly every node has the tag of the one before it; a file may still
  // hold any number of distinct tags.
  uint32_t intern(const std::string& tag) {
    if (t_.tags[last_tag_] == tag) return last_tag_;
    auto [at, fresh] = tag_index_.try_emplace(tag, static_cast<uint32_t>(t_.tags.size()));
    if (fresh) t_.tags.push_back(tag);
    last_tag_ = at->second;
    return last_tag_;
  }

  uint32_t add(YAML::NodeType::value type, const YAML::Mark& m, YAML::anchor_t anchor, uint32_t tag) {
    if (t_.items.size() >= UINT32_MAX - 1) throw YAML::ParserException(m, "too many nodes");
    auto i = static_cast<uint32_t>(t_.items.size());
    t_.items.push_back({type, tag, 0, 0, m});
    if (anchor != 0) {
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1, kNone);
      anchors_[anchor] = i;
    }
    return i;
  }

  // A finished node becomes the next child of the innermost open
  // collection, or the document's root.
  void place(uint32_t i) {
    if (open_.empty()) {
      t_.roots.push_back(i);
      return;
    }
    pending_.push_back(i);
  }

  void open(uint32_t i) { open_.push_back({i, pending_.size()}); }

  void close() {
    if (open_.empty()) return;
    auto [i, first] = open_.back();
    open_.pop_back();
    size_t n = pending_.size() - first;
    // A key without its value is dropped, as yaml-cpp drops it.
    if (t_.items[i].type == YAML::NodeType::Map) n -= n % 2;
    t_.items[i].off = static_cast<uint32_t>(t_.kids.size());
    t_.items[i].size = static_cast<uint32_t>(n);
    t_.kids.insert(t_.kids.end(), pending_.begin() + static_cast<std::ptrdiff_t>(first),
                   pending_.begin() + static_cast<std::ptrdiff_t>(first + n));
    pending_.resize(first);
    place(i);
  }

  Tree& t_;
  std::unordered_map<std::string, uint32_t> tag_index_;
  uint32_t last_tag_ = 0;
  std::vector<uint32_t> anchors_;  // by the parser's anchor number, which starts at 1
  std::vector<std::pair<uint32_t, size_t>> open_;  // open collections and where their children start
  std::vector<uint32_t> pending_;                 // children of the open collections
};

// Parses every document of the stream in one pass; throws DecodeFailure when
// the stream would not end or holds too many documents.
void parse_documents(std::string_view yaml, Tree& tree) {
  constexpr size_t kMaxDocuments = 1000;
  std::istringstream in{std::string(yaml)};
  YAML::Parser parser(in);
  TreeBuilder builder(tree);
  tree.items.reserve(yaml.size() / 8);
  tree.text.reserve(yaml.size() / 2);
  while (parser.HandleNextDocument(builder)) {
    if (builder.stuck) {
      throw DecodeFailure{fmt::format("yaml: line {}: the stream does not advance", builder.line + 1)};
    }
    if (builder.count > kMaxDocuments) throw DecodeFailure{fmt::format("yaml: more than {} documents", kMaxDocuments)};
  }
}

struct Entry {
  std::string_view key;
  Node value;
};

std::string kind_name(const Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Null: return "!!null";
    default: return "!!str";
  }
}

// A scalar written in quotes or tagged as a string is text: "5" is not a
// priority and 'true' is not a flag.
bool is_text_scalar(const Node& n) {
  const std::string& t = n.Tag();
  return t == "!" || t == "!!str" || t == "tag:yaml.org,2002:str";
}

[[noreturn]] void type_error(const Node& n, std::string_view into) {
  throw DecodeFailure{fmt::format("yaml: line {}: cannot unmarshal {} {} into {}", n.Mark().line + 1, kind_name(n),
                                  n.IsScalar() ? quote(n.Scalar()) : std::string("value"), into)};
}

bool is_merge_key(const Node& k) {
  if (!k.IsScalar() || k.Scalar() != "<<") return false;
  const std::string& t = k.Tag();
  return t == "?" || t == "" || t == "!!merge" || t == "tag:yaml.org,2002:merge";
}

// A key as text, or false when it cannot be read as one (a mapping, a list
// or null).
bool key_text(const Node& k, std::string_view& out) {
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

  void ruleset(const Node& n, Ruleset& rs) {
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
    std::string_view key;  // into the tree, which outlives the decoder
    size_t index;
    bool is_index;
  };
  std::vector<Elem> path_;
  struct Push {
    std::vector<Elem>& p;
    Push(std::vector<Elem>& path, std::string_view key) : p(path) { p.push_back({key, 0, false}); }
    Push(std::vector<Elem>& path, size_t i) : p(path) { p.push_back({{}, i, true}); }
    ~Push() { p.pop_back(); }
  };

  void note_unknown() {
    std::string out;
    for (const Elem& e : path_) {
      if (e.is_index) {
        out += '[';
        out += std::to_string(e.index);
        out += ']';
      } else {
        if (!out.empty()) out += '.';
        out += e.key;
      }
    }
    unknown.push_back(std::move(out));
  }

  void check_depth(const Node& n, int depth) {
    if (depth > kMaxDepth) throw DecodeFailure{fmt::format("yaml: line {}: document nests too deeply", n.Mark().line + 1)};
    if (visits_left_ == 0) {
      throw DecodeFailure{fmt::format("yaml: line {}: document expands to too many nodes through aliases or merge keys",
                                      n.Mark().line + 1)};
    }
    --visits_left_;
  }

  // Collects a mapping's entries, resolving merge keys: keys of the mapping
  // itself and of earlier sources win over later sources.
  bool collect(const Node& map, std::vector<Entry>& out, std::unordered_set<std::string_view>& seen, bool source,
               int depth) {
    check_depth(map, depth);
    // A merge source is a mapping like any other: a key given twice there
    // is as ambiguous as in the mapping that merges it.
    if (source) check_duplicates(map);
    Node merge;
    bool has_merge = false;
    for (size_t i = 0; i < map.pairs(); ++i) {
      Node key = map.key(i);
      if (is_merge_key(key)) {
        merge = map.value(i);
        has_merge = true;
        continue;
      }
      std::string_view k;
      if (!key_text(key, k)) continue;
      charge_entry(key, k);
      if (!seen.insert(k).second) continue;
      out.push_back({k, map.value(i)});
    }
    if (!has_merge) return true;
    auto one = [&](const Node& src) {
      if (!src.IsMap()) return false;
      return collect(src, out, seen, true, depth + 1);
    };
    if (merge.IsSequence()) {
      for (size_t i = 0; i < merge.kids(); ++i) {
        if (!one(merge.kid(i))) return false;
      }
      return true;
    }
    return one(merge);
  }

  // A key given twice in one mapping would let the later value silently win
  // ("action: deny" then "action: allow"): refuse it.
  // A second merge key would drop the sources of the first just as
  // silently, so it counts as a duplicate too. A mapping of a few keys is
  // searched in place; one of many keys by hash.
  static void check_duplicates(const Node& map) {
    constexpr size_t kScanned = 16;
    auto text_of = [&](size_t i, std::string_view& k) {
      Node key = map.key(i);
      if (is_merge_key(key)) {
        k = "<<";
        return true;
      }
      return key_text(key, k);
    };
    auto refuse = [&](size_t i, std::string_view k, int first_line) {
      throw DecodeFailure{fmt::format("yaml: line {}: mapping key {} already defined at line {}",
                                      map.key(i).Mark().line + 1, quote(k), first_line)};
    };
    const size_t n = map.pairs();
    if (n <= kScanned) {
      std::string_view seen[kScanned];
      int lines[kScanned];
      size_t count = 0;
      for (size_t i = 0; i < n; ++i) {
        std::string_view k;
        if (!text_of(i, k)) continue;
        for (size_t j = 0; j < count; ++j) {
          if (seen[j] == k) refuse(i, k, lines[j]);
        }
        seen[count] = k;
        lines[count] = map.key(i).Mark().line + 1;
        ++count;
      }
      return;
    }
    std::unordered_map<std::string_view, int> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      std::string_view k;
      if (!text_of(i, k)) continue;
      auto [at, fresh] = keys.emplace(k, map.key(i).Mark().line + 1);
      if (!fresh) refuse(i, k, at->second);
    }
  }

  // Every entry a mapping yields costs a visit and its key's bytes: a
  // mapping shared through an alias or a merge key hands out its entries,
  // and an anchored key its text, once per reference.
  void charge_entry(const Node& key, std::string_view text) {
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

  std::vector<Entry> entries(const Node& map, int depth) {
    check_depth(map, depth);
    check_duplicates(map);
    bool merged = false;
    for (size_t i = 0; i < map.pairs(); ++i) {
      if (is_merge_key(map.key(i))) merged = true;
    }
    std::vector<Entry> out;
    out.reserve(map.pairs());
    if (!merged) {
      for (size_t i = 0; i < map.pairs(); ++i) {
        Node key = map.key(i);
        std::string_view k;
        if (!key_text(key, k)) continue;
        charge_entry(key, k);
        out.push_back({k, map.value(i)});
      }
      return out;
    }
    std::unordered_set<std::string_view> seen;
    if (!collect(map, out, seen, false, depth)) {
      // Skipping the mapping would turn a rule into a wider one (a selector
      // without its qualifiers matches every tag): refuse the file.
      throw DecodeFailure{fmt::format("yaml: line {}: map merge requires map or sequence of maps as the value",
                                      map.Mark().line + 1)};
    }
    // Merged entries in the order of their values in the file.
    std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
      auto ma = a.value.Mark(), mb = b.value.Mark();
      if (ma.line != mb.line) return ma.line < mb.line;
      if (ma.column != mb.column) return ma.column < mb.column;
      return a.key < b.key;
    });
    return out;
  }

  std::string str(const Node& n) {
    if (n.IsNull()) return "";
    if (!n.IsScalar()) type_error(n, "string");
    std::string_view v = n.Scalar();
    // An anchored text referenced many times costs its size each time.
    if (v.size() > bytes_left_) {
      throw DecodeFailure{fmt::format("yaml: line {}: document expands to too many bytes through aliases",
                                      n.Mark().line + 1)};
    }
    bytes_left_ -= v.size();
    return std::string(v);
  }

  static std::optional<int64_t> integer(const Node& n) {
    if (n.IsNull()) return std::nullopt;
    if (!n.IsScalar() || is_text_scalar(n)) type_error(n, "int");
    std::string s(n.Scalar());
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

  static std::optional<double> number(const Node& n) {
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

  static bool boolean(const Node& n) {
    if (n.IsNull()) return false;
    if (!n.IsScalar() || is_text_scalar(n)) type_error(n, "bool");
    std::string s = to_lower(n.Scalar());
    if (s == "true" || s == "yes" || s == "on" || s == "y") return true;
    if (s == "false" || s == "no" || s == "off" || s == "n") return false;
    type_error(n, "bool");
  }

  template <class F>
  void list(const Node& n, int depth, F each) {
    check_depth(n, depth);
    if (n.IsNull()) return;
    if (!n.IsSequence()) type_error(n, "list");
    for (size_t i = 0; i < n.kids(); ++i) {
      Push p(path_, i);
      each(n.kid(i), depth + 1);
    }
  }

  void strings(const Node& n, std::vector<std::string>& out, int depth) {
    list(n, depth, [&](const Node& item, int) { out.push_back(str(item)); });
  }

  void registries(const Node& n, std::vector<RegistryScope>& out, int depth) {
    list(n, depth, [&](const Node& item, int d) {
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

  void rules(const Node& n, std::vector<std::shared_ptr<Rule>>& out, int depth) {
    list(n, depth, [&](const Node& item, int d) {
      if (item.IsNull()) {
        out.push_back(nullptr);
        return;
      }
      if (!item.IsMap()) type_error(item, "model.Rule");
      auto r = std::make_shared<Rule>();
      for (Entry& e : entries(item, d)) {
        Push p(path_, e.key);
        std::string_view k = e.key;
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

  void selectors(const Node& n, std::vector<SelectorPtr>& out, int depth) {
    list(n, depth, [&](const Node& item, int d) {
      if (item.IsNull()) {
        out.push_back(nullptr);
        return;
      }
      if (!item.IsMap()) type_error(item, "model.Selector");
      auto s = std::make_shared<Selector>();
      for (Entry& e : entries(item, d)) {
        Push p(path_, e.key);
        std::string_view k = e.key;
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

  void qualifiers(const Node& n, std::map<std::string, std::string>& out, int depth) {
    check_depth(n, depth);
    if (n.IsNull()) return;
    if (!n.IsMap()) type_error(n, "map[string]string");
    // Every key of a map is allowed: qualifier keys are never reported.
    for (Entry& e : entries(n, depth)) out[std::string(e.key)] = str(e.value);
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
    Tree tree;
    parse_documents(yaml, tree);
    std::vector<Node> docs;
    docs.reserve(tree.roots.size());
    for (uint32_t root : tree.roots) docs.emplace_back(&tree, root);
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
