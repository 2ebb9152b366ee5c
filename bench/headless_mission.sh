#!/usr/bin/env bash
# Times the system-inspection mission as a whole headless process, start to
# exit: kelvane_desktop --headless-prompt "Inspect this computer and report
# the OS, RAM, and CPU" (catalog load, model session, state database and key
# file opened, the council runtime with its five tasks, audit saves, the
# answer). Each run is a fresh process in one private workspace and HOME with
# no provider keys, so nothing leaves the machine. Targets: a median of at
# most 30 ms for the mission and 20 ms for "hello there". Beside them it
# times the floor of an interpreted implementation: a Python program that
# only imports the modules such a system needs and exits.
#
# Where the time goes is shown by timing the same program on shorter roads,
# each a superset of the one before:
#   start      kelvane_desktop --help           loading, static set-up, option parsing
#   clarify    --headless-prompt "hello there"  + state file, catalog, session, state database,
#                                               audit log and row (stops before the orchestrator)
#   inspect    the mission                      + council runtime, five council tasks, the probe,
#                                               validation, audit saves, the answer
# With --perf (and perf installed) it also samples the mission runs and
# lists the busiest shared objects and functions.
#
# Usage: bench/headless_mission.sh [BUILD_DIR] [RUNS] [--perf]   (defaults: build/ 30)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/private_world.sh
build=build
runs=30
use_perf=0
for arg in "$@"; do
  case "$arg" in
    --perf) use_perf=1 ;;
    [0-9]*) runs=$arg ;;
    *) build=$arg ;;
  esac
done
program=$(absolute_program "$build/bin/kelvane_desktop") || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-headless-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/workspace"

# A private world: no provider keys, Ollama pointed at a closed port.
private_world "$work"

python3 - "$program" "$work/workspace" "$runs" <<'PY'
import statistics, subprocess, sys, time
program, workspace, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
mission = "Inspect this computer and report the OS, RAM, and CPU"
roads = [
    ("start", [program, "--help"]),
    ("clarify", [program, "--headless-prompt", "hello there"]),
    ("inspect", [program, "--headless-prompt", mission]),
    ("python", [sys.executable, "-c",
                "import asyncio, sqlite3, json, re, ssl, urllib.request, http.server, hashlib, threading"]),
]

import os, tempfile

def once(argv):
    """Wall time and CPU time (user + system, all threads) of one run, in ms, and its output."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        begin = time.perf_counter()
        child = subprocess.Popen(argv, cwd=workspace, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = (time.perf_counter() - begin) * 1000.0
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if child.returncode != 0:
            sys.exit(f"{argv[1:]} failed with status {child.returncode}: {err.read().decode(errors='replace')}")
        cpu = (usage.ru_utime + usage.ru_stime) * 1000.0
        return elapsed, out.read().decode(errors="replace"), cpu

for _, argv in roads:  # warm the page cache and create the workspace's database once
    once(argv)
_, answer, _ = once(roads[2][1])  # roads[3] is the interpreter floor, not ours
if "4. Validation status\nfinished" not in answer:
    sys.exit("the mission did not finish:\n" + answer)

medians = {}
cpu_medians = {}
print(f"load average before the runs: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
print(f"{'road':8} {'median ms':>10} {'p10':>8} {'p90':>8} {'min':>8} {'cpu ms':>8}   ({runs} runs each, interleaved)")
samples = {name: [] for name, _ in roads}
cpu = {name: [] for name, _ in roads}
for _ in range(runs):
    for name, argv in roads:
        wall, _, used = once(argv)
        samples[name].append(wall)
        cpu[name].append(used)
for name, _ in roads:
    values = sorted(samples[name])
    q = statistics.quantiles(values, n=10)
    medians[name] = statistics.median(values)
    cpu_medians[name] = statistics.median(cpu[name])
    print(f"{name:8} {medians[name]:10.1f} {q[0]:8.1f} {q[-1]:8.1f} {values[0]:8.1f} {cpu_medians[name]:8.1f}")

print()
print("where the time goes (differences of the medians; wall, then CPU of all threads):")
print(f"  process start, loading, option parsing      {medians['start']:7.1f} ms {cpu_medians['start']:7.1f} ms")
print(f"  operator set-up and the audit's first write {medians['clarify'] - medians['start']:7.1f} ms "
      f"{cpu_medians['clarify'] - cpu_medians['start']:7.1f} ms")
print(f"  orchestrator, council tasks, probe, saves   {medians['inspect'] - medians['clarify']:7.1f} ms "
      f"{cpu_medians['inspect'] - cpu_medians['clarify']:7.1f} ms")
print("  (wall time above CPU time is waiting: fsync of the audit log and the database, thread hand-offs,")
print("   and on a busy machine the scheduler)")
print(f"  total (median of the mission)               {medians['inspect']:7.1f} ms   target <= 30 ms:",
      "met" if medians["inspect"] <= 30.0 else "NOT met")
print(f"  \"hello there\" (median)                       {medians['clarify']:7.1f} ms   target <= 20 ms:",
      "met" if medians["clarify"] <= 20.0 else "NOT met")
print(f"  python3 importing asyncio, sqlite3, json, re, ssl, urllib.request, http.server, hashlib,")
print(f"  threading and exiting (the floor of an interpreted implementation) {medians['python']:7.1f} ms")
PY

if [[ $use_perf == 1 ]]; then
  command -v perf >/dev/null || { echo "perf is not installed" >&2; exit 2; }
  echo
  echo "perf samples of 10 mission runs (user and kernel time of the process and its threads):"
  (cd "$work/workspace" &&
    perf record -q -F 4999 -g -o "$work/perf.data" -- bash -c \
      "for i in 1 2 3 4 5 6 7 8 9 10; do '$program' --headless-prompt 'Inspect this computer and report the OS, RAM, and CPU' >/dev/null; done" \
      2>/dev/null)
  perf report -q -i "$work/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null | head -15
  echo
  perf report -q -i "$work/perf.data" --no-children --sort sym --stdio -g none 2>/dev/null | head -25
fi
