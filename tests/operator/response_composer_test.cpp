/*
 * Checks the text that ResponseComposer builds from an OperatorResult. A shared blocked result
 * supplies the baseline, and the tests clear or fill single fields to make sections appear, vanish
 * or be shortened. Sections keep fixed numbers, so an absent one leaves a gap instead of
 * renumbering the rest. The next-action advice comes from a static function of the status, which
 * the baseline also calls to fill its own field.
 */
#include "operator/response_composer.h"

#include <gtest/gtest.h>

namespace kelvane::op {
namespace {

using contracts::AgentReview;
using contracts::CompletionState;
using contracts::OperatorResult;

// Has no trace and no agent reviews, so sections 7 and 9 are absent until a test adds entries.
OperatorResult blocked_result() {
  OperatorResult r;
  r.objective = "delete the logs";
  r.approach_taken = {"Resolved intent.", "Selected skills.", "Blocked execution in SafetyGuard."};
  r.result = "Execution blocked before any skill ran.";
  r.validation_status = CompletionState::NEEDS_HUMAN_CONFIRMATION;
  r.risks_or_limitations = {"Request contains high-risk terms.", "High-risk action requires explicit confirmation."};
  r.best_next_action = ResponseComposer::best_next_action(r.validation_status);
  r.mission_id = "mission-0123456789ab";
  r.audit_log_path = "/w/.kelvane_artifacts/missions/mission-0123456789ab.json";
  return r;
}

TEST(ResponseComposer, BlockedRequestHasSectionsOneToSixThenEight) {
  const std::string text = ResponseComposer().compose(blocked_result());
  // Compares the whole text, so blank lines between sections, bullet prefixes and the missing
  // final newline are all fixed by this one check.
  EXPECT_EQ(text,
            "1. Objective\ndelete the logs\n\n"
            "2. Approach taken\n- Resolved intent.\n- Selected skills.\n- Blocked execution in SafetyGuard.\n\n"
            "3. Result\nExecution blocked before any skill ran.\n\n"
            "4. Validation status\nneeds_human_confirmation\n\n"
            "5. Risks / limitations\n- Request contains high-risk terms.\n"
            "- High-risk action requires explicit confirmation.\n\n"
            "6. Best next action\nReview the risk note and provide explicit confirmation before execution.\n\n"
            "8. Mission audit\n- Mission ID: mission-0123456789ab\n"
            "- Audit log: /w/.kelvane_artifacts/missions/mission-0123456789ab.json");
}

TEST(ResponseComposer, CapsTraceAndReviewsAndFormatsConfidence) {
  OperatorResult r = blocked_result();
  // Empty risks are replaced by a standard line, while an empty mission ID and audit path remove
  // section 8 altogether.
  r.risks_or_limitations.clear();
  r.mission_id.clear();
  r.audit_log_path.clear();
  for (int i = 1; i <= 20; ++i) r.mission_trace.push_back("line " + std::to_string(i));
  for (int i = 0; i < 8; ++i) {
    // Each review has three points, of which two are printed. Only the first has a confidence,
    // shown with two decimals as (0.50); the others get no parentheses.
    r.agent_reviews.push_back(AgentReview{"agent" + std::to_string(i),
                                          CompletionState::FINISHED,
                                          {"a", "b", "c"},
                                          i == 0 ? std::optional<double>(0.5) : std::nullopt});
  }
  const std::string text = ResponseComposer().compose(r);
  EXPECT_NE(text.find("5. Risks / limitations\n- No critical risks recorded.\n"), std::string::npos);
  // The latest lines, after one that counts the earlier ones left out.
  EXPECT_NE(text.find("7. Execution trace\n- 5 earlier trace line(s) left out; the mission audit keeps them all.\n"
                      "- line 6\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("- line 20\n\n9. Agent reviews"), std::string::npos) << text;
  EXPECT_EQ(text.find("line 5\n"), std::string::npos);
  EXPECT_EQ(text.find("8. Mission audit"), std::string::npos);
  EXPECT_NE(text.find("- agent0 (0.50): a | b\n- agent1: a | b"), std::string::npos) << text;
  // Eight reviews go in, and the seventh, agent6, is already beyond the cap.
  EXPECT_EQ(text.find("agent6"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(ResponseComposer, ATraceOfSixteenLinesIsShownWhole) {
  OperatorResult r = blocked_result();
  // Sixteen is the largest trace shown without a counting line. One more would need that line,
  // which takes one of the sixteen places.
  for (int i = 1; i <= 16; ++i) r.mission_trace.push_back("line " + std::to_string(i));
  const std::string text = ResponseComposer().compose(r);
  EXPECT_NE(text.find("7. Execution trace\n- line 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- line 16\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("left out"), std::string::npos);
}

// The confirmation status is not repeated here because the full-text test already covers its
// advice through blocked_result().
TEST(ResponseComposer, BestNextActionPerStatus) {
  EXPECT_EQ(ResponseComposer::best_next_action(CompletionState::FINISHED),
            "Proceed to the next business action or persist the artifact.");
  EXPECT_EQ(ResponseComposer::best_next_action(CompletionState::PARTIALLY_FINISHED),
            "Review the partial output, then rerun the blocked step with tighter inputs.");
  EXPECT_EQ(ResponseComposer::best_next_action(CompletionState::NEEDS_RETRY),
            "Retry the failed step or switch to the suggested fallback skill.");
  EXPECT_EQ(ResponseComposer::best_next_action(CompletionState::FAILED),
            "Inspect the failure reason, adjust inputs, and rerun safely.");
}

}  // namespace
}  // namespace kelvane::op
