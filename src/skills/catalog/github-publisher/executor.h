// The github-publisher skill: commits the mission's content to one file of a GitHub
// repository, or in a dry run reports what it would publish without
// looking up a credential or sending anything.
#pragma once

#include <memory>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Stateless; safe to call from several threads at once.
class GitHubPublisherSkill final : public skills::SkillExecutor {
 public:
  // Content: the payload's `content`, else the earliest grounded prior
  // result. Dry run: status "dry_run" with the target shown as given (or its
  // defaults). Otherwise the GitHub publish result. Throws InvalidArgument
  // "github-publisher requires content or grounded prior results." and
  // passes the publisher's errors through.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_github_publisher_executor();

}  // namespace kelvane::skills::catalog
