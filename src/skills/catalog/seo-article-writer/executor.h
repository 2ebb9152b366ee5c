// The seo-article-writer skill: asks the model for a structured SEO article draft,
// grounded on the research-brief result when an earlier step made one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Stateless; safe to call from several threads at once.
class SeoArticleWriterSkill final : public skills::SkillExecutor {
 public:
  // Returns status "completed", article_markdown (the answer unchanged) and
  // publish_ready true. Throws InvalidArgument for a missing request or
  // objective; the model session's errors pass through.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_seo_article_writer_executor();

}  // namespace kelvane::skills::catalog
