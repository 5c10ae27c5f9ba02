// The Conda handler's cold filter of one platform directory's index beside
// what no filter can avoid: decompressing the same zstd index and
// compressing it again, as a user would write it with the library alone
// (the frame states its size: one call decompresses it into a buffer of
// that size, one call compresses it). The index (150,000 packages, about
// 200 MB of JSON, made here at start) has one package name in a hundred
// denied. The two take turns in one process, each going first in every
// other pair, after one unmeasured pair that warms the heap for both; each
// pair gives the ratio filter / (decompress + recompress), in wall time and
// in the CPU time of the whole process, every thread of it counted (the
// filter decompresses on a second thread while it scans, and writes its
// answer on one while it compresses), which a machine busy with other work
// disturbs less. Give it two cores for the wall times to mean what they say.
// The compressed answer must be the bytes one call over the whole answer
// gives.
//
// Checked every repetition: the codec pair's output decompresses to the
// index it was given; the filter's output decompresses to exactly what a
// separate reference writes (simdjson's DOM, the denied packages left out,
// members in the plain codec's key order), compressed exactly as one call
// compresses that, and its Content-Type is the path's. A difference fails
// the run.
//
//   conda_filter_bench [--benchmark_repetitions=N]
#include <malloc.h>
#include <sys/mman.h>
#include <time.h>
#include <zstd.h>

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "bench/bench_util.h"
#include "sentrel/compresscodec/compresscodec.h"
#include "sentrel/conda/conda.h"
#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/jsoncodec/writer.h"

namespace fw = harbell::sentrel::firewall;
namespace cc = harbell::sentrel::compresscodec;
namespace conda = harbell::sentrel::conda;
namespace bench = harbell::bench;
using harbell::Result;

namespace {

constexpr int kNames = 15000;
constexpr int kVersionsPerName = 10;  // 150,000 entries
constexpr int kDeniedEvery = 100;     // one name in a hundred is denied
constexpr const char* kPath = "/main/linux-64/repodata.json.zst";

std::string hex(uint64_t seed, int n) {
  std::string out;
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (static_cast<int>(out.size()) < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += fmt::format("{:016x}", x);
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string repodata() {
  std::string s = R"({"info":{"subdir":"linux-64"},"packages":{},"packages.conda":{)";
  s.reserve(size_t{210} << 20);
  for (int n = 0; n < kNames; ++n) {
    for (int v = 0; v < kVersionsPerName; ++v) {
      uint64_t id = static_cast<uint64_t>(n) * kVersionsPerName + static_cast<uint64_t>(v);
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
          hex(id + 11, 64), 100000 + id * 7, 1700000000000 + id, v);
    }
  }
  s += R"(},"removed":[],"repodata_version":1})";
  return s;
}

fw::PolicyPtr policy() {
  std::string rules = "id: rs\nrules:\n";
  for (int n = 0; n < kNames; n += kDeniedEvery) {
    rules += fmt::format("  - {{id: d{0}, priority: 5, action: deny, match: [{{purl: \"pkg:conda/main/pkg-{0}\"}}]}}\n", n);
  }
  return fw::FixturePolicy({rules});
}

// The reference: any value written with its object members in key order.
void sortedValue(std::string& out, simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> ms;
      for (auto [k, v] : simdjson::dom::object(e)) ms.emplace_back(k, v);
      std::stable_sort(ms.begin(), ms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      for (size_t i = 0; i < ms.size(); ++i) {
        if (i > 0) out.push_back(',');
        harbell::sentrel::jsoncodec::AppendString(out, ms[i].first);
        out.push_back(':');
        sortedValue(out, ms[i].second);
      }
      out.push_back('}');
      return;
    }
    case simdjson::dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (auto v : simdjson::dom::array(e)) {
        if (!first) out.push_back(',');
        first = false;
        sortedValue(out, v);
      }
      out.push_back(']');
      return;
    }
    case simdjson::dom::element_type::STRING:
      harbell::sentrel::jsoncodec::AppendString(out, std::string_view(e));
      return;
    default: out += simdjson::minify(e);
  }
}

double processCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool deniedEntry(simdjson::dom::element entry) {
  std::string_view name = entry["name"];
  int n = std::atoi(std::string(name.substr(4)).c_str());
  return n % kDeniedEvery == 0;
}

std::string reference(const std::string& plain) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(plain);
  std::vector<std::pair<std::string_view, simdjson::dom::element>> top;
  for (auto [k, v] : simdjson::dom::object(doc)) top.emplace_back(k, v);
  std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(plain.size());
  out.push_back('{');
  for (size_t i = 0; i < top.size(); ++i) {
    if (i > 0) out.push_back(',');
    harbell::sentrel::jsoncodec::AppendString(out, top[i].first);
    out.push_back(':');
    if (top[i].first != "packages" && top[i].first != "packages.conda") {
      sortedValue(out, top[i].second);
      continue;
    }
    std::vector<std::pair<std::string_view, simdjson::dom::element>> ms;
    for (auto [k, v] : simdjson::dom::object(top[i].second)) {
      if (!deniedEntry(v)) ms.emplace_back(k, v);
    }
    std::stable_sort(ms.begin(), ms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    for (size_t j = 0; j < ms.size(); ++j) {
      if (j > 0) out.push_back(',');
      harbell::sentrel::jsoncodec::AppendString(out, ms[j].first);
      out.push_back(':');
      sortedValue(out, ms[j].second);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--benchmark_repetitions=", 0) == 0) reps = std::max(1, std::atoi(a.c_str() + 24));
  }
  // Keep freed memory in the process, as a long-running daemon's allocator
  // does once warm: blocks of up to 1 GiB come from the heap and stay there
  // when freed. An allocator that refused either threshold would hand each
  // side fresh pages instead and measure something else, so that ends the
  // run. (The pages a decompression writes are mapped apart from the heap,
  // fresh on both sides, as in the daemon.)
  if (mallopt(M_MMAP_THRESHOLD, 1 << 30) != 1 || mallopt(M_TRIM_THRESHOLD, 1 << 30) != 1) {
    std::fprintf(stderr, "the allocator refused to keep freed memory\n");
    return 1;
  }
  const std::string plain = repodata();
  const std::string packed = *cc::CompressAll(cc::Zstd(), plain);
  const std::string want = reference(plain);
  const std::string wantPacked = *cc::CompressAll(cc::Zstd(), want);
  const auto pol = policy();
  std::printf("index: %.1f MB of JSON, %.1f MB as zstd, %d packages (%d%% denied); %d interleaved pairs\n",
              static_cast<double>(plain.size()) / 1e6, static_cast<double>(packed.size()) / 1e6,
              kNames * kVersionsPerName, 100 / kDeniedEvery, reps);
  std::vector<double> filter, codec, ratio, filterCPU, codecCPU, ratioCPU;
  // Round -1 is not measured: it grows the heap to what both sides hold, so
  // that no measured round has one side pay for the heap's growth and the
  // other not.
  for (int r = -1; r < reps; ++r) {
    // The filter, cold: a handler with an empty cache.
    conda::CondaTransformer h;
    fw::FirewallRequestContext ctx;
    ctx.Logger = harbell::log::Logger(
        std::make_shared<harbell::log::TextHandler>(harbell::log::discard_sink(), harbell::log::Level::kError));
    ctx.Evaluation = fw::Evaluation::New(pol, "listing", "reg");
    ctx.PackageType = "conda";
    ctx.RegistryName = "reg";
    fw::UpstreamResponse resp;
    resp.Request.method = "GET";
    resp.Request.path = kPath;
    resp.Request.target = kPath;
    std::string out;
    double f = 0, fc = 0;
    auto runFilter = [&] {
      std::string body = packed;
      auto t0 = std::chrono::steady_clock::now();
      const double c0 = processCPU();
      out = h.TransformManifest(std::move(body), resp, ctx);
      fc = processCPU() - c0;
      f = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // What any filter pays: the same index decompressed and compressed
    // again. The decompressed text lies in pages of its own, fresh, as a
    // buffer that large does in the daemon (the heap here keeps freed
    // blocks for both sides, which the daemon's allocator does not for one
    // of 200 MB).
    Result<std::string> repacked = std::string();
    double c = 0, codecSecs = 0;
    auto runCodec = [&] {
      std::string again = packed;
      auto t0 = std::chrono::steady_clock::now();
      const double c0 = processCPU();
      const unsigned long long n = ZSTD_getFrameContentSize(again.data(), again.size());
      if (n > (size_t{1} << 30)) {
        repacked = harbell::fail(harbell::Error("the index does not state a size within 1 GiB"));
      } else {
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
          repacked = harbell::fail(harbell::Error("no pages for the index"));
        } else {
          const size_t got = ZSTD_decompress(p, n, again.data(), again.size());
          repacked = ZSTD_isError(got) || got != n
                         ? harbell::fail(harbell::Error("zstd failed"))
                         : cc::CompressAll(cc::Zstd(), std::string_view(static_cast<const char*>(p), n));
          munmap(p, n);
        }
      }
      codecSecs = processCPU() - c0;
      c = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // Each goes first in every other pair.
    if (r % 2 == 0) {
      runFilter();
      runCodec();
    } else {
      runCodec();
      runFilter();
    }

    auto filtered = cc::DecompressAll(cc::Zstd(), out, size_t{1} << 30);
    if (resp.Headers.get("Content-Type") != conda::contentTypeForPath(kPath) || !filtered || *filtered != want ||
        out != wantPacked) {
      std::fprintf(stderr, "the filter's output is not the reference's (%zu bytes, want %zu)\n",
                   filtered ? filtered->size() : 0, want.size());
      return 1;
    }
    auto back = repacked ? cc::DecompressAll(cc::Zstd(), *repacked, size_t{1} << 30) : repacked;
    if (!back || *back != plain) {
      std::fprintf(stderr, "decompress and recompress did not give the index back\n");
      return 1;
    }
    if (r < 0) continue;
    filter.push_back(f);
    codec.push_back(c);
    ratio.push_back(f / c);
    filterCPU.push_back(fc);
    codecCPU.push_back(codecSecs);
    ratioCPU.push_back(fc / codecSecs);
  }
  std::printf("cold filter:           median %.0f ms\n", 1000 * bench::median(filter));
  std::printf("decompress+recompress: median %.0f ms\n", 1000 * bench::median(codec));
  bench::printSpread("filter / (decompress+recompress)", ratio);
  std::printf("cold filter, CPU:           median %.0f ms\n", 1000 * bench::median(filterCPU));
  std::printf("decompress+recompress, CPU: median %.0f ms\n", 1000 * bench::median(codecCPU));
  bench::printSpread("filter / (decompress+recompress), CPU", ratioCPU);
  return 0;
}
