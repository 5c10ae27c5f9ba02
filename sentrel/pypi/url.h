// URLs as index pages write them: absolute or relative references, taken
// apart without being rewritten so that what is not replaced keeps its bytes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell::sentrel::pypi {

struct LooseURL {
  std::string scheme;    // as written; empty for a relative reference
  std::string userinfo;  // without "@"
  bool hasUserinfo = false;
  std::string host;      // host and port as written
  std::string hostname;  // host without port and brackets
  std::string rest;      // path, query and fragment as written
};

// The same parts as views into the text they were read from.
struct LooseURLView {
  std::string_view scheme, userinfo, host, hostname, rest;
  bool hasUserinfo = false;
};

// Refuses control characters, a reference that begins with ":", a
// malformed percent escape before the query, and a port that is not a
// number.
Result<LooseURL> parseLooseURL(std::string_view text);
Result<LooseURLView> parseLooseURLView(std::string_view text);

// u with the scheme and host (port included) of base.
std::string withOrigin(const LooseURL& u, const LooseURL& base);
// The same for a view, with or without its user information.
std::string withOrigin(const LooseURLView& u, bool userinfo, const LooseURL& base);

}  // namespace harbell::sentrel::pypi
