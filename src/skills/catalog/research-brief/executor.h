// The research-brief skill: asks the model for a markdown research brief (findings,
// assumptions, open questions, recommended next step).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Stateless; safe to call from several threads at once.
class ResearchBriefSkill final : public skills::SkillExecutor {
 public:
  // Returns status "completed", brief_markdown (the answer unchanged) and
  // the two standing key_questions. Throws InvalidArgument for a missing
  // request or objective; the model session's errors pass through.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_research_brief_executor();

}  // namespace kelvane::skills::catalog
