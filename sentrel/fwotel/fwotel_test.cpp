/*
 * Tests the path from settings to exporter variables, the enabled checks, the Prometheus address,
 * validation and the real set-up. Most tests are tables: a case edits a default Config and states
 * the expected result, and its text is printed on failure to tell the cases apart. The variable
 * tests pass in an environment of their own, so what is set on the machine cannot change them.
 * Only the last test goes through Setup, which captures the environment of the process.
 */
#include "sentrel/fwotel/fwotel.h"

#include <gtest/gtest.h>

#include <map>

namespace harbell::sentrel::fwotel {
namespace {

using Vars = std::map<std::string, std::string>;

// Starts from an empty environment, so the map holds just what ExporterEnvironment set. Callers
// compare it whole, and an unexpected extra variable fails a case as surely as a missing one.
Vars exported(const Config& cfg) {
  auto env = ExporterEnvironment(cfg, {.ServiceName = "sentrel", .Version = "1.2.3"}, otel::Environment());
  Vars out;
  for (const auto& [k, v] : env.values()) out[k] = v;
  return out;
}

TEST(FwOtelTest, SettingsBecomeExporterVariables) {
  struct Case {
    std::string what;
    std::function<void(Config&)> edit;
    Vars want;  // besides the service name and version
  };
  // Metrics and logs are enabled by default but have no endpoint, so the default case still yields
  // "none" for them. The Prometheus case also sets a metrics endpoint, to show that it produces no
  // OTLP variable.
  const std::vector<Case> cases = {
      {"defaults export nothing", [](Config&) {},
       {{"OTEL_TRACES_EXPORTER", "none"}, {"OTEL_LOGS_EXPORTER", "none"}, {"OTEL_METRICS_EXPORTER", "none"}}},
      {"common endpoint", [](Config& c) { c.Endpoint = "http://collector:4318"; },
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318"},
        {"OTEL_TRACES_EXPORTER", "none"},
        {"OTEL_LOGS_EXPORTER", "otlp"},
        {"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/protobuf"},
        {"OTEL_BLRP_SCHEDULE_DELAY", "5000"},
        {"OTEL_METRICS_EXPORTER", "otlp"},
        {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf"}}},
      {"tracing with an interval of 0",
       [](Config& c) {
         c.Tracing.Enabled = true;
         c.Tracing.Endpoint = "http://t:4317";
         c.Tracing.Protocol = "grpc";
         // Zero selects the 5 second fallback, hence the expected delay of "5000" milliseconds.
         c.Tracing.ExportInterval = 0;
         c.Logs.Enabled = false;
         c.Metrics.Enabled = false;
       },
       {{"OTEL_TRACES_EXPORTER", "otlp"},
        {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:4317"},
        {"OTEL_BSP_SCHEDULE_DELAY", "5000"},
        {"OTEL_LOGS_EXPORTER", "none"},
        {"OTEL_METRICS_EXPORTER", "none"}}},
      {"tracing without an endpoint", [](Config& c) { c.Tracing.Enabled = true; },
       {{"OTEL_TRACES_EXPORTER", "none"}, {"OTEL_LOGS_EXPORTER", "none"}, {"OTEL_METRICS_EXPORTER", "none"}}},
      {"prometheus", [](Config& c) { c.Metrics.Exporter = "prometheus"; c.Metrics.Endpoint = "http://m:4318/v1/metrics"; },
       {{"OTEL_TRACES_EXPORTER", "none"},
        {"OTEL_LOGS_EXPORTER", "none"},
        {"OTEL_METRICS_EXPORTER", "prometheus"},
        {"OTEL_EXPORTER_PROMETHEUS_HOST", "localhost"},
        {"OTEL_EXPORTER_PROMETHEUS_PORT", "9464"}}},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    c.edit(cfg);
    Vars want = c.want;
    // These two are the same in each case, so they are added here to a copy of the expected
    // variables.
    want["OTEL_SERVICE_NAME"] = "sentrel";
    want["OTEL_RESOURCE_ATTRIBUTES"] = "service.version=1.2.3";
    EXPECT_EQ(exported(cfg), want) << c.what;
  }
  // The process's own generic exporter never switches a signal on.
  otel::Environment base({{"OTEL_EXPORTER", "console"}, {"OTEL_RESOURCE_ATTRIBUTES", "service.version=0,a=b"}});
  // The outside attributes must survive with the version appended last, so that version 2
  // overrides the 0 that came in.
  auto env = ExporterEnvironment(DefaultConfig(), {.Version = "2"}, base);
  EXPECT_FALSE(env.lookup("OTEL_EXPORTER"));
  EXPECT_EQ(env.get("OTEL_RESOURCE_ATTRIBUTES"), "service.version=0,a=b,service.version=2");
}

TEST(FwOtelTest, EnabledSignalsAndPrometheusAddress) {
  Config c = DefaultConfig();
  EXPECT_FALSE(c.IsMetricsEnabled());
  EXPECT_FALSE(c.IsTracingEnabled());
  EXPECT_FALSE(c.IsLogsEnabled());
  // Changing the exporter is enough to enable metrics, with no endpoint set anywhere.
  c.Metrics.Exporter = "prometheus";
  EXPECT_TRUE(c.IsMetricsEnabled());
  EXPECT_TRUE(c.IsPrometheusMetrics());
  EXPECT_EQ(c.PrometheusAddr(), "localhost:9464");
  struct Case {
    std::string host;
    uint16_t port;
    std::string addr;
  };
  for (const auto& k : std::vector<Case>{{"::1", 0, "[::1]:9464"}, {"::", 9000, "[::]:9000"}, {"", 0, "localhost:9464"},
                                         {"0.0.0.0", 1, "0.0.0.0:1"}}) {
    c.Metrics.PrometheusHost = k.host;
    c.Metrics.PrometheusPort = k.port;
    EXPECT_EQ(c.PrometheusAddr(), k.addr);
  }
}

TEST(FwOtelTest, ValidateReportsTheFirstProblem) {
  struct Case {
    std::string what;
    std::function<void(Config&)> edit;
    std::string error;  // empty: valid
  };
  // The error is only the start of the message. The endpoint cases for unparsable URLs end at
  // "is", which leaves out the reason text supplied by libcurl.
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, ""},
      {"endpoint without scheme", [](Config& c) { c.Endpoint = "127.0.0.1:4317"; }, "endpoint \"127.0.0.1:4317\" is"},
      {"endpoint with host", [](Config& c) { c.Endpoint = "http://collector.example:4318"; }, ""},
      {"exporter", [](Config& c) { c.Metrics.Exporter = "statsd"; },
       "otel.metrics: exporter must be one of: otlp, prometheus"},
      {"empty protocol means the default", [](Config& c) { c.Logs.Protocol = ""; }, ""},
      {"logs protocol", [](Config& c) { c.Logs.Protocol = "http/json"; },
       "otel.logs: protocol must be one of: grpc, http/protobuf"},
      {"sampler", [](Config& c) { c.Tracing.Sampler = "sometimes"; },
       "otel.tracing: sampler must be one of: always_on, always_off, traceidratio, parentbased_always_on, "
       "parentbased_always_off, parentbased_traceidratio"},
      {"sampler_arg", [](Config& c) { c.Tracing.Sampler = "traceidratio"; c.Tracing.SamplerArg = 1.5; },
       "otel.tracing: sampler_arg must be between 0.0 and 1.0"},
      {"ratio", [](Config& c) { c.Tracing.Sampler = "traceidratio"; c.Tracing.SamplerArg = 0.25; }, ""},
      {"negative interval", [](Config& c) { c.Metrics.ExportInterval = -1; },
       "otel.metrics: export_interval must not be negative"},
      {"metrics endpoint", [](Config& c) { c.Metrics.Endpoint = "http://"; }, "metrics endpoint \"http://\" is"},
      {"tracing endpoint without host", [](Config& c) { c.Tracing.Endpoint = "file:///x"; },
       "tracing endpoint \"file:///x\" is missing a hostname"},
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    c.edit(cfg);
    auto st = cfg.Validate();
    if (c.error.empty()) {
      // The streamed text is evaluated only on failure, so error() is not called on a good status.
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
    } else {
      // ASSERT leaves the test here if the status is good, before the next line asks it for an
      // error.
      ASSERT_FALSE(st) << c.what;
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with the expected text.
      EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << c.what << ": " << st.error().message();
    }
  }
  // Adding or removing a schema rule means changing this count too.
  EXPECT_EQ(SchemaRules().size(), 9u);
}

TEST(FwOtelTest, SetupWithDefaultsInstallsNothingAndShutsDownOnce) {
  // With no endpoint in the defaults, all three signals are set to "none", whatever the process
  // environment names as exporters.
  auto r = fwotel::Setup(DefaultConfig(), {.ServiceName = "sentrel", .Version = "test"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_TRUE(r.shutdown);
  auto deadline = otel::Clock::now() + std::chrono::seconds(2);
  EXPECT_TRUE(r.shutdown(deadline));
  // The second call must also report success, since shutting down again does nothing.
  EXPECT_TRUE(r.shutdown(deadline));
}

}  // namespace
}  // namespace harbell::sentrel::fwotel
