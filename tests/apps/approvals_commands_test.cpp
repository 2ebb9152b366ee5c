// `kelvane approvals …` run as a program over a workspace's state database.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "contracts/operator_settings.h"
#include "mission/approval_policy.h"
#include "runtime/state_store.h"
#include "support/test_env.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::built_program;
using testing::ProgramResult;
using testing::run_program;
using testing::TempDir;

// Records are written in the test process through the library and then read or decided by separate
// kelvane processes, so the workspace's database is all they share.
class ApprovalsCommandsTest : public ::testing::Test {
 protected:
  // Runs the built program with a temporary home. The tests name the workspace either by
  // --workspace or by cwd, which covers both ways of finding the same database.
  ProgramResult kelvane(std::vector<std::string> args, const fs::path& cwd = {}) {
    args.insert(args.begin(), built_program("kelvane").string());
    testing::ProgramOptions options;
    options.working_directory = cwd;
    options.env["HOME"] = home_.path().string();
    return run_program(args, options);
  }

  // Creates a pending record in the workspace the way a mission does.
  std::string pending(const std::string& step_id, const std::string& request) {
    // Both paths are derived from the workspace root, the one thing the command line is given too.
    // The store is a local object and is gone before a command opens the database.
    contracts::OperatorSettings settings;
    settings.workspace_root = workspace_.path();
    runtime::PersistentStateStore store(settings.state_db_path(), settings.approval_key_path());
    mission::ApprovalPolicyEngine engine(store);
    // The id is dereferenced directly, so the request has to be one that the policy holds for
    // approval. The marker in the payload has no other use than to be searched for in the
    // commands' output.
    return *engine
                .evaluate("mission-abc", step_id, "network_egress", request,
                          Json{{"command", "curl https://example.com"}, {"secret_marker", "do-not-print"}},
                          "Fetch the page", false)
                .approval_id;
  }

  TempDir home_;
  TempDir workspace_;
};

// The steps build on each other: two pending records are listed, one is approved and the other
// rejected, and the later queries see those decisions.
TEST_F(ApprovalsCommandsTest, ListShowApproveReject) {
  const std::string first = pending("step_1", "Fetch example.com please");
  const std::string second = pending("step_2", "Fetch again");

  auto list = kelvane({"approvals", "list", "--workspace", workspace_.path().string()});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  Json listed = json::parse(list.out, "list output");
  ASSERT_EQ(listed.size(), 2u);
  // The newest record comes first: the second request is element 0 and the first is element 1.
  EXPECT_EQ(listed[0]["approval_id"], second);
  EXPECT_EQ(listed[1]["approval_class"], "network_egress");
  EXPECT_EQ(listed[1]["mission_id"], "mission-abc");
  EXPECT_EQ(listed[1]["summary"], "Fetch the page");
  EXPECT_EQ(listed[1]["request_excerpt"], "Fetch example.com please");
  // Searches the whole output, not one field, so the payload may not show up under any name.
  EXPECT_EQ(list.out.find("do-not-print"), std::string::npos);

  // The workspace comes from the working directory here. The check mark in the notes shows that
  // text outside ASCII survives the argument list, the database and the JSON output.
  auto approve = kelvane({"approvals", "approve", first, "--notes", "looks safe ✓"}, workspace_.path());
  ASSERT_EQ(approve.exit_code, 0) << approve.err;
  const Json approved = json::parse(approve.out, "approve output");
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["decision_notes"], "looks safe ✓");

  auto reject = kelvane({"approvals", "reject", second, "--workspace", workspace_.path().string()});
  ASSERT_EQ(reject.exit_code, 0) << reject.err;
  EXPECT_EQ(json::parse(reject.out, "reject output")["status"], "rejected");

  auto show = kelvane({"approvals", "show", first, "--workspace", workspace_.path().string()});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  const Json shown = json::parse(show.out, "show output");
  EXPECT_EQ(shown["status"], "approved");
  EXPECT_TRUE(shown["approved_at"].is_string());
  // Neither the payload field nor, in the check of the raw text, its content may appear, even when
  // a single record is shown.
  EXPECT_FALSE(shown.contains("payload"));
  EXPECT_EQ(show.out.find("do-not-print"), std::string::npos);

  auto still_pending = kelvane({"approvals", "list", "--status", "pending"}, workspace_.path());
  ASSERT_EQ(still_pending.exit_code, 0) << still_pending.err;
  // With both records decided the filter matches nothing, and the output is an empty array, so a
  // script can parse it like any other list.
  EXPECT_EQ(json::parse(still_pending.out, "list output"), Json::array());
  auto rejected = kelvane({"approvals", "list", "--status", "rejected"}, workspace_.path());
  EXPECT_EQ(json::parse(rejected.out, "list output").size(), 1u);
}

TEST_F(ApprovalsCommandsTest, ErrorsAndEmptyWorkspaces) {
  // A workspace without a state database lists nothing and gets none.
  auto empty = kelvane({"approvals", "list", "--workspace", workspace_.path().string()});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(json::parse(empty.out, "list output"), Json::array());
  // Listing must stay free of side effects: opening the database the usual way would leave its
  // folder behind.
  EXPECT_FALSE(fs::exists(workspace_.path() / ".kelvane_artifacts"));

  // Deciding on an approval with no database gives the same message as an unknown id, not a
  // database error.
  auto missing_db = kelvane({"approvals", "approve", "approval-000000000000"}, workspace_.path());
  EXPECT_EQ(missing_db.exit_code, 1);
  EXPECT_NE(missing_db.err.find("No approval with id approval-000000000000."), std::string::npos) << missing_db.err;

  // Creates the database, so that the next command fails on the id alone and not on the absent
  // file.
  pending("step_1", "x");
  auto unknown = kelvane({"approvals", "show", "approval-ffffffffffff", "--workspace", workspace_.path().string()});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("No approval with id approval-ffffffffffff."), std::string::npos) << unknown.err;

  // Exit code 2 stands for a command line that is wrong in itself, here an unknown status and then
  // a missing id; 1 is for a well-formed command that cannot be carried out.
  EXPECT_EQ(kelvane({"approvals", "list", "--status", "maybe"}, workspace_.path()).exit_code, 2);
  EXPECT_EQ(kelvane({"approvals", "show"}, workspace_.path()).exit_code, 2);
  auto bad_workspace = kelvane({"approvals", "list", "--workspace", (workspace_.path() / "nope").string()});
  EXPECT_EQ(bad_workspace.exit_code, 1);
  EXPECT_NE(bad_workspace.err.find("Workspace folder does not exist"), std::string::npos) << bad_workspace.err;
}

}  // namespace
}  // namespace kelvane
