// Request intake on arbitrary bytes: intent resolution, request targets, the
// safety guard, the skill router over the built-in catalog and the planner.
// Property: none of them throws (a regex engine error must not escape), the
// plan keeps its step limit and reads back from its own JSON unchanged.
// Time per input is bounded by libFuzzer's -timeout (scripts/fuzz.sh).
#include <cstdint>
#include <exception>
#include <string>

#include "brain/intent_resolver.h"
#include "brain/planning_engine.h"
#include "brain/request_targets.h"
#include "common/json.h"
#include "safety/safety_guard.h"
#include "skills/skill_registry.h"
#include "skills/skill_router.h"
#include "support/fuzz_support.h"

namespace {

using namespace kelvane;

struct Intake {
  contracts::OperatorSettings settings;
  skills::SkillRegistry registry{settings};
  std::vector<contracts::SkillDefinition> skills;
  safety::SkillLookup lookup;
  brain::IntentResolver resolver;
  safety::SafetyGuard guard{settings};
  skills::SkillRouter router{settings};
  brain::PlanningEngine planner;

  Intake() {
    registry.refresh();
    skills = registry.list();
    for (const auto& skill : skills) lookup.emplace(skill.name, skill);
  }
};

void run(std::string_view request) {
  static const Intake intake;
  const contracts::TaskIntent intent = intake.resolver.resolve(request);
  const brain::RequestTargets targets = brain::RequestTargets::extract(request);
  (void)json::dump_compact(targets.to_json());
  const contracts::RoutingDecision routing = intake.router.route(intent, intake.skills);
  const safety::SafetyDecision safety = intake.guard.evaluate(request, intent, routing, intake.lookup);
  const int max_steps = intake.settings.max_plan_steps;
  const contracts::ExecutionPlan plan = intake.planner.build(intent, routing, safety, request, max_steps);
  fuzz::require(static_cast<int>(plan.steps.size()) <= max_steps, "the plan holds more steps than its limit");
  const Json written = plan.to_json();
  const Json reread = contracts::ExecutionPlan::from_json(written).to_json();
  fuzz::require(reread == written, "the plan does not read back from its own JSON", json::dump_compact(written));
  (void)json::dump_compact(intent.to_json());
  (void)json::dump_compact(safety.to_json());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    run(kelvane::fuzz::as_text(data, size));
  } catch (const std::exception& e) {
    kelvane::fuzz::property_failed("intake threw", e.what());
  }
  return 0;
}
