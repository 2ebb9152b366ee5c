#!/usr/bin/env bash
# Clang's lock analysis (-Wthread-safety, warnings as errors) over every
# source file that uses the annotated locks of src/common/mutex.h, directly
# or through a header of ours: what GUARDED_BY and REQUIRES say is checked.
# Syntax only, with each file's flags from a build's compile_commands.json.
# Usage: scripts/thread_safety.sh [BUILD_DIR] [JOBS]   (defaults: build-asan, nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
jobs=${2:-$(nproc)}
[[ -f "$build/compile_commands.json" ]] || { echo "thread_safety: no $build/compile_commands.json" >&2; exit 2; }
python3 - "$build/compile_commands.json" "$jobs" <<'PY'
import concurrent.futures
import json
import pathlib
import re
import shlex
import subprocess
import sys

commands = json.load(open(sys.argv[1]))
jobs = int(sys.argv[2])
root = pathlib.Path.cwd()
include = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)

# Headers of ours that reach common/mutex.h, to a fixpoint.
headers = {p.relative_to(root / "src").as_posix(): p for p in (root / "src").rglob("*.h")}
uses = {"common/mutex.h"}
changed = True
while changed:
    changed = False
    for name, path in headers.items():
        if name not in uses and any(h in uses for h in include.findall(path.read_text(errors="replace"))):
            uses.add(name)
            changed = True

def wanted(entry):
    source = pathlib.Path(entry["file"])
    if root / "src" not in source.parents:
        return False
    return any(h in uses for h in include.findall(source.read_text(errors="replace")))

def clang_command(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = ["clang++"]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c"):
            skip = True
            continue
        if arg.startswith("-fsanitize") or arg.startswith("-fno-sanitize") or arg == "-Wno-restrict":
            continue
        out.append(arg)
    return out + ["-fsyntax-only", "-Wthread-safety", "-Werror", "-Wno-unknown-warning-option", entry["file"]]

def check(entry):
    done = subprocess.run(clang_command(entry), cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], done.returncode, done.stderr

targets = [e for e in commands if wanted(e)]
failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, status, errors in pool.map(check, targets):
        if status != 0:
            failed += 1
            print(f"== {name}\n{errors}", end="")
print(f"thread safety: {len(targets)} files, {failed} with faults")
sys.exit(1 if failed else 0)
PY
