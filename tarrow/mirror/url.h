// Origin URLs of mirrored repositories: the few parts the store needs, the
// form that may reach a log line, and whether an origin lies below a
// configured registry remote.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harbell::tarrow::mirror {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // before "@", as written (never logged)
  std::string host;      // host name or bracketed IPv6 literal, lower case
  std::string port;      // empty when the URL names none
  std::string path;      // from the first "/" of the path on, as written

  // host, followed by ":" and the port when one is named.
  std::string host_port() const;
  // The port a client connects to: the named one, else the scheme's default.
  std::string effective_port() const;
  // The URL with user information and query left out.
  std::string redacted() const;
};

// Parses scheme://[userinfo@]host[:port][/path]. Refuses control characters,
// blanks, a missing host, a bad port and a query or fragment.
Result<Url> parse_url(std::string_view raw);

// The text of raw fit for a log line or an error text: user information and
// query removed; a text that does not parse yields "[unparsable url]".
std::string redact_url(std::string_view raw);

// True when target lies below remote: same scheme, host and effective port,
// and remote's path is a prefix of target's path at a "/" boundary.
bool is_below(const Url& target, const Url& remote);

}  // namespace harbell::tarrow::mirror
