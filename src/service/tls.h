// TLS certificates of the engine's HTTPS listeners: the self-signed files
// made at start-up, the certificate lists of the three sources (ACME, files
// the user names, self-signed) with their stable engine ids, the plain load
// used at connect and the reconciliation of all of them in one engine
// transaction. Also the files the certificate monitor watches.
//
// Thread safety: CertificateLoader holds no state of its own; its callers
// (the event loop) never run two loads at a time.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "src/brumeladm/interface.h"
#include "src/config/config.h"

namespace harbell::service {

// One certificate to load.
struct certificateEntry {
  std::string ID;
  std::string Path;            // absolute; ACME and combined files hold the key too
  std::string PrivateKeyPath;  // absolute, or empty
  std::string Name;            // for log records
  bool operator==(const certificateEntry&) const = default;
};

// Id prefixes of the three sources.
inline constexpr const char* kAcmeIDPrefix = "acme_";
inline constexpr const char* kUserIDPrefix = "user_cert_";
inline constexpr const char* kSelfSignedIDPrefix = "self_signed_cert_";

// workDir + "/tls/" + name (each "*" as "%2A") + ".pem".
std::string GetSelfSignedTlsFilePathFromDomain(const std::string& workDir, const std::string& name);

// Writes a new key and self-signed certificate for name (valid from now for
// 3650 days) to its file, mode 0600; returns the path.
Result<std::string> GenerateSelfSignedCertificateForDomain(
    const std::string& workDir, const std::string& name,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Every self_signed entry of the HTTPS listeners, unless ACME domains are
// configured.
Status GenerateSelfSignedCertificates(const config::Config& cfg, const std::string& workDir);

// The files whose changes the certificate monitor announces: per entry the
// combined, cert or self-signed file, and the private_key file, so that a
// rotation that writes the key after the certificate is seen as well.
std::vector<std::string> collectCertificatePaths(const config::Config& cfg, const std::string& workDir);

// The ACME manager's files by domain, and which domains have none yet.
struct AcmePaths {
  std::map<std::string, std::string> paths;
  Status status = ok();
};

class CertificateLoader {
 public:
  struct Deps {
    brumeladm::BrumeladmInterface* adm = nullptr;
    log::Logger logger;
    std::string workDir;
    // Empty when no ACME manager was built at launch.
    std::function<AcmePaths()> acmePaths;
    // Called after each committed reconciliation (the TLSReloads counter).
    std::function<void()> onReconciled;
  };
  explicit CertificateLoader(Deps deps) : d_(std::move(deps)) {}

  Result<std::vector<certificateEntry>> getAcmeCertificates() const;
  std::vector<certificateEntry> getUserProvidedCertificates(const config::Config& cfg) const;
  std::vector<certificateEntry> getSelfSignedCertificates(const config::Config& cfg) const;

  // Loads one source's list and commits what loaded. When the engine still
  // holds certificates of that source (it kept them across a reconnect), a
  // plain load would be refused, so that source is reconciled instead.
  Status loadCertificatesIntoBrumel(const std::vector<certificateEntry>& list, const std::string& source,
                                    const std::string& idPrefix) const;
  Status loadAcmeCertificatesIntoBrumel() const;
  Status loadUserProvidedCertificatesIntoBrumel(const config::Config& cfg) const;
  Status loadSelfSignedCertificatesIntoBrumel(const config::Config& cfg) const;

  // Reconciles the engine with all three sources in one transaction.
  Status loadAllCertificatesIntoBrumel(const config::Config& cfg) const;
  // Makes the engine hold exactly desired (of the ids starting with
  // idPrefix when it is given), rolling back on any failure.
  Status SetTLSCerts(const std::vector<certificateEntry>& desired, const std::string& idPrefix = "") const;

 private:
  Status plainLoad(const std::vector<certificateEntry>& list, const std::string& source) const;
  Deps d_;
};

}  // namespace harbell::service
