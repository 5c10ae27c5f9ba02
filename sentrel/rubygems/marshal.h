// A bounded reader and writer of the part of Ruby's Marshal format 4.8 that
// the full gem index uses (specs.4.8, latest_specs.4.8, prerelease_specs.4.8
// and their gzip forms): nil, true, false, integers, symbols, strings,
// arrays, hashes, plain objects, floats, big integers and the two user
// serialisations. Repeated objects and symbols are links, as Ruby writes
// them; the writer writes its own links, so a document with parts removed
// is still one Ruby reads.
//
// Everything is read from outside input: depth, node count and every length
// are bounded, and anything outside the subset is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace harbell::sentrel::rubygems::marshal {

enum class Kind {
  kNil,
  kTrue,
  kFalse,
  kFixnum,
  kSymbol,
  kString,
  kArray,
  kHash,
  kObject,       // 'o': a class and instance variables
  kUserMarshal,  // 'U': a class and the object its marshal_dump gave
  kUserDef,      // 'u': a class and the bytes its _dump gave
  kFloat,
  kBignum,
};

struct Value;

// An instance variable: its symbol's name and its value.
struct IVar {
  std::string Name;
  const Value* Val = nullptr;
};

struct Value {
  Kind kind = Kind::kNil;
  int64_t Fixnum = 0;
  // Symbol name, string bytes, user-def bytes, float text, bignum bytes.
  std::string Bytes;
  // Class of an object, user marshal or user def.
  std::string Class;
  // Array elements; hash keys and values in turn; the one dumped object of
  // a user marshal.
  std::vector<const Value*> Items;
  // A hash's default value, when it has one.
  const Value* Default = nullptr;
  // '+' or '-' for a bignum.
  char Sign = '+';
  // The instance variables of a string, user def, symbol or object.
  std::vector<IVar> IVars;
};

// The values of one document, owned together: links make a graph of them
// (possibly with cycles), which no single value could own.
class Document {
 public:
  const Value* root() const { return root_; }
  Value* make(Kind kind);
  void setRoot(const Value* v) { root_ = v; }
  size_t size() const { return nodes_.size(); }

 private:
  std::vector<std::unique_ptr<Value>> nodes_;
  const Value* root_ = nullptr;
};

inline constexpr size_t kMaxDepth = 64;
// Values one document may hold; each takes at least a byte of input, links
// add none.
inline constexpr size_t kMaxNodes = size_t{1} << 23;

// Reads a whole document ("\x04\x08" and one value, nothing after it).
Result<std::unique_ptr<Document>> Read(std::string_view data);

// Writes root as a document: every value once, later occurrences of it (and
// of every symbol) as links.
std::string Write(const Value& root);

}  // namespace harbell::sentrel::rubygems::marshal
