#!/usr/bin/env bash
# Runs the named make targets one after another and prints the wall time and
# outcome of each at the end. A failed build stage stops the run (nothing can
# be tested); a failed test stage does not, so one run shows every failure.
# Exits 1 when any stage failed.
set -uo pipefail
make_cmd="${MAKE:-make}"
names=()
times=()
results=()
failed=0
for stage in "$@"; do
  start=$(date +%s)
  $make_cmd --no-print-directory "$stage"
  rc=$?
  names+=("$stage")
  times+=($(($(date +%s) - start)))
  if [ "$rc" -eq 0 ]; then
    results+=("ok")
  else
    results+=("FAILED (exit $rc)")
    failed=1
    case "$stage" in
      *build*) break ;;
    esac
  fi
done
total=0
echo
echo "stage wall times:"
for i in "${!names[@]}"; do
  printf '  %-12s %5ds  %s\n' "${names[$i]}" "${times[$i]}" "${results[$i]}"
  total=$((total + times[i]))
done
printf '  %-12s %5ds\n' "total" "$total"
exit "$failed"
