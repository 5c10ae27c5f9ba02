// npm registry signatures: every version's "dist" carries ECDSA P-256
// signatures over "name@version:integrity". The verifier holds the keys they
// are checked against (a local file of trusted keys plus npm's own keys from
// the trust material) and a bounded cache of verification results. One
// verifier per handler, shared by every request task.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/jsoncodec/jsoncodec.h"
#include "base/error.h"
#include "base/log.h"

namespace harbell::sentrel::npm {

// "npm manifest has versions that fail their registry signature check"
extern const ErrorKind errSignaturesFailed;
// "npm manifest is for another package than the one requested"
extern const ErrorKind errOtherPackage;

// The trust-repository target holding the public registry's signing keys.
extern const std::string kNPMKeysTarget;
// The usage a key of that target must carry.
inline constexpr std::string_view kNPMSignaturesUsage = "npm:signatures";
// The id of every decision a signature check records.
std::string signatureRuleID();

// An ECDSA public key with its uncompressed point (0x04 X Y), which is part
// of every cache id.
struct PublicKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string point;  // empty when the key has no such encoding
};
using KeyMap = std::map<std::string, PublicKey, std::less<>>;

// The public key of a DER SubjectPublicKeyInfo with its point encoding;
// fails when the bytes are not an EC key.
Result<PublicKey> ecPublicKey(std::shared_ptr<EVP_PKEY> key);

// Least-recently-used verification results, keyed by a SHA-256 over key,
// signature and payload.
class verifiedCache {
 public:
  using ID = std::array<unsigned char, 32>;
  static constexpr size_t kCapacity = 100000;

  explicit verifiedCache(size_t capacity = kCapacity) : capacity_(capacity) {}
  // The stored result, moving the entry to the front; nothing when absent.
  std::optional<bool> get(const ID& id);
  // A new entry goes to the front (evicting the back one past capacity);
  // an existing one moves to the front and keeps its result.
  void add(const ID& id, bool ok);
  size_t size() const;

 private:
  struct verifiedItem {
    ID id;
    bool ok;
  };
  struct idHash {
    size_t operator()(const ID& id) const noexcept;
  };
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<verifiedItem> recency_;
  std::unordered_map<ID, std::list<verifiedItem>::iterator, idHash> index_;
};

// What one packument is verified against.
struct keySet {
  std::shared_ptr<const KeyMap> keys;
  bool npm = false;  // some key came from the trust material
  verifiedCache* cache = nullptr;

  // "valid", "invalid", "missing" or "unknown_key".
  std::string verify(std::string_view fullName, std::string_view version, const jsoncodec::Object* dist) const;
  // The reason one version fails, or nothing when it passes.
  std::optional<std::string> check(std::string_view fullName, std::string_view version,
                                   const jsoncodec::Object* versionObject, std::string_view remoteURL) const;
  // Cached ECDSA verification of a base64 DER signature over payload.
  bool verified(const PublicKey& key, std::string_view sig, std::string_view payload) const;
};

class SignatureVerifier {
 public:
  SignatureVerifier(firewall::TrustGetter material, KeyMap trusted, size_t cacheCapacity = verifiedCache::kCapacity);

  // The key set in force, rebuilt when the trust material changed; nothing
  // when it holds no key. The flag tells whether npm's own keys are in it.
  std::pair<std::shared_ptr<const KeyMap>, bool> currentKeys(const log::Logger& logger);
  bool verifying(const log::Logger& logger);
  verifiedCache& cache() { return cache_; }

 private:
  firewall::TrustGetter material_;
  const KeyMap trusted_;
  verifiedCache cache_;
  std::mutex mu_;
  std::shared_ptr<const trust::Material> keysFrom_;
  std::shared_ptr<const KeyMap> keys_;
  bool npm_ = false;
};

std::shared_ptr<SignatureVerifier> NewSignatureVerifier(firewall::TrustGetter material, KeyMap trusted);

// The key set of a verifier for one request, or nothing (no verifier, no keys).
std::optional<keySet> keySetOf(SignatureVerifier* verifier, const firewall::FirewallRequestContext& ctx);

// The reason a version object names another package or version than its
// key in "versions", or empty.
std::string identityMismatch(std::string_view fullName, std::string_view version, const jsoncodec::Object& versionObject);

// Whether remoteURL is one of the public npm registry hosts.
bool required(std::string_view remoteURL);

// Every version of the packument checked; failures recorded as "dropped"
// under the signature rule. Fails (errSignaturesFailed) when a version
// failed outside report mode.
Status checkSignatures(const jsoncodec::Object& packument, const keySet& keys,
                       const firewall::FirewallRequestContext& ctx);

// The keys of a trusted-keys file (a registry's /-/npm/v1/keys listing).
Result<KeyMap> loadTrustedKeys(const std::string& path);
// The same from the file's bytes; path only names it in errors.
Result<KeyMap> parseTrustedKeys(std::string_view path, std::string_view data);

// The largest trusted-keys file read.
inline constexpr size_t kMaxTrustedKeysFile = 1 << 20;

// Standard base64 with padding, strictly: anything else is an error.
Result<std::string> decodeBase64(std::string_view text);

}  // namespace harbell::sentrel::npm
