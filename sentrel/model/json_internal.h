// Pieces the model's JSON forms share; included only by the model's own
// sources, so nlohmann stays out of its public headers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace harbell::sentrel::model::detail {

using ojson = nlohmann::ordered_json;

// Whole numbers print without a fraction, as "7" rather than "7.0".
inline ojson json_number(double v) {
  if (v == static_cast<double>(static_cast<int64_t>(v)) && v > -9e15 && v < 9e15) return static_cast<int64_t>(v);
  return v;
}

// Compact, keys in insertion order; invalid UTF-8 becomes U+FFFD.
inline std::string json_dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace harbell::sentrel::model::detail
