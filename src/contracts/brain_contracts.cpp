/*
 * Converts the records of a task's life to JSON and back: the intent, the plan with its steps, the
 * step results, the agent reviews and the final result that nests them all. Each to_json and its
 * from_json must use the same key names, because the strings are written out separately on both
 * sides. Reading goes through a RecordReader made with the record's name, and nested records are
 * read by their own from_json. merged_step_status stands apart and reduces a list of step results
 * to one state.
 */
#include "contracts/brain_contracts.h"

#include <algorithm>

#include "common/json_reader.h"

namespace kelvane::contracts {
namespace {

// Enums are stored by name, through to_string, so a renamed value changes what is written, while a
// reordered enum does not.
template <typename E>
Json enum_list_json(const std::vector<E>& values) {
  Json out = Json::array();
  for (E v : values) out.push_back(std::string(to_string(v)));
  return out;
}

// An unset value is written as null rather than left out, so the key is present either way and an
// empty string stays distinct from no value.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

template <typename R>
Json records_json(const std::vector<R>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

// A key that is not found gives an empty list, but a value of another type is reported through the
// reader under that key. The elements keep their order, which matters for plan steps and their
// results.
template <typename R>
std::vector<R> records_from(const json::RecordReader& reader, std::string_view key) {
  std::vector<R> out;
  const Json* list = reader.find(key);
  if (list == nullptr) return out;
  if (!list->is_array()) reader.fail(key, "must be a list.");
  for (const auto& item : *list) out.push_back(R::from_json(item));
  return out;
}

}  // namespace

Json TaskIntent::to_json() const {
  Json j = Json::object();
  j["raw_request"] = raw_request;
  j["objective"] = objective;
  j["primary_intent"] = std::string(to_string(primary_intent));
  j["intents"] = enum_list_json(intents);
  j["task_type"] = task_type;
  j["hidden_intent"] = hidden_intent;
  j["requested_output"] = requested_output;
  j["execution_classes"] = enum_list_json(execution_classes);
  j["risk_level"] = std::string(to_string(risk_level));
  j["notes"] = notes;
  return j;
}

// The calls ending in _or carry the fallback for their field, here "general", an empty hidden
// intent, "clean final response" and LOW. A new field needs a line here and in to_json, and a
// fallback if records written before it are still to be read.
TaskIntent TaskIntent::from_json(const Json& value) {
  const json::RecordReader r(value, "TaskIntent");
  TaskIntent t;
  t.raw_request = r.text("raw_request");
  t.objective = r.text("objective");
  t.primary_intent = r.enumeration<IntentKind>("primary_intent");
  t.intents = r.enumeration_list<IntentKind>("intents");
  t.task_type = r.text_or("task_type", "general");
  t.hidden_intent = r.text_or("hidden_intent", "");
  t.requested_output = r.text_or("requested_output", "clean final response");
  t.execution_classes = r.enumeration_list<ExecutionClass>("execution_classes");
  t.risk_level = r.enumeration_or<RiskLevel>("risk_level", RiskLevel::LOW);
  t.notes = r.text_list("notes");
  return t;
}

Json PlanStep::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["action"] = action;
  j["skill"] = optional_json(skill);
  j["tool"] = optional_json(tool);
  j["input_spec"] = input_spec;
  j["expected_output"] = expected_output;
  j["validation"] = validation;
  j["risk_note"] = risk_note;
  j["fallback_skill"] = optional_json(fallback_skill);
  j["depends_on"] = depends_on;
  j["retry_limit"] = retry_limit;
  j["stop_on_failure"] = stop_on_failure;
  j["rollback_on_failure"] = rollback_on_failure;
  return j;
}

PlanStep PlanStep::from_json(const Json& value) {
  const json::RecordReader r(value, "PlanStep");
  PlanStep s;
  s.id = r.text("id");
  s.action = r.text("action");
  s.skill = r.optional_text("skill");
  s.tool = r.optional_text("tool");
  s.input_spec = r.object_or_empty("input_spec");
  s.expected_output = r.text("expected_output");
  s.validation = r.text("validation");
  s.risk_note = r.text_or("risk_note", "");
  s.fallback_skill = r.optional_text("fallback_skill");
  s.depends_on = r.text_list("depends_on");
  // The fallbacks describe a cautious ordinary step: a retry limit of 2, stopping on failure and
  // no rollback. Changing one changes the meaning of stored plans that lack the key.
  s.retry_limit = static_cast<int>(r.integer_or("retry_limit", 2));
  s.stop_on_failure = r.boolean_or("stop_on_failure", true);
  s.rollback_on_failure = r.boolean_or("rollback_on_failure", false);
  return s;
}

Json ExecutionPlan::to_json() const {
  Json j = Json::object();
  j["objective"] = objective;
  j["task_type"] = task_type;
  j["risk_level"] = std::string(to_string(risk_level));
  j["steps"] = records_json(steps);
  j["fallbacks"] = fallbacks;
  j["completion_criteria"] = completion_criteria;
  return j;
}

ExecutionPlan ExecutionPlan::from_json(const Json& value) {
  const json::RecordReader r(value, "ExecutionPlan");
  ExecutionPlan p;
  p.objective = r.text("objective");
  p.task_type = r.text("task_type");
  // Read without a fallback, unlike the risk level of TaskIntent, which falls back to LOW.
  p.risk_level = r.enumeration<RiskLevel>("risk_level");
  p.steps = records_from<PlanStep>(r, "steps");
  p.fallbacks = r.text_list("fallbacks");
  p.completion_criteria = r.text_list("completion_criteria");
  return p;
}

Json StepExecutionResult::to_json() const {
  Json j = Json::object();
  j["step_id"] = step_id;
  j["skill"] = optional_json(skill);
  j["tool"] = optional_json(tool);
  j["status"] = std::string(to_string(status));
  j["output"] = output;
  j["evidence"] = evidence;
  j["validation_status"] = std::string(to_string(validation_status));
  j["validation_notes"] = validation_notes;
  j["attempts"] = attempts;
  j["input_snapshot"] = input_snapshot;
  j["trace"] = trace;
  j["rolled_back"] = rolled_back;
  j["rollback_notes"] = rollback_notes;
  j["agent_reviews"] = agent_reviews;
  j["error"] = error;
  // These two keys are written only when set. from_json falls back to false and to an empty text,
  // so leaving them out loses nothing on the way back.
  if (dry_run) j["dry_run"] = true;
  if (!model.empty()) j["model"] = model;
  return j;
}

// A step counts as a preview by its own flag or by what its output says: an object such as
// {"status": "dry_run"} is enough even with dry_run false. The output may be any JSON value, null
// included, so its type is checked before the lookup, and the status must be a string to be
// compared.
bool StepExecutionResult::is_preview() const {
  if (dry_run) return true;
  if (!output.is_object()) return false;
  const auto status_it = output.find("status");
  return status_it != output.end() && status_it->is_string() && *status_it == "dry_run";
}

StepExecutionResult StepExecutionResult::from_json(const Json& value) {
  const json::RecordReader r(value, "StepExecutionResult");
  StepExecutionResult s;
  s.step_id = r.text("step_id");
  s.skill = r.optional_text("skill");
  s.tool = r.optional_text("tool");
  s.status = r.enumeration<CompletionState>("status");
  s.output = r.value_or("output", nullptr);
  s.evidence = r.text_list("evidence");
  // Falls back to FAILED, so a result stored without a validation status does not pass for a
  // validated one.
  s.validation_status = r.enumeration_or<CompletionState>("validation_status", CompletionState::FAILED);
  s.validation_notes = r.text_list("validation_notes");
  s.attempts = static_cast<int>(r.integer_or("attempts", 1));
  s.input_snapshot = r.object_or_empty("input_snapshot");
  s.trace = r.text_list("trace");
  s.rolled_back = r.boolean_or("rolled_back", false);
  s.rollback_notes = r.text_list("rollback_notes");
  // Plain text lines here, while the agent_reviews of OperatorResult are full AgentReview records
  // under the same key name.
  s.agent_reviews = r.text_list("agent_reviews");
  s.error = r.text_or("error", "");
  s.dry_run = r.boolean_or("dry_run", false);
  s.model = r.text_or("model", "");
  return s;
}

Json AgentReview::to_json() const {
  Json j = Json::object();
  j["agent"] = agent;
  j["status"] = std::string(to_string(status));
  j["notes"] = notes;
  // Null means that no confidence was given, which is not the same as a confidence of 0.
  j["confidence"] = confidence ? Json(*confidence) : Json(nullptr);
  return j;
}

AgentReview AgentReview::from_json(const Json& value) {
  const json::RecordReader r(value, "AgentReview");
  AgentReview a;
  a.agent = r.text("agent");
  a.status = r.enumeration<CompletionState>("status");
  a.notes = r.text_list("notes");
  a.confidence = r.optional_number("confidence");
  return a;
}

Json OperatorResult::to_json() const {
  Json j = Json::object();
  j["objective"] = objective;
  j["approach_taken"] = approach_taken;
  j["result"] = result;
  j["validation_status"] = std::string(to_string(validation_status));
  j["risks_or_limitations"] = risks_or_limitations;
  j["best_next_action"] = best_next_action;
  // The intent and the plan are embedded whole, so the stored result can be read back without any
  // other record.
  j["intent"] = intent.to_json();
  j["plan"] = plan.to_json();
  j["step_results"] = records_json(step_results);
  j["artifacts"] = artifacts;
  j["mission_trace"] = mission_trace;
  j["mission_id"] = mission_id;
  j["audit_log_path"] = audit_log_path;
  j["resumed_from_step"] = optional_json(resumed_from_step);
  j["agent_reviews"] = records_json(agent_reviews);
  return j;
}

OperatorResult OperatorResult::from_json(const Json& value) {
  const json::RecordReader r(value, "OperatorResult");
  OperatorResult o;
  o.objective = r.text("objective");
  o.approach_taken = r.text_list("approach_taken");
  o.result = r.text("result");
  o.validation_status = r.enumeration<CompletionState>("validation_status");
  o.risks_or_limitations = r.text_list("risks_or_limitations");
  o.best_next_action = r.text("best_next_action");
  // Intent and plan are fetched with require and have no fallback here, whereas the two record
  // lists below come back empty when their key is not found.
  o.intent = TaskIntent::from_json(r.require("intent"));
  o.plan = ExecutionPlan::from_json(r.require("plan"));
  o.step_results = records_from<StepExecutionResult>(r, "step_results");
  o.artifacts = r.object_or_empty("artifacts");
  o.mission_trace = r.text_list("mission_trace");
  o.mission_id = r.text_or("mission_id", "");
  o.audit_log_path = r.text_or("audit_log_path", "");
  o.resumed_from_step = r.optional_text("resumed_from_step");
  o.agent_reviews = records_from<AgentReview>(r, "agent_reviews");
  return o;
}

// The order of the tests is the precedence: one step waiting for a human outweighs everything
// else, then a pending retry, then failure. FINISHED with FAILED gives PARTIALLY_FINISHED, but
// FAILED with PARTIALLY_FINISHED and no FINISHED step gives FAILED.
CompletionState merged_step_status(const std::vector<StepExecutionResult>& step_results) {
  const auto any = [&](CompletionState status) {
    return std::any_of(step_results.begin(), step_results.end(),
                       [&](const StepExecutionResult& result) { return result.status == status; });
  };
  if (any(CompletionState::NEEDS_HUMAN_CONFIRMATION)) return CompletionState::NEEDS_HUMAN_CONFIRMATION;
  if (any(CompletionState::NEEDS_RETRY)) return CompletionState::NEEDS_RETRY;
  if (any(CompletionState::FAILED)) {
    return any(CompletionState::FINISHED) ? CompletionState::PARTIALLY_FINISHED : CompletionState::FAILED;
  }
  if (any(CompletionState::PARTIALLY_FINISHED)) return CompletionState::PARTIALLY_FINISHED;
  // Also reached with an empty list, so a run without any step results counts as finished.
  return CompletionState::FINISHED;
}

}  // namespace kelvane::contracts
