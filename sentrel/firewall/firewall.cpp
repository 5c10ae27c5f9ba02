/*
 * Assembles a firewall from its configuration and runs it until it is closed. New opens the log
 * first, so later failures can be reported, then validates the configuration and prepares keys,
 * trust and ruleset fetchers before initCore builds telemetry, audit log, upstream transport and
 * proxy. The ruleset reloader comes last and publishes into the proxy through hooks. With local
 * rulesets only, New loads them itself; with remote ones that is left to the reloader, which Start
 * sets going. The mutex mu_ is shared with the reloader, and Close releases what was built,
 * however far New got.
 */
#include "sentrel/firewall/firewall.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "otel/sdk/metrics_sdk.h"
#include "otel/sdk/resource.h"
#include "sentrel/configreport/configreport.h"
#include "sentrel/firewall/proxy/firewall_proxy.h"
#include "sentrel/firewall/logs/identity.h"
#include "sentrel/firewall/proxy/proxy_request.h"
#include "sentrel/firewall/config/registry_router.h"
#include "sentrel/firewall/rulesets/reload.h"
#include "sentrel/firewall/core/ruleset_store.h"
#include "sentrel/firewall/rulesets/syncer.h"
#include "sentrel/firewall/handler/upstream.h"
#include "sentrel/storage/storage.h"
#include "sentrel/upstreamhttp/upstreamhttp.h"
#include "base/files.h"
#include "base/format.h"
#include "base/telemetry/telemetry.h"

namespace harbell::sentrel::firewall {
namespace {

constexpr auto kStorageInterval = std::chrono::seconds(10);

// The engine's own telemetry is set up only when it owns its process.
bool ownsProcess(const options& o, const FirewallConfig& cfg) { return o.ownProcess || cfg.Deployment != "integrated"; }

// Turns a flat key, value, key, value list into attributes. A last key without a value is dropped:
// {"a", "1", "b"} gives only a=1. Writing the bound as i + 1 also keeps an empty list from
// wrapping below zero.
log::Attrs lineAttrs(const std::vector<std::string>& line) {
  log::Attrs attrs;
  for (size_t i = 0; i + 1 < line.size(); i += 2) attrs.push_back({line[i], line[i + 1]});
  return attrs;
}

}  // namespace

// Like the options below, this keeps its own copy of the argument and copies it again when
// applied, so one Option can be used for several firewalls.
Option WithConfigFiles(std::vector<std::string> files) {
  return [files = std::move(files)](options& o) { o.configFiles = files; };
}
Option WithAuditSink(std::shared_ptr<AuditSink> sink, AuditFailurePolicy onFailure) {
  return [sink = std::move(sink), onFailure](options& o) {
    o.auditSink = sink;
    o.auditFailure = onFailure;
  };
}
Option WithTrustConfig(TrustConfigOption fn) {
  return [fn = std::move(fn)](options& o) { o.trustConfig = fn; };
}
// True makes even an integrated deployment set up its own telemetry and log its start. False does
// not switch that off for other deployments, because ownsProcess joins the two conditions with
// "or".
Option WithOwnProcess(bool own) {
  return [own](options& o) { o.ownProcess = own; };
}
// Both functions of the wrap must be set and return something non-null, otherwise initCore fails.
// One wraps the proxy's upstream transport, the other the client used for look-ups.
Option WithUpstreamTransport(UpstreamTransportWrap wrap) {
  return [wrap = std::move(wrap)](options& o) { o.upstreamTransport = wrap; };
}
// Used only while log_output is empty; a configured output takes precedence over the embedder's
// logger.
Option WithProcessLog(log::Logger logger) {
  return [logger = std::move(logger)](options& o) { o.processLog = logger; };
}
// Goes in front of key names in error messages, so they match the embedder's own file: with
// "firewall." a bad directory is reported as firewall.work_dir.
Option WithConfigKeyPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](options& o) { o.keyPrefix = prefix; };
}

Firewall::~Firewall() { Close(); }

// Has to run before anything else in New, since every later failure is reported through logger_.
// It also fills the defaults into cfg, which the caller then goes on using. That happens after the
// log is opened, so the test for an empty LogOutput sees the value as it was passed in.
Status Firewall::openLog(FirewallConfig& cfg, const fwotel::Config& otel, const std::string& version,
                         const options& o) {
  logLevel_ = std::make_shared<levelVar>();
  Result<processLog> pl = [&]() -> Result<processLog> {
    HB_ASSIGN_OR_RETURN(log::Level level, parseLogLevel(cfg.LogLevel));
    logLevel_->set(level);
    if (o.processLog && cfg.LogOutput.empty()) {
      // One log for the whole program: the embedder's destination and
      // format, and its reopening on rotation.
      std::vector<std::shared_ptr<log::Handler>> to{o.processLog->handler()};
      // The null sink marks a log that belongs to the embedder: Close and ReopenLogs check
      // logSink_ and leave it alone.
      return processLog{log::Logger(std::make_shared<fanoutHandler>(logLevel_, std::move(to))), nullptr};
    }
    return newLogger(logLevel_, cfg.LogOutput);
  }();
  if (!pl) {
    // There is no logger yet and New returns only a null pointer, so stderr is the one place where
    // the reason can appear.
    fmt::print(stderr, "error: creating the logger: {}log_output: {}\n", o.keyPrefix, pl.error().message());
    std::fflush(stderr);
    return fail(wrap(pl.error(), "creating the logger: " + o.keyPrefix + "log_output"));
  }
  logger_ = pl->logger;
  logSink_ = pl->sink;
  cfg.applyDefaults();
  // Follows applyDefaults so that the reported values, and the Deployment that ownsProcess reads,
  // are the ones in effect.
  if (ownsProcess(o, cfg)) logStartup(cfg, otel, version, o);
  if (!cfg.MetricsAddress.empty()) {
    logger_.warn("metrics_address is deprecated and ignored, configure metrics under otel.metrics instead");
  }
  return ok();
}

// Logs one line that identifies the process, then the settings that configreport::Lines returns
// for the firewall and for otel. Revision and config files are left out when empty.
void Firewall::logStartup(const FirewallConfig& cfg, const fwotel::Config& otel, const std::string& version,
                          const options& o) const {
  log::Attrs attrs{{"version", version}};
  if (auto rev = configreport::Revision(); !rev.empty()) attrs.push_back({"revision", rev});
  attrs.push_back({"pid", static_cast<int64_t>(::getpid())});
  if (!o.configFiles.empty()) attrs.push_back({"config_files", o.configFiles});
  attrs.push_back({"deployment", cfg.Deployment});
  attrs.push_back({"mode", cfg.Mode});
  logger_.info("starting Sentrel", attrs);
  for (const auto& line : configreport::Lines("firewall", DefaultConfig(), cfg)) {
    logger_.info("effective configuration", lineAttrs(line));
  }
  for (const auto& line : configreport::Lines("otel", fwotel::DefaultConfig(), otel)) {
    logger_.info("effective configuration", lineAttrs(line));
  }
}

// These settings are accepted but export nothing, so they only produce warnings and never stop the
// start. A signal counts as having a destination if either its own endpoint or the shared
// otel.endpoint is set.
void Firewall::warnUnexportedTelemetry(const FirewallConfig& cfg, const fwotel::Config& otel) const {
  // An empty exporter is treated as "otlp". Prometheus is exempt from the warning because it is
  // scraped and needs no endpoint.
  const std::string exporter = otel.Metrics.Exporter.empty() ? "otlp" : otel.Metrics.Exporter;
  if (otel.Metrics.Enabled && exporter != "prometheus" && otel.Metrics.Endpoint.empty() && otel.Endpoint.empty()) {
    logger_.warn(
        "metrics are enabled but no OTLP endpoint is configured, so none are exported. Set otel.metrics.endpoint (or "
        "otel.endpoint), or otel.metrics.exporter: prometheus to serve a scrape endpoint, or otel.metrics.enabled: "
        "false to silence this");
  }
  if (otel.Tracing.Enabled && otel.Tracing.Endpoint.empty() && otel.Endpoint.empty()) {
    logger_.warn(
        "tracing is enabled but no OTLP endpoint is configured, so no spans are exported. Set otel.tracing.endpoint "
        "or otel.endpoint");
  }
  // Enabled logs with both endpoints empty count as off, since there is nowhere to send them.
  const bool logsOn = otel.Logs.Enabled && (!otel.Logs.Endpoint.empty() || !otel.Endpoint.empty());
  if (cfg.AuditLogOutput == "otel" && !logsOn) {
    logger_.warn(
        "audit_log_output is \"otel\" but otel.logs is not enabled, so audit entries are not exported. Set "
        "otel.logs.enabled and an endpoint");
  }
  if (cfg.LogOutput == "otel" && !logsOn) {
    logger_.warn(
        "log_output is \"otel\" but otel.logs is not enabled, so process logs are written to stderr only, not "
        "exported. Set otel.logs.enabled and an endpoint");
  }
}

// The order matters: the meter provider is installed before the meter is taken from it, the
// metrics exist before the audit logger and the proxy that receive them, and the transport is
// wrapped before it goes into the proxy's configuration. Reads cfg_, so New must have stored it.
// On failure the members built so far stay in place for New's call to Close.
Status Firewall::initCore(preparedConfig& pc, const fwotel::Config& otel, const std::string& version,
                          const options& o) {
  const FirewallConfig& cfg = cfg_;
  // Stays null when no storage size is declared; StorageInterval then returns zero and
  // RecordStorageUsage does nothing.
  if (pc.storageDeclared > 0) storageMonitor_ = storage::Monitor::New(cfg.Storage.Path, pc.storageDeclared, logger_);

  if (ownsProcess(o, cfg)) {
    if (auto st = otel.Validate(); !st) {
      logger_.error("invalid OTel configuration", {{"err", st.error()}});
      return fail(st.error());
    }
    // The daemon serves the scrape endpoint on its own metrics listener
    // (every path, no probes), so the set-up must not bind that address a
    // second time: it exports the other signals, and the engine installs
    // the meter provider the listener reads.
    fwotel::Config setupCfg = otel;
    if (otel.IsPrometheusMetrics()) setupCfg.Metrics.Enabled = false;
    auto setup = fwotel::Setup(setupCfg, {"sentrel", version});
    auto shutdown = setup.shutdown;
    std::shared_ptr<otel::MeterProviderSdk> scraped;
    if (setup.status && otel.IsPrometheusMetrics()) {
      otel::Resource res;
      res.set("service.name", std::string(otel.ServiceName.empty() ? "sentrel" : otel.ServiceName));
      if (!version.empty()) res.set("service.version", version);
      scraped = std::make_shared<otel::MeterProviderSdk>(res);
      telemetry::set_meter_provider(scraped);
      prometheusAddr_ = otel.PrometheusAddr();
    }
    // Stored before the status is checked, so Close also shuts down a set-up that failed halfway.
    // The global provider is cleared only if it is still the one installed here, which leaves a
    // later replacement untouched. The ten seconds count from the shutdown call, not from the
    // set-up.
    telemetryShutdown_ = [shutdown, scraped] {
      if (scraped && telemetry::meter_provider() == scraped) telemetry::set_meter_provider(nullptr);
      return shutdown ? shutdown(otel::Clock::now() + std::chrono::seconds(10)) : Status(ok());
    };
    if (!setup.status) {
      logger_.error("could not set up OpenTelemetry", {{"err", setup.status.error()}});
      return fail(setup.status.error());
    }
    warnUnexportedTelemetry(cfg, otel);
  }

  // If the block above was skipped, this takes whatever provider is already installed in the
  // process.
  auto meter = telemetry::meter_provider()->meter("sentrel");
  auto metrics = NewMetrics(*meter);
  if (!metrics) {
    logger_.error("could not create metrics", {{"err", metrics.error()}});
    return fail(metrics.error());
  }
  Metrics = *metrics;

  AuditLoggerOptions ao{o.auditSink, o.auditFailure};
  auto audit = newAuditLoggerFor(cfg, ao, logger_, Metrics->AuditEntriesTotal);
  if (!audit) {
    Error err = wrap(audit.error(), o.keyPrefix + "audit_log_output");
    logger_.error("could not open the audit log file", {{"path", cfg.AuditLogOutput}, {"err", err}});
    return fail(err);
  }
  auditLogger_ = audit->first;
  auditSink_ = audit->second;
  // Copied into members because the options live only as long as New, while Start and OwnsProcess
  // need these two later.
  ownProcess_ = o.ownProcess;
  keyPrefix_ = o.keyPrefix;
  auto tracer = telemetry::tracer_provider()->tracer("sentrel");

  std::shared_ptr<http::RoundTripper> transport = newUpstreamTransport(pc.upstream, logger_);
  if (o.upstreamTransport) {
    // A missing function and one that returns null both end up as null here and are refused
    // together below.
    std::shared_ptr<http::RoundTripper> proxied =
        o.upstreamTransport->proxy ? o.upstreamTransport->proxy(transport) : nullptr;
    std::shared_ptr<HttpClient> lookups =
        o.upstreamTransport->lookups ? o.upstreamTransport->lookups(default_http_client()) : nullptr;
    if (!proxied || !lookups) {
      logger_.error("WithUpstreamTransport returned a nil transport");
      return fail("WithUpstreamTransport returned a nil transport");
    }
    // The look-ups client is installed outside this object, so the returned undo function is kept
    // for Close to call.
    unsetLookups_ = upstreamhttp::Set(lookups);
    transport = proxied;
  }

  proxySettings settings = newProxySettings(cfg, pc.router);
  proxyConfig pcfg;
  pcfg.Address = cfg.Address;
  pcfg.Port = cfg.Port;
  pcfg.APIAddress = cfg.APIAddress;
  pcfg.Deployment = cfg.Deployment;
  pcfg.Policy = pc.policy;
  pcfg.SigningKey = pc.signingKey;
  pcfg.URLTTL = cfg.Redirects.Signing.URLTTL.value;
  pcfg.Tracer = tracer;
  pcfg.Identity = std::make_shared<const auditIdentity>();
  pcfg.VerifiesSignatures = pc.verifying;
  pcfg.UpstreamTransport = transport;
  // The admin API's update syncs and reloads through the ruleset runtime,
  // which is built right after the proxy.
  SyncAndReload reload = [this](std::stop_token stop) -> Status {
    // ruleset_ is read when the update arrives, not when the lambda is made, as it is still null
    // at this point. A call that comes too early gets an error instead of a null dereference.
    if (!ruleset_) return fail("rulesets are not set up");
    return ruleset_->syncAndReload(stop);
  };
  proxy_ = std::make_unique<firewallProxy>(std::move(pcfg), settings, std::move(reload), logger_, auditLogger_,
                                           transformers_, Metrics);
  return ok();
}

// Returns null on any failure, with the reason written to the log, or to stderr if the log itself
// could not be opened. The configuration is taken by value because openLog writes defaults into
// it.
std::shared_ptr<Firewall> New(FirewallConfig cfg, const fwotel::Config& otel, TransformerMap handlers,
                              std::string version, std::vector<Option> opts) {
  options o;
  // Applied in the order given, so a later option overwrites an earlier one of the same kind.
  // Empty options are skipped.
  for (auto& opt : opts) {
    if (opt) opt(o);
  }
  std::shared_ptr<Firewall> fw(new Firewall());
  if (!fw->openLog(cfg, otel, version, o)) return nullptr;
  const log::Logger logger = fw->logger_;
  // Shared exit for the steps before initCore. Close checks each member before using it, so it can
  // run on a half-built firewall.
  auto invalid = [&](const Error& err) -> std::shared_ptr<Firewall> {
    logger.error("invalid configuration", {{"err", err}});
    fw->Close();
    return nullptr;
  };

  if (auto st = cfg.validate(true); !st) return invalid(st.error());
  warnUnusedRemotePaths(logger, cfg.Registries);
  auto key = signingKey(cfg, logger);
  if (!key) return invalid(key.error());
  auto pc = prepareConfig(cfg, handlers, true);
  if (!pc) return invalid(pc.error());
  pc->signingKey = *key;

  fw->trust_ = std::make_unique<signingTrust>(logger);
  // The handlers are moved away here, so prepareConfig has to come before this line and later code
  // must use transformers_.
  fw->transformers_ = std::move(handlers);
  auto verifiers = fw->trust_->configure(fw->transformers_, version, cfg, o.trustConfig);
  if (!verifiers) return invalid(verifiers.error());
  pc->verifying = *verifiers;

  // Compiled before initCore, so a bad ruleset entry is rejected before telemetry is set up or the
  // audit log is opened.
  auto fetchers = compileRulesetFetchers(cfg.Rulesets, cfg.CacheDir(), logger);
  if (!fetchers) return invalid(wrap(fetchers.error(), "rulesets"));

  // initCore reads cfg_ rather than taking the configuration as a parameter, so this must come
  // first. No lock is needed while nobody else holds the firewall.
  fw->cfg_ = cfg;
  if (!fw->initCore(*pc, otel, version, o)) {
    fw->Close();
    return nullptr;
  }

  std::unique_ptr<rulesetSyncer> syncer;
  if (!fetchers->empty()) {
    syncer = std::make_unique<rulesetSyncer>(std::move(*fetchers), logger);
    syncer->setMonitor(fw->storageMonitor_);
  }
  // Noted now because syncer is moved into the reloader below and would test as null afterwards.
  const bool remote = syncer != nullptr;
  // The hooks keep a plain pointer. The firewall owns the reloader that owns the hooks, so a
  // shared pointer would form a cycle and the destructor would never run.
  Firewall* self = fw.get();
  rulesetReloadHooks hooks;
  hooks.setRulesets = [self](const RulesetStorePtr& store) { return self->proxy_->setRulesets(*store); };
  hooks.sendWebhook = [self](std::stop_token stop) { self->proxy_->sendWebhook(stop); };
  // Reads cfg_ without locking. The reloader works with the same mu_, and calling config() from
  // code that already holds it would lock it twice.
  hooks.config = [self] { return self->cfg_; };
  fw->ruleset_ = std::make_unique<rulesetReloader>(logger, fw->Metrics, fw->mu_, std::move(hooks), std::move(syncer),
                                                   pc->localRulesetPaths);
  if (remote) return fw;

  // Held until New returns, so loading and publishing happen as one step under the mutex the
  // reloader also uses.
  std::lock_guard lock(fw->mu_);
  auto store = fw->ruleset_->loadRulesets({}, pc->localRulesetPaths);
  if (!store) {
    logger.error("could not load the rulesets", {{"err", store.error()}});
    fw->Close();
    return nullptr;
  }
  if (auto prev = fw->ruleset_->publishRulesets(*store); !prev) {
    logger.error("could not build the default policy", {{"err", prev.error()}});
    fw->Close();
    return nullptr;
  }
  logRulesetsLoaded(logger, cfg.DefaultAction, **store);
  return fw;
}

// Runs the steps in order and returns at the first failure, leaving the rest undone. It does not
// release anything itself; that stays with Close or the destructor.
Status Firewall::Start(std::stop_token stop) {
  FirewallConfig cfg = config();
  for (const auto& [type, handler] : transformers_) {
    logger_.debug("registered transformer for package type", {{"package_type", type}});
  }
  // Mode 0700 keeps the work directory to the user the process runs as.
  if (auto st = make_dirs(cfg.WorkDir, 0700); !st) {
    return fail(wrapf(st.error(), "{}work_dir: creating work dir {}", keyPrefix_, quote(cfg.WorkDir)));
  }
  if (Metrics && Metrics->StorageDeclaredBytes) Metrics->StorageDeclaredBytes->record(storage::Declared(storageMonitor_));
  HB_TRY(trust_->bootTrust());
  HB_TRY(ruleset_->start(stop));
  // Comes after the trust and ruleset steps, so the proxy is checked in the state they leave it
  // in.
  if (auto st = proxy_->validate(); !st) return fail(wrap(st.error(), "firewall proxy validation error"));
  return ok();
}

// Only the first call does the work, so an explicit Close followed by the destructor is fine. The
// order is fixed: running look-ups finish first, telemetry shuts down while its failure can still
// be logged, and the process log goes last.
void Firewall::Close() {
  if (closed_) return;
  closed_ = true;
  // Publish-time look-ups still running use the look-ups transport and
  // the audit sink released below.
  if (proxy_) proxy_->datingLookups.join();
  if (telemetryShutdown_) {
    if (auto st = telemetryShutdown_(); !st) logger_.error("could not shut down OpenTelemetry", {{"err", st.error()}});
  }
  if (auditSink_) (void)auditSink_->Close();
  if (unsetLookups_) unsetLookups_();
  if (logSink_) {
    if (auto st = logSink_->Close(); !st) {
      // The log is the very thing that failed to close, so the message goes to stderr.
      fmt::print(stderr, "error: closing the log file: {}\n", st.error().message());
      std::fflush(stderr);
    }
  }
}

bool Firewall::Ready() const { return proxy_ && proxy_->snapshot().policy != nullptr; }
// This and the accessors below use proxy_ unchecked. That holds for a firewall returned by New,
// which gives one out only after initCore has built the proxy.
const http::Handler& Firewall::Handler() const { return proxy_->handler(); }
const http::Handler& Firewall::AdminHandler() const { return proxy_->adminHandler(); }
const std::string& Firewall::ListenAddr() const { return proxy_->listenAddr(); }
std::string Firewall::AdminAddr() const { return proxy_->cfg.APIAddress; }
std::string Firewall::Deployment() const { return proxy_->cfg.Deployment; }
bool Firewall::OwnsProcess() const { return ownProcess_ || proxy_->cfg.Deployment == "standalone"; }
// Zero tells the caller that there is no storage to measure.
Duration Firewall::StorageInterval() const { return storageMonitor_ ? kStorageInterval : Duration::zero(); }

// Measures the directory, records the size and lets the monitor judge it. If measuring fails, the
// gauge keeps its last value and the monitor is not asked.
void Firewall::RecordStorageUsage(std::stop_token) {
  if (!storageMonitor_) return;
  auto used = storage::DirSize(storageMonitor_->path());
  if (!used) {
    logger_.warn("could not measure the storage usage", {{"err", used.error()}});
    return;
  }
  if (Metrics && Metrics->StorageUsedBytes) Metrics->StorageUsedBytes->record(*used);
  storageMonitor_->EvaluateUsage(*used);
}

// Replaces the whole set rather than merging, so a registry missing from the new list is dropped.
void Firewall::SetIntegratedRegistries(const std::vector<RegistryConfig>& registries) {
  proxy_->hostRemotes.store(integratedRemotes::From(registries));
}

// The two logs are handled independently: a failure on the audit log is reported and the process
// log is still reopened.
void Firewall::ReopenLogs() {
  std::vector<std::string> reopened;
  if (auditLogger_ && auditLogger_->rotatable()) {
    if (auto st = auditLogger_->Reopen(); !st) {
      logger_.error("could not reopen the audit log", {{"err", st.error()}});
    } else {
      reopened.push_back("audit");
    }
  }
  if (logSink_) {
    if (auto st = logSink_->Reopen(); !st) {
      logger_.error("could not reopen the process log", {{"err", st.error()}});
    } else {
      reopened.push_back("process");
    }
  }
  if (!reopened.empty()) {
    // Written after the process log was handled, so after a successful rotation this line lands in
    // the new file.
    logger_.info("reopened logs on SIGHUP", {{"logs", reopened}});
  } else {
    logger_.debug("no log file to reopen on SIGHUP");
  }
}

// The three ruleset calls rely on ruleset_, which New sets before every successful return.
Status Firewall::ReloadRules(std::stop_token stop) { return ruleset_->ReloadRules(stop); }
Status Firewall::SyncRulesets(std::stop_token stop) { return ruleset_->SyncRulesets(stop); }
std::pair<Duration, bool> Firewall::NextSync() const { return ruleset_->NextSync(); }

std::shared_ptr<const Material> Firewall::Trust() const { return trust_ ? trust_->Trust() : nullptr; }
// Without trust_ these calls degrade quietly: a null Material, a zero duration and an ok status.
Duration Firewall::NextTrustRefresh() const {
  return trust_ ? std::chrono::duration_cast<Duration>(trust_->NextTrustRefresh()) : Duration::zero();
}
Status Firewall::RefreshTrust(std::stop_token stop) { return trust_ ? trust_->RefreshTrust(stop) : Status(ok()); }

// Returns a copy made under mu_, so callers can read it without locking. Do not call it while
// holding mu_.
FirewallConfig Firewall::config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::shared_ptr<const RulesetStore> Firewall::rulesets() const { return ruleset_ ? ruleset_->current() : nullptr; }

}  // namespace harbell::sentrel::firewall
