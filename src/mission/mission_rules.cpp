/*
 * Builds the keys, snapshots, status decisions and Markdown that a mission records about itself,
 * keeping no state between calls. Two small helpers read JSON members and turn a missing or
 * mistyped one into "no value", and the content injection rests on both. A payload's fingerprint
 * is meant to go in as the `extra` part of an idempotency key, which ties the key to that payload.
 * The content injection, the unique append and the rollback marking change an argument in place;
 * the other functions return a new value.
 */
#include "mission/mission_rules.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/crypto.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"

namespace kelvane::mission {

using contracts::CompletionState;
using contracts::ExecutionPlan;
using contracts::PlanStep;
using contracts::StepExecutionResult;

namespace {

// Payload keys the input snapshot leaves out of `input_spec_keys`.
constexpr std::array<std::string_view, 11> kBasePayloadKeys = {
    "request",     "step_id",       "objective",     "step_tool",      "task_type",      "depends_on",
    "step_action", "hidden_intent", "prior_results", "memory_context", "prior_critiques"};

// Text members of a prior result tried, in order, for file content.
constexpr std::array<std::string_view, 8> kContentSources = {contracts::output_key::kAnalysisMarkdown,
                                                             "file_excerpt_markdown",
                                                             "brief_markdown",
                                                             "article_markdown",
                                                             "scorecard_markdown",
                                                             contracts::output_key::kStdout,
                                                             "content",
                                                             "summary"};

// A member that is present and not null, "", an empty list or mapping.
bool has_value(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  // Numbers and booleans count as values, so even `false` or 0 in `content` stops the injection.
  return true;
}

// The member as text when it is a string, else empty.
std::string string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

int status_rank(CompletionState status) {
  switch (status) {
    case CompletionState::FINISHED:
      return 0;
    case CompletionState::PARTIALLY_FINISHED:
      return 1;
    case CompletionState::NEEDS_RETRY:
      return 2;
    case CompletionState::NEEDS_HUMAN_CONFIRMATION:
      return 3;
    case CompletionState::FAILED:
      return 4;
  }
  // Reached only by a value outside the enumerators, which then ranks with the worst status.
  return 4;
}

std::string idempotency_key(const std::string& mission_id, const std::string& step_id, const std::string& operation,
                            std::size_t attempt, const std::string& extra) {
  // For "m1", "s2", "review", attempt 1 and an empty `extra` this is "m1:s2:review:1:", and the
  // trimming below leaves "m1:s2:review:1". An empty part in the middle keeps its colons, so the
  // places of the parts do not shift.
  const std::string joined = mission_id + ":" + step_id + ":" + operation + ":" + std::to_string(attempt) + ":" + extra;
  const auto first = joined.find_first_not_of(':');
  // The attempt always adds a digit, so this only keeps the arithmetic below from running on npos.
  if (first == std::string::npos) return "";
  const auto last = joined.find_last_not_of(':');
  return joined.substr(first, last - first + 1);
}

std::size_t step_number(const ExecutionPlan& plan, const PlanStep& step) {
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    // The id match also finds a copy of a plan step, which has another address. The earliest match
    // decides.
    if (&plan.steps[i] == &step || plan.steps[i].id == step.id) return i + 1;
  }
  return 0;
}

// Sorting the keys makes the fingerprint independent of the order in which members were entered.
// The 16 digits kept are 64 bits of the hash.
std::string payload_fingerprint(const Json& value) { return crypto::sha1_hex(json::dump_sorted(value)).substr(0, 16); }

Json input_snapshot(const Json& payload) {
  Json snapshot = Json::object();
  // On a const Json, operator[] requires the key to exist, so each member is tested before it is
  // read.
  snapshot["step_id"] = payload.contains("step_id") ? payload["step_id"] : Json(nullptr);
  snapshot["step_tool"] = payload.contains("step_tool") ? payload["step_tool"] : Json(nullptr);
  snapshot["requested_output"] = payload.contains("requested_output") ? payload["requested_output"] : Json(nullptr);
  std::vector<std::string> spec_keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    // `requested_output` is not among the base keys, so a payload that has it lists it here as
    // well as in its own member.
    if (std::find(kBasePayloadKeys.begin(), kBasePayloadKeys.end(), it.key()) == kBasePayloadKeys.end()) {
      spec_keys.push_back(it.key());
    }
  }
  std::sort(spec_keys.begin(), spec_keys.end());
  snapshot["input_spec_keys"] = spec_keys;
  std::vector<std::string> prior_keys;
  if (const auto it = payload.find("prior_results"); it != payload.end() && it->is_object()) {
    for (auto entry = it->begin(); entry != it->end(); ++entry) prior_keys.push_back(entry.key());
  }
  std::sort(prior_keys.begin(), prior_keys.end());
  // Cut only after sorting, so the choice does not depend on entry order: of twelve names the last
  // two in sort order are dropped.
  if (prior_keys.size() > 10) prior_keys.resize(10);
  snapshot["prior_result_keys"] = prior_keys;
  return snapshot;
}

std::string input_snapshot_line(const Json& snapshot) { return json::dump_compact(snapshot); }

bool inject_file_content(Json& payload, const Json& prior_results) {
  // The step's own edit instructions win. Any one of the three is enough to leave the payload as
  // it is.
  if (has_value(payload, "content") || has_value(payload, "find_text") || has_value(payload, "replace_text")) {
    return false;
  }
  if (!prior_results.is_object()) return false;
  // Pointers into `prior_results`, which is not changed here, allow a walk from the back without
  // copying the results.
  std::vector<const Json*> results;
  for (const auto& [name, value] : prior_results.items()) results.push_back(&value);
  // Newest skill first: the reverse of the order the names were first entered.
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    const Json& result = **it;
    if (!result.is_object()) continue;
    // Within one result the research summary comes first, then the page snapshot, then the general
    // sources. A result that offers none of them passes the turn to the next older one.
    if (const std::string summary_md = string_member(result, "research_summary_markdown"); !summary_md.empty()) {
      payload["content"] = summary_md;
      return true;
    }
    if (const std::string snapshot = string_member(result, contracts::output_key::kSnapshotText); !snapshot.empty()) {
      const std::string summary(text::trim(string_member(result, "summary")));
      payload["content"] = summary.empty() ? snapshot : summary + "\n\n" + snapshot;
      return true;
    }
    for (const std::string_view key : kContentSources) {
      const std::string value = string_member(result, key);
      // Trimming serves only the test: a blank source is passed over for the next key, while a
      // chosen one is stored with its whitespace intact.
      if (!text::trim(value).empty()) {
        payload["content"] = value;
        return true;
      }
    }
  }
  return false;
}

CompletionState final_mission_status(const std::vector<StepExecutionResult>& step_results,
                                     CompletionState review_status) {
  // Only these two review statuses override the steps. A review that asks for a retry or reports
  // partial work leaves the merged step status in charge.
  if (review_status == CompletionState::FAILED || review_status == CompletionState::NEEDS_HUMAN_CONFIRMATION) {
    return review_status;
  }
  return contracts::merged_step_status(step_results);
}

std::string format_trace_markdown(const std::vector<std::string>& mission_trace,
                                  const std::vector<StepExecutionResult>& step_results) {
  std::vector<std::string> lines = {"# Mission Trace", ""};
  for (const auto& line : mission_trace) lines.push_back("- " + line);
  lines.emplace_back("");
  lines.emplace_back("# Step Results");
  for (const auto& step : step_results) {
    const std::string tool = step.tool ? *step.tool : (step.skill ? *step.skill : "reasoning");
    lines.push_back("- " + step.step_id + " | " + tool + " | " + std::string(to_string(step.status)) +
                    " | attempts=" + std::to_string(step.attempts));
    // Trace lines stop at six and agent reviews at four per step, which bounds the report;
    // rollback notes are listed in full.
    for (std::size_t i = 0; i < step.trace.size() && i < 6; ++i) lines.push_back("  " + step.trace[i]);
    for (std::size_t i = 0; i < step.agent_reviews.size() && i < 4; ++i) {
      lines.push_back("  agent: " + step.agent_reviews[i]);
    }
    for (const auto& note : step.rollback_notes) lines.push_back("  rollback: " + note);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string sentence(std::string text) {
  // A view into the by-value parameter, so both returns copy it into a new string.
  const std::string_view trimmed = text::trim_right(text);
  if (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == '!' || trimmed.back() == '?')) {
    return std::string(trimmed);
  }
  // "Saved the file  " becomes "Saved the file."; blank text becomes a lone ".".
  return std::string(trimmed) + ".";
}

void append_unique(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  for (const auto& line : more) {
    // The search also sees lines appended a moment ago, so repeats within `more` are dropped too
    // and first-seen order is kept.
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
}

void mark_rolled_back(Json& artifacts, const std::string& step_id, const std::vector<std::string>& notes) {
  const auto it = artifacts.find(step_id);
  // A step without an object artifact is left unmarked; no artifact is created for it.
  if (it == artifacts.end() || !it->is_object()) return;
  (*it)["rolled_back"] = true;
  // operator[] adds a null member when there is none, and the next line turns it into a list.
  // Notes from an earlier call are kept.
  Json& kept = (*it)["rollback_notes"];
  if (!kept.is_array()) kept = Json::array();
  for (const auto& note : notes) kept.push_back(note);
}

}  // namespace kelvane::mission
