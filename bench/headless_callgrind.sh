#!/usr/bin/env bash
# Counts the instructions of the headless system-inspection mission
# (kelvane_desktop --headless-prompt "Inspect this computer and report the
# OS, RAM, and CPU") under callgrind, all threads together, in the same
# private world as headless_mission.sh (no provider keys, Ollama pointed at
# a closed port). The workspace's database is made by one run outside
# callgrind first, so every counted run takes the same road. Instruction
# counts do not depend on the machine's load, so a change to the mission's
# code can be compared before and after on a busy machine.
#
# Usage: bench/headless_callgrind.sh [BUILD_DIR] [RUNS]   (defaults: build/ 3)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/private_world.sh
build=${1:-build}
runs=${2:-3}
program=$(absolute_program "$build/bin/kelvane_desktop") || exit 2
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-callgrind-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/workspace"
private_world "$work"
mission="Inspect this computer and report the OS, RAM, and CPU"

cd "$work/workspace"
"$program" --headless-prompt "$mission" >/dev/null
for ((i = 1; i <= runs; i++)); do
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out.$i" \
    "$program" --headless-prompt "$mission" >"$work/answer.$i" 2>"$work/valgrind.$i"
  grep -q "4. Validation status" "$work/answer.$i" || { cat "$work/answer.$i" "$work/valgrind.$i" >&2; exit 1; }
  total=$(grep -m1 '^summary:' "$work/callgrind.out.$i" | awk '{print $2}')
  echo "run $i: $total instructions"
done
