// MissionOrchestrator runs an ExecutionPlan step by step for one mission:
// for every step it builds the payload, asks the approval policy, sends the
// skill execution (or a browser fan-out) to the council runtime as a leased
// council task, lets the research agent enrich the output and the critic
// review it, validates it, decides retry, fallback or stop, undoes file
// edits when a step or the mission fails, and saves the mission's progress
// after every step outcome. At the end it asks the critic for a mission
// review, merges the final status and writes a Markdown trace artifact.
//
// The shared council cluster. The class holds one council runtime and one
// approval engine, made together over one state database (their own store
// object on it) and replaced together when a mission of another workspace
// (another database path) comes along. An orchestrator takes a share of the
// cluster at construction and keeps it: a replaced cluster stays open until
// the last orchestrator holding it is gone, then closes, so a mission never
// waits on a closed runtime. Creation and replacement are serialised by one
// class-level mutex.
//
// Thread-safety: the class-level operations may be called from any thread.
// One orchestrator may run several missions at once (`execute` keeps every
// piece of mission state on its own stack); the registry, runtime, validator,
// recovery manager and audit store given at construction must outlive it and
// accept concurrent calls of the members the orchestrator uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "contracts/operator_settings.h"
#include "contracts/skill_records.h"
#include "mission/worker_protocol.h"
#include "skills/skill_execution_context.h"

namespace kelvane::runtime {
class PersistentStateStore;
}
namespace kelvane::skills {
class SkillRegistry;
class SkillRuntime;
}  // namespace kelvane::skills
namespace kelvane::brain {
class ResultValidator;
class RecoveryManager;
}  // namespace kelvane::brain

namespace kelvane::mission {

class DistributedCouncilRuntime;
class ApprovalPolicyEngine;
class WorkerTaskExecutor;
class MissionAuditStore;
struct MissionResumeState;
struct ApprovalDecision;
struct OutwardAction;

// What `execute` returns.
struct MissionExecution {
  std::vector<contracts::StepExecutionResult> step_results;  // execution order, resumed steps first
  Json artifacts = Json::object();                           // step outputs, pending approvals, then the
                                                             // four mission artifacts
  std::vector<std::string> mission_trace;                    // mission-level trace lines
  std::string mission_id;
  std::string audit_log_path;
  std::optional<std::string> resumed_from_step;       // last step taken over from the resumed run
  std::vector<contracts::AgentReview> agent_reviews;  // in order, the mission review last
  bool cancelled = false;                             // the user cancelled the run (it ended failed)

  Json to_json() const;
};

// Prior results (skill name -> latest output) reduced for the payload.
using CompactPriorResults = std::function<Json(const Json& prior_results)>;
// The evidence lines of one step output.
using ExtractEvidence = std::function<std::vector<std::string>(const Json& output)>;
// Told of each finished skill step outside dry runs: (skill name, note).
using RememberExecution = std::function<void(const std::string& skill_name, const std::string& note)>;
// Makes the task executor of every council runtime the class creates from
// now on (an embedding program's or a test's catalog); null: the default.
using CouncilExecutorFactory = std::function<std::shared_ptr<WorkerTaskExecutor>()>;

// The council runtime and approval engine over one state database.
struct CouncilCluster {
  std::shared_ptr<runtime::PersistentStateStore> store;  // the cluster's own store object
  std::shared_ptr<DistributedCouncilRuntime> workers;
  std::shared_ptr<ApprovalPolicyEngine> approvals;

  // Closes the runtime (bounded waits) and then the store.
  ~CouncilCluster();
};

// The mission status order, best first: finished 0, partially_finished 1,
// needs_retry 2, needs_human_confirmation 3, failed 4.
int status_rank(contracts::CompletionState status);

// "{mission_id}:{step_id}:{operation}:{attempt}:{extra}" with every leading
// and trailing ":" removed.
std::string idempotency_key(const std::string& mission_id, const std::string& step_id, const std::string& operation,
                            std::size_t attempt, const std::string& extra);

// First 16 lowercase hex digits of the SHA-1 of the value's sorted JSON text
// (keys sorted, ", " and ": " separators, non-ASCII kept).
std::string payload_fingerprint(const Json& value);

// {step_id, step_tool, requested_output (null when missing), input_spec_keys
// (sorted payload keys without the eleven base keys), prior_result_keys
// (sorted keys of prior_results, at most 10)}.
Json input_snapshot(const Json& payload);

// The snapshot on one line, as compact JSON.
std::string input_snapshot_line(const Json& snapshot);

// Sets `content` of a file-editor payload from the raw prior results when
// the payload has no non-empty content, find_text or replace_text (see the
// rules in the implementation). Returns whether it set it.
bool inject_file_content(Json& payload, const Json& prior_results);

// The final mission status from the step results and the mission review's
// status.
contracts::CompletionState final_mission_status(const std::vector<contracts::StepExecutionResult>& step_results,
                                                contracts::CompletionState review_status);

// The mission trace and the step results as Markdown (no final newline).
std::string format_trace_markdown(const std::vector<std::string>& mission_trace,
                                  const std::vector<contracts::StepExecutionResult>& step_results);

class MissionOrchestrator {
 public:
  // Ensures the shared council cluster over the audit store's state
  // database and the registry's settings, and takes a share of it. Throws
  // what making the cluster throws (state store errors, the runtime's
  // start-up failure).
  MissionOrchestrator(const skills::SkillRegistry& registry, const skills::SkillRuntime& runtime,
                      const brain::ResultValidator& validator, const brain::RecoveryManager& recovery,
                      MissionAuditStore& audit_store, CompactPriorResults compact_prior_results,
                      ExtractEvidence extract_evidence);
  ~MissionOrchestrator();
  MissionOrchestrator(const MissionOrchestrator&) = delete;
  MissionOrchestrator& operator=(const MissionOrchestrator&) = delete;

  // Runs the plan. Failures while a step's skill runs, is enriched,
  // validated, critiqued or reviewed, and a reasoning-only step's failed
  // model call (or missing session), become step results. What leaves here:
  // errors while building a payload, of the dispatch-notes and
  // step-preparation tasks (a key leased elsewhere; the backpressure refusal
  // once a full lane has not drained within the lease time: every council
  // submission waits that long for room), of the approval decision (state
  // store), of the mission rollback and review, and of saving progress; the
  // audit log and the state store then keep the last progress saved, with
  // status "running" (shown as "interrupted" once this process has ended).
  //
  // Cancelling. The run is marked begun in the state database (linked to
  // the context state's `run_id`, when it names one) and can be cancelled
  // from then on: before every step and attempt, and once a step's skill
  // returns, the flag is read; the skill's own waits and a reasoning step's
  // model call stop within a second of it (cancellation.h). The step that
  // was running (or was next) then fails with "Mission cancelled by the
  // user.", no later step runs, the finished edits are rolled back and the
  // mission ends "failed" with `cancelled` set. The run is marked ended
  // before the rollback; a cancel after that is refused as not running.
  //
  // Every save before the last writes status "running"; the last writes the
  // merged final status. Unless the context is a dry run, resumed results
  // that were only previews are run again. A step whose approval a reviewer
  // gave (same mission, step and action) runs for real even in a dry-run
  // mission; one a reviewer rejected fails with the reviewer's notes.
  MissionExecution execute(const std::string& request, const contracts::TaskIntent& intent,
                           const contracts::ExecutionPlan& plan, const skills::SkillExecutionContext& runtime_context,
                           const std::string& mission_id, const std::string& audit_log_path,
                           const std::optional<MissionResumeState>& resume_state, bool confirmed = false,
                           const std::string& memory_context = "",
                           const RememberExecution& remember_execution = nullptr);

  // The fan-out of a browser-executor step over the payload's
  // `fanout_targets` (browser_fanout.h), its children keyed as skill
  // executions of "{step_id}:fanout:{index}" with the same attempt.
  Json _execute_browser_fanout(const contracts::SkillDefinition& skill, const Json& payload,
                               const skills::SkillExecutionContext& context, const std::string& mission_id,
                               const std::string& step_id, std::size_t attempt) const;
  static Json _merge_browser_page_state(const Json& results);

  // The cluster this orchestrator runs its missions on.
  DistributedCouncilRuntime& workers() const;
  ApprovalPolicyEngine& approval_engine() const;

  // --- class-level operations (each makes the cluster over the current
  // working directory's state database when there is none yet) ---
  static Json worker_snapshot();
  static void register_worker(const WorkerRegistration& registration);
  static void heartbeat_worker(const WorkerHeartbeat& heartbeat);
  static Json approvals_snapshot();
  static std::optional<Json> approval_status(const std::string& approval_id);
  static std::optional<Json> approve(const std::string& approval_id, const std::string& notes = "");
  static std::optional<Json> reject(const std::string& approval_id, const std::string& notes = "");

  // Keeps the shared cluster when it runs over the same database file as
  // `state_store` (or, without one, a store at the settings' state_db_path;
  // without settings, those of the current working directory); otherwise
  // makes a new one over that file (with max_queue_per_lane from the
  // settings) and drops the old one from the class (it closes once no
  // orchestrator holds it). A new cluster takes `shared_store` (a store
  // object on that same file that may outlive its maker) instead of opening
  // one more. Returns the cluster now shared.
  static std::shared_ptr<CouncilCluster> _ensure_cluster(
      const runtime::PersistentStateStore* state_store = nullptr,
      const std::optional<contracts::OperatorSettings>& settings = std::nullopt,
      std::shared_ptr<runtime::PersistentStateStore> shared_store = nullptr);
  // Drops the shared cluster from the class (it closes once no orchestrator
  // holds it); the next use makes a new one.
  static void _reset_cluster();
  // The executor factory for runtimes made from now on; drops the shared
  // cluster so the next use makes a runtime with it.
  static void set_executor_factory(CouncilExecutorFactory factory);

 private:
  struct MissionRun;
  enum class AttemptEnd { kFinished, kUnfinished, kHalted };

  // One skill step's attempt loop.
  AttemptEnd run_attempts(MissionRun& run, const contracts::PlanStep& step,
                          const contracts::SkillDefinition& skill) const;
  // A step without a skill: its result and the critic's review.
  std::pair<contracts::StepExecutionResult, contracts::AgentReview> run_reasoning_step(
      const MissionRun& run, const contracts::PlanStep& step) const;

  Json build_payload(const MissionRun& run, const contracts::PlanStep& step) const;
  static WorkerTask make_task(const std::string& mission_id, const skills::SkillExecutionContext& context,
                              const char* service, const std::string& operation, Json payload,
                              const std::string& step_id, const std::string& key);
  static WorkerTask skill_task(const std::string& mission_id, const skills::SkillExecutionContext& context,
                               const contracts::SkillDefinition& skill, const Json& skill_payload,
                               const std::string& step_id, std::size_t attempt);
  ApprovalDecision approval_decision(const MissionRun& run, const contracts::PlanStep& step, const Json& payload) const;
  // The decision on one more send of an outward action whose earlier try
  // (the intent at `intent_sequence`) may have landed: never taken from the
  // request's confirmation, only from a reviewer's approval of exactly
  // this try.
  ApprovalDecision resend_decision(const MissionRun& run, const contracts::PlanStep& step, const Json& payload,
                                   const OutwardAction& action, std::uint64_t intent_sequence) const;
  // Whether the user cancelled the run (asks the state database until it
  // has said yes once).
  bool cancel_requested(MissionRun& run) const;
  // Checks the settings of every publisher step still to run; the first
  // that fails is recorded as that step's failure (nothing ran) and the
  // mission is marked failed. Returns whether all passed.
  bool check_publish_settings(MissionRun& run) const;
  // The run's progress saved with `status`: handed to the run's saver, or
  // (progress_write) as the save itself, to run when the caller chooses.
  void save(MissionRun& run, const std::string& status) const;
  std::function<void()> progress_write(const MissionRun& run, const std::string& status) const;
  // submit_task / submit of the cluster's runtime, waiting (at most the
  // lease time) while every local lane of the service is full.
  Json submit_patiently(const MissionRun& run, const WorkerTask& task) const;
  Json submit_job_patiently(const MissionRun& run, const char* service, const std::function<Json()>& job) const;

  // Constant after construction.
  const skills::SkillRegistry& registry_;
  const skills::SkillRuntime& runtime_;
  const brain::ResultValidator& validator_;
  const brain::RecoveryManager& recovery_;
  MissionAuditStore& audit_store_;
  const CompactPriorResults compact_prior_results_;
  const ExtractEvidence extract_evidence_;
  const std::shared_ptr<CouncilCluster> cluster_;
};

}  // namespace kelvane::mission
