#include "sentrel/firewall/config/admin_access.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/http/message.h"

namespace harbell::sentrel::firewall {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint64_t kEvery = 0x0101010101010101ULL;
constexpr uint64_t kTops = 0x8080808080808080ULL;

// Whether any of the eight bytes of w is c.
inline bool holdsByte(uint64_t w, char c) {
  const uint64_t x = w ^ (static_cast<unsigned char>(c) * kEvery);
  return ((x - kEvery) & ~x & kTops) != 0;
}

// Where the first "+" or "%" of s at or after from stands, or s's size;
// eight bytes looked at a time.
size_t nextEscape(std::string_view s, size_t from) {
  size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (holdsByte(w, '+') || holdsByte(w, '%')) break;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '+' || s[i] == '%') return i;
  }
  return i;
}

// Decodes a query part into out ("+" is a blank), in out's own buffer;
// false for a malformed escape.
bool queryUnescapeInto(std::string& out, std::string_view s) {
  // The runs between escapes and blanks are copied whole: a byte at a time,
  // this was most of the cost of reading an evaluation's query.
  size_t i = nextEscape(s, 0);
  out.assign(s.data(), i);
  while (i < s.size()) {
    if (s[i] == '+') {
      out.push_back(' ');
      ++i;
    } else {
      if (i + 2 >= s.size()) return false;
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 3;
    }
    const size_t next = nextEscape(s, i);
    out.append(s.data() + i, next - i);
    i = next;
  }
  return true;
}

bool digestOf(std::string_view s, unsigned char out[32]) {
  unsigned int len = 0;
  return EVP_Digest(s.data(), s.size(), out, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

}  // namespace

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t zeroBytes(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Whether any of the eight bytes of w is "<", ">", "&" or the first byte of
// U+2028 and U+2029. "<" and ">" differ in one bit only.
inline bool mayNeedEscape(uint64_t w) {
  return (zeroBytes((w | 0x02 * kOnes) ^ ('>' * kOnes)) | zeroBytes(w ^ ('&' * kOnes)) |
          zeroBytes(w ^ (0xE2 * kOnes))) != 0;
}

}  // namespace

std::string adminJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + 8);
  const char* s = compact.data();
  const size_t n = compact.size();
  // Runs with nothing to escape are copied whole, eight bytes looked at a
  // time; a byte at a time, this was most of the cost of a short answer.
  size_t run = 0;
  for (size_t i = 0; i < n;) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (!mayNeedEscape(w)) {
        i += 8;
        continue;
      }
    }
    const char* esc = nullptr;
    size_t len = 1;
    switch (s[i]) {
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      case '\xe2':
        if (i + 2 < n && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
          esc = s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          len = 3;
        }
        break;
      default: break;
    }
    if (esc == nullptr) {
      ++i;
      continue;
    }
    out.append(s + run, i - run);
    out.append(esc, 6);
    i += len;
    run = i;
  }
  out.append(s + run, n - run);
  out.push_back('\n');
  return out;
}

QueryValues parseQuery(std::string_view raw) {
  QueryValues out;
  size_t pairs = 1;
  for (size_t at = raw.find('&'); at != std::string_view::npos; at = raw.find('&', at + 1)) ++pairs;
  out.reserve(pairs);
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    // Each part is decoded once, into the pair it is kept in.
    auto& [key, value] = out.emplace_back();
    if (!queryUnescapeInto(key, pair.substr(0, eq)) ||
        !queryUnescapeInto(value, eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1))) {
      out.pop_back();
    }
  }
  return out;
}

bool queryHas(const QueryValues& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return true;
  }
  return false;
}

std::string queryGet(const QueryValues& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return "";
}

bool isLoopbackHost(std::string_view host) {
  if (http::iequals(host, "localhost") || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    std::string_view p = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

std::string listenHost(std::string_view address) {
  if (address.starts_with("[")) {
    auto close = address.find(']');
    return std::string(address.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::string(address);
  // More than one colon without brackets: a bare IPv6 literal.
  if (address.find(':') != colon) return std::string(address);
  return std::string(address.substr(0, colon));
}

namespace {

// The host (brackets removed, lower case, no final dot) and the port of a
// "host[:port]" text; false when it is not of that form.
bool splitAuthority(std::string_view text, std::string& host, std::string& port) {
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) return false;
    port = rest.empty() ? "" : std::string(rest.substr(1));
  } else {
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') != colon) {
      // A bare IPv6 literal.
      host = std::string(text);
      port.clear();
    } else {
      host = std::string(text.substr(0, colon));
      port = colon == std::string_view::npos ? "" : std::string(text.substr(colon + 1));
      if (colon != std::string_view::npos && port.empty()) return false;
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  host = to_lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  return true;
}

bool addressLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool wildcardListenHost(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

}  // namespace

bool hostNamesListener(std::string_view hostHeader, std::string_view listenAddress) {
  std::string host, port, lhost, lport;
  if (!splitAuthority(trim(hostHeader), host, port) || host.empty()) return false;
  if (!splitAuthority(listenAddress, lhost, lport)) return false;
  if (port.empty()) port = "80";
  if (!lport.empty() && lport != "0" && std::stoul(port.substr(0, 6)) != std::stoul(lport.substr(0, 6))) return false;
  if (host == lhost) return true;
  if (isLoopbackHost(lhost) || wildcardListenHost(lhost)) return host == "localhost" || addressLiteral(host);
  return false;
}

Result<std::string> adminToken(const FirewallConfig& cfg) {
  if (cfg.APITokenEnv.empty()) return std::string();
  const char* v = std::getenv(cfg.APITokenEnv.c_str());
  if (v == nullptr || *v == '\0') {
    return fail(fmt::format("api_token_env names {}, which is unset or empty", quote(cfg.APITokenEnv)));
  }
  return std::string(v);
}

bool hasAdminToken(const http::Request& r, std::string_view token) {
  std::string auth = r.headers.get("Authorization");
  if (auth.size() < 7 || !http::iequals(std::string_view(auth).substr(0, 7), "Bearer ")) return false;
  std::string_view given = std::string_view(auth).substr(7);
  // Equal-length digests compared in constant time: neither the token nor
  // its length leaks through timing.
  unsigned char a[32], b[32];
  if (!digestOf(given, a) || !digestOf(token, b)) return false;
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

bool isJSONContentType(const http::Request& r) {
  std::string ct = r.headers.get("Content-Type");
  std::string_view media = std::string_view(ct).substr(0, ct.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  return http::iequals(media, "application/json");
}

}  // namespace harbell::sentrel::firewall
