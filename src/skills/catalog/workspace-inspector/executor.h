// The workspace-inspector skill: the workspace summary as text, with the
// tree, the key files and the first ten of them as reviewed files.
#pragma once

#include <memory>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Stateless; safe to call from several threads at once.
class WorkspaceInspectorSkill final : public skills::SkillExecutor {
 public:
  // Status "completed" with `summary`, `workspace_summary` (five text
  // lines), `tree`, `key_files`, `files_reviewed` and `evidence`.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_workspace_inspector_executor();

}  // namespace kelvane::skills::catalog
