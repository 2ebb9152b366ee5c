// The records every stage of a mission hands to the next, and the four
// enumerations that grade them. Plain value types; each has a JSON form
// whose keys are the field names in declaration order (absent optionals as
// null, enumerations as their fixed strings) and a reader that rejects a
// missing required field or an unknown enumeration string with
// InvalidArgument. Unknown keys are ignored when reading.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/enums.h"
#include "common/json.h"
#include "kelvane/types.h"

namespace kelvane::contracts {

enum class IntentKind {
  RESEARCH,
  WRITING,
  TRANSFORMATION,
  PUBLISHING,
  AUTOMATION,
  ORCHESTRATION,
  DEBUGGING,
  ANALYSIS,
  CONTENT_GENERATION,
  STRUCTURED_OUTPUT,
  CONVERSATION,
};

enum class ExecutionClass {
  SIMPLE_REASONING,
  SINGLE_SKILL,
  MULTI_SKILL_PIPELINE,
  RISKY_ACTION,
  REQUIRES_CONFIRMATION,
  REQUIRES_VALIDATION,
  REQUIRES_FALLBACK,
};

enum class RiskLevel { LOW, MEDIUM, HIGH };

// The library's public enumeration (kelvane/types.h).
using kelvane::CompletionState;

// The resolved meaning of one request.
struct TaskIntent {
  std::string raw_request;                               // request with embedded code removed
  std::string objective;                                 // one-line statement of the goal
  IntentKind primary_intent = IntentKind::CONVERSATION;  // the winning intent
  std::vector<IntentKind> intents;                       // every intent that matched, table order
  std::string task_type = "general";                     // model-routing task type
  std::string hidden_intent;                             // what the user wants beyond the words
  std::string requested_output = "clean final response";
  std::vector<ExecutionClass> execution_classes;
  RiskLevel risk_level = RiskLevel::LOW;
  std::vector<std::string> notes;

  Json to_json() const;
  static TaskIntent from_json(const Json& value);
  bool operator==(const TaskIntent&) const = default;
};

// One step of a plan.
struct PlanStep {
  std::string id;                    // "step_1" upward
  std::string action;                // what the step does, in words
  std::optional<std::string> skill;  // absent for a pure reasoning step
  std::optional<std::string> tool;   // tool the skill drives
  Json input_spec = Json::object();  // payload entries for the skill
  std::string expected_output;
  std::string validation;
  std::string risk_note;
  std::optional<std::string> fallback_skill;
  std::vector<std::string> depends_on;  // ids of steps whose outputs this one consumes
  int retry_limit = 2;                  // most attempts, the first included
  bool stop_on_failure = true;
  bool rollback_on_failure = false;

  Json to_json() const;
  static PlanStep from_json(const Json& value);
  bool operator==(const PlanStep&) const = default;
};

// The plan for one mission.
struct ExecutionPlan {
  std::string objective;
  std::string task_type;
  RiskLevel risk_level = RiskLevel::LOW;
  std::vector<PlanStep> steps;  // at most max_plan_steps, in execution order
  std::vector<std::string> fallbacks;
  std::vector<std::string> completion_criteria;

  Json to_json() const;
  static ExecutionPlan from_json(const Json& value);
  bool operator==(const ExecutionPlan&) const = default;
};

// What happened to one step.
struct StepExecutionResult {
  std::string step_id;
  std::optional<std::string> skill;  // skill that finally ran (may be the fallback)
  std::optional<std::string> tool;
  CompletionState status = CompletionState::FAILED;
  Json output = nullptr;  // the skill's output
  std::vector<std::string> evidence;
  CompletionState validation_status = CompletionState::FAILED;
  std::vector<std::string> validation_notes;
  int attempts = 1;
  Json input_snapshot = Json::object();
  std::vector<std::string> trace;
  bool rolled_back = false;
  std::vector<std::string> rollback_notes;
  std::vector<std::string> agent_reviews;
  std::string error;
  // Produced while the step ran in dry-run mode. Written as `dry_run` only
  // when true, so other results keep their shape; absent reads as false.
  bool dry_run = false;
  // The model that answered a model step, "provider/model_id"; written as
  // `model` only when known.
  std::string model;

  Json to_json() const;
  static StepExecutionResult from_json(const Json& value);
  // Only a preview of the step: run in dry-run mode, or an output whose
  // `status` is "dry_run". Such a result never stands in for a real run.
  bool is_preview() const;
  bool operator==(const StepExecutionResult&) const = default;
};

// The status the step results add up to: needs_human_confirmation when any
// step waits for a person, else needs_retry when any waits for a retry,
// else, when any failed, partially_finished if another finished and failed
// if none did, else partially_finished when any is, else finished (also for
// no results: callers decide what an empty list means).
CompletionState merged_step_status(const std::vector<StepExecutionResult>& step_results);

// A council agent's verdict on a step or on the mission.
struct AgentReview {
  std::string agent;
  CompletionState status = CompletionState::FAILED;
  std::vector<std::string> notes;
  std::optional<double> confidence;

  Json to_json() const;
  static AgentReview from_json(const Json& value);
  bool operator==(const AgentReview&) const = default;
};

// The final answer of one mission.
struct OperatorResult {
  std::string objective;
  std::vector<std::string> approach_taken;
  std::string result;
  CompletionState validation_status = CompletionState::FAILED;
  std::vector<std::string> risks_or_limitations;
  std::string best_next_action;
  TaskIntent intent;
  ExecutionPlan plan;
  std::vector<StepExecutionResult> step_results;
  Json artifacts = Json::object();
  std::vector<std::string> mission_trace;
  std::string mission_id;
  std::string audit_log_path;
  std::optional<std::string> resumed_from_step;
  std::vector<AgentReview> agent_reviews;

  Json to_json() const;
  static OperatorResult from_json(const Json& value);
  bool operator==(const OperatorResult&) const = default;
};

}  // namespace kelvane::contracts

namespace kelvane {

template <>
struct EnumNames<contracts::IntentKind> {
  using K = contracts::IntentKind;
  static constexpr std::array<std::pair<K, std::string_view>, 11> entries{{
      {K::RESEARCH, "research"},
      {K::WRITING, "writing"},
      {K::TRANSFORMATION, "transformation"},
      {K::PUBLISHING, "publishing"},
      {K::AUTOMATION, "automation"},
      {K::ORCHESTRATION, "orchestration"},
      {K::DEBUGGING, "debugging"},
      {K::ANALYSIS, "analysis"},
      {K::CONTENT_GENERATION, "content_generation"},
      {K::STRUCTURED_OUTPUT, "structured_output"},
      {K::CONVERSATION, "conversation"},
  }};
};

template <>
struct EnumNames<contracts::ExecutionClass> {
  using K = contracts::ExecutionClass;
  static constexpr std::array<std::pair<K, std::string_view>, 7> entries{{
      {K::SIMPLE_REASONING, "simple_reasoning"},
      {K::SINGLE_SKILL, "single_skill"},
      {K::MULTI_SKILL_PIPELINE, "multi_skill_pipeline"},
      {K::RISKY_ACTION, "risky_action"},
      {K::REQUIRES_CONFIRMATION, "requires_confirmation"},
      {K::REQUIRES_VALIDATION, "requires_validation"},
      {K::REQUIRES_FALLBACK, "requires_fallback"},
  }};
};

template <>
struct EnumNames<contracts::RiskLevel> {
  using K = contracts::RiskLevel;
  static constexpr std::array<std::pair<K, std::string_view>, 3> entries{{
      {K::LOW, "low"},
      {K::MEDIUM, "medium"},
      {K::HIGH, "high"},
  }};
};

template <>
struct EnumNames<contracts::CompletionState> {
  using K = contracts::CompletionState;
  static constexpr std::array<std::pair<K, std::string_view>, 5> entries{{
      {K::FINISHED, "finished"},
      {K::PARTIALLY_FINISHED, "partially_finished"},
      {K::FAILED, "failed"},
      {K::NEEDS_RETRY, "needs_retry"},
      {K::NEEDS_HUMAN_CONFIRMATION, "needs_human_confirmation"},
  }};
};

}  // namespace kelvane
