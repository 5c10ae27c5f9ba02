// Cross-field rules of configuration records, each written once from small
// combinators that yield both a JSON-Schema fragment and a predicate over the
// record in memory, so the embedded schema and the run-time check never
// disagree. A rule's condition describes the forbidden situation.
//
// Thread safety: conditions and rules are immutable once built; Check keeps no
// state. Everything here may be used from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sentrel/schema/value.h"
#include "base/error.h"

namespace harbell::sentrel::schema {

using Fragment = nlohmann::json;
using Predicate = std::function<bool(const Value&)>;

// One condition: its schema fragment and the predicate that tests the same.
class Cond {
 public:
  Cond(Fragment schema, Predicate match);
  // A copy of the fragment.
  Fragment schema() const;
  bool match(const Value& v) const { return match_ ? match_(v) : false; }
  const Predicate& predicate() const { return match_; }

 private:
  std::shared_ptr<const Fragment> schema_;
  Predicate match_;
};

// One rule: the record type it applies to, the condition in schema form, the
// message reported when the condition holds, and the predicate.
struct Rule {
  TypeKey Type = nullptr;
  std::string TypeName;
  std::shared_ptr<const Fragment> If;
  std::string Message;
  Predicate match;
};

Cond AllOf(std::vector<Cond> conds);
Cond AnyOf(std::vector<Cond> conds);
Cond Not(const Cond& c);
// The record has a field of that YAML name whose value meets the condition.
Cond Has(std::string_view yaml_name, const Cond& c);
// A string of at least one byte (a blank counts).
Cond Set();
// A string that keeps a character after trimming white space.
Cond NotBlank();
// A list with at least one item.
Cond NonEmpty();
// Present after following optional blocks.
Cond Object();
// Present after following optional blocks, and the condition holds for it;
// the fragment is the condition's with "type" "object".
Cond Object(const Cond& c);
Cond IsTrue();
// A string equal to the text (exact).
Cond Equals(std::string_view text);
// An integer of any width equal to n.
Cond Equals(int64_t n);
// A string equal to one of the texts.
Cond In(std::vector<std::string> texts);
// A string that is none of the texts (a value that is not a string: false).
Cond NotIn(std::vector<std::string> texts);
// A number of any kind strictly below / above the limit.
Cond Below(double limit);
Cond Above(double limit);
// An integer of any width (not a float) at most the limit.
Cond AtMost(int64_t limit);
// A list (not a fixed-size array) with an element that meets the condition.
Cond Contains(const Cond& c);

// The texts followed by the empty string, for In of a key that may be unset.
std::vector<std::string> OrUnset(std::vector<std::string> texts);

// A rule for the record type named by key and name (RefuseWhen below).
Rule MakeRule(TypeKey type, std::string_view type_name, std::string_view path, const Cond& c,
              std::string_view message);

// A rule for record type T; its message is the path, ": " and the message.
template <class T>
Rule RefuseWhen(std::string_view path, const Cond& c, std::string_view message) {
  return MakeRule(type_key<T>(), T::kYamlType, path, c, message);
}

// The message of the first rule whose type is exactly the value's (after
// following optional blocks) and whose condition holds, as a plain error.
Status Check(const std::vector<Rule>& rules, const Value& value);

template <class T>
Status Check(const std::vector<Rule>& rules, const T* value) {
  if (value == nullptr) return ok();
  return Check(rules, view_of(*value));
}

// Internal helpers, exposed for tests.
bool number(const Value& v, double& out);
bool integer(const Value& v, int64_t& out);
// Trims the white space that NotBlank trims (Unicode spaces) from both ends.
std::string_view trim_space(std::string_view s);

}  // namespace harbell::sentrel::schema
