#include "sentrel/npm/signatures.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "sentrel/firewall/core/evaluation.h"
#include "sentrel/npm/npm.h"
#include "sentrel/trust/trust.h"
#include "base/files.h"
#include "base/format.h"

namespace harbell::sentrel::npm {

const ErrorKind errSignaturesFailed{"npm manifest has versions that fail their registry signature check"};
const ErrorKind errOtherPackage{"npm manifest is for another package than the one requested"};

const std::string kNPMKeysTarget = "registry.npmjs.org/keys.json";

namespace {

constexpr std::string_view kPackageType = "npm";

// Two hosts of the public npm registry and the one of the Yarn registry,
// which serves the same signed documents.
constexpr std::array<std::string_view, 3> kPublicHosts = {"registry.npmjs.org", "registry.npmjs.com",
                                                          "registry.yarnpkg.com"};

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error illegalBase64(size_t at) { return errorf("illegal base64 data at input byte {}", at); }

std::string stringMember(const jsoncodec::Object& o, std::string_view key) {
  auto v = o.Get(key);
  if (v && v->is_string()) return v->as_string();
  return "";
}

// The point of an EC key as SEC 1 writes it uncompressed, each coordinate
// padded to the field size.
std::string uncompressedPoint(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  std::string out;
  int bits = EVP_PKEY_get_bits(key);
  if (bits > 0 && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1) {
    int len = (bits + 7) / 8;
    out.assign(1 + 2 * static_cast<size_t>(len), '\0');
    out[0] = 0x04;
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    if (BN_bn2binpad(x, p + 1, len) != len || BN_bn2binpad(y, p + 1 + len, len) != len) out.clear();
  }
  BN_free(x);
  BN_free(y);
  return out;
}

// One trusted-keys entry's key: an ECDSA P-256 SubjectPublicKeyInfo in
// standard base64.
Result<PublicKey> parseEntryKey(std::string_view keytype, std::string_view text) {
  if (keytype != "ecdsa-sha2-nistp256") return fail(errorf("keytype {} is not ecdsa-sha2-nistp256", quote(keytype)));
  auto der = decodeBase64(text);
  if (!der) return fail(der.error());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* pk = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (pk == nullptr) return fail(Error("x509: failed to parse public key"));
  std::shared_ptr<EVP_PKEY> key(pk, EVP_PKEY_free);
  if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size())
    return fail(Error("x509: trailing data after public key"));
  char group[64] = {0};
  size_t glen = 0;
  if (EVP_PKEY_get_base_id(pk) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(pk, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1 ||
      std::string_view(group, glen) != "prime256v1")
    return fail(Error("not an ECDSA P-256 key"));
  return ecPublicKey(std::move(key));
}

}  // namespace

std::string signatureRuleID() { return firewall::SignatureRuleID(kPackageType); }

Result<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return fail(illegalBase64(text.size() / 4 * 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      auto c = static_cast<unsigned char>(text[i + j]);
      bool last = i + 4 == text.size();
      if (c == '=' && last && j >= 2) {
        // Padding only at the end of the last quantum: "x=" needs "==" after
        // one byte, and nothing but "=" may follow the first "=".
        if (j == 2 && text[i + 3] != '=') return fail(illegalBase64(i + 3));
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail(illegalBase64(i + j));
      v[j] = base64Value(c);
      if (v[j] < 0) return fail(illegalBase64(i + j));
    }
    uint32_t n = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                 static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

Result<PublicKey> ecPublicKey(std::shared_ptr<EVP_PKEY> key) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return fail(Error("not an ECDSA key"));
  PublicKey out;
  out.point = uncompressedPoint(key.get());
  out.key = std::move(key);
  return out;
}

// --- verifiedCache ---------------------------------------------------------

size_t verifiedCache::idHash::operator()(const ID& id) const noexcept {
  size_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

std::optional<bool> verifiedCache::get(const ID& id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  recency_.splice(recency_.begin(), recency_, it->second);
  return it->second->ok;
}

void verifiedCache::add(const ID& id, bool ok) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    recency_.splice(recency_.begin(), recency_, it->second);
    return;
  }
  recency_.push_front(verifiedItem{id, ok});
  index_.emplace(id, recency_.begin());
  if (recency_.size() > capacity_) {
    index_.erase(recency_.back().id);
    recency_.pop_back();
  }
}

size_t verifiedCache::size() const {
  std::lock_guard lock(mu_);
  return recency_.size();
}

// --- keySet ----------------------------------------------------------------

bool keySet::verified(const PublicKey& key, std::string_view sig, std::string_view payload) const {
  if (key.point.empty() || !key.key) return false;
  verifiedCache::ID id;
  {
    std::string material;
    material.reserve(key.point.size() + sig.size() + payload.size() + 2);
    material.append(key.point).push_back('\0');
    material.append(sig).push_back('\0');
    material.append(payload);
    unsigned int n = 0;
    if (EVP_Digest(material.data(), material.size(), id.data(), &n, EVP_sha256(), nullptr) != 1) return false;
  }
  if (cache != nullptr) {
    if (auto hit = cache->get(id)) return *hit;
  }
  bool good = false;
  if (auto der = decodeBase64(sig)) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    good = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.key.get()) == 1 &&
           EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(der->data()), der->size(),
                            reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
    EVP_MD_CTX_free(md);
  }
  if (cache != nullptr) cache->add(id, good);
  return good;
}

std::string keySet::verify(std::string_view fullName, std::string_view version, const jsoncodec::Object* dist) const {
  if (dist == nullptr) return "missing";
  auto sigs = dist->Get("signatures");
  if (!sigs || !sigs->is_list() || sigs->as_list().empty()) return "missing";
  std::string payload;
  payload.reserve(fullName.size() + version.size() + 100);
  payload.append(fullName).append("@").append(version).append(":").append(stringMember(*dist, "integrity"));
  std::string result = "unknown_key";
  for (const auto& entry : sigs->as_list()) {
    if (!entry.is_object()) continue;
    const auto& o = entry.as_object();
    std::string keyid = stringMember(o, "keyid");
    auto it = keys->find(keyid);
    if (it == keys->end()) continue;
    if (!verified(it->second, stringMember(o, "sig"), payload)) return "invalid";
    result = "valid";
  }
  return result;
}

std::optional<std::string> keySet::check(std::string_view fullName, std::string_view version,
                                         const jsoncodec::Object* versionObject, std::string_view remoteURL) const {
  if (!keys || keys->empty()) return std::nullopt;
  std::optional<jsoncodec::Object> dist;
  if (versionObject != nullptr) {
    if (auto why = identityMismatch(fullName, version, *versionObject); !why.empty()) return why;
    if (auto d = versionObject->Get("dist"); d && d->is_object()) dist = d->as_object();
  }
  std::string result = verify(fullName, version, dist ? &*dist : nullptr);
  bool mustSign = npm && required(remoteURL);
  if (result == "invalid") return std::string("invalid registry signature");
  if (result == "missing" && mustSign) return std::string("missing registry signature");
  if (result == "unknown_key" && mustSign) return std::string("registry signature by a key that is not npm's");
  return std::nullopt;
}

std::string identityMismatch(std::string_view fullName, std::string_view version,
                             const jsoncodec::Object& versionObject) {
  for (auto [member, want] : {std::pair{std::string_view("name"), fullName}, std::pair{std::string_view("version"), version}}) {
    auto v = versionObject.Get(member);
    if (!v) continue;
    if (!v->is_string() || v->as_string() != want)
      return fmt::format("version {} field does not match the signed {}", member, member);
  }
  return "";
}

bool required(std::string_view remoteURL) {
  auto u = http::parse_url(remoteURL);
  if (!u) return false;
  std::string host = to_lower(u->host);
  for (auto h : kPublicHosts) {
    if (host == h) return true;
  }
  return false;
}

// --- SignatureVerifier -----------------------------------------------------

SignatureVerifier::SignatureVerifier(firewall::TrustGetter material, KeyMap trusted, size_t cacheCapacity)
    : material_(std::move(material)),
      trusted_(std::move(trusted)),
      cache_(cacheCapacity),
      keys_(std::make_shared<const KeyMap>(trusted_)) {}

std::pair<std::shared_ptr<const KeyMap>, bool> SignatureVerifier::currentKeys(const log::Logger& logger) {
  // The getter is asked under the lock, so that two requests racing over a
  // refresh cannot put an older material back after a newer one.
  std::lock_guard lock(mu_);
  std::shared_ptr<const trust::Material> m = material_ ? material_() : nullptr;
  if (m != keysFrom_) {
    auto keys = std::make_shared<KeyMap>(trusted_);
    bool npm = false;
    if (m) {
      for (const auto& k : m->KeysFor(kNPMKeysTarget, std::string(kNPMSignaturesUsage))) {
        auto pk = ecPublicKey(k.Public);
        if (!pk) continue;
        (*keys)[k.ID] = std::move(*pk);
        npm = true;
      }
      if (!npm) {
        logger.warn("loaded signing keys hold no npm registry signing key",
                    {{"target", kNPMKeysTarget}, {"usage", kNPMSignaturesUsage}});
      }
    }
    keysFrom_ = std::move(m);
    keys_ = std::move(keys);
    npm_ = npm;
  }
  if (keys_->empty()) return {nullptr, false};
  return {keys_, npm_};
}

bool SignatureVerifier::verifying(const log::Logger& logger) { return currentKeys(logger).first != nullptr; }

std::shared_ptr<SignatureVerifier> NewSignatureVerifier(firewall::TrustGetter material, KeyMap trusted) {
  return std::make_shared<SignatureVerifier>(std::move(material), std::move(trusted));
}

std::optional<keySet> keySetOf(SignatureVerifier* verifier, const firewall::FirewallRequestContext& ctx) {
  if (verifier == nullptr) return std::nullopt;
  auto [keys, npm] = verifier->currentKeys(ctx.Logger);
  if (!keys) {
    ctx.Logger.debug("npm registry signatures not checked, no signing keys loaded");
    return std::nullopt;
  }
  return keySet{.keys = std::move(keys), .npm = npm, .cache = &verifier->cache()};
}

Status checkSignatures(const jsoncodec::Object& packument, const keySet& keys,
                       const firewall::FirewallRequestContext& ctx) {
  std::string fullName = stringMember(packument, "name");
  auto name = NPMSplitName(fullName);
  if (!name) return fail(wrap(name.error(), "failed to split npm package name"));
  firewall::Evaluation ev = ctx.IntegrityEvaluation();
  auto versions = packument.Get("versions");
  if (!versions || !versions->is_object()) return ok();
  const jsoncodec::Object& all = versions->as_object();
  int64_t failed = 0;
  all.All([&](std::string_view v, const jsoncodec::Value& value) {
    const jsoncodec::Object* obj = value.is_object() ? &value.as_object() : nullptr;
    auto why = keys.check(fullName, v, obj, ctx.RemoteURL);
    if (!why) return true;
    ++failed;
    ctx.Logger.debug("npm registry signature check failed",
                     {{"package", fullName}, {"version", v}, {"reason", *why}});
    if (ev.present()) {
      auto rule = std::make_shared<model::Rule>();
      rule->ID = signatureRuleID();
      rule->Action = "deny";
      rule->Reason = *why;
      ev.Decision(firewall::VersionPurl(kPackageType, name->Namespace, name->Name, v, ctx.RegistryName), "dropped",
                  rule);
    }
    return true;
  });
  if (failed > 0 && ev.Mode() != "report")
    return fail(Error(fmt::format("{}: {} of {} versions", errSignaturesFailed.name, failed, all.Len()),
                      Error(errSignaturesFailed)));
  return ok();
}

// --- trusted keys ------------------------------------------------------------

Result<KeyMap> parseTrustedKeys(std::string_view path, std::string_view data) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(data);
  } catch (const nlohmann::json::exception& e) {
    return fail(errorf("{}: {}", path, e.what()));
  }
  // Members of another type than the listing's fail the decoding as a whole.
  if (!j.is_object()) return fail(errorf("{}: the keys listing is not a JSON object", path));
  auto keysIt = j.find("keys");
  if (keysIt != j.end() && !keysIt->is_array() && !keysIt->is_null())
    return fail(errorf("{}: \"keys\" is not a list", path));
  if (keysIt == j.end() || !keysIt->is_array() || keysIt->empty()) return fail(errorf("{}: no keys", path));
  for (const auto& entry : *keysIt) {
    if (!entry.is_object()) return fail(errorf("{}: a key entry is not an object", path));
    for (const char* member : {"keyid", "keytype", "key"}) {
      auto it = entry.find(member);
      if (it != entry.end() && !it->is_string() && !it->is_null())
        return fail(errorf("{}: key member {} is not a string", path, quote(member)));
    }
  }
  auto text = [](const nlohmann::json& e, const char* member) {
    auto it = e.find(member);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  KeyMap out;
  for (const auto& entry : *keysIt) {
    std::string keyid = text(entry, "keyid");
    auto key = parseEntryKey(text(entry, "keytype"), text(entry, "key"));
    if (!key) return fail(wrapf(key.error(), "{}: key {}", path, quote(keyid)));
    if (keyid.empty()) return fail(errorf("{}: a key has no keyid", path));
    if (out.count(keyid) != 0) return fail(errorf("{}: key {} listed twice", path, quote(keyid)));
    out.emplace(std::move(keyid), std::move(*key));
  }
  return out;
}

Result<KeyMap> loadTrustedKeys(const std::string& path) {
  auto data = read_regular_file(path, kMaxTrustedKeysFile);
  if (!data) return fail(data.error());
  return parseTrustedKeys(path, *data);
}

}  // namespace harbell::sentrel::npm
