// The orchestrator's pure rules: keys and fingerprints of council tasks, the
// input snapshot of a step, the content a file edit takes from earlier
// results, status order and the mission's final status, and the trace
// artifact. Nothing here reads or writes outside its arguments.
//
// Thread-safety: plain functions over their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/json.h"
#include "contracts/brain_contracts.h"

namespace kelvane::mission {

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
// status: a review that failed or waits for a person decides; otherwise
// the steps' merged status (finished for no steps).
contracts::CompletionState final_mission_status(const std::vector<contracts::StepExecutionResult>& step_results,
                                                contracts::CompletionState review_status);

// The mission trace and the step results as Markdown (no final newline).
std::string format_trace_markdown(const std::vector<std::string>& mission_trace,
                                  const std::vector<contracts::StepExecutionResult>& step_results);

// The step's place in its plan, from 1 (as people count steps); 0 when it
// is not in the plan.
std::size_t step_number(const contracts::ExecutionPlan& plan, const contracts::PlanStep& step);

// `text` as one sentence: a full stop added unless it ends in one already.
std::string sentence(std::string text);

// Appends the lines of `more` that `lines` does not hold yet.
void append_unique(std::vector<std::string>& lines, const std::vector<std::string>& more);

// Marks a step's artifact (its output) as undone, with the rollback notes.
void mark_rolled_back(Json& artifacts, const std::string& step_id, const std::vector<std::string>& notes);

}  // namespace kelvane::mission
