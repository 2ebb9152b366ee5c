// What the agent runtime adds to each message on top of the operator's own
// work, timed from the caller's thread: the hand-off to the lane and on to
// a worker, the memory context (notes, the session's recent events, the
// search over every episode), the two transcript events, the episode
// (written and renamed before the reply, its flush batched) and the reply
// back to the caller. The operator is replaced by one that answers at once
// with a realistic five-step result, so its own work is only building that
// result.
//
// The memory starts with N episodes (100 to 100,000) and 10 transcript
// events per 100 episodes of 50 conversations; the measured messages add
// their own. Every episode matches the query equally, so the search also
// ranks N ties by name the first time; a question asked again is answered
// from the index's kept answer, which every new episode enters when it
// scores high enough (BM_MemoryContextNewQuestion times questions never
// asked before). Counters: rss_mb, the resident set at the end.
//
// Target: at most 1.5 ms median per message at 20,000 episodes, within 2x
// from 100 to 100,000.
// Run: build/bin/agent_runtime_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "agent/agent_runtime.h"
#include "memory/markdown_memory.h"
#include "mission/council_clusters.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvane;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

agent::OperatorRun sample_run(const std::string& request) {
  agent::OperatorRun run;
  run.result.objective = request;
  run.result.validation_status = contracts::CompletionState::FINISHED;
  run.result.best_next_action = "Review the written report.";
  run.result.approach_taken = {"Intent resolved as `analysis`.", "Routing mode: `pipeline`."};
  for (int i = 1; i <= 5; ++i) {
    contracts::PlanStep step;
    step.id = "step_" + std::to_string(i);
    step.action = "Inspect part " + std::to_string(i) + " of the workspace";
    step.skill = "workspace-inspector";
    run.result.plan.steps.push_back(step);
    contracts::StepExecutionResult result;
    result.step_id = step.id;
    result.skill = step.skill;
    result.status = contracts::CompletionState::FINISHED;
    result.output = Json{{"status", "completed"}, {"summary", std::string(600, 's')}};
    result.evidence = {"files: 42", "largest: src/app.py"};
    run.result.step_results.push_back(result);
  }
  run.answer = "1. Objective\n" + request + "\n\n2. Approach taken\n" + std::string(1500, 'a');
  return run;
}

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// `episodes` episodes and a tenth as many transcript events (at least 200)
// of 50 conversations.
void seed_memory(const fs::path& runtime_root, int episodes) {
  memory::MarkdownMemoryStore seed(runtime_root);
  for (int i = 0; i < std::max(200, episodes / 10); ++i) {
    seed.append_event("chat-" + std::to_string(i % 50), "seed-" + std::to_string(i), i % 2 ? "assistant" : "user",
                      "Summarise the deployment notes for service " + std::to_string(i % 37), "webchat",
                      "chat-" + std::to_string(i % 50));
  }
  for (int i = 0; i < episodes; ++i) {
    const auto run = sample_run("Summarise the deployment notes for service " + std::to_string(i));
    Json payload = run.result.to_json();
    payload["answer"] = run.answer;
    seed.store_episode("chat-" + std::to_string(i % 50), "seed" + std::to_string(i), run.result.objective, payload);
  }
}

void BM_AgentRuntimeOverheadPerMessage(benchmark::State& state) {
  BenchDir dir;
  const fs::path runtime_root = dir.path() / "runtime";
  const fs::path workspace = dir.path() / "workspace";
  fs::create_directories(workspace);
  seed_memory(runtime_root, static_cast<int>(state.range(0)));
  agent::AgentRuntimeSettings settings;
  settings.workspace_root = workspace;
  settings.runtime_root = runtime_root;
  settings.enable_heartbeat = false;
  settings.run_operator = [](const std::string& request, bool, bool, const std::string&) {
    return sample_run(request);
  };
  agent::KelvaneAgentRuntime runtime(settings);
  runtime.start();
  // A long-running gateway compared the folder with the index long ago:
  // one message first, outside the timing.
  {
    agent::GatewayEnvelope warm;
    warm.content = "Summarise the deployment notes for service 12";
    runtime.handle_envelope(std::move(warm)).get();
  }

  long n = 0;
  for (auto _ : state) {
    agent::GatewayEnvelope envelope;
    envelope.session_id = "chat-" + std::to_string(n % 50);
    envelope.request_id = "bench" + std::to_string(n++);
    envelope.content = "Summarise the deployment notes for service 12";
    benchmark::DoNotOptimize(runtime.handle_envelope(std::move(envelope)).get());
  }
  runtime.stop();
  state.counters["rss_mb"] = rss_mb();
  mission::CouncilClusters::process()._reset_cluster();
}
BENCHMARK(BM_AgentRuntimeOverheadPerMessage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(100000);

// The context build alone, over the same memory.
void BM_MemoryContext(benchmark::State& state) {
  BenchDir dir;
  seed_memory(dir.path() / "runtime", static_cast<int>(state.range(0)));
  memory::MarkdownMemoryStore store(dir.path() / "runtime");
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.build_context("Summarise the deployment notes for service 12", "chat-12"));
  }
  state.counters["rss_mb"] = rss_mb();
}
BENCHMARK(BM_MemoryContext)->Unit(benchmark::kMillisecond)->Arg(100)->Arg(20000);

// The context build for questions never asked before, each with a word no
// episode holds: no kept answer applies and the new word costs one pass
// over the index rows of the scope (the common words come from the cache).
void BM_MemoryContextNewQuestion(benchmark::State& state) {
  BenchDir dir;
  seed_memory(dir.path() / "runtime", static_cast<int>(state.range(0)));
  memory::MarkdownMemoryStore store(dir.path() / "runtime");
  long n = 0;
  for (auto _ : state) {
    const std::string query = "Summarise the deployment notes for service 12 zq" + std::to_string(n++);
    benchmark::DoNotOptimize(store.build_context(query, "chat-12"));
  }
  state.counters["rss_mb"] = rss_mb();
}
BENCHMARK(BM_MemoryContextNewQuestion)->Unit(benchmark::kMillisecond)->Arg(100)->Arg(20000);

}  // namespace
