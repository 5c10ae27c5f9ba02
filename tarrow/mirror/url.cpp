#include "tarrow/mirror/url.h"

#include <algorithm>
#include <cctype>

namespace harbell::tarrow::mirror {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace

std::string Url::host_port() const { return port.empty() ? host : host + ":" + port; }

std::string Url::effective_port() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::string Url::redacted() const { return scheme + "://" + host_port() + path; }

Result<Url> parse_url(std::string_view raw) {
  constexpr std::size_t kMaxUrl = 8192;
  if (raw.size() > kMaxUrl) return fail("url too long");
  for (unsigned char c : raw) {
    if (c <= 0x20 || c == 0x7f) return fail("url holds a blank or control character");
  }
  Url u;
  auto sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("url has no scheme");
  u.scheme = lower(raw.substr(0, sep));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return fail("url has a bad scheme");
  }
  std::string_view rest = raw.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return fail("url has a query or fragment");
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view hostpart = authority;
  std::string_view portpart;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("url has an unclosed IPv6 literal");
    hostpart = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("url has text after the IPv6 literal");
      portpart = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostpart = authority.substr(0, colon);
    portpart = authority.substr(colon + 1);
  }
  if (hostpart.empty()) return fail("url has no host");
  for (char c : hostpart) {
    if (c == '/' || c == '\\' || c == '%') return fail("url has a bad host");
  }
  if (!portpart.empty()) {
    if (portpart.size() > 5 || !std::all_of(portpart.begin(), portpart.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoul(std::string(portpart)) > 65535) {
      return fail("url has a bad port");
    }
  }
  u.host = lower(hostpart);
  u.port = std::string(portpart);
  return u;
}

std::string redact_url(std::string_view raw) {
  auto q = raw.find_first_of("?#");
  auto u = parse_url(raw.substr(0, q));
  if (!u) return "[unparsable url]";
  return u->redacted();
}

bool is_below(const Url& target, const Url& remote) {
  // A dot segment would be resolved by the client after this check and
  // could step out of the remote's path.
  for (std::size_t i = 0; i < target.path.size();) {
    auto end = target.path.find('/', i + 1);
    if (end == std::string::npos) end = target.path.size();
    std::string_view seg = std::string_view(target.path).substr(i + 1, end - i - 1);
    std::string lseg = lower(seg);
    if (seg == "." || seg == ".." || lseg == "%2e" || lseg == "%2e%2e" || lseg == ".%2e" || lseg == "%2e.") return false;
    i = end;
  }
  if (target.scheme != remote.scheme || target.host != remote.host) return false;
  if (target.effective_port() != remote.effective_port()) return false;
  std::string base = trim_slashes(remote.path);
  if (base.empty()) return true;
  if (target.path.compare(0, base.size(), base) != 0) return false;
  return target.path.size() == base.size() || target.path[base.size()] == '/';
}

}  // namespace harbell::tarrow::mirror
