// Workspace tools on a large synthetic tree; bench/compare_workspace_tools.sh
// builds the tree, sets the variables below and compares with grep, find
// and diff. Without the variables the benchmarks report an error and skip.
#include <benchmark/benchmark.h>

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

void BM_SearchText(benchmark::State& state) {
  if (env("KELVANE_BENCH_TREE") == nullptr || env("KELVANE_BENCH_QUERY") == nullptr) {
    state.SkipWithError("set KELVANE_BENCH_TREE and KELVANE_BENCH_QUERY");
    return;
  }
  const kelvane::tools::WorkspaceTools tools(tree_settings());
  const std::string query = env("KELVANE_BENCH_QUERY");
  for (auto _ : state) benchmark::DoNotOptimize(tools.search_text(query));
}
BENCHMARK(BM_SearchText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
BENCHMARK(BM_SearchOneTerm)
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

void BM_WorkspaceSummary(benchmark::State& state) {
  if (env("KELVANE_BENCH_TREE") == nullptr) {
    state.SkipWithError("set KELVANE_BENCH_TREE");
    return;
  }
  const kelvane::tools::WorkspaceTools tools(tree_settings());
  for (auto _ : state) benchmark::DoNotOptimize(tools.workspace_summary());
}
BENCHMARK(BM_WorkspaceSummary)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_UnifiedDiff(benchmark::State& state) {
  const char* a = env("KELVANE_BENCH_DIFF_A");
  const char* b = env("KELVANE_BENCH_DIFF_B");
  if (a == nullptr || b == nullptr) {
    state.SkipWithError("set KELVANE_BENCH_DIFF_A and KELVANE_BENCH_DIFF_B");
    return;
  }
  // Reading both files is part of the work, as it is for diff -u.
  for (auto _ : state) benchmark::DoNotOptimize(kelvane::tools::unified_diff(slurp(a), slurp(b), "file.txt"));
}
BENCHMARK(BM_UnifiedDiff)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
