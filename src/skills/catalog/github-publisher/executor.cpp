#include "skills/catalog/github-publisher/executor.h"

#include "common/errors.h"
#include "skills/catalog/publisher_content.h"
#include "skills/skill_execution_context.h"
#include "tools/github_publisher.h"

namespace kelvane::skills::catalog {

Json GitHubPublisherSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const std::string content = publish_content(payload);
  if (content.empty()) throw InvalidArgument("github-publisher requires content or grounded prior results.");
  const std::string target_repo = trimmed_payload_text(payload, "target_repo");
  const std::string repo_path = trimmed_payload_text(payload, "repo_path");
  const std::string branch = trimmed_payload_text(payload, "branch");
  const std::string commit_message = trimmed_payload_text(payload, "commit_message");
  const std::string api_base = trimmed_payload_text(payload, "api_base");

  if (context.dry_run) {
    const std::string repository = target_repo.empty() ? "resolved-from-env-or-soul" : target_repo;
    const std::string path = repo_path.empty() ? "missions/kelvane-mission.md" : repo_path;
    Json out = Json::object();
    out["status"] = "dry_run";
    out["repository"] = repository;
    out["repo_path"] = path;
    out["branch"] = branch.empty() ? "main" : branch;
    out["response_status"] = 200;
    out["published_bytes"] = content.size();
    out["summary"] = "Dry-run only. Planned GitHub publish was validated but not sent.";
    out["evidence"] = Json::array({"repo:" + repository, "path:" + path, "bytes:" + std::to_string(content.size())});
    return out;
  }
  const tools::GitHubPublisher publisher(context.settings);
  return publisher.publish(trimmed_payload_text(payload, "objective"), content, target_repo, repo_path, branch,
                           commit_message, api_base, is_resend(payload));
}

std::shared_ptr<const skills::SkillExecutor> make_github_publisher_executor() {
  return std::make_shared<const GitHubPublisherSkill>();
}

}  // namespace kelvane::skills::catalog
