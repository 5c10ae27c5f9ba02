/*
 * Checks the set-up from its small parts to the whole: the protocol choice, the instance id and
 * the engine version are tested as plain functions over literal input, then setup_otel_sdk runs
 * with real providers, a real listening port and small shell scripts in place of the engine. The
 * providers are process-wide, so a test that installs one clears it at its end, or the tests after
 * it would find it. The set-up tests name engine_program themselves, so their results don't depend
 * on an engine installed on the machine.
 */
#include "otel/setup/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/telemetry/telemetry.h"

namespace harbell::otel {
namespace {

// Settings go into an Environment of their own rather than through setenv, so one test's variables
// don't reach the next.
Environment env_of(std::vector<std::pair<std::string, std::string>> kv) {
  Environment e;
  for (auto& [k, v] : kv) e.set(k, v);
  return e;
}

// The signal's own variable beats the general one: OTEL_LOGS_EXPORTER=otlp with OTEL_EXPORTER=none
// still gives gRPC. Values are matched with case, so "OTLP" is an error, and the error names the
// variable that held the bad value, there OTEL_EXPORTER and not the one of the signal.
TEST(PickProtocol, ExporterAndProtocolVariables) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string signal;
    // nullopt marks a case that has to fail; only then is error compared, and in full.
    std::optional<Proto> want;
    std::string error;
  };
  const Case cases[] = {
      {{}, "TRACES", Proto::kOtlpGrpc, ""},
      {{{"OTEL_TRACES_EXPORTER", "none"}}, "TRACES", Proto::kNone, ""},
      {{{"OTEL_EXPORTER", "none"}}, "LOGS", Proto::kNone, ""},
      {{{"OTEL_LOGS_EXPORTER", "otlp"}, {"OTEL_EXPORTER", "none"}}, "LOGS", Proto::kOtlpGrpc, ""},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}}, "METRICS", Proto::kOtlpHttp, ""},
      {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}, {"OTEL_EXPORTER_OTLP_METRICS_PROTOCOL", "grpc"}},
       "METRICS", Proto::kOtlpGrpc, ""},
      // An empty per-signal protocol falls back to the general one.
      {{{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", ""}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}}, "TRACES",
       Proto::kOtlpHttp, ""},
      {{{"OTEL_METRICS_EXPORTER", "console"}}, "METRICS", Proto::kConsole, ""},
      {{{"OTEL_METRICS_EXPORTER", "prometheus"}}, "METRICS", Proto::kPrometheus, ""},
      {{{"OTEL_TRACES_EXPORTER", "prometheus"}},
       "TRACES",
       std::nullopt,
       "OTEL_TRACES_EXPORTER environment variable has invalid value \"prometheus\" (only OTEL_METRICS_EXPORTER "
       "supports \"prometheus\")"},
      {{{"OTEL_EXPORTER_OTLP_LOGS_PROTOCOL", "http/json"}},
       "LOGS",
       std::nullopt,
       "OTEL_EXPORTER_OTLP_LOGS_PROTOCOL environment variable has invalid value \"http/json\" (can only be empty, "
       "\"http/protobuf\" or \"grpc\")"},
      {{{"OTEL_METRICS_EXPORTER", "zipkin"}},
       "METRICS",
       std::nullopt,
       "OTEL_METRICS_EXPORTER environment variable has invalid value \"zipkin\" (can only be empty, \"none\", "
       "\"console\", \"prometheus\", or \"otlp\" (default))"},
      {{{"OTEL_EXPORTER", "OTLP"}},
       "TRACES",
       std::nullopt,
       "OTEL_EXPORTER environment variable has invalid value \"OTLP\" (can only be empty, \"none\", \"console\", or "
       "\"otlp\" (default))"},
  };
  for (const auto& c : cases) {
    auto got = pick_protocol(env_of(c.env), c.signal);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(InstanceId, Values) {
  std::string host = host_name();
  EXPECT_EQ(*resolve_instance_id(env_of({})), host.empty() ? resolve_instance_id(env_of({})).value() : host);
  EXPECT_EQ(*resolve_instance_id(env_of({{"OTEL_BRUMEL_INSTANCE_ID", "hostname"}})), host);
  EXPECT_EQ(*resolve_instance_id(env_of({{"OTEL_BRUMEL_INSTANCE_ID", "none"}})), "");
  std::string uuid = *resolve_instance_id(env_of({{"OTEL_BRUMEL_INSTANCE_ID", "uuid"}}));
  // The size is asserted before the indexing below. A UUID's text is 8-4-4-4-12 digits with
  // hyphens, so index 14 (8+1+4+1) is the first digit of the third group, which holds the version:
  // 4 for a random one.
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(uuid, *resolve_instance_id(env_of({{"OTEL_BRUMEL_INSTANCE_ID", "uuid"}})));
  auto bad = resolve_instance_id(env_of({{"OTEL_BRUMEL_INSTANCE_ID", "Auto"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "OTEL_BRUMEL_INSTANCE_ID has invalid value \"Auto\" (must be empty, \"none\", \"uuid\", \"hostname\", or "
            "\"auto\")");
}

// The search isn't tied to the start of the output: a warning line ahead of the version line is
// passed over. A bare "rovarir 7.1.1" has no parenthesis and gives an empty string.
TEST(EngineVersion, WhateverTheProgramName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"brumeld (brumel-quellar-6.0.13r2 revision 0f3e)", "6.0.13r2"},
      {"brumeld (brumel-7.7.1 revision 4b2a)", "7.7.1"},
      {"rovarir (brumel-7.1.1 revision 1a2b3c)\n", "7.1.1"},
      {"warning: something\nrovarir (brumel-quellar-6.0.1 revision x)\n", "6.0.1"},
      {"rovarir 7.1.1", ""},
      {"", ""},
  };
  for (auto [text, want] : cases) EXPECT_EQ(engine_version_from_output(text), want) << text;
}

TEST(Setup, PrometheusAndNoneInstallOnlyTheMeterProvider) {
  // Port 0 lets the system pick a free port, so test runs side by side don't collide; the port
  // really bound comes back in prometheus_port.
  auto env = env_of({{"OTEL_METRICS_EXPORTER", "prometheus"},
                     {"OTEL_EXPORTER_PROMETHEUS_HOST", "127.0.0.1"},
                     {"OTEL_EXPORTER_PROMETHEUS_PORT", "0"},
                     {"OTEL_TRACES_EXPORTER", "none"},
                     {"OTEL_LOGS_EXPORTER", "none"},
                     {"OTEL_SERVICE_NAME", "svc"},
                     {"OTEL_RESOURCE_ATTRIBUTES", "service.instance.id=mine,brumel.version=override"},
                     {"OTEL_BRUMEL_INSTANCE_ID", "none"}});
  SdkOptions opts;
  // This program can't be started, and the set-up still has to succeed: a missing engine is no
  // error.
  opts.engine_program = "/nonexistent/rovarir";
  auto s = setup_otel_sdk(env, opts, Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(s.status) << s.status.error().message();
  EXPECT_GT(s.prometheus_port, 0);
  EXPECT_EQ(s.resource.get("service.name"), "svc");
  // The id given in OTEL_RESOURCE_ATTRIBUTES stands even though OTEL_BRUMEL_INSTANCE_ID is "none".
  EXPECT_EQ(s.resource.get("service.instance.id"), "mine");
  EXPECT_EQ(s.resource.get("brumel.version"), "override");
  EXPECT_TRUE(telemetry::meter("harbell")->int64_counter("x")->enabled());
  EXPECT_FALSE(telemetry::tracer("brumel")->enabled());
  EXPECT_TRUE(s.shutdown(Clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(s.shutdown(Clock::now() + std::chrono::seconds(5)));  // a second call finds nothing
  telemetry::set_meter_provider(nullptr);
}

// The trace exporter is valid and the log exporter is not, so the fault comes when a tracer
// provider already exists and has to be taken down again.
TEST(Setup, FailureShutsDownWhatWasMade) {
  auto env = env_of({{"OTEL_TRACES_EXPORTER", "console"},
                     {"OTEL_LOGS_EXPORTER", "bogus"},
                     {"OTEL_METRICS_EXPORTER", "none"}});
  SdkOptions opts;
  opts.engine_program = "/nonexistent/rovarir";
  auto s = setup_otel_sdk(env, opts, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(s.status);
  // rfind from position 0 can match only at the start, so this is a prefix test: 0 when the
  // message begins with the text, npos otherwise.
  EXPECT_EQ(s.status.error().message().rfind("OTEL_LOGS_EXPORTER environment variable has invalid value \"bogus\"", 0),
            0u);
  // The tracer provider made before the fault is shut down already.
  EXPECT_FALSE(telemetry::tracer("t")->enabled());
  // The deadline is reached at once, yet the call succeeds: the shutdown already ran inside
  // setup_otel_sdk and nothing is left to do.
  EXPECT_TRUE(s.shutdown(Clock::now()));
  telemetry::set_tracer_provider(nullptr);

  // 99999 is above 65535, the highest TCP port, so the endpoint can't be bound. What follows the
  // last colon is the reason for the failure, which the prefix test leaves open.
  auto bad_port = env_of({{"OTEL_METRICS_EXPORTER", "prometheus"},
                          {"OTEL_EXPORTER_PROMETHEUS_HOST", "127.0.0.1"},
                          {"OTEL_EXPORTER_PROMETHEUS_PORT", "99999"},
                          {"OTEL_TRACES_EXPORTER", "none"},
                          {"OTEL_LOGS_EXPORTER", "none"}});
  s = setup_otel_sdk(bad_port, opts, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(s.status);
  EXPECT_EQ(s.status.error().message().rfind("binding address 127.0.0.1:99999 for Prometheus exporter: ", 0), 0u)
      << s.status.error().message();
}

TEST(Setup, ReadsTheEngineVersion) {
  // mkdtemp writes the directory's real name over the X's, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/engine-version-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::pair<std::string, std::string> cases[] = {
      {"echo 'brumeld (brumel-quellar-6.0.13r2 revision 0f3e)'", "6.0.13r2"},
      {"echo 'no version here'", ""},
      {"exit 3", ""},
  };
  for (const auto& [script, want] : cases) {
    std::string path = std::string(dir) + "/engine";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\n%s\n", script.c_str());
    // Closed before the set-up runs it: Linux refuses to execute a file that is still open for
    // writing.
    std::fclose(f);
    chmod(path.c_str(), 0755);
    SdkOptions opts;
    opts.engine_program = path;
    auto s = setup_otel_sdk(env_of({{"OTEL_EXPORTER", "none"}}), opts, Clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(s.status);
    EXPECT_EQ(s.resource.get("brumel.version"), want) << script;
    std::remove(path.c_str());
  }
  rmdir(dir);
}

}  // namespace
}  // namespace harbell::otel
