/*
 * Checks that contract records survive the trip to JSON and back and that malformed ones are
 * refused. to_json writes fields in a fixed order, and from_json rebuilds the record, turning
 * strings into enum values and throwing InvalidArgument with a hint at the culprit. sample_result
 * supplies the filled record for the round trip and for one check of the written form. Comparison
 * relies on the records' own equality, so a field left out of that would go unnoticed.
 */
#include "contracts/brain_contracts.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace kelvane::contracts {
namespace {

// Builds a result with a plan, a step, a step result and reviews nested inside. A field that
// from_json lost would come back with its default and still compare equal if the sample held that
// default, so a new field is only covered once it gets a different value here.
OperatorResult sample_result() {
  OperatorResult r;
  r.objective = "save the summary";
  r.approach_taken = {"1. Resolve intent."};
  r.result = "done";
  r.validation_status = CompletionState::PARTIALLY_FINISHED;
  r.best_next_action = "Review it.";
  r.intent.raw_request = "save the summary";
  r.intent.objective = "save the summary";
  r.intent.primary_intent = IntentKind::PUBLISHING;
  r.intent.intents = {IntentKind::PUBLISHING};
  r.intent.execution_classes = {ExecutionClass::REQUIRES_VALIDATION, ExecutionClass::SINGLE_SKILL};
  r.intent.risk_level = RiskLevel::MEDIUM;
  r.plan.objective = "save the summary";
  r.plan.task_type = "creative";
  r.plan.risk_level = RiskLevel::HIGH;
  PlanStep step;
  step.id = "step_1";
  step.action = "Write notes.md";
  step.skill = "file-editor";
  step.input_spec = {{"target_path", "notes.md"}, {"edit_mode", "write"}};
  step.expected_output = "a diff";
  step.validation = "diff present";
  step.fallback_skill = "artifact-writer";
  // The plan holds no step_0: reading a record back has to keep such a reference and not reject
  // it.
  step.depends_on = {"step_0"};
  step.retry_limit = 1;
  step.rollback_on_failure = true;
  r.plan.steps = {step};
  r.plan.fallbacks = {"artifact-writer"};
  StepExecutionResult res;
  res.step_id = "step_1";
  res.skill = "file-editor";
  res.status = CompletionState::FINISHED;
  res.output = {{"status", "completed"}, {"changed", true}};
  res.validation_status = CompletionState::FINISHED;
  res.attempts = 2;
  res.rolled_back = true;
  res.rollback_notes = {"restored"};
  r.step_results = {res};
  r.artifacts = {{"report", "r.md"}};
  r.mission_id = "mission-0123456789ab";
  r.resumed_from_step = "step_1";
  // The second review has no notes and no confidence, so an empty list and a null make the trip
  // too. The field order test picks it by index, so the order of these two matters.
  r.agent_reviews = {AgentReview{"critic", CompletionState::FINISHED, {"ok"}, 0.8},
                     AgentReview{"research", CompletionState::FAILED, {}, std::nullopt}};
  return r;
}

TEST(BrainContracts, RecordsReadBackEqual) {
  const OperatorResult original = sample_result();
  const Json j = original.to_json();
  EXPECT_EQ(OperatorResult::from_json(j), original);
  // Through text too, as the audit log stores it.
  EXPECT_EQ(OperatorResult::from_json(Json::parse(json::dump_pretty(j))), original);
}

TEST(BrainContracts, JsonFormKeepsFieldOrderAndNulls) {
  StepExecutionResult r;
  r.step_id = "s";
  r.status = CompletionState::FINISHED;
  const Json j = r.to_json();
  std::vector<std::string> keys;
  // Walks the object in its stored order, which is insertion order. Sorted keys would put
  // agent_reviews first and fail the comparison.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected{"step_id",
                                          "skill",
                                          "tool",
                                          "status",
                                          "output",
                                          "evidence",
                                          "validation_status",
                                          "validation_notes",
                                          "attempts",
                                          "input_snapshot",
                                          "trace",
                                          "rolled_back",
                                          "rollback_notes",
                                          "agent_reviews",
                                          "error"};
  EXPECT_EQ(keys, expected);
  // Unset optional fields are written as null and not left out, so a reader finds the same keys
  // whether or not they were filled.
  EXPECT_TRUE(j["skill"].is_null());
  EXPECT_TRUE(j["output"].is_null());
  // Defaults of a result built from only its id and status.
  EXPECT_EQ(j["validation_status"], "failed");
  EXPECT_EQ(j["attempts"], 1);
  EXPECT_EQ(j["error"], "");
  EXPECT_EQ(json::dump_compact(sample_result().agent_reviews[1].to_json()),
            R"({"agent":"research","status":"failed","notes":[],"confidence":null})");
}

TEST(BrainContracts, ReaderRejectsUnknownEnumAndMissingFields) {
  struct Case {
    const char* name;
    Json value;
    // Text the error has to contain: the field name for a missing or mistyped field, the offending
    // value for a bad list entry, the type name when the input is no object at all.
    std::string must_mention;
  } cases[] = {
      {"unknown intent", Json{{"raw_request", "r"}, {"objective", "o"}, {"primary_intent", "dancing"}},
       "primary_intent"},
      {"unknown class",
       Json{
           {"raw_request", "r"}, {"objective", "o"}, {"primary_intent", "research"}, {"execution_classes", {"flying"}}},
       "flying"},
      {"missing objective", Json{{"raw_request", "r"}, {"primary_intent", "research"}}, "objective"},
      {"not an object", Json::array(), "TaskIntent"},
      {"wrong type", Json{{"raw_request", 3}, {"objective", "o"}, {"primary_intent", "research"}}, "raw_request"},
  };
  for (const auto& c : cases) {
    try {
      TaskIntent::from_json(c.value);
      // ADD_FAILURE records the problem and lets the loop go on to the remaining cases, where FAIL
      // would leave the test.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const InvalidArgument& e) {
      EXPECT_NE(std::string(e.what()).find(c.must_mention), std::string::npos) << c.name << ": " << e.what();
    }
  }
  try {
    // "done" is no completion state, though "finished" is. The message must give both the quoted
    // value and the field, since the value alone would not show where to look.
    StepExecutionResult::from_json(Json{{"step_id", "s"}, {"status", "done"}});
    ADD_FAILURE() << "unknown status accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("'done'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("status"), std::string::npos) << e.what();
  }
}

TEST(BrainContracts, UnknownKeysAreIgnored) {
  // notes and confidence are absent here and fall back to defaults, unlike the objective of a
  // TaskIntent, whose absence is an error. Tolerating extra keys lets a record with added fields
  // still be read.
  const Json j{{"agent", "critic"}, {"status", "needs_retry"}, {"extra", 1}};
  const AgentReview r = AgentReview::from_json(j);
  EXPECT_EQ(r.status, CompletionState::NEEDS_RETRY);
  EXPECT_FALSE(r.confidence.has_value());
}

TEST(BrainContracts, EnumStringsAreFixed) {
  // These strings end up in stored records and parse refuses unknown ones, so changing a spelling
  // would make existing records unreadable.
  EXPECT_EQ(to_string(IntentKind::CONTENT_GENERATION), "content_generation");
  EXPECT_EQ(to_string(ExecutionClass::MULTI_SKILL_PIPELINE), "multi_skill_pipeline");
  EXPECT_EQ(to_string(CompletionState::NEEDS_HUMAN_CONFIRMATION), "needs_human_confirmation");
  EXPECT_EQ(parse<RiskLevel>("medium", "risk"), RiskLevel::MEDIUM);
  // Matching is exact, so a capital letter is enough to be refused.
  EXPECT_THROW(parse<RiskLevel>("Medium", "risk"), InvalidArgument);
}

}  // namespace
}  // namespace kelvane::contracts
