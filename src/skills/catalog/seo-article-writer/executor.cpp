#include "skills/catalog/seo-article-writer/executor.h"

#include "safety/injection_firewall.h"
#include "skills/catalog/content_skill.h"
#include "skills/skill_execution_context.h"

namespace kelvane::skills::catalog {
namespace {

// The research-brief result as prompt text: its brief when it carries one,
// else the whole value in JSON form.
std::string source_context(const Json& payload, const SkillExecutionContext& context) {
  if (!payload.is_object() || !payload.contains("prior_results")) return {};
  const Json& prior = payload["prior_results"];
  if (!prior.is_object() || !prior.contains("research-brief")) return {};
  // A copy, so that sanitizing leaves the caller's payload untouched.
  Json brief = prior["research-brief"];
  if (brief.is_null()) return {};
  // Must come before the returns below, so that each form of the brief reaches the prompt in its
  // sanitized state.
  if (context.sanitizer != nullptr) brief = context.sanitizer->sanitize_value(brief, "prior_results.research-brief");
  if (brief.is_string()) return brief.get<std::string>();
  if (brief.is_object() && brief.contains("brief_markdown") && brief["brief_markdown"].is_string()) {
    return brief["brief_markdown"].get<std::string>();
  }
  // Compact JSON on one line. The replace handler swaps invalid UTF-8 for U+FFFD, where the
  // default handler would throw.
  return brief.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json SeoArticleWriterSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const ContentInputs in = read_content_inputs("seo-article-writer", payload, context);
  const std::string answer = ask_for_content(
      "seo-article-writer",
      {"Write a structured SEO article draft.", "Objective: " + in.objective, "User request: " + in.request,
       "Source context: " + source_context(payload, context), "Memory context: " + in.memory, "",
       "Return markdown with: Title, Hook, Main Sections, Conversion Section, Conclusion."},
      "creative", context);
  Json out = Json::object();
  out["status"] = "completed";
  out["article_markdown"] = answer;
  // Set for every answer; it is not a judgement of the draft.
  out["publish_ready"] = true;
  return out;
}

std::shared_ptr<const skills::SkillExecutor> make_seo_article_writer_executor() {
  return std::make_shared<const SeoArticleWriterSkill>();
}

}  // namespace kelvane::skills::catalog
