// Parsing of URLs and host:port texts for configuration checks, with the
// findings the messages quote ("parse \"x\": ..."), and shell-glob syntax.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell::config::urlcheck {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // text after "scheme:" when no "/" follows
  std::string userinfo;  // as written, before the last "@" of the authority
  bool has_userinfo = false;
  bool has_password = false;
  std::string host;  // host and optional port, as written
  std::string path;
  std::string raw_query;
  std::string fragment;

  // The host without port and brackets.
  std::string hostname() const;
  // The port after the host, without the colon; empty when none.
  std::string port() const;
};

// Parses a URL the way the checks expect: control characters, bad escapes,
// bad ports and characters that cannot stand in a host name are refused.
// Failures read: parse "<url>": <finding>.
Result<URL> parse(std::string_view raw);

// The URL as messages and logs show it (redact_url of base: password as
// "xxxxx", token-like query values removed).
std::string redacted(std::string_view raw);

// Splits "host:port", "[v6]:port"; the errors of a standard split
// ("missing port in address", "too many colons in address", ...).
Status split_host_port(std::string_view hostport, std::string& host, std::string& port);
// The kinds of split failure callers tell apart.
inline constexpr ErrorKind kTooManyColons{"too many colons in address"};

// Checks the syntax of a shell glob: "[" classes closed and not empty, ranges
// complete, a backslash followed by a character. Error: "syntax error in pattern".
Status check_glob(std::string_view pattern);

}  // namespace harbell::config::urlcheck
