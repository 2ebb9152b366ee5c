#!/usr/bin/env bash
# Replays every committed fuzz corpus (fuzz/corpus/<target>/) through the
# replay programs of a sanitizer build (default build-asan/). Fails on the
# first input that breaks its target's property or trips a sanitizer.
# Usage: scripts/replay_corpus.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
status=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  program="$build/bin/replay_$name"
  if [[ ! -x "$program" ]]; then
    echo "replay: $program is missing (build the kelvane_fuzzers target)" >&2
    status=1
    continue
  fi
  "$program" "$corpus" || { echo "replay: $name failed" >&2; status=1; }
done
exit $status
