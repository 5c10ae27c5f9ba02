#include "sentrel/firewall/proxy/middleware.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/telemetry/telemetry.h"

namespace harbell::sentrel::firewall {
namespace {

using namespace telemetry;

// Keeps every recording as "name{k=v,...} value".
struct Recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  std::map<std::string, InstrumentOptions> created;
  std::vector<std::string> order;
  void add(std::string_view name, AttrView attrs, double v) {
    std::string s(name);
    s += "{";
    for (const auto& kv : attrs) s += std::string(kv.key) + "=" + std::string(kv.value.str()) + ",";
    s += "}";
    std::lock_guard l(mu);
    lines.push_back(s + (v >= 0 ? "" : ""));
  }
};

template <class Base, class T>
struct Inst : Base {
  Inst(std::shared_ptr<Recorder> r, std::string n) : r(std::move(r)), name(std::move(n)) {}
  bool enabled() const override { return true; }
  std::shared_ptr<Recorder> r;
  std::string name;
};
template <class T>
struct C : Inst<Counter<T>, T> {
  using Inst<Counter<T>, T>::Inst;
  void add(T v, AttrView a) override { this->r->add(this->name, a, double(v)); }
};
template <class T>
struct U : Inst<UpDownCounter<T>, T> {
  using Inst<UpDownCounter<T>, T>::Inst;
  void add(T v, AttrView a) override { this->r->add(this->name, a, double(v)); }
};
template <class T>
struct H : Inst<Histogram<T>, T> {
  using Inst<Histogram<T>, T>::Inst;
  void record(T v, AttrView a) override { this->r->add(this->name, a, double(v)); }
};
template <class T>
struct G : Inst<Gauge<T>, T> {
  using Inst<Gauge<T>, T>::Inst;
  void record(T v, AttrView a) override { this->r->add(this->name, a, double(v)); }
};

struct RecordingMeter : Meter {
  std::shared_ptr<Recorder> r = std::make_shared<Recorder>();
  template <class I>
  std::shared_ptr<I> make(std::string_view name, const InstrumentOptions& o) {
    r->created[std::string(name)] = o;
    r->order.push_back(std::string(name));
    return std::make_shared<I>(r, std::string(name));
  }
  std::shared_ptr<Counter<int64_t>> int64_counter(std::string_view n, const InstrumentOptions& o) override { return make<C<int64_t>>(n, o); }
  std::shared_ptr<Counter<double>> double_counter(std::string_view n, const InstrumentOptions& o) override { return make<C<double>>(n, o); }
  std::shared_ptr<UpDownCounter<int64_t>> int64_up_down_counter(std::string_view n, const InstrumentOptions& o) override { return make<U<int64_t>>(n, o); }
  std::shared_ptr<UpDownCounter<double>> double_up_down_counter(std::string_view n, const InstrumentOptions& o) override { return make<U<double>>(n, o); }
  std::shared_ptr<Histogram<int64_t>> int64_histogram(std::string_view n, const InstrumentOptions& o) override { return make<H<int64_t>>(n, o); }
  std::shared_ptr<Histogram<double>> double_histogram(std::string_view n, const InstrumentOptions& o) override { return make<H<double>>(n, o); }
  std::shared_ptr<Gauge<int64_t>> int64_gauge(std::string_view n, const InstrumentOptions& o) override { return make<G<int64_t>>(n, o); }
  std::shared_ptr<Gauge<double>> double_gauge(std::string_view n, const InstrumentOptions& o) override { return make<G<double>>(n, o); }
  std::shared_ptr<ObservableInstrument> int64_observable_gauge(std::string_view, const InstrumentOptions&, ObservableCallback) override { return nullptr; }
  std::shared_ptr<ObservableInstrument> double_observable_gauge(std::string_view, const InstrumentOptions&, ObservableCallback) override { return nullptr; }
  std::shared_ptr<ObservableInstrument> int64_observable_counter(std::string_view, const InstrumentOptions&, ObservableCallback) override { return nullptr; }
  std::shared_ptr<ObservableInstrument> double_observable_counter(std::string_view, const InstrumentOptions&, ObservableCallback) override { return nullptr; }
  std::shared_ptr<ObservableInstrument> int64_observable_up_down_counter(std::string_view, const InstrumentOptions&, ObservableCallback) override { return nullptr; }
};

struct FakeWriter : http::ResponseWriter {
  http::Headers h;
  std::vector<int> statuses;
  std::string body;
  http::Headers& headers() override { return h; }
  void write_header(int s) override { statuses.push_back(s); }
  Status write(std::string_view d) override {
    body += d;
    return ok();
  }
  Status flush() override { return ok(); }
  void abort() override {}
  bool header_written() const override { return !statuses.empty(); }
  int status() const override { return statuses.empty() ? 0 : statuses[0]; }
};

TEST(Metrics, NewMetricsCreatesTheFixedSet) {
  RecordingMeter m;
  auto metrics = NewMetrics(m);
  ASSERT_TRUE(metrics) << metrics.error().message();
  ASSERT_EQ(m.r->order.size(), 21u);
  EXPECT_EQ(m.r->order[8], "firewall_apply_refused");
  EXPECT_EQ(m.r->order[9], "firewall_policy_unavailable_total");
  EXPECT_EQ(m.r->created["http_request_duration_seconds"].unit, "s");
  EXPECT_EQ(m.r->created["http_request_duration_seconds"].buckets.size(), 11u);
  EXPECT_EQ(m.r->created["firewall_storage_used_bytes"].unit, "By");
  EXPECT_EQ(m.r->created["firewall_requests_total"].unit, "");
  EXPECT_TRUE(NewMetrics(*noop_meter()));
}

TEST(Middleware, RoutesStatusesAndServerTiming) {
  RecordingMeter meter;
  auto metrics = *NewMetrics(meter);
  struct Case {
    std::string name, path;
    std::function<void(http::ResponseWriter&)> handler;
    std::string wantRoute, wantStatus;
    bool timing, error;
  };
  const std::vector<Case> cases = {
      {"body without header", "/npm/lodash", [](http::ResponseWriter& w) { (void)w.write("x"); }, "/", "200", true, false},
      {"nothing written", "/api/rulesets/base/rules/r1", [](http::ResponseWriter&) {}, "/api/rulesets", "200", false, false},
      {"repeated status", "/api/evaluate",
       [](http::ResponseWriter& w) {
         w.write_header(404);
         w.write_header(500);
       },
       "/api/eval", "404", true, false},
      {"server error", "/api/mode", [](http::ResponseWriter& w) { w.write_header(500); }, "/api/mode", "500", true, true},
      {"499 is no error", "/x", [](http::ResponseWriter& w) { w.write_header(499); }, "/", "499", true, false},
      {"upstream timing replaced", "/x",
       [](http::ResponseWriter& w) {
         w.headers().set("Server-Timing", "upstream;dur=9");
         w.write_header(200);
       },
       "/", "200", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    meter.r->lines.clear();
    auto h = metricsMiddleware([&](http::Request&, http::ResponseWriter& w) { c.handler(w); }, metrics);
    http::Request req;
    req.method = "GET";
    req.path = c.path;
    FakeWriter w;
    h(req, w);
    std::vector<std::string> want = {"http_requests_total{method=GET,route=" + c.wantRoute + ",status=" + c.wantStatus + ",}"};
    if (c.error) want.push_back("http_errors_total{method=GET,route=" + c.wantRoute + ",status=" + c.wantStatus + ",}");
    want.push_back("http_request_duration_seconds{method=GET,route=" + c.wantRoute + ",}");
    EXPECT_EQ(meter.r->lines, want);
    auto timing = w.h.values("Server-Timing");
    if (c.timing) {
      ASSERT_EQ(timing.size(), 1u);
      EXPECT_TRUE(timing[0].starts_with("total;dur=")) << timing[0];
      auto dot = timing[0].find('.');
      ASSERT_NE(dot, std::string::npos);
      EXPECT_EQ(timing[0].size() - dot, 2u) << timing[0];
    } else {
      EXPECT_TRUE(timing.empty());
    }
  }
}

// The value is written from integers; every duration must read as the
// double formatting wrote it, half-way remainders and large values included.
TEST(Middleware, ServerTimingValueMatchesTheDoubleFormatting) {
  auto viaDouble = [](int64_t us) { return fmt::format("total;dur={:.1f}", static_cast<double>(us) / 1000.0); };
  for (int64_t us = 0; us <= 300'000; ++us) {
    ASSERT_EQ(serverTimingValue(us), viaDouble(us)) << us;
  }
  for (int64_t us : {int64_t{999'950}, int64_t{1'000'049}, int64_t{1'000'050}, int64_t{123'456'789'051},
                     int64_t{1} << 40, (int64_t{1} << 40) + 51, int64_t{9'007'199'254'740'993}, int64_t{-1}}) {
    EXPECT_EQ(serverTimingValue(us), viaDouble(us)) << us;
  }
}

TEST(Middleware, RouteLabels) {
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/api/rulesets", "/api/rulesets"}, {"/api/update", "/api/update"}, {"/api/modex", "/api/mode"},
           {"/api", "/"}, {"", "/"}, {"/npm/api/eval", "/"}}) {
    EXPECT_EQ(routeFromPath(path), want) << path;
  }
}

}  // namespace
}  // namespace harbell::sentrel::firewall
