#include "src/config/validation/url.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/redact.h"

namespace harbell::config::urlcheck {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error parse_error(std::string_view raw, std::string_view finding) {
  return Error(fmt::format("parse {}: {}", quote(raw), finding));
}

// Percent escapes must be complete.
bool check_escapes(std::string_view s, std::string& bad) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) {
      bad = std::string(s.substr(i));
      return false;
    }
    if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
      bad = std::string(s.substr(i, 3));
      return false;
    }
    i += 2;
  }
  return true;
}

bool valid_optional_port(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Characters that may stand unescaped in a host.
bool host_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '[': case ']': case '<': case '>': case '"': case '-': case '_': case '.':
    case '~': case '%':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;
  }
}

bool userinfo_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

Status parse_host(std::string_view raw, std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return fail(parse_error(raw, "missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!valid_optional_port(colon_port)) {
      return fail(parse_error(raw, fmt::format("invalid port {} after host", quote(colon_port))));
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!valid_optional_port(colon_port)) {
      return fail(parse_error(raw, fmt::format("invalid port {} after host", quote(colon_port))));
    }
  }
  std::string bad;
  if (!check_escapes(host, bad)) return fail(parse_error(raw, fmt::format("invalid URL escape {}", quote(bad))));
  for (char c : host) {
    if (!host_char(c)) {
      return fail(parse_error(raw, fmt::format("invalid character {} in host name", quote(std::string(1, c)))));
    }
  }
  return ok();
}

}  // namespace

std::string URL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t i = h.find(']');
    return std::string(i == std::string_view::npos ? h.substr(1) : h.substr(1, i - 1));
  }
  size_t i = h.rfind(':');
  return std::string(i == std::string_view::npos ? h : h.substr(0, i));
}

std::string URL::port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t i = h.find(':', start);
  if (i == std::string_view::npos) return "";
  return std::string(h.substr(i + 1));
}

Result<URL> parse(std::string_view raw) {
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail(parse_error(raw, "net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = raw;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
    std::string bad;
    if (!check_escapes(u.fragment, bad)) {
      return fail(parse_error(raw, fmt::format("invalid URL escape {}", quote(bad))));
    }
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(parse_error(raw, "missing protocol scheme"));
      u.scheme = to_lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return fail(parse_error(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      for (char c : info) {
        if (!userinfo_char(c)) return fail(parse_error(raw, "net/url: invalid userinfo"));
      }
      u.has_userinfo = true;
      u.userinfo = std::string(info);
      u.has_password = info.find(':') != std::string_view::npos;
      host = authority.substr(at + 1);
    }
    HB_TRY(parse_host(raw, host));
    u.host = std::string(host);
  }
  std::string bad;
  if (!check_escapes(rest, bad)) return fail(parse_error(raw, fmt::format("invalid URL escape {}", quote(bad))));
  u.path = std::string(rest);
  return u;
}

std::string redacted(std::string_view raw) { return redact_url(raw); }

Status split_host_port(std::string_view hostport, std::string& host, std::string& port) {
  auto addr_err = [&](std::string_view why) {
    return fail(Error(fmt::format("address {}: {}", hostport, why)));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_err("missing port in address");
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err("missing port in address");
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(Error(kTooManyColons, fmt::format("address {}: too many colons in address", hostport)));
      return addr_err("missing port in address");
    }
    host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, i));
    if (host.find(':') != std::string::npos) {
      return fail(Error(kTooManyColons, fmt::format("address {}: too many colons in address", hostport)));
    }
  }
  if (hostport.find('[', j) != std::string_view::npos) return addr_err("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addr_err("unexpected ']' in address");
  port = std::string(hostport.substr(i + 1));
  return ok();
}

Status check_glob(std::string_view p) {
  const Error bad("syntax error in pattern");
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\') {
      if (++i >= p.size()) return fail(bad);
      continue;
    }
    if (c != '[') continue;
    ++i;
    if (i < p.size() && p[i] == '^') ++i;
    bool first = true;
    for (;;) {
      if (i >= p.size()) return fail(bad);
      if (p[i] == ']' && !first) break;
      // one character or a range lo-hi
      auto one = [&](void) -> bool {
        if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
        if (p[i] == '\\') {
          ++i;
          if (i >= p.size()) return false;
        }
        ++i;
        return true;
      };
      if (!one()) return fail(bad);
      if (i < p.size() && p[i] == '-') {
        ++i;
        if (!one()) return fail(bad);
      }
      first = false;
    }
  }
  return ok();
}

}  // namespace harbell::config::urlcheck
