// Speed of the per-step mission machinery: validating one skill output,
// saving a mission's progress, and the overhead of the lane queues.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "brain/result_validator.h"
#include "mission/mission_audit.h"
#include "runtime/lane_queues.h"

namespace {

namespace fs = std::filesystem;
using namespace kelvane;

// A private folder for the run, removed afterwards.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::random_device rd;
    // The random suffix keeps runs at the same time from sharing, and then deleting, one folder.
    path = fs::temp_directory_path() / ("kelvane-bench-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor; a leftover folder is ignored.
    fs::remove_all(path, ec);
  }
};

void BM_ValidateStep(benchmark::State& state) {
  ScratchDir dir;
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // validation starts.
  std::ofstream(dir.path / "notes.md") << "# Notes\n";
  contracts::SkillDefinition skill;
  skill.name = "file-editor";
  skill.metadata["grounded"] = "false";
  skill.output_schema = Json{{"type", "object"},
                             {"required", {"status", "summary", "edited_path"}},
                             {"properties",
                              {{"status", {{"type", "string"}, {"enum", {"completed", "partial", "dry_run"}}}},
                               {"summary", {{"type", "string"}}},
                               {"changed", {{"type", "boolean"}}}}}};
  std::string diff = "--- a/notes.md\n+++ b/notes.md\n@@ -1 +1,30 @@\n # Notes\n";
  for (int i = 0; i < 30; ++i) diff += "+line " + std::to_string(i) + " of the new section with some words\n";
  const Json output = {
      {"status", "completed"},
      {"summary", "Appended the research section to notes.md."},
      {"edited_path", "notes.md"},
      {"changed", true},
      {"bytes_written", 1480},
      {"diff", diff},
      {"evidence", {"notes.md", "diff:+30 lines"}},
      {"rollback", {{"path", "notes.md"}, {"existed_before", true}, {"previous_content", "# Notes\n"}}}};
  const brain::ResultValidator validator;
  // Made once here so the conversion from path to optional stays out of the timed loop.
  const std::optional<fs::path> root = dir.path;
  for (auto _ : state) {
    auto verdict = validator.validate_step(&skill, output, "A validated file edit", "append notes", root);
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_ValidateStep)->Unit(benchmark::kMicrosecond);

// Begins one mission untimed, then saves the same five results to it in each iteration, so the
// input stays constant.
void BM_SaveProgress(benchmark::State& state) {
  ScratchDir dir;
  contracts::OperatorSettings settings;
  // Must be set before the store is constructed from these settings.
  settings.workspace_root = dir.path;
  mission::MissionAuditStore store(settings);
  contracts::ExecutionPlan plan;
  plan.objective = "Five-step mission";
  plan.task_type = "general";
  std::vector<contracts::StepExecutionResult> results;
  for (int i = 1; i <= 5; ++i) {
    contracts::PlanStep step;
    // The result below takes the same id, so step_1 to step_5 pair up between plan and results.
    step.id = "step_" + std::to_string(i);
    step.action = "Step " + std::to_string(i);
    step.skill = "file-editor";
    plan.steps.push_back(step);
    contracts::StepExecutionResult r;
    r.step_id = step.id;
    r.skill = step.skill;
    r.status = contracts::CompletionState::FINISHED;
    r.output = {{"status", "completed"}, {"summary", "done"}, {"content", std::string(4096, 'x')}};  // 5 x 4 KB
    r.trace = {"Attempt 1: dispatching `file-editor`.", "Validation result: finished."};
    results.push_back(r);
  }
  const auto opened = store.begin("save progress bench", plan);
  // Repeats the first step's output, so each save is handed six 4 KB contents: five in results and
  // one here.
  const Json artifacts = {{"step_1", results[0].output}};
  const std::vector<std::string> trace = {"Mission started for objective: Five-step mission"};
  for (auto _ : state) {
    store.save_progress(opened.mission_id, opened.audit_log_path, "save progress bench", plan, "running", results,
                        artifacts, trace, std::nullopt);
  }
}
// Reports only aggregates such as mean and median over five repetitions, which evens out noise
// between them.
BENCHMARK(BM_SaveProgress)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LaneNoOpJobs(benchmark::State& state) {
  constexpr int kJobs = 10'000;
  boost::asio::io_context loop;
  // Keeps run() from returning while no job is queued; without it the runner thread could end
  // before the first submit.
  auto guard = boost::asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  {
    // The inner scope destroys the manager while the loop is still running, before the guard is
    // released.
    runtime::LaneQueueManager lanes(loop);
    const std::array<std::string, 4> names = {"lane:0", "lane:1", "lane:2", "lane:3"};
    for (auto _ : state) {
      std::vector<std::future<Json>> futures;
      futures.reserve(kJobs);
      for (int i = 0; i < kJobs; ++i) {
        // Jobs go round the lanes in turn: 0, 4, 8 to lane:0 and 1, 5, 9 to lane:1, which gives
        // 2,500 per lane.
        futures.push_back(
            lanes.submit(names[static_cast<std::size_t>(i) % 4], []() -> runtime::LaneValue { return Json(nullptr); }));
      }
      // Waits for every job, so an iteration covers completion as well as queueing; get also
      // rethrows a job's exception.
      for (auto& f : futures) f.get();
    }
    // Counts jobs rather than batches: 3 iterations report 30,000 items.
    state.SetItemsProcessed(state.iterations() * kJobs);
    lanes.close().get();
  }
  // With the guard gone, run() returns once its work is done; the join must follow, since
  // destroying a joinable thread terminates the program.
  guard.reset();
  runner.join();
}
// The loop runs on another thread, so this thread's CPU time would miss its work; wall time
// includes it.
BENCHMARK(BM_LaneNoOpJobs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
