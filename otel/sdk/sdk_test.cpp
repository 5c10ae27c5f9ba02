/*
 * Exercises the SDK from the API side: values, spans and log records go in through providers, and
 * the results are read back from collect() snapshots or from in-memory exporters. The metric tests
 * share two lookup helpers that return pointers into a snapshot, so the snapshot has to stay alive
 * while a result is used. Tests of batching and periodic export set the timer to one hour where a
 * send must come from a flush or shutdown, and so avoid sleeping. Samplers, resource parsing and
 * container ids are checked with tables of cases whose name or input is printed on failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "otel/sdk/batch.h"
#include "otel/sdk/console.h"
#include "otel/sdk/logs_sdk.h"
#include "otel/sdk/metric_reader.h"
#include "otel/sdk/metrics_sdk.h"
#include "otel/sdk/resource.h"
#include "otel/sdk/trace_sdk.h"

namespace harbell::otel {
namespace {

using telemetry::Attribute;
using telemetry::Attributes;

// Returns the first metric of that name across the scopes, or null. The pointer refers into rm, so
// a caller that assigns a new snapshot to the same variable must look the metric up again.
const MetricData* find_metric(const ResourceMetrics& rm, std::string_view name) {
  for (const auto& s : rm.scopes)
    for (const auto& m : s.metrics)
      if (m.name == name) return &m;
  return nullptr;
}

// Compares attributes as sets, since the order in a point is not part of the contract tested here.
// Equal sizes plus finding each wanted attribute is enough when keys are distinct. An empty attrs
// matches only the point recorded without attributes.
const DataPoint* find_point(const MetricData& m, const Attributes& attrs) {
  for (const auto& p : m.points) {
    if (p.attributes.size() != attrs.size()) continue;
    bool all = true;
    for (const auto& a : attrs)
      if (std::find(p.attributes.begin(), p.attributes.end(), a) == p.attributes.end()) all = false;
    if (all) return &p;
  }
  return nullptr;
}

TEST(Metrics, SumsPerAttributeSetWhateverTheOrder) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto c = provider->meter("harbell")->int64_counter("requests", {"Requests", "1", {}});
  c->add(1, {{"method", "GET"}, {"code", 200}});
  c->add(2, {{"code", 200}, {"method", "GET"}});
  c->add(5, {{"method", "PUT"}, {"code", 200}});
  // The negative add must be ignored: the GET set stays at 1 + 2 = 3, where accepting it would
  // give -4.
  c->add(-7, {{"method", "GET"}, {"code", 200}});  // a counter never goes down
  c->add(1);
  // The same name and kind is the same stream.
  provider->meter("harbell")->int64_counter("requests")->add(10);

  auto rm = provider->collect();
  const MetricData* m = find_metric(rm, "requests");
  ASSERT_NE(m, nullptr);
  // The second request for "requests" passed no description, so this also shows that the first
  // one's options are kept.
  EXPECT_EQ(m->description, "Requests");
  EXPECT_EQ(m->shape(), MetricShape::kMonotonicSum);
  ASSERT_EQ(m->points.size(), 3u);
  EXPECT_EQ(std::get<int64_t>(find_point(*m, {{"method", "GET"}, {"code", 200}})->value), 3);
  EXPECT_EQ(std::get<int64_t>(find_point(*m, {{"method", "PUT"}, {"code", 200}})->value), 5);
  // The set without attributes holds 1 from c and 10 from the second handle, which proves that
  // both feed one stream.
  EXPECT_EQ(std::get<int64_t>(find_point(*m, {})->value), 11);
}

// The integer 200 and the text "200" must form two sets. An up-down counter accepts negative
// values, so the integer set ends at 1 - 3 = -2 and the text set is left alone.
TEST(Metrics, TypesMatterInAttributeValues) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto c = provider->meter("m")->int64_up_down_counter("inflight");
  c->add(1, {{"code", 200}});
  c->add(1, {{"code", "200"}});
  c->add(-3, {{"code", 200}});
  auto rm = provider->collect();
  auto m = find_metric(rm, "inflight");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->points.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(find_point(*m, {{"code", 200}})->value), -2);
}

TEST(Metrics, HistogramBucketsHoldUpperBoundsInclusive) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto h = provider->meter("m")->double_histogram("latency", {"", "s", {0.1, 0.5, 1}});
  // NaN must be skipped entirely, because adding it would turn the sum into NaN; eight values are
  // recorded and seven are counted.
  for (double v : {0.05, 0.1, 0.3, 0.5, 0.7, 1.0, 2.0, std::nan("")}) h->record(v);
  auto rm = provider->collect();
  const DataPoint& p = find_metric(rm, "latency")->points.at(0);
  EXPECT_EQ(p.histogram.bounds, (std::vector<double>{0.1, 0.5, 1}));
  // A value equal to a bound belongs to the bucket below it: 0.05 and 0.1, then 0.3 and 0.5, then
  // 0.7 and 1.0, and 2.0 in the last bucket, which has no upper bound. There is thus one more
  // count than there are bounds.
  EXPECT_EQ(p.histogram.counts, (std::vector<uint64_t>{2, 2, 2, 1}));
  EXPECT_EQ(p.histogram.count, 7u);
  EXPECT_DOUBLE_EQ(p.histogram.sum, 4.65);
  EXPECT_EQ(p.histogram.min, 0.05);
  EXPECT_EQ(p.histogram.max, 2.0);

  // Unordered or repeated boundaries are put in order rather than trusted.
  auto h2 = provider->meter("m")->int64_histogram("size", {"", "By", {100, 10, 10}});
  h2->record(50);
  auto rm2 = provider->collect();
  const DataPoint& p2 = find_metric(rm2, "size")->points.at(0);
  EXPECT_EQ(p2.histogram.bounds, (std::vector<double>{10, 100}));
  // After sorting and removing the repeated 10, the value 50 lies above 10 and not above 100, so
  // it lands in the middle of three buckets.
  EXPECT_EQ(p2.histogram.counts, (std::vector<uint64_t>{0, 1, 0}));
}

TEST(Metrics, GaugesKeepTheLastValueAndObservablesRunAtCollection) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto meter = provider->meter("m");
  auto g = meter->int64_gauge("uptime");
  g->record(5);
  g->record(3);
  int calls = 0;
  // The callback refers to the local calls, which is declared before obs and therefore outlives
  // the handle.
  auto obs = meter->double_observable_gauge("temp", {}, [&](telemetry::ObserverResult& r) {
    ++calls;
    r.observe(1.5, {{"room", "a"}});
    r.observe(2.5, {{"room", "a"}});  // the last observation wins
    r.observe(int64_t{4}, {{"room", "b"}});
  });
  auto rm = provider->collect();
  EXPECT_EQ(std::get<int64_t>(find_metric(rm, "uptime")->points.at(0).value), 3);
  const MetricData* t = find_metric(rm, "temp");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::get<double>(find_point(*t, {{"room", "a"}})->value), 2.5);
  // The integer 4 was observed on a double instrument, so the point must hold it as a double;
  // std::get<double> would throw otherwise.
  EXPECT_EQ(std::get<double>(find_point(*t, {{"room", "b"}})->value), 4.0);
  obs.reset();  // dropping the handle stops the callback
  // This assignment replaces the snapshot that t points into, so t must not be used from here on.
  rm = provider->collect();
  EXPECT_EQ(find_metric(rm, "temp"), nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(Metrics, AttributeSetsAreBoundedAndInvalidNamesRecordNothing) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto c = provider->meter("m")->int64_counter("by_path");
  for (int i = 0; i < int(kMaxAttributeSets) + 500; ++i) c->add(1, {{"path", std::to_string(i)}});
  auto rm = provider->collect();
  const MetricData* m = find_metric(rm, "by_path");
  // The overflow set comes on top of the limit: 2000 ordinary sets plus one gives 2001 points.
  ASSERT_EQ(m->points.size(), kMaxAttributeSets + 1);
  const DataPoint* overflow = find_point(*m, {{"otel.metric.overflow", true}});
  ASSERT_NE(overflow, nullptr);
  // Paths 0 to 1999 each get a set of their own; the remaining 500 adds of 1 are summed here, so
  // no recorded value is lost.
  EXPECT_EQ(std::get<int64_t>(overflow->value), 500);

  // The names are empty, start with a digit, contain a blank and contain a non-ASCII letter. An
  // instrument is still returned for each, so calling code needs no null check; it just reports
  // that it is disabled.
  for (std::string_view bad : {"", "1abc", "has space", "ünicode"}) {
    auto x = provider->meter("m")->int64_counter(bad);
    EXPECT_FALSE(x->enabled()) << bad;
  }
  EXPECT_TRUE(valid_instrument_name("brumel.client.duration.total"));
  EXPECT_TRUE(valid_instrument_name("a/b-c_d"));
}

TEST(Batch, QueueIsBoundedAndAddNeverBlocks) {
  // The callback uses these locals by reference from the worker, so they are declared before w and
  // destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> exported{0};
  BatchOptions opts;
  opts.max_queue_size = 10;
  opts.max_export_batch_size = 5;
  opts.schedule_delay = std::chrono::milliseconds(1);
  BatchWorker<int> w(opts, [&](std::vector<int>& batch, Deadline d) -> Status {
    std::unique_lock lock(mu);
    // A peer that does not answer until the deadline or release.
    cv.wait_until(lock, d, [&] { return release; });
    exported += static_cast<int>(batch.size());
    return ok();
  });
  auto t0 = Clock::now();
  int accepted = 0;
  for (int i = 0; i < 1000; ++i) accepted += w.add(i) ? 1 : 0;
  // The exporter is stuck during this loop, so an add that waited for room would break the time
  // limit.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  // At most 10 items wait in the queue while 5 more are held by the blocked export.
  EXPECT_LE(accepted, 15);  // the queue plus one batch in flight
  EXPECT_EQ(w.dropped(), uint64_t(1000 - accepted));
  {
    // The flag changes under the mutex that the waiting callback holds while testing it, so the
    // notification cannot slip in between its test and its wait.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  w.shutdown(Clock::now() + std::chrono::seconds(5));
  // An accepted item must be exported exactly once; the refused ones are covered by dropped()
  // above.
  EXPECT_EQ(exported.load(), accepted);
}

TEST(Batch, ShutdownExportsWhatIsLeftAndFlushWaits) {
  std::atomic<int> exported{0};
  BatchOptions opts;
  opts.schedule_delay = std::chrono::hours(1);  // only flush and shutdown send
  BatchWorker<int> w(opts, [&](std::vector<int>& b, Deadline) -> Status {
    exported += static_cast<int>(b.size());
    return ok();
  });
  for (int i = 0; i < 7; ++i) w.add(i);
  EXPECT_TRUE(w.force_flush(Clock::now() + std::chrono::seconds(5)));
  // Reading the count right after force_flush requires that it returns only once the export has
  // finished, not merely been requested.
  EXPECT_EQ(exported.load(), 7);
  for (int i = 0; i < 3; ++i) w.add(i);
  w.shutdown(Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(exported.load(), 10);
  EXPECT_FALSE(w.add(1));  // after shutdown nothing is taken
}

// Keeps copies of exported spans, appended under a lock because an exporter may be called from
// another thread. The test reads got without the lock, which is fine only once exporting has
// finished.
class CollectingSpans : public SpanExporter {
 public:
  Status export_spans(const std::vector<SpanData>& spans, const Resource&, Deadline) override {
    std::lock_guard lock(mu);
    for (const auto& s : spans) got.push_back(s);
    return ok();
  }
  std::mutex mu;
  std::vector<SpanData> got;
};

TEST(Tracing, PresetIdsParentsAndOutcome) {
  auto exp = std::make_shared<CollectingSpans>();
  auto provider = std::make_shared<TracerProviderSdk>(Resource{}, nullptr,
                                                      std::make_shared<SimpleSpanProcessor>(exp, Resource{}));
  auto tracer = provider->tracer("brumel");
  telemetry::SpanStartOptions opts;
  opts.kind = telemetry::SpanKind::kServer;
  opts.parent = {*telemetry::TraceId::from_hex("0af7651916cd43dd8448eb211c80319c"),
                 *telemetry::SpanId::from_hex("b7ad6b7169203331"), telemetry::kTraceFlagSampled, true};
  opts.span_id = *telemetry::SpanId::from_hex("00f067aa0ba902b7");
  opts.attributes = {{"http.route", "/x"}};
  auto span = tracer->start_span("GET", opts);
  ASSERT_TRUE(span->recording());
  span->add_event("received", telemetry::Timestamp{} + std::chrono::seconds(5));
  span->set_status(telemetry::StatusCode::kError, "boom");
  span->set_attribute("http.response.status_code", 503);
  span->end();
  span->set_attribute("late", true);  // ignored after end
  // Nothing is flushed before this check, so the simple processor must have exported the span by
  // the time end() returned.
  ASSERT_EQ(exp->got.size(), 1u);
  const SpanData& d = exp->got[0];
  EXPECT_EQ(d.context.trace_id, opts.parent.trace_id);  // from the parent
  EXPECT_EQ(d.context.span_id, opts.span_id);           // as handed in
  EXPECT_EQ(d.parent_span_id, opts.parent.span_id);
  EXPECT_TRUE(d.parent_remote);
  EXPECT_EQ(d.kind, telemetry::SpanKind::kServer);
  EXPECT_EQ(d.status, telemetry::StatusCode::kError);
  EXPECT_EQ(d.status_description, "boom");
  // The two are http.route from the start options and the status code set while the span was open;
  // a third would mean that "late" got through.
  EXPECT_EQ(d.attributes.size(), 2u);
  EXPECT_EQ(d.events.at(0).name, "received");

  // A root span gets fresh ids.
  auto root = tracer->start_span("root");
  EXPECT_TRUE(root->context().valid());
  // Without a parent in the options, the new span must not take over the trace id of the one
  // before it.
  EXPECT_NE(root->context().trace_id, d.context.trace_id);
}

TEST(Tracing, Samplers) {
  telemetry::SpanContext sampled_parent{*telemetry::TraceId::from_hex("0af7651916cd43dd8448eb211c80319c"),
                                        *telemetry::SpanId::from_hex("b7ad6b7169203331"), 1, true};
  // The two parents differ only in the sampled flag, so a differing decision can come from nothing
  // else.
  telemetry::SpanContext unsampled_parent = sampled_parent;
  unsampled_parent.trace_flags = 0;
  // The ids sit at opposite ends of the range, zero except for a last byte of 1 against all bits
  // set, so a ratio of 0.5 must decide them differently and without chance.
  telemetry::TraceId low{}, high{};
  low.bytes[15] = 1;
  high.bytes.fill(0xff);
  struct Case {
    const char* name;
    std::shared_ptr<Sampler> s;
    telemetry::SpanContext parent;
    telemetry::TraceId id;
    bool want;
  };
  const Case cases[] = {
      {"on", make_sampler(SamplerKind::kAlwaysOn, 0, false), {}, high, true},
      {"off", make_sampler(SamplerKind::kAlwaysOff, 0, false), sampled_parent, high, false},
      {"ratio low id", make_sampler(SamplerKind::kTraceIdRatio, 0.5, false), {}, low, true},
      {"ratio high id", make_sampler(SamplerKind::kTraceIdRatio, 0.5, false), {}, high, false},
      {"ratio above 1", make_sampler(SamplerKind::kTraceIdRatio, 2, false), {}, high, true},
      {"parent sampled", make_sampler(SamplerKind::kAlwaysOff, 0, true), sampled_parent, high, true},
      {"parent unsampled", make_sampler(SamplerKind::kAlwaysOn, 0, true), unsampled_parent, high, false},
      {"no parent", make_sampler(SamplerKind::kAlwaysOff, 0, true), {}, high, false},
  };
  // The last argument of make_sampler makes the parent's flag decide: "parent sampled" wins over
  // always-off and "parent unsampled" over always-on. With no parent the inner sampler decides.
  // With the argument false, as in "off", a sampled parent changes nothing.
  for (const auto& c : cases) EXPECT_EQ(c.s->should_sample({c.parent, c.id}), c.want) << c.name;
}

// The log counterpart of CollectingSpans, with the same rule: got may be read without the lock
// only while no export can be running.
class CollectingLogs : public LogExporter {
 public:
  Status export_logs(const std::vector<LogData>& logs, const Resource&, Deadline) override {
    std::lock_guard lock(mu);
    for (const auto& l : logs) got.push_back(l);
    return ok();
  }
  std::mutex mu;
  std::vector<LogData> got;
};

TEST(Logs, ShutdownSendsQueuedRecords) {
  auto exp = std::make_shared<CollectingLogs>();
  BatchOptions opts;
  opts.schedule_delay = std::chrono::hours(1);
  auto provider = std::make_shared<LoggerProviderSdk>(Resource{},
                                                      std::make_shared<BatchLogProcessor>(exp, Resource{}, opts));
  auto logger = provider->logger("brumel");
  telemetry::LogRecord r;
  r.body = std::string("{\"a\":1}");
  r.severity = telemetry::Severity::kWarn;
  logger->emit(r);
  // With a delay of one hour the record can only be waiting in the queue here, so its later
  // arrival is due to shutdown.
  EXPECT_TRUE(exp->got.empty());
  EXPECT_TRUE(provider->shutdown(Clock::now() + std::chrono::seconds(5)));
  ASSERT_EQ(exp->got.size(), 1u);
  EXPECT_EQ(exp->got[0].scope.name, "brumel");
  // The record was emitted without an observed time, so a value other than the default shows that
  // one was filled in on the way.
  EXPECT_NE(exp->got[0].record.observed_timestamp, telemetry::Timestamp{});
  logger->emit(r);  // after shutdown: dropped
  EXPECT_EQ(exp->got.size(), 1u);
}

// Holds only the latest snapshot and counts the exports, so a test can tell one export from
// several that carry the same cumulative values.
class CountingMetrics : public MetricExporter {
 public:
  Status export_metrics(const ResourceMetrics& m, Deadline) override {
    std::lock_guard lock(mu);
    last = m;
    ++exports;
    return ok();
  }
  std::mutex mu;
  ResourceMetrics last;
  int exports = 0;
};

TEST(Metrics, PeriodicReaderExportsOnShutdown) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto exp = std::make_shared<CountingMetrics>();
  PeriodicReader reader(provider, exp, std::chrono::hours(1));
  provider->meter("m")->int64_counter("c")->add(4);
  EXPECT_TRUE(reader.shutdown(Clock::now() + std::chrono::seconds(5)));
  // The interval of one hour cannot elapse during the test, so the single export is the one made
  // by shutdown, and it must include the value added just before.
  EXPECT_EQ(exp->exports, 1);
  EXPECT_EQ(std::get<int64_t>(find_metric(exp->last, "c")->points.at(0).value), 4);
}

// Each row gives the list, the service name, whether parsing succeeds and the attributes expected.
// In " a = 1 , ," blanks are trimmed and empty items skipped. In "a=1,novalue" parsing fails at
// the second item, yet a=1 is still expected.
TEST(Resource, EnvironmentAttributes) {
  struct Case {
    std::string list;
    std::string service;
    bool ok;
    Attributes want;
  };
  const Case cases[] = {
      {"a=1,b=x%20y", "", true, {{"a", "1"}, {"b", "x y"}}},
      {" a = 1 , ,", "svc", true, {{"a", "1"}, {"service.name", "svc"}}},
      {"service.name=from-list", "from-var", true, {{"service.name", "from-var"}}},
      {"a=1,novalue", "", false, {{"a", "1"}}},
      {"a=%zz", "", false, {}},
      {"a=%2", "", false, {}},
      {"=v", "", false, {}},
  };
  for (const auto& c : cases) {
    Environment env;
    // An empty string in a row means that the variable is left unset.
    if (!c.list.empty()) env.set("OTEL_RESOURCE_ATTRIBUTES", c.list);
    if (!c.service.empty()) env.set("OTEL_SERVICE_NAME", c.service);
    Resource partial;
    auto r = environment_resource(env, &partial);
    EXPECT_EQ(r.has_value(), c.ok) << c.list;
    // On success the attributes come from the result, on failure from partial, so one column of
    // expected values serves both kinds of row.
    EXPECT_EQ(r ? r->attributes : partial.attributes, c.want) << c.list;
  }
}

TEST(Resource, ContainerIdFromCgroup) {
  // One repeated hex digit is enough, since only the length and the character class are examined.
  const std::string id(64, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"0::/system.slice/docker-" + id + ".scope\n", id},
      {"12:pids:/docker/" + id + "\n", id},
      {"0::/kubepods/pod1/" + id, id},
      {"0::/user.slice/user-1000.slice\n", ""},
      {"0::/x/" + id + "b", ""},  // 65 hex digits is not an id
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(container_id_from_cgroup(text), want) << text;
}

TEST(Console, DocumentsAreJson) {
  ResourceMetrics rm;
  rm.resource.set("service.name", std::string("svc"));
  auto provider = std::make_shared<MeterProviderSdk>(rm.resource);
  provider->meter("m")->int64_counter("c")->add(2, {{"k", "v"}});
  std::string text = metrics_json(provider->collect());
  // The search text includes the blank after the colon, so a change in the JSON layout fails here
  // even if the data is the same.
  EXPECT_NE(text.find("\"Name\": \"c\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Value\": 2"), std::string::npos) << text;
}

}  // namespace
}  // namespace harbell::otel
