#include "skills/skill_executor.h"

namespace kelvane::skills {

const SkillExecutor* executor_of(const contracts::SkillDefinition& skill) {
  return dynamic_cast<const SkillExecutor*>(skill.executor.get());
}

}  // namespace kelvane::skills
