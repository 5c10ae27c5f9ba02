// A dynamically typed, read-only view of a configuration value, built from a
// record's field description, so that cross-field rules can look fields up by
// their YAML names at run time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/yamlcfg/fields.h"

namespace harbell::sentrel::schema {

// One address per C++ type: how a rule names the record type it applies to.
using TypeKey = const void*;
template <class T>
TypeKey type_key() {
  static constexpr char key = 0;
  return &key;
}

class Value {
 public:
  enum class Kind : uint8_t {
    kInvalid,   // nothing at all
    kPointer,   // an optional block: empty, or the value it holds
    kBool,
    kInt,       // signed integers of every width, durations as nanoseconds
    kUint,      // unsigned integers of every width
    kFloat,
    kString,
    kList,      // a list of any length
    kArray,     // a list of fixed length
    kMap,
    kRecord,
  };
  using Fields = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  static Value boolean(bool b) { Value v(Kind::kBool); v.b_ = b; return v; }
  static Value integer(int64_t i) { Value v(Kind::kInt); v.i_ = i; return v; }
  static Value unsigned_integer(uint64_t u) { Value v(Kind::kUint); v.u_ = u; return v; }
  static Value floating(double d) { Value v(Kind::kFloat); v.d_ = d; return v; }
  static Value string(std::string s) { Value v(Kind::kString); v.s_ = std::move(s); return v; }
  static Value list(std::vector<Value> items, bool fixed = false) {
    Value v(fixed ? Kind::kArray : Kind::kList);
    v.items_ = std::move(items);
    return v;
  }
  static Value map(Fields entries) { Value v(Kind::kMap); v.fields_ = std::move(entries); return v; }
  static Value record(TypeKey type, std::string type_name, Fields fields) {
    Value v(Kind::kRecord);
    v.type_ = type;
    v.s_ = std::move(type_name);
    v.fields_ = std::move(fields);
    return v;
  }
  // An optional block; `target` empty means absent.
  static Value pointer(std::optional<Value> target) {
    Value v(Kind::kPointer);
    if (target) v.items_.push_back(std::move(*target));
    return v;
  }

  Kind kind() const { return kind_; }
  bool as_bool() const { return b_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_float() const { return d_; }
  const std::string& as_string() const { return s_; }
  const std::vector<Value>& items() const { return items_; }
  const Fields& fields() const { return fields_; }
  TypeKey type() const { return type_; }
  const std::string& type_name() const { return s_; }
  bool is_null_pointer() const { return kind_ == Kind::kPointer && items_.empty(); }

  // Follows optional blocks while they are present. Returns nullptr when an
  // absent block (or nothing) remains.
  const Value* deref() const;
  // The field of a record (after deref) with that YAML name; nullptr when
  // there is none. Inline records are already flattened into their parent.
  const Value* field(std::string_view yaml_name) const;

 private:
  explicit Value(Kind k) : kind_(k) {}
  Kind kind_ = Kind::kInvalid;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> items_;
  Fields fields_;
  TypeKey type_ = nullptr;
};

template <class T>
Value view_of(const T& v);

namespace detail {

template <class T> struct is_std_array : std::false_type {};
template <class T, std::size_t N> struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T> struct is_chrono : std::false_type {};
template <class R, class P> struct is_chrono<std::chrono::duration<R, P>> : std::true_type {};

struct ViewBuilder {
  Value::Fields* out;

  template <class T>
  void operator()(T& f, const config::Field& d) {
    if (d.is_inline) {
      if constexpr (config::Record<T>) {
        ViewBuilder inner{out};
        f.visit(inner);
      }
      return;
    }
    out->emplace_back(std::string(d.key), view_of(f));
  }
  template <class T, class D>
  void operator()(T& f, const config::Field& d, const D&) {
    (*this)(f, d);
  }
};

}  // namespace detail

// The view of any value the configuration records hold.
template <class T>
Value view_of(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Value::boolean(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Value::integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    return Value::unsigned_integer(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return Value::floating(static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return Value::string(v);
  } else if constexpr (detail::is_chrono<U>::value) {
    return Value::integer(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (config::Record<U>) {
    Value::Fields fields;
    detail::ViewBuilder b{&fields};
    const_cast<U&>(v).visit(b);  // the visitor only reads
    return Value::record(type_key<U>(), std::string(U::kYamlType), std::move(fields));
  } else if constexpr (config::is_optional<U>::value) {
    if constexpr (config::is_vector<typename U::value_type>::value) {
      // A list whose absence matters is still a list: absent reads as empty.
      return v ? view_of(*v) : Value::list({});
    } else {
      return Value::pointer(v ? std::optional<Value>(view_of(*v)) : std::nullopt);
    }
  } else if constexpr (config::is_vector<U>::value || detail::is_std_array<U>::value) {
    std::vector<Value> items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(view_of(e));
    return Value::list(std::move(items), detail::is_std_array<U>::value);
  } else if constexpr (config::is_string_map<U>::value) {
    Value::Fields entries;
    for (const auto& [k, e] : v) entries.emplace_back(k, view_of(e));
    return Value::map(std::move(entries));
  } else if constexpr (requires { v.duration(); }) {
    return view_of(v.duration());
  } else if constexpr (requires { requires detail::is_chrono<std::remove_cvref_t<decltype(v.value)>>::value; }) {
    // A duration scalar of the configuration (written as "1h0m0s") is still a
    // duration to the rules: Below and Above compare its nanoseconds.
    return view_of(v.value);
  } else if constexpr (config::CustomScalar<U>) {
    return Value::string(v.to_yaml());
  } else {
    static_assert(sizeof(U) == 0, "no schema view for this field type");
  }
}

}  // namespace harbell::sentrel::schema
