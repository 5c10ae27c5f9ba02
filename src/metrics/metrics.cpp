/*
 * Translates the otel configuration section into SDK settings and ties the metric sources, the
 * Brumel pipeline and the SDK into one manager. SetupUnifiedMetrics fills an environment through
 * configureOTelEnvironment, starts the SDK from it, then builds the pipeline and registers the
 * sources. The pipeline is only built there; StartBrumelPipeline starts it later. Run then records
 * the sources periodically, and Shutdown ends them before the pipeline and the SDK.
 */
#include "src/metrics/metrics.h"

#include <condition_variable>
#include <mutex>

#include "otel/setup/setup.h"
#include "base/format.h"
#include "base/http_client.h"
#include "base/telemetry/telemetry.h"
#include "src/metrics/brumel_pipeline.h"
#include "src/metrics/sources.h"

namespace harbell::metrics {

// A name registered twice keeps the later source. No lock is taken, so registration belongs before
// another thread starts recording.
void MetricsManager::RegisterService(std::string name, std::shared_ptr<ServiceMetrics> source) {
  services_[std::move(name)] = std::move(source);
}

// A manager without a pipeline, such as the one returned when telemetry is disabled, reports
// success.
Status MetricsManager::StartBrumelPipeline(std::stop_token ctx) {
  if (!pipeline_) return ok();
  return pipeline_->Start(ctx);
}

// The first source that fails ends the pass, and those after it are not recorded until the next
// one.
Status MetricsManager::RecordAll(std::stop_token ctx) {
  for (auto& [name, s] : services_)
    if (auto st = s->RecordMetrics(ctx); !st) return st;
  return ok();
}

// Blocks the caller until ctx stops. The first pass comes one interval after the call, not at
// once.
void MetricsManager::Run(std::stop_token ctx, std::chrono::milliseconds interval,
                         std::function<void(const Error&)> error_handler) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    cv.wait_until(lock, ctx, next, [] { return false; });
    if (ctx.stop_requested()) return;
    // Advances from the planned time rather than from now, so passes do not drift. With a 10 s
    // interval, a pass running from 10 s to 35 s is followed at once by those due at 20 s and 30
    // s, then by one at 40 s.
    next += interval;
    lock.unlock();
    // A failure goes to the handler, or is dropped if there is none, and the loop carries on
    // either way.
    if (auto st = RecordAll(ctx); !st && error_handler) error_handler(st.error());
    lock.lock();
  }
}

// The sources go first, while the SDK they record into is still up; shutdown_ follows once each of
// them has succeeded.
Status MetricsManager::Shutdown() {
  for (auto& [name, s] : services_)
    if (auto st = s->Shutdown(); !st) return st;
  if (shutdown_) return shutdown_();
  return ok();
}

namespace {

// Zero and negative both count as unset: (0, 60) gives 60 and (30, 60) gives 30.
int64_t seconds_or(int64_t v, int64_t fallback) { return v <= 0 ? fallback : v; }

// A signal's configured export interval (fallback when unset) in
// milliseconds; a value no clock deadline can hold is refused by its key
// rather than multiplied past the integer range.
Result<int64_t> export_interval_ms(std::string_view signal, int64_t secs, int64_t fallback) {
  auto d = duration_from_seconds(static_cast<double>(seconds_or(secs, fallback)));
  if (!d) {
    return fail(errorf("{} export_interval must be at most {} seconds (got {})", signal,
                       format_g(kMaxDurationSeconds), secs));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
}

}  // namespace

// Each signal's exporter variable is written in every branch, with "none" when the signal is off,
// so an inherited value cannot switch it on. Names and endpoints are written only when configured,
// which leaves inherited ones in force.
Status configureOTelEnvironment(const log::Logger& logger, const config::OTelConfig& o, otel::Environment& env) {
  // Checked before anything is written, so a refused section changes nothing.
  auto metrics_ms = export_interval_ms("metrics", o.Metrics.ExportInterval, 60);
  // Used here only as a check. The metrics interval reaches the SDK through SdkOptions, while the
  // tracing and logs intervals are written to env below.
  if (!metrics_ms) return fail(metrics_ms.error());
  auto tracing_ms = export_interval_ms("tracing", o.Tracing.ExportInterval, 5);
  if (!tracing_ms) return fail(tracing_ms.error());
  auto logs_ms = export_interval_ms("logs", o.Logs.ExportInterval, 5);
  if (!logs_ms) return fail(logs_ms.error());
  if (!o.ServiceName.empty()) env.set("OTEL_SERVICE_NAME", o.ServiceName);
  if (!o.Endpoint.empty()) env.set("OTEL_EXPORTER_OTLP_ENDPOINT", o.Endpoint);
  // Endpoints may hold a user name and password; the log shows neither.
  auto effective = [&](const std::string& e) { return url_for_display(e.empty() ? o.Endpoint : e); };

  if (o.IsOTLPMetricsEnabled()) {
    env.set("OTEL_METRICS_EXPORTER", "otlp");
    // A signal's own endpoint takes precedence over the general one in OpenTelemetry, so it is set
    // only when configured and the general one applies otherwise.
    if (!o.Metrics.Endpoint.empty()) env.set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", o.Metrics.Endpoint);
    env.set("OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", o.Metrics.Protocol);
    logger.info("configured OTLP metrics export", {{"endpoint", effective(o.Metrics.Endpoint)},
                                                   {"protocol", o.Metrics.Protocol},
                                                   {"export_interval_seconds", seconds_or(o.Metrics.ExportInterval, 60)}});
  } else if (o.Metrics.Enabled && o.Metrics.Exporter == "prometheus") {
    // An empty host becomes localhost, which accepts scrapes from the same machine only; port 0
    // becomes 9464.
    std::string host = o.Metrics.PrometheusHost.empty() ? "localhost" : o.Metrics.PrometheusHost;
    int64_t port = o.Metrics.PrometheusPort == 0 ? 9464 : o.Metrics.PrometheusPort;
    env.set("OTEL_METRICS_EXPORTER", "prometheus");
    env.set("OTEL_EXPORTER_PROMETHEUS_HOST", host);
    env.set("OTEL_EXPORTER_PROMETHEUS_PORT", std::to_string(port));
    logger.info("configured Prometheus scrape endpoint for harbell and Brumel metrics", {{"host", host}, {"port", port}});
  } else {
    env.set("OTEL_METRICS_EXPORTER", "none");
    logger.debug("metrics export disabled");
  }

  if (o.IsTracingEnabled()) {
    env.set("OTEL_TRACES_EXPORTER", "otlp");
    if (!o.Tracing.Endpoint.empty()) env.set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", o.Tracing.Endpoint);
    env.set("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", o.Tracing.Protocol);
    // This variable is in milliseconds, so an interval of 5 seconds is written as 5000.
    env.set("OTEL_BSP_SCHEDULE_DELAY", std::to_string(*tracing_ms));
    logger.info("configured OTLP tracing export", {{"endpoint", effective(o.Tracing.Endpoint)},
                                                   {"protocol", o.Tracing.Protocol},
                                                   {"export_interval_seconds", seconds_or(o.Tracing.ExportInterval, 5)}});
  } else {
    env.set("OTEL_TRACES_EXPORTER", "none");
    logger.debug("tracing export disabled");
  }

  if (o.IsLogsEnabled()) {
    env.set("OTEL_LOGS_EXPORTER", "otlp");
    if (!o.Logs.Endpoint.empty()) env.set("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", o.Logs.Endpoint);
    env.set("OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", o.Logs.Protocol);
    env.set("OTEL_BLRP_SCHEDULE_DELAY", std::to_string(*logs_ms));
    logger.info("configured OTLP logs export", {{"endpoint", effective(o.Logs.Endpoint)},
                                                {"protocol", o.Logs.Protocol},
                                                {"export_interval_seconds", seconds_or(o.Logs.ExportInterval, 5)}});
  } else {
    env.set("OTEL_LOGS_EXPORTER", "none");
    logger.debug("logs export disabled");
  }
  return ok();
}

// A failed step returns its error and no manager. The order matters: the environment must be
// complete before the SDK reads it.
Result<SetupResult> SetupUnifiedMetrics(std::stop_token ctx, const log::Logger& logger,
                                        const std::string& brumel_work_dir, const config::OTelConfig& otel,
                                        SetupOptions options) {
  logger.debug("SetupUnifiedMetrics called", {{"service_name", otel.ServiceName},
                                              {"exporter", otel.Metrics.Exporter},
                                              {"endpoint", otel.Metrics.Endpoint}});
  // The caller still gets a usable manager, with no sources or pipeline, and a shutdown that does
  // nothing, so it needs no special case.
  if (!otel.IsAnyEnabled()) {
    logger.debug("OTEL disabled, no metrics, tracing or logs enabled");
    SetupResult r;
    r.manager = std::make_unique<MetricsManager>();
    r.shutdown = [] { return ok(); };
    return r;
  }
  log::set_default(logger);

  // The SDK's start.
  otel::Environment env = options.environment ? *options.environment : otel::Environment::capture();
  // Writes to the local env, so an environment passed in through options stays unchanged.
  HB_TRY(configureOTelEnvironment(logger, otel, env));
  otel::SdkOptions sdk;
  sdk.sampler.Name = otel.Tracing.Sampler.empty() ? "always_on" : otel.Tracing.Sampler;
  // An argument of 0 counts as unset and becomes 1.0, while 0.25 is passed on as it is.
  sdk.sampler.Arg = otel.Tracing.SamplerArg == 0 ? 1.0 : otel.Tracing.SamplerArg;
  logger.debug("configuring OTEL sampler", {{"sampler", sdk.sampler.Name}, {"sampler_arg", sdk.sampler.Arg}});
  // The same conversion has already succeeded in configureOTelEnvironment; it is repeated here to
  // get the value.
  auto metrics_ms = export_interval_ms("metrics", otel.Metrics.ExportInterval, 60);
  if (!metrics_ms) return fail(metrics_ms.error());
  sdk.metrics_interval = std::chrono::milliseconds(*metrics_ms);
  sdk.engine_program = options.engine_program;
  auto setup = otel::setup_otel_sdk(env, sdk, otel::Clock::now() + options.shutdown_timeout);
  if (!setup.status) return fail(setup.status.error());

  std::shared_ptr<Pipeline> pipeline;
  pipeline = options.make_pipeline ? options.make_pipeline(logger, brumel_work_dir, otel)
                                   : NewBrumelPipeline(logger, brumel_work_dir, otel);

  std::map<std::string, std::shared_ptr<telemetry::Meter>> meters;
  for (const char* name : {"harbell", "tarrow", "acme"}) meters[name] = telemetry::meter(name);

  auto manager = std::make_unique<MetricsManager>();
  manager->SetBrumelPipeline(pipeline);
  // The meter key and the registered name are separate because sources can share a meter: "alerts"
  // records through the "harbell" one.
  struct Source {
    const char* meter;
    const char* name;
    std::shared_ptr<ServiceMetrics> source;
  };
  const Source sources[] = {
      {"harbell", "harbell", std::make_shared<HarbellMetrics>()},
      {"tarrow", "tarrow", std::make_shared<TarrowMetrics>()},
      {"acme", "acme", std::make_shared<ACMEMetrics>()},
      {"harbell", "alerts", std::make_shared<AlertMetrics>()},
  };
  for (const auto& s : sources) {
    // A source whose meter is null is registered without being initialized.
    if (auto& m = meters[s.meter]; m)
      if (auto st = s.source->Initialize(m); !st) return fail(st.error());
    manager->RegisterService(s.name, s.source);
  }

  auto sdk_shutdown = setup.shutdown;
  auto timeout = options.shutdown_timeout;
  // Stops the pipeline first, so that what it has recorded can still be in the SDK's final export.
  // The SDK is shut down even if that stop failed, and the pipeline's error is then the one
  // returned. Everything is captured by value because the function runs long after this one has
  // returned.
  ShutdownFunc combined = [pipeline, sdk_shutdown, timeout]() -> Status {
    Status pst = ok();
    if (pipeline) pst = pipeline->Stop(std::chrono::seconds(10));
    // The stop signal has fired by now, so the final export gets a
    // deadline of its own rather than the cancelled set-up context.
    Status sst = sdk_shutdown(otel::Clock::now() + timeout);
    return pst ? sst : pst;
  };
  // The manager gets a copy and the result the original, so both ways of shutting down end the
  // same pipeline and SDK.
  manager->SetShutdownFunc(combined);
  logger.debug("metrics and tracing system initialized");
  SetupResult r;
  r.manager = std::move(manager);
  r.shutdown = std::move(combined);
  return r;
}

}  // namespace harbell::metrics
