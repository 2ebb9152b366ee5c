/*
 * Checks how a worker turns a task, made of a service name, an operation and a JSON payload, into
 * a result or an error. Tasks go straight to WorkerTaskExecutor::execute() in the test process,
 * with a canned model in place of a language model and a recording skill that keeps the context it
 * was handed for later inspection. One test supplies its own skill lookup, another relies on the
 * executor's default one for a workspace. Settings travel as JSON inside the task's context, so
 * these two tests also cover the way through serialize_settings() and back.
 */
#include "mission/worker_executor.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/errors.h"
#include "safety/injection_firewall.h"
#include "skills/skill_execution_context.h"
#include "skills/skill_executor.h"
#include "support/test_env.h"

namespace kelvane::mission {
namespace {

using contracts::CompletionState;
using contracts::PlanStep;

// The fixed answer serves as a marker: when a skill gets "canned" back from its session, the call
// went through the model the test passed in.
class CannedModel final : public contracts::LanguageModel {
 public:
  std::string ask(const std::string&, const std::string&, int, double, bool) override { return "canned"; }
};

// A skill executor that records what context it was given.
class RecordingExecutor final : public skills::SkillExecutor {
 public:
  struct Seen {
    std::string workspace;
    bool dry_run = false;
    Json state;
    std::size_t sanitizer_max = 0;
    // Starts as true, the opposite of what the test expects, so the check for no memory can pass
    // only after execute() has stored a value.
    bool has_memory = true;
    std::string model_answer;
    Json payload;
  };
  // The interface makes this method const, so the record it leaves has to live in mutable members.
  // It copies what it needs out of the context, which is a reference and need not outlive the
  // call.
  Json execute(const Json& payload, const skills::SkillExecutionContext& context) const override {
    std::lock_guard lock(mutex_);
    seen_.workspace = context.settings.workspace_root.string();
    seen_.dry_run = context.dry_run;
    seen_.state = context.state;
    // A missing sanitizer is recorded as 0, which the test tells apart from the configured 321.
    seen_.sanitizer_max = context.sanitizer ? context.sanitizer->max_chars() : 0;
    seen_.has_memory = context.memory != nullptr;
    // Asks through the session instead of noting that one exists, which shows that it works from
    // inside a skill. Without a session the answer stays empty.
    seen_.model_answer = context.session ? context.session->ask("hi", "general", 10, 0.0, false) : "";
    seen_.payload = payload;
    return Json{{"status", "completed"}, {"summary", "recorded"}};
  }
  // Returns a copy made under the lock, so the caller can read it without holding the mutex.
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  mutable Seen seen_;
};

PlanStep browser_step() {
  PlanStep step;
  step.id = "step_1";
  step.action = "Open the page";
  step.skill = "browser-executor";
  return step;
}

WorkerTask task_for(std::string service, std::string operation, Json payload = Json::object()) {
  WorkerTask task;
  task.service_name = std::move(service);
  task.operation = std::move(operation);
  task.payload = std::move(payload);
  return task;
}

// Turns a failure into its text so that a table of cases can compare messages. Only the project's
// Error is caught; another exception type leaves this function and fails the calling test.
std::string error_of(const WorkerTaskExecutor& executor, const WorkerTask& task) {
  try {
    executor.execute(task, "local-process");
  } catch (const Error& e) {
    return e.what();
  }
  // Reached when execute() returns normally. The text equals none of the expected messages, so a
  // task that wrongly succeeds shows up as a mismatch.
  return "(no error)";
}

TEST(WorkerTaskExecutor, UnsupportedServicesAndOperationsAreNamed) {
  CannedModel model;
  const WorkerTaskExecutor executor(&model);
  // The last three rows use operations that other services here do accept, such as prepare_step,
  // which belongs to research and not to action. An operation is therefore looked up within its
  // service, and the message names that service's role.
  const struct {
    const char* service;
    const char* operation;
    const char* message;
  } cases[] = {
      {"council:other", "dispatch_notes", "Unsupported worker service: council:other"},
      {"", "x", "Unsupported worker service: "},
      {"council:action", "prepare_step", "Unsupported action operation: prepare_step"},
      {"council:research", "execute_skill", "Unsupported research operation: execute_skill"},
      {"council:critic", "enrich_output", "Unsupported critic operation: enrich_output"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(executor, task_for(c.service, c.operation)), c.message) << c.service << " " << c.operation;
  }
  // The one executor served all the rows, so its counter must stand at five although each call
  // threw.
  EXPECT_EQ(executor.executions(), std::size(cases)) << "every call counts, failed or not";
}

TEST(WorkerTaskExecutor, AgentOperationsReturnTheirJsonForms) {
  CannedModel model;
  const WorkerTaskExecutor executor(&model);
  const Json step = browser_step().to_json();

  // Kept in a variable because the result's task_id is compared with this task's own below.
  WorkerTask notes = task_for("council:action", "dispatch_notes", Json{{"step", step}});
  const WorkerTaskResult r = executor.execute(notes, "worker-9");
  EXPECT_EQ(r.task_id, notes.task_id);
  EXPECT_EQ(r.service_name, "council:action");
  EXPECT_EQ(r.operation, "dispatch_notes");
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.worker_id, "worker-9");
  // The output is a bare array of notes, not an object, and the text names the step's skill.
  EXPECT_EQ(r.output, Json::array({"Action agent executing `browser-executor`."}));

  const Json prepared = executor
                            .execute(task_for("council:research", "prepare_step",
                                              Json{{"request", "research the page"},
                                                   {"step", step},
                                                   {"payload", Json{{"start_url", "https://example.com"}}}}),
                                     "w")
                            .output;
  EXPECT_TRUE(prepared.is_array());

  // The request "open it" is what makes this pass through; the prepare_step call above used
  // "research the page".
  const Json enriched =
      executor
          .execute(task_for("council:research", "enrich_output",
                            Json{{"request", "open it"}, {"step", step}, {"output", Json{{"status", "completed"}}}}),
                   "w")
          .output;
  EXPECT_EQ(enriched, (Json{{"output", Json{{"status", "completed"}}}, {"review", nullptr}}))
      << "not a research request: output unchanged, no review";

  const Json review = executor
                          .execute(task_for("council:critic", "review_step",
                                            Json{{"request", "open it"},
                                                 {"step", step},
                                                 {"output", Json{{"status", "completed"}}},
                                                 {"validation_status", "finished"}}),
                                   "w")
                          .output;
  EXPECT_EQ(review["agent"], "critic");
  // The JSON form must also decode again, since a caller on the other side of the worker boundary
  // has to rebuild the review from it.
  EXPECT_NO_THROW(decode_agent_review(review));

  // A default plan with an empty result list: a mission without results counts as failed, not as
  // complete for lack of failures.
  contracts::ExecutionPlan plan;
  const Json mission = executor
                           .execute(task_for("council:critic", "review_mission",
                                             Json{{"plan", plan.to_json()}, {"step_results", Json::array()}}),
                                    "w")
                           .output;
  EXPECT_EQ(mission["status"], "failed");
  EXPECT_EQ(mission["notes"], Json::array({"Mission produced no step results."}));

  // This payload has a step but no validation_status, so the operation has to refuse it with
  // InvalidArgument instead of reviewing with a made-up value.
  EXPECT_THROW(executor.execute(task_for("council:critic", "review_step", Json{{"step", step}}), "w"), InvalidArgument)
      << "a payload without what the operation reads";
  EXPECT_THROW(
      executor.execute(task_for("council:critic", "review_step", Json{{"step", step}, {"validation_status", "great"}}),
                       "w"),
      InvalidArgument);
}

TEST(WorkerTaskExecutor, ExecuteSkillBuildsTheWorkerContext) {
  testing::TempDir workspace;
  CannedModel model;
  // Shared ownership lets the skill definition hold the recorder while the test keeps its own
  // pointer to read seen() after the task has run.
  auto recorder = std::make_shared<RecordingExecutor>();
  const WorkerTaskExecutor executor(
      &model,
      [&](const contracts::OperatorSettings&, const std::string& name) -> std::optional<contracts::SkillDefinition> {
        // Returning nullopt is how a lookup reports an unknown skill; the "ghost" task at the end
        // of this test takes this path.
        if (name != "recorder") return std::nullopt;
        contracts::SkillDefinition skill;
        skill.name = name;
        // The context below asks for a dry run, and the test still expects the recorder to be
        // called and to report "completed". The file-reader skill in the next test gets a preview
        // instead.
        skill.metadata["dry_run_executor"] = "true";
        skill.executor = recorder;
        return skill;
      });
  contracts::OperatorSettings settings;
  settings.workspace_root = workspace.path();
  // Follow this number through: it is serialized into the context, read back by the worker and
  // must come out as the sanitizer's max_chars().
  settings.prompt_injection_max_chars = 321;
  const Json context{
      {"settings", serialize_settings(settings)}, {"dry_run", true}, {"state", Json{{"mission_id", "mission-1"}}}};
  const Json output =
      executor
          .execute(task_for("council:action", "execute_skill",
                            Json{{"skill_name", "recorder"}, {"skill_payload", Json{{"x", 1}}}, {"context", context}}),
                   "local-process")
          .output;
  EXPECT_EQ(output, (Json{{"status", "completed"}, {"summary", "recorded"}}));
  const auto seen = recorder->seen();
  // The temporary directory may lie behind a symbolic link, so the expected path is resolved
  // first; comparing the raw path could fail on such systems.
  EXPECT_EQ(seen.workspace, std::filesystem::weakly_canonical(workspace.path()).string());
  EXPECT_TRUE(seen.dry_run);
  EXPECT_EQ(seen.state, (Json{{"mission_id", "mission-1"}}));
  EXPECT_EQ(seen.sanitizer_max, 321u);
  EXPECT_FALSE(seen.has_memory);
  EXPECT_EQ(seen.model_answer, "canned") << "the executor's session reaches the skill";
  EXPECT_EQ(seen.payload, (Json{{"x", 1}}));

  // No context is sent here, and the error is still about the skill that could not be found.
  EXPECT_EQ(error_of(executor, task_for("council:action", "execute_skill", Json{{"skill_name", "ghost"}})),
            "Skill not available on worker: ghost");
}

TEST(WorkerTaskExecutor, ExecuteSkillUsesTheWorkspaceCatalog) {
  testing::TempDir workspace;
  const WorkerTaskExecutor executor;  // its own session, never opened here
  contracts::OperatorSettings settings;
  settings.workspace_root = workspace.path();
  const Json context{{"settings", serialize_settings(settings)}, {"dry_run", true}};
  // The test never creates this README.md in the workspace; a dry run has to answer without
  // reading it.
  const Json payload{{"path", "README.md"}};
  for (int round = 0; round < 2; ++round) {  // the second round reads the cached registry
    const Json output =
        executor
            .execute(task_for("council:action", "execute_skill",
                              Json{{"skill_name", "file-reader"}, {"skill_payload", payload}, {"context", context}}),
                     "local-process")
            .output;
    EXPECT_EQ(output["status"], "dry_run") << round;
    EXPECT_EQ(output["summary"], "Dry run for file-reader. No irreversible action executed.") << round;
    // The preview gives back the payload as it was sent, so a user can see what would have been
    // run.
    EXPECT_EQ(output["payload_preview"], payload) << round;
  }
  // The same executor and settings as in the loop, so an unknown name is refused even when the
  // workspace's registry is already cached.
  EXPECT_EQ(error_of(executor, task_for("council:action", "execute_skill",
                                        Json{{"skill_name", "no-such-skill"}, {"context", context}})),
            "Skill not available on worker: no-such-skill");
}

}  // namespace
}  // namespace kelvane::mission
