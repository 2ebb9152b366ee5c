// SkillRouter: decides which catalog skills a mission uses. Scores every
// skill against the resolved intent with a fixed additive formula, keeps the
// skills that reach the threshold, picks one skill or a short pipeline and
// ranks the rest as fallbacks. Deterministic; asks no model; keeps no state
// between calls, so one instance may serve several threads at once.
#pragma once

#include <memory>

#include <vector>

#include "contracts/brain_contracts.h"
#include "contracts/operator_settings.h"
#include "contracts/skill_records.h"

namespace kelvane::skills {

// What routing reads from one skill's searchable text whatever the request:
// its lower-cased text, its token set and the fixed term sets it touches.
// Derived from the definition on the first route that scores it, once;
// safe to share between threads and between copies of the definition.
struct SkillTextFeatures;

// An empty routing view for `skill` that fills itself on first use (the
// loader attaches one to each definition, so routes do not re-read every
// skill's text, and a load does not pay for routing it never does).
std::shared_ptr<const contracts::SkillAttachment> make_skill_text_features(const contracts::SkillDefinition& skill);

class SkillRouter {
 public:
  // Reads skill_score_threshold, max_plan_steps and max_fallback_skills.
  explicit SkillRouter(const contracts::OperatorSettings& settings);

  // Routes `intent` over `skills` (the registry's list, sorted by name).
  // Matches come best first; equal scores keep the input order.
  contracts::RoutingDecision route(const contracts::TaskIntent& intent,
                                   const std::vector<contracts::SkillDefinition>& skills) const;

 private:
  double threshold_;
  int max_plan_steps_;
  int max_fallback_skills_;
};

}  // namespace kelvane::skills
