// The wordpress-publisher skill: creates or updates a WordPress post or page with the
// mission's content, or in a dry run reports what it would publish without
// looking up a credential or sending anything.
#pragma once

#include <memory>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Stateless; safe to call from several threads at once.
class WordPressPublisherSkill final : public skills::SkillExecutor {
 public:
  // Content as for every publisher skill. Dry run: status "dry_run" with
  // the target shown as given (or its defaults). Otherwise the WordPress
  // publish result. Throws InvalidArgument "wordpress-publisher requires
  // content or grounded prior results." and passes the publisher's errors
  // through.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_wordpress_publisher_executor();

}  // namespace kelvane::skills::catalog
