#!/usr/bin/env bash
# Our browser run against Node's Playwright on the same Debian Chromium, the
# two sides alternated run by run so that a change of machine load falls on
# both:
#   mission   navigate, fill, click (+ our final snapshot / Playwright's aria
#             snapshot), launch to shutdown, timed inside each process and
#             as the whole process; target: ours at most 1.0x Playwright's;
#   snapshot  one semantic snapshot of a 5,000-element page (target: 150 ms
#             at load < 2, and 0.45x Chromium's own getFullAXTree of it in
#             the same run) and of a 5 MB page (target: 1.5x Playwright's
#             ariaSnapshot).
# Ours runs the way a mission does (inside bubblewrap where it works here);
# Playwright needs --no-sandbox as root. The load average is printed with
# the figures. Playwright comes from the pinned bench/browser/package-lock.json
# through `npm ci`; no browser is downloaded.
#
# Usage: bench/browser_vs_playwright.sh [BUILD_DIR] [RUNS]   (defaults: build/ 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-10}
program="$build/bin/browser_bench"
[[ -x "$program" ]] || { echo "build the release benchmarks first: cmake --build $build --target browser_bench" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-browser-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat > "$work/mission.html" <<'HTML'
<!doctype html><title>Mission</title><h1>Sign up</h1>
<form action="result.html"><label>Name <input name="name"></label><button>Go</button></form>
HTML
cat > "$work/result.html" <<'HTML'
<!doctype html><title>Result</title><h1>Result</h1><p>Thanks for signing up.</p>
HTML
{
  echo '<!doctype html><title>Big</title><main>'
  for i in $(seq 1 1250); do
    echo "<p>Paragraph $i</p><a href=\"#$i\">Link $i</a><button>Button $i</button><input aria-label=\"Field $i\">"
  done
  echo '</main>'
} > "$work/big.html"
python3 - "$work/huge.html" <<'PY'
import sys
parts = ['<!doctype html><title>Huge</title><main>']
size, i = 0, 0
while size < 5 * 1024 * 1024:
    i += 1
    row = (f'<section><h2>Section {i}</h2><p>{"Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 8}</p>'
           f'<a href="#s{i}">Section link {i}</a> <button>Action {i}</button></section>\n')
    parts.append(row)
    size += len(row)
parts.append('</main>')
open(sys.argv[1], 'w').write(''.join(parts))
PY

(cd bench/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --silent)
echo "== Playwright $(node -p "require('./bench/browser/node_modules/playwright-core/package.json').version"), load before: $(cut -d' ' -f1-3 /proc/loadavg)"

now_ms() { python3 -c 'import time; print(time.monotonic() * 1000)'; }
: > "$work/rounds.jsonl"
for round in $(seq 1 "$runs"); do
  start=$(now_ms)
  KELVANE_BENCH_PAGES="$work" "$program" --benchmark_filter='^BM_ThreeActionMission' --benchmark_format=json \
    > "$work/ours.json" 2>/dev/null
  middle=$(now_ms)
  node bench/browser/playwright_mission.mjs mission "$work" > "$work/pw.json"
  end=$(now_ms)
  python3 - "$work/ours.json" "$work/pw.json" "$start" "$middle" "$end" >> "$work/rounds.jsonl" <<'PY'
import json, sys
ours = json.load(open(sys.argv[1]))["benchmarks"][0]
pw = json.load(open(sys.argv[2]))
start, middle, end = map(float, sys.argv[3:6])
print(json.dumps({"ours_in": ours["real_time"], "ours_whole": middle - start,
                  "pw_in": pw["mission_ms"], "pw_whole": end - middle}))
PY
done

KELVANE_BENCH_PAGES="$work" "$program" --benchmark_filter='^BM_Snapshot' --benchmark_format=json > "$work/snap.json" 2>/dev/null
node bench/browser/playwright_mission.mjs snapshots "$work" > "$work/pw_snap.json"

python3 - "$work/rounds.jsonl" "$work/snap.json" "$work/pw_snap.json" <<'PY'
import json, statistics, sys
rounds = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
mean = lambda key: statistics.mean(r[key] for r in rounds)
print(f"mission over {len(rounds)} alternated rounds (mean ms):")
for label, ours, pw in (("in-process", "ours_in", "pw_in"), ("whole process", "ours_whole", "pw_whole")):
    print(f"  {label:14} ours {mean(ours):7.0f}  Playwright {mean(pw):7.0f}  ratio {mean(ours) / mean(pw):.2f} (target <= 1.0)")
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[2]))["benchmarks"]}
snap = {name: b["real_time"] for name, b in runs.items()}
for name in ("BM_Snapshot5000Elements", "BM_Snapshot5MB"):
    b = runs[name]
    how = "node by node" if b.get("node_by_node") else "whole tree"
    print(f"  {name}: {how}, {b.get('nodes_read', 0):.0f} nodes sent, DOM read and index {b.get('dom_ms', 0):.0f} ms, "
          f"accessibility reads {b.get('ax_reads_ms', 0):.0f} ms")
pw = json.load(open(sys.argv[3]))
big, huge = snap["BM_Snapshot5000Elements"], snap["BM_Snapshot5MB"]
print(f"snapshot, 5,000 elements ({pw['ax_tree_nodes']} accessibility nodes): ours {big:.0f} ms (target <= 150), "
      f"getFullAXTree {pw['ax_tree_big_ms']:.0f} ms, ratio {big / pw['ax_tree_big_ms']:.2f} (target <= 0.45), "
      f"Playwright ariaSnapshot {pw['aria_big_ms']:.0f} ms")
print(f"snapshot, 5 MB page: ours {huge:.0f} ms, Playwright ariaSnapshot {pw['aria_huge_ms']:.0f} ms, "
      f"ratio {huge / pw['aria_huge_ms']:.2f} (target <= 1.5)")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
