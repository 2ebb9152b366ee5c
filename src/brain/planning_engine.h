// PlanningEngine: turns a request into an ExecutionPlan of at most
// max_steps steps without asking a model. Concrete targets named in the
// request (a page to browse, a file to write, a command to run, a GitHub,
// WordPress or webhook destination) give one step per kind, ordered by
// where the request mentions them; without targets each selected skill
// gives a step, and without selected skills one reasoning-only step
// answers. Holds no state; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contracts/brain_contracts.h"
#include "contracts/skill_records.h"
#include "safety/safety_guard.h"

namespace kelvane::brain {

inline constexpr std::string_view kDryRunRiskNote = "Run in dry-run mode.";

inline constexpr std::string_view COMPLETION_CRITERIA[] = {
    "Every executed step returns evidence-backed output.",
    "Validation passes or partial completion is reported honestly.",
    "Retries stay local to the failed step whenever possible.",
    "Mutable steps are rolled back safely when the mission aborts.",
};

// Skills whose results can be published: when a publish target step has no
// content of its own and the request names no file, article, offer or
// brief, the first of these the router selected runs first.
inline constexpr std::string_view CONTENT_SOURCE_SKILLS[] = {
    "research-brief", "seo-article-writer", "affiliate-offer-analyzer", "file-reader", "codebase-analyzer",
};

class PlanningEngine {
 public:
  // The plan for `request` (the full text as received; when absent or empty
  // the intent's raw_request is read instead): objective and task type from
  // the intent, risk from `safety`, fallbacks from `routing`, every step a
  // chain link on the one before it. A target plan whose publish step has
  // no content starts with a content step (when a step is left under
  // `max_steps`), and its publish steps also depend on that step. The first
  // match picks its skill: a file the request names (file-reader);
  // "article", "SEO" or "blog post" (seo-article-writer); "offer",
  // "affiliate" or "commission" (affiliate-offer-analyzer); "brief",
  // "research" or "summary" (research-brief); else the first selected
  // content or reading skill. A non-positive `max_steps` gives no
  // steps. Never throws.
  contracts::ExecutionPlan build(const contracts::TaskIntent& intent, const contracts::RoutingDecision& routing,
                                 const safety::SafetyDecision& safety,
                                 std::optional<std::string_view> request = std::nullopt, int max_steps = 5) const;
};

}  // namespace kelvane::brain
