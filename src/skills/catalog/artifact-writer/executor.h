// The artifact-writer skill: gathers the objective and the earlier steps'
// results into one markdown report under the artifact root, never
// overwriting an existing report.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Stateless; safe to call from several threads at once.
class ArtifactWriterSkill final : public skills::SkillExecutor {
 public:
  // Status "completed" with `artifact_path`, `bytes_written` and
  // `artifact_preview`. Throws AlreadyExists "Unable to allocate a unique
  // artifact filename." when 99 names are taken.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;

  // The report name's stem: the objective lower-cased, runs other than
  // a-z and 0-9 as one hyphen, hyphens stripped; "artifact-" + 8 hex digits
  // of its SHA-1 when nothing is left; at most 80 characters.
  static std::string slug(std::string_view objective);
};

std::shared_ptr<const skills::SkillExecutor> make_artifact_writer_executor();

}  // namespace kelvane::skills::catalog
