/*
 * Builds the service's components, runs the long-lived ones as tasks of one group and winds them
 * down afterwards. Run calls PrepareWorkDir first, because ConfigureComponents needs the work
 * directory and the engine manager made there, then starts the tasks and waits. Components meet
 * through the event bus, created in the constructor, and through the configuration manager.
 * Choices made at launch use a copy of the configuration, while callbacks that must follow reloads
 * ask the manager again. Flags shared between tasks sit behind mu_, counters behind a lock of
 * their own.
 */
#include "src/service/service.h"

#include "src/config/validation/validate.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "src/acme/config_settings.h"
#include "src/acme/manager.h"
#include "base/files.h"
#include "base/signal_pipe.h"
#include "base/task_group.h"
#include "src/brumel/brumel.h"
#include "src/brumel/config_args.h"
#include "src/brumeladm/bus.h"
#include "src/brumeladm/config_timeout.h"
#include "src/brumeladm/peer.h"
#include "src/brumeladm/server.h"
#include "src/config/manager.h"
#include "src/discovery/config_options.h"
#include "src/discovery/discovery.h"
#include "src/ecrtoken/config_options.h"
#include "src/ecrtoken/ecrtoken.h"
#include "src/events/events.h"
#include "src/service/cert_monitor.h"
#include "src/service/firewall.h"
#include "sentrel/firewall/firewall.h"
#include "src/service/notify.h"
#include "src/service/tarrow_provider.h"
#include "src/storage/config_stores.h"
#include "src/storage/storage.h"
#include "tarrow/mirrorer/mirrorer.h"

namespace harbell::service {

namespace {

std::unique_ptr<CertificateMonitor> newCertificateMonitor(log::Logger logger, std::shared_ptr<events::EventBus> bus) {
  return std::make_unique<FileCertificateMonitor>(std::move(logger), std::move(bus));
}

// The hour is the length of one sleep, not a timeout: a sleep that returns false is started again,
// so the function comes back only once sleep_for reports true.
bool waitForStop(std::stop_token stop) {
  while (!sleep_for(stop, std::chrono::hours(1))) {
  }
  return true;
}

}  // namespace

// The configuration manager is held by reference and must outlive the service. The bus exists from
// here on, so EventBus() can be handed out before Run.
Service::Service(config::Manager& confManager)
    : confManager_(confManager), logger_(confManager.GetLogger()) {
  eventBus_ = events::NewEventBus(logger_);
}

// The constructor is private, which std::make_unique cannot reach, hence the plain new.
std::unique_ptr<Service> Service::New(config::Manager& confManager) {
  return std::unique_ptr<Service>(new Service(confManager));
}

// Runs before any member is destroyed, so the components that share the bus still exist while it
// shuts down.
Service::~Service() {
  if (eventBus_) eventBus_->Shutdown();
}

// Sets just these two members; what PrepareWorkDir and ConfigureComponents would build besides,
// such as the engine manager, stays null.
void Service::setForTest(std::string workDir, std::shared_ptr<brumeladm::BrumeladmInterface> adm) {
  workDir_ = std::move(workDir);
  brumeladmSrv_ = std::move(adm);
}

void Service::setAcmeManagerForTest(std::unique_ptr<acme::Manager> m) { acmeManager_ = std::move(m); }

// The value is a snapshot: the lock is released on return, so the state may have changed by the
// time the caller acts on it.
bool Service::IsBrumelAdmConnected() const {
  std::shared_lock lock(mu_);
  return brumelAdmConnected_;
}

void Service::setBrumelAdmConnected(bool connected) {
  std::unique_lock lock(mu_);
  brumelAdmConnected_ = connected;
}

bool Service::getLorrinUsable() const {
  std::shared_lock lock(mu_);
  return lorrinUsable_;
}

void Service::setLorrinUsable(bool usable) {
  std::unique_lock lock(mu_);
  lorrinUsable_ = usable;
}

// Copies the whole struct under one lock, so the values belong to the same moment.
Counters Service::GetCounters() const {
  std::shared_lock lock(countersMu_);
  return counters_;
}

// The member pointer picks the counter: count(&Counters::TLSReloads) adds one to TLSReloads. It
// takes countersMu_ and not mu_, so it can be called with mu_ held.
void Service::count(int64_t Counters::*field) {
  std::unique_lock lock(countersMu_);
  ++(counters_.*field);
}

// Must succeed before ConfigureComponents, which reads workDir_ and brumelManager_. The first
// directory that cannot be prepared ends it with an error naming that directory.
Status Service::PrepareWorkDir() {
  config::Config cfg = confManager_.GetConfig();
  std::string dir = harbellWorkDir(cfg);
  workDir_ = dir;
  logger_.debug("using work directory", {{"workdir", dir}});

  // The parent comes first in the list, so it exists before its subdirectories are prepared: for a
  // work directory /w the order is /w, /w/bcl, /w/tls and so on.
  std::vector<std::string> dirs = {dir};
  for (const char* sub : {"bcl", "tls", "logs", "acme", "kessa4", "nodes"}) dirs.push_back(path_join(dir, sub));
  for (const auto& d : dirs) {
    if (auto st = brumel::EnsureSharedDir(d); !st) return fail(wrapf(st.error(), "prepare directory {}", d));
  }

  cfg = confManager_.GetConfig();
  brumelManager_ = std::make_unique<brumel::Manager>(workDir_, logger_, cfg.Brumel.WorkDir);
  if (auto st = brumelManager_->PrepareWorkspace(); !st) {
    return fail(wrap(st.error(), "failed to prepare brumel workspace"));
  }
  logger_.debug("work directory prepared", {{"path", workDir_}});
  return ok();
}

// Builds but does not run: the tasks start in Run. A failure returns at once, and members already
// built stay until the destructor releases them.
Status Service::ConfigureComponents(std::stop_token ctx) {
  config::Config cfg = confManager_.GetConfig();

  {
    metrics::SetupOptions opts;
    if (!cfg.Brumel.Path.empty()) opts.engine_program = cfg.Brumel.Path;
    auto telemetry = metrics::SetupUnifiedMetrics(ctx, logger_, brumelManager_ ? brumelManager_->GetRovariRir() : "",
                                                  cfg.OTel, std::move(opts));
    if (!telemetry) return fail(wrap(telemetry.error(), "failed to initialize unified metrics system"));
    metricsManager_ = std::move(telemetry->manager);
    // The manager takes over the telemetry shutdown function, so stopSequence has a single object
    // to shut down.
    metricsManager_->SetShutdownFunc(std::move(telemetry->shutdown));
  }

  if (auto st = GenerateSelfSignedCertificates(); !st) {
    return fail(wrap(st.error(), "failed to generate self-signed certificates"));
  }

  if (!cfg.ACME.Domains.empty()) {
    acme::ManagerOptions opts;
    config::Manager* mgr = &confManager_;
    // Settings are read through the manager at each call, so the ACME manager sees a reloaded
    // configuration; the directory is copied because it stays fixed after launch.
    opts.settings = [mgr, dir = workDir_] { return acme::SettingsFrom(mgr->GetConfig().ACME, dir); };
    opts.bus = eventBus_;
    auto m = acme::Manager::New(logger_, std::move(opts));
    if (!m) return fail(wrap(m.error(), "failed to initialize ACME manager"));
    acmeManager_ = std::move(*m);
  }

  storageManager_ = storage::NewStorageManager(path_join(workDir_, "kessa4"), storage::StoreConfigsFrom(cfg.Brumel.Storage.Stores),
                                               cfg.Brumel.Storage.DefaultCategory, logger_);
  if (auto st = storageManager_->EnsureStorage(); !st) return fail(wrap(st.error(), "storage setup failed"));

  if (!cfg.Tarrow.Storage.empty()) {
    auto m = tarrow::mirrorer::Mirrorer::New(std::make_shared<tarrowProvider>(&confManager_),
                                             std::make_shared<tarrowEventSink>(eventBus_), "", logger_);
    if (!m) return fail(wrap(m.error(), "failed to initialize tarrow"));
    mirrorer_ = std::move(*m);
  }
  if (wantsEmbeddedFirewall(cfg)) {
    // Checked ahead of the build because initFirewall reports failure as a bare null, which
    // carries no reason; this error does.
    if (auto st = config::CheckFirewallRulesets(cfg); !st) return fail(wrap(st.error(), "failed to initialize firewall"));
    firewall_ = initFirewall(cfg, logger_);
    if (!firewall_) return fail(Error("failed to initialize firewall"));
  }

  auto server = std::make_shared<brumeladm::Server>(cfg.Brumel.AdminPort, brumelManager_->GetSecret(), logger_,
                                                    brumeladm::BusPublisher(eventBus_, logger_),
                                                    brumeladm::CommandTimeoutFrom(cfg.Brumel.Params));
  // Only the engine this process started (or its children) may use the
  // admin channel, whoever else can reach the loopback port.
  brumel::Manager* engine = brumelManager_.get();
  server->SetPeerCheck([engine](int fd) -> Result<void> {
    // The pid is asked for at each check, not stored, so a restarted engine is recognised under
    // its new pid. Zero means no engine is running, and the peer is refused. The captured pointer
    // stays valid because brumelManager_ is declared before brumeladmSrv_ and is therefore
    // destroyed after the service drops the server.
    pid_t pid = engine->Pid();
    if (pid == 0) return fail("the engine is not running");
    return brumeladm::CheckPeerInProcessTree(fd, pid);
  });
  brumeladmSrv_ = std::move(server);

  certMonitor_ = newCertificateMonitor(logger_, eventBus_);

  if (cfg.Cluster.Discovery && cfg.Cluster.Discovery->Enabled) {
    auto d = discovery::New(ctx, logger_, discovery::OptionsFromConfig(cfg), path_join(workDir_, "nodes"));
    if (!d) return fail(wrap(d.error(), "initialize peer discovery"));
    discovery_ = std::move(*d);
  }

  auto tokens = ecrtoken::Manager::New(logger_, path_join(workDir_, "ecr"));
  if (!tokens) return fail(wrap(tokens.error(), "initialize ECR tokens"));
  ecrTokens_ = std::move(*tokens);
  return ok();
}

Status Service::Run(std::stop_token ctx) {
  config::Config cfg = confManager_.GetConfig();
  if (auto st = PrepareWorkDir(); !st) return fail(wrap(st.error(), "failed to prepare work directory"));
  if (auto st = ConfigureComponents(ctx); !st) return fail(wrap(st.error(), "failed to configure components"));

  // Subscribed before any task runs: once the engine answers, a SIGHUP must
  // reach the reload, not end the process by the signal's default.
  std::shared_ptr<SignalPipe> sighup;
  // If the pipe cannot be opened, sighup stays null and the config task receives it that way.
  if (auto pipe = SignalPipe::open(SIGHUP)) sighup = std::move(*pipe);
  // The firewall's own, for the same reason: its daemon subscribes only once
  // its task runs, after READY=1.
  std::shared_ptr<firewallSIGHUP> firewallReloader;
  if (firewall_) firewallReloader = std::make_shared<firewallSIGHUP>(firewall_);

  // Declared outside the block so that it survives the group, which is destroyed before
  // stopSequence runs.
  Status result;
  {
    TaskGroup group(ctx);

    if (metricsManager_) {
      group.go("metrics", [this](std::stop_token stop) -> Status {
        metricsManager_->Run(stop, std::chrono::seconds(10),
                             [this](const Error& e) { logger_.error("metrics recording failed", {{"error", e}}); });
        return ok();
      });
    }

    if (!cfg.ACME.Domains.empty() && acmeManager_) {
      group.go("acme", [this](std::stop_token stop) { return acmeManager_->Maintain(stop); });
    }
    group.go("brumeladm", [this](std::stop_token stop) { return brumeladmSrv_->Run(stop); });
    group.go("certificate-monitor", [this, cfg](std::stop_token stop) -> Status {
      // Watching needs HTTPS configured and no ACME domains, both judged by the launch
      // configuration; the paths come from the current one. With a domain set, or with no paths
      // found, the task idles until stop instead of returning.
      if (cfg.ACME.Domains.empty() && !cfg.Brumel.HTTPS.empty()) {
        auto paths = collectCertificatePaths();
        if (!paths.empty()) return certMonitor_->Start(stop, paths);
      }
      waitForStop(stop);
      return ok();
    });
    group.go("events", [this](std::stop_token stop) { return handleEvents(stop); });
    // A mirror that cannot listen stops the whole service.
    if (mirrorer_) {
      group.go("tarrow", [this](std::stop_token stop) { return mirrorer_->Run(stop); });
    }
    if (firewall_) {
      group.go("firewall", [this, firewallReloader](std::stop_token stop) {
        return runFirewall(stop, firewall_, firewallReloader);
      });
    }
    group.go("brumel", [this, cfg](std::stop_token stop) -> Status {
      // Arguments come from the launch copy of the configuration, so a later reload does not
      // change them here.
      auto args = brumel::BuildArgs(cfg.Brumel, workDir_, brumelManager_->GetRovariRir(),
                                    storageManager_->GetBrumelStorageArgs());
      return brumelManager_->Start(stop, cfg.Brumel.Path, args, brumel::ShutdownDelayFrom(cfg.Brumel.Params));
    });

    config::Manager* mgr = &confManager_;
    std::stop_token groupToken = group.token();
    // Installed before the config task starts, so the first reload already finds it. It carries
    // the group's token rather than ctx, so a reload under way is also told to stop when the group
    // ends because another task failed.
    mgr->SetApplyHook([this, groupToken](const config::Config& next) { return applyReload(groupToken, next); });
    // The reload loop logs its own failures and never ends the group.
    group.go("config", [mgr, sighup](std::stop_token stop) -> Status {
      (void)mgr->Run(stop, sighup);
      return ok();
    });

    if (discovery_) {
      group.go("discovery", [this](std::stop_token stop) -> Status {
        discovery_->Maintain(stop);
        return ok();
      });
    }
    group.go("ecr-tokens", [this, mgr](std::stop_token stop) -> Status {
      // The callback fetches the configuration whenever it is called, so changed token settings
      // arrive without restarting the task.
      ecrTokens_->Run(stop, [mgr] { return ecrtoken::TokenConfigFrom(mgr->GetConfig()); });
      return ok();
    });

    (void)notifyServiceManager("READY=1");

    result = group.wait();
    // A hook that outlives the group would send admin commands into a
    // stopped channel.
    mgr->SetApplyHook(nullptr);
  }
  // Runs after a clean stop and after a task failure alike, once no task uses the components any
  // more.
  stopSequence();
  // Cancellation is how a requested stop surfaces, so it counts as success; any other error goes
  // to the caller unchanged.
  if (!result && is(result.error(), kCanceled)) return ok();
  return result;
}

// Failures are logged and not returned, so one component that fails to close neither keeps the
// next from closing nor replaces the result of Run.
void Service::stopSequence() {
  (void)notifyServiceManager("STOPPING=1");
  if (metricsManager_) {
    if (auto st = metricsManager_->Shutdown(); !st) {
      logger_.error("failed to shutdown metrics system", {{"error", st.error()}});
    }
  }
  if (acmeManager_) {
    // Starts from a background context because the token given to Run may already be stopped,
    // which would leave the server no time to finish; five seconds bound the wait.
    if (auto st = acmeManager_->Shutdown(acme::Context::Background().WithTimeout(std::chrono::seconds(5))); !st) {
      logger_.error("failed to shutdown ACME HTTP server", {{"error", st.error()}});
    }
  }
  if (certMonitor_ && certMonitor_->HasWatcher()) {
    if (auto st = certMonitor_->Close(); !st) {
      logger_.error("failed to stop certificate monitor", {{"error", st.error()}});
    }
  }
}

}  // namespace harbell::service
