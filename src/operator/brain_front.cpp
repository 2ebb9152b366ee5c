/*
 * Turns one request into intent, routing, safety verdict and plan, each stage reading what the
 * earlier ones left in the same BrainFront, so the order of the calls is fixed.
 */
#include "operator/brain_front.h"

#include <utility>

#include "brain/intent_resolver.h"
#include "brain/planning_engine.h"
#include "operator/skill_priority.h"
#include "skills/skill_router.h"

namespace kelvane::op {

BrainFront run_brain_front(const contracts::OperatorSettings& settings,
                           const std::vector<contracts::SkillDefinition>& skills, const std::string& request,
                           const BrainFrontOptions& options) {
  BrainFront front;
  front.intent = brain::IntentResolver().resolve(request, options.memory_context);
  front.routing = skills::SkillRouter(settings).route(front.intent, skills);
  // Reordered before the guard and the planner read the routing, so both see the final order.
  front.routing.selected_skills = reorder_by_skill_priority(std::move(front.routing.selected_skills));
  // Routing carries skill names only; this gives the guard the definitions behind them.
  safety::SkillLookup lookup;
  for (const auto& skill : skills) lookup.emplace(skill.name, skill);
  front.safety = safety::SafetyGuard(settings).evaluate(request, front.intent, front.routing, lookup, options.confirmed,
                                                        options.dry_run);
  front.plan =
      brain::PlanningEngine().build(front.intent, front.routing, front.safety, request, settings.max_plan_steps);
  return front;
}

}  // namespace kelvane::op
