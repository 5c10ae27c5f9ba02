// A project page of 2,000 versions and 30,000 files, in its JSON and its
// HTML form: the time and the peak heap of a full rewrite (every version
// evaluated, some denied, hidden or due for a quarantine check), beside the
// time and heap of merely parsing the page.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/pypi/html_tokenizer.h"
#include "sentrel/pypi/pypi.h"
#include "sentrel/trust/tuf.h"

// Heap accounting for the peak figures: every allocation of the process.
namespace {
// Bytes requested through operator new and not yet freed; the 16-byte header in front of each
// block is left out of the figure.
std::atomic<int64_t> gLive{0};
// High-water mark of gLive. It is process-wide and reset by measure, so two benchmarks running at
// once would spoil each other's figure.
std::atomic<int64_t> gPeak{0};
// Takes a signed byte count, negative for a free. A failed exchange reloads peak, so the loop ends
// as soon as another thread has stored a mark at least as high as now.
void note(int64_t d) {
  int64_t now = gLive.fetch_add(d, std::memory_order_relaxed) + d;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

// Stores the requested size ahead of the block so that the matching delete can subtract it. The
// header is 16 bytes rather than sizeof(size_t) so that the returned pointer keeps the 16-byte
// alignment malloc gives on common 64-bit platforms.
void* operator new(std::size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  note(static_cast<int64_t>(n));
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  // Deleting null is legal and has no header to read.
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  note(-static_cast<int64_t>(*reinterpret_cast<std::size_t*>(base)));
  std::free(base);
}
// The size argument is not needed, since the header already holds it.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace harbell::sentrel::pypi {
namespace {

constexpr int kVersions = 2000;
constexpr int kFilesPerVersion = 15;

// The three parts are the digits of i with the major part raised by one, so each index has its own
// version: 0 gives 1.0.0, 1234 gives 13.3.4 and 1999 gives 20.9.9.
std::string version(int i) { return fmt::format("{}.{}.{}", 1 + i / 100, (i / 10) % 10, i % 10); }

// One source archive and 14 wheels, whose tags run from cp31 to cp314 so that no two names of a
// version are equal.
std::vector<std::string> fileNames(int i) {
  std::vector<std::string> out{fmt::format("demo-{}.tar.gz", version(i))};
  for (int k = 1; k < kFilesPerVersion; ++k) {
    out.push_back(fmt::format("demo-{}-cp3{}-cp3{}-manylinux_2_17_x86_64.manylinux2014_x86_64.whl", version(i), k, k));
  }
  return out;
}

// Built on the first call and then kept. The benchmarks fetch it before measure starts, so neither
// its construction nor its memory counts.
const std::string& jsonPage() {
  static const std::string page = [] {
    std::string s = R"({"meta":{"api-version":"1.1","_last-serial":123},"name":"demo","versions":[)";
    for (int i = 0; i < kVersions; ++i) s += (i ? ",\"" : "\"") + version(i) + "\"";
    s += "],\"files\":[";
    bool first = true;
    for (int i = 0; i < kVersions; ++i) {
      for (const auto& f : fileNames(i)) {
        s += first ? "" : ",";
        first = false;
        // The month is 1 + i % 9, which stays a single digit after the literal 0. Every upload
        // time lies in 2021, far outside the seven-day window.
        s += fmt::format(
            R"({{"filename":"{0}","url":"https://files.example/packages/ab/cd/{0}","hashes":{{"sha256":"{1:064x}"}},"requires-python":">=3.8","size":{2},"upload-time":"2021-0{3}-01T00:00:00.000000Z","yanked":false}})",
            f, i, 1000 + i, 1 + i % 9);
      }
    }
    return s + "]}";
  }();
  return page;
}

const std::string& htmlPage() {
  static const std::string page = [] {
    std::string s =
        "<!DOCTYPE html>\n<html>\n  <head>\n    <meta name=\"pypi:repository-version\" content=\"1.1\">\n"
        "    <title>Links for demo</title>\n  </head>\n  <body>\n    <h1>Links for demo</h1>\n";
    for (int i = 0; i < kVersions; ++i) {
      for (const auto& f : fileNames(i)) {
        s += fmt::format(
            "    <a href=\"https://files.example/packages/ab/cd/{0}#sha256={1:064x}\" "
            "data-requires-python=\"&gt;=3.8\" data-dist-info-metadata=\"sha256={1:064x}\">{0}</a><br />\n",
            f, i);
      }
    }
    return s + "  </body>\n</html>\n";
  }();
  return page;
}

firewall::PolicyPtr benchPolicy() {
  static const firewall::PolicyPtr p = [] {
    std::string rules = "id: rs\nrules:\n";
    // Forty steps of 50: step 0 denies 1.0.0 and hides 1.0.1, step 50 denies 1.5.0 and hides
    // 1.5.1. At 15 files a version, that is 600 files denied and 600 hidden.
    for (int i = 0; i < kVersions; i += 50) {
      rules += fmt::format("  - {{id: d{0}, priority: 5, action: deny, match: [{{purl: \"pkg:pypi/demo@{1}\"}}]}}\n", i,
                           version(i));
      rules += fmt::format(
          "  - {{id: h{0}, priority: 5, action: hide, reason: review, match: [{{purl: \"pkg:pypi/demo@{1}\"}}]}}\n", i,
          version(i + 1));
    }
    // Names the project without a version, so the window covers versions that have no rule of
    // their own.
    rules += "  - {id: window, priority: 1, action: allow, quarantine_days: 7, match: [{purl: \"pkg:pypi/demo\"}]}\n";
    return firewall::FixturePolicy({rules});
  }();
  return p;
}

// Publish times for the HTML form without a network: the table a resolver
// would hold after its one fetch.
struct TableResolver : PublishTimeResolver {
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> times;
  TableResolver() {
    for (int i = 0; i < kVersions; ++i) times[version(i)] = *trust::ParseRFC3339("2021-01-01T00:00:00Z");
  }
  void Prefetch(std::string_view, const Registry&) override {}
  std::optional<std::chrono::system_clock::time_point> PublishTime(std::string_view, std::string_view v,
                                                                   const Registry&) override {
    auto it = times.find(v);
    if (it == times.end()) return std::nullopt;
    return it->second;
  }
};

// Called anew in each iteration because the evaluation collects the decisions of one page.
firewall::FirewallRequestContext context() {
  firewall::FirewallRequestContext ctx;
  ctx.Logger = log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
  ctx.Evaluation = firewall::Evaluation::New(benchPolicy(), "listing", "reg");
  ctx.JSONCodec = &jsoncodec::Jsonmap();
  ctx.RegistryName = "reg";
  ctx.BaseURL = "http://127.0.0.1:8080";
  ctx.RemoteURL = "https://files.example";
  return ctx;
}

// Reports the largest rise above the bytes live when an iteration began, so the page itself and
// other standing data are excluded. Whatever f allocates must be released before it returns, or
// the next baseline would include it.
template <class F>
void measure(benchmark::State& state, size_t bytes, F&& f) {
  int64_t peak = 0;
  for (auto _ : state) {
    int64_t before = gLive.load();
    gPeak.store(before);
    f();
    peak = std::max(peak, gPeak.load() - before);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["page_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_JSONParse(benchmark::State& state) {
  const std::string& page = jsonPage();
  measure(state, page.size(), [&] {
    auto doc = jsoncodec::Jsonmap().Decode(page);
    benchmark::DoNotOptimize(doc);
  });
}

// Decoding and encoding again with nothing changed: what every rewrite of
// the JSON form pays before it filters anything.
void BM_JSONRoundTrip(benchmark::State& state) {
  const std::string& page = jsonPage();
  measure(state, page.size(), [&] {
    auto doc = jsoncodec::Jsonmap().DecodeOwned(page);
    auto out = jsoncodec::Jsonmap().Encode(*doc);
    benchmark::DoNotOptimize(out);
  });
}

void BM_JSONRewrite(benchmark::State& state) {
  const std::string& page = jsonPage();
  measure(state, page.size(), [&] {
    auto ctx = context();
    firewall::UpstreamResponse resp;
    resp.Headers.set("Content-Type", "application/vnd.pypi.simple.v1+json");
    // The body is taken by value, so the time and peak include one copy of the page.
    auto out = Transformer()->TransformManifest(page, resp, ctx);
    // An error answer would be short and quick to produce, and its figures would pass for a fast
    // rewrite.
    if (resp.Status != 200) std::abort();
    benchmark::DoNotOptimize(out);
  });
}

void BM_HTMLParse(benchmark::State& state) {
  const std::string& page = htmlPage();
  measure(state, page.size(), [&] {
    html::Tokenizer z(page);
    size_t n = 0;
    while (auto t = z.Next()) n += t->attrs.size();
    benchmark::DoNotOptimize(n);
  });
}

void BM_HTMLRewrite(benchmark::State& state) {
  const std::string& page = htmlPage();
  // Handler and resolver table are made once, outside the measured part; only the look-ups are
  // timed.
  PyPITransformer t;
  t.SetResolver(std::make_shared<TableResolver>());
  measure(state, page.size(), [&] {
    auto ctx = context();
    firewall::UpstreamResponse resp;
    resp.Headers.set("Content-Type", "text/html");
    auto out = t.TransformManifest(page, resp, ctx);
    // A filtered page must shrink: the 600 anchors removed are each well over 128 bytes long,
    // while the 600 hidden ones gain only a short yanked mark.
    if (out.size() >= page.size()) std::abort();
    benchmark::DoNotOptimize(out);
  });
}

// Each form's entries work on the same page, so the gap between parse and rewrite shows roughly
// what filtering adds.
BENCHMARK(BM_JSONParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONRoundTrip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONRewrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HTMLParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HTMLRewrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harbell::sentrel::pypi

BENCHMARK_MAIN();
