#!/usr/bin/env bash
# Soak of `kelvane agent`: N messages (default 100,000) of 50 conversations
# and 5 users through one process, at most 32 in flight, as a gateway
# would send them. At 1k, 5k, 20k and 100k messages (those within N) it
# prints the process's resident set (VmRSS) and the median and 90th
# percentile of the replies' processing_ms over the last 1,000 messages:
# the runtime's work per message (memory context, transcript, episode)
# on top of the operator's, which for these short messages is small. It
# names the file system the memory lives on, and the load average.
#
# Usage: bench/agent_soak.sh [N] [kelvane binary]   (default build/bin/kelvane)
# The memory lives in a fresh temporary folder (KELVANE_SOAK_DIR to choose
# where), removed at the end.
set -euo pipefail

count="${1:-100000}"
here="$(cd "$(dirname "$0")/.." && pwd)"
program="${2:-$here/build/bin/kelvane}"
[[ -x "$program" ]] || { echo "No kelvane program at $program (build it: scripts/build.sh release)" >&2; exit 2; }
base="${KELVANE_SOAK_DIR:-${TMPDIR:-/tmp}}"
work="$(mktemp -d "$base/kelvane-soak-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/workspace"

echo "messages: $count"
echo "file system: $(df -T "$work" | awk 'NR==2 {print $2 " (" $1 ")"}')"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

HOME="$work/home" OLLAMA_HOST="127.0.0.1:9" python3 - "$program" "$work" "$count" <<'PY'
import json, os, statistics, subprocess, sys, threading, time

program, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {k: v for k, v in os.environ.items() if not k.endswith(("_KEY", "_API_KEY", "_API_BASE", "_TOKEN"))}
proc = subprocess.Popen(
    [program, "agent", "--no-heartbeat", "--workspace", os.path.join(work, "workspace"),
     "--runtime-root", os.path.join(work, "runtime")],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, bufsize=1 << 16)
prompts = ["hello there", "thanks, that helps", "what can you do?", "good morning", "hello again"]
window = threading.Semaphore(32)
checkpoints = [c for c in (1000, 5000, 20000, 100000) if c <= count] or [count]

def rss_mb():
    with open(f"/proc/{proc.pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0

def feed():
    for i in range(count):
        window.acquire()
        envelope = {"request_id": f"soak-{i}", "session_id": f"chat-{i % 50}", "user_id": f"user-{i % 5}",
                    "channel": "soak", "content": prompts[i % len(prompts)]}
        proc.stdin.write((json.dumps(envelope) + "\n").encode())
        proc.stdin.flush()
    proc.stdin.close()

writer = threading.Thread(target=feed)
started = time.monotonic()
writer.start()
recent, answered, errors = [], 0, 0
print(f"{'messages':>9} {'rss_mb':>8} {'median_ms':>10} {'p90_ms':>8} {'elapsed_s':>10}")
for line in proc.stdout:
    window.release()
    reply = json.loads(line)
    answered += 1
    if "error" in reply:
        errors += 1
    else:
        recent.append(reply["processing_ms"])
        recent = recent[-1000:]
    if answered in checkpoints:
        ordered = sorted(recent)
        p90 = ordered[int(len(ordered) * 0.9)] if ordered else 0.0
        print(f"{answered:>9} {rss_mb():>8.1f} {statistics.median(ordered) if ordered else 0.0:>10.2f} "
              f"{p90:>8.2f} {time.monotonic() - started:>10.1f}", flush=True)
writer.join()
proc.wait()
print(f"answered {answered}, error lines {errors}, exit {proc.returncode}")
PY
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
