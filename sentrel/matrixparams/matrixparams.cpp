/*
 * Splits a segment into its base and a ";name=value" tail, parses such tails, and signs them with
 * a truncated HMAC-SHA256. Split keeps the leading ";" on the tail because Verify refuses
 * non-empty parameters without it. Sign and Verify must be given the same key and associated text,
 * and Verify hands back the parameters without their signature, ready for Parse.
 */
#include "sentrel/matrixparams/matrixparams.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace harbell::sentrel::matrixparams {
namespace {

std::string decode_separators(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Works in a single pass, so output is not decoded again: "%253B" stays as it is. Other
    // escapes, and one cut short at the end, are copied through.
    if (s[i] == '%' && i + 2 < s.size() && s[i + 1] == '3') {
      char c = s[i + 2];
      if (c == 'B' || c == 'b') {
        out.push_back(';');
        i += 3;
        continue;
      }
      if (c == 'D' || c == 'd') {
        out.push_back('=');
        i += 3;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

std::optional<std::string> Params::Get(std::string_view name) const {
  auto it = values_.find(std::string(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::pair<std::string, std::string> Split(std::string_view segment) {
  std::string s = decode_separators(segment);
  size_t at = s.find(';');
  if (at == std::string::npos) return {s, ""};
  return {s.substr(0, at), s.substr(at)};
}

Params Parse(std::string_view params) {
  Params p;
  if (!params.empty() && params[0] == ';') params.remove_prefix(1);
  while (true) {
    size_t end = params.find(';');
    std::string_view piece = params.substr(0, end);
    size_t eq = piece.find('=');
    // Pieces with no "=" or an empty name are skipped. Only the first "=" divides, so "a=1=2"
    // gives a the value "1=2".
    if (eq != std::string_view::npos && eq > 0) {
      std::string name(piece.substr(0, eq));
      // A repeated name takes the last value but keeps its first place in keys_: ";a=1;b=2;a=3"
      // yields a=3 with the order a, b.
      auto [it, added] = p.values_.insert_or_assign(name, std::string(piece.substr(eq + 1)));
      if (added) p.keys_.push_back(name);
    }
    if (end == std::string_view::npos) break;
    params.remove_prefix(end + 1);
  }
  return p;
}

std::string Mac(std::string_view key, std::string_view associated, std::string_view params) {
  std::string msg;
  msg.reserve(associated.size() + params.size());
  msg.append(associated).append(params);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &len);
  unsigned char b64[32];
  // Only the first 16 of the 32 digest bytes are encoded. The encoder also writes a closing NUL,
  // so b64 must hold at least 25 bytes.
  EVP_EncodeBlock(b64, md, 16);  // 24 characters, the last two "="
  std::string out(reinterpret_cast<char*>(b64), 22);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Sign(std::string_view key, std::string_view associated, std::string_view params) {
  if (key.empty()) return std::string(params);
  return std::string(params) + ";sig=" + Mac(key, associated, params);
}

std::pair<std::string, bool> Verify(std::string_view key, std::string_view associated, std::string_view signed_params) {
  // Without a key no signature can be checked, so nothing is trusted.
  if (key.empty()) return {"", false};
  // The last ";sig=" counts, so an earlier one stays within the signed parameters.
  size_t at = signed_params.rfind(";sig=");
  if (at == std::string_view::npos) return {"", false};
  std::string_view candidate = signed_params.substr(at + 5);
  if (candidate.find(';') != std::string_view::npos) return {"", false};
  std::string_view params = signed_params.substr(0, at);
  // The signature covers the associated text and the parameters run
  // together: parameters that do not open with ";" would let the tail of a
  // signed associated text (a version's "-rc1", a digit) move into them and
  // pass for a shorter one.
  if (!params.empty() && params[0] != ';') return {"", false};
  std::string want = Mac(key, associated, params);
  // Lengths must match first, as the constant-time compare reads want.size() bytes from both
  // sides.
  if (candidate.size() != want.size()) return {"", false};
  if (CRYPTO_memcmp(candidate.data(), want.data(), want.size()) != 0) return {"", false};
  return {std::string(params), true};
}

// Created once, on first use, and held only in memory: signatures made with it do not verify in
// another process or after a restart.
const std::string& ProcessKey() {
  static const std::string key = [] {
    std::string k(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), static_cast<int>(k.size())) != 1) std::abort();
    return k;
  }();
  return key;
}

}  // namespace harbell::sentrel::matrixparams
