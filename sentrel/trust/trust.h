// The public keys with which registries sign package metadata: target files
// of a TUF repository verified by our TUF client, with key files on local
// disk ("boot" keys) to fall back on. Material is immutable once published
// and replaced whole; Material and NextRefresh never wait for a refresh.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"

namespace harbell::sentrel::trust {

class TufClient;

// The address of the public Sigstore TUF repository, the default source.
inline constexpr const char* kDefaultRepositoryURL = "https://tuf-repo-cdn.sigstore.dev";

struct Config {
  std::string RepositoryURL;  // empty: kDefaultRepositoryURL
  std::string CacheDir;
  std::vector<std::string> Targets;
  // Initial trusted root metadata (JSON). Empty: DefaultRoot().
  std::string Root;
  std::string UserAgent;
  std::chrono::nanoseconds RefreshInterval{0};  // zero: 6 hours
  std::chrono::nanoseconds RetryInterval{0};    // zero: 60 seconds
  std::map<std::string, std::string> Boot;      // target name -> key file
  // Targets without a key file in Boot start on the copy built into the
  // program (BuiltinTarget), where there is one.
  bool BuiltinBoot = false;
  std::shared_ptr<HttpClient> Client;           // null: the process's default
};

// The root metadata built into the program for the default repository.
const std::string& DefaultRoot();

struct Key {
  std::string ID;
  std::string Usage;
  std::shared_ptr<EVP_PKEY> Public;
};

struct Material {
  std::map<std::string, std::vector<Key>> Keys;
  std::chrono::system_clock::time_point LoadedAt;
  std::chrono::system_clock::time_point ValidUntil;  // zero for boot material
  bool Boot = false;

  // The keys of target whose usage equals usage exactly, in stored order.
  std::vector<Key> KeysFor(const std::string& target, const std::string& usage) const;
};

// The state just before a refresh attempt.
struct Before {
  bool Loaded = false;
  int Failures = 0;
  std::chrono::system_clock::time_point LoadedAt;
  std::chrono::system_clock::time_point ValidUntil;
  bool Expired = false;
  bool Boot = false;
};

// Parses a key file: {"keys":[{"keyId","keyUsage","publicKey":{"rawBytes"}}]}.
Result<std::vector<Key>> ParseKeys(std::string_view data);

class Source {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit Source(Config cfg, Clock now = nullptr);
  ~Source();

  // Loads the boot key files; none configured gives null.
  Result<std::shared_ptr<const Material>> Boot();
  // The repository material while it is valid, else the boot material (or null).
  std::shared_ptr<const Material> Current() const;
  std::chrono::nanoseconds NextRefresh() const;
  // Updates the metadata and reloads every target; on failure the material
  // in force stays.
  std::pair<Before, Status> Refresh(std::stop_token stop = {});

  const Config& config() const { return cfg_; }

 private:
  Result<std::shared_ptr<const Material>> load(std::stop_token stop);

  Config cfg_;
  Clock now_;
  std::mutex refresh_mu_;
  std::unique_ptr<TufClient> client_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Material> material_;
  std::shared_ptr<const Material> boot_;
  int failures_ = 0;
  bool expiry_reported_ = false;
};

}  // namespace harbell::sentrel::trust
