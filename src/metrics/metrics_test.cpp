/*
 * Exercises the telemetry bootstrap from configuration to shutdown. The Environment tests pass an
 * edited default otel section to configureOTelEnvironment and inspect the resulting variables and
 * the captured log records. The Setup tests call SetupUnifiedMetrics, once with nothing enabled
 * and once with a Prometheus exporter on a local port, and drive the manager it returns. The
 * remaining tests run MetricsManager on a thread with fake sources and check the small conversion
 * helpers. The Prometheus test resets the process-wide meter provider and default logger at its
 * end, since later tests share them.
 */
#include "src/metrics/metrics.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include "base/telemetry/telemetry.h"
#include "src/config/config.h"
#include "src/metrics/sources.h"

namespace harbell::metrics {
namespace {

// Returns a copy, so an edit made for one case cannot leak into the next.
config::OTelConfig defaults() { return config::newDefaultConfig().OTel; }

// Each case starts from the defaults, applies edit, and seeds the environment with inherited
// before the call. Only the variables listed in want are checked; a case says nothing about the
// others.
TEST(Environment, FromTheOtelSection) {
  struct Case {
    const char* name;
    std::function<void(config::OTelConfig&)> edit;
    std::vector<std::pair<std::string, std::string>> inherited;
    std::map<std::string, std::string> want;  // "" value: must be set to empty; "<unset>": must be absent
  };
  const Case cases[] = {
      {"defaults",
       [](config::OTelConfig&) {},
       {},
       {{"OTEL_METRICS_EXPORTER", "none"},
        {"OTEL_TRACES_EXPORTER", "none"},
        {"OTEL_LOGS_EXPORTER", "none"},
        {"OTEL_SERVICE_NAME", "brumel-harbell"}}},
      {"prometheus",
       [](config::OTelConfig& o) { o.Metrics.Exporter = "prometheus"; },
       {},
       {{"OTEL_METRICS_EXPORTER", "prometheus"},
        {"OTEL_EXPORTER_PROMETHEUS_HOST", "localhost"},
        {"OTEL_EXPORTER_PROMETHEUS_PORT", "9464"},
        {"OTEL_TRACES_EXPORTER", "none"}}},
      {"otlp without endpoint",
       [](config::OTelConfig& o) { o.Metrics.Exporter = "otlp"; },
       {},
       {{"OTEL_METRICS_EXPORTER", "none"}}},
      {"tracing on the general endpoint",
       [](config::OTelConfig& o) {
         // No metrics exporter is chosen here, yet the case expects otlp for metrics as well: the
         // general endpoint also reaches that signal.
         o.Endpoint = "http://c:4318";
         o.Tracing.Enabled = true;
         // An interval of 0 must come out as 5000 ms, not as a delay of 0, while the 12 seconds
         // set for logs become 12 * 1000 = 12000 ms.
         o.Tracing.ExportInterval = 0;
         o.Logs.ExportInterval = 12;
       },
       {},
       {{"OTEL_TRACES_EXPORTER", "otlp"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "<unset>"},
        {"OTEL_BSP_SCHEDULE_DELAY", "5000"},
        {"OTEL_BLRP_SCHEDULE_DELAY", "12000"},
        {"OTEL_METRICS_EXPORTER", "otlp"},
        {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "http/protobuf"}}},
      {"empty protocol is still written; inherited service name kept",
       [](config::OTelConfig& o) {
         o.ServiceName = "";
         // Logs.Enabled is left alone; the signal's own endpoint is expected to turn its export
         // on.
         o.Logs.Endpoint = "http://l:4318/v1/logs";
         o.Logs.Protocol = "";
       },
       {{"OTEL_SERVICE_NAME", "inherited"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://kept"}},
       {{"OTEL_LOGS_EXPORTER", "otlp"},
        {"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", ""},
        {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://l:4318/v1/logs"},
        {"OTEL_SERVICE_NAME", "inherited"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://kept"}}},
      {"a configured service name overwrites",
       [](config::OTelConfig& o) { o.ServiceName = "mine"; },
       {{"OTEL_SERVICE_NAME", "inherited"}},
       {{"OTEL_SERVICE_NAME", "mine"}}},
  };
  for (const auto& c : cases) {
    auto o = defaults();
    c.edit(o);
    otel::Environment env;
    // Seeding has to come before the call, otherwise a kept value could not be told from an
    // overwritten one.
    for (auto& [k, v] : c.inherited) env.set(k, v);
    auto capture = std::make_shared<log::CaptureHandler>();
    ASSERT_TRUE(configureOTelEnvironment(log::Logger(capture), o, env)) << c.name;
    for (const auto& [k, v] : c.want) {
      if (v == "<unset>") {
        EXPECT_FALSE(env.lookup(k)) << c.name << " " << k;
      } else {
        // The fallback text keeps a missing variable apart from one set to empty. With a fallback
        // of "" the empty protocol case would pass even if nothing had been written.
        EXPECT_EQ(env.lookup(k).value_or("<unset>"), v) << c.name << " " << k;
      }
    }
  }
}

// One record per signal is expected, in the order metrics, tracing, logs. A disabled signal still
// gets its record, at debug level. The environment must keep the tracing endpoint whole, because
// the exporter needs the credentials that the log record omits.
TEST(Environment, LogRecordsPerSignal) {
  auto o = defaults();
  o.Metrics.Exporter = "prometheus";
  o.Metrics.PrometheusPort = 9999;
  o.Tracing.Enabled = true;
  o.Tracing.Endpoint = "http://user:pw@t:4317";
  o.Tracing.Protocol = "grpc";
  otel::Environment env;
  auto capture = std::make_shared<log::CaptureHandler>();
  ASSERT_TRUE(configureOTelEnvironment(log::Logger(capture), o, env));
  auto entries = capture->entries();
  // Fatal on purpose: the checks below index entries 0 to 2 and would read past the end of a
  // shorter list.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "configured Prometheus scrape endpoint for harbell and Brumel metrics");
  EXPECT_EQ(entries[0].attr("port"), "9999");
  EXPECT_EQ(entries[1].message, "configured OTLP tracing export");
  EXPECT_EQ(entries[1].attr("endpoint"), "http://t:4317");  // credentials left out
  EXPECT_EQ(env.get("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"), "http://user:pw@t:4317");
  EXPECT_EQ(entries[1].attr("export_interval_seconds"), "5");
  EXPECT_EQ(entries[2].message, "logs export disabled");
  EXPECT_EQ(entries[2].level, log::Level::kDebug);
}

// An export interval becomes a schedule in milliseconds: one beyond the
// longest duration a deadline can hold is refused by its key, and nothing is
// written, instead of overflowing on the way to milliseconds.
TEST(Environment, RefusesExportIntervalsBeyondTheLongestDuration) {
  struct Case {
    const char* name;
    // Puts the tested value into one signal's interval; the other two keep their defaults, so the
    // error can only come from the signal under test.
    std::function<void(config::OTelConfig&, int64_t)> set;
    const char* key;
    const char* delay_var;  // the variable the interval lands in, when it is one
  };
  const Case cases[] = {
      {"metrics", [](config::OTelConfig& o, int64_t v) { o.Metrics.ExportInterval = v; },
       "metrics export_interval", nullptr},
      {"tracing", [](config::OTelConfig& o, int64_t v) { o.Tracing.ExportInterval = v; },
       "tracing export_interval", "OTEL_BSP_SCHEDULE_DELAY"},
      {"logs", [](config::OTelConfig& o, int64_t v) { o.Logs.ExportInterval = v; },
       "logs export_interval", "OTEL_BLRP_SCHEDULE_DELAY"},
  };
  for (const auto& c : cases) {
    // The first value past the limit, and the largest int64, which no longer fits in 64 bits once
    // multiplied by 1000.
    for (int64_t v : {int64_t{1'000'000'001}, std::numeric_limits<int64_t>::max()}) {
      auto o = defaults();
      // All three signals are given an output, so the interval under test belongs to a signal that
      // is in use.
      o.Endpoint = "http://c:4318";
      o.Metrics.Exporter = "otlp";
      o.Tracing.Enabled = true;
      o.Logs.Enabled = true;
      c.set(o, v);
      otel::Environment env;
      auto capture = std::make_shared<log::CaptureHandler>();
      auto st = configureOTelEnvironment(log::Logger(capture), o, env);
      ASSERT_FALSE(st) << c.name << " " << v;
      EXPECT_EQ(st.error().message(), fmt::format("{} must be at most 1e+09 seconds (got {})", c.key, v));
      // The defaults lead to a service name being written, so its absence shows that the refusal
      // came before that write.
      EXPECT_FALSE(env.lookup("OTEL_SERVICE_NAME")) << c.name;
      EXPECT_TRUE(capture->entries().empty()) << c.name;
    }
    // The longest allowed interval still fits.
    auto o = defaults();
    o.Endpoint = "http://c:4318";
    o.Tracing.Enabled = true;
    o.Logs.Enabled = true;
    // Exactly at the limit: 1'000'000'000 s * 1000 = 1'000'000'000'000 ms, which an int64 holds
    // easily.
    c.set(o, 1'000'000'000);
    otel::Environment env;
    auto capture = std::make_shared<log::CaptureHandler>();
    ASSERT_TRUE(configureOTelEnvironment(log::Logger(capture), o, env)) << c.name;
    if (c.delay_var) EXPECT_EQ(env.lookup(c.delay_var).value_or(""), "1000000000000") << c.name;
  }
}

// Even with everything off the result must be usable: starting a pipeline that was not set and
// calling both shutdowns succeed, so the caller needs no special case.
TEST(Setup, DisabledGivesAnEmptyManager) {
  auto capture = std::make_shared<log::CaptureHandler>();
  auto r = SetupUnifiedMetrics({}, log::Logger(capture), "", defaults());
  ASSERT_TRUE(r);
  EXPECT_TRUE(capture->has("OTEL disabled, no metrics, tracing or logs enabled"));
  EXPECT_TRUE(r->manager->Services().empty());
  EXPECT_TRUE(r->manager->StartBrumelPipeline({}));
  EXPECT_TRUE(r->manager->Shutdown());
  EXPECT_TRUE(r->shutdown());
}

// Asks the kernel for an unused loopback port. The zeroed sin_port means "choose one", and the
// socket is closed before returning so that the exporter can bind the same number.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // bind does not write the chosen port back into a, so it has to be read from the socket; it
  // arrives in network byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Counts its calls and fails each Stop, which lets the test see whether a pipeline error survives
// the rest of the shutdown.
class FakePipeline : public Pipeline {
 public:
  Status Start(std::stop_token) override {
    ++starts;
    return ok();
  }
  Status Stop(std::chrono::milliseconds) override {
    ++stops;
    return fail(Error("pipeline stop failed"));
  }
  int starts = 0, stops = 0;
};

// Runs the real setup with a fake pipeline. The engine program does not exist, and that must show
// up only as a log record: setup and RecordAll still succeed.
TEST(Setup, PrometheusRegistersTheSourcesAndShutsDownInOrder) {
  auto o = defaults();
  o.Metrics.Exporter = "prometheus";
  o.Metrics.PrometheusHost = "127.0.0.1";
  o.Metrics.PrometheusPort = static_cast<uint16_t>(free_port());
  auto pipeline = std::make_shared<FakePipeline>();
  SetupOptions opts;
  // An empty Environment, as opposed to an unset option, keeps the OTEL_ variables of the process
  // running the tests out of the outcome.
  opts.environment = otel::Environment();
  opts.engine_program = "/nonexistent/rovarir";
  opts.make_pipeline = [&](const log::Logger&, const std::string& dir, const config::OTelConfig&) {
    EXPECT_EQ(dir, "/srv/brumel");
    return pipeline;
  };
  auto capture = std::make_shared<log::CaptureHandler>();
  // Kept so that the default logger can be put back at the end of the test.
  auto before = log::default_logger();
  auto r = SetupUnifiedMetrics({}, log::Logger(capture), "/srv/brumel", o, opts);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  // Services() is a std::map, so the names come out sorted, whatever the order of registration.
  for (auto& [n, s] : r->manager->Services()) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"acme", "alerts", "harbell", "tarrow"}));
  EXPECT_TRUE(r->manager->StartBrumelPipeline({}));
  EXPECT_EQ(pipeline->starts, 1);
  EXPECT_TRUE(r->manager->RecordAll({}));
  EXPECT_TRUE(capture->has("failed to run \"/nonexistent/rovarir -V\""));
  // The pipeline's stop error wins over the SDK's success.
  auto st = r->manager->Shutdown();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pipeline stop failed");
  EXPECT_EQ(pipeline->stops, 1);
  // Drops the global provider, so that later tests do not reach the one that has just been shut
  // down.
  telemetry::set_meter_provider(nullptr);
  log::set_default(before);
}

// A source that succeeds or fails throughout, as told at construction. A failing RecordMetrics is
// counted before it returns its error, so records holds attempts, not successes.
class Source : public ServiceMetrics {
 public:
  explicit Source(bool fails) : fails_(fails) {}
  Status Initialize(const std::shared_ptr<telemetry::Meter>&) override { return ok(); }
  Status RecordMetrics(std::stop_token) override {
    ++records;
    return fails_ ? fail(Error("record failed")) : ok();
  }
  Status Shutdown() override { return fails_ ? fail(Error("shutdown failed")) : ok(); }
  std::atomic<int> records{0};

 private:
  bool fails_;
};

// The names fix the order: the manager walks a sorted map, so "a-bad" is visited before "b-good"
// in both RecordAll and Shutdown.
TEST(Manager, RunTicksAndReportsErrorsWithoutEnding) {
  MetricsManager m;
  auto bad = std::make_shared<Source>(true);
  m.RegisterService("a-bad", bad);
  auto good = std::make_shared<Source>(false);
  m.RegisterService("b-good", good);
  bool shutdown_called = false;
  m.SetShutdownFunc([&] {
    shutdown_called = true;
    return ok();
  });
  // Incremented on the thread inside Run and polled on this one, hence atomic.
  std::atomic<int> errors{0};
  std::stop_source stop;
  std::thread t([&] { m.Run(stop.get_token(), std::chrono::milliseconds(20), [&](const Error&) { ++errors; }); });
  while (errors < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Run returns only once its token is stopped, so join would block forever without this request.
  stop.request_stop();
  t.join();
  // The failing source (first in name order) ends each tick's pass.
  EXPECT_EQ(good->records.load(), 0);
  // At least three, not exactly: another tick may run between the third error and the stop
  // request.
  EXPECT_GE(bad->records.load(), 3);
  // The failing source comes first here as well, so its error is returned and the shutdown
  // function must not be reached.
  auto st = m.Shutdown();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "shutdown failed");
  EXPECT_FALSE(shutdown_called);
}

// The fraction is dropped, not floored: -1.5 gives -1, where flooring would give -2. Levels 3 and
// -1 lie just outside the known range on either side.
TEST(Sources, DurationsAndLevels) {
  EXPECT_EQ(WholeSeconds(std::chrono::duration<double>(1.9)), 1);
  EXPECT_EQ(WholeSeconds(std::chrono::duration<double>(0.4)), 0);
  EXPECT_EQ(WholeSeconds(std::chrono::duration<double>(-1.5)), -1);
  const std::pair<int, const char*> levels[] = {{0, "none"}, {1, "warning"}, {2, "error"}, {3, "unknown"}, {-1, "unknown"}};
  for (auto [l, n] : levels) EXPECT_EQ(AlertLevelName(l), n);
  // Both figures depend on the running process, so only lower bounds can be checked.
  EXPECT_GE(HarbellMetrics::ThreadCount(), 1);
  EXPECT_GT(HarbellMetrics::HeapInUse(), 0);
}

}  // namespace
}  // namespace harbell::metrics
