// Which package ecosystem a request to the standalone firewall belongs to,
// read from its vendor headers, Accept, User-Agent and path. The patterns
// are compiled once; every function is pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/http/message.h"
#include "base/http/server.h"

namespace harbell::sentrel::firewall {

// The package type of a request (the path as the request carries it), or
// empty when no stage recognises it.
std::string DetectPackageType(const http::Request& request);

// The stages, in the order DetectPackageType runs them; header values and
// the user agent are lower-cased by the caller.
std::string detectFromVendorSpecificHeaders(const http::Headers& headers);
std::string detectFromAccept(std::string_view accept);
std::string detectFromUserAgent(std::string_view userAgent);
std::string detectFromPath(std::string_view path);

// The text begins with the token or holds a blank followed by it.
bool hasToken(std::string_view text, std::string_view token);

// The path with "." and ".." segments resolved, repeated slashes joined and
// a trailing slash removed ("/" for an empty result of a rooted path).
std::string cleanPath(std::string_view path);

}  // namespace harbell::sentrel::firewall
