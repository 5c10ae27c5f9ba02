// The service's entry points into the engine parameters, the reload apply
// hook and the TLS certificates: each binds the service's state (admin
// channel, configuration, work directory, ACME manager, flags under mu_) to
// the components that do the work.
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "src/acme/manager.h"
#include "src/config/manager.h"
#include "src/service/params.h"
#include "src/service/service.h"

#include "sentrel/firewall/firewall.h"
#include "src/service/firewall.h"
#include "src/service/tls.h"

namespace harbell::service {

namespace {

EngineParams engineParams(brumeladm::BrumeladmInterface* adm, const log::Logger& logger) {
  return EngineParams(adm, logger, [l = logger] { return memoryLimit(l); });
}

}  // namespace

CertificateLoader Service::certificateLoader() {
  std::function<AcmePaths()> acmePaths;
  if (acmeManager_) {
    acme::Manager* m = acmeManager_.get();
    acmePaths = [m] {
      acme::Manager::Paths p = m->GetAllCertificatePaths();
      return AcmePaths{std::move(p.paths), std::move(p.status)};
    };
  }
  return CertificateLoader(CertificateLoader::Deps{brumeladmSrv_.get(), logger_, workDir_, std::move(acmePaths),
                                                   [this] { count(&Counters::TLSReloads); }});
}

Status Service::applyReload(std::stop_token ctx, const config::Config& next) {
  ReloadContext rc;
  rc.acmeBuilt = acmeManager_ != nullptr;
  {
    std::shared_lock lock(mu_);
    rc.admConnected = brumelAdmConnected_;
    rc.paramsConfigured = paramsConfigured_;
  }
  rc.firewallBuilt = firewall_ != nullptr;
  if (firewall_) {
    // Called on every reload: the firewall finds what changed itself, and
    // refuses what it cannot change live.
    rc.reconfigureFirewall = [fw = firewall_](std::stop_token stop, const config::Config& next) {
      return reconfigureFirewall(stop, *fw, next);
    };
  }
  return applyReloadWith(engineParams(brumeladmSrv_.get(), logger_), ctx, confManager_.GetConfig(), next, rc);
}

Status Service::prepareChildParams(bool childRunning) {
  HB_TRY(engineParams(brumeladmSrv_.get(), logger_).prepareChildParams(confManager_, childRunning));
  std::unique_lock lock(mu_);
  paramsConfigured_ = true;
  return ok();
}

void Service::setCCCommand() { engineParams(brumeladmSrv_.get(), logger_).setCCCommand(); }

Status Service::GenerateSelfSignedCertificates() {
  return service::GenerateSelfSignedCertificates(confManager_.GetConfig(), workDir_);
}

std::vector<std::string> Service::collectCertificatePaths() {
  return service::collectCertificatePaths(confManager_.GetConfig(), workDir_);
}

Status Service::loadAllCertificatesIntoBrumel() {
  return certificateLoader().loadAllCertificatesIntoBrumel(confManager_.GetConfig());
}

Status Service::loadAcmeCertificatesIntoBrumel() { return certificateLoader().loadAcmeCertificatesIntoBrumel(); }

Status Service::loadUserProvidedCertificatesIntoBrumel() {
  return certificateLoader().loadUserProvidedCertificatesIntoBrumel(confManager_.GetConfig());
}

Status Service::loadSelfSignedCertificatesIntoBrumel() {
  return certificateLoader().loadSelfSignedCertificatesIntoBrumel(confManager_.GetConfig());
}

}  // namespace harbell::service
