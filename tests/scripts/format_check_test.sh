#!/usr/bin/env bash
# scripts/format.sh in a scratch repository that holds the tree's
# .clang-format: --check fails and names a file laid out otherwise, leaves it
# untouched, ignores untracked and non-C++ files; formatting fixes the file
# and --check then passes.
set -euo pipefail
source_dir=${1:?usage: format_check_test.sh SOURCE_DIR}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$scratch/scripts" "$scratch/src/common" "$scratch/docs"
cp "$source_dir/scripts/format.sh" "$scratch/scripts/"
cp "$source_dir/.clang-format" "$scratch/"
cd "$scratch"
git init -q .

cat > src/common/tidy.h <<'CPP'
#pragma once

namespace kelvane::common {

int twice(int value);

}  // namespace kelvane::common
CPP
printf 'namespace kelvane::common {\nint twice( int value ){ int  doubled=value*2;\n  return doubled; }\n}\n' \
  > src/common/messy.cpp
printf 'int   left_alone( ){return 0;}\n' > docs/sample.txt
printf 'int   untracked( ){return 0;}\n' > src/common/untracked.cpp
git add src/common/tidy.h src/common/messy.cpp docs/sample.txt
cp src/common/messy.cpp messy.before

set +e
output=$(scripts/format.sh --check 2>&1)
status=$?
set -e
[[ $status -eq 1 ]] || fail "--check on a misformatted file exited $status, want 1: $output"
grep -qx 'src/common/messy.cpp' <<<"$output" || fail "--check did not name messy.cpp: $output"
if grep -q -e 'tidy.h' -e 'untracked.cpp' -e 'sample.txt' <<<"$output"; then
  fail "--check named a file that is formatted, untracked or not C++: $output"
fi
cmp -s messy.before src/common/messy.cpp || fail "--check changed the file"

scripts/format.sh || fail "formatting exited non-zero"
cmp -s messy.before src/common/messy.cpp && fail "formatting left messy.cpp as it was"
grep -q 'int twice(int value) {' src/common/messy.cpp || fail "messy.cpp not in the tree's style: $(cat src/common/messy.cpp)"
grep -q 'int   untracked' src/common/untracked.cpp || fail "formatting touched an untracked file"

scripts/format.sh --check || fail "--check after formatting exited non-zero"

set +e
scripts/format.sh --bogus >/dev/null 2>&1
status=$?
set -e
[[ $status -eq 2 ]] || fail "an unknown option exited $status, want 2"
echo "format script: ok"
