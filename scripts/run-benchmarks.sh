#!/usr/bin/env bash
# Runs every benchmark binary of a benchmark build and prints its figures.
set -euo pipefail
build="${1:-build/bench}"
for b in $(find "$build" -type f -perm -u+x -name '*_bench' | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done
