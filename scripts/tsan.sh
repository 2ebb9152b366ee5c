#!/usr/bin/env bash
# Runs the test programs of the concurrent layers under ThreadSanitizer.
# Usage: scripts/tsan.sh [--no-build] [gtest filter]
#        scripts/tsan.sh --layers   (prints the layers it covers)
# A filter given replaces every layer's own; without one, tools_tests runs
# only its threaded tests (the browser runs and the parallel workspace
# search). Fails on the first ThreadSanitizer report or failing test.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(runtime mission models desktop agent portal tools)
declare -A layer_filter=([tools]='ChromiumBrowserTest.*:ProtocolReplyResult.*:WorkspaceToolsTest.*Search*')
if [[ "${1:-}" == "--layers" ]]; then
  printf '%s\n' "${layers[@]}"
  exit 0
fi
build=1
if [[ "${1:-}" == "--no-build" ]]; then build=0; shift; fi
filter=${1:-}
if (( build )); then scripts/build.sh tsan; fi
# halt_on_error makes a race fail the test program; second_deadlock_stack
# gives both stacks of a lock-order report.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
status=0
for layer in "${layers[@]}"; do
  program="build-tsan/bin/${layer}_tests"
  [[ -x "$program" ]] || continue
  echo "== ThreadSanitizer: ${layer}_tests"
  if ! "$program" --gtest_filter="${filter:-${layer_filter[$layer]:-*}}" --gtest_brief=1; then
    echo "!! ${layer}_tests failed under ThreadSanitizer" >&2
    status=1
  fi
done
exit $status
