#!/usr/bin/env bash
# Runs every benchmark binary of a benchmark build, and the benchmark
# scripts listed below on it, and prints their figures.
# A benchmark that fails (a wrong answer, outputs that differ from its
# peer's, a peer missing under CI=true) does not stop the others: the run
# goes on, names the failed ones at the end and exits non-zero.
#
#   scripts/run-benchmarks.sh [build/bench] [name-filter]
set -uo pipefail
build="${1:-build/bench}"
filter="${2:-}"
if [ ! -d "$build" ]; then
  echo "no benchmark build at $build" >&2
  exit 1
fi
mapfile -t benches < <(find "$build" -type f -perm -u+x -name '*_bench' | sort)
if [ "${#benches[@]}" -eq 0 ]; then
  echo "no benchmarks found under $build" >&2
  exit 1
fi
failed=()
ran=0
for b in "${benches[@]}"; do
  name="$(basename "$b")"
  if [ -n "$filter" ] && [[ "$name" != *"$filter"* ]]; then
    continue
  fi
  ran=$((ran + 1))
  echo "== $name"
  start=$(date +%s)
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
  rc=$?
  echo "== $name: exit $rc after $(($(date +%s) - start)) s"
  if [ "$rc" -ne 0 ]; then
    failed+=("$name (exit $rc)")
  fi
done
# Benchmarks that drive the built programs from outside, each given the
# build directory; they share the e2e tests' helpers, so they run on the
# Python that has pytest (Debian's, as for the tests).
here="$(cd "$(dirname "$0")/.." && pwd)"
scripts=(bench/edge_attacks.py)
for s in "${scripts[@]}"; do
  name="$(basename "$s" .py)"
  if [ -n "$filter" ] && [[ "$name" != *"$filter"* ]]; then
    continue
  fi
  ran=$((ran + 1))
  echo "== $name"
  start=$(date +%s)
  "${PYTHON:-/usr/bin/python3}" "$here/$s" "$build"
  rc=$?
  echo "== $name: exit $rc after $(($(date +%s) - start)) s"
  if [ "$rc" -ne 0 ]; then
    failed+=("$name (exit $rc)")
  fi
done
if [ "$ran" -eq 0 ]; then
  echo "no benchmark matches '$filter'" >&2
  exit 1
fi
echo
if [ "${#failed[@]}" -gt 0 ]; then
  echo "benchmarks: $((ran - ${#failed[@]})) passed, ${#failed[@]} failed: ${failed[*]}"
  exit 1
fi
echo "benchmarks: $ran passed, 0 failed"
