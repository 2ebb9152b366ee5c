/*
 * Checks the agents that annotate and grade step output, by direct calls on hand-built JSON with
 * no store or network. The research agent copies browser output and adds a confidence, a
 * verification block and a summary. The critic reads those fields together with the state
 * validation gave the step, and may lower that state but not raise it. A mission review then
 * condenses the step states into one verdict, while critique_step is a free function that yields
 * short notes and no verdict.
 */
#include "mission/council_agents.h"

#include <gtest/gtest.h>

namespace kelvane::mission {
namespace {

using contracts::AgentReview;
using contracts::CompletionState;
using contracts::PlanStep;

// Leaving out both skill and tool gives a reasoning step. The fixed id is enough because no test
// here tells steps apart by it.
PlanStep step_with(std::optional<std::string> skill, std::optional<std::string> tool = std::nullopt) {
  PlanStep step;
  step.id = "step_1";
  step.action = "act";
  step.skill = std::move(skill);
  step.tool = std::move(tool);
  return step;
}

// Makes page entries with numbered names, so items(2, "Market ") yields "Market 0" and "Market 1".
// The role is "heading" even where the list serves as text or links.
Json items(int n, const std::string& prefix) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"role", "heading"}, {"name", prefix + std::to_string(i)}});
  return list;
}

TEST(CouncilTerms, ResearchRequestsAndTermSets) {
  EXPECT_TRUE(is_research_request("Please SUMMARIZE the page"));
  // The Arabic sentence asks for an analysis of the page, so research is recognised in both
  // languages.
  EXPECT_TRUE(is_research_request("قم بتحليل الصفحة"));
  EXPECT_FALSE(is_research_request("open the settings page"));
  // Terms are lowercased and keep inner hyphens and underscores, while quotes and punctuation fall
  // away. Everyday words such as "open", "page" and "click" yield no term, and neither does "ab".
  EXPECT_EQ(term_set("Open the Kelvane-Docs page, then click 'run_tests' on ab; تحليل"),
            (std::set<std::string>{"kelvane-docs", "run_tests"}));
  EXPECT_TRUE(term_set("تحليل السوق").empty()) << "Arabic words form no terms";
}

TEST(ActionAgent, NamesToolThenSkillThenReasoning) {
  const ActionAgent agent;
  // The tool is named first even when a skill is set; the skill is the next choice, and
  // "reasoning" stands in when both are absent.
  EXPECT_EQ(agent.dispatch_notes(step_with("file-editor", "workspace")),
            std::vector<std::string>{"Action agent executing `workspace`."});
  EXPECT_EQ(agent.dispatch_notes(step_with("file-editor")),
            std::vector<std::string>{"Action agent executing `file-editor`."});
  EXPECT_EQ(agent.dispatch_notes(step_with(std::nullopt)),
            std::vector<std::string>{"Action agent executing `reasoning`."});
}

TEST(ResearchAgent, PrepareStepNotes) {
  const ResearchAgent agent;
  EXPECT_EQ(agent.prepare_step("research the market", step_with("browser-executor"), Json::object()),
            std::vector<std::string>{"Research agent marked this browser step as evidence-first."});
  // The browser note depends on the request as well as the skill: the same step gets no note when
  // the request is not research.
  EXPECT_TRUE(agent.prepare_step("open the page", step_with("browser-executor"), Json::object()).empty());
  EXPECT_EQ(agent.prepare_step("write notes", step_with("file-editor"), {{"path", "a.md"}}),
            std::vector<std::string>{"Research agent expects file content to be grounded in prior evidence."});
  // The presence of the content key decides, not its value: an empty string is enough to suppress
  // the note.
  EXPECT_TRUE(agent.prepare_step("write notes", step_with("file-editor"), {{"content", ""}}).empty());
}

TEST(ResearchAgent, ArabicRequestVerifiedPageScoresPointEightWithoutOverlap) {
  const ResearchAgent agent;
  // Two headings and two text lines make the four semantic nodes expected below. The page address
  // and the snapshot text are the other signals in this output.
  const Json output = {{"status", "completed"},
                       {"current_url", "https://example.com/market"},
                       {"page_state", {{"headings", items(2, "Market ")}, {"text", items(2, "Line ")}}},
                       {"snapshot_text", "heading Market 0"},
                       {"evidence", {"visited https://example.com/market"}}};
  // The Arabic request yields no terms, so the overlap list stays empty. The page is still
  // verified, which shows that overlap is not a condition for verification.
  auto [enriched, review] = agent.enrich_output("قدم تحليل لهذه الصفحة", step_with("browser-executor"), output);
  ASSERT_TRUE(review.has_value());
  EXPECT_DOUBLE_EQ(enriched["confidence"].get<double>(), 0.8);
  // The score is appended after the evidence already there, with two decimals. Without shared
  // terms no overlap entry is added.
  EXPECT_EQ(enriched["evidence"], Json::array({"visited https://example.com/market", "confidence:0.80"}));
  EXPECT_EQ(enriched["verification"], Json({{"verified", true},
                                            {"source_url", "https://example.com/market"},
                                            {"semantic_nodes", 4},
                                            {"request_overlap_terms", Json::array()}}));
  // The summary is compared whole, so line order, the two-decimal score and the comma-joined names
  // are all fixed by this text.
  EXPECT_EQ(enriched["research_summary_markdown"],
            "# Browser Research Summary\n- Source URL: https://example.com/market\n- Confidence: 0.80\n"
            "- Verified: yes\n- Headings: Market 0, Market 1\n- Key text: Line 0, Line 1");
  EXPECT_EQ(review->agent, "research");
  EXPECT_EQ(review->status, CompletionState::FINISHED);
  EXPECT_EQ(review->notes,
            (std::vector<std::string>{"Research chain completed: navigate -> snapshot -> summarize -> verify.",
                                      "Confidence score: 0.80."}));
  EXPECT_EQ(output.count("confidence"), 0u) << "the input output is not changed";
}

TEST(ResearchAgent, UnverifiedBrowserOutputAndTheCriticsVerdict) {
  const ResearchAgent research;
  const CriticAgent critic;
  const PlanStep step = step_with("browser-executor");
  // Snapshot text alone is worth 0.10: an empty snapshot scores 0.35 and a filled one 0.45.
  // Neither output has an address or page items, so neither is verified.
  for (const auto& [snapshot, expected] :
       std::vector<std::pair<std::string, double>>{{"", 0.35}, {"page text", 0.45}}) {
    const Json output = {{"status", "completed"}, {"page_state", Json::object()}, {"snapshot_text", snapshot}};
    auto [enriched, review] = research.enrich_output("verify the claim", step, output);
    ASSERT_TRUE(review.has_value());
    EXPECT_DOUBLE_EQ(enriched["confidence"].get<double>(), expected) << snapshot;
    EXPECT_FALSE(enriched["verification"]["verified"].get<bool>());
    EXPECT_EQ(review->status, CompletionState::PARTIALLY_FINISHED);
    EXPECT_NE(enriched["research_summary_markdown"].get<std::string>().find("- Source URL: unknown"),
              std::string::npos);

    // The critic gets the enriched output, not the raw one, because the confidence and
    // verification it judges are added by the research agent. Validation said finished, so the
    // partial verdict comes from the critic. Low confidence and failed verification each add a
    // note of their own.
    const AgentReview verdict = critic.review_step("verify the claim", step, enriched, CompletionState::FINISHED);
    EXPECT_EQ(verdict.status, CompletionState::PARTIALLY_FINISHED) << snapshot;
    EXPECT_EQ(verdict.notes, (std::vector<std::string>{"Critic downgraded this result because confidence is too low.",
                                                       "Critic could not fully verify the browser-derived output."}));
    // The review repeats the confidence found in the output and does not compute a new one.
    EXPECT_DOUBLE_EQ(verdict.confidence.value(), expected);
  }
}

TEST(ResearchAgent, ConfidenceIsCappedAndOverlapListed) {
  const ResearchAgent agent;
  // Eleven of these words also occur in the headings. All are shared terms, but the verification
  // block lists ten at most and the evidence line six, in alphabetical order.
  const std::string request = "research alpha beta gamma delta epsilon zeta theta iota kappa lambda omega";
  // The second heading has its text under "value" instead of "name". Its words must count too, as
  // "iota" in the expected evidence comes from there alone.
  const Json output = {{"current_url", "https://x"},
                       {"page_state",
                        {{"headings", Json::array({{{"name", "alpha beta gamma delta epsilon"}},
                                                   {{"value", "zeta theta iota kappa lambda omega"}}})},
                         {"links", items(3, "link")}}},
                       {"snapshot_text", "x"}};
  auto [enriched, review] = agent.enrich_output(request, step_with("browser-executor"), output);
  // With this many signals the score stops at its ceiling of 0.95 and does not reach certainty.
  EXPECT_DOUBLE_EQ(enriched["confidence"].get<double>(), 0.95);
  EXPECT_EQ(enriched["verification"]["request_overlap_terms"].size(), 10u);
  EXPECT_EQ(enriched["evidence"][1], "overlap:alpha, beta, delta, epsilon, gamma, iota");
  // Not a browser step, not a mapping, not research: unchanged and no review.
  EXPECT_FALSE(agent.enrich_output(request, step_with("file-editor"), output).second.has_value());
  // Output that is plain text is handed back as it came, since there is no object to add fields
  // to.
  EXPECT_EQ(agent.enrich_output(request, step_with("browser-executor"), "text").first, "text");
  EXPECT_FALSE(agent.enrich_output("open the page", step_with("browser-executor"), output).second.has_value());
}

TEST(CriticAgent, StepReviewRules) {
  const CriticAgent critic;
  // A confidence of 0.5 still counts as too low. There is no verification block and the request is
  // empty, so the note about unverified output does not appear.
  const AgentReview low =
      critic.review_step("", step_with("browser-executor"), {{"confidence", 0.5}}, CompletionState::FINISHED);
  EXPECT_EQ(low.status, CompletionState::PARTIALLY_FINISHED);
  EXPECT_EQ(low.notes, std::vector<std::string>{"Critic downgraded this result because confidence is too low."});

  const AgentReview edit =
      critic.review_step("", step_with("file-editor"), {{"changed", false}}, CompletionState::FINISHED);
  EXPECT_EQ(edit.status, CompletionState::PARTIALLY_FINISHED);
  EXPECT_EQ(edit.notes, std::vector<std::string>{"Critic detected that the file edit produced no change."});
  // An edit is called unchanged only when the output says so with changed set to false. A missing
  // field is no finding, and the state stays finished.
  const AgentReview edit_unknown =
      critic.review_step("", step_with("file-editor"), {{"path", "a"}}, CompletionState::FINISHED);
  EXPECT_EQ(edit_unknown.notes, std::vector<std::string>{"Critic accepted the step output."});
  EXPECT_EQ(edit_unknown.status, CompletionState::FINISHED);

  // The state passed in is already partial and stays so. The finding about thin output replaces
  // the general note that a partial step would get.
  const AgentReview shell = critic.review_step("", step_with("shell-executor"), {{"exit_code", 0}, {"stdout", ""}},
                                               CompletionState::PARTIALLY_FINISHED);
  EXPECT_EQ(shell.status, CompletionState::PARTIALLY_FINISHED);
  EXPECT_EQ(shell.notes,
            std::vector<std::string>{"Critic accepted the shell step but flagged minimal observable output."});

  // The critic never raises a status nor lowers it below partial.
  const AgentReview failed = critic.review_step("", step_with("file-editor"), {{"changed", false}, {"confidence", 0.1}},
                                                CompletionState::FAILED);
  // The unchanged edit would lower a finished step to partial, but a failed one must not be lifted
  // to it. The confidence of 0.1 adds no note here.
  EXPECT_EQ(failed.status, CompletionState::FAILED);
  EXPECT_EQ(failed.notes, std::vector<std::string>{"Critic detected that the file edit produced no change."});

  // Without a finding of its own, the note names the verdict.
  using S = CompletionState;
  const std::pair<S, std::string> verdicts[] = {
      {S::FINISHED, "Critic accepted the step output."},
      {S::PARTIALLY_FINISHED, "Critic accepted the step output only in part: validation found it incomplete."},
      {S::NEEDS_RETRY, "Critic held the step output back: validation asks for another attempt."},
      {S::NEEDS_HUMAN_CONFIRMATION, "Critic held the step output back until a person confirms it."},
      {S::FAILED, "Critic rejected the step output: validation failed."},
  };
  for (const auto& [status, note] : verdicts) {
    // The output of this "echo" step triggers none of the critic's findings, so the note depends
    // on the state alone.
    const AgentReview plain = critic.review_step("", step_with("echo"), {{"summary", "x"}}, status);
    EXPECT_EQ(plain.notes, std::vector<std::string>{note}) << to_string(status);
  }
}

TEST(CriticAgent, MissionReviewCases) {
  const CriticAgent critic;
  contracts::ExecutionPlan plan;
  // Three planned steps set the length against which the result lists below are measured.
  plan.steps = {step_with("a"), step_with("b"), step_with("c")};
  // Builds results that carry a state and nothing else, since the mission verdict is drawn from
  // the states and their number.
  auto results = [](std::initializer_list<CompletionState> states) {
    std::vector<contracts::StepExecutionResult> out;
    for (auto s : states) {
      contracts::StepExecutionResult r;
      r.status = s;
      out.push_back(r);
    }
    return out;
  };
  using S = CompletionState;
  struct Case {
    std::vector<contracts::StepExecutionResult> results;
    S status;
    std::string note;
    // A fixed value for each outcome, not an average over steps: both failure cases give 0.45
    // although one of them has a finished step.
    double confidence;
  };
  // The rows fix which outcome wins. Waiting for a person outranks a failure, as the row with both
  // shows. A failure outranks a short list: finished plus failed is two of three steps, yet the
  // note speaks of the failure. A failure becomes partial when another step finished and stays
  // failed when it stands alone. An empty list is a failure with confidence 0.0.
  const std::vector<Case> cases = {
      {results({}), S::FAILED, "Mission produced no step results.", 0.0},
      {results({S::FINISHED, S::FAILED}), S::PARTIALLY_FINISHED, "Mission ended with at least one failed step.", 0.45},
      {results({S::FAILED}), S::FAILED, "Mission ended with at least one failed step.", 0.45},
      {results({S::FINISHED, S::PARTIALLY_FINISHED, S::FINISHED}), S::PARTIALLY_FINISHED,
       "Mission completed, but one or more steps remain partial.", 0.65},
      {results({S::FINISHED, S::FINISHED}), S::PARTIALLY_FINISHED,
       "Mission stopped before every planned step executed.", 0.55},
      {results({S::FINISHED, S::NEEDS_RETRY}), S::NEEDS_RETRY, "Mission has a step that needs another attempt.", 0.4},
      {results({S::FINISHED, S::NEEDS_HUMAN_CONFIRMATION}), S::NEEDS_HUMAN_CONFIRMATION,
       "Mission is waiting for approval before a step with side effects can run.", 0.3},
      {results({S::FINISHED, S::FAILED, S::NEEDS_HUMAN_CONFIRMATION}), S::NEEDS_HUMAN_CONFIRMATION,
       "Mission is waiting for approval before a step with side effects can run.", 0.3},
      {results({S::FINISHED, S::FINISHED, S::FINISHED}), S::FINISHED, "Mission passed the final critic review.", 0.85},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const AgentReview review = critic.review_mission(plan, cases[i].results);
    EXPECT_EQ(review.agent, "critic");
    // States are compared by name so that a mismatch prints as readable text.
    EXPECT_EQ(to_string(review.status), to_string(cases[i].status)) << "case " << i;
    EXPECT_EQ(review.notes, std::vector<std::string>{cases[i].note}) << "case " << i;
    EXPECT_DOUBLE_EQ(review.confidence.value(), cases[i].confidence) << "case " << i;
  }
}

TEST(CritiqueStep, OrchestratorNotes) {
  // The number in the note is the length of action_results. Output that is not an object counts as
  // zero actions and still gets the note.
  EXPECT_EQ(critique_step(step_with("browser-executor"), {{"action_results", {{{"ok", true}}, {{"ok", true}}}}},
                          CompletionState::FINISHED),
            std::vector<std::string>{"Action trace captured for 2 browser action(s)."});
  EXPECT_EQ(critique_step(step_with("browser-executor"), "text", CompletionState::FINISHED),
            std::vector<std::string>{"Action trace captured for 0 browser action(s)."});
  // A failed browser step gets no trace note at all, not even one that counts zero.
  EXPECT_TRUE(critique_step(step_with("browser-executor"), Json::object(), CompletionState::FAILED).empty());
  EXPECT_EQ(critique_step(step_with("file-editor"), {{"changed", false}}, CompletionState::FINISHED),
            std::vector<std::string>{"File editor reported no textual change."});
  // As with the critic, a missing changed field is not taken to mean that nothing changed.
  EXPECT_TRUE(critique_step(step_with("file-editor"), {{"diff", "x"}}, CompletionState::FINISHED).empty());
  EXPECT_EQ(critique_step(step_with("shell-executor"), {{"stdout", ""}}, CompletionState::FINISHED),
            std::vector<std::string>{"Shell command produced minimal output."});
}

}  // namespace
}  // namespace kelvane::mission
