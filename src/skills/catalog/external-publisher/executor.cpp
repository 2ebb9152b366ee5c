#include "skills/catalog/external-publisher/executor.h"

#include <algorithm>
#include <cctype>

#include "common/crypto.h"
#include "common/errors.h"
#include "skills/catalog/publisher_content.h"
#include "skills/skill_execution_context.h"
#include "tools/webhook_publisher.h"

namespace kelvane::skills::catalog {

Json ExternalPublisherSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const std::string url = trimmed_payload_text(payload, "target_url");
  if (url.empty()) throw InvalidArgument("external-publisher requires an explicit target URL.");
  const std::string content = publish_content(payload);
  if (content.empty()) throw InvalidArgument("external-publisher requires content or grounded prior results.");
  std::string method = trimmed_payload_text(payload, "method");
  if (method.empty()) method = "POST";

  if (context.dry_run) {
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    Json out = Json::object();
    out["status"] = "dry_run";
    out["target_url"] = url;
    out["http_method"] = method;
    out["published_bytes"] = content.size();
    out["summary"] = "Dry-run only. Planned external publish to " + url + ".";
    out["evidence"] = Json::array({"url:" + url, "bytes:" + std::to_string(content.size())});
    return out;
  }
  // The same key on every send of this step (retries, resumes, approved
  // re-sends), so the receiver can tell a repeat from a new delivery.
  Json action = Json::object();
  action["mission_id"] = context.state.is_object() ? context.state.value("mission_id", Json("")) : Json("");
  action["step_id"] = payload.value("step_id", Json(""));
  action["target_url"] = url;
  action["method"] = method;
  action["content"] = content;
  const std::string key = crypto::sha1_hex(json::dump_sorted(action)).substr(0, 16);
  const tools::ExternalPublisher publisher(context.settings);
  return publisher.publish(url, content, trimmed_payload_text(payload, "objective"), method, std::nullopt, key);
}

std::shared_ptr<const skills::SkillExecutor> make_external_publisher_executor() {
  return std::make_shared<const ExternalPublisherSkill>();
}

}  // namespace kelvane::skills::catalog
