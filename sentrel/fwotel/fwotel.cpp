/*
 * Checks the firewall's telemetry settings and turns them into the OTEL_ variables and SDK options
 * that start the exporters. Setup captures the process environment, overlays it through
 * ExporterEnvironment and hands the result to the SDK set-up. Whether a signal is exported is
 * decided by the settings, through the enabled checks of Config, and not by the environment. Setup
 * does not call Validate, so a caller that wants bad settings refused has to run it first.
 */
#include "sentrel/fwotel/fwotel.h"

#include <curl/curl.h>

#include "base/format.h"

namespace harbell::sentrel::fwotel {
namespace {

// The allowed values of key, the empty text included, in one rule.
template <class T>
schema::Rule one_of(std::string_view path, std::string_view key, const std::vector<std::string>& values) {
  // OrUnset lets the empty text through, but the message lists values alone, as in "exporter must
  // be one of: otlp, prometheus".
  return schema::RefuseWhen<T>(path, schema::Has(key, schema::Not(schema::In(schema::OrUnset(values)))),
                               fmt::format("{} must be one of: {}", key, join(values, ", ")));
}

Status check_endpoint(std::string_view section, const std::string& endpoint) {
  if (endpoint.empty()) return ok();
  std::string prefix = section.empty() ? "endpoint" : fmt::format("{} endpoint", section);
  CURLU* u = curl_url();
  if (u == nullptr) return fail(Error("out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, endpoint.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string host;
  if (rc == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) host = h;
    // The caller owns the text from curl_url_get. By now host holds its own copy, and curl_free
    // accepts null.
    curl_free(h);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(errorf("{} {} is not a valid URL: {}", prefix, quote(endpoint), curl_url_strerror(rc)));
  if (host.empty()) return fail(errorf("{} {} is missing a hostname", prefix, quote(endpoint)));
  return ok();
}

// Zero or less falls back to 5 seconds: 0 gives "5000", 30 gives "30000".
std::string millis(int seconds) { return std::to_string((seconds > 0 ? seconds : 5) * 1000); }

std::string protocol_or_default(const std::string& p) { return p.empty() ? "http/protobuf" : p; }

}  // namespace

bool Config::IsMetricsEnabled() const {
  // Prometheus metrics are scraped from a local listener, so they need no endpoint; otlp needs its
  // own or the common one.
  return Metrics.Enabled && (Metrics.ExporterOrDefault() == "prometheus" || !Metrics.Endpoint.empty() || !Endpoint.empty());
}
bool Config::IsPrometheusMetrics() const { return Metrics.Enabled && Metrics.ExporterOrDefault() == "prometheus"; }
bool Config::IsTracingEnabled() const { return Tracing.Enabled && (!Tracing.Endpoint.empty() || !Endpoint.empty()); }
bool Config::IsLogsEnabled() const { return Logs.Enabled && (!Logs.Endpoint.empty() || !Endpoint.empty()); }

std::string Config::PrometheusAddr() const {
  std::string host = Metrics.PrometheusHost.empty() ? "localhost" : Metrics.PrometheusHost;
  // Bare IPv6 colons would run into the one before the port: "::1" with port 0 becomes
  // "[::1]:9464".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(Metrics.PrometheusPort == 0 ? 9464 : Metrics.PrometheusPort);
}

Config DefaultConfig() { return Config{}; }

const std::vector<schema::Rule>& SchemaRules() {
  using namespace schema;
  static const std::vector<Rule> rules = {
      one_of<MetricsConfig>("otel.metrics", "exporter", ValidMetricsExporters),
      one_of<MetricsConfig>("otel.metrics", "protocol", ValidOTLPProtocols),
      RefuseWhen<MetricsConfig>("otel.metrics", Has("export_interval", Below(0)), "export_interval must not be negative"),
      one_of<TracingConfig>("otel.tracing", "protocol", ValidOTLPProtocols),
      one_of<TracingConfig>("otel.tracing", "sampler", ValidSamplers),
      RefuseWhen<TracingConfig>("otel.tracing", Has("export_interval", Below(0)), "export_interval must not be negative"),
      RefuseWhen<TracingConfig>("otel.tracing", Has("sampler_arg", AnyOf({Below(0), Above(1.0)})),
                                "sampler_arg must be between 0.0 and 1.0"),
      one_of<LogsConfig>("otel.logs", "protocol", ValidOTLPProtocols),
      RefuseWhen<LogsConfig>("otel.logs", Has("export_interval", Below(0)), "export_interval must not be negative"),
  };
  return rules;
}

// Stops at the first failure. Within a section the schema rules run before the endpoint check, so
// a wrong exporter is reported ahead of a bad metrics endpoint. Disabled sections are checked too.
Status Config::Validate() const {
  HB_TRY(check_endpoint("", Endpoint));
  HB_TRY(schema::Check(SchemaRules(), &Metrics));
  HB_TRY(check_endpoint("metrics", Metrics.Endpoint));
  HB_TRY(schema::Check(SchemaRules(), &Tracing));
  HB_TRY(check_endpoint("tracing", Tracing.Endpoint));
  HB_TRY(schema::Check(SchemaRules(), &Logs));
  HB_TRY(check_endpoint("logs", Logs.Endpoint));
  return ok();
}

otel::Environment ExporterEnvironment(const Config& cfg, const Options& opts, otel::Environment env) {
  // Only what the settings say decides which signals are exported.
  env.unset("OTEL_EXPORTER");
  if (!cfg.Endpoint.empty()) env.set("OTEL_EXPORTER_OTLP_ENDPOINT", cfg.Endpoint);

  if (cfg.IsTracingEnabled()) {
    env.set("OTEL_TRACES_EXPORTER", "otlp");
    env.set("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", protocol_or_default(cfg.Tracing.Protocol));
    if (!cfg.Tracing.Endpoint.empty()) env.set("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", cfg.Tracing.Endpoint);
    env.set("OTEL_BSP_SCHEDULE_DELAY", millis(cfg.Tracing.ExportInterval));
  } else {
    env.set("OTEL_TRACES_EXPORTER", "none");
  }

  if (cfg.IsLogsEnabled()) {
    env.set("OTEL_LOGS_EXPORTER", "otlp");
    env.set("OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", protocol_or_default(cfg.Logs.Protocol));
    if (!cfg.Logs.Endpoint.empty()) env.set("OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", cfg.Logs.Endpoint);
    env.set("OTEL_BLRP_SCHEDULE_DELAY", millis(cfg.Logs.ExportInterval));
  } else {
    env.set("OTEL_LOGS_EXPORTER", "none");
  }

  // This test must come first: IsMetricsEnabled is also true for Prometheus, so the otlp branch
  // would otherwise take it.
  if (cfg.IsPrometheusMetrics()) {
    env.set("OTEL_METRICS_EXPORTER", "prometheus");
    env.set("OTEL_EXPORTER_PROMETHEUS_HOST", cfg.Metrics.PrometheusHost.empty() ? "localhost" : cfg.Metrics.PrometheusHost);
    env.set("OTEL_EXPORTER_PROMETHEUS_PORT", std::to_string(cfg.Metrics.PrometheusPort == 0 ? 9464 : cfg.Metrics.PrometheusPort));
  } else if (cfg.IsMetricsEnabled()) {
    // The push interval is not set here; Setup passes it as metrics_interval.
    env.set("OTEL_METRICS_EXPORTER", "otlp");
    env.set("OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", protocol_or_default(cfg.Metrics.Protocol));
    if (!cfg.Metrics.Endpoint.empty()) env.set("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", cfg.Metrics.Endpoint);
  } else {
    env.set("OTEL_METRICS_EXPORTER", "none");
  }

  // The configured name wins over the one in opts. If both are empty, a name already in env stays.
  std::string name = cfg.ServiceName.empty() ? opts.ServiceName : cfg.ServiceName;
  if (!name.empty()) env.set("OTEL_SERVICE_NAME", name);
  if (!opts.Version.empty()) {
    // Later entries win, so the explicit version overrides one from outside.
    std::string attrs = env.get("OTEL_RESOURCE_ATTRIBUTES");
    env.set("OTEL_RESOURCE_ATTRIBUTES", (attrs.empty() ? "" : attrs + ",") + "service.version=" + opts.Version);
  }
  return env;
}

SetupResult Setup(const Config& cfg, const Options& opts) {
  otel::Environment env = ExporterEnvironment(cfg, opts, otel::Environment::capture());
  otel::SdkOptions sdk;
  // An interval of zero or less becomes 60 seconds, unlike the 5 of traces and logs.
  sdk.metrics_interval = std::chrono::seconds(cfg.Metrics.ExportInterval > 0 ? cfg.Metrics.ExportInterval : 60);
  sdk.sampler = {cfg.Tracing.Sampler, cfg.Tracing.SamplerArg};
  sdk.engine_program.clear();  // the firewall runs no engine
  auto out = otel::setup_otel_sdk(env, sdk, otel::Clock::now() + std::chrono::seconds(5));
  return {out.shutdown, out.status};
}

}  // namespace harbell::sentrel::fwotel
