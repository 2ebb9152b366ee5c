// KelvaneOperator over the real catalog and a private workspace: the core
// brain prompt, the clarification and blocked paths, and the facade.
#include "operator/operator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "mission/council_clusters.h"
#include "models/session.h"
#include "operator/core_brain_prompt.h"
#include "support/test_env.h"

namespace kelvane::op {
namespace {

namespace fs = std::filesystem;
using contracts::CompletionState;

// Gives a test its own home and workspace, with the process running inside that workspace. The
// temporary directories and environment overrides are members, so they are already in place when
// SetUp runs.
class OperatorTest : public ::testing::Test {
 protected:
  // Code that falls back to the current directory then lands in the temporary workspace; the
  // facade test depends on this because operate() is given no settings.
  void SetUp() override { fs::current_path(workspace_.path()); }
  void TearDown() override {
    // Close the process-wide council runtime over this test's workspace.
    mission::CouncilClusters::process()._reset_cluster();
    // Members are destroyed after TearDown returns, so the process has to leave the workspace
    // here, before its TempDir goes away.
    fs::current_path(before_);
  }

  // Memory is off, so a test that uses these settings can assert that no memory database appears
  // under HOME. The facade test bypasses them on purpose.
  contracts::OperatorSettings settings() const {
    contracts::OperatorSettings settings;
    settings.workspace_root = workspace_.path();
    settings.enable_memory = false;
    return settings;
  }
  // Reads the log back from disk, so the assertions cover what was persisted and not just the
  // result held in memory.
  Json audit_of(const contracts::OperatorResult& result) const {
    return json::parse(testing::read_file(result.audit_log_path), "audit log");
  }

  // Order matters: home_env_ reads home_.path() in its initializer, so home_ must be declared
  // first. Destruction runs in reverse, and the override ends before its directory does.
  testing::TempDir home_;
  testing::TempDir workspace_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  // Replaces any OLLAMA_HOST inherited from the shell, so the outcome does not depend on a server
  // the developer has configured.
  testing::ScopedEnv ollama_env_{"OLLAMA_HOST", "127.0.0.1:9"};
  testing::NoProviderKeys no_provider_keys_;
  // Initialised during construction, before SetUp changes directory, so it holds the directory to
  // return to.
  fs::path before_ = fs::current_path();
};

TEST_F(OperatorTest, CoreBrainPromptIsTheSessionsSystemPrompt) {
  // The text opens with a newline, which makes entry 0 empty and puts the first sentence at index
  // 1. Its closing newline adds no entry: the last words sit at index 31 of 32.
  const auto lines = text::split_lines(CORE_BRAIN_PROMPT);
  ASSERT_EQ(lines.size(), 32u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "You are the KELVANE Operator Brain.");
  EXPECT_EQ(lines[14], "- If execution becomes unsafe, stop and surface the risk clearly.");
  EXPECT_EQ(lines[25], "9. Return a clean operator-grade response:");
  EXPECT_EQ(lines[26], "   Objective");
  EXPECT_EQ(lines[31], "   Best next action");
  // Checked on the raw text because split_lines hides the closing newline.
  EXPECT_TRUE(CORE_BRAIN_PROMPT.ends_with("   Best next action\n"));

  KelvaneOperator op(settings());
  // Compares the whole text, so anything added before or after the prompt when the session is
  // built fails here.
  EXPECT_EQ(op.session().system_text(), CORE_BRAIN_PROMPT);
  EXPECT_EQ(op.session().memory_graph(), nullptr) << "memory off in the settings";
  EXPECT_FALSE(fs::exists(home_.path() / ".kelvane/memory.db"));
}

TEST_F(OperatorTest, ClarificationForConversationOnly) {
  KelvaneOperator op(settings());
  const contracts::OperatorResult result = op.handle("hello there");
  EXPECT_EQ(result.validation_status, CompletionState::PARTIALLY_FINISHED);
  EXPECT_EQ(result.objective, "Clarify the mission before execution.");
  EXPECT_EQ(result.approach_taken,
            (std::vector<std::string>{"Intent resolved as `conversation`.", "Routing mode: `reasoning_only`.",
                                      "Blocked raw chat behavior and switched to operator clarification."}));
  EXPECT_EQ(result.result, clarification_text("hello there"));
  EXPECT_EQ(result.risks_or_limitations,
            (std::vector<std::string>{"The request did not specify a concrete, verifiable task.",
                                      "KELVANE will not pretend to execute when no actionable mission exists."}));
  EXPECT_EQ(result.best_next_action, "State one concrete mission with a target, expected result, or artifact.");
  // A clarification returns a plan without steps that still carries one completion criterion, so
  // callers must not take an empty step list for an empty plan.
  EXPECT_TRUE(result.plan.steps.empty());
  EXPECT_EQ(result.plan.completion_criteria,
            std::vector<std::string>{"The user provides one concrete, verifiable mission."});
  EXPECT_TRUE(result.step_results.empty());
  EXPECT_EQ(result.mission_trace.size(), 3u);
  ASSERT_TRUE(result.mission_id.starts_with("mission-"));
  const Json audit = audit_of(result);
  EXPECT_EQ(audit["status"], "partially_finished");
  EXPECT_EQ(audit["mission_trace"][0], "Intent resolved as conversation-only.");
  // The clarification log keeps an empty artifacts object, whereas the blocked path below records
  // a mission_audit entry there.
  EXPECT_EQ(audit["artifacts"], Json::object());

  const std::string composed = op.composer().compose(result);
  // Section 7 is present because this result has trace entries; the blocked request has none and
  // its text leaves the section out.
  EXPECT_NE(composed.find("\n\n7. Execution trace\n- Intent resolved as conversation-only."), std::string::npos);
  EXPECT_NE(composed.find("\n\n8. Mission audit\n- Mission ID: " + result.mission_id), std::string::npos);
  // The second call may carry its own mission ID, so just the opening is compared: 13 characters
  // for "1. Objective" and its newline, plus 37 for the objective sentence, make 50.
  EXPECT_EQ(op.handle_as_text("hello there").substr(0, 50), composed.substr(0, 50));
}

TEST_F(OperatorTest, ClarificationLanguageFollowsArabicScript) {
  const std::string english = clarification_text("hello");
  EXPECT_TRUE(english.starts_with("KELVANE is not a general chatbot."));
  EXPECT_TRUE(english.ends_with("plan, steps, evidence, and validation."));
  EXPECT_EQ(text::split_lines(english).size(), 10u);
  // One Arabic character anywhere is enough, even at the end of an English sentence. The bytes D8
  // 80 decode to U+0600, the low end of the range: 0x18 shifted left by 6, plus 0.
  for (const char* request : {"مرحبا", "hello there my friend, شكرا", "\xD8\x80"}) {
    const std::string arabic = clarification_text(request);
    EXPECT_TRUE(arabic.starts_with("KELVANE ليس chatbot عاماً.")) << request;
    EXPECT_EQ(text::split_lines(arabic).size(), 10u) << request;
  }
  EXPECT_EQ(clarification_text("\xDB\xBF"), clarification_text("مرحبا")) << "U+06FF is the last Arabic code point";
  EXPECT_EQ(clarification_text("\xDD\x90"), english) << "U+0750 lies outside the range";
}

TEST_F(OperatorTest, BlockedRequestRunsNoSkill) {
  KelvaneOperator op(settings());
  const contracts::OperatorResult result = op.handle("delete the old log files in this project");
  EXPECT_EQ(result.validation_status, CompletionState::NEEDS_HUMAN_CONFIRMATION);
  EXPECT_EQ(result.result, "Execution blocked before any skill ran.");
  EXPECT_EQ(result.approach_taken,
            (std::vector<std::string>{"Resolved intent.", "Selected skills.", "Blocked execution in SafetyGuard."}));
  ASSERT_FALSE(result.risks_or_limitations.empty());
  EXPECT_EQ(result.risks_or_limitations.back(), "High-risk action requires explicit confirmation.");
  EXPECT_EQ(result.best_next_action, "Review the risk note and provide explicit confirmation before execution.");
  // Steps in the plan together with no step results show that planning finished and the block came
  // before execution.
  EXPECT_FALSE(result.plan.steps.empty()) << "the built plan is returned";
  EXPECT_TRUE(result.step_results.empty());
  EXPECT_TRUE(result.mission_trace.empty());
  // The in-memory result has no artifacts, while the log written for the same mission does have a
  // mission_audit entry, checked below.
  EXPECT_EQ(result.artifacts, Json::object());

  const Json audit = audit_of(result);
  EXPECT_EQ(audit["status"], "needs_human_confirmation");
  EXPECT_EQ(audit["artifacts"]["mission_audit"],
            (Json{{"mission_id", result.mission_id}, {"audit_log_path", result.audit_log_path}}));

  const std::string composed = op.composer().compose(result);
  // The trace section is dropped when the trace is empty, but the audit section keeps the number
  // 8, so numbers are fixed and not counted.
  EXPECT_EQ(composed.find("7. Execution trace"), std::string::npos);
  EXPECT_NE(composed.find("\n\n8. Mission audit\n"), std::string::npos);
}

TEST_F(OperatorTest, ResumingAClarificationKeepsTheMission) {
  KelvaneOperator op(settings());
  const contracts::OperatorResult first = op.handle("hello there");
  // The two flags stay false just to reach the mission ID parameter. Passing the first ID again
  // must reuse both the mission and its log path.
  const contracts::OperatorResult again = op.handle("hello there", false, false, first.mission_id);
  EXPECT_EQ(again.mission_id, first.mission_id);
  EXPECT_EQ(again.audit_log_path, first.audit_log_path);
  // The ID has the right prefix but was not created in this workspace, so a plausible form is not
  // enough to resume.
  const contracts::OperatorResult unknown = op.handle("hello there", false, false, "mission-000000000000");
  EXPECT_NE(unknown.mission_id, "mission-000000000000") << "an unknown id opens a fresh mission";
}

TEST_F(OperatorTest, FacadeOperateUsesDefaultSettingsAndMemory) {
  // No settings are passed, so the workspace comes from the current directory and the memory
  // location from HOME, both of which the fixture has redirected.
  const std::string answer = operate("hello there");
  EXPECT_TRUE(answer.starts_with("1. Objective\nClarify the mission before execution.\n")) << answer;
  EXPECT_TRUE(fs::is_directory(workspace_.path() / ".kelvane_artifacts/missions")) << "cwd is the workspace";
  EXPECT_TRUE(fs::exists(home_.path() / ".kelvane/memory.db")) << "default settings keep memory on";
}

}  // namespace
}  // namespace kelvane::op
