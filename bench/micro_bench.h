// For Google Benchmark programs: a benchmark whose work gives a wrong
// answer is reported as an error and makes the program exit non-zero, so
// that a figure of the wrong work never passes as a measurement. Use
// HARBELL_BENCHMARK_MAIN() in place of BENCHMARK_MAIN().
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace harbell::bench {

inline std::atomic<bool>& benchFailed() {
  static std::atomic<bool> failed{false};
  return failed;
}

// False (and the benchmark skipped with why) unless ok. Call it before the
// timing loop, and return when it is false.
inline bool require(benchmark::State& state, bool ok, const std::string& why) {
  if (ok) return true;
  benchFailed() = true;
  std::fprintf(stderr, "benchmark error: %s\n", why.c_str());
  state.SkipWithError(why.c_str());
  return false;
}

inline int runBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return benchFailed() ? 1 : 0;
}

}  // namespace harbell::bench

#define HARBELL_BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return ::harbell::bench::runBenchmarks(argc, argv); }
