/*
 * Builds a prompt from the payload and context, asks the model for an offer analysis, and returns
 * the answer together with a verdict found by searching its text.
 */
#include "skills/catalog/affiliate-offer-analyzer/executor.h"

#include "common/text.h"
#include "skills/catalog/content_skill.h"

namespace kelvane::skills::catalog {

std::string affiliate_recommendation(std::string_view answer) {
  const std::string lowered = text::to_lower(answer);
  auto says = [&](std::string_view verdict) {
    return lowered.find("recommendation: " + std::string(verdict)) != std::string::npos ||
           lowered.find("recommendation - " + std::string(verdict)) != std::string::npos;
  };
  // "go" is tested first, so it wins when an answer holds both verdicts. "Recommendation - Reject"
  // is lower-cased, fails the first test and gives "reject".
  if (says("go")) return "go";
  if (says("reject")) return "reject";
  return "test";
}

Json AffiliateOfferAnalyzerSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const ContentInputs in = read_content_inputs("affiliate-offer-analyzer", payload, context);
  // The prompt asks for a Recommendation section because affiliate_recommendation() searches the
  // answer for that word followed by a verdict; without a match the result is "test".
  const std::string answer =
      ask_for_content("affiliate-offer-analyzer",
                      {"Analyze an affiliate offer.", "Objective: " + in.objective, "User request: " + in.request,
                       "Memory context: " + in.memory, "",
                       "Return markdown with: Offer Summary, Conversion Upside, Risks, Recommendation."},
                      "research", context);
  Json out = Json::object();
  out["status"] = "completed";
  out["scorecard_markdown"] = answer;
  out["recommendation"] = affiliate_recommendation(answer);
  return out;
}

std::shared_ptr<const skills::SkillExecutor> make_affiliate_offer_analyzer_executor() {
  return std::make_shared<const AffiliateOfferAnalyzerSkill>();
}

}  // namespace kelvane::skills::catalog
