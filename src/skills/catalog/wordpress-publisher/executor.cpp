#include "skills/catalog/wordpress-publisher/executor.h"

#include "common/errors.h"
#include "skills/catalog/publisher_content.h"
#include "skills/catalog/publisher_settings.h"
#include "skills/skill_execution_context.h"
#include "tools/wordpress_publisher.h"

namespace kelvane::skills::catalog {

Json WordPressPublisherSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const std::string content = publish_content(payload);
  if (content.empty()) throw InvalidArgument("wordpress-publisher requires content or grounded prior results.");
  const tools::WordPressOptions options = wordpress_options(payload);

  if (context.dry_run) {
    const std::string site = options.site_url.empty() ? "resolved-from-env-or-soul" : options.site_url;
    const std::string type = options.resource_type.empty() ? "posts" : options.resource_type;
    Json out = Json::object();
    out["status"] = "dry_run";
    out["site_url"] = site;
    out["resource_type"] = type;
    out["resource_id"] = options.resource_id;
    out["resource_status"] = options.status.empty() ? "publish" : options.status;
    out["response_status"] = 200;
    out["published_bytes"] = content.size();
    out["summary"] = "Dry-run only. Planned WordPress publish was validated but not sent.";
    out["evidence"] = Json::array({"site:" + site, "type:" + type, "bytes:" + std::to_string(content.size())});
    return out;
  }
  const tools::WordPressPublisher publisher(context.settings);
  return publisher.publish(trimmed_payload_text(payload, "objective"), content, options);
}

std::shared_ptr<const skills::SkillExecutor> make_wordpress_publisher_executor() {
  return std::make_shared<const WordPressPublisherSkill>();
}

}  // namespace kelvane::skills::catalog
