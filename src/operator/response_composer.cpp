/*
 * Turns an OperatorResult into plain text and maps a mission status to advice. compose collects
 * headings, bullets and blank separators in one list and joins them with newlines at the end, so a
 * multi-line result text travels as a single entry. It prints the advice stored in the result and
 * does not call best_next_action itself.
 */
#include "operator/response_composer.h"

#include <cstdio>
#include <string>
#include <vector>

namespace kelvane::op {

using contracts::CompletionState;

namespace {
// Lines of section 7, the note on left-out lines included.
constexpr std::size_t kTraceLinesShown = 16;
}  // namespace

std::string ResponseComposer::best_next_action(CompletionState status) {
  switch (status) {
    case CompletionState::FINISHED:
      return "Proceed to the next business action or persist the artifact.";
    case CompletionState::PARTIALLY_FINISHED:
      return "Review the partial output, then rerun the blocked step with tighter inputs.";
    case CompletionState::NEEDS_HUMAN_CONFIRMATION:
      return "Review the risk note and provide explicit confirmation before execution.";
    case CompletionState::NEEDS_RETRY:
      return "Retry the failed step or switch to the suggested fallback skill.";
    case CompletionState::FAILED:
    // Shares the failure text, so a status value without a case of its own gets the cautious
    // advice.
    default:
      return "Inspect the failure reason, adjust inputs, and rerun safely.";
  }
}

std::string ResponseComposer::compose(const contracts::OperatorResult& result) const {
  std::vector<std::string> lines;
  auto bullet = [&lines](const std::string& item) { lines.push_back("- " + item); };

  lines.insert(lines.end(), {"1. Objective", result.objective, ""});
  lines.emplace_back("2. Approach taken");
  for (const auto& line : result.approach_taken) bullet(line);
  lines.emplace_back("");
  lines.insert(lines.end(), {"3. Result", result.result, ""});
  lines.insert(lines.end(), {"4. Validation status", std::string(to_string(result.validation_status)), ""});
  lines.emplace_back("5. Risks / limitations");
  if (result.risks_or_limitations.empty()) {
    bullet("No critical risks recorded.");
  } else {
    for (const auto& risk : result.risks_or_limitations) bullet(risk);
  }
  lines.emplace_back("");
  // No blank line follows; each optional section brings its own leading one, so the text never
  // ends in an empty line when they are absent.
  lines.insert(lines.end(), {"6. Best next action", result.best_next_action});

  if (!result.mission_trace.empty()) {
    lines.insert(lines.end(), {"", "7. Execution trace"});
    // A resumed mission carries every earlier run's lines: the latest ones
    // are what this run did, so those are shown.
    const std::size_t total = result.mission_trace.size();
    std::size_t first = 0;
    if (total > kTraceLinesShown) {
      // One of the 16 lines goes to the note, leaving 15 for the trace. With 20 lines, first is 5:
      // the note counts 5 and entries 5 to 19 follow.
      first = total - (kTraceLinesShown - 1);
      bullet(std::to_string(first) + " earlier trace line(s) left out; the mission audit keeps them all.");
    }
    for (std::size_t i = first; i < total; ++i) bullet(result.mission_trace[i]);
  }
  // Either value opens the section, and the resume point is printed only inside it.
  if (!result.mission_id.empty() || !result.audit_log_path.empty()) {
    lines.insert(lines.end(), {"", "8. Mission audit"});
    if (!result.mission_id.empty()) bullet("Mission ID: " + result.mission_id);
    if (!result.audit_log_path.empty()) bullet("Audit log: " + result.audit_log_path);
    if (result.resumed_from_step) bullet("Resumed from: " + *result.resumed_from_step);
  }
  if (!result.agent_reviews.empty()) {
    lines.insert(lines.end(), {"", "9. Agent reviews"});
    // Shows at most six reviews with two notes each; the rest are dropped without a note.
    for (std::size_t i = 0; i < result.agent_reviews.size() && i < 6; ++i) {
      const auto& review = result.agent_reviews[i];
      std::string line = review.agent;
      if (review.confidence) {
        char buf[32];
        // Two decimals, so 0.9 prints as " (0.90)"; a review without a confidence has no brackets.
        std::snprintf(buf, sizeof buf, " (%.2f)", *review.confidence);
        line += buf;
      }
      line += ": ";
      for (std::size_t n = 0; n < review.notes.size() && n < 2; ++n) {
        if (n > 0) line += " | ";
        line += review.notes[n];
      }
      bullet(line);
    }
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace kelvane::op
