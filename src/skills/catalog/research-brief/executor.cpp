#include "skills/catalog/research-brief/executor.h"

#include "skills/catalog/content_skill.h"

namespace kelvane::skills::catalog {

Json ResearchBriefSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const ContentInputs in = read_content_inputs("research-brief", payload, context);
  const std::string answer =
      ask_for_content("research-brief",
                      {"Create a research brief.", "Objective: " + in.objective, "User request: " + in.request,
                       "Memory context: " + in.memory, "",
                       "Return markdown with sections: Findings, Assumptions, Open Questions, Recommended Next Step."},
                      "research", context);
  Json out = Json::object();
  out["status"] = "completed";
  out["brief_markdown"] = answer;
  // Fixed text, not drawn from the answer; the model's own open questions stay inside
  // `brief_markdown`.
  out["key_questions"] =
      Json::array({"What is the highest-value decision this brief should enable?", "What evidence is still missing?"});
  return out;
}

std::shared_ptr<const skills::SkillExecutor> make_research_brief_executor() {
  return std::make_shared<const ResearchBriefSkill>();
}

}  // namespace kelvane::skills::catalog
