// The affiliate-offer-analyzer skill: asks the model to analyse an affiliate offer and
// reads its go / reject / test recommendation.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// "go" when the lower-cased answer holds "recommendation: go" or
// "recommendation - go", else "reject" for the same with reject, else "test".
std::string affiliate_recommendation(std::string_view answer);

// Stateless; safe to call from several threads at once.
class AffiliateOfferAnalyzerSkill final : public skills::SkillExecutor {
 public:
  // Returns status "completed", scorecard_markdown (the answer unchanged)
  // and recommendation. Throws InvalidArgument for a missing request or
  // objective; the model session's errors pass through.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_affiliate_offer_analyzer_executor();

}  // namespace kelvane::skills::catalog
