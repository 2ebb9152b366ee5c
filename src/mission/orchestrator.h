// MissionOrchestrator runs an ExecutionPlan step by step for one mission:
// for every step it builds the payload, asks the approval policy, sends the
// skill execution (or a browser fan-out) to the council runtime as a leased
// council task, lets the research agent enrich the output and the critic
// review it, validates it, decides retry, fallback or stop, undoes file
// edits when a step or the mission fails, and saves the mission's progress
// after every step outcome. At the end it asks the critic for a mission
// review, merges the final status and writes a Markdown trace artifact.
//
// The council cluster. An orchestrator is given the process's cluster
// registry (council_clusters.h) and takes a share of the cluster of its
// audit store's state database at construction; it keeps that share, so
// the cluster stays open for its missions. The attempt loop of a skill step
// lives in step_attempt.h; the pure rules in mission_rules.h.
//
// Thread-safety: one orchestrator may run several missions at once (`execute` keeps every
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
#include "mission/council_clusters.h"
#include "mission/mission_rules.h"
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
class MissionAuditStore;
struct MissionResumeState;
struct MissionRun;
struct ApprovalDecision;
struct OutwardAction;
class StepAttempt;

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
class MissionOrchestrator {
 public:
  // Takes a share of the cluster over the audit store's state database
  // from `clusters` (made with the registry's settings when missing).
  // Throws what making the cluster throws (state store errors, the
  // runtime's start-up failure).
  MissionOrchestrator(const skills::SkillRegistry& registry, const skills::SkillRuntime& runtime,
                      const brain::ResultValidator& validator, const brain::RecoveryManager& recovery,
                      MissionAuditStore& audit_store, CompactPriorResults compact_prior_results,
                      ExtractEvidence extract_evidence, CouncilClusters& clusters);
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

 private:
  friend class StepAttempt;  // the attempt loop of a skill step

  // --- the phases of execute ---
  // The run's state taken over from the resume state.
  void restore(MissionRun& run, const std::optional<MissionResumeState>& resume_state) const;
  // The plan's steps, with the run marked begun (cancellable) until they end.
  void run_plan(MissionRun& run) const;
  // One step; returns whether the mission goes on to the next.
  bool run_step(MissionRun& run, const contracts::PlanStep& step) const;
  bool record_reasoning_step(MissionRun& run, const contracts::PlanStep& step) const;
  // Undoes the finished edits of a failed mission.
  void roll_back_failed(MissionRun& run) const;
  // The critic's review of the whole mission, added to the run.
  contracts::AgentReview review_mission(MissionRun& run) const;
  // The trace, audit, reviews and lanes artifacts.
  void add_mission_artifacts(MissionRun& run) const;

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
  std::function<void()> progress_write(MissionRun& run, const std::string& status) const;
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
