#!/usr/bin/env bash
# Kills edit missions with SIGKILL at random moments and resumes them; the
# user's files must come out whole, with every edit in them exactly once.
#
# Each round starts `kelvane_desktop --confirm --headless-prompt ...` on a
# small file or on a 40 MB one, as a one-step mission ("Append to FILE with
# content: MARK-n") or a two-step one (a command in the sandbox, then the
# append), kills it with `kill -9` after a random delay, then runs `kelvane
# missions resume ID --confirm` until the mission is no longer running. (The
# planner makes at most one file-editor step per request.) The delay is
# drawn up to 1.3 times the time such a mission takes, so most kills land
# while it runs. Afterwards the file is checked:
#   corrupted  a line that is neither the file's own nor a mark of a round,
#              or the 40 MB body changed
#   doubled    a round's mark twice or more
#   lost       a finished round's mark missing
#   lying      the mission's final status disagrees with the file (finished
#              without its mark, failed with it)
# All four must be 0. Then the time of one append mission (whole command) is
# set against `cp FILE tmp && cat extra >> tmp && sync tmp && mv tmp FILE`
# on the same file.
#
# Usage: bench/crash_edits.sh [N] [BUILD_DIR]   (defaults: 300 build/)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/private_world.sh
rounds=300
build=build
for arg in "$@"; do
  case "$arg" in
    [0-9]*) rounds=$arg ;;
    *) build=$arg ;;
  esac
done
desktop=$(absolute_program "$build/bin/kelvane_desktop") || exit 2
kelvane=$(absolute_program "$build/bin/kelvane") || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-crash-edits.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/ws"

# A private world: no provider keys, Ollama pointed at a closed port.
private_world "$work"

python3 - "$desktop" "$kelvane" "$work/ws" "$rounds" <<'PY'
import hashlib, json, os, random, signal, subprocess, sys, time

desktop, kelvane, ws, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
missions = os.path.join(ws, ".kelvane_artifacts", "missions")
random.seed(31)

body_line = "0123456789 the quick brown fox jumps over the lazy dog 0123456789\n"
big_body = body_line * (40 * 1024 * 1024 // len(body_line))
files = {"small.txt": "base line\n", "big.txt": big_body}
for name, text in files.items():
    with open(os.path.join(ws, name), "w") as f:
        f.write(text)
body_sha = {name: hashlib.sha256(text.encode()).hexdigest() for name, text in files.items()}

def audits():
    if not os.path.isdir(missions):
        return set()
    return {n[:-5] for n in os.listdir(missions) if n.startswith("mission-") and n.endswith(".json")
            and ".desktop." not in n}

def status_of(mission_id):
    out = subprocess.run([kelvane, "missions", "show", mission_id, "--workspace", ws],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return "unknown"
    return json.loads(out.stdout).get("status", "unknown")


def timed(cmd, runs, shell=False):
    samples = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(cmd, shell=shell, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        samples.append(time.perf_counter() - t)
    samples.sort()
    return samples[len(samples) // 2]

with open(os.path.join(ws, "extra.txt"), "w") as f:
    f.write("plain line\n")
with open(os.path.join(ws, "test_noop.py"), "w") as f:
    f.write("import unittest\n\nclass Noop(unittest.TestCase):\n    def test_noop(self):\n        pass\n")

def prompt_for(name, mark, steps):
    edit = f"append to {name} with content: {mark}"
    return "A" + edit[1:] if steps == 1 else f"run `python3 -m unittest test_noop` and then {edit}"

times = {}
for name in list(files):
    path = os.path.join(ws, name)
    times[name] = (
        timed([desktop, "--confirm", "--workspace", ws, "--headless-prompt", prompt_for(name, "timing line", 1)], 7),
        timed(f"cp '{path}' '{path}.tmp' && cat '{ws}/extra.txt' >> '{path}.tmp' && sync '{path}.tmp' && "
              f"mv '{path}.tmp' '{path}'", 7, shell=True))

two_step = {name: timed([desktop, "--confirm", "--workspace", ws, "--headless-prompt",
                         prompt_for(name, "timing line", 2)], 3) for name in files}

# The timing runs appended their own line: it belongs to each file's body.
for name in files:
    with open(os.path.join(ws, name)) as f:
        files[name] = f.read()
body_sha = {name: hashlib.sha256(text.encode()).hexdigest() for name, text in files.items()}

kills = corrupted = doubled = lost = lying = unfinished = 0
kinds = {}     # (file, steps) -> rounds
endings = {}   # final status -> rounds
expected = {name: [] for name in files}   # marks that must be present once
rolled = {name: [] for name in files}     # marks that must be absent
started = time.time()
for r in range(rounds):
    name = random.choice(list(files))
    steps = random.choice([1, 2])
    mark = f"MARK-{r:05d}"
    before = audits()
    proc = subprocess.Popen([desktop, "--confirm", "--workspace", ws, "--headless-prompt",
                             prompt_for(name, mark, steps)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(random.uniform(0.0, 1.3 * (times[name][0] if steps == 1 else two_step[name])))
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
        kills += 1
    proc.wait()
    new = audits() - before
    status = "none"
    if new:
        mission_id = new.pop()
        for _ in range(5):
            status = status_of(mission_id)
            if status not in ("running", "resuming", "interrupted", "unknown"):
                break
            subprocess.run([kelvane, "missions", "resume", mission_id, "--workspace", ws, "--confirm"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        status = status_of(mission_id)
    kinds[(name, steps)] = kinds.get((name, steps), 0) + 1
    endings[status] = endings.get(status, 0) + 1
    with open(os.path.join(ws, name)) as f:
        text = f.read()
    lines = text.splitlines()
    count = lines.count(mark)
    if status == "finished":
        expected[name].append(mark)
        if count == 0:
            lost += 1
            lying += 1
    elif status in ("failed", "none"):
        rolled[name].append(mark)
        if count > 0:
            lying += 1
    else:
        unfinished += 1
        print(f"round {r}: mission ended {status}", file=sys.stderr)
    if count > 1:
        doubled += 1

# The files as a whole: their body intact, nothing but marks after it.
for name, text0 in files.items():
    with open(os.path.join(ws, name)) as f:
        text = f.read()
    body = text[:len(text0)]
    if hashlib.sha256(body.encode()).hexdigest() != body_sha[name]:
        corrupted += 1
        print(f"{name}: its original body changed", file=sys.stderr)
    tail = text[len(text0):].splitlines()
    known = set(expected[name]) | set(rolled[name])
    for line in tail:
        if line and line not in known:
            corrupted += 1
            print(f"{name}: unexpected line {line[:60]!r}", file=sys.stderr)
elapsed = time.time() - started

print(f"rounds: {rounds} in {elapsed:.0f} s (load average {os.getloadavg()[0]:.1f})")
print("missions: " + ", ".join(f"{n} {k}-step on {f}" for (f, k), n in sorted(kinds.items())))
print("final statuses: " + ", ".join(f"{s} {n}" for s, n in sorted(endings.items())))
print(f"kills: {kills}")
print(f"corrupted files: {corrupted}")
print(f"doubled edits: {doubled}")
print(f"lost edits: {lost}")
print(f"lying statuses: {lying}")
print(f"missions left waiting for a person: {unfinished}")
for name, (mission, plain) in times.items():
    size = os.path.getsize(os.path.join(ws, name))
    print(f"{name} ({size / 1e6:.1f} MB): append mission {mission * 1000:.0f} ms, "
          f"cp + cat + sync + mv {plain * 1000:.0f} ms ({mission / plain:.1f}x)")
sys.exit(1 if corrupted or doubled or lost or lying else 0)
PY
