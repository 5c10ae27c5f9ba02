// The supervising service of harbell: prepares the work directory, builds
// every component in a fixed order, runs the long-lived ones as one task
// group with the cache engine as its child, reacts to the engine's admin
// connection and to configuration reloads on its event loop, and keeps the
// engine's BCL programs in step with the configuration as numbered
// generations.
//
// Thread safety: Run is called once. The event loop is the only task that
// loads BCL, probes lorrin, starts the worker and loads certificates; the
// accessors of the shared state below take mu_ for the shortest time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "src/bcl/generate.h"
#include "src/brumeladm/interface.h"
#include "src/config/config.h"
#include "src/metrics/metrics.h"

namespace harbell::config {
class Manager;
}
namespace harbell::events {
class EventBus;
struct Event;
}  // namespace harbell::events
namespace harbell::brumel {
class Manager;
}
namespace harbell::sentrel::firewall {
class Firewall;
}
namespace harbell::tarrow::mirrorer {
class Mirrorer;
}
namespace harbell::storage {
class Manager;
}
namespace harbell::acme {
class Manager;
}
namespace harbell::discovery {
class Manager;
}
namespace harbell::ecrtoken {
class Manager;
}

namespace harbell::service {

class CertificateLoader;

// Counters of what the service did; each increment takes the write lock.
struct Counters {
  int64_t TLSReloads = 0;
  int64_t BCLReloads = 0;
  int64_t BCLReloadRuns = 0;
  int64_t BrumelRestarts = 0;
  int64_t EventsProcessed = 0;
  int64_t CertUpdates = 0;
};

// The deployed BCL generation.
struct BCLState {
  uint64_t generation = 0;  // 0: none deployed yet
  std::string hash;
  std::vector<bcl::BCLGroup> groups;
};

// Watches the files of user-provided certificates and announces changes.
// Built always; it watches files only once Start was called with paths.
class CertificateMonitor {
 public:
  virtual ~CertificateMonitor() = default;
  // Watches paths until stop is requested.
  virtual Status Start(std::stop_token stop, const std::vector<std::string>& paths) = 0;
  // Whether a file watcher is open (the stop sequence closes it).
  virtual bool HasWatcher() const = 0;
  virtual Status Close() = 0;
};

class Service {
 public:
  // Takes the manager's logger and builds the event bus; nothing fails.
  static std::unique_ptr<Service> New(config::Manager& confManager);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The bus the configuration manager announces reloads on.
  std::shared_ptr<events::EventBus> EventBus() const { return eventBus_; }

  Status PrepareWorkDir();
  Status ConfigureComponents(std::stop_token ctx);
  // Runs until stop is requested (no error) or a task fails (its error).
  Status Run(std::stop_token ctx);

  bool IsBrumelAdmConnected() const;
  Counters GetCounters() const;

  // ---- Internal to the service; public so that its tests can drive the
  // event loop and the generation cycle against a substitute engine. ----

  // Puts the service on an existing work directory and admin channel
  // without PrepareWorkDir and ConfigureComponents.
  void setForTest(std::string workDir, std::shared_ptr<brumeladm::BrumeladmInterface> adm);
  // As if the ACME manager had been built at launch.
  void setAcmeManagerForTest(std::unique_ptr<acme::Manager> m);

  // Event loop and engine connect.
  Status handleEvents(std::stop_token ctx);
  Status handleEvent(std::stop_token ctx, const events::Event& ev);
  Status handleControlFatal(const events::Event& ev);
  Status handleCertUpdated(std::stop_token ctx, const events::Event& ev);
  Status handleBrumelAdmConnected(std::stop_token ctx, const events::Event& ev);
  void handleBrumelAdmDisconnected(const events::Event& ev);
  Status loadBCLAndStartChild(std::stop_token ctx);
  Result<bool> checkChildProcessState();
  Result<bool> probeLorrin();
  Result<bool> loadLorrinProbe(const std::string& path);
  // (previous verdict, whether it changed)
  std::pair<bool, bool> reprobeLorrin();

  // BCL generation cycle.
  Result<uint64_t> nextBCLGeneration(uint64_t current);
  std::string bclGenerationDir(uint64_t n) const;
  BCLState getBCLState() const;
  void setBCLState(uint64_t n, std::string hash, std::vector<bcl::BCLGroup> groups);
  Result<std::pair<std::vector<bcl::BCLGroup>, std::string>> generateBCLGeneration(std::stop_token ctx, uint64_t n);
  Status loadBCLGroups(const std::vector<bcl::BCLGroup>& groups, uint64_t n);
  Status loadBCLProgram(const std::string& name, const std::set<std::string>& loaded, const bcl::BCLGroup& group);
  Status labelBCLProgram(const std::string& label, const std::string& name);
  void reconcileLoadedBCLs(const std::vector<bcl::BCLGroup>& groups, uint64_t n);
  bool discardBCL(const std::string& name);
  void removeStaleBCLGenerationDirs(uint64_t keep);
  Status reloadBCL(std::stop_token ctx);
  Status handleConfigReloaded(std::stop_token ctx, const events::Event& ev);

  bool getLorrinUsable() const;
  void setLorrinUsable(bool usable);
  void setBrumelAdmConnected(bool connected);

  // Engine parameters, the apply hook and the TLS certificates, bound to
  // the service's state in seams.cpp.
  Status applyReload(std::stop_token ctx, const config::Config& next);
  Status prepareChildParams(bool childRunning);
  void setCCCommand();
  Status GenerateSelfSignedCertificates();
  std::vector<std::string> collectCertificatePaths();
  Status loadAllCertificatesIntoBrumel();
  Status loadAcmeCertificatesIntoBrumel();
  Status loadUserProvidedCertificatesIntoBrumel();
  Status loadSelfSignedCertificatesIntoBrumel();

 private:
  explicit Service(config::Manager& confManager);
  void stopSequence();
  void count(int64_t Counters::*field);
  CertificateLoader certificateLoader();

  config::Manager& confManager_;
  log::Logger logger_;
  std::string workDir_;
  std::shared_ptr<events::EventBus> eventBus_;
  std::unique_ptr<acme::Manager> acmeManager_;
  std::unique_ptr<storage::Manager> storageManager_;
  std::unique_ptr<metrics::MetricsManager> metricsManager_;
  std::unique_ptr<brumel::Manager> brumelManager_;
  std::shared_ptr<brumeladm::BrumeladmInterface> brumeladmSrv_;
  std::unique_ptr<CertificateMonitor> certMonitor_;
  // The repository mirror, built when tarrow.storage is set.
  std::unique_ptr<tarrow::mirrorer::Mirrorer> mirrorer_;
  // The embedded firewall, built when a registry enables the firewall and
  // no remote firewall is named; it lives as long as the service.
  std::shared_ptr<sentrel::firewall::Firewall> firewall_;
  std::unique_ptr<discovery::Manager> discovery_;
  std::unique_ptr<ecrtoken::Manager> ecrTokens_;

  mutable std::shared_mutex mu_;  // guards the six below
  bool brumelAdmConnected_ = false;
  uint64_t bclGeneration_ = 0;
  std::string bclHash_;
  std::vector<bcl::BCLGroup> bclGroups_;
  bool lorrinUsable_ = true;
  bool paramsConfigured_ = false;

  mutable std::shared_mutex countersMu_;
  Counters counters_;
};

// The tree hash of a generation directory: SHA-256 over the sorted relative
// paths of its files, each followed by a NUL, the content and a NUL.
Result<std::string> hashBCLTree(const std::string& dir);
// The largest "_g<digits>" suffix among the names (0 when none).
uint64_t maxBCLGeneration(const std::vector<brumeladm::BCLEntry>& entries);
// The lorrin probe's verdict from a reply text: usable, unusable, or the
// inconclusive error.
Result<bool> verdictFromProbeReply(const std::string& reply, const Error& inconclusive);

}  // namespace harbell::service
