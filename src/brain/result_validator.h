// ResultValidator: grades one skill output after every attempt of a step
// (evidence rules keyed by the fields a skill returns, then the skill's
// output schema, then two coarse text tests), and grades a whole mission
// from its step statuses. Stateless; one instance serves any number of
// threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "contracts/skill_records.h"

namespace kelvane::brain {

// The validator's verdict.
struct ValidationResult {
  contracts::CompletionState status = contracts::CompletionState::FINISHED;
  std::vector<std::string> notes;

  Json to_json() const;
  bool operator==(const ValidationResult&) const = default;
};

class ResultValidator {
 public:
  // Grades `output` of `skill` (null when the step ran no skill). The first
  // rule that fires decides. `expected_output` is the step's text,
  // `request` is accepted and not consulted, `workspace_root` resolves
  // relative edited paths (the working directory when absent). Never throws
  // for any output value.
  ValidationResult validate_step(const contracts::SkillDefinition* skill, const Json& output,
                                 std::string_view expected_output, std::string_view request,
                                 const std::optional<std::filesystem::path>& workspace_root) const;

  // Grades the answer of a reasoning-only step: the text rules of
  // validate_step, except that an answer that is not blank is never too
  // short. Never throws.
  ValidationResult validate_answer(const std::string& answer, std::string_view expected_output) const;

  // The mission grade from the step results that exist; `plan` is accepted
  // and not consulted.
  contracts::CompletionState evaluate_plan(const contracts::ExecutionPlan& plan,
                                           const std::vector<contracts::StepExecutionResult>& step_results) const;

  // The error lines of `value` against a small JSON Schema subset (type
  // object/array/string/number/boolean, required, properties, items, enum),
  // starting at path "$", in the order they are found.
  static std::vector<std::string> schema_errors(const Json& schema, const Json& value);

  // The output rendered as text (texts as themselves, anything else as
  // compact JSON), trimmed and lower-cased.
  static std::string text_view(const Json& output);

 private:
  // The two text tests and the final verdict over a text view.
  static ValidationResult text_rules(const std::string& view, std::string_view expected_output, bool short_is_complete);
};

}  // namespace kelvane::brain
