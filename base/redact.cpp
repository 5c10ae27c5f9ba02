#include "base/redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace harbell {
namespace {

constexpr std::string_view kMask = "xxxxx";

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Names whose values carry credentials: matched as parts of the lowered
// parameter name, so "access_token", "X-Amz-Signature" and "apiKey" count.
bool token_like(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kParts = {
      "token", "secret", "passw", "pwd", "key", "sig", "auth", "credential", "session"};
  std::string n = lower(name);
  return std::any_of(kParts.begin(), kParts.end(), [&](std::string_view p) { return n.find(p) != std::string::npos; });
}

std::string redact_query(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && token_like(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
    } else {
      out.append(pair);
    }
    if (end < query.size()) out += query[end];
    start = end + 1;
  }
  return out;
}

// Where a "scheme://" that starts at pos ends in free text: at white space or
// at a bracket or quote that closes the surrounding form.
size_t url_end(std::string_view text, size_t pos) {
  size_t end = text.find_first_of(" \t\r\n\"'<>[]{}", pos);
  return end == std::string_view::npos ? text.size() : end;
}

// Prefixes of the access tokens that code hosts and registries issue.
constexpr std::array<std::string_view, 14> kTokenPrefixes = {
    "ghp_", "gho_", "ghs_", "ghu_", "ghr_", "github_pat_", "glpat-", "gldt-", "glrt-", "npm_", "xoxb-", "xoxp-",
    "AKIA", "ASIA"};

// Passwords that clients put beside a token given as the user name.
bool placeholder_password(std::string_view p) {
  if (p.empty()) return true;
  std::string l = lower(p);
  for (std::string_view x : {"x", "x-oauth-basic", "x-oauth-token", "x-token", "token", "oauth2", "none"})
    if (l == x) return true;
  return false;
}

// A long run of letters, digits and token punctuation holding both
// letters and digits reads as a generated secret, not a person's name.
bool opaque_token(std::string_view s, size_t min_size) {
  if (s.size() < min_size) return false;
  bool letter = false, digit = false;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) letter = true;
    else if (std::isdigit(u)) digit = true;
    else if (c != '_' && c != '-' && c != '.' && c != '~' && c != '%') return false;
  }
  return letter && digit;
}

}  // namespace

bool secret_user_name(std::string_view user, std::optional<std::string_view> password) {
  if (user.empty()) return false;
  for (auto p : kTokenPrefixes)
    if (user.substr(0, p.size()) == p && user.size() > p.size() + 8) return true;
  // Without a password the name is how the URL authenticates: tokens come
  // in every length and alphabet, so no shape of it can be told apart from
  // a person's name, and the whole of it is masked.
  if (!password.has_value()) return true;
  // Beside a real password a long opaque name is still a generated secret
  // more often than a service account's.
  if (opaque_token(user, 24)) return true;
  return placeholder_password(*password);
}

std::string redact_url(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(url);
  for (size_t i = 0; i < sep; ++i) {
    if (!is_scheme_char(url[i])) return std::string(url);
  }
  size_t start = sep + 3;
  size_t auth_end = url.find_first_of("/?#", start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(start, auth_end - start);

  std::string out(url.substr(0, start));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    std::string_view user = userinfo.substr(0, colon);
    std::optional<std::string_view> password;
    if (colon != std::string_view::npos) password = userinfo.substr(colon + 1);
    out.append(secret_user_name(user, password) ? kMask : user);
    if (password) out.append(":").append(kMask);
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }

  std::string_view rest = url.substr(auth_end);
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  size_t frag = rest.find('#', q);
  out.append(rest.substr(0, q + 1));
  out.append(redact_query(rest.substr(q + 1, frag == std::string_view::npos ? rest.npos : frag - q - 1)));
  if (frag != std::string_view::npos) out.append(rest.substr(frag));
  return out;
}

std::string redact_urls_in(std::string_view text) {
  std::string out;
  size_t done = 0;
  size_t sep = text.find("://");
  while (sep != std::string_view::npos) {
    size_t begin = sep;
    while (begin > done && is_scheme_char(text[begin - 1])) --begin;
    if (begin == sep) {
      sep = text.find("://", sep + 3);
      continue;
    }
    size_t end = url_end(text, sep + 3);
    out.append(text.substr(done, begin - done));
    out.append(redact_url(text.substr(begin, end - begin)));
    done = end;
    sep = text.find("://", end);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace harbell
