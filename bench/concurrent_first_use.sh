#!/usr/bin/env bash
# Starts many kelvane_desktop processes at once on fresh workspaces, the way a
# user (or a script) starting several missions at the same moment would, and
# counts the runs that fail. Every batch of PARALLEL processes shares one new
# workspace, so all of them create and open the same new state database at
# once (key file, WAL switch, schema). The target is 0 failures.
#
# Each run is "hello there" (clarification: state file, catalog, state
# database, audit log and row) in a private HOME with no provider keys, so
# nothing leaves the machine.
#
# Then the shared-workspace batch: BATCHES rounds, each starting SHARED
# inspection missions at once on one workspace, and SHARED at once on as many
# workspaces of their own (every workspace used once before, so its database
# exists). The time of a batch is from the first start to the last exit; the
# target is the median shared batch within 1.3x the median separate one, and
# 0 failures. Every mission writes its leases, progress and audit rows to the
# one database, so the difference is what the writers wait on each other.
#
# Usage: bench/concurrent_first_use.sh [BUILD_DIR] [RUNS] [PARALLEL] [BATCHES] [SHARED]
#        (defaults: build/ 300 12 20 16)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-300}
parallel=${3:-12}
batches=${4:-20}
shared=${5:-16}
program="$build/bin/kelvane_desktop"
[[ -x "$program" ]] || { echo "no $program: build it first (cmake --build $build --target kelvane_desktop)" >&2; exit 2; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" TMPDIR="$scratch/tmp" OLLAMA_HOST=127.0.0.1:9
mkdir -p "$HOME" "$TMPDIR"

failures=0
started=0
batch=0
while (( started < runs )); do
  batch=$((batch + 1))
  workspace="$scratch/ws-$batch"
  mkdir -p "$workspace"
  pids=()
  for (( i = 0; i < parallel && started < runs; i++ )); do
    "$program" --workspace "$workspace" --headless-prompt "hello there" \
      >"$scratch/out-$batch-$i" 2>"$scratch/err-$batch-$i" &
    pids+=("$!:$batch-$i")
    started=$((started + 1))
  done
  for entry in "${pids[@]}"; do
    pid=${entry%%:*}
    if ! wait "$pid"; then
      failures=$((failures + 1))
      echo "run ${entry#*:} failed: $(head -c 300 "$scratch/err-${entry#*:}")" >&2
    fi
  done
done
echo "runs=$started parallel=$parallel failures=$failures"

python3=/usr/bin/python3
echo "shared-workspace batch ($python3 $("$python3" -c 'import platform; print(platform.python_version())') drives it):"
"$python3" - "$program" "$scratch" "$batches" "$shared" <<'PY' || failures=$((failures + 1))
import os, statistics, subprocess, sys, time
program, scratch, batches, width = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
mission = "Inspect this computer and report the OS, RAM, and CPU"

def workspace(name):
    path = os.path.join(scratch, name)
    os.makedirs(path, exist_ok=True)
    return path

def batch(folders):
    """Starts one mission per folder at once; wall ms of the batch and the failures."""
    begin = time.perf_counter()
    children = [subprocess.Popen([program, "--workspace", folder, "--headless-prompt", mission],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for folder in folders]
    failed = 0
    for child in children:
        out, err = child.communicate()
        if child.returncode != 0 or b"4. Validation status\nfinished" not in out:
            failed += 1
            sys.stderr.write(f"a mission failed ({child.returncode}): {err.decode(errors='replace')[:300]}\n")
    elapsed = (time.perf_counter() - begin) * 1000.0
    return elapsed, failed

one = [workspace("shared")] * width
own = [workspace(f"own-{i}") for i in range(width)]
batch(one[:1])
batch(own)  # every database exists before the timed rounds
times = {"one workspace": [], "own workspaces": []}
cpu = {"one workspace": [], "own workspaces": []}
failed = 0
for _ in range(batches):
    for name, folders in (("one workspace", one), ("own workspaces", own)):
        before = os.times()
        wall, bad = batch(folders)
        after = os.times()
        times[name].append(wall)
        cpu[name].append((after.children_user + after.children_system -
                          before.children_user - before.children_system) * 1000.0 / width)
        failed += bad
print(f"  load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs; "
      f"{batches} batches of {width} missions each, interleaved")
print(f"  {'':16} {'median ms':>10} {'min':>8} {'max':>8} {'cpu ms/mission':>15}")
for name in times:
    values = sorted(times[name])
    print(f"  {name:16} {statistics.median(values):10.1f} {values[0]:8.1f} {values[-1]:8.1f} "
          f"{statistics.median(cpu[name]):15.1f}")
ratio = statistics.median(times["one workspace"]) / statistics.median(times["own workspaces"])
print(f"  one workspace / own workspaces: {ratio:.2f} (target <= 1.3: {'met' if ratio <= 1.3 else 'NOT met'}); "
      f"failures={failed}")
sys.exit(1 if failed else 0)
PY
(( failures == 0 ))
