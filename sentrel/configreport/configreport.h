// Differences between two values of one firewall configuration record and
// the settings that differ from their defaults, both read from the records'
// field descriptions (their visit functions), so one piece of code serves
// every record type. Secrets never leave as values: "[unset]" or
// "[redacted]". Stateless; callable from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/yamlcfg/fields.h"

namespace harbell::sentrel::configreport {

struct Field;

// A record value as the walks see it: a leaf with its shown text, a record
// with its members in declaration order, or a list of records.
struct DValue {
  enum class Kind { kLeaf, kRecord, kList };
  Kind kind = Kind::kLeaf;
  std::string text;  // leaf: its shown form
  bool zero = true;
  std::vector<Field> fields;      // record members
  std::vector<DValue> items;      // list elements
  std::vector<DValue> elem_zero;  // list: the element type's zero value (one item)
  bool operator==(const DValue& o) const;
};

// One member of a record.
struct Field {
  std::string name;  // the record's member name (PreserveOrder)
  std::string yaml;  // its YAML key
  bool secret = false, change_error = false;
  DValue value;
};

// One difference.
struct Change {
  std::string Path, YAMLPath;
  bool Derived = false;
  std::string OldValue, NewValue;
  std::string Action;  // "error" or empty
};

// The refusal of changes that need a restart.
struct RestartRequiredError {
  std::vector<std::string> Fields, Sources;
  std::string Error() const;
};

// The build's version-control revision ("-dirty" when modified), or empty.
std::string Revision();

namespace detail {

std::string member_name(const config::Field& d);
std::string show_list(const std::vector<std::string>& items);

template <class T>
DValue build(const T& v);

struct Builder {
  DValue* out;
  template <class F>
  void operator()(F& f, const config::Field& d) {
    if (d.is_inline) {
      DValue inner = build(f);
      for (auto& m : inner.fields) out->fields.push_back(std::move(m));
      out->zero = out->zero && inner.zero;
      return;
    }
    Field m{member_name(d), std::string(d.key), d.is_secret, d.change_mark == config::Change::kError, build(f)};
    out->zero = out->zero && m.value.zero;
    out->fields.push_back(std::move(m));
  }
  template <class F, class D>
  void operator()(F& f, const config::Field& d, const D&) {
    (*this)(f, d);
  }
};

template <class T>
DValue build(const T& v) {
  DValue out;
  using U = std::remove_cvref_t<T>;
  if constexpr (config::Record<U>) {
    out.kind = DValue::Kind::kRecord;
    Builder b{&out};
    const_cast<U&>(v).visit(b);
  } else if constexpr (config::is_vector<U>::value) {
    using E = typename U::value_type;
    if constexpr (config::Record<E>) {
      out.kind = DValue::Kind::kList;
      out.elem_zero.push_back(build(E{}));
      for (const auto& e : v) out.items.push_back(build(e));
      out.zero = v.empty();
    } else {
      std::vector<std::string> texts;
      for (const auto& e : v) texts.push_back(build(e).text);
      out.text = show_list(texts);
      out.zero = v.empty();
    }
  } else if constexpr (requires { typename U::value_type; v.has_value(); }) {  // std::optional
    using E = typename U::value_type;
    out = v ? build(*v) : build(E{});
    if (!v) out.zero = true;
  } else if constexpr (requires { typename U::mapped_type; }) {
    std::vector<std::string> texts;
    for (const auto& [k, e] : v) texts.push_back(std::string(k) + ":" + build(e).text);
    out.text = "map" + show_list(texts);
    out.zero = v.empty();
  } else if constexpr (config::CustomScalar<U>) {
    out.text = v.to_yaml();
    out.zero = v.is_zero();
  } else if constexpr (std::is_same_v<U, bool>) {
    out.text = v ? "true" : "false";
    out.zero = !v;
  } else if constexpr (std::is_arithmetic_v<U>) {
    if constexpr (std::is_floating_point_v<U>) {
      out.text = format_g(v);
    } else {
      out.text = std::to_string(v);
    }
    out.zero = v == 0;
  } else {
    out.text = std::string(v);
    out.zero = out.text.empty();
  }
  return out;
}

Result<std::vector<Change>> compare(const DValue& a, const DValue& b);
std::vector<std::vector<std::string>> lines(const std::string& root, const DValue& defaults, const DValue& value);

}  // namespace detail

// The differences between two values of one record type, in member-name
// order, named lists compared by name.
template <class T>
Result<std::vector<Change>> Compare(const T& old_value, const T& new_value) {
  return detail::compare(detail::build(old_value), detail::build(new_value));
}

// The settings of value that differ from defaults, as lines of alternating
// keys and values, each starting with "section" and its section.
template <class T>
std::vector<std::vector<std::string>> Lines(const std::string& root, const T& defaults, const T& value) {
  return detail::lines(root, detail::build(defaults), detail::build(value));
}

}  // namespace harbell::sentrel::configreport
