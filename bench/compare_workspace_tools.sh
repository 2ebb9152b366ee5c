#!/usr/bin/env bash
# Compares the workspace tools with the C tools on synthetic workspaces of
# 50,000 and 200,000 text files (about 10 kB each, mixed depths and
# extensions; one file in seven holds "QuantumFlux" in mixed case, one in
# twenty-one also "zebralight"), in one run:
#   search, one term, one thread   with  rg -j1 -niF T1 DIR  and  grep -rniF T1 DIR   (target <= 1.0)
#   search, one term, all threads  with  rg -niF T1 DIR                             (target <= 1.0)
#   search, two terms, one thread  with  grep -rniF -e T1 -e T2 DIR                 (target <= 1.0)
#   search, two terms, all threads with  rg -niF -e T1 -e T2 DIR                    (target <= 1.0)
#   workspace_summary              with  find DIR -type f | wc -l                    (target <= 1.5)
#   unified_diff of two 100,000-line and two 1,000,000-line files, 1 % of the
#   lines changed, the whole diff written, with diff -u                        (target <= 0.6 at 1M)
# All searches are case-insensitive, as ours is. Every repeat runs ours and
# then each anchor, so load that comes and goes falls on both; a row gives
# the median and the best of the repeats and the ratio of the medians. Ours
# is timed inside its process (google-benchmark, about 0.3 s a repeat), the
# anchors as whole commands. The load average is printed before and after,
# since other work on the machine moves the multi-threaded rows most. The
# folder (about 3 GB for both trees) is removed at the end; the page cache
# is warmed before each tree's rows, after the new files were synced.
# Usage: bench/compare_workspace_tools.sh [BUILD_DIR] (default build/)
# Environment: KELVANE_BENCH_FILES (default "50000 200000"),
#              KELVANE_BENCH_REPEATS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/bin/workspace_tools_bench"
[[ -x "$bench" ]] || { echo "build the release configuration first ($bench missing)" >&2; exit 2; }
command -v rg >/dev/null || { echo "rg (Debian ripgrep) is needed for the comparison" >&2; exit 2; }
sizes=${KELVANE_BENCH_FILES:-50000 200000}
repeats=${KELVANE_BENCH_REPEATS:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
results="$work/results.txt"  # lines: "<row key> <ours|anchor name> <ms>"
: >"$results"

python3 - "$work" $sizes <<'PY'
import os, random, sys
work, counts = sys.argv[1], [int(c) for c in sys.argv[2:]]
words = ["alpha", "beta", "gamma", "delta", "router", "session", "skill", "config", "value", "result",
         "return", "import", "class", "def", "function", "const", "let", "string", "number", "list",
         "map", "error", "handle", "request", "response", "client", "server", "token", "widget", "panel"]
exts = [".py", ".md", ".ts", ".js", ".json", ".txt", ".tsx", ".css", ".html", ".yml", ".toml", ".sql",
        ".cs", ".jsx", ".mjs", ".yaml"]
for count in counts:
    rng = random.Random(42)
    def line():
        return " ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
    bodies = []
    for _ in range(64):
        lines, size = [], 0
        while size < 10000:
            l = line(); lines.append(l); size += len(l) + 1
        bodies.append(lines)
    tree = os.path.join(work, "tree%d" % count)
    dirs = [""]
    for i in range(count // 20):
        parent = rng.choice(dirs) if len(dirs) > 1 else ""
        if parent.count("/") + 1 >= 6: parent = ""
        dirs.append(os.path.join(parent, "d%05d" % i) if parent else "d%05d" % i)
    for d in dirs:
        os.makedirs(os.path.join(tree, d), exist_ok=True)
    for n in range(count):
        lines = list(bodies[n % 64])
        if n % 7 == 0:
            lines[rng.randrange(len(lines))] += " QuantumFlux"
            if n % 3 == 0: lines[rng.randrange(len(lines))] += " zebraLight marker"
        path = os.path.join(tree, rng.choice(dirs), "f%06d%s" % (n, rng.choice(exts)))
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
# Pairs of files of 100,000 and 1,000,000 lines, 1 % of the lines changed.
for lines_count in (100000, 1000000):
    rng = random.Random(7)
    base = ["line %d %s" % (i, " ".join(rng.choice(words) for _ in range(6))) for i in range(lines_count)]
    changed = list(base)
    for i in rng.sample(range(lines_count), lines_count // 100):
        changed[i] = "changed %d %s" % (i, rng.choice(words))
    open(os.path.join(work, "a%d.txt" % lines_count), "w").write("\n".join(base) + "\n")
    open(os.path.join(work, "b%d.txt" % lines_count), "w").write("\n".join(changed) + "\n")
PY

# The trees were just written: their pages go to disk now, not while the rows run.
sync -f "$work"

ms_of() {  # wall time in ms of one run of "$@"
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
ours() {  # ours KEY BENCHMARK: one repeat of one benchmark, its time a call in ms
  local key=$1 name=$2
  "$bench" --benchmark_filter="^$name\$" --benchmark_min_time=0.3 --benchmark_format=json 2>/dev/null |
    python3 -c "import json, sys; print('$key ours %.1f' % json.load(sys.stdin)['benchmarks'][0]['real_time'])" \
      >>"$results"
}
anchor() {  # anchor KEY NAME COMMAND...
  local key=$1 name=$2
  shift 2
  echo "$key $name $(ms_of "$@")" >>"$results"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs; $repeats repeats"
for count in $sizes; do
  tree="$work/tree$count"
  echo "tree of $count: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
  export KELVANE_BENCH_TREE="$tree" KELVANE_BENCH_TERM=quantumflux KELVANE_BENCH_QUERY="quantumflux zebralight"
  # Warm the cache, and each program once.
  grep -rniF quantumflux "$tree" >/dev/null; rg -niF quantumflux "$tree" >/dev/null
  "$bench" --benchmark_filter='^BM_SearchOneTerm/threads:1/real_time$' --benchmark_min_time=0 >/dev/null 2>&1
  for _ in $(seq "$repeats"); do
    ours "one1/$count" "BM_SearchOneTerm/threads:1/real_time"
    anchor "one1/$count" "rg -j1 -niF" rg -j1 -niF quantumflux "$tree"
    anchor "one1/$count" "grep -rniF" grep -rniF quantumflux "$tree"
    ours "oneN/$count" "BM_SearchOneTerm/threads:0/real_time"
    anchor "oneN/$count" "rg -niF" rg -niF quantumflux "$tree"
    ours "two1/$count" "BM_SearchText/threads:1/real_time"
    anchor "two1/$count" "grep -rniF" grep -rniF -e quantumflux -e zebralight "$tree"
    ours "twoN/$count" "BM_SearchText/threads:0/real_time"
    anchor "twoN/$count" "rg -niF" rg -niF -e quantumflux -e zebralight "$tree"
    ours "summary/$count" "BM_WorkspaceSummary/real_time"
    anchor "summary/$count" "find | wc -l" bash -c "find '$tree' -type f | wc -l"
  done
done
for lines in 100000 1000000; do
  export KELVANE_BENCH_DIFF_A="$work/a$lines.txt" KELVANE_BENCH_DIFF_B="$work/b$lines.txt"
  for _ in $(seq "$repeats"); do
    ours "diff/$lines" "BM_UnifiedDiff/whole:1/real_time"
    anchor "diff/$lines" "diff -u" diff -u "$KELVANE_BENCH_DIFF_A" "$KELVANE_BENCH_DIFF_B"
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$results" $sizes <<'PY'
import statistics, sys
from collections import defaultdict
times = defaultdict(list)
for line in open(sys.argv[1]):
    key, rest = line.split(" ", 1)
    name, ms = rest.rsplit(" ", 1)
    times[(key, name)].append(float(ms))
rows = []
for count in sys.argv[2:]:
    rows += [("search, one term, one thread, %s files" % count, "one1/" + count, ["rg -j1 -niF", "grep -rniF"], 1.0),
             ("search, one term, all threads, %s files" % count, "oneN/" + count, ["rg -niF"], 1.0),
             ("search, two terms, one thread, %s files" % count, "two1/" + count, ["grep -rniF"], 1.0),
             ("search, two terms, all threads, %s files" % count, "twoN/" + count, ["rg -niF"], 1.0),
             ("workspace_summary, %s files" % count, "summary/" + count, ["find | wc -l"], 1.5)]
rows += [("unified_diff, 100,000 lines, 1 % changed", "diff/100000", ["diff -u"], 2.0),
         ("unified_diff, 1,000,000 lines, 1 % changed", "diff/1000000", ["diff -u"], 0.6)]
def show(values):
    return "median %7.1f ms, best %7.1f" % (statistics.median(values), min(values))
for title, key, anchors, limit in rows:
    mine = times[(key, "ours")]
    print("%s\n  ours           %s" % (title, show(mine)))
    for anchor in anchors:
        theirs = times[(key, anchor)]
        ratio = statistics.median(mine) / max(statistics.median(theirs), 0.001)
        print("  %-14s %s   ratio %.2f (target <= %.1f) %s"
              % (anchor, show(theirs), ratio, limit, "ok" if ratio <= limit else "SLOWER"))
PY
