// Cost of building a target and of matching one target against exact, glob
// and version-range selectors; each case must match or miss as it says.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/micro_bench.h"
#include "sentrel/model/selector.h"
#include "sentrel/model/target.h"

namespace {

using namespace harbell::sentrel::model;

SelectorPtr make(std::string type, std::string ns, std::string name, std::string version) {
  Selector s;
  s.Type = std::move(type);
  s.Namespace = std::move(ns);
  s.Name = std::move(name);
  s.Version = std::move(version);
  auto [c, errs] = compile(&s);
  if (!c) std::abort();
  return c;
}

void BM_NewTarget(benchmark::State& state) {
  if (!harbell::bench::require(state, NewTarget("npm", "@babel", "core", "7.24.0", "npm", {}).has_value(),
                               "target of @babel/core did not build")) {
    return;
  }
  for (auto _ : state) {
    auto t = NewTarget("npm", "@babel", "core", "7.24.0", "npm", {});
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_NewTarget);

void BM_NewTargetFromPURL(benchmark::State& state) {
  if (!harbell::bench::require(state, NewTargetFromPURL("pkg:pypi/Django_Rest@3.14.0", "pypi").has_value(),
                               "target of pkg:pypi/Django_Rest@3.14.0 did not build")) {
    return;
  }
  for (auto _ : state) {
    auto t = NewTargetFromPURL("pkg:pypi/Django_Rest@3.14.0", "pypi");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_NewTargetFromPURL);

// One target against one selector; the benchmark fails unless the target
// matches (or misses) as the case says.
void runMatch(benchmark::State& state, const char* purl, SelectorPtr s, bool want) {
  auto t = NewTargetFromPURL(purl, "r");
  if (!harbell::bench::require(state, t.has_value(), std::string("target of ") + purl + " did not build")) return;
  std::vector<SelectorPtr> list{std::move(s)};
  if (!harbell::bench::require(state, t->MatchesAnySelector(list) == want,
                               std::string(purl) + (want ? " does not match" : " matches") + " its selector")) {
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(t->MatchesAnySelector(list));
}

void BM_MatchExact(benchmark::State& state) {
  runMatch(state, "pkg:npm/%40babel/core@7.24.0", make("npm", "@babel", "core", "7.24.0"), true);
}
BENCHMARK(BM_MatchExact);

void BM_MatchGlob(benchmark::State& state) {
  runMatch(state, "pkg:npm/%40babel/core@7.24.0", make("npm", "@bab*", "co?e*", ""), true);
}
BENCHMARK(BM_MatchGlob);

void BM_MatchNpmRange(benchmark::State& state) {
  runMatch(state, "pkg:npm/%40babel/core@7.24.0", make("npm", "@babel", "core", "vers:npm/>=7.0.0|<7.30.0-0"), true);
}
BENCHMARK(BM_MatchNpmRange);

void BM_MatchPypiRange(benchmark::State& state) {
  runMatch(state, "pkg:pypi/django@4.2.1.post1", make("pypi", "", "Django", "vers:pypi/>=4.0|<5.0rc1|!=4.2.0"), true);
}
BENCHMARK(BM_MatchPypiRange);

void BM_MatchMavenRange(benchmark::State& state) {
  runMatch(state, "pkg:maven/org.apache/commons-io@2.11.0",
           make("maven", "org.apache", "commons-io", "vers:maven/>=2.0|<3.0-SNAPSHOT"), true);
}
BENCHMARK(BM_MatchMavenRange);

void BM_MatchMissPackage(benchmark::State& state) {
  runMatch(state, "pkg:npm/lodash@4.17.21", make("npm", "@babel", "core", "vers:npm/>=7.0.0"), false);
}
BENCHMARK(BM_MatchMissPackage);

void BM_MatchMissVersion(benchmark::State& state) {
  runMatch(state, "pkg:npm/%40babel/core@6.26.3", make("npm", "@babel", "core", "vers:npm/>=7.0.0|<7.30.0-0"), false);
}
BENCHMARK(BM_MatchMissVersion);

}  // namespace

HARBELL_BENCHMARK_MAIN();
