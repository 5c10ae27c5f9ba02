// The firewall's telemetry settings and, for a firewall that runs in a
// process of its own, the set-up of the process-wide tracer, logger and
// meter providers from them. The settings reach the exporters through an
// explicit environment value, never through setenv: other threads may be
// reading the process environment at any time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "otel/sdk/environment.h"
#include "otel/setup/setup.h"
#include "sentrel/schema/schema.h"
#include "base/error.h"
#include "base/yamlcfg/fields.h"

namespace harbell::sentrel::fwotel {

inline const std::vector<std::string> ValidMetricsExporters = {"otlp", "prometheus"};
inline const std::vector<std::string> ValidOTLPProtocols = {"grpc", "http/protobuf"};
inline const std::vector<std::string> ValidSamplers = {"always_on",           "always_off",
                                                       "traceidratio",        "parentbased_always_on",
                                                       "parentbased_always_off", "parentbased_traceidratio"};

struct MetricsConfig {
  static constexpr std::string_view kYamlType = "otel.MetricsConfig";
  bool Enabled = true;
  std::string Exporter = "otlp";
  std::string Endpoint;
  std::string Protocol = "http/protobuf";
  int ExportInterval = 60;
  std::string PrometheusHost = "localhost";
  uint16_t PrometheusPort = 9464;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Enabled, Key("enabled").usage("Enable metrics export"));
    v(Exporter, Key("exporter").usage("Metrics exporter: otlp or prometheus"));
    v(Endpoint, Key("endpoint").omitempty().usage("OTLP endpoint for metrics (overrides the common endpoint)"));
    v(Protocol, Key("protocol").usage("OTLP protocol: grpc or http/protobuf"));
    v(ExportInterval, Key("export_interval").usage("Metrics push interval in seconds"));
    v(PrometheusHost, Key("prometheus_host").usage("Prometheus listener host (0.0.0.0 for all interfaces)"));
    v(PrometheusPort, Key("prometheus_port").usage("Prometheus listener port"));
  }
  std::string ExporterOrDefault() const { return Exporter.empty() ? "otlp" : Exporter; }
  bool operator==(const MetricsConfig&) const = default;
};

struct TracingConfig {
  static constexpr std::string_view kYamlType = "otel.TracingConfig";
  bool Enabled = false;
  std::string Endpoint;
  std::string Protocol = "http/protobuf";
  int ExportInterval = 5;
  std::string Sampler = "always_on";
  double SamplerArg = 1.0;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Enabled, Key("enabled").usage("Enable trace export (needs an endpoint)"));
    v(Endpoint, Key("endpoint").omitempty().usage("OTLP endpoint for traces (overrides the common endpoint)"));
    v(Protocol, Key("protocol").usage("OTLP protocol: grpc or http/protobuf"));
    v(ExportInterval, Key("export_interval").usage("Batch export delay in seconds"));
    v(Sampler, Key("sampler").usage("Trace sampler"));
    v(SamplerArg, Key("sampler_arg").usage("Sampling ratio for the ratio-based samplers (0.0 to 1.0)"));
  }
  bool operator==(const TracingConfig&) const = default;
};

struct LogsConfig {
  static constexpr std::string_view kYamlType = "otel.LogsConfig";
  bool Enabled = true;
  std::string Endpoint;
  std::string Protocol = "http/protobuf";
  int ExportInterval = 5;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(Enabled, Key("enabled").usage("Enable log export (needs an endpoint)"));
    v(Endpoint, Key("endpoint").omitempty().usage("OTLP endpoint for logs (overrides the common endpoint)"));
    v(Protocol, Key("protocol").usage("OTLP protocol: grpc or http/protobuf"));
    v(ExportInterval, Key("export_interval").usage("Batch export delay in seconds"));
  }
  bool operator==(const LogsConfig&) const = default;
};

struct Config {
  static constexpr std::string_view kYamlType = "otel.Config";
  std::string ServiceName = "sentrel";
  std::string Endpoint;
  MetricsConfig Metrics;
  TracingConfig Tracing;
  LogsConfig Logs;

  template <class V>
  void visit(V& v) {
    using config::Key;
    v(ServiceName, Key("service_name").usage("The service.name resource attribute"));
    v(Endpoint, Key("endpoint").omitempty().usage("OTLP endpoint for every signal without one of its own"));
    v(Metrics, Key("metrics").usage("Metrics export"));
    v(Tracing, Key("tracing").usage("Trace export"));
    v(Logs, Key("logs").usage("Log export"));
  }

  bool IsMetricsEnabled() const;
  bool IsPrometheusMetrics() const;
  bool IsTracingEnabled() const;
  bool IsLogsEnabled() const;
  // host:port of the Prometheus listener; a host with ":" in brackets.
  std::string PrometheusAddr() const;
  // The first problem: endpoints that are no URL with a host, then the
  // schema rules of each section.
  Status Validate() const;
  bool operator==(const Config&) const = default;
};

Config DefaultConfig();

// The nine cross-field rules of the three sections.
const std::vector<schema::Rule>& SchemaRules();

struct Options {
  std::string ServiceName;
  std::string Version;
};

// The OTEL_ settings the exporters read: base (the process's own, captured
// at start) overlaid with what cfg sets, and every signal cfg does not
// export switched off.
otel::Environment ExporterEnvironment(const Config& cfg, const Options& opts, otel::Environment base);

struct SetupResult {
  otel::ShutdownFn shutdown;  // always set; a second call does nothing
  Status status;
};

// Installs the providers cfg asks for as the process-wide ones.
SetupResult Setup(const Config& cfg, const Options& opts);

}  // namespace harbell::sentrel::fwotel
