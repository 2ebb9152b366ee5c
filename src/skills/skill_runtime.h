// SkillRuntime: runs one skill on one payload.
//
// A skill with an executor is called directly; a skill without one is
// prompt-only: its payload is sanitised with the context's firewall, a
// prompt is built from its SKILL.md text and the model session answers. In a
// dry run the runtime answers with a fixed preview instead, unless the skill
// has an executor and declares `dry_run_executor: true` (the executor then
// handles dry runs); a prompt-only skill never reaches a model in a dry run.
// Stateless; one runtime may be shared by any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_execution_context.h"

namespace kelvane::skills {

class SkillRuntime {
 public:
  // The skill's output (a map with `status` in practice). Catches nothing:
  // an executor's error or the session's error reaches the caller. A
  // prompt-only skill without a session in the context throws Error
  // "No model session is configured, so the prompt-only skill <name> cannot run.".
  Json execute(const contracts::SkillDefinition& skill, const Json& payload,
               const SkillExecutionContext& context) const;

  // {"status": "dry_run", "skill", "summary": "Dry run for <name>. No
  // irreversible action executed.", "payload_preview": a copy of payload}.
  static Json dry_run_preview(const contracts::SkillDefinition& skill, const Json& payload);

  // The model task type of a category: "research" for analysis and
  // research, "code" for debugging and engineering, "creative" for content,
  // writing and publishing, else "general" (category compared lower-cased).
  static std::string task_type_for_category(std::string_view category);

  // The prompt of a prompt-only skill for an already sanitised payload.
  static std::string build_prompt(const contracts::SkillDefinition& skill, const Json& sanitized_payload);
};

}  // namespace kelvane::skills
