#include "skills/catalog/publisher_content.h"

#include "common/text.h"
#include "skills/catalog/workspace_skill_text.h"

namespace kelvane::skills::catalog {

std::string trimmed_payload_text(const Json& payload, const char* key) {
  return std::string(text::trim(payload_text(payload, key)));
}

std::string publish_content(const Json& payload) {
  if (!payload.is_object()) return {};
  if (const auto it = payload.find("content"); it != payload.end() && it->is_string()) {
    const std::string_view given = text::trim(it->get_ref<const std::string&>());
    if (!given.empty()) return std::string(given);
  }
  const auto prior = payload.find("prior_results");
  if (prior == payload.end()) return {};
  // Prior results arrive keyed by skill name in execution order, or as a list.
  for (const auto& result : *prior) {
    if (!result.is_object()) continue;
    // Key order ranks only within one result: a first result holding just `summary` wins over a
    // second one holding `brief_markdown`.
    for (const char* key : PRIOR_CONTENT_KEYS) {
      const auto it = result.find(key);
      if (it == result.end() || !it->is_string()) continue;
      const std::string_view found = text::trim(it->get_ref<const std::string&>());
      if (!found.empty()) return std::string(found);
    }
  }
  return {};
}

bool is_resend(const Json& payload) {
  if (!payload.is_object()) return false;
  const auto it = payload.find(kResendPayloadKey);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace kelvane::skills::catalog
