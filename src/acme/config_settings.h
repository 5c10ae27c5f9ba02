// The acme section as the ACME manager reads it. Header only, so that the
// ACME library itself stays free of the configuration record.
#pragma once

#include <string>

#include "src/acme/manager.h"
#include "src/config/sections.h"

namespace harbell::acme {

// workDir is the service's work directory (harbell.work_dir may be empty
// and then means the default one).
inline Settings SettingsFrom(const config::ACMEConfig& c, const std::string& workDir) {
  Settings s;
  s.Domains = c.Domains;
  s.Email = c.Email;
  s.CAServer = c.CAServer;
  s.Port = c.Port;
  s.RenewBeforeDays = static_cast<int>(c.RenewBeforeDays);
  s.FetchTimeoutSec = static_cast<double>(c.FetchTimeoutSec);
  s.WorkDir = workDir;
  return s;
}

}  // namespace harbell::acme
