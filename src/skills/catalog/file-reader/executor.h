// The file-reader skill: finds the files a request (and earlier steps'
// `files_reviewed`) names and returns grounded excerpts of up to four.
#pragma once

#include <memory>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Stateless; safe to call from several threads at once.
class FileReaderSkill final : public skills::SkillExecutor {
 public:
  // Status "completed" with `summary`, `file_excerpt_markdown`,
  // `files_reviewed` and `evidence`. Candidates that cannot be read
  // (outside the workspace, missing, a directory) are dropped silently;
  // with none left throws InvalidArgument "No readable workspace file could
  // be resolved from the request.".
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_file_reader_executor();

}  // namespace kelvane::skills::catalog
