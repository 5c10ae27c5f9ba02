/*
 * Reduces a request's credential headers to a secret that is hashed and a claimed user name, and
 * copies, digests or removes those headers for other uses. For an audit entry, a clientCredential
 * is first parsed from the headers, then stamp writes its hash and either the Basic user name or
 * the name found in the token. Input that cannot be understood yields an empty result and not an
 * error, so it never stops a request here. One list of header names serves all these paths.
 */
#include "sentrel/firewall/logs/identity.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/redact.h"

namespace harbell::sentrel::firewall {
namespace {

// The order counts: parseCredential takes the first of these that has a value.
const std::vector<std::string> kCredentialHeaders = {"X-JFrog-Art-Api", "Private-Token", "Deploy-Token", "Job-Token"};

bool isAuthScheme(std::string_view lower) { return lower == "basic" || lower == "bearer" || lower == "token"; }

// User names that only announce a token in the password field. Many clients share them, so hashing
// one would identify nobody. The caller must pass lower case.
bool isPlaceholderUser(std::string_view lower) {
  for (std::string_view p : {"__token__", "gitlab-ci-token", "x-access-token", "oauth2accesstoken", "_json_key",
                             "_json_key_base64", "aws"}) {
    if (lower == p) return true;
  }
  return false;
}

// Gives -1 for a character outside the chosen alphabet, "=" included.
int b64value(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

// Strict base64: with padding, the length is a multiple of 4 and "=" only at
// the end; without, no "=" at all and no length of 1 modulo 4.
std::optional<std::string> b64decode(std::string_view s, bool padded, bool urlSafe) {
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    // At most two "=" are removed; a third stays in the text and is refused as a character.
    size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    s.remove_suffix(pad);
  }
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  // Holds the bits read so far; older ones may shift out at the top, since only the lowest ones
  // are still needed. "QQ" gives 16 twice, so acc is 1040 with 12 bits: 1040 >> 4 is 65, "A", and
  // the 4 bits left are zero. "QR" leaves a 1 there and is refused.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = b64value(c, urlSafe);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, as a strict decoder demands.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// "^jf[a-z]{2}@[^/]+/users/(.+)$"
std::string artifactoryUser(std::string_view sub) {
  if (sub.size() < 5 || sub.substr(0, 2) != "jf") return "";
  for (size_t i = 2; i < 4; ++i) {
    if (sub[i] < 'a' || sub[i] > 'z') return "";
  }
  if (sub[4] != '@') return "";
  std::string_view rest = sub.substr(5);
  // The first slash must begin "/users/", as the part before it may not contain one.
  // "jfrt@abc/users/jane" gives "jane"; later slashes belong to the name.
  size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return "";
  std::string_view after = rest.substr(slash);
  if (!starts_with(after, "/users/") || after.size() == 7) return "";
  std::string_view user = after.substr(7);
  if (user.find('\n') != std::string_view::npos) return "";  // "." does not match a line break
  return std::string(user);
}

}  // namespace

std::vector<std::string> clientCredentialHeaders() {
  std::vector<std::string> h = {"Authorization"};
  h.insert(h.end(), kCredentialHeaders.begin(), kCredentialHeaders.end());
  return h;
}

// "Bearer abc" yields the token "abc", Basic yields its user name, and a value without a space is
// taken whole as a token.
clientCredential parseAuthorization(std::string_view value) {
  clientCredential c;
  size_t sp = value.find(' ');
  if (sp != std::string_view::npos) {
    std::string_view scheme = value.substr(0, sp);
    std::string_view rest = trim(value.substr(sp + 1));
    if (!rest.empty()) {
      if (to_lower(scheme) != "basic") {
        c.secret = c.token = std::string(rest);
        return c;
      }
      // Padded base64 is tried first, then the unpadded form that some clients send.
      auto decoded = b64decode(rest, true, false);
      if (!decoded) decoded = b64decode(rest, false, false);
      if (!decoded) return {};
      size_t colon = decoded->find(':');
      if (colon == std::string::npos) return {};
      std::string user = decoded->substr(0, colon);
      if (user.empty() || isPlaceholderUser(to_lower(user))) return {};
      // Only the user name is kept and hashed; the password serves just the check below.
      c.secret = user;
      // A token sent as the user name ("TOKEN:x-oauth-basic") identifies the
      // client by its hash alone: the audit line must not carry it.
      if (secret_user_name(user, std::string_view(*decoded).substr(colon + 1)))
        c.token = user;
      else
        c.username = user;
      return c;
    }
  }
  // A scheme name with nothing after it is no credential. parseCredential trims first, so "Bearer
  // " arrives here as "Bearer".
  if (isAuthScheme(to_lower(value))) return {};
  c.secret = c.token = std::string(value);
  return c;
}

clientCredential parseCredential(const http::Headers& h) {
  // Read in place: most requests carry none of these fields.
  std::string_view auth = trim(h.get_view("Authorization"));
  if (!auth.empty()) {
    clientCredential c = parseAuthorization(auth);
    // An Authorization header that yields nothing, such as a placeholder user, does not end the
    // search; the token headers come next.
    if (c.present()) return c;
  }
  for (const auto& name : kCredentialHeaders) {
    std::string_view v = trim(h.get_view(name));
    if (!v.empty()) return clientCredential{std::string(v), "", std::string(v)};
  }
  return {};
}

// Reads the middle of three dot-separated parts; the signature is not checked. Anything malformed
// gives an empty name.
std::string jwtUsername(std::string_view token) {
  auto parts = split(token, ".");
  if (parts.size() != 3) return "";
  std::string mid = parts[1];
  while (!mid.empty() && mid.back() == '=') mid.pop_back();
  auto payload = b64decode(mid, false, true);
  if (!payload) return "";
  std::string sub;
  try {
    auto j = nlohmann::json::parse(*payload);
    if (!j.is_object()) return "";
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Keys match in any case and null values are passed over. With several matches the last one
      // visited wins, but one that is not a string voids the result.
      if (to_lower(it.key()) != "sub" || it.value().is_null()) continue;
      if (!it.value().is_string()) return "";
      sub = it.value().get<std::string>();
    }
  } catch (const std::exception&) {
    return "";
  }
  return artifactoryUser(sub);
}

// For an integrated request only the prefixed headers count. They are copied under their plain
// names so that both kinds share one parser.
clientCredential auditIdentity::credential(const http::Headers& h, bool integrated) const {
  if (!integrated) return parseCredential(h);
  http::Headers forwarded;
  for (const auto& name : clientCredentialHeaders()) {
    std::string v = h.get("FW-Client-" + name);
    if (!v.empty()) forwarded.set(name, v);
  }
  return parseCredential(forwarded);
}

std::string auditIdentity::credentialHash(const clientCredential& c) const {
  if (c.secret.empty()) return "";
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(c.secret.data()), c.secret.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Eight bytes give the 16 hex digits, the high half of each byte first.
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[sum[i] >> 4]);
    out.push_back(kHex[sum[i] & 15]);
  }
  return out;
}

void auditIdentity::stamp(model::AuditEntry& e, const clientCredential& c) const {
  // Without a secret the entry's fields stay as they were.
  if (c.secret.empty()) return;
  e.CredentialHash = credentialHash(c);
  e.User = !c.username.empty() ? c.username : jwtUsername(c.token);
}

clientCredential credentialOf(const auditIdentity* id, const http::Headers& h, bool integrated) {
  return id != nullptr ? id->credential(h, integrated) : clientCredential{};
}

void stampEntry(const auditIdentity* id, model::AuditEntry& e, const clientCredential& c) {
  if (id != nullptr) id->stamp(e, c);
}

std::optional<http::Headers> UpstreamCredentials(const http::Headers* h) {
  if (h == nullptr) return std::nullopt;
  std::optional<http::Headers> out;
  for (const auto& name : clientCredentialHeaders()) {
    auto vals = h->values(name);
    if (vals.empty()) continue;
    if (!out) out.emplace();
    // Repeated headers are all kept, by adding and not setting.
    for (const auto& v : vals) out->add(name, v);
  }
  return out;
}

std::string CredentialsDigest(const http::Headers* h) {
  auto creds = UpstreamCredentials(h);
  if (!creds) return std::string();
  std::string all;
  // The colon and line break keep neighbouring names and values from running together in the
  // hashed text.
  for (const auto& f : creds->fields()) all.append(f.name).append(":").append(f.value).append("\n");
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(all.data()), all.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof sum);
  for (unsigned char b : sum) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

void stripClientHeaders(http::Headers& h) {
  // The plain headers stay; only the prefixed copies go.
  for (const auto& name : clientCredentialHeaders()) h.del("FW-Client-" + name);
}

}  // namespace harbell::sentrel::firewall
