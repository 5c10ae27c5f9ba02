// A platform directory of 150,000 packages (about 200 MB of repodata JSON,
// generated here at start, never stored): the time of a cold filter of its
// zstd and plain forms (decompress, evaluate every package, encode,
// recompress), of a warm answer from the cache, and of merely decompressing
// and recompressing the same bytes, which any filter pays. Each cold run
// also reports its peak resident memory above what was held before it, as a
// multiple of the decompressed size (peak_x_decompressed).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/conda/conda.h"
#include "sentrel/firewall/core/fixture_policy.h"

namespace harbell::sentrel::conda {
namespace {

// The benchmarks share one generated index, one compressed copy of it and one policy, each a
// function-local static built on first use. Cold runs give a new transformer its own copy of the
// index, reset the process's memory peak, time one transform, then check the drop count so that a
// run that filtered nothing cannot pass as a fast one. The warm run fills one transformer's cache
// before its loop and times only lookups, while the codec run gives the cost to hold the cold zstd
// time against.
constexpr int kNames = 15000;
constexpr int kVersionsPerName = 10;  // 150,000 entries
constexpr int kDeniedEvery = 100;     // one name in a hundred is denied

// Runs a 64-bit xorshift and appends 16 digits per round, then cuts to n: 8 digits take one round,
// 64 take four. The same seed gives the same text, so the index is identical from run to run. The
// + 1 matters for seed 0, since a zero state would stay zero through every shift.
std::string hex(uint64_t seed, int n) {
  std::string out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (static_cast<int>(out.size()) < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += fmt::format("{:016x}", x);
  }
  out.resize(n);
  return out;
}

const std::string& plainRepodata() {
  static const std::string doc = [] {
    std::string s = R"({"info":{"subdir":"linux-64"},"packages":{},"packages.conda":{)";
    // 210 MiB up front keeps the string from being regrown and copied while the records are
    // appended.
    s.reserve(size_t{210} << 20);
    for (int n = 0; n < kNames; ++n) {
      for (int v = 0; v < kVersionsPerName; ++v) {
        // Numbers the records without gaps: name 2, version 3 gives 23, and the last is 149,999.
        // Only id 0 is written without a leading comma, and the hashes, sizes and timestamp are
        // derived from it.
        uint64_t id = static_cast<uint64_t>(n) * kVersionsPerName + v;
        std::string build = "py311h" + hex(id, 8) + "_0";
        s += fmt::format(
            R"({}"pkg-{}-1.{}.0-{}.conda":{{"build":"{}","build_number":0,"constrains":["pkg-{}-base >=1.{}","pyarrow >=14.0.1,<15.0a0",)"
            R"("pandas >=2.1.3,<3.0a0","cuda-version >=11.2,<12.0a0","__glibc >=2.17,<3.0.a0"],)"
            R"("depends":["libgcc-ng >=12","libstdcxx-ng >=12","python >=3.11,<3.12.0a0","python_abi 3.11.* *_cp311",)"
            R"("numpy >=1.23.5,<2.0a0","libzlib >=1.2.13,<2.0.0a0","openssl >=3.1.4,<4.0a0","libffi >=3.4,<4.0a0",)"
            R"("xz >=5.2.6,<6.0a0","bzip2 >=1.0.8,<2.0a0","libsqlite >=3.44.0,<4.0a0","ncurses >=6.4,<7.0a0",)"
            R"("readline >=8.2,<9.0a0","tk >=8.6.13,<8.7.0a0","tzdata","libuuid >=2.38.1,<3.0a0","libnsl >=2.0.1,<2.1.0a0",)"
            R"("libxcrypt >=4.4.36","libblas >=3.9.0,<4.0a0","libcblas >=3.9.0,<4.0a0","liblapack >=3.9.0,<4.0a0",)"
            R"("libgfortran5 >=13.2.0","libgfortran-ng","libopenblas >=0.3.25,<1.0a0","llvm-openmp >=16.0.6",)"
            R"("_openmp_mutex >=4.5","libexpat >=2.5.0,<3.0a0","pkg-{}-base 1.{}.0 {}"],)"
            R"("arch":"x86_64","platform":"linux","legacy_bz2_md5":"{}","legacy_bz2_size":{},)"
            R"("license":"BSD-3-Clause AND MIT AND Apache-2.0","license_family":"BSD","md5":"{}","name":"pkg-{}",)"
            R"("sha256":"{}","size":{},"subdir":"linux-64","timestamp":{},"track_features":"","version":"1.{}.0"}})",
            id == 0 ? "" : ",", n, v, build, build, n, v, n, v, build, hex(id + 5, 32), 90000 + id * 3, hex(id + 7, 32), n,
            hex(id + 11, 64),
            100000 + id * 7, 1700000000000 + id, v);
      }
    }
    s += R"(},"removed":[],"repodata_version":1})";
    return s;
  }();
  return doc;
}

const std::string& zstdRepodata() {
  static const std::string body = *compresscodec::CompressAll(compresscodec::Zstd(), plainRepodata());
  return body;
}

// Denies pkg-0, pkg-100 and so on up to pkg-14900, which is 150 names. The purls carry no version,
// so a rule covers all ten versions of its name. The channel in them, main, has to agree with the
// first segment of the benchmark paths.
firewall::PolicyPtr benchPolicy() {
  static const firewall::PolicyPtr p = [] {
    std::string rules = "id: rs\nrules:\n";
    for (int n = 0; n < kNames; n += kDeniedEvery) {
      rules += fmt::format("  - {{id: d{0}, priority: 5, action: deny, match: [{{purl: \"pkg:conda/main/pkg-{0}\"}}]}}\n", n);
    }
    return firewall::FixturePolicy({rules});
  }();
  return p;
}

// Each call starts a new Evaluation over the shared policy, so the decisions counted after a run
// belong to that run alone.
firewall::FirewallRequestContext context() {
  firewall::FirewallRequestContext ctx;
  ctx.Logger = log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError));
  ctx.Evaluation = firewall::Evaluation::New(benchPolicy(), "listing", "reg");
  ctx.PackageType = "conda";
  ctx.RegistryName = "reg";
  return ctx;
}

firewall::UpstreamResponse responseFor(const std::string& path) {
  firewall::UpstreamResponse r;
  r.Request.method = "GET";
  r.Request.path = path;
  r.Request.target = path;
  return r;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
int64_t statusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole field name match. atoll skips the padding and stops at the unit,
    // so "VmHWM:   2048 kB" gives 2048 * 1024 = 2,097,152. A missing field gives 0.
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
  }
  return 0;
}

// Starts a peak measurement: returns the resident bytes it is taken above.
int64_t resetPeak() {
  // Freed heap pages go back to the system first; left resident, they would raise the base and
  // hide memory that the next run reuses.
  malloc_trim(0);
  // Writing 5 makes Linux set VmHWM back to the current resident size; otherwise it would still
  // hold the peak of building the index. The temporary stream is closed at the end of this
  // statement, so the reset is done before VmRSS is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  return statusBytes("VmRSS");
}

void runCold(benchmark::State& state, const std::string& path, const std::string& input) {
  double worst = 0;
  std::string fault;
  for (auto _ : state) {
    state.PauseTiming();
    // A new transformer per iteration has no answer cached from the one before.
    CondaTransformer h;
    // Copied before the base is read, so the input itself is not counted in the peak.
    std::string body = input;
    auto ctx = context();
    auto resp = responseFor(path);
    int64_t base = resetPeak();
    state.ResumeTiming();
    std::string out = h.TransformManifest(std::move(body), resp, ctx);
    benchmark::DoNotOptimize(out.data());
    state.PauseTiming();
    // Divided by the plain size for zstd input too, which keeps the two cold figures comparable:
    // 400 MB above the base for a 200 MB index gives 2.0.
    double peak = static_cast<double>(statusBytes("VmHWM") - base) / static_cast<double>(plainRepodata().size());
    if (peak > worst) worst = peak;
    size_t dropped = ctx.Evaluation.Decisions().size();
    // 15000 / 100 * 10 means exactly 1,500 decisions are expected; fewer or more, or another
    // content type, marks the run as failed.
    if (resp.Headers.get("Content-Type") != contentTypeForPath(path) || dropped != kNames / kDeniedEvery * kVersionsPerName) {
      fault = fmt::format("the index was not filtered: {} bytes in, {} out, {} dropped", input.size(), out.size(),
                          dropped);
    }
    state.ResumeTiming();
  }
  if (!fault.empty()) state.SkipWithError(fault.c_str());
  state.counters["peak_x_decompressed"] = worst;
  state.counters["decompressed_mb"] = static_cast<double>(plainRepodata().size()) / (1 << 20);
  state.counters["input_mb"] = static_cast<double>(input.size()) / (1 << 20);
}

// The argument is evaluated before runCold starts, so generating and compressing the index stays
// out of the timed loop.
void BM_ColdZstd(benchmark::State& state) { runCold(state, "/main/linux-64/repodata.json.zst", zstdRepodata()); }
void BM_ColdPlain(benchmark::State& state) { runCold(state, "/main/linux-64/repodata.json", plainRepodata()); }

void BM_WarmZstd(benchmark::State& state) {
  const std::string path = "/main/linux-64/repodata.json.zst";
  CondaTransformer h;
  auto fill = context();
  auto resp = responseFor(path);
  // Fills the cache outside the loop. The lookups below use the same path and, through context(),
  // the same policy; a miss ends the benchmark with an error instead of timing an empty answer.
  h.TransformManifest(zstdRepodata(), resp, fill);
  http::Request req;
  req.method = "GET";
  req.path = path;
  for (auto _ : state) {
    auto ctx = context();
    auto hit = h.TryServeFromCache(req, ctx);
    if (!hit) {
      state.SkipWithError("no cache hit");
      break;
    }
    benchmark::DoNotOptimize(hit->Body.data());
  }
}

// What a filter cannot avoid: decompressing and recompressing the index.
void BM_CodecOnlyZstd(benchmark::State& state) {
  for (auto _ : state) {
    auto plain = compresscodec::DecompressAll(compresscodec::Zstd(), zstdRepodata(), size_t{1} << 30);
    auto packed = compresscodec::CompressAll(compresscodec::Zstd(), *plain);
    benchmark::DoNotOptimize(packed->data());
  }
}

// The cold and codec runs are fixed at one pass over the whole index, so the reported peak is that
// of a single transform; the warm run leaves its iteration count to the library.
BENCHMARK(BM_ColdZstd)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ColdPlain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WarmZstd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecOnlyZstd)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace harbell::sentrel::conda

BENCHMARK_MAIN();
