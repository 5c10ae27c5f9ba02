// Time to write a whole generation for 500 registries.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "src/bcl/generate.h"

namespace {

// Goes through the YAML decoder, so the configuration takes the form a user's file would give.
// Each index yields its own names, hosts and globs: registry 7 is reg7 with routes reg7.* and
// *.r7.example.com, which keeps the registries from colliding.
harbell::config::Config manyRegistries(int n) {
  harbell::config::Config cfg = harbell::config::newDefaultConfig();
  std::string yaml = "virtual_registry:\n  registries:\n";
  for (int i = 0; i < n; ++i) {
    yaml += "    - name: reg" + std::to_string(i) + "\n";
    yaml += "      routes: [{glob: 'reg" + std::to_string(i) + ".*'}, {glob: '*.r" + std::to_string(i) +
            ".example.com', ecosystems: [npm]}]\n";
    yaml += "      remotes:\n        - {url: 'https://a" + std::to_string(i) +
            ".example.com', probe: {url: '/health'}}\n        - {url: 'b" + std::to_string(i) +
            ".example.com:8080', name: mirror}\n";
  }
  auto s = harbell::config::decodeConfigYAML(yaml, cfg);
  if (!s) {
    fprintf(stderr, "config: %s\n", s.error().message().c_str());
    std::abort();
  }
  return cfg;
}

void BM_Generate500(benchmark::State& state) {
  harbell::config::Config cfg = manyRegistries(500);
  char tmpl[] = "/tmp/bclbench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  std::string base = tmpl;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs a fresh directory, since GenerateBCLToFile expects one that exists and is
    // empty. Creating and removing it stays outside the timed part.
    std::string dir = base + "/g" + std::to_string(round++);
    (void)harbell::make_dirs(dir);
    state.ResumeTiming();
    auto groups = harbell::bcl::GenerateBCLToFile(cfg, dir, {});
    // 500 registries plus the root program. Aborting here keeps a failed generation from passing
    // as a fast one.
    if (!groups || groups->size() != 501) std::abort();
    state.PauseTiming();
    (void)harbell::remove_all(dir);
    state.ResumeTiming();
  }
  (void)harbell::remove_all(base);
}
BENCHMARK(BM_Generate500)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
