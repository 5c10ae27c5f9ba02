// Ruleset reloads over 50 rulesets of 1,000 rules each, read from local
// files: a reload whose inputs did not change (it reuses every compiled
// ruleset and publishes nothing) against a full load that compiles and
// publishes everything. The "recompiled" counter is the number of rulesets
// an unchanged reload compiled anew; it must stay 0. Before those, the full
// load runs interleaved with yaml-cpp's own parse of the same files (the
// floor of any decoder built on it), both counting the same rules, and the
// ratio is reported pair by pair (min/median/max).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "sentrel/firewall/core/policy.h"
#include "sentrel/firewall/rulesets/reload.h"
#include "sentrel/firewall/core/ruleset_store.h"

namespace {

using namespace harbell;
using namespace harbell::sentrel::firewall;

constexpr int kRulesets = 50;
constexpr int kRules = 1000;

const std::string& rulesetDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hbreload.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    for (int r = 0; r < kRulesets; ++r) {
      std::ofstream out(tmpl + "/rs" + std::to_string(r) + ".yaml");
      out << "id: rs" << r << "\ndate: 2024-01-01\ntitle: ruleset " << r << "\nrules:\n";
      for (int i = 0; i < kRules; ++i) {
        out << "  - id: r" << i << "\n    action: deny\n    reason: known bad\n    match:\n      - purl: pkg:npm/p" << r
            << "-" << i << "@1.0." << i % 7 << "\n";
        if (i % 10 == 0) out << "      - type: npm\n        name: \"glob" << r << "-" << i << "*\"\n";
      }
    }
    // Removed when the benchmark exits (a path of its own: the one returned
    // is gone before the functions given to atexit run).
    static const std::string* const made = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*made, ec);
    });
    return tmpl;
  }();
  return dir;
}

log::Logger quiet() { return log::Logger(std::make_shared<log::TextHandler>(log::discard_sink(), log::Level::kError)); }

// A reloader whose publish builds the default policy, as the proxy does.
struct Engine {
  Engine() {
    rulesetReloadHooks hooks;
    hooks.setRulesets = [](const RulesetStorePtr& store) -> Status {
      harbell::sentrel::model::Policy def;
      def.ID = "default";
      def.Mode = "normal";
      def.DefaultAction = "allow";
      def.SeverityDenyThreshold = 9;
      def.SeverityAllowThreshold = 4;
      def.Rulesets = store->Refs();
      auto p = store->Build(def);
      if (!p) return fail(p.error());
      benchmark::DoNotOptimize(*p);
      return ok();
    };
    hooks.config = [] {
      FirewallConfig c;
      c.DefaultAction = "allow";
      return c;
    };
    reloader = std::make_unique<rulesetReloader>(quiet(), nullptr, mu, std::move(hooks), nullptr,
                                                 std::vector<std::string>{rulesetDir()});
  }
  std::mutex mu;
  std::unique_ptr<rulesetReloader> reloader;
};

void BM_UnchangedReload(benchmark::State& state) {
  Engine e;
  if (!e.reloader->reloadRulesets({})) state.SkipWithError("first load failed");
  auto first = e.reloader->current();
  int64_t recompiled = 0;
  for (auto _ : state) {
    auto published = e.reloader->reloadChangedRules({});
    if (!published || *published) state.SkipWithError("an unchanged reload published");
  }
  // The same build once more, kept this time, to count what it compiled anew.
  {
    std::lock_guard l(e.mu);
    auto store = e.reloader->loadRulesets({}, e.reloader->localPaths());
    if (!store) state.SkipWithError("reload failed");
    for (size_t i = 0; store && i < (*store)->rulesets().size(); ++i) {
      if ((*store)->rulesets()[i] != first->rulesets()[i]) ++recompiled;
    }
  }
  state.counters["recompiled"] = static_cast<double>(recompiled);
  state.counters["rules"] = static_cast<double>(first->ruleCount());
}
BENCHMARK(BM_UnchangedReload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullReload(benchmark::State& state) {
  for (auto _ : state) {
    Engine e;  // no running store: everything is compiled and published
    if (!e.reloader->reloadRulesets({})) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_FullReload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rules yaml-cpp finds in the files: each file parsed to nodes and its
// rules counted, nothing decoded further.
size_t yamlCppParse() {
  size_t rules = 0;
  for (int r = 0; r < kRulesets; ++r) {
    YAML::Node n = YAML::LoadFile(rulesetDir() + "/rs" + std::to_string(r) + ".yaml");
    rules += n["rules"].size();
  }
  return rules;
}

// Full loads against yaml-cpp's parse, A B A B ...; false when they do not
// agree on the rules.
bool againstYamlCpp(int rounds) {
  using clock = std::chrono::steady_clock;
  std::vector<double> ratios, ours, theirs;
  rulesetDir();  // written once, before the first pair, so no pair times the writing
  for (int i = 0; i < rounds; ++i) {
    auto t0 = clock::now();
    Engine e;
    if (!e.reloader->reloadRulesets({})) return false;
    size_t loaded = e.reloader->current()->ruleCount();
    auto t1 = clock::now();
    size_t parsed = yamlCppParse();
    auto t2 = clock::now();
    if (loaded != parsed || parsed != static_cast<size_t>(kRulesets) * kRules) {
      std::fprintf(stderr, "full load has %zu rules, yaml-cpp parsed %zu\n", loaded, parsed);
      return false;
    }
    double a = std::chrono::duration<double, std::milli>(t1 - t0).count();
    double b = std::chrono::duration<double, std::milli>(t2 - t1).count();
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::printf("full load of %d x %d rules ÷ yaml-cpp parse of the same files: min %.2f, median %.2f, max %.2f over %d"
              " pairs (median %.0f ms against %.0f ms)\n",
              kRulesets, kRules, ratios.front(), ratios[ratios.size() / 2], ratios.back(), rounds,
              ours[ours.size() / 2], theirs[theirs.size() / 2]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--benchmark_repetitions=")) rounds = std::max(1, std::atoi(a.c_str() + 24));
  }
  if (!againstYamlCpp(rounds)) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
