// `kelvane workers` run as a program over a workspace's state database.
#include <gtest/gtest.h>

#include "common/json.h"
#include "contracts/operator_settings.h"
#include "runtime/state_store.h"
#include "support/test_env.h"

namespace kelvane {
namespace {

using testing::built_program;
using testing::ProgramResult;
using testing::run_program;
using testing::TempDir;

// Runs `kelvane workers` as a program over a temporary workspace and checks the JSON snapshot it
// prints. One test writes a worker straight into the workspace's state database and expects the
// program to show it, so the two meet only through that database. The other checks the error for a
// workspace that does not exist.
class WorkersCommandTest : public ::testing::Test {
 protected:
  ProgramResult kelvane(std::vector<std::string> args) {
    args.insert(args.begin(), built_program("kelvane").string());
    testing::ProgramOptions options;
    options.working_directory = workspace_.path();
    options.env["HOME"] = home_.path().string();
    return run_program(args, options);
  }

  TempDir home_;
  TempDir workspace_;
};

TEST_F(WorkersCommandTest, PrintsServicesLanesAndRegisteredWorkers) {
  contracts::OperatorSettings settings;
  // Must be set before the store is opened, because the database and key paths are taken from
  // these settings.
  settings.workspace_root = workspace_.path();
  {
    // The inner block destroys the store before the program opens the same database.
    runtime::PersistentStateStore store(settings.state_db_path(), settings.approval_key_path());
    store.register_worker("remote-1", "http://127.0.0.1:9", {"council:research"}, Json::object(), "process", 30);
  }

  const auto result = kelvane({"workers", "--workspace", workspace_.path().string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json snap = json::parse(result.out, "workers output");
  ASSERT_EQ(snap["services"].size(), 4u);
  EXPECT_EQ(snap["services"][0]["service"], "council:action");
  EXPECT_EQ(snap["services"][0]["workers"].size(), 2u);
  EXPECT_EQ(snap["services"][0]["status"], "idle");
  EXPECT_EQ(snap["services"][1]["service"], "council:model");
  EXPECT_EQ(snap["services"][1]["workers"].size(), 16u);
  const Json research = snap["services"][2];
  ASSERT_EQ(research["workers"].size(), 3u);
  // The registered worker comes after two others that this test did not register, so it is at
  // index 2 of 3.
  EXPECT_EQ(research["workers"][2]["worker_id"], "remote-1");
  EXPECT_EQ(research["workers"][2]["location"], "http://127.0.0.1:9");
  EXPECT_EQ(snap["lanes"], Json::array());
  // Only the worker written to the database counts here; the others appear under their services
  // alone.
  ASSERT_EQ(snap["registered_workers"].size(), 1u);

  // The current directory is the default workspace.
  const auto here = kelvane({"workers"});
  // No --workspace is given, but the helper starts the program inside the workspace, so the same
  // registered worker must turn up.
  ASSERT_EQ(here.exit_code, 0) << here.err;
  EXPECT_EQ(json::parse(here.out, "workers output")["registered_workers"].size(), 1u);
}

TEST_F(WorkersCommandTest, MissingWorkspaceIsAnError) {
  const auto result = kelvane({"workers", "--workspace", (workspace_.path() / "nope").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Workspace folder does not exist"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kelvane
