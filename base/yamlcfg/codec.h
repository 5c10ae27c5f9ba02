// Strict decoding of YAML nodes onto configuration records, and encoding of
// records into nodes, both driven by the records' visit() descriptions.
// Include this only in .cpp files that decode or encode a record type.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/yamlcfg/fields.h"
#include "base/yamlcfg/yaml_node.h"

namespace harbell::config::codec {

// ---- Decoding --------------------------------------------------------------

// State of one decode: findings collected with their lines (reported together
// like the reader's unmarshal errors), or one fatal error that stops it all.
class DecodeContext {
 public:
  // Nodes visited, alias expansions included; a document that expands beyond
  // the limit is refused rather than decoded for ever.
  explicit DecodeContext(size_t node_budget) : budget_(node_budget) {}

  bool failed() const { return fatal_.has_value(); }
  void set_fatal(Error e) {
    if (!fatal_) fatal_ = std::move(e);
  }
  // Puts "<context>: " before the fatal error, once (a hooked record's
  // context covers what failed in the records below it).
  void wrap_fatal(std::string_view context) {
    if (!fatal_ || fatal_->message().starts_with(std::string(context) + ": ")) return;
    fatal_ = wrap(std::move(*fatal_), context);
  }
  void finding(int line, std::string text) { findings_.push_back({line, std::move(text)}); }
  bool spend() {
    if (budget_ == 0) {
      set_fatal(Error("yaml: document contains excessive aliasing"));
      return false;
    }
    --budget_;
    return true;
  }
  int hook_depth = 0;  // > 0 below a hooked record: undeclared keys are fatal
  std::string_view key;  // the key being decoded, for findings about its value

  size_t finding_count() const { return findings_.size(); }
  // Removes the findings from index `from` on and returns them as one error.
  Error take_findings(size_t from) {
    std::vector<Finding> tail(findings_.begin() + from, findings_.end());
    findings_.resize(from);
    return findings_error(std::move(tail));
  }

  // The outcome: the fatal error, else the findings, else success.
  Status result() {
    if (fatal_) return fail(*fatal_);
    if (findings_.empty()) return ok();
    return fail(findings_error(std::move(findings_)));
  }

 private:
  struct Finding {
    int line;
    std::string text;
  };
  static Error findings_error(std::vector<Finding> f) {
    std::stable_sort(f.begin(), f.end(), [](const Finding& a, const Finding& b) { return a.line < b.line; });
    std::string msg = "yaml: unmarshal errors:";
    for (const Finding& x : f) msg.append("\n  ").append(x.text);
    return Error(std::move(msg));
  }

  std::optional<Error> fatal_;
  std::vector<Finding> findings_;
  size_t budget_;
};

// "cannot unmarshal !!str `abc` into int" at the node's line.
inline void type_error(DecodeContext& c, const yaml::Node& n, const std::string& type) {
  std::string value;
  if (n.kind == yaml::Kind::kScalar || n.kind == yaml::Kind::kNull) {
    if (n.value.size() > 10) value = " `" + n.value.substr(0, 7) + "...`";
    else value = " `" + n.value + "`";
  }
  c.finding(n.line, fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, yaml::short_tag(n), value, type));
}

// Go-syntax quoted key, as the reader's duplicate-key finding writes it.
inline std::string go_quote(std::string_view s) { return quote(s); }

// Reports keys given twice in one mapping; true when there was none.
inline bool check_unique_keys(DecodeContext& c, const yaml::Node& n) {
  const auto& ch = n.children;
  size_t pairs = ch.size() / 2;
  if (pairs < 2) return true;
  bool unique = true;
  auto report = [&](const yaml::Node* first, const yaml::Node* again) {
    unique = false;
    c.finding(again->line, fmt::format("line {}: mapping key {} already defined at line {}", again->line,
                                       go_quote(again->value), first->line));
  };
  if (pairs <= 16) {
    for (size_t j = 1; j < pairs; ++j) {
      const yaml::Node* kj = ch[2 * j];
      for (size_t i = 0; i < j; ++i) {
        const yaml::Node* ki = ch[2 * i];
        if (ki->kind == kj->kind && ki->value == kj->value) {
          report(ki, kj);
          break;
        }
      }
    }
  } else {
    std::unordered_map<std::string_view, const yaml::Node*> seen;
    seen.reserve(pairs);
    for (size_t j = 0; j < pairs; ++j) {
      const yaml::Node* kj = ch[2 * j];
      if (kj->kind != yaml::Kind::kScalar) continue;
      auto [it, inserted] = seen.emplace(kj->value, kj);
      if (!inserted) report(it->second, kj);
    }
  }
  return unique;
}

template <class T>
void decode(DecodeContext& c, const yaml::Node& n, T& out);

// Collects the YAML keys a record declares (inline parts included).
struct KeyCollector {
  std::vector<std::string_view>* keys;
  template <class T>
  void operator()(T& f, const Field& d) {
    if (d.is_inline) {
      if constexpr (Record<T>) f.visit(*this);
      return;
    }
    if (!d.key.empty() && d.key != "-") keys->push_back(d.key);
  }
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) { (*this)(f, d); }
};

template <Record T>
const std::vector<std::string_view>& record_keys() {
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    T probe{};
    KeyCollector kc{&k};
    probe.visit(kc);
    return k;
  }();
  return keys;
}

// Decodes the fields of one record from a mapping; `used` marks the mapping
// keys some field took, so the rest can be reported as undeclared.
struct FieldDecoder {
  DecodeContext* c;
  const yaml::Node* map;
  std::vector<bool>* used;

  template <class T>
  void operator()(T& f, const Field& d) {
    if (c->failed()) return;
    if (d.is_inline) {
      if constexpr (Record<T>) f.visit(*this);
      return;
    }
    if (d.key.empty() || d.key == "-") return;
    const auto& ch = map->children;
    for (size_t i = 0; i + 1 < ch.size(); i += 2) {
      const yaml::Node* k = ch[i];
      if (k->kind == yaml::Kind::kScalar && k->value == d.key) {
        (*used)[i / 2] = true;
        c->key = d.key;
        decode(*c, *ch[i + 1], f);
        return;
      }
    }
  }
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) { (*this)(f, d); }
};

template <Record T>
void decode_record(DecodeContext& c, const yaml::Node& n, T& out) {
  constexpr Hook hook = hook_of<T>();
  if (n.is_null()) return;  // an explicit null leaves a record unchanged
  if constexpr (hook != Hook::kNone) {
    std::string_view context;
    if constexpr (requires { T::kHookContext; }) context = T::kHookContext;
    auto wrap_context = [&](Error e) { return context.empty() ? e : wrap(std::move(e), context); };
    if (n.is_mapping()) {
      const auto& keys = record_keys<T>();
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        const yaml::Node* k = n.children[i];
        if (std::find(keys.begin(), keys.end(), std::string_view(k->value)) == keys.end()) {
          c.set_fatal(wrap_context(Error(fmt::format("unknown field {}", quote(k->value)))));
          return;
        }
      }
      if constexpr (requires(T& t) { t.before_decode(); }) out.before_decode();
    }
    size_t findings_before = c.finding_count();
    ++c.hook_depth;
    if (!n.is_mapping()) {
      type_error(c, n, yaml_type_name<T>());
    } else if (check_unique_keys(c, n)) {
      std::vector<bool> used(n.children.size() / 2, false);
      FieldDecoder fd{&c, &n, &used};
      out.visit(fd);
    }
    --c.hook_depth;
    if (!context.empty() && c.failed()) {
      c.wrap_fatal(context);
      return;
    }
    if (!context.empty() && c.finding_count() > findings_before) {
      c.set_fatal(wrap_context(c.take_findings(findings_before)));
      return;
    }
    if constexpr (hook == Hook::kTrackKeys) {
      if (n.is_mapping()) {
        for (size_t i = 0; i + 1 < n.children.size(); i += 2) out.SetFields.insert(n.children[i]->value);
      }
    }
  } else {
    if (!n.is_mapping()) {
      type_error(c, n, yaml_type_name<T>());
      return;
    }
    if (!check_unique_keys(c, n)) return;
    if (c.hook_depth > 0) {
      const auto& keys = record_keys<T>();
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        const yaml::Node* k = n.children[i];
        if (std::find(keys.begin(), keys.end(), std::string_view(k->value)) == keys.end()) {
          c.set_fatal(Error(fmt::format("unknown field {}", quote(k->value))));
          return;
        }
      }
    }
    std::vector<bool> used(n.children.size() / 2, false);
    FieldDecoder fd{&c, &n, &used};
    out.visit(fd);
    if (c.hook_depth == 0 && !c.failed()) {
      for (size_t i = 0; i < used.size(); ++i) {
        if (used[i]) continue;
        const yaml::Node* k = n.children[2 * i];
        c.finding(k->line, fmt::format("line {}: field {} not found in type {}", k->line, k->value, T::kYamlType));
      }
    }
  }
}

template <class I>
void decode_integer(DecodeContext& c, const yaml::Node& n, I& out) {
  ScalarTag tag = yaml::resolve(n);
  if (tag == ScalarTag::kNull) return;
  if (n.kind == yaml::Kind::kScalar) {
    if (tag == ScalarTag::kInt) {
      if constexpr (std::is_signed_v<I>) {
        int64_t v;
        if (yaml::parse_int(n.value, v) && v >= std::numeric_limits<I>::min() && v <= std::numeric_limits<I>::max()) {
          out = static_cast<I>(v);
          return;
        }
      } else {
        uint64_t v;
        if (yaml::parse_uint(n.value, v) && v <= std::numeric_limits<I>::max()) {
          out = static_cast<I>(v);
          return;
        }
      }
    } else if (tag == ScalarTag::kFloat) {
      double d;
      // A float that is a whole number within range fits an integer key.
      if (yaml::parse_float(n.value, d) && std::isfinite(d) && d == std::trunc(d) &&
          d >= static_cast<double>(std::numeric_limits<I>::min()) &&
          d < static_cast<double>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(d);
        return;
      }
    }
  }
  type_error(c, n, yaml_type_name<I>());
}

template <class T>
void decode(DecodeContext& c, const yaml::Node& n, T& out) {
  if (c.failed() || !c.spend()) return;
  if constexpr (Record<T>) {
    decode_record(c, n, out);
  } else if constexpr (CustomScalar<T>) {
    ScalarTag tag = yaml::resolve(n);
    if (tag == ScalarTag::kNull) return;
    if (n.kind != yaml::Kind::kScalar || !out.from_yaml(n.value, tag)) type_error(c, n, std::string(T::kYamlType));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind == yaml::Kind::kScalar) {
      if (yaml::resolve(n) != ScalarTag::kNull) out = n.value;
    } else if (!n.is_null()) {
      type_error(c, n, "string");
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.is_null() || (n.is_scalar() && yaml::resolve(n) == ScalarTag::kNull)) return;
    if (n.is_scalar()) {
      const std::string& s = n.value;
      ScalarTag tag = yaml::resolve(n);
      if (tag == ScalarTag::kBool || tag == ScalarTag::kStr) {
        if (s == "true" || s == "True" || s == "TRUE") return void(out = true);
        if (s == "false" || s == "False" || s == "FALSE") return void(out = false);
      }
      if (tag == ScalarTag::kStr) {
        // The older YAML words for booleans, accepted for a boolean key only.
        if (s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" || s == "on" || s == "On" || s == "ON")
          return void(out = true);
        if (s == "n" || s == "N" || s == "no" || s == "No" || s == "NO" || s == "off" || s == "Off" || s == "OFF")
          return void(out = false);
      }
    }
    type_error(c, n, "bool");
  } else if constexpr (std::is_integral_v<T>) {
    decode_integer(c, n, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    ScalarTag tag = yaml::resolve(n);
    if (tag == ScalarTag::kNull) return;
    if (n.is_scalar() && (tag == ScalarTag::kInt || tag == ScalarTag::kFloat)) {
      if (tag == ScalarTag::kInt) {
        int64_t i;
        uint64_t u;
        if (yaml::parse_int(n.value, i)) return void(out = static_cast<T>(i));
        if (yaml::parse_uint(n.value, u)) return void(out = static_cast<T>(u));
      }
      double d;
      if (yaml::parse_float(n.value, d)) {
        // .nan and .inf would pass every range check and print as nonsense.
        if (!std::isfinite(d)) {
          return c.finding(n.line, fmt::format("line {}: {} must be a finite number (got {})", n.line, c.key, n.value));
        }
        return void(out = static_cast<T>(d));
      }
    }
    type_error(c, n, yaml_type_name<T>());
  } else if constexpr (is_optional<T>::value) {
    if (n.is_null() || (n.is_scalar() && yaml::resolve(n) == ScalarTag::kNull)) {
      out.reset();  // an explicit null removes an optional block or list
      return;
    }
    if (!out) out.emplace();
    decode(c, n, *out);
  } else if constexpr (is_vector<T>::value) {
    if (n.is_null() || (n.is_scalar() && yaml::resolve(n) == ScalarTag::kNull)) {
      out.clear();
      return;
    }
    if (!n.is_sequence()) {
      type_error(c, n, yaml_type_name<T>());
      return;
    }
    // A given list replaces the earlier one; items start from empty records.
    T items;
    items.reserve(n.children.size());
    for (const yaml::Node* item : n.children) {
      items.emplace_back();
      decode(c, *item, items.back());
      if (c.failed()) return;
    }
    out = std::move(items);
  } else if constexpr (is_string_map<T>::value) {
    if (n.is_null() || (n.is_scalar() && yaml::resolve(n) == ScalarTag::kNull)) {
      out.clear();
      return;
    }
    if (!n.is_mapping()) {
      type_error(c, n, yaml_type_name<T>());
      return;
    }
    if (!check_unique_keys(c, n)) return;
    // A given map adds to or replaces the entries of earlier files.
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const yaml::Node* k = n.children[i];
      if (!k->is_scalar()) {
        type_error(c, *k, "string");
        continue;
      }
      decode(c, *n.children[i + 1], out[k->value]);
      if (c.failed()) return;
    }
  } else {
    static_assert(sizeof(T) == 0, "unsupported configuration field type");
  }
}

// Decodes a whole document onto out (merge rules as for a later file).
template <Record T>
Status decode_document(const yaml::Document& doc, T& out) {
  DecodeContext c(doc.size() * 4 + 100000);
  if (doc.root() != nullptr) decode(c, *doc.root(), out);
  return c.result();
}

// ---- Encoding --------------------------------------------------------------

struct EncodeOptions {
  bool omit_empty = true;   // honour .omitempty() (false for the printed defaults)
  bool with_usage = false;  // put usage texts as head comments
  // In a record that tracks its keys, print the keys its presence set does
  // not name commented out: the text then reads back as the same record, with
  // the same presence sets (the printed defaults).
  bool comment_unset = false;
};

template <class T>
bool is_empty_value(const T& v);

struct EmptyCheck {
  bool empty = true;
  template <class T>
  void operator()(T& f, const Field& d) {
    if (!empty) return;
    if (d.is_inline) {
      if constexpr (Record<T>) f.visit(*this);
      return;
    }
    if (d.key.empty() || d.key == "-") return;
    if (!is_empty_value(f)) empty = false;
  }
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) { (*this)(f, d); }
};

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (Record<T>) {
    EmptyCheck ec;
    const_cast<T&>(v).visit(ec);  // visit() only reads here
    if constexpr (hook_of<T>() == Hook::kTrackKeys) {
      if (!v.SetFields.empty()) return false;
    }
    return ec.empty;
  } else if constexpr (CustomScalar<T>) {
    return v.is_zero();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

// Text of a number as the encoder writes it.
std::string format_float(double v);

template <class T>
const yaml::Node* encode(yaml::Document& doc, const T& v, const EncodeOptions& o);

struct FieldEncoder {
  yaml::Document* doc;
  yaml::Node* map;
  const EncodeOptions* o;
  const KeySet* given = nullptr;  // the record's presence set, when it tracks keys

  template <class T>
  void operator()(T& f, const Field& d) {
    if (d.is_inline) {
      if constexpr (Record<T>) f.visit(*this);
      return;
    }
    if (d.key.empty() || d.key == "-") return;
    if (o->omit_empty && d.is_omitempty && is_empty_value(f)) return;
    yaml::Node* k = doc->scalar(std::string(d.key));
    if (o->with_usage) {
      k->comment = std::string(d.usage_text);
      if (!d.example_text.empty()) {
        // Printed as the key with the example value below it, so that taking
        // away the comment marks gives a line that replaces the key's own.
        if (!k->comment.empty()) k->comment += '\n';
        k->comment += "For example:\n";
        k->comment += d.key;
        k->comment += ':';
        std::string_view rest = d.example_text;
        while (!rest.empty()) {
          size_t end = rest.find('\n');
          std::string_view line = rest.substr(0, end);
          k->comment += '\n';
          k->comment += "    ";
          k->comment += line;
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
      }
    }
    if (o->comment_unset && given != nullptr && !given->contains(d.key)) k->commented = true;
    map->children.push_back(k);
    map->children.push_back(encode(*doc, f, *o));
  }
  template <class T, class D>
  void operator()(T& f, const Field& d, const D&) { (*this)(f, d); }
};

template <class T>
const yaml::Node* encode(yaml::Document& doc, const T& v, const EncodeOptions& o) {
  if constexpr (Record<T>) {
    yaml::Node* m = doc.make(yaml::Kind::kMapping);
    FieldEncoder fe{&doc, m, &o};
    if constexpr (hook_of<T>() == Hook::kTrackKeys) fe.given = &v.SetFields;
    const_cast<T&>(v).visit(fe);  // visit() only reads here
    if (m->children.empty()) m->flow = true;
    return m;
  } else if constexpr (CustomScalar<T>) {
    return doc.scalar(v.to_yaml(), true);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return doc.scalar(v, true);
  } else if constexpr (std::is_same_v<T, bool>) {
    return doc.scalar(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    return doc.scalar(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return doc.scalar(format_float(static_cast<double>(v)));
  } else if constexpr (is_optional<T>::value) {
    if (!v) return doc.make(yaml::Kind::kNull);
    // The items of an optional list print without descriptions, as any list.
    return encode(doc, *v, o);
  } else if constexpr (is_vector<T>::value) {
    yaml::Node* s = doc.make(yaml::Kind::kSequence);
    EncodeOptions plain = o;
    plain.with_usage = false;  // list items print as plain YAML
    plain.comment_unset = false;
    for (const auto& item : v) s->children.push_back(encode(doc, item, plain));
    if (s->children.empty()) s->flow = true;
    return s;
  } else if constexpr (is_string_map<T>::value) {
    yaml::Node* m = doc.make(yaml::Kind::kMapping);
    for (const auto& [key, value] : v) {  // std::map: keys in sorted order
      m->children.push_back(doc.scalar(key, true));
      m->children.push_back(encode(doc, value, o));
    }
    if (m->children.empty()) m->flow = true;
    return m;
  } else {
    static_assert(sizeof(T) == 0, "unsupported configuration field type");
  }
}

// A record as a document of its own.
template <class T>
yaml::Document encode_document(const T& v, const EncodeOptions& o) {
  yaml::Document doc;
  doc.set_root(encode(doc, v, o));
  return doc;
}

}  // namespace harbell::config::codec
