/*
 * Cuts URL text into pieces by position and decodes nothing; of its output only the scheme is
 * changed, to lower case. parse_url splits at the first "://", ends the authority at the first
 * '/', '?' or '#', drops the user part and then separates host from port. split_host_port does
 * that last step alone, for text without a scheme. In both, a leading '[' marks a host whose own
 * colons are not port separators.
 */
#include "src/bcl/url.h"

#include "base/format.h"

namespace harbell::bcl {

Result<ParsedURL> parse_url(std::string_view raw) {
  // Unsigned, so that bytes from 0x80 up (UTF-8) pass instead of comparing as negative.
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return fail(Error("invalid control character in URL"));
  }
  ParsedURL u;
  size_t sep = raw.find("://");
  // Success with empty fields, so callers must look at has_authority.
  if (sep == std::string_view::npos) return u;
  std::string_view scheme = raw.substr(0, sep);
  if (scheme.empty()) return fail(Error("missing protocol scheme"));
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail(Error("first path segment in URL cannot contain colon"));
  }
  u.scheme = to_lower(scheme);
  u.has_authority = true;
  std::string_view rest = raw.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts: "a@b@host" gives "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  u.host = std::string(authority);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error("missing ']' in host"));
    u.hostname = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(errorf("invalid port {} after host", quote(after)));
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    u.hostname = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    // The split was at the last colon, so a colon left over means an unbracketed "a:b:80".
    if (u.hostname.find(':') != std::string::npos) return fail(Error("invalid host: too many colons"));
  }
  // "host:" passes with an empty port, the same result as "host".
  for (char c : port) {
    if (c < '0' || c > '9') return fail(errorf("invalid port {} after host", quote(std::string(":") + std::string(port))));
  }
  u.port = std::string(port);
  return u;
}

bool split_host_port(std::string_view hostport, std::string& host, std::string& port) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    // The size test must precede the index: "[::1]" ends at the bracket.
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') return false;
    host = std::string(hostport.substr(1, close - 1));
    port = std::string(hostport.substr(close + 2));
    return true;
  }
  size_t colon = hostport.rfind(':');
  // On false, host and port keep their old values.
  if (colon == std::string_view::npos || hostport.find(':') != colon) return false;
  host = std::string(hostport.substr(0, colon));
  port = std::string(hostport.substr(colon + 1));
  return true;
}

}  // namespace harbell::bcl
