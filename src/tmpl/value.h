// The data model of the template engine: a small dynamic value (nil, bool,
// integer, float, string, list, record) and the Record interface through
// which data records show their fields and zero-argument methods. Records
// describe themselves once with a visitor; reflect() turns such a record into
// a Value, so the engine never depends on the types it renders.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace harbell::tmpl {

class Record;
class Value;
using List = std::vector<Value>;

class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kFloat, kString, kList, kRecord };

  Value() = default;
  Value(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(std::shared_ptr<const Record> r) : v_(std::move(r)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_nil() const { return kind() == Kind::kNil; }
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Record& as_record() const { return *std::get<std::shared_ptr<const Record>>(v_); }

  // False for nil, false, 0, 0.0, "", an empty list; true otherwise.
  bool truthy() const;
  // The name of the value's type in messages ("string", "int", a record's name).
  std::string type_name() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Record>>
      v_;
};

// A value with named fields and zero-argument methods.
class Record {
 public:
  virtual ~Record() = default;
  virtual std::string_view type_name() const = 0;
  // The field or method result named name; nullopt when there is none.
  virtual std::optional<Value> get(std::string_view name) const = 0;
  // Field values in declaration order (for printing a whole record).
  virtual std::vector<Value> field_values() const = 0;
};

// A record built from name/value pairs; what reflect() produces.
class FieldRecord : public Record {
 public:
  explicit FieldRecord(std::string type) : type_(std::move(type)) {}
  void add_field(std::string name, Value v) { fields_.emplace_back(std::move(name), std::move(v)); }
  void add_method(std::string name, Value v) { methods_.emplace_back(std::move(name), std::move(v)); }

  std::string_view type_name() const override { return type_; }
  std::optional<Value> get(std::string_view name) const override;
  std::vector<Value> field_values() const override;

 private:
  std::string type_;
  std::vector<std::pair<std::string, Value>> fields_;
  std::vector<std::pair<std::string, Value>> methods_;
};

// to_value: the conversions used by reflect(); a record type takes part by
// declaring
//   static constexpr std::string_view kTypeName = "RemoteInfo";
//   template <class V> void visit(V& v) const { v.field("ID", ID); ... v.method("M", M()); }
template <class T>
Value to_value(const T& x);

namespace detail {
template <class T, class = void>
struct is_visitable : std::false_type {};
template <class T>
struct is_visitable<T, std::void_t<decltype(T::kTypeName)>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_shared : std::false_type {};
template <class T>
struct is_shared<std::shared_ptr<T>> : std::true_type {};

class Builder {
 public:
  explicit Builder(std::shared_ptr<FieldRecord> r) : r_(std::move(r)) {}
  template <class F>
  void field(std::string name, const F& f) {
    r_->add_field(std::move(name), to_value(f));
  }
  template <class F>
  void method(std::string name, const F& result) {
    r_->add_method(std::move(name), to_value(result));
  }

 private:
  std::shared_ptr<FieldRecord> r_;
};
}  // namespace detail

template <class T>
Value reflect(const T& x) {
  auto r = std::make_shared<FieldRecord>(std::string(T::kTypeName));
  detail::Builder b(r);
  x.visit(b);
  return Value(std::shared_ptr<const Record>(std::move(r)));
}

template <class T>
Value to_value(const T& x) {
  if constexpr (std::is_same_v<T, Value>) {
    return x;
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                       std::is_convertible_v<T, std::string_view>) {
    return Value(x);
  } else if constexpr (detail::is_vector<T>::value) {
    List l;
    l.reserve(x.size());
    for (const auto& e : x) l.push_back(to_value(e));
    return Value(std::move(l));
  } else if constexpr (detail::is_optional<T>::value || detail::is_shared<T>::value ||
                       std::is_pointer_v<T>) {
    if (!x) return Value();
    return to_value(*x);
  } else if constexpr (detail::is_visitable<T>::value) {
    return reflect(x);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be shown to templates");
  }
}

}  // namespace harbell::tmpl
