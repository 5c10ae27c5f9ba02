#include <gtest/gtest.h>

#include "otel/otlp/encode_pb.h"
#include "otel/otlp/exporters.h"
#include "otel/otlp/options.h"
#include "base/log.h"

namespace harbell::otel {
namespace {

namespace trace_pb = opentelemetry::proto::collector::trace::v1;
namespace logs_pb = opentelemetry::proto::collector::logs::v1;
namespace metrics_pb = opentelemetry::proto::collector::metrics::v1;

TEST(OtlpOptions, EndpointsFollowTheSignalRules) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    Signal signal;
    OtlpProtocol protocol;
    std::string endpoint;
    bool insecure;
  };
  const Case cases[] = {
      {{}, Signal::kTraces, OtlpProtocol::kHttpProtobuf, "http://localhost:4318/v1/traces", true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318/"}}, Signal::kLogs, OtlpProtocol::kHttpProtobuf,
       "http://c:4318/v1/logs", true},
      // A per-signal endpoint is used as it is.
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318"}, {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "https://m/x"}},
       Signal::kMetrics, OtlpProtocol::kHttpProtobuf, "https://m/x", false},
      {{}, Signal::kTraces, OtlpProtocol::kGrpc, "localhost:4317", true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c:4317"}}, Signal::kTraces, OtlpProtocol::kGrpc, "c:4317", false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "c:4317"}}, Signal::kTraces, OtlpProtocol::kGrpc, "c:4317", false},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "c:4317"}, {"OTEL_EXPORTER_OTLP_INSECURE", "true"}}, Signal::kTraces,
       OtlpProtocol::kGrpc, "c:4317", true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "c:1"}, {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "http://l:2"}}, Signal::kLogs,
       OtlpProtocol::kGrpc, "l:2", true},
      {{{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://u:pw@c:4317"}}, Signal::kTraces, OtlpProtocol::kGrpc, "c:4317", true},
  };
  for (const auto& c : cases) {
    auto o = otlp_options(Environment(c.env), c.signal, c.protocol);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->endpoint, c.endpoint);
    EXPECT_EQ(o->insecure, c.insecure) << c.endpoint;
  }
}

TEST(OtlpOptions, HeadersTimeoutAndFaults) {
  Environment env({{"OTEL_EXPORTER_OTLP_HEADERS", "a=1, b = x%3Dy"},
                   {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "2500"}});
  auto o = otlp_options(env, Signal::kTraces, OtlpProtocol::kHttpProtobuf);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->headers, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x=y"}}));
  EXPECT_EQ(o->timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(otlp_options(env, Signal::kLogs, OtlpProtocol::kHttpProtobuf)->timeout, std::chrono::milliseconds(10000));

  const std::pair<const char*, const char*> bad[] = {
      {"OTEL_EXPORTER_OTLP_HEADERS", "novalue"},
      {"OTEL_EXPORTER_OTLP_HEADERS", "=v"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "10s"},
      {"OTEL_EXPORTER_OTLP_TIMEOUT", "-1"},
      {"OTEL_EXPORTER_OTLP_COMPRESSION", "br"},
  };
  for (auto [k, v] : bad) {
    Environment one;
    one.set(k, v);
    auto r = otlp_options(one, Signal::kTraces, OtlpProtocol::kHttpProtobuf);
    ASSERT_FALSE(r) << k << "=" << v;
    EXPECT_NE(r.error().message().find(k), std::string::npos) << r.error().message();
  }
}

TEST(Encode, SpansCarryIdsKindsEventsAndStatus) {
  SpanData s;
  s.scope = {"brumel", ""};
  s.context.trace_id = *telemetry::TraceId::from_hex("0af7651916cd43dd8448eb211c80319c");
  s.context.span_id = *telemetry::SpanId::from_hex("b7ad6b7169203331");
  s.context.trace_flags = 1;
  s.parent_span_id = *telemetry::SpanId::from_hex("00f067aa0ba902b7");
  s.parent_remote = true;
  s.name = "GET /x";
  s.kind = telemetry::SpanKind::kClient;
  s.start_time = Timestamp{} + std::chrono::nanoseconds(1000);
  s.end_time = Timestamp{} + std::chrono::nanoseconds(5000);
  s.attributes = {{"http.response.status_code", 503}, {"bad", std::string("a\xff")}};
  s.events = {{"ttfb", Timestamp{} + std::chrono::nanoseconds(2000), {}}};
  s.status = telemetry::StatusCode::kError;
  Resource r;
  r.set("service.name", std::string("svc"));

  trace_pb::ExportTraceServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(encode_traces({s}, r)));
  const auto& rs = req.resource_spans(0);
  EXPECT_EQ(rs.resource().attributes(0).key(), "service.name");
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "brumel");
  const auto& sp = rs.scope_spans(0).spans(0);
  EXPECT_EQ(sp.trace_id(), std::string(reinterpret_cast<const char*>(s.context.trace_id.bytes.data()), 16));
  EXPECT_EQ(sp.parent_span_id().size(), 8u);
  EXPECT_EQ(sp.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(sp.flags(), 0x301u);
  EXPECT_EQ(sp.start_time_unix_nano(), 1000u);
  EXPECT_EQ(sp.end_time_unix_nano(), 5000u);
  EXPECT_EQ(sp.attributes(0).value().int_value(), 503);
  EXPECT_EQ(sp.attributes(1).value().string_value(), "a\xEF\xBF\xBD");  // invalid UTF-8 replaced
  EXPECT_EQ(sp.events(0).name(), "ttfb");
  EXPECT_EQ(sp.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
}

TEST(Encode, LogsAndMetrics) {
  LogData l;
  l.scope = {"brumel", ""};
  l.record.body = std::string("{\"x\":1}");
  l.record.severity = telemetry::Severity::kWarn;
  l.record.attributes = {{"k", true}};
  logs_pb::ExportLogsServiceRequest lreq;
  ASSERT_TRUE(lreq.ParseFromString(encode_logs({l}, Resource{})));
  const auto& lr = lreq.resource_logs(0).scope_logs(0).log_records(0);
  EXPECT_EQ(lr.body().string_value(), "{\"x\":1}");
  EXPECT_EQ(lr.severity_number(), 13);
  EXPECT_EQ(lr.time_unix_nano(), 0u);  // unknown time stays unset
  EXPECT_TRUE(lr.trace_id().empty());

  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto m = provider->meter("harbell");
  m->int64_counter("c")->add(3, {{"a", "b"}});
  m->double_histogram("h", {"", "s", {1, 2}})->record(1.5);
  m->int64_gauge("g")->record(-4);
  metrics_pb::ExportMetricsServiceRequest mreq;
  ASSERT_TRUE(mreq.ParseFromString(encode_metrics(provider->collect())));
  const auto& metrics = mreq.resource_metrics(0).scope_metrics(0).metrics();
  ASSERT_EQ(metrics.size(), 3);
  EXPECT_TRUE(metrics[0].sum().is_monotonic());
  EXPECT_EQ(metrics[0].sum().aggregation_temporality(), 2);
  EXPECT_EQ(metrics[0].sum().data_points(0).as_int(), 3);
  EXPECT_EQ(metrics[1].histogram().data_points(0).bucket_counts_size(), 3);
  EXPECT_EQ(metrics[1].histogram().data_points(0).bucket_counts(1), 1u);
  EXPECT_EQ(metrics[1].histogram().data_points(0).explicit_bounds(1), 2.0);
  EXPECT_EQ(metrics[2].gauge().data_points(0).as_int(), -4);
}

// The request bodies are written directly; the generated messages (which
// the gRPC path still sends) must give the very same bytes for any batch.
TEST(Encode, BodiesMatchTheGeneratedMessagesByteForByte) {
  auto id = [](uint8_t b) {
    SpanData s;
    s.context.trace_id.bytes.fill(b);
    s.context.span_id.bytes.fill(static_cast<uint8_t>(b + 1));
    return s;
  };
  const std::string long_value(200, 'v'), huge_value(20000, 'h');
  SpanData full = id(0x11);
  full.scope = {"brumel", "1.2"};
  full.context.trace_flags = 1;
  full.parent_span_id = *telemetry::SpanId::from_hex("00f067aa0ba902b7");
  full.parent_remote = true;
  full.name = "GET /\xc3\xa9t\xe9";  // a good and a bad sequence
  full.kind = telemetry::SpanKind::kServer;
  full.start_time = Timestamp{} + std::chrono::nanoseconds(1700000000123456789);
  full.end_time = full.start_time + std::chrono::milliseconds(31);
  full.attributes = {{"s", std::string("x")},         {"empty", std::string()}, {"f", false},
                     {"zero", int64_t{0}},             {"neg", int64_t{-5}},     {"d0", 0.0},
                     {"nd0", -0.0},                    {"d", 2.5},               {"long", long_value},
                     {"huge", huge_value},             {"bad\xff", std::string("\xc0\x80\xed\xa0\x80")}};
  full.events = {{"Start", full.start_time, {}},
                 {"", Timestamp{}, {{"k", int64_t{1}}}},
                 {"big", full.end_time, {{"huge", huge_value}}}};
  full.status = telemetry::StatusCode::kError;
  full.status_description = "boom";
  full.dropped_attributes = 3;
  full.dropped_events = 200;
  SpanData ok_span = id(0x22);
  ok_span.scope = {"other", ""};
  ok_span.status = telemetry::StatusCode::kOk;
  ok_span.kind = telemetry::SpanKind::kConsumer;
  SpanData bare = id(0);  // zero ids, zero times, internal kind, no parent
  SpanData error_no_text = id(0x33);
  error_no_text.status = telemetry::StatusCode::kError;
  error_no_text.kind = telemetry::SpanKind::kClient;
  SpanData producer = id(0x44);
  producer.kind = telemetry::SpanKind::kProducer;
  Resource res;
  res.set("service.name", std::string("svc"));
  res.set("n", int64_t{7});

  const std::vector<std::vector<SpanData>> span_batches = {
      {},
      {bare},
      {full},
      // Scopes interleaved: each scope's spans are grouped in first-seen order.
      {full, ok_span, bare, error_no_text, ok_span, producer, full},
      std::vector<SpanData>(120, full),  // past 2 MiB: a four-byte length
  };
  for (const auto& batch : span_batches)
    for (const Resource& r : {Resource{}, res}) {
      trace_pb::ExportTraceServiceRequest req;
      fill_traces(batch, r, req);
      EXPECT_EQ(encode_traces(batch, r), req.SerializeAsString()) << batch.size() << " spans";
    }

  LogData lfull;
  lfull.scope = {"brumel", "1.2"};
  lfull.record.timestamp = full.start_time;
  lfull.record.observed_timestamp = full.end_time;
  lfull.record.severity = telemetry::Severity::kError;
  lfull.record.severity_text = "ERROR";
  lfull.record.body = std::string("{\"x\":\"\xff\"}");
  lfull.record.attributes = full.attributes;
  lfull.record.trace_id = full.context.trace_id;
  lfull.record.span_id = full.context.span_id;
  lfull.record.trace_flags = 1;
  lfull.record.event_name = "brumel.transaction";
  LogData lbare;  // no times, no ids, an empty string body
  LogData lint;
  lint.scope = {"other", ""};
  lint.record.body = int64_t{-1};
  lint.record.trace_id = full.context.trace_id;  // a trace id without a span id is not sent
  LogData lhuge = lfull;
  lhuge.record.body = huge_value;
  lhuge.record.trace_flags = 0;
  const std::vector<std::vector<LogData>> log_batches = {
      {}, {lbare}, {lfull}, {lfull, lint, lbare, lhuge, lint}, std::vector<LogData>(120, lhuge),
  };
  for (const auto& batch : log_batches)
    for (const Resource& r : {Resource{}, res}) {
      logs_pb::ExportLogsServiceRequest req;
      fill_logs(batch, r, req);
      EXPECT_EQ(encode_logs(batch, r), req.SerializeAsString()) << batch.size() << " log records";
    }
}

TEST(Exporters, UnreachablePeerFailsWithinTheDeadline) {
  for (auto proto : {OtlpProtocol::kHttpProtobuf, OtlpProtocol::kGrpc}) {
    // Port 9 on loopback: nothing listens there in a test environment.
    Environment env;
    env.set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9");
    auto o = otlp_options(env, Signal::kTraces, proto);
    ASSERT_TRUE(o);
    auto exp = otlp_span_exporter(*o);
    ASSERT_TRUE(exp) << exp.error().message();
    SpanData s;
    s.context.trace_id.bytes[0] = 1;
    s.context.span_id.bytes[0] = 1;
    auto t0 = Clock::now();
    Status st = (*exp)->export_spans({s}, Resource{}, Clock::now() + std::chrono::milliseconds(1500));
    EXPECT_FALSE(st);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
    (*exp)->interrupt();
    t0 = Clock::now();
    st = (*exp)->export_spans({s}, Resource{}, Clock::now() + std::chrono::seconds(30));
    EXPECT_FALSE(st);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(11));  // one attempt once interrupted
  }
}

TEST(Exporters, FailuresNeverShowCredentials) {
  for (auto proto : {OtlpProtocol::kHttpProtobuf, OtlpProtocol::kGrpc}) {
    Environment env;
    env.set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://otlpuser:pw-in-url@127.0.0.1:9");
    env.set("OTEL_EXPORTER_OTLP_HEADERS", "authorization=Bearer%20tok-in-header");
    auto o = otlp_options(env, Signal::kTraces, proto);
    ASSERT_TRUE(o);
    auto exp = otlp_span_exporter(*o);
    ASSERT_TRUE(exp) << exp.error().message();
    auto capture = std::make_shared<log::CaptureHandler>();
    auto before = log::default_logger();
    log::set_default(log::Logger(capture));
    SpanData s;
    s.context.trace_id.bytes[0] = 1;
    s.context.span_id.bytes[0] = 1;
    Status st = (*exp)->export_spans({s}, Resource{}, Clock::now() + std::chrono::milliseconds(300));
    log::set_default(before);
    ASSERT_FALSE(st);
    std::string seen = st.error().message();
    for (const auto& e : capture->entries()) seen += "\n" + e.line;
    EXPECT_TRUE(capture->has("failed to export spans")) << seen;
    for (const char* secret : {"pw-in-url", "otlpuser", "tok-in-header"})
      EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " in " << seen;
  }
  OtlpOptions bad;
  bad.protocol = OtlpProtocol::kHttpProtobuf;
  bad.endpoint = "otlpuser:pw-in-url@collector:4318/v1/traces";
  auto r = otlp_span_exporter(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("pw-in-url"), std::string::npos) << r.error().message();
}

TEST(Exporters, HttpEndpointNeedsAScheme) {
  OtlpOptions o;
  o.protocol = OtlpProtocol::kHttpProtobuf;
  o.endpoint = "collector:4318/v1/traces";
  EXPECT_FALSE(otlp_span_exporter(o));
}

}  // namespace
}  // namespace harbell::otel
