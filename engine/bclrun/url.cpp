/*
 * Splits URL text into parts, rewrites those parts in place and joins them again, whole or one
 * piece at a time. parseUrl fills a UrlParts, which normalizeUrl and joinQuery can change and
 * formatUrl turns back into text. Parsing keeps escapes as they stand and rejects nothing;
 * has_query and has_fragment record that a delimiter was present, so an empty query survives
 * parsing and formatting. splitQuery and joinQuery neither decode nor escape.
 */
#include "engine/bclrun/url.h"

#include <cctype>

namespace harbell::bclrun {

std::string toLower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

UrlParts parseUrl(const std::string& url) {
  UrlParts u;
  u.set = true;
  std::string rest = url;
  size_t i = 0;
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
    // Leading letters count as a scheme only when a colon ends them, so "host/a" stays whole as a
    // path, while "localhost:80" yields scheme "localhost" and path "80".
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = rest.substr(0, i);
      rest = rest.substr(i + 1);
    }
  }
  if (rest.rfind("//", 0) == 0) {
    size_t end = rest.find_first_of("/?#", 2);
    std::string auth = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? "" : rest.substr(end);
    if (auto at = auth.rfind('@'); at != std::string::npos) {
      u.userinfo = auth.substr(0, at);
      auth = auth.substr(at + 1);
    }
    // A bracketed IPv6 host holds colons of its own, so the port is looked for after the bracket:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (!auth.empty() && auth[0] == '[') {
      auto close = auth.find(']');
      u.host = auth.substr(0, close == std::string::npos ? std::string::npos : close + 1);
      if (close != std::string::npos && close + 1 < auth.size() && auth[close + 1] == ':') u.port = auth.substr(close + 2);
    } else if (auto colon = auth.rfind(':'); colon != std::string::npos) {
      u.host = auth.substr(0, colon);
      u.port = auth.substr(colon + 1);
    } else {
      u.host = auth;
    }
  }
  // The fragment is cut off first because it may contain a question mark: "/a#b?c" has fragment
  // "b?c" and no query.
  if (auto h = rest.find('#'); h != std::string::npos) {
    u.fragment = rest.substr(h + 1);
    u.has_fragment = true;
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.query = rest.substr(q + 1);
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  u.path = rest;
  return u;
}

namespace {

bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Makes equal escapes spell alike: "%7e%2f" becomes "~%2F". Reserved characters stay escaped,
// since a decoded slash would split a path segment.
std::string normalizeEscapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      int v = std::stoi(s.substr(i + 1, 2), nullptr, 16);
      if (unreserved(static_cast<unsigned char>(v))) {
        out += static_cast<char>(v);
      } else {
        out += '%';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 2])));
      }
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Moves the path from in to out one segment at a time. For "/a/b/../c", out grows to "/a/b", the
// "/.." cuts it back to "/a", and "/c" follows, giving "/a/c". With out already empty there is
// nothing to cut, so "/../a" becomes "/a".
std::string removeDots(const std::string& path) {
  std::string in = path, out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in = in.substr(3);
    } else if (in.rfind("./", 0) == 0) {
      in = in.substr(2);
    } else if (in.rfind("/./", 0) == 0) {
      in = in.substr(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      auto slash = out.rfind('/');
      out = slash == std::string::npos ? "" : out.substr(0, slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', 1);
      out += in.substr(0, next);
      in = next == std::string::npos ? "" : in.substr(next);
    }
  }
  return out;
}

}  // namespace

void normalizeUrl(UrlParts& u) {
  u.scheme = toLower(u.scheme);
  u.host = toLower(u.host);
  if ((u.scheme == "http" && u.port == "80") || (u.scheme == "https" && u.port == "443")) u.port.clear();
  // Escapes go first so that "%2e%2e" turns into ".." and is removed as a dot segment.
  u.path = removeDots(normalizeEscapes(u.path));
  if (u.path.empty() && !u.host.empty()) u.path = "/";
  u.query = normalizeEscapes(u.query);
}

// Only the whole URL includes userinfo; authority and origin leave it out. A part name that
// matches nothing also returns the whole URL.
std::string formatUrl(const UrlParts& u, const std::string& part) {
  std::string authority = u.host + (u.port.empty() ? "" : ":" + u.port);
  std::string origin = u.scheme.empty() && u.host.empty() ? "" : (u.scheme.empty() ? "" : u.scheme + ":") + "//" + authority;
  std::string pq = u.path + (u.has_query ? "?" + u.query : "");
  std::string rel = pq + (u.has_fragment ? "#" + u.fragment : "");
  if (part == "scheme") return u.scheme;
  if (part == "host") return u.host;
  if (part == "port") return u.port;
  if (part == "authority") return authority;
  if (part == "origin") return origin;
  if (part == "path") return u.path;
  if (part == "pathquery") return pq;
  if (part == "relative") return rel;
  std::string auth = u.userinfo.empty() ? authority : u.userinfo + "@" + authority;
  std::string head = u.scheme.empty() && u.host.empty() ? "" : (u.scheme.empty() ? "" : u.scheme + ":") + "//" + auth;
  return head + rel;
}

// Empty items are dropped and a missing value reads as empty: "a=1&&b=&c" gives a with "1", then b
// and c with empty values.
std::vector<std::pair<std::string, std::string>> splitQuery(const UrlParts& u) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!u.has_query) return out;
  size_t start = 0;
  while (start <= u.query.size()) {
    size_t e = u.query.find('&', start);
    std::string item = u.query.substr(start, e == std::string::npos ? std::string::npos : e - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      out.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    if (e == std::string::npos) break;
    start = e + 1;
  }
  return out;
}

// An empty value is written without its equals sign, so "b=" split and joined again becomes "b".
// An empty list also clears has_query.
void joinQuery(UrlParts& u, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string q;
  for (const auto& [k, v] : params) q += (q.empty() ? "" : "&") + k + (v.empty() ? "" : "=" + v);
  u.query = q;
  u.has_query = !params.empty();
}

std::string uriEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Decodes once, left to right: "%2541" becomes "%41". Plus signs and incomplete escapes stay as
// they are.
std::string uriDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace harbell::bclrun
