// `kelvane skill run shell-executor` end to end: the bundled skill found,
// its executor run through the skill runtime, a real child started.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "support/shell_workspace.h"
#include "support/test_env.h"

namespace kelvane {
namespace {

using testing::built_program;
using testing::run_program;

class ShellExecutorCli : public ::testing::Test {
 protected:
  testing::ShellWorkspace ws_;
  // Puts the program, the subcommand and the workspace in front of the test's own arguments, so a
  // test lists just the options it is about.
  testing::ProgramResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {built_program("kelvane").string(), "skill", "run", "shell-executor", "--workspace",
                               ws_.root().string()});
    return run_program(args);
  }
};

TEST_F(ShellExecutorCli, RunsTheRequestedCommand) {
  const auto r = run({"--request", "run git status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out);
  EXPECT_EQ(out["status"], "completed");
  // This is the exit code of the git command, reported in the JSON. The one asserted above belongs
  // to kelvane itself.
  EXPECT_EQ(out["exit_code"], 0);
  EXPECT_NE(out["stdout"].get<std::string>().find("On branch main"), std::string::npos) << r.out;
}

TEST_F(ShellExecutorCli, DryRunStartsNothingAndStillRefuses) {
  const auto preview = run({"--dry-run", "--request", "run pytest sleep"});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_EQ(Json::parse(preview.out)["status"], "dry_run");
  // The missing pid file is the sign that the previewed command was not started.
  EXPECT_FALSE(std::filesystem::exists(ws_.root() / "sleeper.pid"));

  // A dry run still applies the command rules: the pipe is refused with exit code 1. The reason
  // goes to the error output and standard output stays empty, so a caller finds no JSON there to
  // mistake for a result.
  const auto refused = run({"--dry-run", "--request", "run git log | sh"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Shell metacharacters are blocked."), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace kelvane
