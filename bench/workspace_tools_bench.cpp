// Workspace tools on a large synthetic tree; bench/compare_workspace_tools.sh
// builds the tree, sets the variables below, runs one benchmark at a time
// (--benchmark_filter, --benchmark_min_time) and compares with rg, grep,
// find and diff. Without the variables the benchmarks report an error and
// skip.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "tools/unified_diff.h"
#include "tools/workspace_io.h"
#include "tools/workspace_tools.h"

namespace {

const char* env(const char* name) { return std::getenv(name); }

kelvane::contracts::OperatorSettings tree_settings() {
  kelvane::contracts::OperatorSettings settings;
  settings.workspace_root = env("KELVANE_BENCH_TREE");
  return settings;
}

std::string slurp(const char* path) {
  std::string bytes;
  kelvane::tools::read_bytes(path, bytes);
  return bytes;
}

// The whole query (KELVANE_BENCH_QUERY), on every hardware thread and on one.
void BM_SearchText(benchmark::State& state) {
  if (env("KELVANE_BENCH_TREE") == nullptr || env("KELVANE_BENCH_QUERY") == nullptr) {
    state.SkipWithError("set KELVANE_BENCH_TREE and KELVANE_BENCH_QUERY");
    return;
  }
  const kelvane::tools::WorkspaceTools tools(tree_settings());
  const std::string query = env("KELVANE_BENCH_QUERY");
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tools.search_text(query, 20, threads));
}
BENCHMARK(BM_SearchText)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One term (KELVANE_BENCH_TERM), on every hardware thread and on one.
void BM_SearchOneTerm(benchmark::State& state) {
  if (env("KELVANE_BENCH_TREE") == nullptr || env("KELVANE_BENCH_TERM") == nullptr) {
    state.SkipWithError("set KELVANE_BENCH_TREE and KELVANE_BENCH_TERM");
    return;
  }
  const kelvane::tools::WorkspaceTools tools(tree_settings());
  const std::string term = env("KELVANE_BENCH_TERM");
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tools.search_text(term, 20, threads));
}
BENCHMARK(BM_SearchOneTerm)->ArgName("threads")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkspaceSummary(benchmark::State& state) {
  if (env("KELVANE_BENCH_TREE") == nullptr) {
    state.SkipWithError("set KELVANE_BENCH_TREE");
    return;
  }
  const kelvane::tools::WorkspaceTools tools(tree_settings());
  for (auto _ : state) benchmark::DoNotOptimize(tools.workspace_summary());
}
BENCHMARK(BM_WorkspaceSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnifiedDiff(benchmark::State& state) {
  const char* a = env("KELVANE_BENCH_DIFF_A");
  const char* b = env("KELVANE_BENCH_DIFF_B");
  if (a == nullptr || b == nullptr) {
    state.SkipWithError("set KELVANE_BENCH_DIFF_A and KELVANE_BENCH_DIFF_B");
    return;
  }
  // Reading both files is part of the work, as it is for diff -u. whole:1
  // writes all of the diff, as diff -u does; whole:0 cuts it as previews do.
  const std::size_t max_chars = state.range(0) != 0 ? SIZE_MAX : kelvane::tools::kMaxDiffChars;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvane::tools::unified_diff(slurp(a), slurp(b), "file.txt", max_chars));
  }
}
BENCHMARK(BM_UnifiedDiff)->ArgName("whole")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
