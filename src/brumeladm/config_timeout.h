// The admin command time limit the configuration asks for. Header-only so
// that harbell_brumeladm does not depend on the configuration library.
#pragma once

#include <chrono>

#include "base/format.h"
#include "src/config/params_config.h"

namespace harbell::brumeladm {

inline constexpr Duration kDefaultCommandTimeout = std::chrono::seconds(60);

// cli_timeout seconds when the files set it, else 60 seconds.
inline Duration CommandTimeoutFrom(const config::ParamsConfig& p) {
  if (p.SetFields.count("cli_timeout") == 0) return kDefaultCommandTimeout;
  return clamped_seconds(p.CLITimeout);
}

// startup_timeout seconds when the files set it, else 600 seconds.
inline Duration StartupTimeoutFrom(const config::ParamsConfig& p) {
  if (p.SetFields.count("startup_timeout") == 0) return std::chrono::seconds(600);
  return clamped_seconds(p.StartupTimeout);
}

}  // namespace harbell::brumeladm
