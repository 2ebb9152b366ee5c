#!/usr/bin/env bash
# Builds a synthetic workspace of 50,000 text files (about 500 MB, mixed
# depths and extensions) in a temporary folder, then compares in one run:
#   search_text (two terms)        with  grep -rn -F -e T1 -e T2 DIR
#   search_text (one term)         with  grep -rn -F T1 DIR (target <= 0.4)
#                                  and   rg -n -F T1 DIR, multi-threaded (target <= 1.5)
#   search_text (one term), one thread, with grep -rn -F T1 DIR
#   workspace_summary              with  find DIR -type f | wc -l
#   unified_diff of two 100,000-line files, 1 % of lines changed, with diff -u
# On a warm cache; the best of several runs counts. search_text reads and
# scans on every hardware thread (at most 8), as rg does; grep, find and
# diff are single-threaded. Prints the ratios (ours / theirs) and the load
# average, since other work on the machine moves the multi-threaded rows
# most. The folder is removed at the end.
# Usage: bench/compare_workspace_tools.sh [BUILD_DIR] (default build/)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bin/workspace_tools_bench"
[[ -x "$bench" ]] || { echo "build the release configuration first ($bench missing)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree="$work/tree"

python3 - "$tree" "$work" <<'PY'
import os, random, sys
tree, work = sys.argv[1], sys.argv[2]
rng = random.Random(42)
words = ["alpha", "beta", "gamma", "delta", "router", "session", "skill", "config", "value", "result",
         "return", "import", "class", "def", "function", "const", "let", "string", "number", "list",
         "map", "error", "handle", "request", "response", "client", "server", "token", "widget", "panel"]
exts = [".py", ".md", ".ts", ".js", ".json", ".txt", ".tsx", ".css", ".html", ".yml", ".toml", ".sql",
        ".cs", ".jsx", ".mjs", ".yaml"]
def line():
    return " ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
bodies = []
for _ in range(64):
    lines, size = [], 0
    while size < 10000:
        l = line(); lines.append(l); size += len(l) + 1
    bodies.append(lines)
dirs = [""]
for i in range(2500):
    parent = rng.choice(dirs) if len(dirs) > 1 else ""
    depth = parent.count("/") + 1 if parent else 0
    if depth >= 6: parent = ""
    dirs.append(os.path.join(parent, "d%04d" % i) if parent else "d%04d" % i)
for d in dirs:
    os.makedirs(os.path.join(tree, d), exist_ok=True)
for n in range(50000):
    lines = list(bodies[n % 64])
    if n % 7 == 0:  # about one file in seven holds one or both terms
        lines[rng.randrange(len(lines))] += " quantumflux"
        if n % 3 == 0: lines[rng.randrange(len(lines))] += " zebralight marker"
    path = os.path.join(tree, rng.choice(dirs), "f%05d%s" % (n, rng.choice(exts)))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
# Two 100,000-line files, 1 % of the lines changed.
base = ["line %d %s" % (i, " ".join(rng.choice(words) for _ in range(6))) for i in range(100000)]
changed = list(base)
for i in rng.sample(range(100000), 1000):
    changed[i] = "changed %d %s" % (i, rng.choice(words))
open(os.path.join(work, "a.txt"), "w").write("\n".join(base) + "\n")
open(os.path.join(work, "b.txt"), "w").write("\n".join(changed) + "\n")
PY
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"

best_of() {  # best wall time in ms of 5 runs of "$@"
  local best=""
  for _ in 1 2 3 4 5; do
    local start end ms
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    ms=$(( (end - start) / 1000000 ))
    if [[ -z "$best" || $ms -lt $best ]]; then best=$ms; fi
  done
  echo "$best"
}
grep -rn -F -e quantumflux -e zebralight "$tree" >/dev/null  # warm the cache
grep_ms=$(best_of grep -rn -F -e quantumflux -e zebralight "$tree")
grep_one_ms=$(best_of grep -rn -F quantumflux "$tree")
if command -v rg >/dev/null; then
  rg -n -F quantumflux "$tree" >/dev/null || true
  rg_ms=$(best_of rg -n -F quantumflux "$tree")
else
  echo "rg (Debian ripgrep) is not installed: its row is left out" >&2
  rg_ms=""
fi
find_ms=$(best_of bash -c "find '$tree' -type f | wc -l")
diff_ms=$(best_of diff -u "$work/a.txt" "$work/b.txt")

KELVANE_BENCH_TREE="$tree" KELVANE_BENCH_QUERY="quantumflux zebralight" KELVANE_BENCH_TERM=quantumflux \
KELVANE_BENCH_DIFF_A="$work/a.txt" KELVANE_BENCH_DIFF_B="$work/b.txt" \
  "$bench" --benchmark_format=json --benchmark_out="$work/result.json" --benchmark_out_format=json >/dev/null

python3 - "$work/result.json" "$grep_ms" "$find_ms" "$diff_ms" "$grep_one_ms" "$rg_ms" <<'PY'
import json, os, sys
result = json.load(open(sys.argv[1]))
ours = {b["name"]: b["real_time"] for b in result["benchmarks"]}  # milliseconds
grep_ms, find_ms, diff_ms, grep_one_ms = (float(x) for x in sys.argv[2:6])
rg_ms = float(sys.argv[6]) if sys.argv[6] else None
one_term = ours["BM_SearchOneTerm/threads:0/min_time:2.000/real_time"]
one_term_single = ours["BM_SearchOneTerm/threads:1/min_time:2.000/real_time"]
print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
rows = [("search_text vs grep -rn -F", ours["BM_SearchText/min_time:2.000"], grep_ms, 2.0),
        ("search_text, one term vs grep -rn -F", one_term, grep_one_ms, 0.4)]
if rg_ms is not None:
    rows.append(("search_text, one term vs rg -n -F", one_term, rg_ms, 1.5))
rows += [("one term, one thread vs grep -rn -F", one_term_single, grep_one_ms, 2.0),
         ("workspace_summary vs find | wc -l", ours["BM_WorkspaceSummary/min_time:2.000"], find_ms, 1.5),
         ("unified_diff vs diff -u", ours["BM_UnifiedDiff/min_time:2.000"], diff_ms, 2.0)]
for name, mine, theirs, limit in rows:
    ratio = mine / max(theirs, 0.001)
    print("%-38s ours %8.1f ms  theirs %8.1f ms  ratio %.2f (target <= %.1f) %s"
          % (name, mine, theirs, ratio, limit, "ok" if ratio <= limit else "SLOWER"))
PY
