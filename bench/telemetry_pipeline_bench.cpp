// Request-log transactions through the engine telemetry pipeline on one
// thread: split from the tool's output, built into trees, turned into
// histograms, spans and log records, then flushed through the batch
// processors. Two set-ups, each timed from the first byte to the last
// export: exporters that discard (the pipeline's own cost) and OTLP over
// HTTP to a receiver on loopback.
//
// The peer is the floor any such pipeline stands on, built from the general
// libraries: simdjson's parse of the same text and libprotobuf's
// serialisation of the same spans and log records (and, for OTLP, the same
// bodies posted to the same receiver through the same HTTP client). Both
// run interleaved, round by round, and the ratio pipeline / peer is taken
// pair by pair. The output is checked: every transaction leaves one span
// and one log record, nothing is dropped, and every body the pipeline sent
// is byte for byte what libprotobuf writes for the message it holds.
//
// A last set-up sends to a receiver that is down: the queues stay bounded
// (spans are dropped and counted) and resident memory does not grow with
// the load.
//
// Pin it to one core to measure the one-core figure: taskset -c 3 ...
#include <simdjson.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "bench/bench_util.h"
#include "otel/brumel/groups.h"
#include "otel/brumel/spans.h"
#include "otel/otlp/encode_pb.h"
#include "otel/otlp/exporters.h"
#include "otel/sdk/logs_sdk.h"
#include "otel/sdk/metrics_sdk.h"
#include "otel/sdk/trace_sdk.h"
#include "base/http/server.h"
#include "base/http_client.h"
#include "base/log.h"

namespace harbell::otel::brumel {
namespace {

namespace trace_pb = opentelemetry::proto::collector::trace::v1;
namespace logs_pb = opentelemetry::proto::collector::logs::v1;

constexpr int kGroups = 256;  // two transactions each, per pass over the text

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
  Status export_spans(const std::vector<SpanData>& s, const Resource&, Deadline) override {
    spans += s.size();
    return ok();
  }
  Status export_logs(const std::vector<LogData>& l, const Resource&, Deadline) override {
    logs += l.size();
    return ok();
  }
  std::atomic<uint64_t> spans{0}, logs{0};
};

// Keeps what it is given, encoded as the OTLP exporters encode it.
class Capture final : public SpanExporter, public LogExporter {
 public:
  Status export_spans(const std::vector<SpanData>& s, const Resource& r, Deadline) override {
    std::lock_guard lock(mu);
    traces.push_back(encode_traces(s, r));
    return ok();
  }
  Status export_logs(const std::vector<LogData>& l, const Resource& r, Deadline) override {
    std::lock_guard lock(mu);
    logs.push_back(encode_logs(l, r));
    return ok();
  }
  std::mutex mu;
  std::vector<std::string> traces, logs;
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

struct Run {
  double seconds = 0;
  int64_t transactions = 0;
  uint64_t dropped = 0;
};

// passes times through the text, then a flush of both processors: the time
// is taken once the last batch has left.
Run run_pipeline(Setup& s, const std::string& text, int passes) {
  Emitters e = s.e();
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  for (int p = 0; p < passes; ++p) {
    GroupSplitter splitter;
    splitter.feed(text);
    for (;;) {
      auto g = splitter.next();
      if (!g || !*g) break;
      r.transactions += static_cast<int64_t>((*g)->size());
      (void)ProcessGroup(e, std::move(**g));
    }
  }
  s.tp->force_flush(Clock::now() + std::chrono::seconds(30));
  s.lp->force_flush(Clock::now() + std::chrono::seconds(30));
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.dropped = s.spans->dropped() + s.logs->dropped();
  s.tp->shutdown(Clock::now() + std::chrono::seconds(2));
  s.lp->shutdown(Clock::now() + std::chrono::seconds(2));
  return r;
}

// The peer's messages: what one pass exports, in batches of the processors'
// size, read back from the bodies the pipeline wrote.
struct PeerMessages {
  std::vector<trace_pb::ExportTraceServiceRequest> traces;
  std::vector<logs_pb::ExportLogsServiceRequest> logs;
};

template <class Request, class Items>
std::vector<Request> rebatch(const std::vector<std::string>& bodies, Items items, size_t batch) {
  std::vector<Request> out;
  for (const auto& b : bodies) {
    Request req;
    if (!req.ParseFromString(b)) return {};
    for (auto& one : items(req)) {
      if (out.empty() || static_cast<size_t>(items(out.back()).size()) >= batch) {
        out.emplace_back(req);
        items(out.back()).Clear();
      }
      *items(out.back()).Add() = one;
    }
  }
  return out;
}

// Every body is what libprotobuf writes for it, and the spans and records
// it holds are counted.
bool canonical(const std::vector<std::string>& traces, const std::vector<std::string>& logs, int64_t& spans,
               int64_t& records) {
  spans = records = 0;
  for (const auto& b : traces) {
    trace_pb::ExportTraceServiceRequest req;
    if (!req.ParseFromString(b) || req.SerializeAsString() != b) return false;
    for (const auto& rs : req.resource_spans())
      for (const auto& ss : rs.scope_spans()) spans += ss.spans_size();
  }
  for (const auto& b : logs) {
    logs_pb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(b) || req.SerializeAsString() != b) return false;
    for (const auto& rl : req.resource_logs())
      for (const auto& sl : rl.scope_logs()) records += sl.log_records_size();
  }
  return true;
}

// The floor: every group parsed by simdjson (each transaction's fields
// reached), the pass's messages serialised, and posted when a receiver is
// given.
Run run_peer(const std::string& text, const PeerMessages& m, int passes, const std::string& endpoint) {
  simdjson::dom::parser parser;
  Run r;
  uint64_t bytes = 0;
  auto client = default_http_client();
  auto post = [&](std::string body, const char* path) {
    HttpRequest req;
    req.method = "POST";
    req.url = endpoint + path;
    req.headers.push_back({"Content-Type", "application/x-protobuf"});
    req.body = std::move(body);
    req.use_proxy = false;
    auto resp = client->send(req);
    if (!resp || resp->status != 200) r.dropped++;
  };
  auto t0 = std::chrono::steady_clock::now();
  for (int p = 0; p < passes; ++p) {
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      simdjson::dom::array group;
      if (parser.parse(line.data(), line.size()).get(group) != simdjson::SUCCESS) {
        r.dropped++;
        continue;
      }
      for (simdjson::dom::element t : group) {
        std::string_view id;
        if (t["id"].get(id) == simdjson::SUCCESS) bytes += id.size();
        r.transactions++;
      }
    }
    for (const auto& t : m.traces) {
      std::string body = t.SerializeAsString();
      bytes += body.size();
      if (!endpoint.empty()) post(std::move(body), "/v1/traces");
    }
    for (const auto& l : m.logs) {
      std::string body = l.SerializeAsString();
      bytes += body.size();
      if (!endpoint.empty()) post(std::move(body), "/v1/logs");
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (bytes == 0) r.dropped++;
  return r;
}

// A receiver on loopback. It reads every body and keeps the first of each
// signal since the last take(), for the byte check; keeping them all would
// make the receiver's copies the larger part of what is measured.
class Receiver {
 public:
  Receiver()
      : server_([this](http::Request& req, http::ResponseWriter& w) {
          std::string body;
          char buf[65536];
          bool keep = false;
          bool logs = req.path == "/v1/logs";
          {
            std::lock_guard lock(mu_);
            keep = (logs ? logs_ : traces_).empty();
          }
          for (;;) {
            auto n = req.body->read(buf, sizeof buf);
            if (!n || *n == 0) break;
            if (keep) body.append(buf, *n);
          }
          if (keep) {
            std::lock_guard lock(mu_);
            (logs ? logs_ : traces_).push_back(std::move(body));
          }
          w.headers().set("Content-Type", "application/x-protobuf");
          w.write_header(200);
        }) {}
  bool listen() { return static_cast<bool>(server_.listen("127.0.0.1:0")); }
  std::string endpoint() { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  void take(std::vector<std::string>& traces, std::vector<std::string>& logs) {
    std::lock_guard lock(mu_);
    traces = std::move(traces_);
    logs = std::move(logs_);
    traces_.clear();
    logs_.clear();
  }
  void stop() { server_.stop(); }

 private:
  std::mutex mu_;
  std::vector<std::string> traces_, logs_;
  http::Server server_;
};

// Counts what its exporter delivered: the items of every batch the receiver
// accepted.
class Delivered final : public SpanExporter, public LogExporter {
 public:
  Delivered(std::shared_ptr<SpanExporter> s, std::shared_ptr<LogExporter> l) : s_(std::move(s)), l_(std::move(l)) {}
  Status export_spans(const std::vector<SpanData>& b, const Resource& r, Deadline d) override {
    Status st = s_->export_spans(b, r, d);
    if (st) spans += b.size();
    return st;
  }
  Status export_logs(const std::vector<LogData>& b, const Resource& r, Deadline d) override {
    Status st = l_->export_logs(b, r, d);
    if (st) logs += b.size();
    return st;
  }
  void interrupt() override {
    s_->interrupt();
    l_->interrupt();
  }
  std::atomic<uint64_t> spans{0}, logs{0};

 private:
  std::shared_ptr<SpanExporter> s_;
  std::shared_ptr<LogExporter> l_;
};

int fail(const char* what) {
  std::fprintf(stderr, "telemetry_pipeline_bench: %s\n", what);
  return 1;
}

int bench_main(int argc, char** argv) {
  int rounds = 7, passes = 40;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_repetitions=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 24));
    if (a.rfind("--passes=", 0) == 0) passes = std::max(1, std::atoi(a.c_str() + 9));
  }
  std::string text;
  for (int i = 0; i < kGroups; ++i) text += group_text(i);
  const int64_t per_pass = 2 * kGroups;

  // One pass captured: the peer's messages, and the check that the pipeline
  // writes one span and one record per transaction in libprotobuf's bytes.
  PeerMessages msgs;
  {
    auto cap = std::make_shared<Capture>();
    Setup s(cap, cap);
    Run r = run_pipeline(s, text, 1);
    int64_t spans = 0, records = 0;
    if (!canonical(cap->traces, cap->logs, spans, records))
      return fail("a body the pipeline wrote is not what libprotobuf writes for it");
    if (r.transactions != per_pass || spans != per_pass || records != per_pass || r.dropped != 0)
      return fail("the pipeline did not give one span and one log record per transaction");
    auto spans_of = [](trace_pb::ExportTraceServiceRequest& q) -> auto& {
      return *q.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans();
    };
    auto logs_of = [](logs_pb::ExportLogsServiceRequest& q) -> auto& {
      return *q.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records();
    };
    msgs.traces = rebatch<trace_pb::ExportTraceServiceRequest>(cap->traces, spans_of, 512);
    msgs.logs = rebatch<logs_pb::ExportLogsServiceRequest>(cap->logs, logs_of, 512);
    if (msgs.traces.empty() || msgs.logs.empty()) return fail("cannot read back the captured bodies");
  }

  Receiver receiver;
  if (!receiver.listen()) return fail("cannot listen on loopback");
  OtlpOptions o;
  o.protocol = OtlpProtocol::kHttpProtobuf;

  std::printf("%d interleaved rounds of %d passes over %d groups (%lld transactions a run)\n", rounds, passes, kGroups,
              static_cast<long long>(per_pass * passes));
  std::vector<double> disc, otlp, peer_disc, peer_otlp, ratio_disc, ratio_otlp;
  for (int round = 0; round < rounds; ++round) {
    Run pd, po, fd, fo;
    auto discarding = [&] {
      auto d = std::make_shared<Discard>();
      Setup s(d, d);
      pd = run_pipeline(s, text, passes);
      if (d->spans != static_cast<uint64_t>(pd.transactions) || d->logs != static_cast<uint64_t>(pd.transactions))
        pd.dropped++;
    };
    auto over_otlp = [&] {
      o.endpoint = receiver.endpoint() + "/v1/traces";
      auto se = otlp_span_exporter(o);
      o.endpoint = receiver.endpoint() + "/v1/logs";
      auto le = otlp_log_exporter(o);
      auto d = std::make_shared<Delivered>(*se, *le);
      Setup s(d, d);
      po = run_pipeline(s, text, passes);
      if (d->spans != static_cast<uint64_t>(po.transactions) || d->logs != static_cast<uint64_t>(po.transactions))
        po.dropped++;
    };
    auto floor = [&] { fd = run_peer(text, msgs, passes, ""); };
    auto floor_otlp = [&] { fo = run_peer(text, msgs, passes, receiver.endpoint()); };
    // Each goes first in every other round.
    if (round % 2 == 0) {
      discarding();
      floor();
    } else {
      floor();
      discarding();
    }
    // The first bodies the receiver got from the pipeline are kept for the
    // check; what the peer posted is thrown away.
    std::vector<std::string> traces, logs, ignored_t, ignored_l;
    auto pipeline_otlp = [&] {
      receiver.take(ignored_t, ignored_l);
      over_otlp();
      receiver.take(traces, logs);
    };
    auto peer_otlp_run = [&] {
      floor_otlp();
      receiver.take(ignored_t, ignored_l);
    };
    if (round % 2 == 0) {
      pipeline_otlp();
      peer_otlp_run();
    } else {
      peer_otlp_run();
      pipeline_otlp();
    }
    int64_t spans = 0, records = 0;
    if (traces.size() != 1 || logs.size() != 1 || !canonical(traces, logs, spans, records) || spans == 0 ||
        records == 0)
      return fail("the receiver got no spans or log records, or a body libprotobuf writes otherwise");
    if (pd.dropped || po.dropped) return fail("the pipeline dropped or lost spans or log records");
    if (fd.dropped || fo.dropped || fd.transactions != pd.transactions) return fail("the peer did not do its work");
    disc.push_back(pd.transactions / pd.seconds);
    otlp.push_back(po.transactions / po.seconds);
    peer_disc.push_back(fd.transactions / fd.seconds);
    peer_otlp.push_back(fo.transactions / fo.seconds);
    ratio_disc.push_back(pd.seconds / fd.seconds);
    ratio_otlp.push_back(po.seconds / fo.seconds);
  }
  auto show = [](const char* what, const std::vector<double>& v) {
    bench::Spread s = bench::spread(v);
    std::printf("%-44s min %8.0f  median %8.0f  max %8.0f transactions/s\n", what, s.min, s.median, s.max);
  };
  show("pipeline, discarding exporters:", disc);
  show("peer: simdjson parse + libprotobuf encode:", peer_disc);
  show("pipeline, OTLP/HTTP to loopback:", otlp);
  show("peer: the same + the same posts:", peer_otlp);
  bench::printSpread("time pipeline / peer, discarding", ratio_disc);
  bench::printSpread("time pipeline / peer, OTLP/HTTP", ratio_otlp);

  // The receiver down: bounded queues, spans dropped and counted, no growth.
  {
    // Every failed export warns; those lines are expected here.
    log::set_default(log::Logger(
        std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError)));
    OtlpOptions down;
    down.protocol = OtlpProtocol::kHttpProtobuf;
    down.timeout = std::chrono::milliseconds(200);
    down.endpoint = "http://127.0.0.1:9/v1/traces";
    auto se = otlp_span_exporter(down);
    down.endpoint = "http://127.0.0.1:9/v1/logs";
    auto le = otlp_log_exporter(down);
    Setup s(*se, *le);
    long before = rss_kib();
    Emitters e = s.e();
    int64_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < 4 * passes; ++p) {
      GroupSplitter splitter;
      splitter.feed(text);
      for (;;) {
        auto g = splitter.next();
        if (!g || !*g) break;
        n += static_cast<int64_t>((*g)->size());
        (void)ProcessGroup(e, std::move(**g));
      }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long growth = rss_kib() - before;
    std::printf("receiver down: %.0f transactions/s, %llu spans dropped, resident memory grew %ld KiB\n", n / secs,
                static_cast<unsigned long long>(s.spans->dropped()), growth);
    s.tp->shutdown(Clock::now() + std::chrono::seconds(2));
    s.lp->shutdown(Clock::now() + std::chrono::seconds(2));
    if (s.spans->dropped() == 0) return fail("with the receiver down nothing was dropped: the queue is not bounded");
  }
  receiver.stop();
  return 0;
}

}  // namespace
}  // namespace harbell::otel::brumel

int main(int argc, char** argv) { return harbell::otel::brumel::bench_main(argc, argv); }
