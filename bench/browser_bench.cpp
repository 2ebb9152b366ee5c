// The browser run timed from launch to shutdown, against Debian's Chromium.
// Run through bench/browser_vs_playwright.sh, which writes the pages into
// KELVANE_BENCH_PAGES and times the same steps through Playwright beside it:
//   mission.html   a form: fill "Name", click "Go", lands on result.html
//   big.html       5,000 elements (paragraphs, links, buttons, inputs)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <stdexcept>

#include "tools/chromium_browser.h"
#include "tools/protocol_reader.h"

namespace {

using kelvane::Json;
using kelvane::tools::ChromiumSemanticBrowser;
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
BENCHMARK(BM_ThreeActionMission)->Iterations(10)->Unit(benchmark::kMillisecond);

// One semantic snapshot of a 5,000-element page: a run with 20 extra
// snapshots minus a run without, divided by 20 (launch and navigation cancel out).
void BM_Snapshot5000Elements(benchmark::State& state) {
  constexpr int kSnapshots = 20;
  Json many = Json::array({navigate("big.html")});
  for (int i = 0; i < kSnapshots; ++i) many.push_back({{"type", "snapshot"}});
  const Json one = Json::array({navigate("big.html")});
  for (auto _ : state) {
    const auto start = Clock::now();
    ChromiumSemanticBrowser{bench_settings()}.run_actions(many);
    const auto middle = Clock::now();
    ChromiumSemanticBrowser{bench_settings()}.run_actions(one);
    const auto end = Clock::now();
    const std::chrono::duration<double> extra = (middle - start) - (end - middle);
    state.SetIterationTime(std::max(extra.count(), 0.0) / kSnapshots);
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Snapshot5000Elements)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string captured_tree_reply() {
  std::ifstream file(page("ax_tree.json"));
  const std::string result((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return result.empty() ? "" : R"({"id":1,"result":)" + result + "}";
}

// Our share of that snapshot: reading the reply Chromium sent (the tree of
// big.html captured by the Playwright side, in its protocol envelope) and
// building the snapshot from it, the way a run does.
void BM_BuildSnapshotFromTree(benchmark::State& state) {
  const std::string message = captured_tree_reply();
  if (message.empty()) {
    state.SkipWithError("ax_tree.json is missing");
    return;
  }
  kelvane::tools::SnapshotRefs refs;
  for (auto _ : state) {
    std::vector<kelvane::tools::AxNode> nodes;
    if (!kelvane::tools::read_protocol_envelope(message, &nodes)) {
      state.SkipWithError("the captured reply could not be read");
      return;
    }
    benchmark::DoNotOptimize(kelvane::tools::build_semantic_snapshot(nodes, "Big", "file:///big.html", {}, refs));
  }
  state.counters["tree_MiB"] = static_cast<double>(message.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_BuildSnapshotFromTree)->Unit(benchmark::kMillisecond);

}  // namespace
