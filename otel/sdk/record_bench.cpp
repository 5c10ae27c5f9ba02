// The cost of recording one value through the API into the SDK, with and
// without attributes, and how many allocations a recording makes once its
// attribute set exists (the counter "allocs_per_op" must stay 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "otel/sdk/metrics_sdk.h"
#include "base/telemetry/telemetry.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace harbell::otel {
namespace {

template <class F>
void measure(benchmark::State& state, F&& f) {
  f();  // the attribute set is made here, once
  uint64_t before = g_allocs.load();
  for (auto _ : state) f();
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_CounterNoAttributes(benchmark::State& state) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto c = provider->meter("bench")->int64_counter("requests");
  measure(state, [&] { c->add(1); });
}
BENCHMARK(BM_CounterNoAttributes);

void BM_CounterTwoAttributes(benchmark::State& state) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto c = provider->meter("bench")->int64_counter("requests");
  measure(state, [&] { c->add(1, {{"handling", "hit"}, {"http.response.status_code", 200}}); });
}
BENCHMARK(BM_CounterTwoAttributes);

void BM_HistogramThreeAttributes(benchmark::State& state) {
  auto provider = std::make_shared<MeterProviderSdk>(Resource{});
  auto h = provider->meter("bench")->double_histogram(
      "duration", {"", "s", {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10}});
  double v = 0;
  measure(state, [&] {
    v = v > 10 ? 0 : v + 0.0137;
    h->record(v, {{"handling", "miss"}, {"http.response.status_code", 200}, {"http.route", "/npm/{pkg}"}});
  });
}
BENCHMARK(BM_HistogramThreeAttributes);

void BM_NoopCounter(benchmark::State& state) {
  auto c = telemetry::noop_meter()->int64_counter("requests");
  measure(state, [&] { c->add(1, {{"handling", "hit"}}); });
}
BENCHMARK(BM_NoopCounter);

}  // namespace
}  // namespace harbell::otel

BENCHMARK_MAIN();
