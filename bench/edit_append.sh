#!/usr/bin/env bash
# Times append missions as whole headless processes, start to exit:
#   kelvane_desktop --confirm --workspace WS --headless-prompt "Append to FILE content: ..."
#
#   big     a 40 MB file, against the shell's own atomic append of the same
#           file: cp big tmp && cat extra >> tmp && sync tmp && mv tmp big
#           (target: at most 4 times as long)
#   small   a 2 KB file, against the same mission run by a baseline program
#           (another build, e.g. the main branch's; target: at most 1.2 times)
#
# Each big run gets a fresh copy of the workspace (made untimed), so every run
# edits the same 40 MB; the small runs share one workspace per program, as a
# user's missions do. Private HOME, no provider keys, Ollama on a closed
# port: nothing leaves the machine. Medians are printed with the load average.
#
# Usage: bench/edit_append.sh [BUILD_DIR] [--baseline PROGRAM] [--runs N]
#   (defaults: build/, no baseline, 7 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/private_world.sh
build=build
baseline=""
runs=7
while [[ $# -gt 0 ]]; do
  case "$1" in
    --baseline) baseline=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
program=$(absolute_program "$build/bin/kelvane_desktop") || exit 2
if [[ -n "$baseline" ]]; then baseline=$(absolute_program "$baseline") || exit 2; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-edit-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A private world: no provider keys, Ollama pointed at a closed port.
private_world "$work"

python3 - "$program" "$baseline" "$work" "$runs" <<'PY'
import os, shutil, statistics, subprocess, sys, time
program, baseline, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def timed(argv, cwd=None):
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"{argv[0]} failed ({done.returncode}): {done.stderr.decode()[-500:]}")
    return elapsed

def mission(prog, workspace, name, line):
    return [prog, "--confirm", "--workspace", workspace,
            "--headless-prompt", f"Append to {name} content: {line}"]

def check(path, line):
    with open(path, "rb") as f:
        f.seek(-200, os.SEEK_END)
        if line.encode() not in f.read():
            sys.exit(f"the append did not land in {path}")

# A 40 MB text file of ordinary lines.
seed = os.path.join(work, "seed")
os.makedirs(seed)
big_seed = os.path.join(seed, "big.txt")
with open(big_seed, "w") as f:
    line = "%08d the quick brown fox jumps over the lazy dog, again and again and again\n"
    n = 0
    while f.tell() < 40_000_000:
        f.write(line % n)
        n += 1
size_mb = os.path.getsize(big_seed) / 1e6
extra = os.path.join(work, "extra.txt")
with open(extra, "w") as f:
    f.write("extra line\n")

def fresh_workspace(tag):
    ws = os.path.join(work, "ws-" + tag)
    shutil.rmtree(ws, ignore_errors=True)
    os.makedirs(ws)
    shutil.copyfile(big_seed, os.path.join(ws, "big.txt"))
    return ws

shell = []
for i in range(runs):
    ws = fresh_workspace("shell")
    shell.append(timed(["sh", "-c", "cp big.txt tmp && cat ../extra.txt >> tmp && sync tmp && mv tmp big.txt"], cwd=ws))

def big_runs(prog, tag, count):
    out = []
    for i in range(count):
        ws = fresh_workspace(tag)
        out.append(timed(mission(prog, ws, "big.txt", f"appended {tag} {i}")))
        check(os.path.join(ws, "big.txt"), f"appended {tag} {i}")
    shutil.rmtree(os.path.join(work, "ws-" + tag), ignore_errors=True)
    return out

big = big_runs(program, "new", runs)

def small_workspace(prog, tag):
    ws = os.path.join(work, "small-" + tag)
    os.makedirs(ws, exist_ok=True)
    with open(os.path.join(ws, "notes.txt"), "w") as f:
        f.write("a small file\n" * 150)
    timed(mission(prog, ws, "notes.txt", "warm-up"))
    return ws

def small_run(prog, ws, tag, i):
    took = timed(mission(prog, ws, "notes.txt", f"note {tag} {i}"))
    check(os.path.join(ws, "notes.txt"), f"note {tag} {i}")
    return took

# Interleaved so a change of machine load hits both programs alike.
small_count = 3 * runs
new_ws = small_workspace(program, "new")
base_ws = small_workspace(baseline, "base") if baseline else None
new_times, base_times = [], []
for i in range(small_count):
    new_times.append(small_run(program, new_ws, "new", i))
    if baseline:
        base_times.append(small_run(baseline, base_ws, "base", i))

ms = lambda xs: statistics.median(xs) * 1000
print(f"load average: {' '.join(open('/proc/loadavg').read().split()[:3])}")
print(f"big file: {size_mb:.1f} MB, {runs} runs each")
print(f"  cp + cat >> + sync + mv     median {ms(shell):8.1f} ms")
print(f"  append mission              median {ms(big):8.1f} ms   ratio {ms(big) / ms(shell):5.2f} (target <= 4)")
if baseline:
    base_big = big_runs(baseline, "base", min(runs, 3))
    print(f"  append mission (baseline)   median {ms(base_big):8.1f} ms")
print(f"small file, {small_count} runs each")
print(f"  append mission              median {ms(new_times):8.1f} ms")
if baseline:
    print(f"  append mission (baseline)   median {ms(base_times):8.1f} ms   ratio {ms(new_times) / ms(base_times):5.2f} (target <= 1.2)")
PY
