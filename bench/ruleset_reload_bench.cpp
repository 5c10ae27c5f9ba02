// Ruleset reloads over 50 rulesets of 1,000 rules each, read from local
// files: a reload whose inputs did not change (it reuses every compiled
// ruleset and publishes nothing) against a full load that compiles and
// publishes everything. The "recompiled" counter is the number of rulesets
// an unchanged reload compiled anew; it must stay 0.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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

}  // namespace

BENCHMARK_MAIN();
