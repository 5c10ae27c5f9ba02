// Cost of one decision against 20 rulesets of 5,000 exact rules and 500 glob
// rules each: an exact hit, a miss, and a glob hit in the first and the last
// ruleset, with the heap allocations each decision makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/micro_bench.h"
#include "sentrel/firewall/core/fixture_policy.h"
#include "sentrel/model/target.h"

namespace {

// Raised by the replaced operator new on whatever thread allocates, and read by run around its
// loop. Relaxed order is enough because the count alone matters and no other data is handed over
// through it.
std::atomic<long> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be thrown as bad_alloc although memory is left, so an
  // empty request takes one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above came from malloc, so both forms of delete have to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace harbell::sentrel;
using namespace harbell::sentrel::firewall;

constexpr int kRulesets = 20;
constexpr int kExact = 5000;
constexpr int kGlobs = 500;

std::string rulesetYAML(int r) {
  std::string y = "id: rs-" + std::to_string(r) + "\nrules:\n";
  for (int i = 0; i < kExact; ++i) {
    // The ruleset number is part of the package name while rule ids repeat, so pkg-19-4321 is held
    // by ruleset 19 alone although each ruleset has a rule e4321.
    y += "  - id: e" + std::to_string(i) + "\n    priority: 10\n    action: " + (i % 2 ? "deny" : "hide") +
         "\n    match:\n      - purl: pkg:npm/pkg-" + std::to_string(r) + "-" + std::to_string(i) + "\n";
  }
  for (int i = 0; i < kGlobs; ++i) {
    // Half anchored at the front, half at the back, so a miss walks both.
    std::string name = i % 2 ? "glob-" + std::to_string(r) + "-" + std::to_string(i) + "-*"
                             : "*-evil-" + std::to_string(r) + "-" + std::to_string(i);
    // The quotes are needed because a plain YAML value that begins with "*" is read as an alias.
    y += "  - id: g" + std::to_string(i) + "\n    priority: 5\n    action: deny\n    match:\n      - type: npm\n"
         "        name: \"" + name + "\"\n";
  }
  return y;
}

const PolicyPtr& benchPolicy() {
  static PolicyPtr p = [] {
    std::vector<std::string> rulesets;
    for (int r = 0; r < kRulesets; ++r) rulesets.push_back(rulesetYAML(r));
    return FixturePolicy(rulesets);
  }();
  return p;
}

// Checks the deciding rule once before timing and returns without entering the loop when it is not
// the wanted one, so that a wrong decision yields no timing.
void run(benchmark::State& state, const std::string& purl, const std::string& wantRule) {
  const auto& policy = benchPolicy();
  auto t = model::NewTargetFromPURL(purl, "npm");
  if (!harbell::bench::require(state, t.has_value(), "target of " + purl + " did not build")) return;
  auto rule = policy->Engine.Evaluate(*t);
  std::string got = rule ? rule->ID : "(none)";
  if (!harbell::bench::require(state, got == wantRule, purl + " decided by rule " + got + ", not " + wantRule)) return;
  // Read after the set-up and the checking call, so that building the policy and the first
  // evaluation do not count toward the allocations per decision.
  long before = g_allocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(policy->Engine.Evaluate(*t));
  state.counters["allocs/decision"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}

void BM_ExactHitFirstRuleset(benchmark::State& s) { run(s, "pkg:npm/pkg-0-4321@1.0.0", "e4321"); }
void BM_ExactHitLastRuleset(benchmark::State& s) { run(s, "pkg:npm/pkg-19-4321@1.0.0", "e4321"); }
void BM_Miss(benchmark::State& s) { run(s, "pkg:npm/nothing-matches-this@1.0.0", "default"); }
void BM_GlobHitLastRuleset(benchmark::State& s) { run(s, "pkg:npm/glob-19-499-x@1.0.0", "g499"); }
void BM_GlobHitFirstRuleset(benchmark::State& s) { run(s, "pkg:npm/glob-0-1-x@1.0.0", "g1"); }

BENCHMARK(BM_ExactHitFirstRuleset);
BENCHMARK(BM_ExactHitLastRuleset);
BENCHMARK(BM_Miss);
BENCHMARK(BM_GlobHitLastRuleset);
BENCHMARK(BM_GlobHitFirstRuleset);

}  // namespace

HARBELL_BENCHMARK_MAIN();
