// The engine's command-line inputs read from the brumel section. Header-only
// so that harbell_brumel itself does not depend on the configuration library.
#pragma once

#include <chrono>

#include "base/format.h"
#include "src/brumel/brumel.h"
#include "src/config/brumel_config.h"

namespace harbell::brumel {

inline ArgsOptions ArgsOptionsFrom(const config::BrumelConfig& b) {
  ArgsOptions o;
  o.admin_port = b.AdminPort;
  for (const auto& h : b.HTTP) o.http.push_back({h.Address, h.Port});
  for (const auto& h : b.HTTPS) o.https.push_back({h.Address, h.Port});
  o.reuseport = b.Params.Reuseport;
  o.numa_aware = b.Params.NUMAAware;
  o.tls_ocsp_auto = b.Params.TLSOCSPAuto;
  return o;
}

// shutdown_delay seconds, truncated to whole nanoseconds (validation bounds
// the value; the clamp keeps an unvalidated record from overflowing).
inline Duration ShutdownDelayFrom(const config::ParamsConfig& p) {
  return clamped_seconds(p.ShutdownDelay);
}

inline std::vector<std::string> BuildArgs(const config::BrumelConfig& b, const std::string& workDir,
                                          const std::string& rovariRir, const std::vector<std::string>& storageArgs) {
  return BuildArgs(ArgsOptionsFrom(b), workDir, rovariRir, storageArgs);
}

}  // namespace harbell::brumel
