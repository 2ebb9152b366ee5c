#!/usr/bin/env bash
# Times the system-inspection mission as a whole headless process, start to
# exit: kelvane_desktop --headless-prompt "Inspect this computer and report
# the OS, RAM, and CPU" (catalog load, model session, state database and key
# file opened, the council runtime with its five tasks, audit saves, the
# answer). Each run is a fresh process in one private workspace and HOME with
# no provider keys, so nothing leaves the machine. Targets: at most 6 ms of
# CPU (all threads) for the mission, 3 ms for "hello there", and 0.6 ms a
# step on the plan-length curve (dry-run missions of one to five steps; a
# step is the CPU difference of five steps and one, over four). Wall time is
# shown as a ratio to the floor of an interpreted implementation, timed in
# the same run: Debian's python3, by its absolute path, importing the
# modules such a system needs and exiting.
#
# Where the time goes is shown by timing the same program on shorter roads,
# each a superset of the one before:
#   start      kelvane_desktop --help           loading, static set-up, option parsing
#   clarify    --headless-prompt "hello there"  + state file, catalog, session, state database,
#                                               audit log and row (stops before the orchestrator)
#   inspect    the mission                      + council runtime, five council tasks, the probe,
#                                               validation, audit saves, the answer
#   plan-N     a dry-run mission of N steps     the plan-length curve
# With --perf (and perf installed) it also samples the mission runs and
# lists the busiest shared objects and functions; with --syncs (and strace
# installed) it counts the fsync and fdatasync calls of each road.
#
# Usage: bench/headless_mission.sh [BUILD_DIR] [RUNS] [--perf] [--syncs]   (defaults: build/ 30)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/private_world.sh
build=build
runs=30
use_perf=0
use_syncs=0
for arg in "$@"; do
  case "$arg" in
    --perf) use_perf=1 ;;
    --syncs) use_syncs=1 ;;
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

python3=/usr/bin/python3  # Debian's, by its absolute path: a version manager's shim on PATH adds tens of ms
"$python3" - "$program" "$work/workspace" "$runs" "$python3" <<'PY'
import os, platform, statistics, subprocess, sys, tempfile, time
program, workspace, runs, python3 = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
inspect = "Inspect this computer and report the OS, RAM, and CPU"
# Dry-run missions of one to five steps over the same workspace skills.
plans = [
    "Inspect this workspace and analyze the codebase",
    "Inspect this workspace, analyze the codebase and save a report file",
    "Inspect this workspace, analyze the codebase and write a research brief",
    "Inspect this workspace, analyze the codebase, write a research brief and save a report file",
    "Inspect this workspace and its files, analyze the codebase, write a research brief, write an SEO article "
    "and save a report file",
]
floor_imports = "import json,sqlite3,subprocess,ssl,http.client,urllib.request"
roads = [
    ("start", [program, "--help"]),
    ("clarify", [program, "--headless-prompt", "hello there"]),
    ("inspect", [program, "--headless-prompt", inspect]),
] + [(f"plan-{n}", [program, "--dry-run", "--headless-prompt", plans[n - 1]]) for n in range(1, 6)] + [
    ("python", [python3, "-c", floor_imports]),
]

def once(argv):
    """Wall time and CPU time (user + system, all threads) of one run, in ms, and its output."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        begin = time.perf_counter()
        child = subprocess.Popen(argv, cwd=workspace, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = (time.perf_counter() - begin) * 1000.0
        code = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if code != 0:
            sys.exit(f"{argv[1:]} failed with status {code}: {err.read().decode(errors='replace')}")
        return elapsed, out.read().decode(errors="replace"), (usage.ru_utime + usage.ru_stime) * 1000.0

for _, argv in roads:  # warm the page cache and create the workspace's database once
    once(argv)
for name, argv in roads:
    if name == "inspect" or name.startswith("plan-"):
        _, answer, _ = once(argv)
        if "4. Validation status\nfinished" not in answer:
            sys.exit(f"{name} did not finish:\n" + answer)
        if name.startswith("plan-"):
            steps = answer.count("completed via")
            if steps != 2 * int(name[5:]):  # each step is listed in the trace and in the mission trace
                sys.exit(f"{name} ran {steps // 2} steps, not {name[5:]}:\n" + answer)

print(f"load average before the runs: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
print(f"interpreter floor: {python3} (Python {platform.python_version()}) -c \"{floor_imports}\"")
print(f"{'road':8} {'median ms':>10} {'p10':>8} {'p90':>8} {'min':>8} {'cpu ms':>8} {'wall/floor':>10}"
      f"   ({runs} runs each, interleaved)")
samples = {name: [] for name, _ in roads}
cpu = {name: [] for name, _ in roads}
for _ in range(runs):
    for name, argv in roads:
        wall, _, used = once(argv)
        samples[name].append(wall)
        cpu[name].append(used)
medians = {name: statistics.median(samples[name]) for name in samples}
cpu_medians = {name: statistics.median(cpu[name]) for name in cpu}
for name, _ in roads:
    values = sorted(samples[name])
    q = statistics.quantiles(values, n=10)
    print(f"{name:8} {medians[name]:10.1f} {q[0]:8.1f} {q[-1]:8.1f} {values[0]:8.1f} {cpu_medians[name]:8.1f} "
          f"{medians[name] / medians['python']:10.2f}")

def verdict(value, target):
    return f"target <= {target} ms: " + ("met" if value <= target else "NOT met")

print()
print("where the time goes (differences of the medians; wall, then CPU of all threads):")
print(f"  process start, loading, option parsing      {medians['start']:7.1f} ms {cpu_medians['start']:7.1f} ms")
print(f"  operator set-up and the audit's first write {medians['clarify'] - medians['start']:7.1f} ms "
      f"{cpu_medians['clarify'] - cpu_medians['start']:7.1f} ms")
print(f"  orchestrator, council tasks, probe, saves   {medians['inspect'] - medians['clarify']:7.1f} ms "
      f"{cpu_medians['inspect'] - cpu_medians['clarify']:7.1f} ms")
print("  (wall time above CPU time is waiting: fsync of the audit log and journal, and on a busy machine the")
print("   scheduler)")
step_cpu = (cpu_medians["plan-5"] - cpu_medians["plan-1"]) / 4
step_wall = (medians["plan-5"] - medians["plan-1"]) / 4
print(f"  inspection mission, CPU                     {cpu_medians['inspect']:7.1f} ms   {verdict(cpu_medians['inspect'], 6)}")
print(f"  \"hello there\", CPU                          {cpu_medians['clarify']:7.1f} ms   {verdict(cpu_medians['clarify'], 3)}")
print(f"  one dry-run step ((5 steps - 1 step) / 4)   {step_wall:7.2f} ms wall {step_cpu:5.2f} ms CPU   "
      f"{verdict(step_cpu, 0.6)}")
print(f"  wall time as a ratio to the interpreter floor ({medians['python']:.1f} ms): inspection "
      f"{medians['inspect'] / medians['python']:.2f}, \"hello there\" {medians['clarify'] / medians['python']:.2f}, "
      f"5 steps {medians['plan-5'] / medians['python']:.2f}")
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

if [[ $use_syncs == 1 ]]; then
  command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 2; }
  echo
  echo "fsync + fdatasync calls per run (strace -f -c, all threads):"
  for road in "hello there" "Inspect this computer and report the OS, RAM, and CPU" \
    "--dry-run:Inspect this workspace and analyze the codebase" \
    "--dry-run:Inspect this workspace and its files, analyze the codebase, write a research brief, write an SEO article and save a report file"; do
    flags=()
    prompt=$road
    if [[ $road == --dry-run:* ]]; then flags=(--dry-run); prompt=${road#--dry-run:}; fi
    (cd "$work/workspace" && strace -f -c -o "$work/strace.txt" "$program" "${flags[@]}" --headless-prompt "$prompt" >/dev/null)
    syncs=$(awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$work/strace.txt")
    printf '  %5d  %s%s\n' "$syncs" "${flags[*]:+--dry-run }" "$prompt"
  done
fi
