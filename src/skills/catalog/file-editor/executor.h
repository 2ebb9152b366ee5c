// The file-editor skill: one guarded text edit of a workspace file, with
// its unified diff and, for a real edit, the rollback record.
#pragma once

#include <memory>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Stateless; safe to call from several threads at once.
class FileEditorSkill final : public skills::SkillExecutor {
 public:
  // Target path, mode and texts come from the payload or the request. In a
  // dry run: status "dry_run", the preview, nothing written, no rollback.
  // Otherwise: status "completed", the applied edit and its `rollback`.
  // Throws InvalidArgument "file-editor requires an explicit target path.",
  // "file-editor could not infer an edit mode.", "Replace mode requires
  // explicit find_text and replace_text." or "file-editor requires explicit
  // content for this edit."; the workspace tools' errors pass through.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_file_editor_executor();

}  // namespace kelvane::skills::catalog
