/*
 * Builds conditions that pair a JSON-Schema fragment with a predicate, and runs the rules made
 * from them over a configuration value. Larger conditions copy smaller ones, nesting their
 * fragments and calling their predicates, so a finished condition depends on no outside object.
 * MakeRule splits a condition into its two halves, and Check then uses only the predicate. When
 * one half of a condition changes, the other has to change with it, or the published schema and
 * the run-time check drift apart.
 */
#include "sentrel/schema/schema.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace harbell::sentrel::schema {

// Walks through nested optional blocks until a value that is not a block remains. The result
// points into this Value and is valid only as long as it is.
const Value* Value::deref() const {
  const Value* v = this;
  while (v->kind_ == Kind::kPointer) {
    if (v->items_.empty()) return nullptr;
    v = &v->items_.front();
  }
  if (v->kind_ == Kind::kInvalid) return nullptr;
  return v;
}

// Scans the fields in order, so the first of two equal names wins. An empty name is refused up
// front because a field without a YAML name may be stored under one.
const Value* Value::field(std::string_view yaml_name) const {
  const Value* r = deref();
  if (r == nullptr || r->kind_ != Kind::kRecord || yaml_name.empty()) return nullptr;
  for (const auto& [name, value] : r->fields_) {
    if (name == yaml_name) return &value;
  }
  return nullptr;
}

// The fragment is held through a shared pointer, so copying a condition into the lambdas below
// does not copy its JSON.
Cond::Cond(Fragment schema, Predicate match)
    : schema_(std::make_shared<const Fragment>(std::move(schema))), match_(std::move(match)) {}

// Returning a copy lets Object(c) add a key without altering the condition it was built from.
Fragment Cond::schema() const { return *schema_; }

namespace {

// A limit as JSON: whole numbers without a fraction, as the schema shows them.
Fragment json_number(double d) {
  // Below 9.0e15 a double holds each whole number exactly, so the cast loses nothing. A limit of 0
  // is then written as 0 and not 0.0, while 0.5 stays a double.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) {
    return static_cast<int64_t>(d);
  }
  return d;
}

// Null is listed beside the empty string because a YAML key written without a value reads as null.
Fragment not_empty() { return Fragment{{"not", Fragment{{"enum", Fragment::array({"", nullptr})}}}}; }

Fragment schemas(const std::vector<Cond>& conds) {
  Fragment a = Fragment::array();
  for (const auto& c : conds) a.push_back(c.schema());
  return a;
}

// Decodes one UTF-8 character at s[i]; returns its length (1 for a bad byte).
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  // The lead byte gives the length, and i must be below s.size(). For U+00A0, bytes C2 A0, C2 >> 5
  // is 6, so n is 2; C2 leaves 2 and A0 leaves 0x20, giving (2 << 6) | 0x20 = 0xA0.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A bad lead byte or a cut-off character becomes U+FFFD, which is not a space, so trimming keeps
  // it. Returning 1 makes the callers' loops advance.
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return n;
}

// This set must match the characters excluded by the pattern in NotBlank, since the two express
// the same test.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t n = decode(s, start, cp);
    if (!is_space(cp)) break;
    start += n;
  }
  size_t end = start;  // end of the last character that is not a space
  for (size_t i = start; i < s.size();) {
    char32_t cp;
    size_t n = decode(s, i, cp);
    i += n;
    if (!is_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

bool number(const Value& v, double& out) {
  switch (v.kind()) {
    case Value::Kind::kInt: out = static_cast<double>(v.as_int()); return true;
    case Value::Kind::kUint: out = static_cast<double>(v.as_uint()); return true;
    case Value::Kind::kFloat: out = v.as_float(); return true;
    default: return false;
  }
}

// When the result is false, out is left unwritten, as in number().
bool integer(const Value& v, int64_t& out) {
  switch (v.kind()) {
    case Value::Kind::kInt: out = v.as_int(); return true;
    case Value::Kind::kUint: out = static_cast<int64_t>(v.as_uint()); return true;
    default: return false;
  }
}

// The conditions are captured by copy because the predicate outlives the parameter. With none
// given the loop never fails and the condition holds.
Cond AllOf(std::vector<Cond> conds) {
  Fragment f{{"allOf", schemas(conds)}};
  return Cond(std::move(f), [conds](const Value& v) {
    for (const auto& c : conds) {
      if (!c.match(v)) return false;
    }
    return true;
  });
}

// With no conditions given nothing can match, so the result is false.
Cond AnyOf(std::vector<Cond> conds) {
  Fragment f{{"anyOf", schemas(conds)}};
  return Cond(std::move(f), [conds](const Value& v) {
    for (const auto& c : conds) {
      if (c.match(v)) return true;
    }
    return false;
  });
}

// Placement matters for a missing field: Not(Has(x, c)) holds, while Has(x, Not(c)) does not,
// because Has fails before the negation runs.
Cond Not(const Cond& c) {
  return Cond(Fragment{{"not", c.schema()}}, [c](const Value& v) { return !c.match(v); });
}

Cond Has(std::string_view yaml_name, const Cond& c) {
  std::string name(yaml_name);
  Fragment f{{"required", Fragment::array({name})}, {"properties", Fragment{{name, c.schema()}}}};
  return Cond(std::move(f), [name, c](const Value& v) {
    // The record is dereferenced to find the field, but the field's own value is passed on as it
    // is. A condition on the contents of an optional block therefore needs Object around it.
    const Value* field = v.field(name);
    return field != nullptr && c.match(*field);
  });
}

Cond Set() {
  return Cond(not_empty(), [](const Value& v) {
    return v.kind() == Value::Kind::kString && !v.as_string().empty();
  });
}

Cond NotBlank() {
  Fragment f = not_empty();
  // Schema patterns are not anchored, so one character outside the set is enough to match.
  f["pattern"] =
      "[^\t\n\v\f\r \u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]";
  return Cond(std::move(f), [](const Value& v) {
    return v.kind() == Value::Kind::kString && !trim_space(v.as_string()).empty();
  });
}

Cond NonEmpty() {
  return Cond(Fragment{{"type", "array"}, {"minItems", 1}}, [](const Value& v) {
    return v.kind() == Value::Kind::kList && !v.items().empty();
  });
}

Cond Object() {
  return Cond(Fragment{{"type", "object"}}, [](const Value& v) { return v.deref() != nullptr; });
}

Cond Object(const Cond& c) {
  Fragment f = c.schema();
  // The type is set on the condition's own fragment and replaces a type already there.
  f["type"] = "object";
  return Cond(std::move(f), [c](const Value& v) {
    const Value* r = v.deref();
    return r != nullptr && c.match(*r);
  });
}

Cond IsTrue() {
  return Cond(Fragment{{"const", true}}, [](const Value& v) {
    return v.kind() == Value::Kind::kBool && v.as_bool();
  });
}

Cond Equals(std::string_view text) {
  std::string t(text);
  return Cond(Fragment{{"const", t}}, [t](const Value& v) {
    return v.kind() == Value::Kind::kString && v.as_string() == t;
  });
}

Cond Equals(int64_t n) {
  return Cond(Fragment{{"const", n}}, [n](const Value& v) {
    int64_t i;
    // An unsigned value above INT64_MAX wraps in integer(): 18446744073709551615 becomes -1 and
    // would equal n = -1 without the last test.
    return integer(v, i) && i == n && !(v.kind() == Value::Kind::kUint && v.as_uint() > INT64_MAX);
  });
}

Cond In(std::vector<std::string> texts) {
  Fragment f{{"type", "string"}, {"enum", texts}};
  return Cond(std::move(f), [texts](const Value& v) {
    if (v.kind() != Value::Kind::kString) return false;
    for (const auto& t : texts) {
      if (v.as_string() == t) return true;
    }
    return false;
  });
}

Cond NotIn(std::vector<std::string> texts) {
  Fragment f{{"type", "string"}, {"not", Fragment{{"enum", texts}}}};
  return Cond(std::move(f), [texts](const Value& v) {
    if (v.kind() != Value::Kind::kString) return false;
    for (const auto& t : texts) {
      if (v.as_string() == t) return false;
    }
    return true;
  });
}

Cond Below(double limit) {
  return Cond(Fragment{{"type", "number"}, {"exclusiveMaximum", json_number(limit)}},
              [limit](const Value& v) {
                // d is set only when number() succeeds, so that call must come first. NaN meets
                // neither Below nor Above.
                double d;
                return number(v, d) && d < limit;
              });
}

Cond Above(double limit) {
  return Cond(Fragment{{"type", "number"}, {"exclusiveMinimum", json_number(limit)}},
              [limit](const Value& v) {
                double d;
                return number(v, d) && d > limit;
              });
}

Cond AtMost(int64_t limit) {
  return Cond(Fragment{{"type", "integer"}, {"maximum", limit}}, [limit](const Value& v) {
    // The sign is tested before the cast, since a limit of -1 would turn into the largest unsigned
    // value and admit every number.
    if (v.kind() == Value::Kind::kUint) return limit >= 0 && v.as_uint() <= static_cast<uint64_t>(limit);
    return v.kind() == Value::Kind::kInt && v.as_int() <= limit;
  });
}

Cond Contains(const Cond& c) {
  return Cond(Fragment{{"type", "array"}, {"contains", c.schema()}}, [c](const Value& v) {
    if (v.kind() != Value::Kind::kList) return false;
    for (const auto& item : v.items()) {
      if (c.match(item)) return true;
    }
    return false;
  });
}

std::vector<std::string> OrUnset(std::vector<std::string> texts) {
  // A string field left unset holds the empty string, so In(OrUnset({"a"})) accepts both "a" and
  // an unset key.
  texts.emplace_back();
  return texts;
}

Rule MakeRule(TypeKey type, std::string_view type_name, std::string_view path, const Cond& c,
              std::string_view message) {
  Rule r;
  r.Type = type;
  r.TypeName = std::string(type_name);
  r.If = std::make_shared<const Fragment>(c.schema());
  r.Message = std::string(path) + ": " + std::string(message);
  r.match = c.predicate();
  return r;
}

// Rules are tried in order and the first that holds decides the message, so a more specific rule
// must stand before a general one.
Status Check(const std::vector<Rule>& rules, const Value& value) {
  const Value* v = value.deref();
  if (v == nullptr) return ok();
  for (const auto& rule : rules) {
    // Types are compared by key address and not by TypeName, and this happens before the predicate
    // runs, so a rule never sees a record of another type.
    if (v->kind() != Value::Kind::kRecord || rule.Type != v->type() || !rule.match) continue;
    if (rule.match(*v)) return fail(rule.Message);
  }
  return ok();
}

}  // namespace harbell::sentrel::schema
