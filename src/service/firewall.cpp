/*
 * Derives the embedded package firewall's settings from the program's configuration, builds the
 * firewall and runs its daemon. initFirewall and reconfigureFirewall take the settings and the
 * registry list from the same two functions, so a start and a reload follow the same rules.
 * Telemetry settings are passed only when the firewall is built. The firewall that initFirewall
 * returns is shared with a firewallSIGHUP, and both are then handed to runFirewall, which blocks
 * until the daemon ends.
 */
#include "src/service/firewall.h"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "sentrel/ecosystem/handlers.h"
#include "sentrel/firewall/firewall.h"
#include "base/files.h"
#include "base/signal_pipe.h"

namespace harbell::service {

// A remote firewall wins over the registries' own switches: once one is named, no registry can
// bring up the embedded one.
bool wantsEmbeddedFirewall(const config::Config& cfg) {
  if (cfg.Firewall.IsRemote()) return false;
  const auto& regs = cfg.VirtualRegistry.Registries;
  return std::any_of(regs.begin(), regs.end(), [](const config::RegistryConfig& r) { return r.EnableFirewall; });
}

std::string purgeWebhookURL(const config::HTTPConfig& listener) {
  std::string host = listener.Address;
  // inet_pton does not accept brackets, so they are taken off before the test and put back for the
  // URL.
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6{};
  if (host.empty() || host == "0.0.0.0") {
    host = "127.0.0.1";
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // A wildcard listener of this family is reached on its loopback
    // address; any other IPv6 literal needs brackets in a URL.
    host = IN6_IS_ADDR_UNSPECIFIED(&v6) ? "[::1]" : "[" + host + "]";
  }
  std::string url = "http://" + host;
  if (listener.Port > 0) url += ":" + std::to_string(listener.Port);
  return url + "/purgez";
}

std::string harbellWorkDir(const config::Config& cfg) {
  if (!cfg.Harbell.WorkDir.empty()) return cfg.Harbell.WorkDir;
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise the directory would not be placed
  // under a temporary one.
  return path_join(tmp != nullptr && *tmp != 0 ? tmp : "/tmp", "brumel-harbell");
}

sentrel::firewall::FirewallConfig embeddedFirewallConfig(const config::Config& cfg) {
  sentrel::firewall::FirewallConfig fc = cfg.Firewall.Engine;
  // What the firewall keeps lives with the rest of harbell's state, where
  // harbell may write, and its audit log beside it rather than mixed into
  // standard output with the process log.
  if (fc.WorkDir.empty()) fc.WorkDir = path_join(harbellWorkDir(cfg), "firewall");
  if (fc.AuditLogOutput.empty()) fc.AuditLogOutput = path_join(harbellWorkDir(cfg), "firewall-audit.log");
  if (fc.Address.empty()) fc.Address = "127.0.0.1";
  if (fc.APIAddress.empty()) fc.APIAddress = "127.0.0.1:6090";
  // Set whatever the section says, unlike the defaults above, which fill only empty fields. The
  // webhook is likewise overwritten when there is an HTTP listener, and only the first listener is
  // used; without one it stays as configured.
  fc.Deployment = "integrated";
  if (!cfg.Brumel.HTTP.empty()) {
    fc.Webhook.URL = purgeWebhookURL(cfg.Brumel.HTTP.front());
    fc.Webhook.Method = "PURGE";
    fc.Webhook.Headers = {{"Cache-Tags", "resource_manifest"}};
  }
  return fc;
}

// A registry with two remotes yields two entries of the same name, and one without remotes yields
// none.
std::vector<sentrel::firewall::RegistryConfig> firewallRegistries(const config::Config& cfg) {
  std::vector<sentrel::firewall::RegistryConfig> out;
  for (const auto& r : cfg.VirtualRegistry.Registries) {
    if (!r.EnableFirewall) continue;
    for (const auto& remote : r.Remotes) {
      sentrel::firewall::RegistryConfig fr;
      fr.Name = r.Name;
      fr.RemoteURL = remote.URL;
      out.push_back(std::move(fr));
    }
  }
  return out;
}

Status reconfigureFirewall(std::stop_token stop, sentrel::firewall::Firewall& fw, const config::Config& next) {
  // The registries are replaced only after the new settings were accepted, so a refused reload
  // leaves the old list in place.
  if (auto st = fw.Reconfigure(stop, embeddedFirewallConfig(next)); !st)
    return fail(wrap(st.error(), "firewall.Reconfigure"));
  fw.SetIntegratedRegistries(firewallRegistries(next));
  return ok();
}

// Copied field by field between two separate types: a setting added to both still has to be added
// here, or the firewall keeps its own default for it.
sentrel::fwotel::Config firewallOTelConfig(const config::OTelConfig& o) {
  sentrel::fwotel::Config c;
  c.ServiceName = o.ServiceName;
  c.Endpoint = o.Endpoint;
  c.Metrics.Enabled = o.Metrics.Enabled;
  c.Metrics.Exporter = o.Metrics.Exporter;
  c.Metrics.Endpoint = o.Metrics.Endpoint;
  c.Metrics.Protocol = o.Metrics.Protocol;
  c.Metrics.ExportInterval = static_cast<int>(o.Metrics.ExportInterval);
  c.Metrics.PrometheusHost = o.Metrics.PrometheusHost;
  c.Metrics.PrometheusPort = o.Metrics.PrometheusPort;
  c.Tracing.Enabled = o.Tracing.Enabled;
  c.Tracing.Endpoint = o.Tracing.Endpoint;
  c.Tracing.Protocol = o.Tracing.Protocol;
  c.Tracing.ExportInterval = static_cast<int>(o.Tracing.ExportInterval);
  c.Tracing.Sampler = o.Tracing.Sampler;
  c.Tracing.SamplerArg = o.Tracing.SamplerArg;
  c.Logs.Enabled = o.Logs.Enabled;
  c.Logs.Endpoint = o.Logs.Endpoint;
  c.Logs.Protocol = o.Logs.Protocol;
  c.Logs.ExportInterval = static_cast<int>(o.Logs.ExportInterval);
  return c;
}

std::shared_ptr<sentrel::firewall::Firewall> initFirewall(const config::Config& cfg, const log::Logger& logger) {
  sentrel::ecosystem::HandlerTable handlers = sentrel::ecosystem::DefaultHandlers();
  sentrel::firewall::FirewallConfig fc = embeddedFirewallConfig(cfg);
  // The handlers are copied into the table and not moved, because InstallResolvers below needs
  // them again.
  sentrel::firewall::TransformerMap table(handlers.begin(), handlers.end());
  auto fw = sentrel::firewall::New(fc, firewallOTelConfig(cfg.OTel), std::move(table), "",
                                   {sentrel::firewall::WithProcessLog(logger),
                                    sentrel::firewall::WithConfigKeyPrefix("firewall.")});
  if (!fw) return nullptr;
  logger.info("the firewall's audit log", {{"audit_log_output", fc.AuditLogOutput}});
  fw->SetIntegratedRegistries(firewallRegistries(cfg));
  // The resolvers count into the firewall's instruments, so they are made
  // once it exists; no request reaches it before its daemon runs.
  sentrel::ecosystem::InstallResolvers(handlers, fc, &logger, fw->Metrics);
  return fw;
}

// fw must not be null, as it is used here when the subscription fails and on each signal in Run.
firewallSIGHUP::firewallSIGHUP(std::shared_ptr<sentrel::firewall::Firewall> fw) : fw_(std::move(fw)) {
  auto pipe = SignalPipe::open(SIGHUP);
  if (pipe) {
    own_ = std::move(*pipe);
  } else {
    fw_->Logger().warn("the firewall takes SIGHUP only once it runs", {{"error", pipe.error()}});
  }
}

Status firewallSIGHUP::Run(std::stop_token stop, SignalPipe& daemonPipe) {
  // daemonPipe serves only as the fallback; with a pipe of its own, Run also finds a SIGHUP that
  // came before the daemon's task started.
  SignalPipe& sighup = own_ ? *own_ : daemonPipe;
  // wait returning false ends the loop, and that is a normal end. A failed ruleset reload is only
  // logged, so the next SIGHUP can try again.
  while (sighup.wait(stop)) {
    fw_->ReopenLogs();
    if (auto st = fw_->ReloadRules(stop); !st)
      fw_->Logger().error("failed to reload the firewall rulesets", {{"error", st.error()}});
  }
  return ok();
}

Status runFirewall(std::stop_token stop, std::shared_ptr<sentrel::firewall::Firewall> fw,
                   std::shared_ptr<firewallSIGHUP> reloader) {
  auto d = sentrel::daemon::New(std::move(fw), {sentrel::daemon::WithReloader(std::move(reloader))});
  return d->Run(stop);
}

}  // namespace harbell::service
