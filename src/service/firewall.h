// The embedded package firewall: the firewall section of the program's
// configuration turned into the firewall's own, with its proxy and admin
// API on loopback by default and its reload webhook aimed at the engine's
// purge path; the ecosystem handlers; and the service's SIGHUP handling for
// the firewall's daemon (logs reopened, rulesets reloaded).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "sentrel/daemon/daemon.h"
#include "sentrel/firewall/config/config.h"
#include "sentrel/fwotel/fwotel.h"
#include "src/config/config.h"

namespace harbell::sentrel::firewall {
class Firewall;
}

namespace harbell::service {

// A registry enables the firewall and no remote firewall is named.
bool wantsEmbeddedFirewall(const config::Config& cfg);

// The directory harbell works in: harbell.work_dir, or brumel-harbell under
// $TMPDIR (else /tmp) when that is empty.
std::string harbellWorkDir(const config::Config& cfg);

// The firewall section with the embedded deployment's settings: work_dir
// "firewall" and the audit log "firewall-audit.log" under harbell's work
// directory, proxy on 127.0.0.1 and admin API on 127.0.0.1:6090 unless
// configured, deployment "integrated", and, with an HTTP listener, the
// webhook that purges the engine's cached manifests.
sentrel::firewall::FirewallConfig embeddedFirewallConfig(const config::Config& cfg);

// "http://<host>[:port]/purgez" for the engine's HTTP listener, reached
// from an address the engine's purge list allows: a wildcard listener is
// reached on loopback of its family, an IPv6 address in brackets.
std::string purgeWebhookURL(const config::HTTPConfig& listener);

// The registries that enable the firewall, one entry per remote: the only
// registry names and upstream origins the embedded firewall forwards to.
std::vector<sentrel::firewall::RegistryConfig> firewallRegistries(const config::Config& cfg);

// Applies a reloaded configuration to the embedded firewall: its section
// live (or refused, "firewall.Reconfigure: ..."), then the registries it
// serves.
Status reconfigureFirewall(std::stop_token stop, sentrel::firewall::Firewall& fw, const config::Config& next);

sentrel::fwotel::Config firewallOTelConfig(const config::OTelConfig& otel);

// Builds the firewall with every ecosystem handler and installs the
// resolvers that need its instruments. Null (the firewall has logged why)
// when it cannot be built.
std::shared_ptr<sentrel::firewall::Firewall> initFirewall(const config::Config& cfg, const log::Logger& logger);

// SIGHUP for the firewall's daemon: reopens its logs, then reloads its
// rulesets; signals that arrive during one handling are handled next, once.
// It subscribes when made, and the service makes it before it says READY=1:
// the firewall's daemon subscribes only once its task runs, and a SIGHUP sent
// in between must not miss the firewall. Should that subscription fail, the
// daemon's is used.
class firewallSIGHUP : public sentrel::daemon::Reloader {
 public:
  explicit firewallSIGHUP(std::shared_ptr<sentrel::firewall::Firewall> fw);
  Status Run(std::stop_token stop, SignalPipe& sighup) override;

 private:
  std::shared_ptr<sentrel::firewall::Firewall> fw_;
  std::unique_ptr<SignalPipe> own_;
};

// Runs the firewall's daemon with the service's SIGHUP handling until stop.
Status runFirewall(std::stop_token stop, std::shared_ptr<sentrel::firewall::Firewall> fw,
                   std::shared_ptr<firewallSIGHUP> reloader);

}  // namespace harbell::service
