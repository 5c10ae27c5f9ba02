// A small model of a JSON document for manifest rewriting: an Object read and
// edited by key, and two codecs that turn bytes into Objects and back. One
// codec keeps member order, the other writes members sorted by key.
//
// Numbers keep the literal text they were read with (an integer above 2^53
// comes back unchanged); strings that need no escaping are written straight
// from the input bytes. An Object is a view onto storage that belongs to the
// decoded document: views obtained through Get and All share it, so a change
// made through a nested view shows in the encoded document. Lists are values:
// a list returned by Get is a copy, stored again only through Set.
//
// A document and every view onto it belong to one request: nothing here takes
// a lock. The codecs have no state and are shared by the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace harbell::sentrel::jsoncodec {

class Codec;
class Object;
class Value;
using List = std::vector<Value>;

namespace detail {
struct Access;
struct Doc;
struct ObjNode;
}  // namespace detail

// The kind of a JSON value.
enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kList, kObject };

// "null", "bool", "number", "string", "list", "object": the names that
// errors about mistyped members print.
std::string_view KindName(Kind k);

// A number as JSON text: the literal it was read with, or the shortest form
// of a double a handler set.
struct Number {
  std::string text;
};

// A JSON object: a view onto storage owned by its document. Copying an
// Object copies the view, not the members.
class Object {
 public:
  // An object with no storage (what the plain codec makes of the literal
  // null): Len is 0, Get finds nothing, Set stores nothing.
  Object() = default;

  // Calls f with every member in the codec's iteration order; f returns
  // false to stop. Members deleted during the walk are skipped; members
  // added during the walk may or may not be visited.
  void All(const std::function<bool(std::string_view key, const Value& value)>& f) const;
  // Removes the member when present.
  void Delete(std::string_view key);
  // The member's value in view form, or nothing when the key is absent (a
  // member holding null is found, with a null value).
  std::optional<Value> Get(std::string_view key) const;
  // The number of members.
  size_t Len() const;
  // Stores the value: an existing key keeps its place, a new key goes last.
  void Set(std::string_view key, Value value);

  // The codec that made this object, or null for an object with no storage.
  const Codec* codec() const { return codec_; }
  bool has_storage() const { return obj_ != nullptr; }

 private:
  friend struct detail::Access;
  Object(std::shared_ptr<detail::Doc> doc, detail::ObjNode* obj, const Codec* codec)
      : doc_(std::move(doc)), obj_(obj), codec_(codec) {}

  std::shared_ptr<detail::Doc> doc_;
  detail::ObjNode* obj_ = nullptr;
  const Codec* codec_ = nullptr;
};

// One JSON value in view form: objects are views, lists hold views.
class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // A number from a double, written in its shortest form (integral doubles
  // without a fraction). NaN and infinities cannot be encoded.
  Value(double d);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v_(Number{std::to_string(i)}) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Object o) : v_(std::move(o)) {}

  // A number from JSON number text ("12", "-0.5e3"); refuses anything that
  // is not a JSON number.
  static Result<Value> FromNumberText(std::string_view text);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  List& as_list() { return std::get<List>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  // The number's JSON text, exactly as read or written.
  const std::string& number_text() const { return std::get<Number>(v_).text; }
  // The number as a double (nearest; large integers lose precision here only).
  double as_double() const;
  // The number as an integer when its text is an integer that fits.
  std::optional<int64_t> as_int64() const;

 private:
  friend struct detail::Access;
  std::variant<std::monostate, bool, Number, std::string, List, Object> v_;
};

// Turns the bytes of a JSON object into an Object and back.
class Codec {
 public:
  virtual ~Codec() = default;
  // Parses one JSON document whose top level is an object. Malformed JSON,
  // invalid UTF-8 and trailing data are refused; a repeated key keeps its
  // later value. Nothing is returned on failure.
  virtual Result<Object> Decode(std::string_view data) const = 0;
  // The same, taking the buffer over so that strings need not be copied.
  virtual Result<Object> DecodeOwned(std::string data) const = 0;
  // Compact JSON without a trailing newline. Refuses objects of another codec.
  virtual Result<std::string> Encode(const Object& obj) const = 0;
  // "jsonmap" or "stdjson".
  virtual std::string_view Name() const = 0;
};

// The order-keeping codec: members are written in the order read or added.
const Codec& Jsonmap();
// The plain codec (the default): members are written in ascending byte order
// of their keys at every level.
const Codec& Stdjson();
// The codec the firewall's preserve_order setting selects.
inline const Codec& ForPreserveOrder(bool preserve) { return preserve ? Jsonmap() : Stdjson(); }

// Reads one member of an expected kind: T is std::string, Object or List.
// An absent key gives "missing field: \"key\""; another kind (null included)
// gives "field \"key\" is number, expected string".
template <class T>
Result<T> GetField(const Object& obj, std::string_view key);
template <>
Result<std::string> GetField<std::string>(const Object& obj, std::string_view key);
template <>
Result<Object> GetField<Object>(const Object& obj, std::string_view key);
template <>
Result<List> GetField<List>(const Object& obj, std::string_view key);

}  // namespace harbell::sentrel::jsoncodec
