// The browser run timed from launch to shutdown, against Debian's Chromium.
// Run through bench/browser_vs_playwright.sh, which writes the pages into
// KELVANE_BENCH_PAGES and times the same steps through Playwright beside it:
//   mission.html   a form: fill "Name", click "Go", lands on result.html
//   big.html       5,000 elements (paragraphs, links, buttons, inputs)
//   huge.html      5 MB of sections (headings, paragraphs, links, buttons)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <stdexcept>

#include "tools/chromium_browser.h"

namespace {

using kelvane::Json;
using kelvane::tools::ChromiumSemanticBrowser;
using kelvane::tools::SnapshotReading;
using kelvane::tools::SnapshotStats;
using Clock = std::chrono::steady_clock;

std::filesystem::path page(const char* name) {
  const char* dir = std::getenv("KELVANE_BENCH_PAGES");
  if (dir == nullptr) throw std::runtime_error("KELVANE_BENCH_PAGES is not set; run bench/browser_vs_playwright.sh");
  return std::filesystem::path(dir) / name;
}

// The pages' folder is the workspace, so the browser may open them.
kelvane::contracts::OperatorSettings bench_settings() {
  kelvane::contracts::OperatorSettings settings;
  settings.workspace_root = page(".");
  return settings;
}

Json navigate(const char* name) {
  return Json{{"type", "navigate"}, {"url", kelvane::tools::build_file_url(page(name))}};
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// navigate, fill, click, then the run's own final snapshot.
void BM_ThreeActionMission(benchmark::State& state) {
  const Json actions = Json::array({navigate("mission.html"),
                                    {{"type", "fill"}, {"target", {{"text", "Name"}}}, {"value", "Ada"}},
                                    {{"type", "click"}, {"target", {{"text", "Go"}}}}});
  for (auto _ : state) {
    ChromiumSemanticBrowser browser{bench_settings()};
    const Json result = browser.run_actions(actions);
    if (result["title"] != "Result") state.SkipWithError("the mission did not reach the result page");
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ThreeActionMission)->Iterations(1)->Unit(benchmark::kMillisecond);

// One semantic snapshot of a page: a run with 20 extra snapshots minus a
// run without, divided by 20 (launch and navigation cancel out). Counters
// tell where the last snapshot's time went: the nodes the browser sent
// and, read node by node, the DOM read and index and the accessibility
// reads.
void snapshot_of(benchmark::State& state, const char* name, SnapshotReading reading = SnapshotReading::fewest_nodes) {
  constexpr int kSnapshots = 20;
  Json many = Json::array({navigate(name)});
  for (int i = 0; i < kSnapshots; ++i) many.push_back({{"type", "snapshot"}});
  const Json one = Json::array({navigate(name)});
  for (auto _ : state) {
    const auto start = Clock::now();
    ChromiumSemanticBrowser browser{bench_settings()};
    browser.set_snapshot_reading(reading);
    browser.run_actions(many);
    const auto middle = Clock::now();
    ChromiumSemanticBrowser{bench_settings()}.run_actions(one);
    const auto end = Clock::now();
    const std::chrono::duration<double> extra = (middle - start) - (end - middle);
    state.SetIterationTime(std::max(extra.count(), 0.0) / kSnapshots);
    const SnapshotStats& stats = browser.last_snapshot_stats();
    state.counters["nodes_read"] = static_cast<double>(stats.nodes_read);
    state.counters["dom_ms"] = static_cast<double>(stats.dom_time.count()) / 1000.0;
    state.counters["ax_reads_ms"] = static_cast<double>(stats.reads_time.count()) / 1000.0;
    state.counters["node_by_node"] = stats.partial ? 1 : 0;
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_Snapshot5000Elements(benchmark::State& state) { snapshot_of(state, "big.html"); }
BENCHMARK(BM_Snapshot5000Elements)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Snapshot5MB(benchmark::State& state) { snapshot_of(state, "huge.html"); }
BENCHMARK(BM_Snapshot5MB)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same pages read as one whole tree, the way every snapshot used to
// (by hand: --benchmark_filter=WholeTree).
void BM_WholeTreeSnapshot5000Elements(benchmark::State& state) {
  snapshot_of(state, "big.html", SnapshotReading::full_tree);
}
BENCHMARK(BM_WholeTreeSnapshot5000Elements)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WholeTreeSnapshot5MB(benchmark::State& state) { snapshot_of(state, "huge.html", SnapshotReading::full_tree); }
BENCHMARK(BM_WholeTreeSnapshot5MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
