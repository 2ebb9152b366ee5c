#include "skills/catalog/publisher_settings.h"

#include "common/errors.h"
#include "skills/catalog/publisher_content.h"
#include "tools/github_publisher.h"

namespace kelvane::skills::catalog {

bool is_publisher_skill(std::string_view skill) {
  return skill == "github-publisher" || skill == "wordpress-publisher" || skill == "external-publisher";
}

tools::WordPressOptions wordpress_options(const Json& payload) {
  tools::WordPressOptions options;
  options.site_url = trimmed_payload_text(payload, "site_url");
  options.title = trimmed_payload_text(payload, "title");
  options.slug = trimmed_payload_text(payload, "slug");
  options.status = trimmed_payload_text(payload, "status");
  options.resource_type = trimmed_payload_text(payload, "resource_type");
  options.resource_id = trimmed_payload_text(payload, "resource_id");
  return options;
}

namespace {

tools::GitHubTarget github_target(const Json& payload, const contracts::OperatorSettings& settings) {
  return tools::GitHubPublisher(settings).resolve_target(
      trimmed_payload_text(payload, "objective"), trimmed_payload_text(payload, "target_repo"),
      trimmed_payload_text(payload, "repo_path"), trimmed_payload_text(payload, "branch"),
      trimmed_payload_text(payload, "api_base"));
}

}  // namespace

void check_publisher_settings(std::string_view skill, const Json& payload,
                              const contracts::OperatorSettings& settings) {
  const std::string objective = trimmed_payload_text(payload, "objective");
  if (skill == "github-publisher") {
    tools::GitHubPublisher(settings).check_settings(
        objective, trimmed_payload_text(payload, "target_repo"), trimmed_payload_text(payload, "repo_path"),
        trimmed_payload_text(payload, "branch"), trimmed_payload_text(payload, "api_base"));
  } else if (skill == "wordpress-publisher") {
    tools::WordPressPublisher(settings).check_settings(objective, wordpress_options(payload));
  } else if (skill == "external-publisher" && trimmed_payload_text(payload, "target_url").empty()) {
    throw InvalidArgument("external-publisher requires an explicit target URL.");
  }
}

std::string publisher_target(std::string_view skill, const Json& payload, const contracts::OperatorSettings& settings) {
  try {
    if (skill == "github-publisher") return tools::github_contents_url(github_target(payload, settings));
    if (skill == "wordpress-publisher") {
      return tools::WordPressPublisher(settings).request_url(trimmed_payload_text(payload, "objective"),
                                                             wordpress_options(payload));
    }
  } catch (const Error&) {
    // Settings that cannot give the address: the step fails with them when it runs.
  }
  for (const char* key : {"target_url", "site_url", "target_repo"}) {
    if (std::string given = trimmed_payload_text(payload, key); !given.empty()) return given;
  }
  return std::string(skill);
}

}  // namespace kelvane::skills::catalog
