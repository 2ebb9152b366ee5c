#!/usr/bin/env bash
# Rewrites tests/golden/brain_outputs.json from the brain as it is now, for a
# deliberate change of intents, routes, targets or plans. Review the diff
# (git diff tests/golden) before committing it.
#   scripts/update_golden.sh [build-dir]     (default: build-asan)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-asan}"
cmake --build "$build" -j"${KELVANE_BUILD_JOBS:-4}" --target operator_tests
KELVANE_UPDATE_GOLDEN=1 "$build/bin/operator_tests" --gtest_filter='BrainGolden.*'
git -C "$root" diff --stat -- tests/golden
