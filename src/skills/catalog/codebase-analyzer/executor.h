// The codebase-analyzer skill: searches the workspace for the request's
// terms, reviews up to five files (hits first, then key files) and writes a
// grounded analysis citing them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Stateless; safe to call from several threads at once.
class CodebaseAnalyzerSkill final : public skills::SkillExecutor {
 public:
  // Status "completed" when at least one file was reviewed, else "partial";
  // with `summary`, `analysis_markdown`, `files_reviewed`, `evidence` and
  // `search_terms`. The workspace tools' errors pass through.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;

  // The first 8 distinct terms of request + objective (lower-cased runs of
  // [\w./\\-]+, stripped of dots, slashes and hyphens, at least 3
  // characters, none of the skill's stop words).
  static std::vector<std::string> search_terms(std::string_view request, std::string_view objective);
};

std::shared_ptr<const skills::SkillExecutor> make_codebase_analyzer_executor();

}  // namespace kelvane::skills::catalog
