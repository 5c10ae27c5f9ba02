// Loading and merging a large configuration: 500 registries with three
// remotes each, in one file, with a second file merged over it; beside it,
// the YAML library's own parse of the same two files (YAML::Load into its
// node tree) and our node-tree parse alone, so the load's time can be split
// into the library's share and ours.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/yamlcfg/yaml_node.h"
#include "src/config/loader.h"

namespace {

std::string registriesYAML(int registries, int remotes) {
  std::string out = "harbell:\n  log_level: info\nbrumel:\n  http:\n    - port: 8080\n"
                    "  params:\n    thread_pool_min: 10\nvirtual_registry:\n  registries:\n";
  for (int r = 0; r < registries; ++r) {
    out += "    - name: reg-" + std::to_string(r) + "\n";
    out += "      load_balancer: fallback\n      auth_ttl: 600\n      enable_firewall: " +
           std::string(r % 2 ? "true" : "false") + "\n";
    out += "      routes:\n        - glob: \"reg-" + std::to_string(r) + ".example.org\"\n          ecosystems: [npm]\n";
    out += "      remotes:\n";
    for (int m = 0; m < remotes; ++m) {
      out += "        - url: https://mirror" + std::to_string(m) + ".example.org/r" + std::to_string(r) + "\n";
      out += "          name: m" + std::to_string(m) + "\n          priority: " + std::to_string(m + 1) + "\n";
      out += "          probe:\n            url: /health\n            interval: 5\n            window: 8\n";
    }
  }
  return out;
}

struct Files {
  std::string dir, base, overlay;
  Files() {
    char tmpl[] = "/tmp/config_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    base = dir + "/base.yaml";
    overlay = dir + "/overlay.yaml";
    (void)harbell::write_file_atomic(base, registriesYAML(500, 3));
    (void)harbell::write_file_atomic(overlay,
                                     "harbell:\n  log_level: debug\nbrumel:\n  params:\n    thread_pool_max: 100\n");
  }
  ~Files() { (void)harbell::remove_all(dir); }
};

void BM_LoadAndMerge500Registries(benchmark::State& state) {
  Files files;
  size_t registries = 0;
  for (auto _ : state) {
    auto merged = harbell::config::mergeConfigFiles({files.base, files.overlay});
    if (!merged) {
      state.SkipWithError(merged.error().message().c_str());
      return;
    }
    registries = merged->config.VirtualRegistry.Registries.size();
    benchmark::DoNotOptimize(merged);
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  state.counters["registries"] = static_cast<double>(registries);
  state.counters["bytes"] = static_cast<double>(harbell::read_file(files.base)->size());
  state.counters["maxrss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_LoadAndMerge500Registries)->Unit(benchmark::kMillisecond);

// The two files read and parsed by yaml-cpp's YAML::Load, nothing decoded.
void BM_RawYamlCppLoad500Registries(benchmark::State& state) {
  Files files;
  for (auto _ : state) {
    for (const std::string& f : {files.base, files.overlay}) {
      auto text = harbell::read_file(f);
      YAML::Node n = YAML::Load(*text);
      benchmark::DoNotOptimize(n);
    }
  }
}
BENCHMARK(BM_RawYamlCppLoad500Registries)->Unit(benchmark::kMillisecond);

// The two files read and parsed into the decoder's node tree (yaml-cpp's
// event parser underneath), nothing decoded.
void BM_NodeTreeParse500Registries(benchmark::State& state) {
  Files files;
  for (auto _ : state) {
    for (const std::string& f : {files.base, files.overlay}) {
      auto text = harbell::read_file(f);
      auto doc = harbell::config::yaml::parse_first_document(*text);
      benchmark::DoNotOptimize(doc);
    }
  }
}
BENCHMARK(BM_NodeTreeParse500Registries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
