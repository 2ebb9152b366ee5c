// The front of the brain as the operator runs it on one request: resolve
// the intent, route it over the loaded skills, put the selected skills in
// skill-priority order, judge it with the safety guard and plan it. The
// operator, `kelvane inspect` and the tests all go through this one path,
// so what they show is what a mission runs.
//
// A pure function of its arguments: safe to call from several threads.
#pragma once

#include <string>
#include <vector>

#include "contracts/brain_contracts.h"
#include "contracts/operator_settings.h"
#include "contracts/skill_records.h"
#include "safety/safety_guard.h"

namespace kelvane::op {

// What the front hands on to the mission.
struct BrainFront {
  contracts::TaskIntent intent;
  contracts::RoutingDecision routing;  // selected_skills in skill-priority order
  safety::SafetyDecision safety;
  contracts::ExecutionPlan plan;
};

struct BrainFrontOptions {
  std::string memory_context;  // handed to the intent resolver
  bool confirmed = false;      // the user confirmed the mission
  bool dry_run = false;        // the user asked for a dry run
};

// Runs the four stages on `request` over `skills` (the registry's list).
// Reads skill_score_threshold, max_plan_steps, max_fallback_skills and the
// safety switches of `settings`. Throws only what the stages throw.
BrainFront run_brain_front(const contracts::OperatorSettings& settings,
                           const std::vector<contracts::SkillDefinition>& skills, const std::string& request,
                           const BrainFrontOptions& options = {});

}  // namespace kelvane::op
