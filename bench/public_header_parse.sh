#!/usr/bin/env bash
# How long an embedding program's compiler spends on KELVANE's public
# header: `c++ -fsyntax-only` of a file holding only
# `#include <kelvane/kelvane.h>`, against the same for a file holding only
# the standard and JSON headers the public headers include (the floor no
# public surface can go under), alternately, in the same run. The public
# header is compiled with nothing but -I<prefix>/include, from a fresh
# install of the given build. Target: the ratio of the medians at most 1.3.
#
# Usage: bench/public_header_parse.sh [BUILD_DIR] [RUNS]   (defaults: build/ 9)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-9}
cxx=${CXX:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
include="$work/prefix/include"
# The outside headers the public ones include, each once.
grep -h '^#include <' "$include"/kelvane/*.h | grep -v '<kelvane/' | sort -u >"$work/floor.cpp"
echo '#include <kelvane/kelvane.h>' >"$work/public.cpp"

compile_ms() {  # the milliseconds one -fsyntax-only of $1 takes
  local start end
  start=$(date +%s%N)
  "$cxx" -std=c++20 -fsyntax-only -I"$include" "$1"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

"$cxx" -std=c++20 -fsyntax-only -I"$include" "$work/public.cpp"  # warm the file cache
: >"$work/public.ms"
: >"$work/floor.ms"
for _ in $(seq "$runs"); do
  compile_ms "$work/public.cpp" >>"$work/public.ms"
  compile_ms "$work/floor.cpp" >>"$work/floor.ms"
done
public=$(median <"$work/public.ms")
floor=$(median <"$work/floor.ms")
lines_public=$("$cxx" -std=c++20 -E -I"$include" "$work/public.cpp" | wc -l)
lines_floor=$("$cxx" -std=c++20 -E -I"$include" "$work/floor.cpp" | wc -l)
echo "outside headers included: $(wc -l <"$work/floor.cpp") ($(tr '\n' ' ' <"$work/floor.cpp"))"
echo "kelvane/kelvane.h        median ${public} ms, ${lines_public} preprocessed lines"
echo "those headers alone      median ${floor} ms, ${lines_floor} preprocessed lines"
awk -v p="$public" -v f="$floor" 'BEGIN {printf "ratio %.2f (target <= 1.30)\n", p / f}'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), runs: $runs, compiler: $("$cxx" --version | head -1)"
