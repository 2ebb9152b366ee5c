// One skill step of a mission, run to its end: the attempt loop of the
// orchestrator in named phases. Each attempt is prepared (the payload, the
// dispatch notes and step preparation of the council, the input snapshot),
// passes the approval checkpoint (a reviewer's decision, an edit or a send
// an interrupted run may have made), is dispatched (the skill, a browser
// fan-out, or the result an earlier run recorded), reviewed (research
// enrichment, validation, the critic) and decided (finished, retry,
// fallback, or the step ends). Retries stay local to the step; every end
// records exactly one result and saves the mission's progress.
//
// Thread-safety: a StepAttempt lives on the stack of the mission's thread
// and works on that mission's MissionRun only; what it calls on the
// orchestrator takes concurrent calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "contracts/skill_records.h"
#include "mission/mission_audit.h"
#include "mission/mission_journal.h"
#include "mission/orchestrator.h"
#include "mission/progress_saver.h"
#include "mission/run_events.h"
#include "mission/send_guard.h"
#include "skills/skill_execution_context.h"

namespace kelvane::brain {
struct RecoveryDecision;
}

namespace kelvane::mission {

struct ApprovalDecision;

// Everything one call of MissionOrchestrator::execute works on.
struct MissionRun {
  MissionRun(const std::string& request_, const contracts::TaskIntent& intent_, const contracts::ExecutionPlan& plan_,
             const skills::SkillExecutionContext& context_, const std::string& mission_id_,
             const std::string& audit_log_path_, bool confirmed_, const std::string& memory_context_,
             const RememberExecution& remember_execution_)
      : request(request_),
        intent(intent_),
        plan(plan_),
        context(context_),
        mission_id(mission_id_),
        audit_log_path(audit_log_path_),
        confirmed(confirmed_),
        memory_context(memory_context_),
        remember_execution(remember_execution_),
        events(audit_log_path_.empty() ? std::filesystem::path() : journal_path_for(audit_log_path_)) {}

  const std::string& request;
  const contracts::TaskIntent& intent;
  const contracts::ExecutionPlan& plan;
  const skills::SkillExecutionContext& context;
  const std::string& mission_id;
  const std::string& audit_log_path;
  bool confirmed;
  const std::string& memory_context;
  const RememberExecution& remember_execution;

  std::vector<contracts::StepExecutionResult> step_results;
  Json artifacts = Json::object();
  std::vector<std::string> trace;
  std::set<std::string> completed;
  Json prior_results = Json::object();
  std::vector<RollbackEntry> rollback_stack;
  Json critique_memory = Json::object();
  std::vector<contracts::AgentReview> agent_reviews;
  bool mission_failed = false;
  bool cancelled = false;  // the user cancelled this run
  std::optional<std::string> resumed_from_step;
  std::vector<SideEffect> interrupted_edits;         // edits earlier runs began on steps not completed
  std::map<std::string, std::string> preview_diffs;  // step id -> diff a dry run of the mission showed
  // What followers of the run see, written after the saves they describe.
  RunEvents events;
  // Writes the saves made during the steps; the last save is written in place.
  ProgressSaver saver;
};

// How a skill step ended.
enum class AttemptEnd {
  kFinished,    // completed
  kUnfinished,  // ended with a failed or partial result; the mission may go on
  kHalted,      // the mission stops here (a checkpoint, a cancel)
};

class StepAttempt {
 public:
  StepAttempt(const MissionOrchestrator& orchestrator, MissionRun& run, const contracts::PlanStep& step,
              const contracts::SkillDefinition& skill);

  // Runs attempts until the step ends. Throws what leaves the orchestrator
  // (see MissionOrchestrator::execute).
  AttemptEnd run();

 private:
  // One attempt's working set.
  struct Attempt {
    Json payload;
    Json snapshot;
    std::optional<Json> landed;            // an interrupted run's edit that is in the file already
    Json send_payload;                     // the payload the skill gets
    std::optional<OutwardAction> outward;  // what the step sends outward, when it does
    std::optional<Json> delivered_before;  // an earlier run's recorded delivery
    MissionJournal* journal = nullptr;     // where sends are recorded (with `outward`)
    std::optional<AttemptEnd> ended;       // set when the dispatch itself ended the step
  };
  // What a dispatched and reviewed attempt leads to.
  struct Verdict {
    enum class Next { kFinished, kTryAgain, kGiveUp, kEnded } next = Next::kGiveUp;
    contracts::StepExecutionResult outcome;  // the result recorded on kFinished / kGiveUp
    std::string mission_line;                // the mission's trace line on kGiveUp
    AttemptEnd ended = AttemptEnd::kHalted;  // on kEnded: how the step already ended
  };

  // --- the phases of one attempt ---
  void prepare(Attempt& attempt);
  std::optional<AttemptEnd> approval_checkpoint(Attempt& attempt);
  std::optional<AttemptEnd> preview_edit_checkpoint(Attempt& attempt);
  std::optional<AttemptEnd> interrupted_edit_checkpoint(Attempt& attempt);
  std::optional<AttemptEnd> delivery_checkpoint(Attempt& attempt);
  // Dispatch, review and decision; what they throw is the attempt's failure.
  Verdict dispatch_and_review(Attempt& attempt);
  // The step's output, or nothing when the step ended at a checkpoint.
  std::optional<Json> dispatch(Attempt& attempt);
  std::optional<Json> send(Attempt& attempt);
  Verdict review(const Attempt& attempt, Json output);
  std::optional<contracts::AgentReview> enrich(Json& output);
  contracts::AgentReview critic_review(const Json& output, const std::string& status_text);
  Verdict decide(Verdict verdict, const std::vector<std::string>& combined);
  // After a failed attempt: the step's end, or nothing to try again.
  std::optional<AttemptEnd> after_failure(const Attempt& attempt, const std::exception& exc);

  // --- how the step ends ---
  AttemptEnd record_finished(contracts::StepExecutionResult outcome);
  AttemptEnd record_unfinished(contracts::StepExecutionResult result, const std::string& mission_line);
  AttemptEnd record_cancelled(const Json& snapshot);
  AttemptEnd wait_for_person(const Json& snapshot, const std::vector<std::string>& notes,
                             std::vector<std::string> reviews, const std::string& mission_line);
  AttemptEnd stop_rejected(const std::vector<std::string>& notes, const std::string& trace_line, const Json& snapshot,
                           const std::string& mission_line);
  AttemptEnd stop_at_checkpoint(const ApprovalDecision& decision, const std::vector<std::string>& notes,
                                const std::string& trace_line, const Json& snapshot, const std::string& mission_line);
  // Takes a fallback the registry knows while the budget has an attempt
  // left; on the last attempt the step ends with the recovery reason.
  bool switch_to_fallback(const brain::RecoveryDecision& recovery);
  // Records the critic's review of this step in the run.
  void remember_review(const contracts::AgentReview& review);

  const MissionOrchestrator& orchestrator_;
  MissionRun& run_;
  const contracts::PlanStep& step_;
  const std::size_t budget_;
  std::size_t attempt_ = 0;
  Json last_output_ = nullptr;
  std::vector<std::string> last_validation_notes_;
  bool rolled_back_ = false;
  std::vector<std::string> rollback_notes_;
  std::vector<std::string> step_trace_;
  contracts::SkillDefinition current_;
  // The context the step's skill runs in: the mission's, or for a step a
  // reviewer approved, a copy that runs it for real (only this step).
  const skills::SkillExecutionContext* context_;
  std::optional<skills::SkillExecutionContext> approved_context_;
};

}  // namespace kelvane::mission
