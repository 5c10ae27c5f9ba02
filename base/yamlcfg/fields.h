// Field descriptions of configuration records: every record names its keys
// once, and decoding, the printed defaults, the schema, the comparison and the
// reload index all walk that one description. Cheap to include: no YAML here.
//
// Declaring a record
// ------------------
//   struct ConfigWatchConfig {
//     static constexpr std::string_view kYamlType = "config.ConfigWatchConfig";
//     bool Enabled = false;
//     int64_t Interval = 0;
//
//     template <class V>
//     void visit(V& v) {
//       v(Enabled, Key("enabled").usage("Reload ..."), true);   // default true
//       v(Interval, Key("interval").usage("How often ..."), 15);
//     }
//     bool operator==(const ConfigWatchConfig&) const = default;
//   };
//
// - `v(field, Key("yaml_key")...)` declares one key; a third argument is the
//   key's value in the built-in default record (apply_defaults sets it). Member
//   initialisers stay zero: list items and "empty records" start from zero,
//   only the default record carries defaults.
// - Options: .omitempty() (left out of encoded YAML when zero/empty),
//   .live() / .restart() (reload class, inherited below), .change_error()
//   (a reload that changes it is refused), .change_event() (a committed change
//   is announced), .secret(), .usage("text") (printed above the key by the
//   defaults and used as schema description), .example("yaml") (a value of
//   the key as YAML text, printed commented out below the description by the
//   defaults, for keys whose default shows nothing to copy, such as an empty
//   list of records), .schema("minItems=1"),
//   .field("BSLMask") (the field's name in field paths, where capitalising
//   the key's words would not give it: initialisms such as BSL, PCRE, SSH).
// - `v(part, Inline())` puts the keys of a nested record into this one.
// - Field types: std::string, bool, int, int64_t, uint16_t, uint32_t, double,
//   std::vector<T>, std::optional<std::vector<T>> (a list whose absence
//   matters), std::map<std::string, T>, nested records, std::optional<Record>
//   (an optional block, absent unless given), and custom scalars (below).
// - Presence tracking: give the record `static constexpr Hook kHook =
//   Hook::kTrackKeys;` and a `KeySet SetFields;` member (not visited). The
//   decoder then records every key the files gave, and below the record an
//   undeclared key fails at once with "unknown field %q". `Hook::kCheckKeys`
//   checks keys the same way and records nothing. A hooked record may also
//   declare `static constexpr std::string_view kHookContext = "aws";` (its
//   failures read "aws: ...") and `void before_decode()` (runs before each
//   decoding of a given mapping).
// - Custom scalar: a type with `static constexpr std::string_view kYamlType`,
//   `bool from_yaml(std::string_view text, ScalarTag tag)` (false: wrong type),
//   `std::string to_yaml() const` and `bool is_zero() const`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace harbell::config {

// Reload class of a key; kInherit takes the class of the enclosing key.
enum class Reload : uint8_t { kInherit, kLive, kRestart };
// What a changed key does on reload: nothing special, refuse, or announce.
enum class Change : uint8_t { kNone, kError, kEvent };
// Decoding hook of a record (see the header comment).
enum class Hook : uint8_t { kNone, kCheckKeys, kTrackKeys };
// How a YAML scalar resolves (plain scalars by their text, quoted ones as text).
enum class ScalarTag : uint8_t { kNull, kBool, kInt, kFloat, kStr };

// Keys that the configuration files gave explicitly for one record.
using KeySet = std::set<std::string, std::less<>>;

// The description of one field; built with Key(...) and its chained options.
struct Field {
  std::string_view key;
  bool is_inline = false;
  bool is_omitempty = false;
  bool is_secret = false;
  Reload reload_class = Reload::kInherit;
  Change change_mark = Change::kNone;
  std::string_view usage_text;
  std::string_view schema_hints;
  std::string_view example_text;
  // The record's own name of the field where it is not the key's words
  // capitalised ("bsl_mask" is BSLMask, "github_app" GitHubApp).
  std::string_view field_name;

  constexpr Field omitempty() const { Field f = *this; f.is_omitempty = true; return f; }
  constexpr Field secret() const { Field f = *this; f.is_secret = true; return f; }
  constexpr Field live() const { Field f = *this; f.reload_class = Reload::kLive; return f; }
  constexpr Field restart() const { Field f = *this; f.reload_class = Reload::kRestart; return f; }
  constexpr Field change_error() const { Field f = *this; f.change_mark = Change::kError; return f; }
  constexpr Field change_event() const { Field f = *this; f.change_mark = Change::kEvent; return f; }
  constexpr Field usage(std::string_view text) const { Field f = *this; f.usage_text = text; return f; }
  constexpr Field schema(std::string_view hints) const { Field f = *this; f.schema_hints = hints; return f; }
  constexpr Field example(std::string_view yaml) const { Field f = *this; f.example_text = yaml; return f; }
  constexpr Field field(std::string_view name) const { Field f = *this; f.field_name = name; return f; }
};

constexpr Field Key(std::string_view yaml_key) {
  Field f;
  f.key = yaml_key;
  return f;
}
constexpr Field Inline() {
  Field f;
  f.is_inline = true;
  return f;
}

// ---- Type traits the walkers share ---------------------------------------

struct DescribeProbe {  // a visitor that accepts anything, for concept checks
  template <class T> void operator()(T&, const Field&) {}
  template <class T, class D> void operator()(T&, const Field&, const D&) {}
};

template <class T>
concept Record = requires(T& t, DescribeProbe& p) {
  { T::kYamlType } -> std::convertible_to<std::string_view>;
  t.visit(p);
};

template <class T>
concept CustomScalar = requires(T& t, const T& ct, std::string_view s, ScalarTag tag) {
  { T::kYamlType } -> std::convertible_to<std::string_view>;
  { t.from_yaml(s, tag) } -> std::same_as<bool>;
  { ct.to_yaml() } -> std::convertible_to<std::string>;
  { ct.is_zero() } -> std::same_as<bool>;
} && !Record<T>;

template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A> struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr Hook hook_of() {
  if constexpr (requires { T::kHook; }) return T::kHook; else return Hook::kNone;
}

// ---- The default record ----------------------------------------------------

// Sets every declared default of r and of the records nested in it (not of
// list items or optional blocks, which have no defaults).
template <Record T> void apply_defaults(T& r);

namespace detail {
struct ApplyDefaults {
  template <class T>
  void operator()(T& f, const Field&) {
    if constexpr (Record<T>) apply_defaults(f);
  }
  template <class T, class D>
  void operator()(T& f, const Field&, const D& def) {
    f = static_cast<T>(def);
  }
};
}  // namespace detail

template <Record T>
void apply_defaults(T& r) {
  detail::ApplyDefaults v;
  r.visit(v);
}

// The names the loader's messages use for a field type ("string", "int64",
// "[]config.HTTPConfig", "map[string]string", "config.ACMEConfig").
template <class T>
std::string yaml_type_name() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (is_vector<T>::value) return "[]" + yaml_type_name<typename T::value_type>();
  else if constexpr (is_optional<T>::value) return yaml_type_name<typename T::value_type>();
  else if constexpr (is_string_map<T>::value) return "map[string]" + yaml_type_name<typename T::mapped_type>();
  else return std::string(T::kYamlType);
}

}  // namespace harbell::config
