// The mission council: three small rule-based agents (no model calls).
// ActionAgent names what a step dispatches; ResearchAgent marks browser
// steps of research requests as evidence-first and condenses a browser
// output into a research summary with a confidence and a verification
// verdict; CriticAgent reviews each step output and the whole mission.
// critique_step is the orchestrator's own quick critique of a step output.
//
// Every agent is stateless and immutable: one instance may be used from any
// number of threads at once.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "contracts/brain_contracts.h"

namespace kelvane::mission {

// A request is a research request when its lower-cased text contains any of these.
inline constexpr std::array<std::string_view, 20> RESEARCH_TERMS = {
    "find",    "brief",    "report",   "verify",    "analyze",     "compare",      "inspect",
    "summary", "analysis", "research", "summarize", "researching", "verification", "بحث",
    "لخص",     "ابحث",     "تحقق",     "قارن",      "تحليل",       "تقرير",
};

// Never counted as terms.
inline constexpr std::array<std::string_view, 17> STOPWORDS = {
    "and",  "run",  "the",  "file", "fill", "from", "into",  "open",    "page",
    "save", "that", "then", "this", "with", "your", "click", "extract",
};

// Whether the lower-cased request contains a research term.
bool is_research_request(std::string_view request);

// Every run of three or more ASCII letters, digits, "_" or "-" in the
// lower-cased text that is not a stop word, as a sorted set. Words of other
// scripts never form terms.
std::set<std::string> term_set(std::string_view text);

class ActionAgent {
 public:
  // ["Action agent executing `{tool}`."]: the step's tool, else its skill,
  // else "reasoning".
  std::vector<std::string> dispatch_notes(const contracts::PlanStep& step) const;
};

class ResearchAgent {
 public:
  // Zero to two notes for a step about to run with `payload`.
  std::vector<std::string> prepare_step(std::string_view request, const contracts::PlanStep& step,
                                        const Json& payload) const;

  // For a browser-executor step of a research request whose output is a
  // mapping: a copy of the output with `research_summary_markdown`,
  // `confidence` and `verification` added and the confidence (and overlap)
  // lines appended to its `evidence`, and the research review. Otherwise
  // the output unchanged and no review.
  std::pair<Json, std::optional<contracts::AgentReview>> enrich_output(std::string_view request,
                                                                       const contracts::PlanStep& step,
                                                                       const Json& output) const;
};

class CriticAgent {
 public:
  // Starts from `validation_status` and only ever lowers FINISHED to
  // PARTIALLY_FINISHED; the review's confidence is the output's numeric
  // `confidence` when it has one. Without a finding of its own the note
  // names the verdict: accepted only when the step finished.
  contracts::AgentReview review_step(std::string_view request, const contracts::PlanStep& step, const Json& output,
                                     contracts::CompletionState validation_status) const;

  // The review of the whole mission from its step results: no results ->
  // failed; a step waiting for approval -> needs_human_confirmation; a
  // failed step -> failed or partially finished; then partial steps, a
  // step needing a retry, steps left unrun; else passed.
  contracts::AgentReview review_mission(const contracts::ExecutionPlan& plan,
                                        const std::vector<contracts::StepExecutionResult>& step_results) const;
};

// The orchestrator's quick critique of a step output, in rule order.
std::vector<std::string> critique_step(const contracts::PlanStep& step, const Json& output,
                                       contracts::CompletionState status);

}  // namespace kelvane::mission
