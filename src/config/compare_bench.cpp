// Comparison of two configurations of 500 registries each, as a reload of a
// large virtual registry makes it.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "bench/micro_bench.h"
#include "src/config/compare.h"

namespace harbell::config {
namespace {

// Merges `count` registries of two remotes each onto the default record. The first `changed` of
// them get auth_ttl 120 and the rest 60, so withRegistries(500, 10) differs from
// withRegistries(500, 0) in reg-0 to reg-9 and nowhere else.
Config withRegistries(int count, int changed) {
  std::string yaml = "virtual_registry:\n  registries:\n";
  for (int i = 0; i < count; ++i) {
    std::string ttl = i < changed ? "120" : "60";
    yaml += "    - name: reg-" + std::to_string(i) + "\n" +
            "      routes: [{glob: 'reg" + std::to_string(i) + ".example/*', ecosystems: [npm]}]\n"
            "      auth_ttl: " + ttl + "\n"
            "      enable_firewall: true\n"
            "      remotes:\n"
            "        - {url: 'https://a" + std::to_string(i) + ".example', name: primary, priority: 1}\n"
            "        - {url: 'https://b" + std::to_string(i) + ".example', name: backup, probe: {url: /healthz}}\n";
  }
  Config c = newDefaultConfig();
  // A failed decode may leave the record partly changed, so there is nothing meaningful to time.
  if (auto st = decodeConfigYAML(yaml, c); !st) std::abort();
  return c;
}

// Each changed registry differs in one key: as many changes as registries
// changed.
void BM_CompareConfigs500Registries(benchmark::State& state) {
  const int changed = static_cast<int>(state.range(0));
  Config before = withRegistries(500, 0);
  Config after = withRegistries(500, changed);
  // One untimed comparison checks the setup. Names and their order match on both sides, so no
  // name-list change joins the auth_ttl ones and the count must equal `changed`.
  auto first = compareConfigs(before, after);
  if (!bench::require(state, first.has_value(), first ? "" : "compare failed: " + first.error().message())) return;
  if (!bench::require(state, first->size() == static_cast<size_t>(changed),
                      fmt::format("{} changes found, {} made", first->size(), changed))) {
    return;
  }
  size_t changes = 0;
  for (auto _ : state) {
    auto got = compareConfigs(before, after);
    if (!got) {
      bench::require(state, false, "compare failed: " + got.error().message());
      break;
    }
    // Kept outside the loop because the counter is set after timing ends.
    changes = got->size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["changes"] = static_cast<double>(changes);
}
// Arg(0) times two equal records, Arg(10) a small edit and Arg(500) a change in each registry.
BENCHMARK(BM_CompareConfigs500Registries)->Arg(0)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harbell::config

HARBELL_BENCHMARK_MAIN();
