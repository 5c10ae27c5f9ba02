// Obtains and renews the certificates of acme.domains from an ACME
// authority, keeps them in the ACME cache of the work directory, answers the
// HTTP-01 challenges on a loopback server and tells the service which file
// belongs to which domain.
//
// Start-up never waits for the authority: New only checks what the cache
// holds; certificates missing from it are requested by the first renewal pass
// that an "acme.force_update" request on "/acme" starts once the engine
// serves (the validation requests reach the challenge server through the
// engine's listener), by the daily pass, or by a change of the domains.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "src/acme/cache.h"
#include "src/acme/challenge_server.h"
#include "src/acme/client.h"
#include "base/error.h"
#include "base/log.h"

namespace harbell::events {
class EventBus;
class Waker;
}

namespace harbell::acme {

// The acme section and the work directory as the manager reads them.
struct Settings {
  std::vector<std::string> Domains;
  std::string Email;
  std::string CAServer;
  int Port = 0;
  int RenewBeforeDays = 30;
  double FetchTimeoutSec = 300;
  std::string WorkDir;

  Duration GetRenewDuration() const { return std::chrono::hours(24) * RenewBeforeDays; }
};

struct ManagerOptions {
  // The current configuration; read afresh at every use.
  std::function<Settings()> settings;
  // May be null: nothing is announced and Maintain reacts only to its ticker.
  std::shared_ptr<events::EventBus> bus;
  // Trust for the authority's TLS certificate (a PEM file); empty: the system's.
  std::string caBundle;
  // The check of the acme section; the built-in one when empty.
  std::function<Status(const Settings&)> validate;
  // The renewal-pass period.
  Duration renewalPeriod = std::chrono::hours(24);
};

// The ACME directory URL for acme.ca_server.
std::string getCAURL(const std::string& caServer);

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> New(log::Logger logger, ManagerOptions options);
  ~Manager();

  // The renewal task: passes, "/acme" requests and domain changes, one at a time.
  Status Maintain(std::stop_token stop);

  struct Paths {
    std::map<std::string, std::string> paths;
    Status status;  // an error names the domains without a file; paths holds the others
  };
  Paths GetAllCertificatePaths() const;
  Result<std::string> GetCertificatePath(const std::string& domain) const;
  ChallengeServer::Handler GetHTTPHandler() const;
  Status Shutdown(const Context& ctx);

  // The steps Maintain runs, callable directly (tests, and the service's
  // own reconfiguration when it holds no bus).
  Status reconfigure(const Context& ctx);
  // Asks Maintain for a renewal pass, as an "acme.force_update" request does.
  void RequestUpdate();
  // Each order is bounded by fetch_timeout_sec and ends when stop is requested.
  void triggerRenewal(bool cachedOnly = false, std::stop_token stop = {});
  bool enabled() const;
  int ChallengePort() const;

 private:
  Manager(log::Logger logger, ManagerOptions options);
  Status enable(const Context& ctx, bool fetchMissing);
  void disable();
  Status ensureCertificates(const Context& ctx, bool fetchMissing);
  bool checkCachedCertificate(const Context& ctx, const std::string& domain);
  Status fetchCertificate(const Context& ctx, const std::string& domain);
  Result<LeafCertificate> parseCertificateData(const std::string& data, const std::string& domain) const;
  std::shared_ptr<Client> client() const;
  std::shared_ptr<Cache> cache() const;

  ManagerOptions opts_;
  log::Logger logger_;
  mutable std::shared_mutex mu_;  // guards the four below
  bool enabled_ = false;
  std::shared_ptr<Client> acmeClient_;
  std::shared_ptr<Cache> eventCache_;
  std::unique_ptr<ChallengeServer> server_;
  std::shared_ptr<events::Waker> waker_;
  std::atomic<bool> updateRequested_{false};
};

}  // namespace harbell::acme
