// The engine's run-time parameters: the configured ones are sent before each
// worker start, a reload sends the difference live (with an undo log for a
// reload that a later step refuses), and the engine's compiler command is
// extended once per connect. Also the reload apply hook built on them.
//
// Thread safety: EngineParams holds no state of its own; its commands go
// through the admin channel, which carries them one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "src/brumeladm/interface.h"
#include "src/config/config.h"

namespace harbell::config {
class Manager;
}

namespace harbell::service {

// One parameter as it is sent: the engine's name and the value text.
struct paramSetting {
  std::string name;
  std::string value;
  bool operator==(const paramSetting&) const = default;
};

// Puts back what one live change sent; does nothing when nothing was sent.
using UndoFn = std::function<void()>;

// One value in the form the engine reads: bool "on"/"off", integers in
// decimal, floats as the shortest plain decimal that reads back the same,
// text unchanged.
std::string paramValueString(bool v);
std::string paramValueString(int64_t v);
std::string paramValueString(double v);
std::string paramValueString(const std::string& v);

// A value as one argument of an admin command line: unchanged when the
// engine's line reader keeps it whole, else in double quotes with escapes.
std::string adminArgument(std::string_view value);

// The memory limit of the process's control group in bytes (0 when none or
// unreadable).
int64_t memoryLimit(const log::Logger& logger);

class EngineParams {
 public:
  // memLimit replaces the control-group reading (tests); empty reads it.
  EngineParams(brumeladm::BrumeladmInterface* adm, log::Logger logger, std::function<int64_t()> memLimit = {});

  // The parameters the files gave (the defaults count as given), thread pool
  // bounds first, then in key order. reuseport, numa_aware and tls_ocsp_auto
  // travel only on the engine's command line and are left out.
  Result<std::vector<paramSetting>> paramSettings(const config::ParamsConfig& params, int64_t limit) const;

  // Sends the configured parameters unless the worker already runs; reads
  // the configuration under the manager's commit lock so that no reload
  // interleaves. The caller records success (paramsConfigured).
  Status prepareChildParams(config::Manager& manager, bool childRunning) const;
  Status setBrumelParams(const config::ParamsConfig& params) const;

  // Sends the difference between running and next. connected: the admin
  // channel is up; configured: parameters were set for a worker start.
  Result<UndoFn> applyBrumelParams(const config::ParamsConfig& running, const config::ParamsConfig& next,
                                   bool connected, bool configured) const;
  // Flag lists are reset before they are set, so the value replaces them.
  Status setParam(const std::string& name, const std::string& value) const;

  // Extends the engine's default gcc command; failures are only logged.
  void setCCCommand() const;
  // (value, default) of one parameter.
  Result<std::pair<std::string, std::string>> showParam(const std::string& name) const;

  int64_t memoryLimit() const;

 private:
  brumeladm::BrumeladmInterface* adm_;
  log::Logger logger_;
  std::function<int64_t()> memLimit_;
};

// Reconfigures the embedded firewall with the next configuration; empty when
// none runs.
using FirewallReconfigure = std::function<Status(std::stop_token, const config::Config&)>;

// What the apply hook needs to know of the service.
struct ReloadContext {
  bool firewallBuilt = false;     // an embedded firewall was built at launch
  bool acmeBuilt = false;         // an ACME manager was built at launch
  bool admConnected = false;      // the admin channel is up
  bool paramsConfigured = false;  // parameters were set for a worker start
  FirewallReconfigure reconfigureFirewall;
};

// Refuses a reload that would switch on a component not started at launch.
Status refuseUnstarted(const config::Config& next, bool firewallBuilt, bool acmeBuilt);

// The reload apply hook: the refusals above, the live parameter change, then
// the firewall, undoing the parameters when the firewall refuses.
Status applyReloadWith(const EngineParams& params, std::stop_token ctx, const config::Config& running,
                       const config::Config& next, const ReloadContext& rc);

}  // namespace harbell::service
