// How the operator reads skill outputs: the reduced prior results handed to
// the next step, the evidence lines of one output, and the result text of a
// mission. Pure functions over JSON; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "contracts/brain_contracts.h"

namespace kelvane::op {

// Skill name → last output, each output mapping reduced to what later steps
// need (first matching rule wins); non-mapping outputs pass unchanged.
Json compact_prior_results(const Json& prior_results);

// Evidence lines of one output: its `evidence` items, "file:" lines for
// `files_reviewed`, then artifact, edited path, command and URL lines;
// duplicates removed, first kept. A non-mapping output gives none.
std::vector<std::string> extract_evidence(const Json& output);

// The mission's result text: one "[key]" block per artifact (a step output
// marked `rolled_back` shows the rollback notes instead of its change), else
// the last step's output (or its error), else "No output produced.".
std::string artifact_summary(const Json& artifacts, const std::vector<contracts::StepExecutionResult>& step_results);

// Plain text of a JSON value: strings as they are, anything else as JSON.
std::string value_text(const Json& value);

}  // namespace kelvane::op
