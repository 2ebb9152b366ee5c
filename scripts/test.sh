#!/usr/bin/env bash
# Bootstraps, checks the layout, builds the sanitizer configuration and runs
# the whole suite: CTest, the fuzz corpora, then the real-browser tests of
# the desktop page.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
scripts/format.sh --check
scripts/build.sh asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build-asan && ctest --output-on-failure -j "$(nproc)")

# Clang's lock analysis over the files that use the annotated locks.
scripts/thread_safety.sh build-asan "$(nproc)"

# Fuzz corpora: every committed input replayed through the ASan build.
scripts/replay_corpus.sh build-asan

echo "== Desktop page in a real browser (tests/web, node --test) =="
(cd tests/web && KELVANE_BIN_DIR="$PWD/../../build-asan/bin" node --test page.test.js)

# ThreadSanitizer: a second build (build-tsan/) and the concurrent layers'
# tests under it. Not run by default: on 2 cores without a compiler cache
# this script takes about 35-50 minutes (the sanitizer build 30-47, CTest
# 3.5, the corpora and the page tests about 1), and the TSan build (about
# 16) and run (about 3) would take it past the 60-minute budget.
# KELVANE_TEST_TSAN=1 runs it here; scripts/tsan.sh runs it on its own.
if [[ "${KELVANE_TEST_TSAN:-0}" == 1 ]]; then scripts/tsan.sh; fi
