// Matrix parameters (";name=value" pairs after a path segment) and their
// truncated HMAC-SHA256 signature, so that a client can neither forge nor
// alter metadata the firewall embeds in the URLs it hands out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace harbell::sentrel::matrixparams {

// Parsed parameters: names in first-seen order, the last value of each.
class Params {
 public:
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  friend Params Parse(std::string_view params);
  std::vector<std::string> keys_;
  std::unordered_map<std::string, std::string> values_;
};

// The segment before its first ";" and the parameter string from that ";" on
// (empty when there is none), after decoding percent-encoded ";" and "=".
std::pair<std::string, std::string> Split(std::string_view segment);

// Reads ";a=1;b=2": empty pieces, pieces without "=" and empty names are
// skipped; a repeated name keeps its first place and its last value.
Params Parse(std::string_view params);

// The parameter string followed by ";sig=" and the signature over the
// associated data and the string; unchanged when key is empty.
std::string Sign(std::string_view key, std::string_view associated, std::string_view params);

// The unsigned parameter string and true when the signature (the last
// parameter) matches; compared in constant time. Parameters before the
// signature are empty or start with ";". With an empty key nothing is
// trusted: the result is always false.
std::pair<std::string, bool> Verify(std::string_view key, std::string_view associated, std::string_view signed_params);

// The first 16 bytes of HMAC-SHA256(key, associated + params) in unpadded
// URL-safe Base64 (22 characters).
std::string Mac(std::string_view key, std::string_view associated, std::string_view params);

// A random 32-byte key made once per process, for links that must be signed
// when no key is configured; they do not survive a restart.
const std::string& ProcessKey();

}  // namespace harbell::sentrel::matrixparams
