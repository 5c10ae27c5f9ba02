/*
 * Turns run-time values into text and truth, reads durations and sizes from text, and edits header
 * lists. Numbers are held as a double in base units, seconds or bytes, so both parsers share
 * parseUnit and differ only in their unit tables. Header lookups and removals compare through
 * iequals, while the stored names keep the spelling they were given.
 */
#include "engine/bclrun/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

namespace harbell::bclrun {

std::string formatDuration(double secs) { return fmt::format("{:.3f}", secs); }

std::string Value::text() const {
  switch (kind) {
    case kNull:
      return "";
    case kString:
    case kEnum:
    case kAcl:
      return s;
    case kInt:
    case kBytes:
      return fmt::format("{}", static_cast<int64_t>(n));
    case kReal:
    case kDuration:
      return formatDuration(n);
    case kBool:
      return n != 0 ? "true" : "false";
    case kBackend:
      return backend ? backend->name : "";
    case kDirector:
      return s;
  }
  return "";
}

// Numbers are true unless zero, backends and directors when set; strings, enums and acls are true
// even when empty.
bool Value::truthy() const {
  switch (kind) {
    case kNull:
      return false;
    case kBool:
    case kInt:
    case kReal:
    case kDuration:
    case kBytes:
      return n != 0;
    case kBackend:
      return backend != nullptr;
    case kDirector:
      return director != nullptr;
    default:
      return true;
  }
}

// Reads a number and a unit, "1.5h" giving 1.5 * 3600 = 5400; a bare number is scaled by def. On
// failure out is left untouched.
static bool parseUnit(std::string_view s, const std::map<std::string, double, std::less<>>& units, double def,
                      double& out) {
  // strtod needs a terminated string, which a view does not promise.
  std::string t(s);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  size_t i = 0;
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  const char* begin = t.c_str() + i;
  char* end = nullptr;
  double v = std::strtod(begin, &end);
  // strtod also accepts "inf" and "nan", which are refused here.
  if (end == begin || !std::isfinite(v)) return false;
  std::string_view unit(end);
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  if (unit.empty()) {
    out = v * def;
    return true;
  }
  auto u = units.find(unit);
  if (u == units.end()) return false;
  out = v * u->second;
  return true;
}

bool parseDuration(std::string_view s, double& out) {
  static const std::map<std::string, double, std::less<>> kUnits = {
      {"ms", 0.001}, {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}, {"w", 604800}, {"y", 31536000}};
  return parseUnit(s, kUnits, 1, out);
}

bool parseBytes(std::string_view s, double& out) {
  static const std::map<std::string, double, std::less<>> kUnits = {
      {"B", 1}, {"KB", 1024.0}, {"MB", 1048576.0}, {"GB", 1073741824.0}, {"TB", 1099511627776.0}};
  return parseUnit(s, kUnits, 1, out);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The pointer leads into fields_, so use it before the list is next changed. With duplicates the
// first wins.
const std::string* Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

// Drops every field of that name first, so duplicates collapse into one, placed at the end of the
// list.
void Headers::set(std::string_view name, std::string value) {
  unset(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::unset(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

}  // namespace harbell::bclrun
