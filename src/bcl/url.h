// The small part of URL parsing the generator needs: scheme, authority, host
// and port, with the checks a standard parser makes on them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell::bcl {

struct ParsedURL {
  std::string scheme;    // lower case
  bool has_authority = false;
  std::string host;      // host with port as written, brackets kept
  std::string hostname;  // without port and brackets
  std::string port;      // empty when none
};

// Parses "scheme://[user@]host[:port][/path][?query][#fragment]". A text
// without "://" has no authority. Fails on control characters, a bad scheme,
// an unclosed "[" or a port that is not a number.
Result<ParsedURL> parse_url(std::string_view raw);

// Splits "host:port" or "[v6]:port"; false when there is no port.
bool split_host_port(std::string_view hostport, std::string& host, std::string& port);

}  // namespace harbell::bcl
