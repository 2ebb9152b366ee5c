// Orchestration overhead on a real file database, with a no-op skill so that
// only the orchestrator's own work is timed.
//
// - BM_FinishedNoopStep: one finished skill step of a mission: its five
//   council tasks (dispatch notes, preparation, execution, enrichment,
//   review; ten lease writes) and its progress save (written by the run's
//   saver while the next step prepares), timed as the difference between a
//   two-step and a one-step mission run in the same iteration (so the
//   mission's own start, review and end cancel out).
//   Target: at most 3 ms median.
// - BM_OneStepMission: a whole execute of a one-step plan (six council tasks,
//   three progress saves, the lanes snapshot).
// - BM_CouncilTask / BM_CachedCouncilTask: one local council task with a fresh
//   key (two lease writes, the hops to the loop and the pool and back) and
//   one answered from the cache.
// - BM_SaveProgress: one progress save (audit file rewrite and state row).
// - BM_RunEvents/followers:N: the run events of a five-step mission (its
//   plan; each step's start and outcome with a 2 KB command output; the
//   end), written to a fresh journal as the orchestrator writes them, with
//   N followers (threads waiting on the journal and reading what is new,
//   as a page or `kelvane missions watch` does). CPU of the whole process,
//   followers included; `cpu_per_step` is that CPU per step.
//   Targets: at most 0.05 ms per step without a follower, 0.1 ms with one.
//
// Run: build/bin/orchestrator_bench --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>
#include <filesystem>
#include <memory>
#include <string>

#include "brain/recovery_manager.h"
#include "brain/result_validator.h"
#include "common/json.h"
#include "mission/council_runtime.h"
#include "mission/journal_follower.h"
#include "mission/mission_audit.h"
#include "mission/orchestrator.h"
#include "mission/run_events.h"
#include "mission/worker_executor.h"
#include "skills/skill_executor.h"
#include "skills/skill_registry.h"
#include "skills/skill_runtime.h"

namespace {

namespace fs = std::filesystem;
using kelvane::Json;
using namespace kelvane::mission;
using kelvane::contracts::ExecutionPlan;
using kelvane::contracts::PlanStep;
using kelvane::contracts::SkillDefinition;
using kelvane::contracts::TaskIntent;

class NoopSkill final : public kelvane::skills::SkillExecutor {
 public:
  Json execute(const Json&, const kelvane::skills::SkillExecutionContext&) const override {
    return Json{{"status", "completed"},
                {"summary", "The no-op skill finished its work."},
                {"evidence", Json::array({"noop:done"})}};
  }
};

// A private workspace with its state database, removed afterwards.
class BenchWorkspace {
 public:
  BenchWorkspace() {
    std::string pattern = (fs::temp_directory_path() / "kelvane-orch-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    settings.workspace_root = root_;
    registry = std::make_unique<kelvane::skills::SkillRegistry>(settings);
    SkillDefinition noop;
    noop.name = "noop";
    noop.description = "does nothing";
    noop.trusted = true;
    noop.executor = std::make_shared<NoopSkill>();
    registry->register_skill(noop);
    clusters.set_executor_factory([this] {
      return std::make_shared<WorkerTaskExecutor>(
          nullptr,
          [this](const kelvane::contracts::OperatorSettings&, const std::string& name) { return registry->get(name); });
    });
    audit = std::make_unique<MissionAuditStore>(settings);
    orchestrator = std::make_unique<MissionOrchestrator>(
        *registry, skill_runtime, validator, recovery, *audit, [](const Json& prior) { return prior; },
        [](const Json&) { return std::vector<std::string>{}; }, clusters);
    context.settings = settings;
  }
  ~BenchWorkspace() {
    orchestrator.reset();
    clusters._reset_cluster();
    audit.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static ExecutionPlan plan(int steps) {
    ExecutionPlan plan;
    plan.objective = "bench";
    for (int i = 1; i <= steps; ++i) {
      PlanStep step;
      step.id = "step_" + std::to_string(i);
      step.action = "no-op " + std::to_string(i);
      step.skill = "noop";
      plan.steps.push_back(step);
    }
    return plan;
  }

  // Seconds spent in execute for a fresh mission of `plan` (begin not timed).
  double run(const ExecutionPlan& plan) {
    const auto opening = audit->begin("benchmark request", plan);
    TaskIntent intent;
    intent.objective = "bench";
    const auto start = std::chrono::steady_clock::now();
    const MissionExecution execution = orchestrator->execute("benchmark request", intent, plan, context,
                                                             opening.mission_id, opening.audit_log_path, std::nullopt);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    if (execution.step_results.size() != plan.steps.size()) std::abort();
    return spent.count();
  }

  fs::path root_;
  kelvane::mission::CouncilClusters clusters;
  kelvane::contracts::OperatorSettings settings;
  std::unique_ptr<kelvane::skills::SkillRegistry> registry;
  kelvane::skills::SkillRuntime skill_runtime;
  kelvane::brain::ResultValidator validator;
  kelvane::brain::RecoveryManager recovery;
  std::unique_ptr<MissionAuditStore> audit;
  std::unique_ptr<MissionOrchestrator> orchestrator;
  kelvane::skills::SkillExecutionContext context;
};

void BM_FinishedNoopStep(benchmark::State& state) {
  BenchWorkspace workspace;
  const ExecutionPlan one = BenchWorkspace::plan(1);
  const ExecutionPlan two = BenchWorkspace::plan(2);
  for (auto _ : state) {
    const double step = workspace.run(two) - workspace.run(one);
    state.SetIterationTime(step > 0 ? step : 0);
  }
}
BENCHMARK(BM_FinishedNoopStep)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OneStepMission(benchmark::State& state) {
  BenchWorkspace workspace;
  const ExecutionPlan one = BenchWorkspace::plan(1);
  for (auto _ : state) state.SetIterationTime(workspace.run(one));
}
BENCHMARK(BM_OneStepMission)->UseManualTime()->Unit(benchmark::kMillisecond);

WorkerTask notes_task(const std::string& key) {
  WorkerTask task;
  task.service_name = kActionService;
  task.operation = "dispatch_notes";
  task.payload = Json{{"step", BenchWorkspace::plan(1).steps[0].to_json()}};
  task.idempotency_key = key;
  return task;
}

void BM_CouncilTask(benchmark::State& state) {
  BenchWorkspace workspace;
  long n = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(workspace.orchestrator->workers().submit_task(notes_task("k" + std::to_string(++n))));
}
BENCHMARK(BM_CouncilTask)->Unit(benchmark::kMicrosecond);

void BM_CachedCouncilTask(benchmark::State& state) {
  BenchWorkspace workspace;
  workspace.orchestrator->workers().submit_task(notes_task("cached"));
  for (auto _ : state) benchmark::DoNotOptimize(workspace.orchestrator->workers().submit_task(notes_task("cached")));
}
BENCHMARK(BM_CachedCouncilTask)->Unit(benchmark::kMicrosecond);

void BM_SaveProgress(benchmark::State& state) {
  BenchWorkspace workspace;
  const ExecutionPlan one = BenchWorkspace::plan(1);
  const auto opening = workspace.audit->begin("benchmark request", one);
  kelvane::contracts::StepExecutionResult result;
  result.step_id = "step_1";
  result.skill = "noop";
  result.output = Json{{"status", "completed"}, {"summary", "The no-op skill finished its work."}};
  result.trace = {"Action agent executing `noop`.", "Attempt 1: dispatching `noop`."};
  const Json artifacts = {{"step_1", result.output}};
  for (auto _ : state) {
    workspace.audit->save_progress(opening.mission_id, opening.audit_log_path, "benchmark request", one, "finished",
                                   {result}, artifacts, {"Mission started for objective: bench"}, std::nullopt);
  }
}
BENCHMARK(BM_SaveProgress)->Unit(benchmark::kMicrosecond);

void BM_RunEvents(benchmark::State& state) {
  constexpr int kSteps = 5;
  std::string pattern = (fs::temp_directory_path() / "kelvane-events-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path folder = pattern;
  const ExecutionPlan plan = BenchWorkspace::plan(kSteps);
  std::string output;
  while (output.size() < 2048) output += "test_module.py::test_case_" + std::to_string(output.size()) + " PASSED\n";
  std::vector<kelvane::contracts::StepExecutionResult> results(kSteps);
  for (int i = 0; i < kSteps; ++i) {
    results[i].step_id = plan.steps[i].id;
    results[i].skill = "shell-executor";
    results[i].status = kelvane::contracts::CompletionState::FINISHED;
    results[i].output = Json{{"status", "completed"}, {"exit_code", 0}, {"stdout", output}, {"stderr", ""}};
  }
  // The mission being written now; followers follow it until its end.
  std::atomic<int> current{0};
  FollowStop stop;
  std::vector<std::thread> followers;
  for (int f = 0; f < state.range(0); ++f) {
    followers.emplace_back([&] {
      while (!stop.signalled()) {
        const int mission = current.load();
        std::uint64_t after = 0;
        for (;;) {
          const RunEventsPage page = next_run_events(folder, "m" + std::to_string(mission), after,
                                                     std::chrono::milliseconds(200), &stop, [] { return true; });
          after = page.last_sequence;
          if (page.ended || stop.signalled() || current.load() != mission) break;
        }
      }
    });
  }
  int mission = 0;
  // The run's first progress save has made the journal before any event.
  const auto first_save = [&] {
    MissionJournal(folder / ("m" + std::to_string(mission) + ".journal"))
        .append(kJournalProgress, "", Json{{"status", "running"}});
  };
  first_save();
  for (auto _ : state) {
    RunEvents events(folder / ("m" + std::to_string(mission) + ".journal"));
    std::vector<kelvane::contracts::StepExecutionResult> done;
    events.save_started();
    events.after_save(true, plan, "running", done, Json::object(), false);
    for (int i = 0; i < kSteps; ++i) {
      events.step_started(plan.steps[i].id, 1);
      done.push_back(results[i]);
      events.save_started();
      events.after_save(true, plan, i + 1 == kSteps ? "finished" : "running", done, Json::object(), false);
    }
    state.PauseTiming();
    if (events.dropped() != 0) std::abort();
    ++mission;
    first_save();
    current.store(mission);
    state.ResumeTiming();
  }
  stop.signal();
  for (auto& follower : followers) follower.join();
  state.counters["cpu_per_step"] =
      benchmark::Counter(kSteps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  std::error_code ec;
  fs::remove_all(folder, ec);
}
BENCHMARK(BM_RunEvents)->ArgName("followers")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
