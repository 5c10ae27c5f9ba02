// Engine parameters, the reload apply hook and TLS certificates: the
// service calls these at the points where they belong. Until the parameter
// and certificate code of the service lands they do the least that is true:
// no parameter is set, no certificate is made or loaded, and the loaders
// say so instead of reporting success. Replace this file's functions, not
// their call sites.
#include "src/config/manager.h"
#include "src/service/service.h"

namespace harbell::service {

Status Service::applyReload(std::stop_token, const config::Config&) {
  // Nothing of the new configuration is pushed to the engine before the
  // commit: parameters are not set at run time yet.
  return ok();
}

Status Service::prepareChildParams(bool) {
  // The engine keeps its own parameter defaults; brumel.params is not sent.
  return ok();
}

void Service::setCCCommand() {
  // The compiler command stays as the engine has it.
}

Status Service::GenerateSelfSignedCertificates() {
  // No self-signed certificate is generated yet.
  return ok();
}

std::vector<std::string> Service::collectCertificatePaths() { return {}; }

Status Service::loadAllCertificatesIntoBrumel() {
  return fail("loading TLS certificates into the engine is not available yet");
}

Status Service::loadAcmeCertificatesIntoBrumel() {
  return fail("loading ACME certificates into the engine is not available yet");
}

Status Service::loadUserProvidedCertificatesIntoBrumel() {
  return fail("loading user-provided certificates into the engine is not available yet");
}

Status Service::loadSelfSignedCertificatesIntoBrumel() {
  return fail("self-signed certificates are not generated yet");
}

}  // namespace harbell::service
