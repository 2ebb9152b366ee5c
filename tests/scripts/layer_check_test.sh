#!/usr/bin/env bash
# scripts/check_layers.py on a copy of the tree: the copy as it is passes;
# an upward include, a forward declaration into a higher layer's namespace
# and a namespace-qualified name of one each fail, naming file, line and
# layer; a mention in a comment or a string does not count; a public header
# that includes an internal one fails.
set -euo pipefail
source_dir=${1:?usage: layer_check_test.sh SOURCE_DIR}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

copy_tree() {
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree/docs" "$scratch/tree/include"
  cp -r "$source_dir/src" "$scratch/tree/"
  cp -r "$source_dir/include/kelvane" "$scratch/tree/include/"
  cp "$source_dir/docs/ARCHITECTURE.md" "$scratch/tree/docs/"
}

# check EXPECTED_STATUS PATTERN: runs the check on the copy.
check() {
  local status=0
  python3 "$source_dir/scripts/check_layers.py" "$scratch/tree" >"$scratch/out" 2>&1 || status=$?
  [[ $status -eq $1 ]] || fail "exit status $status, expected $1: $(cat "$scratch/out")"
  if [[ -n "${2:-}" ]]; then
    grep -qF -- "$2" "$scratch/out" || fail "no line '$2' in: $(cat "$scratch/out")"
  fi
}

copy_tree
check 0 "files follow the table"

# Mentions in comments and strings are no dependency.
cat >>"$scratch/tree/src/common/text.cpp" <<'CPP'
// mission::MissionOrchestrator is told about this in "skills::SkillRouter".
static const char* kMention = "op::KelvaneOperator";
CPP
check 0 "files follow the table"

copy_tree
sed -i '0,/^#include "common\/text.h"/s//#include "common\/text.h"\n#include "mission\/orchestrator.h"/' \
  "$scratch/tree/src/common/text.cpp"
line=$(grep -n '#include "mission/orchestrator.h"' "$scratch/tree/src/common/text.cpp" | cut -d: -f1)
check 1 "src/common/text.cpp:$line: src/common may not include \"mission/orchestrator.h\" (layer mission)"

copy_tree
cat >>"$scratch/tree/src/contracts/brain_contracts.h" <<'CPP'
namespace kelvane::skills {
struct SkillRouter;
}
namespace kelvane::contracts {
struct Holder {
  skills::SkillRouter* router = nullptr;
};
}  // namespace kelvane::contracts
CPP
check 1 "src/contracts declares into namespace kelvane::skills (layer skills)"
check 1 "src/contracts names skills:: (layer skills)"

copy_tree
sed -i 's|#include "kelvane/types.h"|#include "kelvane/types.h"\n#include "common/json.h"|' "$scratch/tree/include/kelvane/session.h"
check 1 "may include only kelvane/ headers, the standard library and nlohmann/json, not \"common/json.h\""

# A folder the table does not know is a fault too.
copy_tree
mkdir -p "$scratch/tree/src/extras"
echo '#include "common/text.h"' >"$scratch/tree/src/extras/x.cpp"
check 1 "src/extras/x.cpp: its folder has no row in the Layers table"
echo "layer check test passed"
