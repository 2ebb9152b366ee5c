#!/usr/bin/env bash
# Starts many kelvane_desktop processes at once on fresh workspaces, the way a
# user (or a script) starting several missions at the same moment would, and
# counts the runs that fail. Every batch of PARALLEL processes shares one new
# workspace, so all of them create and open the same new state database at
# once (key file, WAL switch, schema). The target is 0 failures.
#
# Each run is "hello there" (clarification: state file, catalog, state
# database, audit log and row) in a private HOME with no provider keys, so
# nothing leaves the machine.
#
# Usage: bench/concurrent_first_use.sh [BUILD_DIR] [RUNS] [PARALLEL]   (defaults: build/ 300 12)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-300}
parallel=${3:-12}
program="$build/bin/kelvane_desktop"
[[ -x "$program" ]] || { echo "no $program: build it first (cmake --build $build --target kelvane_desktop)" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" TMPDIR="$scratch/tmp" OLLAMA_HOST=127.0.0.1:9
mkdir -p "$HOME" "$TMPDIR"

failures=0
started=0
batch=0
while (( started < runs )); do
  batch=$((batch + 1))
  workspace="$scratch/ws-$batch"
  mkdir -p "$workspace"
  pids=()
  for (( i = 0; i < parallel && started < runs; i++ )); do
    "$program" --workspace "$workspace" --headless-prompt "hello there" \
      >"$scratch/out-$batch-$i" 2>"$scratch/err-$batch-$i" &
    pids+=("$!:$batch-$i")
    started=$((started + 1))
  done
  for entry in "${pids[@]}"; do
    pid=${entry%%:*}
    if ! wait "$pid"; then
      failures=$((failures + 1))
      echo "run ${entry#*:} failed: $(head -c 300 "$scratch/err-${entry#*:}")" >&2
    fi
  done
done
echo "runs=$started parallel=$parallel failures=$failures"
(( failures == 0 ))
