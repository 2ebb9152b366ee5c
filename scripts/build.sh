#!/usr/bin/env bash
# Configures and builds one configuration.
# Usage: scripts/build.sh [release|asan|fuzz|tsan]
#   release  optimised programs in build/
#   asan     Debug with AddressSanitizer and UBSan in build-asan/ (the test suite)
#            it is what CI builds: a warning there fails the build (tsan keeps
#            warnings: g++ 12 warns there about Boost.Asio's atomic fences)
#   fuzz     clang libFuzzer programs (fuzz/) with ASan and UBSan in build-fuzz/
#   tsan     Debug with ThreadSanitizer in build-tsan/: the test programs of
#            the concurrent layers (scripts/tsan.sh runs them)
# KELVANE_BUILD_JOBS caps the parallel compile jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
jobs=()
if [[ -n "${KELVANE_BUILD_JOBS:-}" ]]; then jobs=(-j "$KELVANE_BUILD_JOBS"); fi
case "$config" in
  release)
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build "${jobs[@]}"
    ;;
  asan)
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DKELVANE_SANITIZE=ON -DKELVANE_BUILD_BENCH=OFF -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
    cmake --build build-asan "${jobs[@]}"
    ;;
  fuzz)
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DCMAKE_CXX_COMPILER=clang++ -DKELVANE_FUZZ=ON -DKELVANE_BUILD_TESTS=OFF \
      -DKELVANE_BUILD_BENCH=OFF >/dev/null
    cmake --build build-fuzz "${jobs[@]}" --target kelvane_fuzzers
    ;;
  tsan)
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DKELVANE_TSAN=ON -DKELVANE_BUILD_BENCH=OFF >/dev/null
    targets=()
    for layer in $(scripts/tsan.sh --layers); do
      if [[ -d "tests/$layer" ]]; then targets+=(--target "${layer}_tests"); fi
    done
    cmake --build build-tsan "${jobs[@]}" "${targets[@]}"
    ;;
  *)
    echo "usage: scripts/build.sh [release|asan|fuzz|tsan]" >&2
    exit 2
    ;;
esac
