/*
 * Checks and filters a content skill's inputs, and sends its finished prompt to the model session.
 * The two functions share no state: the calling skill builds the prompt lines between them. Since
 * ask_for_content does no filtering, those lines should be built from the returned ContentInputs,
 * not from the raw payload.
 */
#include "skills/catalog/content_skill.h"

#include "common/errors.h"
#include "common/text.h"
#include "safety/injection_firewall.h"
#include "skills/catalog/workspace_skill_text.h"
#include "skills/skill_execution_context.h"

namespace kelvane::skills::catalog {

ContentInputs read_content_inputs(std::string_view skill, const Json& payload, const SkillExecutionContext& context) {
  ContentInputs inputs;
  inputs.objective = payload_text(payload, "objective");
  inputs.request = payload_text(payload, "request");
  inputs.memory = payload_text(payload, "memory_context");
  // The request is checked first, so its error is the one raised when both are blank. A blank
  // memory context is accepted.
  if (text::trim(inputs.request).empty()) throw InvalidArgument(std::string(skill) + " requires a request.");
  if (text::trim(inputs.objective).empty()) throw InvalidArgument(std::string(skill) + " requires an objective.");
  if (context.sanitizer != nullptr) {
    inputs.request = context.sanitizer->sanitize_text(inputs.request, "user_request");
    inputs.memory = context.sanitizer->sanitize_text(inputs.memory, "memory_context");
  }
  return inputs;
}

std::string ask_for_content(std::string_view skill, const std::vector<std::string>& lines, const std::string& task_type,
                            const SkillExecutionContext& context) {
  if (context.session == nullptr) {
    throw Error("No model session is configured, so the " + std::string(skill) + " skill cannot run.");
  }
  return context.session->ask(join(lines, "\n"), task_type, 2048, 0.7, /*remember=*/false);
}

}  // namespace kelvane::skills::catalog
