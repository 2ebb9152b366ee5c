#!/usr/bin/env bash
# Formats every tracked C++ file under src apps tests bench fuzz include with
# the tree's .clang-format. Usage:
#   scripts/format.sh            rewrite the files that differ, in place
#   scripts/format.sh --check    list the files that differ and exit 1; change nothing
# clang-format 14 (Debian's clang-format package, installed by bootstrap.sh)
# is required: other versions lay some constructs out differently, and the
# check must give the same answer on every machine. CLANG_FORMAT names
# another binary of version 14.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=format
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

tool=${CLANG_FORMAT:-}
if [[ -z "$tool" ]]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1; then
      tool=$candidate
      break
    fi
  done
fi
if [[ -z "$tool" ]]; then
  echo "format: clang-format 14 not found (scripts/bootstrap.sh installs it)" >&2
  exit 2
fi
version=$("$tool" --version)
if [[ ! "$version" =~ version\ 14\. ]]; then
  echo "format: need clang-format 14, found: $version" >&2
  exit 2
fi

mapfile -d '' files < <(git ls-files -z -- src apps tests bench fuzz include |
  grep -zE '\.(h|hh|hpp|c|cc|cpp|cxx)$' || true)

# One clang-format per file, several at a time; each worker prints the
# files it found different (check) or rewrote them (format).
check_files() {
  local tool=$1 mode=$2 file
  shift 2
  for file in "$@"; do
    [[ -f "$file" ]] || continue  # deleted in the work tree, not yet in the index
    if ! "$tool" --style=file "$file" | cmp -s - "$file"; then
      if [[ "$mode" == check ]]; then
        echo "$file"
      else
        "$tool" --style=file -i "$file"
      fi
    fi
  done
}
export -f check_files

[[ ${#files[@]} -gt 0 ]] || exit 0
jobs=$(nproc 2>/dev/null || echo 2)
differing=$(printf '%s\0' "${files[@]}" |
  xargs -0 -n 16 -P "$jobs" bash -c 'check_files "$@"' _ "$tool" "$mode")

if [[ "$mode" == check && -n "$differing" ]]; then
  sort <<<"$differing"
  echo "format: the files above differ from .clang-format; run scripts/format.sh" >&2
  exit 1
fi
