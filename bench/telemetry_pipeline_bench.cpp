// Request-log transactions through the engine telemetry pipeline on one
// thread: split from the tool's output, built into trees, turned into
// histograms, spans and log records. Three set-ups: exporters that discard
// (the pipeline's own cost), OTLP over HTTP to a receiver on loopback, and
// OTLP to a receiver that is down (the counters show that the queues stay
// bounded and the process's resident memory does not grow with the load).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

#include "otel/brumel/groups.h"
#include "otel/brumel/spans.h"
#include "otel/otlp/exporters.h"
#include "otel/sdk/logs_sdk.h"
#include "otel/sdk/metrics_sdk.h"
#include "otel/sdk/trace_sdk.h"
#include "base/http/server.h"

namespace harbell::otel::brumel {
namespace {

std::string group_text(int n) {
  double t = 1700000000.0 + n;
  return fmt::format(
      R"([{{"side":"client","id":"c{0}","handling":"miss","req":{{"method":"GET","url":"/npm/pkg{0}","hdrBytes":120,)"
      R"("headers":{{"host":"cache.local","user-agent":"npm/10"}}}},"resp":{{"status":200,"hdrBytes":300,"bodyBytes":2048}},)"
      R"("client":{{"rAddr":"127.0.0.1","rPort":50000}},"timeline":[{{"name":"Start","timestamp":{1}}},)"
      R"({{"name":"Req","timestamp":{1}}},{{"name":"Fetch","timestamp":{2}}},{{"name":"Process","timestamp":{3}}},)"
      R"({{"name":"Resp","timestamp":{4}}}],"links":[{{"type":"bereq","id":"b{0}","reason":"fetch"}}],)"
      R"("logs":["otel-context: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b71{5:08x}-01","otel-route: /npm/{{package}}"]}},)"
      R"({{"side":"backend","id":"b{0}","backend":{{"name":"npm","rAddr":"127.0.0.1","rPort":4873}},)"
      R"("req":{{"method":"GET","url":"/pkg{0}","hdrBytes":150}},"resp":{{"status":200,"hdrBytes":280,"bodyBytes":2048}},)"
      R"("timeline":[{{"name":"Start","timestamp":{6}}},{{"name":"Connected","timestamp":{7}}},{{"name":"Beresp","timestamp":{8}}}],)"
      R"("logs":["otel-context: 00-0af7651916cd43dd8448eb211c80319c-00f067aa{5:08x}-01"]}}])"
      "\n",
      n, t, t + 0.002, t + 0.03, t + 0.031, n + 1, t + 0.002, t + 0.005, t + 0.025);
}

class Discard final : public SpanExporter, public LogExporter {
 public:
  Status export_spans(const std::vector<SpanData>&, const Resource&, Deadline) override { return ok(); }
  Status export_logs(const std::vector<LogData>&, const Resource&, Deadline) override { return ok(); }
};

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

struct Setup {
  std::shared_ptr<BatchSpanProcessor> spans;
  std::shared_ptr<BatchLogProcessor> logs;
  std::shared_ptr<TracerProviderSdk> tp;
  std::shared_ptr<LoggerProviderSdk> lp;
  std::shared_ptr<MeterProviderSdk> mp = std::make_shared<MeterProviderSdk>(Resource{});
  HistogramMeter h;
  Setup(std::shared_ptr<SpanExporter> se, std::shared_ptr<LogExporter> le) {
    BatchOptions o;
    o.schedule_delay = std::chrono::milliseconds(200);
    spans = std::make_shared<BatchSpanProcessor>(se, Resource{}, o);
    logs = std::make_shared<BatchLogProcessor>(le, Resource{}, o);
    tp = std::make_shared<TracerProviderSdk>(Resource{}, nullptr, spans);
    lp = std::make_shared<LoggerProviderSdk>(Resource{}, logs);
    h = NewHistogramMeter(mp->meter("brumel"), {0.005, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 5, 10, 30, 60},
                          {100, 1024, 10240, 102400, 1048576, 10485760, 104857600, 1073741824}, "");
  }
  Emitters e() {
    Emitters x;
    x.tracer = tp->tracer("brumel");
    x.logger = lp->logger("brumel");
    x.histograms = &h;
    return x;
  }
};

void run(benchmark::State& state, Setup& s) {
  std::string text;
  for (int i = 0; i < 256; ++i) text += group_text(i);
  Emitters e = s.e();
  int64_t transactions = 0;
  long rss_before = rss_kib();
  for (auto _ : state) {
    GroupSplitter splitter;
    splitter.feed(text);
    for (;;) {
      auto g = splitter.next();
      if (!g || !*g) break;
      (void)ProcessGroup(e, **g);
      transactions += static_cast<int64_t>((*g)->size());
    }
  }
  state.counters["transactions_per_second"] =
      benchmark::Counter(static_cast<double>(transactions), benchmark::Counter::kIsRate);
  state.counters["dropped_spans"] = static_cast<double>(s.spans->dropped());
  state.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - rss_before);
  s.tp->shutdown(Clock::now() + std::chrono::seconds(2));
  s.lp->shutdown(Clock::now() + std::chrono::seconds(2));
}

void BM_PipelineDiscarding(benchmark::State& state) {
  auto d = std::make_shared<Discard>();
  Setup s(d, d);
  run(state, s);
}
BENCHMARK(BM_PipelineDiscarding)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipelineOtlpHttp(benchmark::State& state) {
  http::Server receiver([](http::Request& req, http::ResponseWriter& w) {
    std::string body;
    char buf[65536];
    for (;;) {
      auto n = req.body->read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    w.headers().set("Content-Type", "application/x-protobuf");
    w.write_header(200);
  });
  if (!receiver.listen("127.0.0.1:0")) {
    state.SkipWithError("cannot listen");
    return;
  }
  OtlpOptions o;
  o.protocol = OtlpProtocol::kHttpProtobuf;
  o.endpoint = fmt::format("http://127.0.0.1:{}/v1/traces", receiver.port());
  auto se = otlp_span_exporter(o);
  o.endpoint = fmt::format("http://127.0.0.1:{}/v1/logs", receiver.port());
  auto le = otlp_log_exporter(o);
  Setup s(*se, *le);
  run(state, s);
  receiver.stop();
}
BENCHMARK(BM_PipelineOtlpHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipelineReceiverDown(benchmark::State& state) {
  OtlpOptions o;
  o.protocol = OtlpProtocol::kHttpProtobuf;
  o.endpoint = "http://127.0.0.1:9/v1/traces";
  o.timeout = std::chrono::milliseconds(200);
  auto se = otlp_span_exporter(o);
  o.endpoint = "http://127.0.0.1:9/v1/logs";
  auto le = otlp_log_exporter(o);
  Setup s(*se, *le);
  run(state, s);
}
BENCHMARK(BM_PipelineReceiverDown)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace
}  // namespace harbell::otel::brumel

BENCHMARK_MAIN();
