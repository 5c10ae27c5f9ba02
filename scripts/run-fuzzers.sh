#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them on their seed corpora.
#   run-fuzzers.sh --build-only BUILD_DIR
#   run-fuzzers.sh BUILD_DIR [TOTAL_SECONDS]
# BUILD_DIR is a tree configured with clang and HARBELL_FUZZ=ON (`make
# fuzz-build` configures build/asan, the sanitizer tree the tests run on).
# TOTAL_SECONDS is the wall-clock budget of the whole run: the targets run
# nproc at a time and share it, so each gets TOTAL * nproc / targets seconds
# (at least MIN_FUZZ_SECONDS, default 10). JOBS (default nproc) sets both the
# build's and the run's parallelism. Any crash, leak, hang or sanitizer report
# fails the run; the logs and inputs of the failed targets stay in
# BUILD_DIR/fuzz-logs.
set -euo pipefail
build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi
build="${1:-build/asan}"
total="${2:-180}"
min_each="${MIN_FUZZ_SECONDS:-10}"
jobs="${JOBS:-$(nproc)}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ ! -f "$build/build.ninja" ]; then
  echo "fuzz: $build is not configured (make fuzz-build configures it)" >&2
  exit 1
fi
# The short names of the fuzz executables; ninja also lists CMake's ordering
# targets, whose names end the same way.
mapfile -t targets < <(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): phony$/\1/p' | grep -v '^cmake_' | sort -u)
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz targets found in $build (configured without HARBELL_FUZZ=ON?)" >&2
  exit 1
fi
ninja -C "$build" -j"$jobs" "${targets[@]}"
[ "$build_only" -eq 1 ] && exit 0

count=${#targets[@]}
slots=$(( jobs < count ? jobs : count ))
each=$(( total * slots / count ))
[ "$each" -ge "$min_each" ] || each=$min_each
# Undefined behaviour halts the target (the tree is also built with
# -fno-sanitize-recover=undefined) and leaks are checked at exit; these come
# last so that they win over anything inherited.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"
# A report is a failure even when the target exits 0 (a sanitizer built to
# recover, or a report printed by a child).
reports='runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|ERROR: libFuzzer'
logs="$build/fuzz-logs"
rm -rf "$logs"
mkdir -p "$logs"

# Where each target's binary and seeds are, found before any target runs:
# a search of the build tree while the running targets write and delete
# their corpora below it can fail on a vanished file, and under set -e that
# once ended a target's job before it ran or recorded anything.
declare -A bins seeds
for t in "${targets[@]}"; do
  bins[$t]=$(find "$build" -path "$logs" -prune -o -type f -name "$t" -perm -u+x -print | head -1)
  src_dir=$(dirname "$(grep -rl --include=CMakeLists.txt "harbell_fuzzer($t" "$root/base" "$root/src" "$root/engine" "$root/sentrel" "$root/otel" "$root/tarrow" 2>/dev/null | head -1)")
  # Seeds live in testdata/fuzz/<target>/ beside the code, or in
  # testdata/fuzz/ when the folder has one target.
  seeds[$t]="$src_dir/testdata/fuzz/$t"
  [ -d "${seeds[$t]}" ] || seeds[$t]="$src_dir/testdata/fuzz"
  if [ -z "${bins[$t]}" ]; then
    echo "fuzz: $t was not built" >&2
    exit 1
  fi
done

# One target: copies its seeds into a scratch corpus and fuzzes from a fixed
# seed, so a slower machine explores a prefix of the same inputs.
fuzz_one() {
  local t="$1" bin="${bins[$1]}" corpus_seed="${seeds[$1]}" work
  work="$logs/$t.corpus"
  mkdir -p "$work"
  if [ -d "$corpus_seed" ]; then find "$corpus_seed" -maxdepth 1 -type f -exec cp {} "$work/" \; ; fi
  if [ -z "$(ls -A "$work")" ]; then
    echo "fuzz: warning: $t has no seed corpus (looked in ${corpus_seed#"$root"/}), starting from nothing"
  fi
  local rc=0
  "$bin" -seed=1 -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="$logs/$t." "$work" >"$logs/$t.log" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ] && ! grep -Eq "$reports" "$logs/$t.log"; then
    rm -rf "$work" "$logs/$t.log"
    touch "$logs/$t.ok"
  else
    echo "exit $rc" >"$logs/$t.exit"
  fi
}

echo "fuzzing ${count} targets, ${slots} at a time, ${each}s each"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$slots" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait || true

passed=0
failed=0
for t in "${targets[@]}"; do
  if [ -f "$logs/$t.ok" ]; then
    passed=$((passed + 1))
    rm -f "$logs/$t.ok"
  else
    failed=$((failed + 1))
    echo "fuzz target $t failed ($(cat "$logs/$t.exit" 2>/dev/null || echo "no exit status")), log kept in $logs/$t.log:"
    # The first report is the one that matters; the tail shows how it ended.
    grep -Em1 -A30 "$reports" "$logs/$t.log" 2>/dev/null || tail -40 "$logs/$t.log" 2>/dev/null || true
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
