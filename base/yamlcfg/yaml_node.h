// A small YAML node tree: what the configuration decoder reads (with lines,
// quoting and repeated keys kept) and what the encoder builds for printing.
// The parser behind it is hidden in the .cpp.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/yamlcfg/fields.h"

namespace harbell::config::yaml {

enum class Kind : uint8_t { kNull, kScalar, kSequence, kMapping };

struct Node {
  Kind kind = Kind::kNull;
  // Scalar written in quotes or as a block: always text, never a number.
  bool quoted = false;
  // Printed in flow style ("[]", "{}") by the emitter.
  bool flow = false;
  int line = 0;             // 1-based; 0 for built nodes
  std::string tag;          // explicit tag as written ("!!str"), else empty
  std::string value;        // scalar text
  std::string comment;      // head comment printed above a mapping key
  // On a mapping key: the entry (key and value) is printed commented out,
  // so that reading the text back does not give it.
  bool commented = false;
  // Sequence items, or mapping keys and values alternating. Nodes reached
  // through an alias are shared, so the tree is a DAG owned by Document.
  std::vector<const Node*> children;

  bool is_null() const { return kind == Kind::kNull; }
  bool is_mapping() const { return kind == Kind::kMapping; }
  bool is_sequence() const { return kind == Kind::kSequence; }
  bool is_scalar() const { return kind == Kind::kScalar; }
};

// Owner of the nodes of one document.
class Document {
 public:
  Node* make(Kind kind) {
    nodes_.emplace_back();
    nodes_.back().kind = kind;
    return &nodes_.back();
  }
  Node* scalar(std::string value, bool quoted = false) {
    Node* n = make(Kind::kScalar);
    n->value = std::move(value);
    n->quoted = quoted;
    return n;
  }
  const Node* root() const { return root_; }
  void set_root(const Node* n) { root_ = n; }
  size_t size() const { return nodes_.size(); }

 private:
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
};

// Parses the first document of text. A stream with no document fails with
// "EOF"; syntax errors read "yaml: line N: ...".
Result<Document> parse_first_document(std::string_view text);

// How a scalar resolves: quoted or explicitly tagged scalars by their tag,
// plain ones by their text (null, booleans, integers, floats, else text).
ScalarTag resolve(const Node& n);

// The short tag for messages: "!!str", "!!int", "!!map", ...
std::string short_tag(const Node& n);

// Integer value of a plain integer scalar (decimal, 0x, 0o, 0b, signs, "_").
bool parse_int(std::string_view text, int64_t& out);
bool parse_uint(std::string_view text, uint64_t& out);
bool parse_float(std::string_view text, double& out);

}  // namespace harbell::config::yaml
