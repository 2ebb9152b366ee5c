// `kelvane missions list|show|resume` over missions the desktop program ran.
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/headless_env.h"
#include "common/json.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The id of the "- Mission ID: mission-<12 hex>" line of an answer.
std::string mission_id_of(const std::string& answer) {
  const std::string head = "- Mission ID: ";
  const auto at = answer.find(head);
  return at == std::string::npos ? "" : answer.substr(at + head.size(), std::string("mission-").size() + 12);
}

class MissionsCommandsTest : public ::testing::Test {
 protected:
  std::string ws() const { return env_.workspace().string(); }
  HeadlessEnv env_;
};

TEST_F(MissionsCommandsTest, ResumeSkipsTheFinishedStepAndRunsTheApprovedOne) {
  ASSERT_EQ(run_program({"git", "init", "-q", ws()}).exit_code, 0);
  const ProgramResult first = env_.desktop(
      {"--workspace", ws(), "--headless-prompt", "run `git status` and then create secrets.md with content: hello"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string id = mission_id_of(first.out);
  ASSERT_FALSE(id.empty()) << first.out;
  EXPECT_FALSE(fs::exists(env_.workspace() / "secrets.md"));

  const ProgramResult shown = env_.kelvane({"missions", "show", id, "--workspace", ws()});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const Json record = json::parse(shown.out, "show");
  EXPECT_EQ(record["mission_id"], id);
  EXPECT_EQ(record["status"], "needs_human_confirmation") << record;
  ASSERT_GE(record["step_results"].size(), 2u) << record;
  EXPECT_EQ(record["step_results"][0]["step_id"], "step_1");
  EXPECT_EQ(record["step_results"][0]["status"], "finished");
  EXPECT_EQ(record["step_results"][0]["output"]["status"], "dry_run") << record["step_results"][0];
  EXPECT_EQ(record["step_results"][1]["status"], "needs_human_confirmation");
  EXPECT_EQ(record["artifacts"]["pending_approvals"]["step_2"]["approval_class"], "sensitive_file_write")
      << record["artifacts"];

  const ProgramResult resumed = env_.kelvane({"missions", "resume", id, "--workspace", ws(), "--confirm"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_TRUE(contains(resumed.out, "- Mission ID: " + id)) << resumed.out;
  EXPECT_TRUE(contains(resumed.out, "- Resumed from: step_1")) << resumed.out;
  EXPECT_TRUE(contains(resumed.out, "step_1: skipped because it already completed in mission " + id))
      << resumed.out;
  ASSERT_TRUE(fs::exists(env_.workspace() / "secrets.md")) << resumed.out;
  EXPECT_EQ(read_file(env_.workspace() / "secrets.md"), "hello");

  const ProgramResult listed = env_.kelvane({"missions", "list", "--workspace", ws()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json rows = json::parse(listed.out, "list");
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["mission_id"], id);
  EXPECT_EQ(rows[0]["status"], "finished") << rows;
}

TEST_F(MissionsCommandsTest, ListIsNewestFirstAndUnknownIdsFail) {
  const ProgramResult empty = env_.kelvane({"missions", "list", "--workspace", ws()});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(json::parse(empty.out, "list"), Json::array());
  EXPECT_FALSE(fs::exists(env_.workspace() / ".kelvane_artifacts/state")) << "listing creates no database";

  const ProgramResult older = env_.desktop({"--headless-prompt", "hello there"});
  const ProgramResult newer = env_.desktop({"--headless-prompt", "delete the old log files in this project"});
  ASSERT_EQ(older.exit_code, 0);
  ASSERT_EQ(newer.exit_code, 0);
  // Without --workspace the current directory is the workspace.
  const ProgramResult listed = env_.kelvane({"missions", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json rows = json::parse(listed.out, "list");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["mission_id"], mission_id_of(newer.out));
  EXPECT_EQ(rows[0]["status"], "needs_human_confirmation");
  EXPECT_EQ(rows[1]["mission_id"], mission_id_of(older.out));
  EXPECT_EQ(rows[1]["objective"], "Clarify the mission before execution.");
  for (const auto& row : rows) {
    EXPECT_EQ(row.size(), 4u) << row;
    EXPECT_TRUE(row.contains("updated_at")) << row;
  }

  for (const char* command : {"show", "resume"}) {
    const ProgramResult unknown = env_.kelvane({"missions", command, "mission-000000000000"});
    EXPECT_EQ(unknown.exit_code, 1) << command;
    EXPECT_TRUE(contains(unknown.err, "No mission with id mission-000000000000.")) << unknown.err;
  }
  const ProgramResult traversal = env_.kelvane({"missions", "show", "../../etc/passwd"});
  EXPECT_EQ(traversal.exit_code, 1);
  const ProgramResult bad_ws = env_.kelvane({"missions", "list", "--workspace", ws() + "/missing"});
  EXPECT_EQ(bad_ws.exit_code, 1);
  EXPECT_TRUE(contains(bad_ws.err, "Workspace does not exist: ")) << bad_ws.err;
}

}  // namespace
}  // namespace kelvane::testing
