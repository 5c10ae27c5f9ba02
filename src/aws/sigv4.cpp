/*
 * Signs HTTP requests with AWS Signature Version 4. sign() stamps the request with its date and
 * session token, then authorization() reduces it to a canonical text, hashes that into the string
 * to sign, and signs this with a key derived from the secret, day, region and service. The service
 * repeats the same steps on what it receives, so one differing byte in the canonical form makes
 * the signatures disagree. Headers therefore have to be complete before sign() runs. The functions
 * share no mutable state.
 */
#include "src/aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>
#include <map>

#include "base/format.h"

namespace harbell::aws {
namespace {

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Returns the raw 32 bytes rather than hex, because signing_key uses each result as the next key.
// The string is built with an explicit length since a digest may contain zero bytes.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent-encoding ("+" stays "+": only form bodies use it for blanks).
std::string uri_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands; canonical_query then encodes
    // it as "%25".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Removes "." and ".." segments and empty segments; keeps a trailing slash.
std::string normalize_path(std::string_view path) {
  if (path.empty()) return "/";
  bool trailing = path.back() == '/';
  std::vector<std::string_view> segs;
  size_t i = 0;
  // Running up to and including size() handles the empty segment after a final slash.
  // "/a/./b/../c/" leaves the segments a and c and gives "/a/c/"; a ".." at the root is ignored.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = "/";
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k > 0) out += "/";
    out += segs[k];
  }
  // The size check keeps a path that reduces to the root from becoming "//".
  if (trailing && out.size() > 1) out += "/";
  return out;
}

// Decoding before encoding gives one spelling to parameters that arrive raw or already escaped:
// "%2f" and "/" both become "%2F". A name without "=" still gets one, so "b=2&a=1&c" becomes
// "a=1&b=2&c=".
std::string canonical_query(std::string_view query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = 0;
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view item = query.substr(i, j - i);
    if (!item.empty()) {
      auto eq = item.find('=');
      std::string_view k = item.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      params.emplace_back(uri_encode(uri_decode(k), false), uri_encode(uri_decode(v), false));
    }
    i = j + 1;
  }
  // Sorts the encoded text, by name and then by value, since the signature is defined over that
  // order.
  std::sort(params.begin(), params.end());
  std::string out;
  for (size_t k = 0; k < params.size(); ++k) {
    if (k > 0) out += "&";
    out += params[k].first + "=" + params[k].second;
  }
  return out;
}

// Trims the value and folds every run of blanks into one.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : trim(v)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    // The blank is written only once another character follows, so "a \t b" becomes "a b".
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Chains four HMACs, each keyed by the one before, so the key is good only for this day, region
// and service. The order of the steps is fixed by the protocol.
std::string signing_key(std::string_view secret, std::string_view day, const SigningScope& scope) {
  std::string k = hmac("AWS4" + std::string(secret), day);
  k = hmac(k, scope.region);
  k = hmac(k, scope.service);
  return hmac(k, "aws4_request");
}

std::string header_value(const std::vector<HttpHeader>& headers, std::string_view name) {
  std::string want = to_lower(name);
  for (const auto& h : headers) {
    if (to_lower(h.name) == want) return h.value;
  }
  return "";
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parse_amz_date(std::string_view s) {
  // strptime ignores text after its format, so the length and the fixed letters are checked
  // beforehand.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  struct tm tm {};
  std::string str(s);
  if (strptime(str.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string sha256_hex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return hex(out, sizeof out);
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // As a signed char, a byte above 127 would give a negative index into digits below. 0xC3 is
    // written as "%C3".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string canonical_request(const SignableRequest& req, std::string* signed_headers) {
  // Header names are case-insensitive; repeated headers join their values
  // with "," in the order they were given.
  std::map<std::string, std::string> headers;
  // The map both merges repeated names and sorts them, and the canonical form needs that order in
  // the header lines and the name list alike.
  for (const auto& h : req.headers) {
    std::string name = to_lower(trim(h.name));
    std::string value = canonical_value(h.value);
    auto [it, inserted] = headers.emplace(name, value);
    if (!inserted) it->second += "," + value;
  }
  std::string names;
  std::string lines;
  for (const auto& [name, value] : headers) {
    if (!names.empty()) names += ";";
    names += name;
    lines += name + ":" + value + "\n";
  }
  if (signed_headers != nullptr) *signed_headers = names;
  std::string out;
  out += req.method + "\n";
  // Unlike the query, the path is not decoded first, so a "%20" already in it becomes "%2520".
  out += uri_encode(normalize_path(req.path), true) + "\n";
  out += canonical_query(req.query) + "\n";
  // Each header line already ends in a newline; this one adds the blank line that separates the
  // headers from the name list.
  out += lines + "\n";
  out += names + "\n";
  out += sha256_hex(req.body);
  return out;
}

std::string string_to_sign(std::string_view canonical, std::string_view date, const SigningScope& scope) {
  std::string day(date.substr(0, 8));
  return fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", date, day, scope.region, scope.service,
                     sha256_hex(canonical));
}

// Needs X-Amz-Date among the headers already. Taking the date from there keeps the scope's day
// equal to the signed header: "20240102T030405Z" gives "20240102".
std::string authorization(const SignableRequest& req, const Credentials& creds, const SigningScope& scope) {
  std::string date = header_value(req.headers, "X-Amz-Date");
  std::string day = date.substr(0, 8);
  std::string names;
  std::string creq = canonical_request(req, &names);
  std::string sts = string_to_sign(creq, date, scope);
  std::string key = signing_key(creds.secret_access_key, day, scope);
  std::string sig = hmac(key, sts);
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}",
                     creds.access_key_id, day, scope.region, scope.service, names,
                     hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

void sign(SignableRequest& req, const Credentials& creds, const SigningScope& scope,
          std::chrono::system_clock::time_point t) {
  auto drop = [&](std::string_view name) {
    std::string want = to_lower(name);
    std::erase_if(req.headers, [&](const HttpHeader& h) { return to_lower(h.name) == want; });
  };
  // Clearing earlier values lets a request be signed again, for instance with new credentials,
  // without old headers being signed along or joined to the new ones.
  drop("Authorization");
  drop("X-Amz-Date");
  drop("X-Amz-Security-Token");
  req.headers.push_back({"X-Amz-Date", amz_date(t)});
  if (!creds.session_token.empty()) req.headers.push_back({"X-Amz-Security-Token", creds.session_token});
  // The argument is computed before the push, so the signature covers the date and session token
  // but not the Authorization header itself.
  req.headers.push_back({"Authorization", authorization(req, creds, scope)});
}

}  // namespace harbell::aws
