/*
 * Carries a plan through to an execution report: restore earlier progress, run the steps in plan
 * order, roll back edits after a failure, have the critic review the results, add the closing
 * artifacts and save. `execute` calls these phases in turn, and they share one `MissionRun` whose
 * results, artifacts, trace and flags they read and extend. Steps with a skill go through
 * `StepAttempt`, while steps without one ask the model session on the calling thread. Progress
 * goes through `save`, which settles pending task completions before it hands a copy of the run to
 * the saver.
 */
#include "mission/orchestrator.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <thread>
#include <utility>

#include "brain/recovery_manager.h"
#include "brain/result_validator.h"
#include "common/cancellation.h"
#include "common/errors.h"
#include "common/process_owner.h"
#include "mission/approval_policy.h"
#include "mission/browser_fanout.h"
#include "mission/council_agents.h"
#include "mission/council_runtime.h"
#include "mission/step_attempt.h"
#include "mission/worker_executor.h"
#include "mission/preview_checkpoint.h"
#include "runtime/state_store.h"
#include "skills/catalog/publisher_settings.h"
#include "skills/skill_registry.h"
#include "skills/skill_runtime.h"

namespace kelvane::mission {

using contracts::AgentReview;
using contracts::CompletionState;
using contracts::ExecutionPlan;
using contracts::PlanStep;
using contracts::SkillDefinition;
using contracts::StepExecutionResult;
using contracts::TaskIntent;

namespace {

// Lines of the critique memory kept per entry.
constexpr std::size_t kCritiqueLines = 6;

const CriticAgent kCriticAgent{};

// Calls `submit` again while the council runtime refuses it because every
// local lane of its service is full, waiting a little longer each time, for at
// most `patience_seconds`; any other error, or the refusal after that, is
// passed on. Lanes drain quickly, so concurrent missions queue up behind
// each other instead of failing at a momentary peak.
template <typename Submit>
Json with_lane_patience(int patience_seconds, Submit&& submit) {
  // A patience of zero or less still gives one second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, patience_seconds));
  std::chrono::milliseconds delay(2);
  for (;;) {
    try {
      // May run many times, so the callables passed in hold references and move nothing out of
      // them.
      return submit();
    } catch (const BackpressureError&) {
      // Gives up as soon as the next wait would end past the deadline, and passes on the refusal
      // just caught instead of sleeping for nothing.
      if (std::chrono::steady_clock::now() + delay > deadline) throw;
    }
    std::this_thread::sleep_for(delay);
    // The waits grow as 2, 4, 8, 16, 32 and 64 ms, then stay at 100 ms.
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
  }
}

std::string tool_label(const PlanStep& step) {
  if (step.tool) return *step.tool;
  if (step.skill) return *step.skill;
  return "reasoning";
}

// The failed record of a step that never ran (no attempt was made).
StepExecutionResult unrun_step_result(const PlanStep& step, std::optional<std::string> tool, std::string note,
                                      std::string trace_line, std::string error) {
  StepExecutionResult result;
  result.step_id = step.id;
  result.skill = step.skill;
  // The caller picks the label: a cancelled step keeps its bare tool, while the other callers fall
  // back to the skill's name.
  result.tool = std::move(tool);
  result.status = CompletionState::FAILED;
  result.output = nullptr;
  result.validation_status = CompletionState::FAILED;
  result.validation_notes = {std::move(note)};
  result.attempts = 0;
  result.input_snapshot = step.input_spec;
  result.trace = {std::move(trace_line)};
  result.error = std::move(error);
  return result;
}

}  // namespace

Json MissionExecution::to_json() const {
  Json out = Json::object();
  out["step_results"] = Json::array();
  for (const auto& result : step_results) out["step_results"].push_back(result.to_json());
  out["artifacts"] = artifacts;
  out["mission_trace"] = mission_trace;
  out["mission_id"] = mission_id;
  out["audit_log_path"] = audit_log_path;
  out["resumed_from_step"] = resumed_from_step ? Json(*resumed_from_step) : Json(nullptr);
  out["agent_reviews"] = Json::array();
  for (const auto& review : agent_reviews) out["agent_reviews"].push_back(review.to_json());
  out["cancelled"] = cancelled;
  return out;
}

// ---------------------------------------------------------------------------
// One orchestrator

MissionOrchestrator::MissionOrchestrator(const skills::SkillRegistry& registry, const skills::SkillRuntime& runtime,
                                         const brain::ResultValidator& validator,
                                         const brain::RecoveryManager& recovery, MissionAuditStore& audit_store,
                                         CompactPriorResults compact_prior_results, ExtractEvidence extract_evidence,
                                         CouncilClusters& clusters)
    : registry_(registry),
      runtime_(runtime),
      validator_(validator),
      recovery_(recovery),
      audit_store_(audit_store),
      compact_prior_results_(std::move(compact_prior_results)),
      extract_evidence_(std::move(extract_evidence)),
      cluster_(clusters._ensure_cluster(&audit_store.state_store(), registry.settings(),
                                        audit_store.shareable_state_store())) {}

MissionOrchestrator::~MissionOrchestrator() = default;

DistributedCouncilRuntime& MissionOrchestrator::workers() const { return *cluster_->workers; }
ApprovalPolicyEngine& MissionOrchestrator::approval_engine() const { return *cluster_->approvals; }

Json MissionOrchestrator::_merge_browser_page_state(const Json& results) { return merge_browser_page_state(results); }

// Looks for the first step still to run whose publisher settings are not accepted. That step is
// recorded as failed, the mission is marked failed and false is returned; steps before it in the
// plan get no result, because nothing has run yet.
bool MissionOrchestrator::check_publish_settings(MissionRun& run) const {
  for (const PlanStep& step : run.plan.steps) {
    // Steps completed in an earlier run will not run again, so their settings no longer matter.
    if (run.completed.contains(step.id) || !step.skill) continue;
    const auto skill = registry_.get(*step.skill);
    // A skill missing from the registry is passed over here and reported by `run_step` when its
    // turn comes.
    if (!skill || !skill->has_capability(contracts::SkillCapability::kPublishes)) continue;
    Json payload = step.input_spec.is_object() ? step.input_spec : Json::object();
    payload["objective"] = run.intent.objective;
    try {
      skills::catalog::check_publisher_settings(*step.skill, payload, run.context.settings);
    } catch (const InvalidArgument& error) {
      const std::string message = error.what();
      run.step_results.push_back(unrun_step_result(step, step.tool ? step.tool : step.skill, message,
                                                   "Publish settings checked before any step ran.", message));
      run.trace.push_back(step.id + ": failed due to `" + message + "`.");
      run.mission_failed = true;
      // Saved as running because the final status is written at the end of `execute`.
      save(run, "running");
      return false;
    }
  }
  return true;
}

bool MissionOrchestrator::cancel_requested(MissionRun& run) const {
  // Once seen, a cancel sticks: the flag stays set and the store is not asked again.
  if (!run.cancelled && audit_store_.state_store().mission_cancel_requested(run.mission_id)) run.cancelled = true;
  return run.cancelled;
}

std::function<void()> MissionOrchestrator::progress_write(MissionRun& run, const std::string& status) const {
  // Announced now, when the state is captured; the matching `after_save` follows when the returned
  // function runs.
  run.events.save_started();
  // What changes during the run is copied; the rest outlives the run's
  // saver. The run's followers hear of the save once it is written.
  return [&store = audit_store_, &mission_id = run.mission_id, &path = run.audit_log_path, &request = run.request,
          &plan = run.plan, &events = run.events, status, results = run.step_results, artifacts = run.artifacts,
          trace = run.trace, resumed = run.resumed_from_step, cancelled = run.cancelled] {
    // Read before the write, so followers are told of the pending approvals whether the write
    // succeeds or fails.
    const Json approvals = artifacts.value("pending_approvals", Json::object());
    try {
      store.save_progress(mission_id, path, request, plan, status, results, artifacts, trace, resumed);
    } catch (...) {
      events.after_save(false, plan, status, results, approvals, cancelled);
      // Followers hear of the failed write, and the error still reaches whoever ran the function.
      throw;
    }
    events.after_save(true, plan, status, results, approvals, cancelled);
  };
}

void MissionOrchestrator::save(MissionRun& run, const std::string& status) const {
  // The tasks behind this progress are completed on disk before it is.
  workers().settle_completions();
  // The function carries its own copy of results, artifacts and trace, so the run may go on
  // changing them whenever the write happens.
  run.saver.start(progress_write(run, status));
}

Json MissionOrchestrator::submit_patiently(const MissionRun& run, const WorkerTask& task) const {
  // A step's tasks run one after another: each result is written with the
  // next task's claim, and the step's last with the save that follows.
  return with_lane_patience(run.context.settings.worker_lease_ttl_seconds, [&] {
    return workers().submit_task(task, DistributedCouncilRuntime::CompletionWrite::kWithNextClaim);
  });
}

// Runs a plain callable on the lanes of a service. The lease time doubles as the patience, as it
// does for tasks: a refusal for full lanes is retried for up to that many seconds.
Json MissionOrchestrator::submit_job_patiently(const MissionRun& run, const char* service,
                                               const std::function<Json()>& job) const {
  return with_lane_patience(run.context.settings.worker_lease_ttl_seconds,
                            [&] { return workers().submit(service, job); });
}

// Assembles what a skill receives in three layers: the mission's members, then the step's own
// input, then file content from earlier results. The order decides who wins when names meet.
Json MissionOrchestrator::build_payload(const MissionRun& run, const PlanStep& step) const {
  Json payload = Json::object();
  payload["request"] = run.request;
  payload["objective"] = run.intent.objective;
  payload["task_type"] = run.intent.task_type;
  payload["hidden_intent"] = run.intent.hidden_intent;
  payload["requested_output"] = run.intent.requested_output;
  payload["memory_context"] = run.memory_context;
  // The skill sees the compacted results when a compactor is set, otherwise the raw ones.
  payload["prior_results"] = compact_prior_results_ ? compact_prior_results_(run.prior_results) : run.prior_results;
  Json critiques = Json::object();
  for (const auto& [key, lines] : run.critique_memory.items()) {
    Json kept = Json::array();
    if (lines.is_array()) {
      // Keeps the first six lines of an entry, so nine lines lose the last three. An entry that is
      // not a list becomes an empty one.
      for (std::size_t i = 0; i < lines.size() && i < kCritiqueLines; ++i) kept.push_back(lines[i]);
    }
    critiques[key] = std::move(kept);
  }
  payload["prior_critiques"] = std::move(critiques);
  payload["step_id"] = step.id;
  payload["step_action"] = step.action;
  payload["step_tool"] = step.tool ? Json(*step.tool) : (step.skill ? Json(*step.skill) : Json(nullptr));
  payload["depends_on"] = step.depends_on;
  if (step.input_spec.is_object()) {
    // The step's input overwrites a mission member of the same name: a spec with its own `request`
    // replaces the mission's request in this payload.
    for (const auto& [key, value] : step.input_spec.items()) payload[key] = value;
  }
  // Has to follow the merge above, because the injection checks whether the step brought its own
  // `content`, `find_text` or `replace_text`. It takes the raw prior results, so compaction cannot
  // shorten what ends up in the file.
  if (step.skill && *step.skill == "file-editor") inject_file_content(payload, run.prior_results);
  return payload;
}

// Fills the fields that council tasks have in common. The caller supplies payload and key;
// `skill_task` also sets a timeout, which the critic's review task leaves at its default.
WorkerTask MissionOrchestrator::make_task(const std::string& mission_id, const skills::SkillExecutionContext& context,
                                          const char* service, const std::string& operation, Json payload,
                                          const std::string& step_id, const std::string& key) {
  WorkerTask task;
  task.service_name = service;
  task.operation = operation;
  task.payload = std::move(payload);
  task.idempotency_key = key;
  task.mission_id = mission_id;
  task.step_id = step_id;
  task.remote_allowed = true;
  task.lease_ttl_seconds = context.settings.worker_lease_ttl_seconds;
  return task;
}

namespace {

// The service a skill's runs go to: one that uses a model (its prompt goes
// to the model, or its code asks it) waits on the model, so it runs on the
// model lanes.
const char* council_service_for(const contracts::SkillDefinition& skill) {
  return skill.has_capability(contracts::SkillCapability::kUsesModel) ? kModelService : kActionService;
}

}  // namespace

WorkerTask MissionOrchestrator::skill_task(const std::string& mission_id, const skills::SkillExecutionContext& context,
                                           const contracts::SkillDefinition& skill, const Json& skill_payload,
                                           const std::string& step_id, std::size_t attempt) {
  const std::string& skill_name = skill.name;
  Json task_context = Json::object();
  // Settings, dry-run flag and state travel inside the payload as JSON, so the task carries its
  // context with it.
  task_context["settings"] = serialize_settings(context.settings);
  task_context["dry_run"] = context.dry_run;
  task_context["state"] = context.state;
  Json payload = Json::object();
  payload["skill_name"] = skill_name;
  payload["skill_payload"] = skill_payload;
  payload["context"] = std::move(task_context);
  // A preview is cached apart from a real run of the same payload, so a
  // confirmed resume never gets the dry run's output back from the cache.
  const std::string fingerprint = context.dry_run
                                      ? payload_fingerprint(Json{{"dry_run", true}, {"payload", skill_payload}})
                                      : payload_fingerprint(skill_payload);
  // For mission "m1", step "s2", skill `file-editor` and attempt 1 the key is
  // "m1:s2:execute:file-editor:1:" followed by the 16 fingerprint digits. A new attempt or a
  // changed payload therefore asks under a different key.
  WorkerTask task =
      make_task(mission_id, context, council_service_for(skill), "execute_skill", std::move(payload), step_id,
                idempotency_key(mission_id, step_id, "execute:" + skill_name, attempt, fingerprint));
  task.timeout_seconds = context.settings.worker_remote_timeout_seconds;
  return task;
}

// The approval class and the action fingerprint are both derived from `payload`, so it has to be
// the payload that will really run; otherwise the decision is about another action.
ApprovalDecision MissionOrchestrator::approval_decision(const MissionRun& run, const PlanStep& step,
                                                        const Json& payload) const {
  return approval_engine().evaluate(run.mission_id, step.id, _approval_class_for_step(step, payload, run.request),
                                    run.request, payload, step.action, run.confirmed,
                                    action_fingerprint(step, payload));
}

// Asks for a decision on repeating an outward action whose delivery is unknown. It differs from
// the ordinary decision in its class, its text and its fingerprint, and in not counting the run's
// confirmation.
ApprovalDecision MissionOrchestrator::resend_decision(const MissionRun& run, const PlanStep& step, const Json& payload,
                                                      const OutwardAction& action,
                                                      std::uint64_t intent_sequence) const {
  std::optional<std::string> approval_class = _approval_class_for_step(step, payload, run.request);
  const bool human = approval_class && std::find(HUMAN_APPROVAL_CLASSES.begin(), HUMAN_APPROVAL_CLASSES.end(),
                                                 *approval_class) != HUMAN_APPROVAL_CLASSES.end();
  // A step with no class, or one outside the human approval classes, is evaluated as an external
  // publish, so a resend does not go through under a weaker class.
  if (!human) approval_class = "external_publish";
  // The `false` stands where `approval_decision` passes `run.confirmed`: confirming the mission
  // does not confirm sending something a second time. The fingerprint is built from the action and
  // the sequence of its intent, not from the payload.
  return approval_engine().evaluate(run.mission_id, step.id, approval_class, run.request, payload,
                                    delivery_unknown_text(action), false, resend_fingerprint(action, intent_sequence));
}

// Child tasks are built by `skill_task` with the child's own payload and step id but the parent's
// attempt number, so children with different ids get different keys.
Json MissionOrchestrator::_execute_browser_fanout(const SkillDefinition& skill, const Json& payload,
                                                  const skills::SkillExecutionContext& context,
                                                  const std::string& mission_id, const std::string& step_id,
                                                  std::size_t attempt) const {
  return execute_browser_fanout(workers(), runtime_, skill, payload, context, step_id,
                                [&](const Json& child_payload, const std::string& child_step_id) {
                                  return skill_task(mission_id, context, skill, child_payload, child_step_id, attempt);
                                });
}

// Asks the model for the answer, has the validator check it and lets the critic judge it. A failed
// model call is returned as a failed result with a review, not thrown, so the caller records both
// outcomes in the same way.
std::pair<StepExecutionResult, AgentReview> MissionOrchestrator::run_reasoning_step(const MissionRun& run,
                                                                                    const PlanStep& step) const {
  std::string answer;
  std::string model;
  try {
    if (run.context.session == nullptr) {
      // Caught by the handler below, so a missing session ends as a failed step just like a failed
      // model call.
      throw Error("No model session is configured, so the reasoning-only step " + step.id + " cannot run.");
    }
    auto named = run.context.session->ask_named(run.request, run.intent.task_type, 2048, 0.7, false);
    answer = std::move(named.text);
    model = std::move(named.model);
  } catch (const std::exception& exc) {
    // The model call failed (no provider answered): the step fails with the
    // router's message and the mission goes on to its end.
    const std::string message = exc.what();
    // There is no answer for the critic to judge, so the review is put together here from the
    // error.
    const AgentReview review{
        "critic", CompletionState::FAILED, {sentence("Critic observed model failure: " + message)}, 0.1};
    StepExecutionResult result;
    result.step_id = step.id;
    result.skill = std::nullopt;
    result.tool = step.tool;
    result.status = CompletionState::FAILED;
    result.output = nullptr;
    result.validation_status = CompletionState::FAILED;
    result.validation_notes = review.notes;
    result.attempts = 1;
    result.input_snapshot = Json{{"mode", "reasoning_only"}};
    result.trace = {"Reasoning-only step dispatched.", "Exception: " + message};
    result.agent_reviews = review_lines({review});
    // Kept word for word, because `record_reasoning_step` compares it with the cancel message to
    // recognise a cancelled call.
    result.error = message;
    return {std::move(result), review};
  }
  const brain::ValidationResult validation = validator_.validate_answer(answer, step.expected_output);
  // The critic gets the answer wrapped as a `content` member, while the step's output stays plain
  // text.
  Json content = Json::object();
  content["content"] = answer;
  const AgentReview review = kCriticAgent.review_step(run.request, step, content, validation.status);

  StepExecutionResult result;
  result.step_id = step.id;
  result.skill = std::nullopt;
  result.tool = step.tool;
  // The critic has the last word on the step's status; the validator's verdict feeds into the
  // review and is kept apart in `validation_status`.
  result.status = review.status;
  result.output = answer;
  result.validation_status = validation.status;
  result.validation_notes = validation.notes;
  // A note given by both validator and critic appears once.
  append_unique(result.validation_notes, review.notes);
  result.attempts = 1;
  result.input_snapshot = Json{{"mode", "reasoning_only"}};
  result.model = model;
  result.trace = {"Reasoning-only step dispatched.",
                  "Validation result: " + std::string(to_string(validation.status)) + "."};
  // Placed at index 1, so the trace reads dispatched, answered by, validation result.
  if (!model.empty()) result.trace.insert(result.trace.begin() + 1, "Answered by " + model + ".");
  for (const auto& note : review.notes) result.trace.push_back("Critic: " + note);
  result.agent_reviews = review_lines({review});
  return {std::move(result), review};
}

MissionExecution MissionOrchestrator::execute(const std::string& request, const TaskIntent& intent,
                                              const ExecutionPlan& plan,
                                              const skills::SkillExecutionContext& runtime_context,
                                              const std::string& mission_id, const std::string& audit_log_path,
                                              const std::optional<MissionResumeState>& resume_state, bool confirmed,
                                              const std::string& memory_context,
                                              const RememberExecution& remember_execution) {
  MissionRun run(request, intent, plan, runtime_context, mission_id, audit_log_path, confirmed, memory_context,
                 remember_execution);
  // A task result left for a next claim is written however the run ends.
  struct SettleOnExit {
    DistributedCouncilRuntime& workers;
    ~SettleOnExit() {
      try {
        // An exception that leaves a destructor ends the process, so a failed settle stops here
        // and does not hide the error that may already be on its way out.
        workers.settle_completions();
      } catch (...) {
        // the lease is taken over once this process has ended
      }
    }
  } settle_on_exit{workers()};
  restore(run, resume_state);
  run_plan(run);
  // Comes before the review, so the critic judges the step results as they stand after the
  // rollback.
  roll_back_failed(run);
  const AgentReview mission_review = review_mission(run);
  // Comes after the review, so the formatted trace and the list of reviews include the critic's
  // last word.
  add_mission_artifacts(run);

  // A cancel outweighs the review: the mission is failed even when its steps finished.
  const CompletionState final_status =
      run.cancelled ? CompletionState::FAILED : final_mission_status(run.step_results, mission_review.status);
  // The report goes out only once its last save is on disk.
  workers().settle_completions();
  // Earlier progress has to be written before the final record, or an older "running" save could
  // land on top of it.
  run.saver.settle();
  // The trailing call runs the write right here, so a failed final save reaches the caller of
  // `execute`.
  progress_write(run, std::string(to_string(final_status)))();

  MissionExecution execution;
  // The run is emptied from here on, which is why the moves come after the last save.
  execution.step_results = std::move(run.step_results);
  execution.artifacts = std::move(run.artifacts);
  execution.mission_trace = std::move(run.trace);
  execution.mission_id = mission_id;
  execution.audit_log_path = audit_log_path;
  execution.resumed_from_step = run.resumed_from_step;
  execution.agent_reviews = std::move(run.agent_reviews);
  execution.cancelled = run.cancelled;
  return execution;
}

// Sets up the run from scratch or from a resume state. The set of completed steps is worked out
// first, results and artifacts are then cut down to it, and the remaining fields are derived from
// what is left.
void MissionOrchestrator::restore(MissionRun& run, const std::optional<MissionResumeState>& resume_state) const {
  if (resume_state) {
    run.step_results = resume_state->completed_steps;
    run.artifacts = resume_artifacts(resume_state);
    run.trace = resume_state->mission_trace;
    run.interrupted_edits = resume_state->interrupted_edits;
    // Diffs shown by a preview matter only to a real run that follows it, so a dry run does not
    // collect them.
    if (!run.context.dry_run) {
      run.preview_diffs = previewed_diffs(resume_state->completed_steps, resume_state->artifacts);
    }
  }
  // The test is on the trace, not on the resume state: a resume that brings no trace lines is
  // logged as a start.
  if (!run.trace.empty()) {
    run.trace.push_back("Mission resumed for objective: " + run.intent.objective);
  } else {
    run.trace = {"Mission started for objective: " + run.intent.objective};
  }
  run.completed = resumable_step_ids(run.plan, resume_state, run.step_results, run.context.dry_run);
  if (resume_state) {
    // Steps that will run again lose their old result here, so they do not end up with two.
    std::erase_if(run.step_results,
                  [&](const StepExecutionResult& result) { return !run.completed.contains(result.step_id); });
    Json kept = Json::object();
    for (const auto& [key, value] : run.artifacts.items()) {
      // The keys kept are ids of completed steps. Mission-wide artifacts such as `mission_audit`
      // drop out too and are built again at the end.
      if (run.completed.contains(key)) kept[key] = value;
    }
    run.artifacts = std::move(kept);
    // Added after the filter, which keeps nothing but entries of completed steps.
    if (!run.preview_diffs.empty()) run.artifacts[kPreviewedDiffsArtifact] = run.preview_diffs;
  }
  // This and the next two lines read the filtered results; done earlier, they would bring back
  // output, rollbacks and critiques of steps that are about to run again.
  run.prior_results = prior_results_from_steps(run.step_results);
  run.rollback_stack = rebuild_rollback_stack(run.step_results);
  run.critique_memory = restore_critique_memory(audit_store_.state_store(), run.mission_id, run.step_results);
  // The last result kept names the step the mission resumes from; with none kept the field stays
  // empty.
  if (!run.step_results.empty()) run.resumed_from_step = run.step_results.back().step_id;
}

void MissionOrchestrator::run_plan(MissionRun& run) const {
  runtime::PersistentStateStore& store = audit_store_.state_store();
  // This run may be cancelled from now on (a cancel its run id received
  // earlier is carried over); whatever way this is left, the run ends.
  std::optional<std::string> run_id;
  if (const Json& state = run.context.state; state.is_object() && state.contains("run_id")) {
    // A run id of another type is ignored and the run begins without one.
    if (state["run_id"].is_string()) run_id = state["run_id"].get<std::string>();
  }
  store.begin_mission_run(run.mission_id, process::current_owner(), run_id);
  struct RunEnd {
    runtime::PersistentStateStore& store;
    const std::string& mission_id;
    bool done = false;
    ~RunEnd() {
      // `done` is set on the normal way out, so this cleanup acts only when an exception leaves
      // the function.
      if (done) return;
      try {
        store.end_mission_run(mission_id);
      } catch (...) {
        // Leaving with another error already; the run's owner process
        // ending tells later cancels it is gone.
      }
    }
  } run_end{store, run.mission_id};
  // Model calls of reasoning steps wait on this thread.
  std::optional<cancellation::Scope> cancel_scope;
  cancel_scope.emplace(cancellation::throttled(
      [&store, id = run.mission_id] { return store.mission_cancel_requested(id); }, cancellation::kPollInterval));
  save(run, "running");

  // A publish its settings would stop fails before any step runs: no model
  // call is spent on content that could not go out.
  if (run.context.dry_run || check_publish_settings(run)) {
    for (const PlanStep& step : run.plan.steps) {
      // False stops the plan; later steps get no result at all.
      if (!run_step(run, step)) break;
    }
  }

  // From here on a cancel is refused as too late; one that came before
  // still fails the mission and undoes its edits.
  cancel_scope.reset();
  // Set before the call below, so that if it throws, the guard does not end the run a second time.
  run_end.done = true;
  // The return value reports a cancel that no step noticed, for example one that came during the
  // last step.
  if (store.end_mission_run(run.mission_id)) run.cancelled = true;
  if (run.cancelled) {
    // This flag is what makes `roll_back_failed` undo the edits, even when every step finished.
    run.mission_failed = true;
    run.trace.push_back(kMissionCancelledMessage);
  }
}

// Returns whether the plan goes on, which is not the same as success: a failed step can return
// true.
bool MissionOrchestrator::run_step(MissionRun& run, const PlanStep& step) const {
  if (run.completed.contains(step.id)) {
    run.trace.push_back(step.id + ": skipped because it already completed in mission " + run.mission_id + ".");
    return true;
  }
  if (cancel_requested(run)) {
    run.step_results.push_back(unrun_step_result(step, step.tool, kMissionCancelledMessage,
                                                 "Cancelled before this step ran.", kMissionCancelledMessage));
    run.trace.push_back(step.id + ": " + kMissionCancelledMessage);
    run.mission_failed = true;
    save(run, "running");
    return false;
  }
  run.trace.push_back(step.id + ": dispatch " + tool_label(step));
  // Without a skill there is nothing to look up or attempt, so the model answers directly.
  if (!step.skill) return record_reasoning_step(run, step);

  const auto skill = registry_.get(*step.skill);
  if (!skill) {
    run.step_results.push_back(unrun_step_result(step, step.tool ? step.tool : step.skill,
                                                 "Skill `" + *step.skill + "` is missing from the registry.",
                                                 "Dispatch failed before execution.", "missing_skill"));
    run.trace.push_back(step.id + ": missing skill `" + *step.skill + "`.");
    save(run, "running");
    // A missing skill fails its step, but the mission goes on unless the step is marked
    // stop_on_failure. Only in that case is the mission marked failed, which leads to the
    // rollback.
    if (!step.stop_on_failure) return true;
    run.mission_failed = true;
    return false;
  }

  const AttemptEnd end = StepAttempt(*this, run, step, *skill).run();
  // The plan stops only when the attempts ended without finishing and also failed the mission;
  // either one alone lets the next step run.
  if (end == AttemptEnd::kFinished || !run.mission_failed) return true;
  // For a cancelled run this line would name the wrong cause; `run_plan` adds the cancel message
  // itself.
  if (!run.cancelled) run.trace.push_back(step.id + ": mission halted because this step is marked stop_on_failure.");
  return false;
}

bool MissionOrchestrator::record_reasoning_step(MissionRun& run, const PlanStep& step) const {
  run.events.step_started(step.id, 1);
  auto [result, review] = run_reasoning_step(run, step);
  Json artifact = Json::object();
  // Null when the model call failed, so the step has an artifact either way.
  artifact["summary"] = result.output;
  run.artifacts[step.id] = std::move(artifact);
  if (!result.error.empty()) run.trace.push_back(step.id + ": failed due to `" + result.error + "`.");
  // A model call the cancel stopped ends the mission with this step.
  const bool stopped = result.error == kMissionCancelledMessage && cancel_requested(run);
  // `result` is emptied here, so the artifact, the trace line and the cancel test above have to
  // read it first.
  run.step_results.push_back(std::move(result));
  run.agent_reviews.push_back(std::move(review));
  save(run, "running");
  // An ordinary model failure also returns true and leaves `mission_failed` alone, so it triggers
  // no rollback.
  if (!stopped) return true;
  run.mission_failed = true;
  return false;
}

void MissionOrchestrator::roll_back_failed(MissionRun& run) const {
  // The stack holds only edits that really happened (a dry run records
  // none; a step a reviewer approved may have made one).
  if (!run.mission_failed || run.rollback_stack.empty()) return;
  run.saver.settle();  // the outcomes being undone are on disk first
  run.trace.push_back("Mission aborted. Rolling back completed mutable steps.");
  // The step results are handed over as well, and their `rollback_notes` are read below, so the
  // artifacts can be marked only after this call.
  for (auto& note : rollback_stack(run.rollback_stack, run.context, run.step_results)) {
    run.trace.push_back(std::move(note));
  }
  std::set<std::string> undone;
  // A set, so a step with several edits on the stack counts once.
  for (const auto& entry : run.rollback_stack) undone.insert(entry.step_id);
  for (const auto& result : run.step_results) {
    if (undone.contains(result.step_id)) mark_rolled_back(run.artifacts, result.step_id, result.rollback_notes);
  }
}

AgentReview MissionOrchestrator::review_mission(MissionRun& run) const {
  Json results_json = Json::array();
  for (const auto& result : run.step_results) results_json.push_back(result.to_json());
  // The number of results takes the attempt's place: with three results the key starts
  // "m1:mission:critic_mission:3:" and ends in their fingerprint. A resumed mission with other
  // results therefore asks for a review under a new key.
  const std::string review_key = idempotency_key(run.mission_id, "mission", "critic_mission", run.step_results.size(),
                                                 payload_fingerprint(results_json));
  Json review_payload = Json::object();
  review_payload["plan"] = run.plan.to_json();
  // Moved only now, because the fingerprint above needed the full results.
  review_payload["step_results"] = std::move(results_json);
  const AgentReview mission_review =
      decode_agent_review(submit_patiently(run, make_task(run.mission_id, run.context, kCriticService, "review_mission",
                                                          std::move(review_payload), "mission", review_key)));
  run.agent_reviews.push_back(mission_review);
  // Goes into the run's trace, which `add_mission_artifacts` formats afterwards.
  for (const auto& note : mission_review.notes) run.trace.push_back("Critic review: " + note);
  return mission_review;
}

void MissionOrchestrator::add_mission_artifacts(MissionRun& run) const {
  Json trace_artifact = Json::object();
  // Renders the trace as it stands now; a line added later would be missing from this artifact.
  trace_artifact["trace_markdown"] = format_trace_markdown(run.trace, run.step_results);
  run.artifacts["mission_trace"] = std::move(trace_artifact);
  Json audit_artifact = Json::object();
  audit_artifact["mission_id"] = run.mission_id;
  audit_artifact["audit_log_path"] = run.audit_log_path;
  audit_artifact["resumed_from_step"] = run.resumed_from_step ? Json(*run.resumed_from_step) : Json(nullptr);
  run.artifacts["mission_audit"] = std::move(audit_artifact);
  Json reviews_artifact = Json::array();
  for (const auto& review : run.agent_reviews) reviews_artifact.push_back(review.to_json());
  run.artifacts["agent_reviews"] = std::move(reviews_artifact);
  Json lanes_artifact = Json::object();
  // The lanes as they are at this moment, after the review task has returned.
  lanes_artifact["lanes"] = workers().snapshot();
  run.artifacts["worker_lanes"] = std::move(lanes_artifact);
}
}  // namespace kelvane::mission
