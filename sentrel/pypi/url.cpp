#include "sentrel/pypi/url.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"

namespace harbell::sentrel::pypi {
namespace {

bool schemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) || !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}


// The first of the bytes a or b in s from at on, or npos.
size_t findEither(std::string_view s, char a, char b, size_t at = 0) {
  for (size_t i = at; i < s.size(); ++i) {
    if (s[i] == a || s[i] == b) return i;
  }
  return std::string_view::npos;
}

}  // namespace

Result<LooseURLView> parseLooseURLView(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(Error("invalid control character in URL"));
  }
  if (!text.empty() && text.front() == ':') return fail(Error("missing protocol scheme"));
  LooseURLView u;
  std::string_view s = text;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':' && i > 0) {
      u.scheme = s.substr(0, i);
      s.remove_prefix(i + 1);
      break;
    }
    if (!schemeChar(c, i == 0)) break;
  }
  size_t q = findEither(s, '?', '#');
  if (!validEscapes(s.substr(0, q))) return fail(Error("invalid URL escape"));
  if (s.substr(0, 2) == "//") {
    s.remove_prefix(2);
    size_t end = std::min(findEither(s, '/', '?'), s.find('#'));
    std::string_view authority = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = authority.substr(0, at);
      u.hasUserinfo = true;
      authority.remove_prefix(at + 1);
    }
    u.host = authority;
    std::string_view name = authority, port;
    if (!name.empty() && name.front() == '[') {
      size_t close = name.find(']');
      if (close == std::string_view::npos) return fail(Error("missing ']' in host"));
      port = name.substr(close + 1);
      name = name.substr(1, close - 1);
      if (!port.empty() && port.front() != ':') return fail(Error("invalid port after host"));
    } else if (size_t colon = name.rfind(':'); colon != std::string_view::npos) {
      port = name.substr(colon);
      name = name.substr(0, colon);
    }
    if (!port.empty()) {
      for (char c : port.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          return fail(Error(fmt::format("invalid port {} after host", quote(port))));
        }
      }
    }
    u.hostname = name;
  }
  u.rest = s;
  return u;
}

Result<LooseURL> parseLooseURL(std::string_view text) {
  HB_ASSIGN_OR_RETURN(auto v, parseLooseURLView(text));
  LooseURL u;
  u.scheme = std::string(v.scheme);
  u.userinfo = std::string(v.userinfo);
  u.hasUserinfo = v.hasUserinfo;
  u.host = std::string(v.host);
  u.hostname = std::string(v.hostname);
  u.rest = std::string(v.rest);
  return u;
}

std::string withOrigin(const LooseURL& u, const LooseURL& base) {
  std::string out = base.scheme + "://";
  if (u.hasUserinfo) out += u.userinfo + "@";
  out += base.host;
  out += u.rest;
  return out;
}

}  // namespace harbell::sentrel::pypi

namespace harbell::sentrel::pypi {

std::string withOrigin(const LooseURLView& u, bool userinfo, const LooseURL& base) {
  std::string out;
  out.reserve(base.scheme.size() + 3 + u.userinfo.size() + 1 + base.host.size() + u.rest.size());
  out += base.scheme;
  out += "://";
  if (userinfo && u.hasUserinfo) {
    out += u.userinfo;
    out += '@';
  }
  out += base.host;
  out += u.rest;
  return out;
}

}  // namespace harbell::sentrel::pypi
