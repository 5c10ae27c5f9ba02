// Telemetry attributes: borrowed key/value views for recording (no copies,
// no allocation) and owned attributes for what outlives the call (spans and
// log records waiting in an export queue).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace harbell::telemetry {

// A borrowed attribute value: a string view, a boolean, a 64-bit integer or
// a double. Trivially copyable; the caller keeps the string alive for the call.
class AttrValue {
 public:
  enum class Type : uint8_t { kString, kBool, kInt, kDouble };

  constexpr AttrValue() : type_(Type::kString), s_{} {}
  constexpr AttrValue(std::string_view s) : type_(Type::kString), s_(s) {}
  constexpr AttrValue(const char* s) : type_(Type::kString), s_(s) {}
  AttrValue(const std::string& s) : type_(Type::kString), s_(s) {}
  constexpr AttrValue(bool b) : type_(Type::kBool), b_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  constexpr AttrValue(I i) : type_(Type::kInt), i_(static_cast<int64_t>(i)) {}
  constexpr AttrValue(double d) : type_(Type::kDouble), d_(d) {}

  constexpr Type type() const { return type_; }
  constexpr std::string_view str() const { return type_ == Type::kString ? s_ : std::string_view{}; }
  constexpr bool boolean() const { return type_ == Type::kBool && b_; }
  constexpr int64_t integer() const { return type_ == Type::kInt ? i_ : 0; }
  constexpr double number() const { return type_ == Type::kDouble ? d_ : 0.0; }

  bool operator==(const AttrValue& o) const;

 private:
  Type type_;
  union {
    std::string_view s_;
    bool b_;
    int64_t i_;
    double d_;
  };
};

// A borrowed attribute.
struct KeyValue {
  std::string_view key;
  AttrValue value;
};

// An owned attribute value.
using OwnedValue = std::variant<std::string, bool, int64_t, double>;

// An owned attribute.
struct Attribute {
  std::string key;
  OwnedValue value;

  Attribute() = default;
  Attribute(std::string k, OwnedValue v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, double v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Attribute(std::string k, I i) : key(std::move(k)), value(static_cast<int64_t>(i)) {}
  explicit Attribute(const KeyValue& kv);

  bool operator==(const Attribute&) const = default;
};

using Attributes = std::vector<Attribute>;

// A borrowed run of attributes passed to a recording call. Built from a
// braced list ({{"method", "GET"}, {"status", 200}}), a span, a vector or an
// array; it never owns, so it must not outlive the call it is passed to.
class AttrView {
 public:
  constexpr AttrView() = default;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// The braced list outlives the call this view is passed to, which is all a
// view promises.
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  constexpr AttrView(std::initializer_list<KeyValue> l) : data_(l.begin()), size_(l.size()) {}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  constexpr AttrView(std::span<const KeyValue> s) : data_(s.data()), size_(s.size()) {}
  AttrView(const std::vector<KeyValue>& v) : data_(v.data()), size_(v.size()) {}
  template <size_t N>
  constexpr AttrView(const std::array<KeyValue, N>& a) : data_(a.data()), size_(N) {}

  constexpr const KeyValue* begin() const { return data_; }
  constexpr const KeyValue* end() const { return data_ + size_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const KeyValue& operator[](size_t i) const { return data_[i]; }

 private:
  const KeyValue* data_ = nullptr;
  size_t size_ = 0;
};

// A borrowed view of an owned value, and the other way round.
AttrValue view_of(const OwnedValue& v);
OwnedValue own(const AttrValue& v);
Attributes own(AttrView attrs);

// The value as text (integers in decimal, doubles in their shortest form,
// booleans as "true"/"false").
std::string to_string(const OwnedValue& v);

}  // namespace harbell::telemetry
