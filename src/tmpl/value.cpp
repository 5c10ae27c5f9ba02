/*
 * Answers questions about a Value by switching on its kind, and about a FieldRecord by scanning
 * its name/value pairs.
 */
#include "src/tmpl/value.h"

namespace harbell::tmpl {

bool Value::truthy() const {
  switch (kind()) {
    case Kind::kNil: return false;
    case Kind::kBool: return as_bool();
    case Kind::kInt: return as_int() != 0;
    case Kind::kFloat: return as_float() != 0.0;
    case Kind::kString: return !as_string().empty();
    case Kind::kList: return !as_list().empty();
    case Kind::kRecord: return true;
  }
  return false;
}

std::string Value::type_name() const {
  switch (kind()) {
    case Kind::kNil: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kRecord: return std::string(as_record().type_name());
  }
  return "?";
}

// Fields are scanned before methods, so a field hides a method of the same name, and the first of
// two duplicates wins. A field holding nil is still found; only an unknown name gives nullopt.
std::optional<Value> FieldRecord::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n == name) return v;
  }
  for (const auto& [n, v] : methods_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<Value> FieldRecord::field_values() const {
  std::vector<Value> out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) out.push_back(f.second);
  return out;
}

}  // namespace harbell::tmpl
