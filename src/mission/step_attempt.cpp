/*
 * Carries one plan step through its attempts until it is finished, given up, or halted for a
 * person or a cancel. Each attempt builds a payload, passes the approval, preview,
 * interrupted-edit and delivery checkpoints, runs the skill, and has the output enriched,
 * validated and criticised before a decision is taken. Facts of one try live in an Attempt, while
 * the trace, last output, rollback notes, current skill and context belong to the step and carry
 * over between tries. Each way of ending adds one result to the run and then saves it, so the
 * saved progress includes the step that has just ended.
 */
#include "mission/step_attempt.h"

#include <algorithm>
#include <utility>

#include "brain/recovery_manager.h"
#include "brain/result_validator.h"
#include "common/errors.h"
#include "mission/approval_policy.h"
#include "mission/council_agents.h"
#include "mission/council_runtime.h"
#include "mission/interrupted_edits.h"
#include "mission/mission_rules.h"
#include "mission/preview_checkpoint.h"
#include "skills/catalog/publisher_content.h"
#include "skills/catalog/shell-executor/executor.h"
#include "skills/skill_registry.h"
#include "tools/guarded_shell.h"
#include "tools/workspace_tools.h"

namespace kelvane::mission {

using contracts::AgentReview;
using contracts::CompletionState;
using contracts::PlanStep;
using contracts::SkillDefinition;
using contracts::StepExecutionResult;

namespace {

// Strings as themselves, null as empty, anything else as compact JSON.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json::dump_compact(value);
}

// The text lines of a task output (a list).
void append_text_lines(std::vector<std::string>& lines, const Json& output) {
  // Output of any other shape adds no lines and is not an error.
  if (!output.is_array()) return;
  for (const Json& item : output) lines.push_back(text_of(item));
}

// Whether the guarded shell refuses the command of a shell step outright:
// then no person could approve it, and the step fails with the refusal when
// it runs.
bool shell_refuses(const PlanStep& step, const Json& payload, const contracts::OperatorSettings& settings) {
  // Only the check is made here; the command is not run. A true result makes the approval
  // checkpoint use an empty decision, so that no person is asked.
  if (step.skill.value_or("") != "shell-executor") return false;
  try {
    tools::GuardedShell(settings).preview(skills::catalog::shell_command_from_payload(payload));
  } catch (const PermissionError&) {
    return true;
  } catch (const InvalidArgument&) {
    return true;
  }
  return false;
}

}  // namespace

// retry_limit counts all attempts, not the extra ones: 3 allows three tries, and 0 or a negative
// value still allows one. The context starts as the run's own and is replaced only if an approval
// turns a dry run into a real one.
StepAttempt::StepAttempt(const MissionOrchestrator& orchestrator, MissionRun& run, const PlanStep& step,
                         const SkillDefinition& skill)
    : orchestrator_(orchestrator),
      run_(run),
      step_(step),
      budget_(static_cast<std::size_t>(std::max(1, step.retry_limit))),
      current_(skill),
      context_(&run.context) {}

// Checkpoints return an AttemptEnd to end the step or nothing to go on. Retries and fallbacks both
// come back to the top of this loop and use up the same budget.
AttemptEnd StepAttempt::run() {
  while (attempt_ < budget_) {
    // Tested before the attempt is counted, so a cancel between tries reports only the attempts
    // that began. The snapshot is null because no payload has been built for this one.
    if (orchestrator_.cancel_requested(run_)) return record_cancelled(nullptr);
    ++attempt_;
    run_.events.step_started(step_.id, attempt_);
    Attempt attempt;
    prepare(attempt);
    if (const auto end = approval_checkpoint(attempt)) return *end;

    step_trace_.push_back("Attempt " + std::to_string(attempt_) + ": dispatching `" + current_.name + "`.");
    step_trace_.push_back("Input snapshot: " + input_snapshot_line(attempt.snapshot));
    // The skill may change the world: every earlier outcome is on disk
    // first (a failed save leaves the mission here, before the skill runs).
    run_.saver.settle();

    Verdict verdict;
    // Only the skill's run and its review are covered. An exception from prepare, a checkpoint or
    // settle leaves run() and is not treated as a failed attempt to be retried.
    try {
      verdict = dispatch_and_review(attempt);
    } catch (const std::exception& exc) {
      // No end means that after_failure has chosen a retry or has already switched current_ to the
      // fallback.
      if (const auto end = after_failure(attempt, exc)) return *end;
      continue;
    }
    // Results are recorded outside the try. If a save failed inside it, after_failure would take
    // over and could add a second result for the same step.
    switch (verdict.next) {
      case Verdict::Next::kTryAgain:
        continue;
      case Verdict::Next::kGiveUp:
        return record_unfinished(std::move(verdict.outcome), verdict.mission_line);
      case Verdict::Next::kFinished:
        return record_finished(std::move(verdict.outcome));
      case Verdict::Next::kEnded:
        return verdict.ended;
    }
  }
  // Not reached: every attempt ends in a result, a retry or a fallback
  // taken only while the budget has an attempt left.
  return AttemptEnd::kUnfinished;
}

// ---------------------------------------------------------------------------
// Prepare: the payload, the council's notes on the step, the snapshot.

void StepAttempt::prepare(Attempt& attempt) {
  // Built anew for each attempt. The payload must come first, since the prepare task, its
  // idempotency key and the snapshot are all derived from it.
  attempt.payload = orchestrator_.build_payload(run_, step_);
  Json dispatch_payload = Json::object();
  dispatch_payload["step"] = step_.to_json();
  // The key contains the attempt number, so the notes asked for on a retry are a different task
  // from those of the attempt before.
  append_text_lines(
      step_trace_,
      orchestrator_.submit_patiently(
          run_, MissionOrchestrator::make_task(
                    run_.mission_id, run_.context, kActionService, "dispatch_notes", std::move(dispatch_payload),
                    step_.id, idempotency_key(run_.mission_id, step_.id, "dispatch_notes", attempt_, ""))));
  Json prepare_payload = Json::object();
  prepare_payload["request"] = run_.request;
  prepare_payload["step"] = step_.to_json();
  prepare_payload["payload"] = attempt.payload;
  append_text_lines(step_trace_, orchestrator_.submit_patiently(
                                     run_, MissionOrchestrator::make_task(
                                               run_.mission_id, run_.context, kResearchService, "prepare_step",
                                               std::move(prepare_payload), step_.id,
                                               idempotency_key(run_.mission_id, step_.id, "prepare_step", attempt_,
                                                               payload_fingerprint(attempt.payload)))));
  if (!run_.critique_memory.empty()) {
    std::size_t count = 0;
    // Counts the notes over all entries: lists of two and one give 3, and an entry that is not a
    // list adds nothing.
    for (const auto& [key, lines] : run_.critique_memory.items()) count += lines.is_array() ? lines.size() : 0;
    step_trace_.push_back("Cross-agent critique injected: " + std::to_string(count) + " note(s).");
  }
  attempt.snapshot = input_snapshot(attempt.payload);
}

// ---------------------------------------------------------------------------
// Approval checkpoint: nothing with side effects has run yet.

std::optional<AttemptEnd> StepAttempt::approval_checkpoint(Attempt& attempt) {
  // A shell command the guarded shell refuses has nothing a person could
  // approve: no request is made, and the step fails with the refusal when
  // it runs.
  const ApprovalDecision decision = shell_refuses(step_, attempt.payload, run_.context.settings)
                                        ? ApprovalDecision{}
                                        : orchestrator_.approval_decision(run_, step_, attempt.payload);
  // Tested before the other outcomes, so a rejected action ends as a failure and does not go on to
  // wait for an approval.
  if (decision.status == ApprovalStatus::kRejected) {
    return stop_rejected(decision.notes, "Approval checkpoint: a reviewer rejected this action; nothing ran.",
                         attempt.snapshot, step_.id + ": approval rejected by a reviewer.");
  }
  // An approval makes this step act for real within a dry run. The flags change in a copy, so
  // other steps still see the run's own context as a dry run. context_ then points into this
  // object's own member and stays so for later attempts, where dry_run is already false and no new
  // copy is made.
  if (decision.status == ApprovalStatus::kApproved && context_->dry_run) {
    approved_context_ = run_.context;
    approved_context_->dry_run = false;
    approved_context_->state["confirmed"] = true;
    context_ = &*approved_context_;
  }
  // Notes are traced here only for an approved action. stop_at_checkpoint and stop_rejected trace
  // the notes they are given, which would otherwise appear twice.
  for (const auto& note : decision.status == ApprovalStatus::kApproved ? decision.notes : std::vector<std::string>{}) {
    step_trace_.push_back("Checkpoint: " + note);
  }
  if (decision.approval_required) {
    return stop_at_checkpoint(decision, decision.notes, "Approval checkpoint blocked execution before side effects.",
                              attempt.snapshot, step_.id + ": waiting for explicit approval.");
  }
  // These run after the approval because they read context_, which it may just have switched from
  // a dry run to a real one. The delivery check comes last and fills in what send() needs.
  if (const auto end = preview_edit_checkpoint(attempt)) return end;
  if (const auto end = interrupted_edit_checkpoint(attempt)) return end;
  return delivery_checkpoint(attempt);
}

// A previewed mission run for real applies the edits its preview showed.
std::optional<AttemptEnd> StepAttempt::preview_edit_checkpoint(Attempt& attempt) {
  const auto preview = preview_checkpoint(orchestrator_.approval_engine(), orchestrator_.runtime_, run_.preview_diffs,
                                          run_.mission_id, run_.request, step_, current_, attempt.payload, *context_);
  if (!preview) return std::nullopt;
  // Neither allowed nor waiting for approval leaves one meaning, a rejection. The test must
  // precede the next one, since the two end the step differently: failed here, halted for a person
  // there.
  if (!preview->allowed && !preview->approval_required) {  // rejected
    return stop_rejected(preview->notes, "Preview checkpoint: a reviewer rejected the changed edit; nothing ran.",
                         attempt.snapshot, step_.id + ": changed edit rejected by a reviewer.");
  }
  if (preview->approval_required) {
    return stop_at_checkpoint(
        *preview, preview->notes, "Preview checkpoint: the edit differs from its preview; nothing was written.",
        attempt.snapshot, step_.id + ": the edit differs from its preview, waiting for approval.");
  }
  for (const auto& note : preview->notes) step_trace_.push_back("Checkpoint: " + note);
  return std::nullopt;
}

// An edit an interrupted run made may already be in the file.
std::optional<AttemptEnd> StepAttempt::interrupted_edit_checkpoint(Attempt& attempt) {
  // Open edit intents matter only to a real run of the file editor; a dry run writes nothing that
  // could repeat the edit.
  if (current_.name != "file-editor" || context_->dry_run || run_.interrupted_edits.empty()) return std::nullopt;
  const InterruptedEdit found = check_interrupted_edit(run_.interrupted_edits, step_.id, step_number(run_.plan, step_),
                                                       attempt.payload.value("edit_mode", std::string("edit")),
                                                       tools::WorkspaceTools(context_->settings));
  // The step's intents are removed once examined, whatever was found. A later attempt no longer
  // sees them and so does not take its own edits for those of the interrupted run.
  std::erase_if(run_.interrupted_edits, [&](const SideEffect& intent) { return intent.step == step_.id; });
  if (found.kind == InterruptedEdit::Kind::kChanged) {
    step_trace_.push_back("Checkpoint: " + found.message);
    // No approval request is listed for this stop: the person has to look at the file, so the
    // message itself is the only note.
    return wait_for_person(attempt.snapshot, {found.message}, {}, step_.id + ": " + found.message);
  }
  if (found.kind == InterruptedEdit::Kind::kDone) {
    step_trace_.push_back("Resume: the edit had landed before the interruption; it is not repeated.");
    // dispatch() returns this output in place of running the editor, and it is then reviewed like
    // any other.
    attempt.landed = found.output;
  }
  return std::nullopt;
}

// A step that acts outward is recorded in flight before it acts; one an
// earlier run left in flight (a crash, a delivery the peer never confirmed)
// is sent again only with a reviewer's approval of that try.
std::optional<AttemptEnd> StepAttempt::delivery_checkpoint(Attempt& attempt) {
  // A copy, because the resend mark below must not enter attempt.payload. Approval decisions are
  // made from that payload, and an added field could make the same action look like another one.
  attempt.send_payload = attempt.payload;
  // A dry run leaves `outward` empty, and with it send() writes neither an intent nor an outcome.
  if (!context_->dry_run) {
    attempt.outward = outward_action(step_, current_.name, attempt.payload, run_.request, run_.context.settings);
  }
  if (!attempt.outward) return std::nullopt;
  attempt.journal = &orchestrator_.audit_store_.journal(run_.mission_id);
  // The journal also holds what this run has sent. If attempt 1 was delivered but its output
  // failed review, a retry with the same action key finds kDelivered and reuses the recorded
  // output, so nothing is sent twice.
  const PriorSend prior = prior_send(*attempt.journal, *attempt.outward);
  if (prior.state == PriorSend::State::kDelivered) {
    attempt.delivered_before = prior.output;
    step_trace_.push_back("Sent in an earlier run: its recorded result is used and nothing is sent again.");
  } else if (prior.state == PriorSend::State::kInFlight) {
    const ApprovalDecision resend =
        orchestrator_.resend_decision(run_, step_, attempt.payload, *attempt.outward, prior.intent_sequence);
    if (resend.status == ApprovalStatus::kRejected) {
      return stop_rejected(resend.notes, "Delivery checkpoint: a reviewer rejected sending again; nothing was sent.",
                           attempt.snapshot, step_.id + ": sending again rejected by a reviewer.");
    }
    // Any status short of an approval stops the step, including one where no answer has been given
    // yet.
    if (resend.status != ApprovalStatus::kApproved) {
      std::vector<std::string> notes{delivery_unknown_text(*attempt.outward)};
      append_unique(notes, resend.notes);
      return stop_at_checkpoint(resend, notes, "Delivery checkpoint: an earlier send may have reached the target.",
                                attempt.snapshot, step_.id + ": delivery unknown, waiting for a reviewer.");
    }
    step_trace_.push_back("Delivery checkpoint: a reviewer approved sending once more.");
    // The mark tells the publisher that an earlier send may have landed; it goes only into the
    // payload that is dispatched.
    attempt.send_payload[skills::catalog::kResendPayloadKey] = true;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Dispatch: the skill runs (or what an earlier run left is taken).

StepAttempt::Verdict StepAttempt::dispatch_and_review(Attempt& attempt) {
  std::optional<Json> output = dispatch(attempt);
  // An empty result means that send() stopped the step at a checkpoint and has already recorded
  // it, so attempt.ended is set and nothing may be recorded again.
  if (!output) {
    Verdict ended;
    ended.next = Verdict::Next::kEnded;
    ended.ended = *attempt.ended;
    return ended;
  }
  // Kept before the cancel test and the review, either of which may throw: the result that records
  // the cancel or failure can then still show what the skill returned.
  last_output_ = *output;
  // The exception is caught in run() and ends in record_cancelled, so an output that arrives after
  // a cancel is not reviewed.
  if (orchestrator_.cancel_requested(run_)) throw Cancelled();
  return review(attempt, std::move(*output));
}

// Results already at hand are taken before anything runs: an edit found in the file, or the
// recorded output of a delivered send. The browser skill fans out only for a list of two or more
// targets; a single one goes through send() as usual.
std::optional<Json> StepAttempt::dispatch(Attempt& attempt) {
  const auto targets = attempt.payload.find("fanout_targets");
  if (attempt.landed) return std::move(*attempt.landed);
  if (current_.name == "browser-executor" && targets != attempt.payload.end() && targets->is_array() &&
      targets->size() > 1) {
    step_trace_.push_back("Fan-out dispatch across " + std::to_string(targets->size()) + " browser target(s).");
    return orchestrator_._execute_browser_fanout(current_, attempt.payload, *context_, run_.mission_id, step_.id,
                                                 attempt_);
  }
  if (attempt.delivered_before) return *attempt.delivered_before;
  return send(attempt);
}

std::optional<Json> StepAttempt::send(Attempt& attempt) {
  const std::optional<OutwardAction>& outward = attempt.outward;
  std::uint64_t intent = 0;
  // Written ahead of the act, so that a crash during it leaves an open intent behind. If this
  // append throws, nothing has been sent, and the handler below is not entered.
  if (outward) intent = record_send_intent(*attempt.journal, step_.id, *outward, attempt_);
  Json output;
  try {
    WorkerTask task =
        MissionOrchestrator::skill_task(run_.mission_id, *context_, current_, attempt.send_payload, step_.id, attempt_);
    step_trace_.push_back("Worker lane: " + task.service_name);
    // An outward send runs here: a remote worker's failure would hand the
    // task to the next worker, sending it twice, and the publishers'
    // credentials are this machine's.
    if (outward) task.remote_allowed = false;
    output = orchestrator_.submit_patiently(run_, task);
  } catch (const std::exception& error) {
    if (outward) {
      record_send_failure(*attempt.journal, step_.id, *outward, error);
      // A cancel is left to after_failure, which ends the whole mission. For other errors with
      // unknown delivery the step stops here; rethrowing would let the recovery rules retry it or
      // hand it to a fallback.
      if (!dynamic_cast<const Cancelled*>(&error) && leaves_delivery_unknown(error) &&
          !orchestrator_.cancel_requested(run_)) {
        // Nothing says whether the peer acted: not retried, not handed on.
        const ApprovalDecision resend = orchestrator_.resend_decision(run_, step_, attempt.payload, *outward, intent);
        step_trace_.push_back(std::string("Exception: ") + error.what());
        std::vector<std::string> notes{delivery_unknown_text(*outward)};
        append_unique(notes, resend.notes);
        last_output_ = nullptr;
        // Setting `ended` and returning nothing is the signal dispatch_and_review expects; the two
        // must go together.
        attempt.ended = stop_at_checkpoint(resend, notes,
                                           "Delivery checkpoint: the send may have reached the target; not sent again.",
                                           attempt.snapshot, step_.id + ": delivery unknown, waiting for a reviewer.");
        return std::nullopt;
      }
    }
    throw;
  }
  // This has to stay outside the try. There, an error while writing the outcome would be treated
  // as a failure of the send itself, although the send has succeeded.
  if (outward) record_send_delivered(*attempt.journal, step_.id, *outward, output);
  return output;
}

// ---------------------------------------------------------------------------
// Review: research enrichment, validation, the critic.

std::optional<AgentReview> StepAttempt::enrich(Json& output) {
  // Replaces `output` in place with the version the research service returns, if it returns one.
  // Validation, the critic and the recorded result then see the enriched output, while
  // last_output_ still holds what the skill gave.
  step_trace_.push_back("Worker lane: council:research");
  Json enrich_payload = Json::object();
  enrich_payload["request"] = run_.request;
  enrich_payload["step"] = step_.to_json();
  enrich_payload["output"] = output;
  const Json enriched = orchestrator_.submit_patiently(
      run_, MissionOrchestrator::make_task(
                run_.mission_id, run_.context, kResearchService, "enrich_output", std::move(enrich_payload), step_.id,
                idempotency_key(run_.mission_id, step_.id, "enrich_output", attempt_, payload_fingerprint(output))));
  // Thrown inside run()'s try, so a malformed answer counts as a failed attempt and follows the
  // usual recovery.
  if (!enriched.is_object()) throw Error("Research enrichment returned no mapping.");
  std::optional<AgentReview> research_review;
  if (const auto it = enriched.find("output"); it != enriched.end()) output = *it;
  if (const auto it = enriched.find("review"); it != enriched.end() && !it->is_null()) {
    research_review = decode_agent_review(*it);
    run_.agent_reviews.push_back(*research_review);
    for (const auto& note : research_review->notes) step_trace_.push_back("Research: " + note);
  }
  return research_review;
}

AgentReview StepAttempt::critic_review(const Json& output, const std::string& status_text) {
  step_trace_.push_back("Worker lane: council:critic");
  Json review_payload = Json::object();
  review_payload["request"] = run_.request;
  review_payload["step"] = step_.to_json();
  review_payload["output"] = output;
  review_payload["validation_status"] = status_text;
  // The status is hashed along with the output: the same output judged differently by the
  // validator gives another key, and so asks for a review of its own.
  Json review_fingerprint = Json::object();
  review_fingerprint["output"] = output;
  review_fingerprint["status"] = status_text;
  const AgentReview review = decode_agent_review(orchestrator_.submit_patiently(
      run_, MissionOrchestrator::make_task(run_.mission_id, run_.context, kCriticService, "review_step",
                                           std::move(review_payload), step_.id,
                                           idempotency_key(run_.mission_id, step_.id, "critic_review", attempt_,
                                                           payload_fingerprint(review_fingerprint)))));
  remember_review(review);
  return review;
}

StepAttempt::Verdict StepAttempt::review(const Attempt& attempt, Json output) {
  // Must come first, because it may change the output that the validator and the critic judge.
  const std::optional<AgentReview> research_review = enrich(output);
  const brain::ValidationResult validation = orchestrator_.validator_.validate_step(
      &current_, output, step_.expected_output, run_.request, run_.context.settings.workspace_root);
  // Kept for the step: if the critic or a later attempt throws, after_failure still reports these
  // notes.
  last_validation_notes_ = validation.notes;
  const std::vector<std::string> critique = critique_step(step_, output, validation.status);
  std::vector<std::string> combined = validation.notes;
  append_unique(combined, critique);

  const std::string status_text(to_string(validation.status));
  const AgentReview review = critic_review(output, status_text);
  // The critic may only make the validator's verdict worse.
  const CompletionState final_status =
      status_rank(review.status) > status_rank(validation.status) ? review.status : validation.status;
  append_unique(combined, review.notes);
  step_trace_.push_back("Validation result: " + status_text + ".");
  for (const auto& note : critique) step_trace_.push_back("Critique: " + note);
  for (const auto& note : review.notes) step_trace_.push_back("Critic: " + note);

  std::vector<AgentReview> step_reviews;
  if (research_review) step_reviews.push_back(*research_review);
  step_reviews.push_back(review);

  Verdict verdict;
  // The two statuses may differ. `status` is the stricter verdict, which decides what happens
  // next; `validation_status` keeps the validator's own. On equal rank the validator's status is
  // used for both.
  verdict.outcome.status = final_status;
  verdict.outcome.output = std::move(output);
  verdict.outcome.validation_status = validation.status;
  verdict.outcome.input_snapshot = attempt.snapshot;
  verdict.outcome.agent_reviews = review_lines(step_reviews);
  return decide(std::move(verdict), combined);
}

// ---------------------------------------------------------------------------
// Decide: finished, another try, or the step ends.

StepAttempt::Verdict StepAttempt::decide(Verdict verdict, const std::vector<std::string>& combined) {
  // `outcome` and `output` refer into the local verdict, so changes made through them are part of
  // what is returned.
  StepExecutionResult& outcome = verdict.outcome;
  const Json& output = outcome.output;
  // Called only on the paths that end the step, so a retry does not extract evidence. Without an
  // extractor the list is empty.
  const auto evidence = [&] {
    return orchestrator_.extract_evidence_ ? orchestrator_.extract_evidence_(output) : std::vector<std::string>{};
  };
  if (outcome.status == CompletionState::FINISHED) {
    // Everything that may fail happens before the run's state changes, so
    // a failure here still ends the step with exactly one result.
    outcome.evidence = evidence();
    outcome.validation_notes = combined;
    // A dry run changed nothing, so it has nothing to undo later and gets no rollback entry.
    std::optional<RollbackEntry> entry =
        context_->dry_run ? std::nullopt : capture_rollback(step_.id, current_.name, output);
    if (run_.remember_execution && !context_->dry_run) {
      run_.remember_execution(current_.name, "Completed sub-task: " + step_.action);
    }
    // Two indexes of the same output: by skill name, where a later step using that skill replaces
    // the entry, and by step id.
    run_.prior_results[current_.name] = output;
    run_.artifacts[step_.id] = output;
    if (entry) run_.rollback_stack.push_back(std::move(*entry));
    verdict.next = Verdict::Next::kFinished;
    return verdict;
  }
  // Undone before the next move is chosen, so that a retry or fallback starts after the undo. The
  // notes add up over the attempts, and rolled_back_ stays set even if a later attempt undoes
  // nothing.
  if (step_.rollback_on_failure) {
    auto [undone, notes] = rollback_step_output(output, *context_);
    if (undone) {
      rolled_back_ = true;
      rollback_notes_.insert(rollback_notes_.end(), notes.begin(), notes.end());
      for (const auto& note : notes) step_trace_.push_back("Rollback: " + note);
    }
  }
  const brain::RecoveryDecision recovery =
      orchestrator_.recovery_.for_validation(static_cast<int>(attempt_), outcome.status, step_.fallback_skill);
  // With a budget of 2, a retry is granted after attempt 1 (1 < 2) but not after attempt 2. The
  // advice is then still kRetry, which switch_to_fallback refuses, and the step is given up.
  if (recovery.action == brain::RecoveryAction::kRetry && attempt_ < budget_) {
    step_trace_.push_back("Retrying step: " + recovery.reason);
    run_.trace.push_back(step_.id + ": retry scheduled after critic/validation review.");
    verdict.next = Verdict::Next::kTryAgain;
    return verdict;
  }
  if (switch_to_fallback(recovery)) {
    verdict.next = Verdict::Next::kTryAgain;
    return verdict;
  }
  outcome.evidence = evidence();
  outcome.validation_notes = combined;
  append_unique(outcome.validation_notes, {recovery.reason});
  // Stored although the step did not finish. It must be in place before record_unfinished, which
  // marks this artifact as rolled back where that applies. prior_results is left alone.
  run_.artifacts[step_.id] = output;
  verdict.mission_line =
      step_.id + ": " + std::string(to_string(outcome.status)) + " after " + std::to_string(attempt_) + " attempt(s).";
  verdict.next = Verdict::Next::kGiveUp;
  return verdict;
}

std::optional<AttemptEnd> StepAttempt::after_failure(const Attempt& attempt, const std::exception& exc) {
  // A cancelled step is neither reviewed nor tried again.
  if (dynamic_cast<const Cancelled*>(&exc) != nullptr || orchestrator_.cancel_requested(run_)) {
    // Also reached when another error arrives after the cancel was asked for; the cancel then
    // takes precedence, and the error is neither reviewed nor retried.
    run_.cancelled = true;
    return record_cancelled(attempt.snapshot);
  }
  const std::string message = exc.what();
  const brain::RecoveryDecision recovery =
      orchestrator_.recovery_.for_exception(static_cast<int>(attempt_), exc, step_.fallback_skill);
  step_trace_.push_back("Exception: " + message);
  step_trace_.push_back("Worker lane: council:critic");
  // A plain job: no lease and no cache, so the failure is always reviewed
  // afresh.
  const AgentReview review = decode_agent_review(orchestrator_.submit_job_patiently(run_, kCriticService, [message] {
    return AgentReview{
        "critic", CompletionState::FAILED, {sentence("Critic observed execution failure: " + message)}, 0.1}
        .to_json();
  }));
  remember_review(review);
  // The same budget rule as after a failed validation. Returning nothing sends run() into its next
  // attempt.
  if (recovery.action == brain::RecoveryAction::kRetry && attempt_ < budget_) {
    step_trace_.push_back("Retrying step: " + recovery.reason);
    run_.trace.push_back(step_.id + ": retrying after exception `" + message + "`.");
    return std::nullopt;
  }
  if (switch_to_fallback(recovery)) return std::nullopt;
  StepExecutionResult result;
  result.status = CompletionState::FAILED;
  result.validation_status = CompletionState::FAILED;
  // May come from an earlier attempt: if attempt 1 returned an output that failed review and
  // attempt 2 threw before returning one, the result shows the output and validation notes of
  // attempt 1 with the error of attempt 2.
  result.output = last_output_;
  if (!last_output_.is_null() && orchestrator_.extract_evidence_) {
    result.evidence = orchestrator_.extract_evidence_(last_output_);
  }
  result.validation_notes = last_validation_notes_;
  append_unique(result.validation_notes, {recovery.reason});
  append_unique(result.validation_notes, review.notes);
  result.input_snapshot = attempt.snapshot;
  result.agent_reviews = review_lines({review});
  result.error = message;
  return record_unfinished(std::move(result), step_.id + ": failed due to `" + message + "`.");
}

// Returns true only when current_ has been replaced, which callers take as leave to try again. A
// fallback unknown to the registry is refused without a trace line.
bool StepAttempt::switch_to_fallback(const brain::RecoveryDecision& recovery) {
  if (recovery.action != brain::RecoveryAction::kFallback || !recovery.fallback_skill) return false;
  const auto fallback = orchestrator_.registry_.get(*recovery.fallback_skill);
  if (!fallback) return false;
  // The fallback shares the step's budget: with 3 attempts and a switch after the first, it has at
  // most two. Without this test the loop would end with no result recorded.
  if (attempt_ >= budget_) {
    step_trace_.push_back("Fallback skill `" + fallback->name + "` was not run: the step has no attempt left.");
    return false;
  }
  step_trace_.push_back("Switching to fallback skill `" + fallback->name + "`.");
  current_ = *fallback;
  return true;
}

void StepAttempt::remember_review(const AgentReview& review) {
  // The critique is filed under the skill that was current when it was made, so this must be
  // called before any switch to the fallback.
  run_.agent_reviews.push_back(review);
  remember_critique(orchestrator_.audit_store_.state_store(), run_.mission_id, run_.critique_memory, step_.id,
                    current_.name, review);
}

// ---------------------------------------------------------------------------
// How the step ends: one result recorded and the progress saved.

AttemptEnd StepAttempt::record_finished(StepExecutionResult outcome) {
  outcome.step_id = step_.id;
  outcome.skill = current_.name;
  outcome.tool = step_.tool;
  outcome.attempts = static_cast<int>(attempt_);
  outcome.trace = step_trace_;
  outcome.dry_run = context_->dry_run;
  // Added before the save, which would otherwise store progress without this step.
  run_.step_results.push_back(std::move(outcome));
  run_.trace.push_back(step_.id + ": completed via `" + current_.name + "` on attempt " + std::to_string(attempt_) +
                       ".");
  // The status stays "running" because the end of a step does not settle the end of the mission;
  // RunEvents writes no end record for it.
  orchestrator_.save(run_, "running");
  return AttemptEnd::kFinished;
}

AttemptEnd StepAttempt::record_unfinished(StepExecutionResult result, const std::string& mission_line) {
  result.step_id = step_.id;
  // Marked as a dry run only if there is an output to speak of; a step that failed without one is
  // not shown as having been simulated.
  result.dry_run = context_->dry_run && !result.output.is_null();
  result.skill = current_.name;
  result.tool = step_.tool;
  result.attempts = static_cast<int>(attempt_);
  result.trace = step_trace_;
  result.rolled_back = rolled_back_;
  result.rollback_notes = rollback_notes_;
  // Changes the stored artifact before the save below, so that the saved progress does not present
  // undone work as standing.
  if (rolled_back_) mark_rolled_back(run_.artifacts, step_.id, rollback_notes_);
  run_.step_results.push_back(std::move(result));
  run_.trace.push_back(mission_line);
  orchestrator_.save(run_, "running");
  // A step without stop_on_failure is recorded as failed, but the mission may go on to its later
  // steps.
  if (step_.stop_on_failure) run_.mission_failed = true;
  return AttemptEnd::kUnfinished;
}

// Ends the step and the mission: the user cancelled them.
AttemptEnd StepAttempt::record_cancelled(const Json& snapshot) {
  StepExecutionResult result;
  result.status = CompletionState::FAILED;
  result.validation_status = CompletionState::FAILED;
  result.output = last_output_;
  result.validation_notes = {kMissionCancelledMessage};
  result.input_snapshot = snapshot;
  result.error = kMissionCancelledMessage;
  step_trace_.push_back(std::string("Cancelled: ") + kMissionCancelledMessage);
  // The returned end is ignored: record_unfinished fails the mission only for a step with
  // stop_on_failure, whereas a cancel halts it in every case, as the next two lines ensure.
  record_unfinished(std::move(result), step_.id + ": " + kMissionCancelledMessage);
  run_.mission_failed = true;
  return AttemptEnd::kHalted;
}

// Ends the step and the mission at a checkpoint: a person decides first.
AttemptEnd StepAttempt::wait_for_person(const Json& snapshot, const std::vector<std::string>& notes,
                                        std::vector<std::string> reviews, const std::string& mission_line) {
  // Builds the whole result itself and does not pass through record_unfinished, because the halt
  // does not depend on stop_on_failure. The output is null even if an earlier attempt returned
  // one.
  StepExecutionResult result;
  result.step_id = step_.id;
  result.skill = current_.name;
  result.tool = step_.tool;
  result.status = CompletionState::NEEDS_HUMAN_CONFIRMATION;
  result.output = nullptr;
  result.validation_status = CompletionState::NEEDS_HUMAN_CONFIRMATION;
  result.validation_notes = notes;
  result.attempts = static_cast<int>(attempt_);
  result.input_snapshot = snapshot;
  result.trace = step_trace_;
  result.agent_reviews = std::move(reviews);
  run_.step_results.push_back(std::move(result));
  run_.trace.push_back(mission_line);
  // Set so that the mission stops at this step; the result's status, not this flag, tells that it
  // is waiting for a person.
  run_.mission_failed = true;
  orchestrator_.save(run_, "running");
  return AttemptEnd::kHalted;
}

// Ends the step failed: a reviewer rejected what it would do.
AttemptEnd StepAttempt::stop_rejected(const std::vector<std::string>& notes, const std::string& trace_line,
                                      const Json& snapshot, const std::string& mission_line) {
  const AgentReview review{"critic", CompletionState::FAILED, notes, 0.2};
  remember_review(review);
  step_trace_.push_back(trace_line);
  for (const auto& note : notes) step_trace_.push_back("Checkpoint: " + note);
  StepExecutionResult result;
  result.status = CompletionState::FAILED;
  result.output = nullptr;
  result.validation_status = CompletionState::FAILED;
  result.validation_notes = notes;
  result.input_snapshot = snapshot;
  result.agent_reviews = review_lines({review});
  // The reviewer's first note serves as the error text, with a fixed sentence when there are no
  // notes.
  result.error = notes.empty() ? "Rejected by a reviewer." : notes.front();
  // A rejection is an ordinary failure of the step, so whether the mission goes on depends on
  // stop_on_failure.
  return record_unfinished(std::move(result), mission_line);
}

// Ends the step and the mission at a checkpoint a person must clear; the
// pending approval is listed with the mission.
AttemptEnd StepAttempt::stop_at_checkpoint(const ApprovalDecision& decision, const std::vector<std::string>& notes,
                                           const std::string& trace_line, const Json& snapshot,
                                           const std::string& mission_line) {
  const AgentReview review{"critic", CompletionState::NEEDS_HUMAN_CONFIRMATION, notes, 0.2};
  remember_review(review);
  step_trace_.push_back(trace_line);
  for (const auto& note : notes) step_trace_.push_back("Checkpoint: " + note);
  // Created only when missing or of another type, so that entries other steps have left are kept.
  if (!run_.artifacts.contains("pending_approvals") || !run_.artifacts["pending_approvals"].is_object()) {
    run_.artifacts["pending_approvals"] = Json::object();
  }
  Json pending = Json::object();
  pending["approval_id"] = decision.approval_id ? Json(*decision.approval_id) : Json(nullptr);
  pending["approval_class"] = decision.approval_class ? Json(*decision.approval_class) : Json(nullptr);
  pending["status"] = std::string(to_string(decision.status));
  // Filed by step id before wait_for_person saves the run. The approval event looks its id up
  // under the same step id, and without this entry it would show null.
  run_.artifacts["pending_approvals"][step_.id] = std::move(pending);
  return wait_for_person(snapshot, notes, review_lines({review}), mission_line);
}

}  // namespace kelvane::mission
