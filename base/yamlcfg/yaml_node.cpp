/*
 * Builds a Node tree from the first document of a YAML text and decides which type a scalar's text
 * stands for. parse_first_document feeds yaml-cpp's events to a TreeBuilder, which keeps the open
 * collections on a stack and takes its nodes from the Document to be returned. Scalars keep their
 * raw text while the tree is built; resolve types them later, on request, with parse_int,
 * parse_uint and parse_float as its tests.
 */
#include "base/yamlcfg/yaml_node.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <unordered_map>

namespace harbell::config::yaml {
namespace {

// Builds our tree from the parser's events. Aliases share the anchored node;
// an alias to a node still being built would make a cycle and is refused.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(Document& doc) : doc_(doc) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Node* n = doc_.make(Kind::kNull);
    // yaml-cpp counts lines from zero, nodes count them from one.
    n->line = mark.line + 1;
    finish(n, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // An anchor maps to nullptr while its collection is open, so "&a [*a]" ends up here. The first
    // error is kept and a null node fills the place, so keys and values stay paired while further
    // events arrive; parse_first_document reports the error afterwards.
    if (it == anchors_.end() || it->second == nullptr) {
      if (error_.empty()) error_ = "yaml: line " + std::to_string(mark.line + 1) + ": anchor refers to an unfinished node";
      Node* n = doc_.make(Kind::kNull);
      add(n);
      return;
    }
    // The node is shared, not copied: it keeps the line where it was anchored, and a change to it
    // would show at every alias.
    add(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node* n = doc_.make(Kind::kScalar);
    n->line = mark.line + 1;
    n->value = value;
    set_tag(n, tag);
    finish(n, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Kind::kSequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Kind::kMapping, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

  const Node* root() const { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    Node* node;
    YAML::anchor_t anchor;
  };

  static void set_tag(Node* n, const std::string& tag) {
    // yaml-cpp passes "?" for a node without a tag and "!" for a quoted scalar. Recording the
    // latter is what lets resolve keep a quoted "12" as text.
    if (tag == "?" || tag.empty()) return;
    if (tag == "!") {
      n->quoted = true;
      return;
    }
    static constexpr std::string_view kCore = "tag:yaml.org,2002:";
    // Shortens the long form of a core tag to the "!!int" form that resolve compares with; other
    // tags are kept as they came.
    if (tag.compare(0, kCore.size(), kCore) == 0) {
      n->tag = "!!" + tag.substr(kCore.size());
    } else {
      n->tag = tag;
    }
  }

  void open(Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    Node* n = doc_.make(kind);
    n->line = mark.line + 1;
    set_tag(n, tag);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = nullptr;  // not finished yet
    // The node joins its parent only in close, when its own children are complete.
    stack_.push_back({n, anchor});
  }
  void close() {
    // The pop must come before finish: add appends to the collection on top of the stack, which
    // would otherwise be the node itself.
    Open o = stack_.back();
    stack_.pop_back();
    finish(o.node, o.anchor);
  }
  void finish(Node* n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    add(n);
  }
  void add(const Node* n) {
    // With no collection open the node is the top of the document, and the first such node becomes
    // the root.
    if (stack_.empty()) {
      if (root_ == nullptr) root_ = n;
      return;
    }
    stack_.back().node->children.push_back(n);
  }

  Document& doc_;
  std::vector<Open> stack_;
  std::unordered_map<YAML::anchor_t, const Node*> anchors_;
  const Node* root_ = nullptr;
  std::string error_;
};

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Words such as "yes" and "off" are not booleans here and stay text. A null value pointer asks for
// the test alone, as resolve does.
bool is_bool_text(std::string_view s, bool* value) {
  if (s == "true" || s == "True" || s == "TRUE") {
    if (value) *value = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    if (value) *value = false;
    return true;
  }
  return false;
}

// Digits of an integer with its sign and base prefix taken apart, "_" dropped.
bool split_int(std::string_view text, bool& negative, int& base, std::string& digits) {
  // For "-0x1_F" the underscore goes first, then the sign sets negative, "0x" sets base 16 and
  // digits becomes "1F", so parse_int gives -31.
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  base = 10;
  // A prefix needs a character after the zero, so a lone "0" stays decimal while "010" is octal
  // and gives 8.
  if (s.size() - i >= 2 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16, i += 2;
    else if (p == 'o' || p == 'O') base = 8, i += 2;
    else if (p == 'b' || p == 'B') base = 2, i += 2;
    else base = 8, i += 1;  // a leading zero reads as octal
  }
  digits = s.substr(i);
  return !digits.empty() || (base == 8 && i > 0);
}

// The whole text must be used up: "8" in base 8 fails, and so does a value above 64 bits. After a
// failure out may hold a partial value, such as 1 for "1e3", and must not be used.
bool parse_magnitude(const std::string& digits, int base, uint64_t& out) {
  if (digits.empty()) {
    out = 0;
    return true;
  }
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  return ec == std::errc() && p == digits.data() + digits.size();
}

}  // namespace

bool parse_int(std::string_view text, int64_t& out) {
  bool negative;
  int base;
  std::string digits;
  if (!split_int(text, negative, base, digits)) return false;
  uint64_t mag;
  if (!parse_magnitude(digits, base, mag)) return false;
  if (negative) {
    // The negative range reaches one further than the positive: for -9223372036854775808 the
    // magnitude does not fit int64_t, so the minimum is assigned directly instead of negating. On
    // failure out is left untouched.
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = mag == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
              ? std::numeric_limits<int64_t>::min()
              : -static_cast<int64_t>(mag);
    return true;
  }
  if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = static_cast<int64_t>(mag);
  return true;
}

// Covers the values above the int64_t maximum that parse_int refuses. A minus sign fails even for
// "-0".
bool parse_uint(std::string_view text, uint64_t& out) {
  bool negative;
  int base;
  std::string digits;
  if (!split_int(text, negative, base, digits) || negative) return false;
  return parse_magnitude(digits, base, out);
}

bool parse_float(std::string_view text, double& out) {
  std::string_view s = text;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    // A lone "." is no number, though "5." and ".5" both are.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != s.size()) return false;
  // The check above has already refused forms that strtod would take, such as "inf" or "0x1p3".
  // The copy supplies the terminating null that a string_view need not have.
  std::string copy(s);
  errno = 0;
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
}

ScalarTag resolve(const Node& n) {
  if (n.kind == Kind::kNull) return ScalarTag::kNull;
  // A sequence or mapping is never a null scalar, whatever its (empty) text;
  // a number or duration key given one must fail with a type error.
  if (n.kind != Kind::kScalar) return ScalarTag::kStr;
  // A written tag decides without a look at the text: "!!int abc" gives kInt, so kInt does not
  // promise that parse_int will succeed.
  if (!n.tag.empty()) {
    if (n.tag == "!!null") return ScalarTag::kNull;
    if (n.tag == "!!bool") return ScalarTag::kBool;
    if (n.tag == "!!int") return ScalarTag::kInt;
    if (n.tag == "!!float") return ScalarTag::kFloat;
    return ScalarTag::kStr;
  }
  if (n.quoted) return ScalarTag::kStr;
  const std::string& s = n.value;
  if (is_null_text(s)) return ScalarTag::kNull;
  if (is_bool_text(s, nullptr)) return ScalarTag::kBool;
  // Empty text has already returned as null, so there is a first character.
  char c = s[0];
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
    int64_t i;
    uint64_t u;
    // Integers are tried first because parse_float accepts "12" too. 9223372036854775808 passes
    // only parse_uint; 18446744073709551616 passes neither and becomes a float.
    if (parse_int(s, i) || parse_uint(s, u)) return ScalarTag::kInt;
    double d;
    if (parse_float(s, d)) return ScalarTag::kFloat;
  }
  return ScalarTag::kStr;
}

std::string short_tag(const Node& n) {
  // For a collection the kind alone decides, and a tag written on it is ignored.
  switch (n.kind) {
    case Kind::kMapping:
      return "!!map";
    case Kind::kSequence:
      return "!!seq";
    default:
      break;
  }
  // Returned before resolve is asked, since resolve reports a custom tag merely as a string.
  if (!n.tag.empty()) return n.tag;
  switch (resolve(n)) {
    case ScalarTag::kNull: return "!!null";
    case ScalarTag::kBool: return "!!bool";
    case ScalarTag::kInt: return "!!int";
    case ScalarTag::kFloat: return "!!float";
    case ScalarTag::kStr: return "!!str";
  }
  return "!!str";
}

Result<Document> parse_first_document(std::string_view text) {
  Document doc;
  std::string error;
  const Node* root = nullptr;
  bool found = false;
  try {
    // The parser reads from this stream, so the stream is declared first and outlives it.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(doc);
    // One call handles one document; later documents in the text are left unread.
    found = parser.HandleNextDocument(builder);
    error = builder.error();
    root = builder.root();
  } catch (const YAML::Exception& e) {
    // Caught ahead of std::exception, its base class, because only this type carries the line.
    return fail(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return fail(fmt::format("yaml: {}", e.what()));
  }
  if (!error.empty()) return fail(error);
  // Text without a document, such as empty text, ends here; a document holding just null has a
  // root and succeeds.
  if (!found || root == nullptr) return fail("EOF");
  doc.set_root(root);
  return doc;
}

}  // namespace harbell::config::yaml
