#!/usr/bin/env bash
# Our browser run against Node's Playwright on the same Debian Chromium, side
# by side in one run:
#   mission   navigate, fill, click (+ our final snapshot / Playwright's aria
#             snapshot), launch to shutdown; target: ours at most 1.5x
#             Playwright's mean time, with our fixed pauses (0.35 s after the
#             click, the 0.2/0.25 s polls, 0.2 s before deleting the profile,
#             the 20 ms looks for the port file) kept and reported as pause_ms;
#   snapshot  one semantic snapshot of a 5,000-element page; target: 150 ms;
#             shown beside Chromium's own time for the accessibility tree
#             and our share (parsing the reply and building the snapshot);
#   memory    peak resident size of our benchmark process (not the browser's).
# Playwright comes from the pinned bench/browser/package-lock.json through
# `npm ci`; no browser is downloaded.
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

(cd bench/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --silent)

echo "== Playwright $(node -p "require('./bench/browser/node_modules/playwright-core/package.json').version")"
node bench/browser/playwright_mission.mjs "$work" "$runs" | tee "$work/playwright.json"

echo "== ours (browser_bench)"
KELVANE_BENCH_PAGES="$work" "$program" --benchmark_counters_tabular=true --benchmark_format=console \
  --benchmark_out="$work/ours.json" --benchmark_out_format=json

python3 - "$work/ours.json" "$work/playwright.json" <<'PY'
import json, sys
ours = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
pw_lines = [json.loads(line) for line in open(sys.argv[2]) if line.strip()]
pw, tree = pw_lines[0], pw_lines[1]
mission = ours["BM_ThreeActionMission"]
ours_ms = mission["real_time"]
pause_ms = mission["pause_ms"]
snapshot_ms = ours["BM_Snapshot5000Elements"]["real_time"]
ratio = ours_ms / pw["mean_ms"]
print(f"mission (mean): ours {ours_ms:.0f} ms (pauses {pause_ms:.0f} ms = {100 * pause_ms / ours_ms:.0f}%), "
      f"Playwright {pw['mean_ms']:.0f} ms (median {pw['median_ms']:.0f}), ratio {ratio:.2f} (target <= 1.5)")
build_ms = ours["BM_BuildSnapshotFromTree"]["real_time"]
print(f"snapshot of 5,000 elements ({tree['ax_tree_nodes']} accessibility nodes): {snapshot_ms:.1f} ms (target <= 150); "
      f"of which Chromium's Accessibility.getFullAXTree {tree['ax_tree_median_ms']:.0f} ms, "
      f"our parse and build {build_ms:.1f} ms")
print(f"peak RSS of our process: {mission['peak_rss_MiB']:.1f} MiB")
PY
