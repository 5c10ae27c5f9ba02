// The ACME client's key-value store: a directory with one file per entry,
// and the cache in front of it that announces certificate changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace harbell::events {
class EventBus;
}

namespace harbell::acme {

// What the ACME client's cache answers for a missing entry.
inline constexpr ErrorKind kCacheMiss{"acme/autocert: certificate cache miss"};

// A caller's cancellation and deadline, checked by every long operation.
struct Context {
  std::stop_token stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static Context Background() { return {}; }
  Context WithTimeout(std::chrono::nanoseconds d) const;
  // The context's error once it ended ("context canceled", "context deadline exceeded").
  Status Err() const;
  // Time left before the deadline (a large value without one).
  std::chrono::nanoseconds Remaining() const;
};

// The store the ACME client keeps its state in. Thread-safe.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual Result<std::string> Get(const Context& ctx, const std::string& key) = 0;
  virtual Status Put(const Context& ctx, const std::string& key, const std::string& data) = 0;
  virtual Status Delete(const Context& ctx, const std::string& key) = 0;
};

// Entries as files of a directory (created 0700, files 0600), each replaced
// whole through a temporary file and a rename.
class DirCache : public Cache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> Get(const Context& ctx, const std::string& key) override;
  Status Put(const Context& ctx, const std::string& key, const std::string& data) override;
  Status Delete(const Context& ctx, const std::string& key) override;
  // The file that holds key, never outside the directory.
  std::string Path(const std::string& key) const;

 private:
  std::string dir_;
};

// The data of an https.cert_updated event published by the ACME cache.
struct CertUpdate {
  std::string Domain;
  std::chrono::system_clock::time_point ExpiresAt{};  // zero: no certificate
  std::string Operation;                             // "put" or "delete"
  std::string Error;                                 // empty when it succeeded
};

// The JSON form of a CertUpdate ("error" left out when empty).
std::string CertUpdateJSON(const CertUpdate& u);

// Announces a certificate change; an error when the bus refused it.
using CertPublisher = std::function<Status(const CertUpdate&)>;
// A publisher on the bus: type https.cert_updated, source "acme".
CertPublisher BusPublisher(std::shared_ptr<events::EventBus> bus);

// The cache the ACME client uses: every call goes to the directory cache
// unchanged; writes and removals of configured domains' certificates are
// announced. No state of its own; safe on several threads.
class eventCache : public Cache {
 public:
  eventCache(std::shared_ptr<Cache> cache, std::function<std::vector<std::string>()> domains, log::Logger logger,
             CertPublisher publish);
  Result<std::string> Get(const Context& ctx, const std::string& key) override;
  Status Put(const Context& ctx, const std::string& key, const std::string& data) override;
  Status Delete(const Context& ctx, const std::string& key) override;

 private:
  bool shouldEmitEvent(const std::string& key) const;
  std::chrono::system_clock::time_point extractExpiryFromCert(const std::string& data) const;
  bool publishCertEvent(const std::string& domain, const std::string& operation,
                        std::chrono::system_clock::time_point expires, const Status& result);

  std::shared_ptr<Cache> cache_;
  std::function<std::vector<std::string>()> domains_;
  log::Logger logger_;
  CertPublisher publish_;
};

std::string extractDomainFromKey(const std::string& key);
bool isChallengeToken(const std::string& key);

// What the system reads of a leaf certificate.
struct LeafCertificate {
  std::string der;
  std::chrono::system_clock::time_point NotBefore;
  std::chrono::system_clock::time_point NotAfter;
  std::string SerialNumber;  // decimal
  std::string IssuerCommonName;
  // Whether the certificate covers host by the host-name rules of TLS clients.
  Status VerifyHostname(const std::string& host) const;
};

// The first parseable CERTIFICATE block of PEM text.
Result<LeafCertificate> parseLeafCertificateFromChain(const std::string& pem);
// Whether a user-provided certificate file holds a parseable certificate.
Status ValidateCertificateFile(const std::string& path);

}  // namespace harbell::acme
