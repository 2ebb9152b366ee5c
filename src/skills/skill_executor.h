// SkillExecutor: a skill's own code entry point, the attachment a loaded
// SkillDefinition carries as its `executor`. Implementations are immutable
// and may be called from several threads at once.
#pragma once

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_execution_context.h"

namespace kelvane::skills {

class SkillExecutor : public contracts::SkillAttachment {
 public:
  // Runs the skill on `payload`; returns its output (a map with at least
  // `status` as a rule). Throws an Error whose message says what is wrong.
  virtual Json execute(const Json& payload, const SkillExecutionContext& context) const = 0;
};

// The code `skill` carries; null for a prompt-only skill.
const SkillExecutor* executor_of(const contracts::SkillDefinition& skill);

}  // namespace kelvane::skills
