// A process that saves mission progress in a loop is killed with SIGKILL at
// random moments; the audit log must always hold one complete record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "mission/mission_audit.h"
#include "support/test_env.h"

namespace kelvane::mission {
namespace {

namespace fs = std::filesystem;
using contracts::CompletionState;
using contracts::StepExecutionResult;

constexpr int kKills = 200;

contracts::ExecutionPlan plan() {
  contracts::ExecutionPlan p;
  p.objective = "crash test";
  p.task_type = "general";
  for (int i = 1; i <= 5; ++i) {
    contracts::PlanStep step;
    step.id = "step_" + std::to_string(i);
    step.action = "Act " + std::to_string(i);
    step.skill = "file-editor";
    p.steps.push_back(step);
  }
  return p;
}

// Save number `k` holds k % 5 + 1 step results and ends its trace with
// "save k", so a record mixed from two saves would be caught.
std::vector<StepExecutionResult> results_for(long k) {
  std::vector<StepExecutionResult> out;
  for (long i = 0; i <= k % 5; ++i) {
    StepExecutionResult r;
    r.step_id = "step_" + std::to_string(i + 1);
    r.skill = "file-editor";
    r.status = CompletionState::FINISHED;
    r.output = {{"status", "completed"}, {"content", std::string(static_cast<std::size_t>(2000 + 97 * (k % 13)), 'x')}};
    out.push_back(std::move(r));
  }
  return out;
}

// The child: saves progress as fast as it can, telling the parent through
// `ready_fd` once the first save is on disk. Never returns.
[[noreturn]] void save_forever(const contracts::OperatorSettings& settings, const MissionOpening& opened,
                               int ready_fd) {
  try {
    MissionAuditStore store(settings);
    const auto p = plan();
    for (long k = 0;; ++k) {
      // Most saves of a run go to the journal; every third one rewrites the file whole.
      store.save_progress(opened.mission_id, opened.audit_log_path, "crash", p, k % 3 == 0 ? "needs_retry" : "running",
                          results_for(k), {{"save", k}}, {"Mission started", "save " + std::to_string(k)},
                          std::nullopt);
      if (k == 0) {
        const char byte = 1;
        if (::write(ready_fd, &byte, 1) != 1) _exit(3);
      }
    }
  } catch (...) {
    _exit(2);
  }
}

TEST(MissionAuditCrash, SigkillDuringSavesAlwaysLeavesACompleteRecord) {
  testing::TempDir workspace;
  contracts::OperatorSettings settings;
  settings.workspace_root = workspace.path();
  MissionOpening opened;
  {
    // No database connection stays open across fork.
    MissionAuditStore store(settings);
    opened = store.begin("crash", plan());
  }
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int kills_during_saves = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int round = 0; round < kKills; ++round) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "crash test ran out of time at round " << round;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      save_forever(settings, opened, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    char byte = 0;
    const bool saving = ::read(pipe_fds[0], &byte, 1) == 1;
    ::close(pipe_fds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(saving) << "the saving child failed before its first save (status " << status << ")";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;
    ++kills_during_saves;

    Json record;
    ASSERT_NO_THROW(record = read_audit_record(opened.audit_log_path).value())
        << "round " << round << ": torn audit log\n"
        << testing::read_file(opened.audit_log_path).substr(0, 200);
    ASSERT_TRUE(record.is_object());
    ASSERT_EQ(record.size(), 12u) << "round " << round;  // the ten record keys, the owner and the save sequence
    EXPECT_EQ(record["mission_id"], opened.mission_id);
    const long k = record["artifacts"]["save"].get<long>();
    EXPECT_EQ(record["step_results"].size(), static_cast<std::size_t>(k % 5 + 1)) << "round " << round;
    EXPECT_EQ(record["mission_trace"].back(), "save " + std::to_string(k)) << "round " << round;
    for (const auto& step : record["step_results"]) {
      EXPECT_NO_THROW(StepExecutionResult::from_json(step)) << "round " << round;
    }
  }
  EXPECT_EQ(kills_during_saves, kKills);
  // The state row survives the kills as well.
  MissionAuditStore store(settings);
  const auto state = store.load_resume_state(opened.mission_id);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->completed_steps.empty());
}

}  // namespace
}  // namespace kelvane::mission
