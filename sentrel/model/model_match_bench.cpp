// Cost of building a target and of matching one target against exact, glob
// and version-range selectors.
#include <benchmark/benchmark.h>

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
  for (auto _ : state) {
    auto t = NewTarget("npm", "@babel", "core", "7.24.0", "npm", {});
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_NewTarget);

void BM_NewTargetFromPURL(benchmark::State& state) {
  for (auto _ : state) {
    auto t = NewTargetFromPURL("pkg:pypi/Django_Rest@3.14.0", "pypi");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_NewTargetFromPURL);

void run_match(benchmark::State& state, const char* purl, SelectorPtr s) {
  auto t = *NewTargetFromPURL(purl, "r");
  std::vector<SelectorPtr> list{std::move(s)};
  for (auto _ : state) benchmark::DoNotOptimize(t.MatchesAnySelector(list));
}

void BM_MatchExact(benchmark::State& state) {
  run_match(state, "pkg:npm/%40babel/core@7.24.0", make("npm", "@babel", "core", "7.24.0"));
}
BENCHMARK(BM_MatchExact);

void BM_MatchGlob(benchmark::State& state) {
  run_match(state, "pkg:npm/%40babel/core@7.24.0", make("npm", "@bab*", "co?e*", ""));
}
BENCHMARK(BM_MatchGlob);

void BM_MatchNpmRange(benchmark::State& state) {
  run_match(state, "pkg:npm/%40babel/core@7.24.0", make("npm", "@babel", "core", "vers:npm/>=7.0.0|<7.30.0-0"));
}
BENCHMARK(BM_MatchNpmRange);

void BM_MatchPypiRange(benchmark::State& state) {
  run_match(state, "pkg:pypi/django@4.2.1.post1", make("pypi", "", "Django", "vers:pypi/>=4.0|<5.0rc1|!=4.2.0"));
}
BENCHMARK(BM_MatchPypiRange);

void BM_MatchMavenRange(benchmark::State& state) {
  run_match(state, "pkg:maven/org.apache/commons-io@2.11.0", make("maven", "org.apache", "commons-io", "vers:maven/>=2.0|<3.0-SNAPSHOT"));
}
BENCHMARK(BM_MatchMavenRange);

void BM_MatchMissPackage(benchmark::State& state) {
  run_match(state, "pkg:npm/lodash@4.17.21", make("npm", "@babel", "core", "vers:npm/>=7.0.0"));
}
BENCHMARK(BM_MatchMissPackage);

}  // namespace
