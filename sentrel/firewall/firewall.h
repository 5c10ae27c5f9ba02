// The firewall engine: built by New from its configuration section, the
// firewall's telemetry settings and the ecosystem handlers; started once,
// served by the daemon, reconfigured and reloaded while it runs, and closed
// once. It owns the process log, the instruments, the audit log, the proxy
// core with its handlers and serving policies, the ruleset store and syncer
// and the signing-key source.
//
// Threads: New and Start run before anything is served. The accessors read
// fields fixed by New and may be called from any thread; Ready reads the
// serving policies through the proxy's atomic snapshot. Reconfigure,
// ReloadRules and SyncRulesets serialise on the engine's lock; Close runs
// after everything else has ended.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "sentrel/firewall/audit/audit_log.h"
#include "sentrel/firewall/config/config.h"
#include "sentrel/firewall/proxy/metrics.h"
#include "sentrel/firewall/prepared_config.h"
#include "sentrel/firewall/logs/process_log.h"
#include "sentrel/firewall/rulesets/signing_trust.h"
#include "sentrel/firewall/handler/transformer.h"
#include "sentrel/fwotel/fwotel.h"
#include "sentrel/trust/trust.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http_client.h"
#include "base/log.h"

namespace harbell::sentrel::storage {
class Monitor;
}

namespace harbell::sentrel::firewall {

class firewallProxy;
struct builtDefault;
class rulesetReloader;
class RulesetStore;
struct firewallTestAccess;

// Wraps the transports of upstream traffic: proxy for the proxied requests,
// lookups for the publish-time and repository-type look-ups. A wrapper that
// returns null makes New fail.
struct UpstreamTransportWrap {
  std::function<std::shared_ptr<http::RoundTripper>(std::shared_ptr<http::RoundTripper>)> proxy;
  std::function<std::shared_ptr<HttpClient>(std::shared_ptr<HttpClient>)> lookups;
};

// What the options of New set.
struct options {
  std::vector<std::string> configFiles;
  std::shared_ptr<AuditSink> auditSink;
  std::optional<AuditFailurePolicy> auditFailure;
  TrustConfigOption trustConfig;
  bool ownProcess = false;
  std::optional<UpstreamTransportWrap> upstreamTransport;
  std::optional<log::Logger> processLog;
  std::string keyPrefix;
};
using Option = std::function<void(options&)>;

// The configuration files, reported at start.
Option WithConfigFiles(std::vector<std::string> files);
// A caller's own audit output (never closed by the engine) and the policy
// for failed audit writes.
Option WithAuditSink(std::shared_ptr<AuditSink> sink, AuditFailurePolicy onFailure = AuditFailurePolicy::AuditFailOpen);
// Adjusts the signing-key source's settings before it is made.
Option WithTrustConfig(TrustConfigOption fn);
// The engine owns its process whatever its deployment: own telemetry, a
// start-up report, service-manager notices.
Option WithOwnProcess(bool own = true);
Option WithUpstreamTransport(UpstreamTransportWrap wrap);
// The embedding program's log: the engine's process log writes through it
// (filtered by log_level) unless log_output names an output of its own.
Option WithProcessLog(log::Logger logger);
// Where the engine's section sits in the embedding program's configuration
// ("firewall."), so that its errors name the key as the user writes it.
Option WithConfigKeyPrefix(std::string prefix);

class Firewall {
 public:
  ~Firewall();
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  // Prepares the work directory, the boot signing keys and, with remote
  // sources, the caches and the first sync and load; then checks that the
  // proxy can serve. Call once, before serving.
  Status Start(std::stop_token stop);
  // Releases what New opened (telemetry, audit sink, lookups transport, log
  // file). Runs once; later calls do nothing.
  void Close();

  // The proxy serves a default policy.
  bool Ready() const;
  const http::Handler& Handler() const;
  // Empty when api_address is empty.
  const http::Handler& AdminHandler() const;
  const std::string& ListenAddr() const;
  std::string AdminAddr() const;
  const std::string& MetricsAddr() const { return prometheusAddr_; }
  std::string Deployment() const;
  bool OwnsProcess() const;
  // 10 seconds with a storage budget, else 0.
  Duration StorageInterval() const;
  const log::Logger& Logger() const { return logger_; }
  // Measures the ruleset cache and records and evaluates the usage; nothing
  // without a storage budget.
  void RecordStorageUsage(std::stop_token stop = {});
  // Reopens the audit log file and the process log file (SIGHUP).
  void ReopenLogs();
  // The registries (name and remote URL) an embedding host serves through
  // this firewall: integrated requests naming another registry or remote
  // are refused. Call before serving and whenever the host's registries
  // change.
  void SetIntegratedRegistries(const std::vector<RegistryConfig>& registries);

  // Applies a new section live, or refuses it whole: restart-only fields
  // and changed remote sources give a RestartRequiredError (see
  // reconfigure.h). Sends the reload webhook when what clients are served
  // changed.
  Status Reconfigure(std::stop_token stop, FirewallConfig cfg);
  // Rebuilds the rulesets without syncing; publishes only what changed.
  Status ReloadRules(std::stop_token stop);
  // Syncs the due remote sources and reloads when one changed.
  Status SyncRulesets(std::stop_token stop);
  // The wait before the next poll and whether any source is polled.
  std::pair<Duration, bool> NextSync() const;

  std::shared_ptr<const Material> Trust() const;
  Duration NextTrustRefresh() const;
  Status RefreshTrust(std::stop_token stop);

  // The effective configuration (defaults applied).
  FirewallConfig config() const;
  // The store whose rules serve; none before the first load.
  std::shared_ptr<const RulesetStore> rulesets() const;
  firewallProxy& proxy() const { return *proxy_; }

  // The engine's instruments; read by the embedding service.
  std::shared_ptr<const firewall::Metrics> Metrics;

 private:
  friend std::shared_ptr<Firewall> New(FirewallConfig, const fwotel::Config&, TransformerMap, std::string,
                                       std::vector<Option>);
  Firewall() = default;

  Status openLog(FirewallConfig& cfg, const fwotel::Config& otel, const std::string& version, const options& o);
  void logStartup(const FirewallConfig& cfg, const fwotel::Config& otel, const std::string& version,
                  const options& o) const;
  void warnUnexportedTelemetry(const FirewallConfig& cfg, const fwotel::Config& otel) const;
  Status initCore(preparedConfig& pc, const fwotel::Config& otel, const std::string& version, const options& o);
  void setLogLevel(const std::string& name);
  Result<bool> reconfigure(std::stop_token stop, FirewallConfig cfg);

  // The core.
  std::unique_ptr<firewallProxy> proxy_;
  log::Logger logger_ = log::default_logger();
  std::shared_ptr<LogSink> logSink_;
  std::shared_ptr<levelVar> logLevel_;
  std::shared_ptr<AuditLogger> auditLogger_;
  std::shared_ptr<AuditSink> auditSink_;
  FirewallConfig cfg_;  // guarded by mu_
  bool ownProcess_ = false;
  std::string keyPrefix_;
  TransformerMap transformers_;
  std::shared_ptr<storage::Monitor> storageMonitor_;
  std::unique_ptr<signingTrust> trust_;
  std::function<Status()> telemetryShutdown_;
  std::string prometheusAddr_;
  std::function<void()> unsetLookups_;
  mutable std::mutex mu_;
  bool closed_ = false;
  // Tests put a failing policy build in place of the proxy's; empty in
  // service.
  std::function<Result<builtDefault>(const model::Policy&, const RulesetStore*)> rebuildPolicy_;
  friend struct firewallTestAccess;

  // The rulesets: the syncer of the remote sources (inside the reloader),
  // the local paths and the current store.
  std::unique_ptr<rulesetReloader> ruleset_;
};

// Builds the engine. Returns null on failure, which it has logged (or
// printed on standard error when no logger exists yet: "error: creating the
// logger: ..."); the host reports "failed to initialize firewall".
std::shared_ptr<Firewall> New(FirewallConfig cfg, const fwotel::Config& otel, TransformerMap handlers,
                              std::string version, std::vector<Option> opts = {});

}  // namespace harbell::sentrel::firewall
