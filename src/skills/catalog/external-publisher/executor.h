// The external-publisher skill: sends the mission's content to the webhook address the
// user named, or in a dry run reports what it would send.
#pragma once

#include <memory>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Stateless; safe to call from several threads at once.
class ExternalPublisherSkill final : public skills::SkillExecutor {
 public:
  // Throws InvalidArgument "external-publisher requires an explicit target
  // URL." or "external-publisher requires content or grounded prior
  // results."; dry run: status "dry_run" and nothing sent; otherwise the
  // webhook publish result, the publisher's errors passed through.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_external_publisher_executor();

}  // namespace kelvane::skills::catalog
