#include "skills/skill_runtime.h"

#include "common/errors.h"
#include "common/text.h"
#include "contracts/language_model.h"
#include "safety/injection_firewall.h"
#include "skills/skill_executor.h"

namespace kelvane::skills {
namespace {

// The separator goes only between items: "a" and "b" with "; " give "a; b", and an empty list
// gives "", which leaves its prompt label with nothing after it.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Without a firewall the payload comes back unchanged. An object is handled one top-level member
// at a time, so the label handed to the firewall names the member, such as "skill_payload.url"; an
// array or scalar goes through whole.
Json sanitized(const Json& payload, const safety::PromptInjectionFirewall* firewall) {
  if (firewall == nullptr || !payload.is_object()) {
    return firewall == nullptr ? payload : firewall->sanitize_value(payload, "skill_payload");
  }
  Json out = Json::object();
  for (const auto& [key, value] : payload.items()) out[key] = firewall->sanitize_value(value, "skill_payload." + key);
  return out;
}

}  // namespace

Json SkillRuntime::dry_run_preview(const contracts::SkillDefinition& skill, const Json& payload) {
  return Json{{"status", "dry_run"},
              {"skill", skill.name},
              {"summary", "Dry run for " + skill.name + ". No irreversible action executed."},
              {"payload_preview", Json(payload)}};
}

// The whole category must match: "Debugging" gives "code", but "data analysis" gives "general".
std::string SkillRuntime::task_type_for_category(std::string_view category) {
  const std::string lowered = text::to_lower(category);
  if (lowered == "analysis" || lowered == "research") return "research";
  if (lowered == "debugging" || lowered == "engineering") return "code";
  if (lowered == "content" || lowered == "writing" || lowered == "publishing") return "creative";
  return "general";
}

std::string SkillRuntime::build_prompt(const contracts::SkillDefinition& skill, const Json& sanitized_payload) {
  std::string prompt;
  prompt += "Skill name: " + skill.name + "\n";
  prompt += "Description: " + skill.description + "\n";
  prompt += "Purpose: " + skill.purpose + "\n";
  prompt += "Execution rules: " + joined(skill.execution_rules, "; ") + "\n";
  prompt += "Validation rules: " + joined(skill.validation_rules, "; ") + "\n";
  prompt += "Response style: " + skill.response_style + "\n";
  prompt += "\n";
  prompt += "Inputs:\n";
  // Indented JSON shows every key and value, nested ones included.
  prompt += json::dump_pretty(sanitized_payload);
  prompt += "\n";
  return prompt;
}

Json SkillRuntime::execute(const contracts::SkillDefinition& skill, const Json& payload,
                           const SkillExecutionContext& context) const {
  // Only an executor can honour a dry run itself; without one the flag is
  // void and the preview answers, so a dry run never reaches a model.
  if (context.dry_run && !(skill.executor && skill.metadata_flag("dry_run_executor"))) {
    return dry_run_preview(skill, payload);
  }
  if (const SkillExecutor* code = executor_of(skill)) return code->execute(payload, context);
  if (context.session == nullptr) {
    throw Error("No model session is configured, so the prompt-only skill " + skill.name + " cannot run.");
  }
  const std::string prompt = build_prompt(skill, sanitized(payload, context.sanitizer));
  const std::string answer =
      context.session->ask(prompt, task_type_for_category(skill.category), 2048, 0.7, /*remember=*/false);
  return Json{{"status", "completed"}, {"skill", skill.name}, {"content", answer}};
}

}  // namespace kelvane::skills
