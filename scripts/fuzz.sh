#!/usr/bin/env bash
# Runs every libFuzzer target of build-fuzz/ for SECONDS each (default 60),
# as many at once as KELVANE_FUZZ_JOBS (default: the number of cores).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# Each target starts from its committed seeds (fuzz/corpus/<target>/) and
# grows its own corpus in build-fuzz/corpus/<target>/; crashes, leaks and
# time-outs are left in build-fuzz/crashes/. Prints each target's executions
# per second and coverage (edges) at the end; fails when anything crashed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=${KELVANE_FUZZ_JOBS:-$(nproc)}
if [[ ! -d build-fuzz/bin ]] || [[ "${KELVANE_FUZZ_NO_BUILD:-0}" != 1 ]]; then
  scripts/build.sh fuzz
fi
targets=("$@")
if (( ${#targets[@]} == 0 )); then
  for program in build-fuzz/bin/fuzz_*; do targets+=("${program##*/fuzz_}"); done
fi
mkdir -p build-fuzz/crashes build-fuzz/logs
run_one() {
  local name=$1
  local corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus"
  # -timeout bounds one input (the regex match limit keeps every match far
  # below it); -max_len keeps inputs at the size of a request or a file.
  build-fuzz/bin/fuzz_"$name" "$corpus" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -artifact_prefix="build-fuzz/crashes/$name-" -print_final_stats=1 \
    >"build-fuzz/logs/$name.log" 2>&1
}
failed=()
running=0
for name in "${targets[@]}"; do
  if (( running >= jobs )); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzzing $name for ${seconds}s"
  run_one "$name" &
  running=$((running + 1))
done
wait || true
printf '\n%-16s %10s %8s %8s  %s\n' target exec/s edges corpus result
for name in "${targets[@]}"; do
  log=build-fuzz/logs/$name.log
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corpus=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |property broken|Test unit written' "$log"; then
    result="CRASH (see $log)"
    failed+=("$name")
  fi
  printf '%-16s %10s %8s %8s  %s\n' "$name" "${speed:-?}" "${edges:-?}" "${corpus:-?}" "$result"
done
if (( ${#failed[@]} )); then
  echo "crashes: ${failed[*]} (inputs in build-fuzz/crashes/)" >&2
  exit 1
fi
