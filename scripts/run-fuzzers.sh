#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time on
# its seed corpus. Any crash, leak or hang fails the run.
set -euo pipefail
build="${1:-build/fuzz}"
seconds="${2:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DHARBELL_FUZZ=ON -DHARBELL_TESTS=OFF >/dev/null
# The short names of the fuzz executables; ninja also lists CMake's ordering
# targets, whose names end the same way.
targets=$(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): phony$/\1/p' | grep -v '^cmake_' | sort -u)
if [ -z "$targets" ]; then
  echo "no fuzz targets"
  exit 0
fi
ninja -C "$build" -j"$(nproc)" $targets
passed=0
failed=0
for t in $targets; do
  bin=$(find "$build" -type f -name "$t" -perm -u+x | head -1)
  src_dir=$(dirname "$(grep -rl --include=CMakeLists.txt "harbell_fuzzer($t" "$root/src" "$root/engine" "$root/sentrel" "$root/otel" "$root/tarrow" 2>/dev/null | head -1)")
  # Seeds live in testdata/fuzz/<target>/ beside the code, or in
  # testdata/fuzz/ when the folder has one target.
  corpus_seed="$src_dir/testdata/fuzz/$t"
  [ -d "$corpus_seed" ] || corpus_seed="$src_dir/testdata/fuzz"
  work=$(mktemp -d)
  if [ -d "$corpus_seed" ]; then find "$corpus_seed" -maxdepth 1 -type f -exec cp {} "$work/" \; ; fi
  echo "fuzzing $t for ${seconds}s"
  # A fixed seed makes a run repeatable: a slower machine explores a prefix
  # of the same inputs.
  if "$bin" -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       -artifact_prefix="$work/" "$work" >"$work.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "fuzz target $t failed:"
    tail -40 "$work.log"
  fi
  rm -rf "$work" "$work.log"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
