/*
 * Converts attribute values between the borrowed form used while recording and the owned form that
 * outlives the call, and compares and prints them. Both forms are tagged unions, so each function
 * first picks the case by tag or index and then reads the matching member.
 */
#include "base/telemetry/attributes.h"

#include "base/format.h"

namespace harbell::telemetry {

bool AttrValue::operator==(const AttrValue& o) const {
  // Only the member named by type_ may be read from the union, so differing types are settled
  // first: integer 1 and double 1.0 are unequal.
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::kString:
      return s_ == o.s_;
    case Type::kBool:
      return b_ == o.b_;
    case Type::kInt:
      return i_ == o.i_;
    case Type::kDouble:
      return d_ == o.d_;
  }
  return false;
}

Attribute::Attribute(const KeyValue& kv) : key(kv.key), value(own(kv.value)) {}

AttrValue view_of(const OwnedValue& v) {
  // The indexes follow the order of alternatives in OwnedValue: string, bool, int64_t, double.
  // Reordering the variant means changing this switch and the one in to_string().
  switch (v.index()) {
    case 0:
      // The view points into v, so v must outlive the result and stay unmodified.
      return AttrValue(std::string_view(std::get<0>(v)));
    case 1:
      return AttrValue(std::get<1>(v));
    case 2:
      return AttrValue(std::get<2>(v));
    default:
      return AttrValue(std::get<3>(v));
  }
}

OwnedValue own(const AttrValue& v) {
  switch (v.type()) {
    case AttrValue::Type::kString:
      return std::string(v.str());
    case AttrValue::Type::kBool:
      return v.boolean();
    case AttrValue::Type::kInt:
      return v.integer();
    case AttrValue::Type::kDouble:
      return v.number();
  }
  return std::string();
}

Attributes own(AttrView attrs) {
  Attributes out;
  out.reserve(attrs.size());
  for (const auto& kv : attrs) out.emplace_back(kv);
  return out;
}

std::string to_string(const OwnedValue& v) {
  switch (v.index()) {
    case 0:
      return std::get<0>(v);
    case 1:
      return std::get<1>(v) ? "true" : "false";
    case 2:
      return std::to_string(std::get<2>(v));
    default:
      return format_g(std::get<3>(v));
  }
}

}  // namespace harbell::telemetry
