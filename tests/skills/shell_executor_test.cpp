/*
 * Turns a payload into one shell command, runs or previews it in a workspace, and checks what is
 * reported. The command is first picked out of the payload, then checked against the guard, and
 * only then started or, in a dry run, described. The tests follow that path in the same order and
 * end with the skill loaded from its folder and run through the runtime. A context needs the
 * workspace root in its settings, since commands run there.
 */
#include "skills/catalog/shell-executor/executor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.h"
#include "skills/builtin_executors.h"
#include "skills/skill_execution_context.h"
#include "skills/skill_loader.h"
#include "skills/skill_runtime.h"
#include "support/shell_workspace.h"
#include "tools/command_sandbox.h"

namespace kelvane::skills::catalog {
namespace {

using kelvane::testing::ShellWorkspace;

// The explicit command wins unless blank; then the request is searched for a fenced block, then
// for inline backticks, then for a lead-in such as "run" or "shell:". In the third case the fence
// gives "git status" although `git diff` stands earlier in the text. A language tag after the
// fence is dropped in any letter case, and after a lead-in the whole rest is kept, so "pytest
// -q\nthanks" holds both lines.
TEST(ShellCommandFromPayload, TakesThePayloadThenTheRequestInOrder) {
  struct Case {
    Json payload;
    std::string command;
  } cases[] = {
      {{{"command", "  git status  "}, {"request", "run git log"}}, "git status"},
      {{{"command", "   "}, {"request", "run git log"}}, "git log"},
      {{{"request", "Check `git diff` and\n```bash\ngit status\n```"}}, "git status"},
      {{{"request", "```\ngit log -n 5\n```"}}, "git log -n 5"},
      {{{"request", "```PowerShell\ngit status\n```"}}, "git status"},
      {{{"request", "please look at `rg main src` now"}}, "rg main src"},
      {{{"request", "Please run git status"}}, "git status"},
      {{{"request", "EXECUTE: pytest -q\nthanks"}}, "pytest -q\nthanks"},
      {{{"request", "shell:   ``git log``  "}}, "git log"},
      {{{"request", "use the command rg todo"}}, "rg todo"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_command_from_payload(c.payload), c.command) << c.payload.dump();
}

// An empty fence, an empty string and the number 5 all end in the same message as a request
// without a command, so a wrongly typed value does not surface as a JSON type error.
TEST(ShellCommandFromPayload, NoCommandIsAnInvalidValue) {
  for (const Json& payload : {Json::object(), Json({{"request", "tell me a story"}}), Json({{"command", ""}}),
                              Json({{"request", "```\n```"}}), Json({{"command", 5}})}) {
    try {
      shell_command_from_payload(payload);
      ADD_FAILURE() << payload.dump();
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "shell-executor requires an explicit command.");
    }
  }
}

class ShellExecutorTest : public ::testing::Test {
 protected:
  SkillExecutionContext context(bool dry_run) const {
    SkillExecutionContext ctx;
    ctx.settings.workspace_root = ws.root();
    ctx.dry_run = dry_run;
    return ctx;
  }
  ShellWorkspace ws;
  ShellExecutorSkill skill;
};

// Goes the whole way from free text, "run git status", to the finished result.
TEST_F(ShellExecutorTest, RunsTheCommandAndReportsItsResult) {
  const Json out = skill.execute({{"request", "run git status"}}, context(false));
  EXPECT_EQ(out["status"], "completed");
  EXPECT_EQ(out["command"], "git status");
  EXPECT_EQ(out["exit_code"], 0);
  EXPECT_NE(out["stdout"].get<std::string>().find("On branch main"), std::string::npos);
  EXPECT_EQ(out["stderr"], "");
  // The duration differs from run to run, so it is read back from the result and used to build the
  // expected texts. Field, summary and evidence must then agree on one number.
  const std::string ms = std::to_string(out["duration_ms"].get<long long>());
  EXPECT_EQ(out["summary"], "Executed `git status` with exit code 0 in " + ms + " ms.");
  EXPECT_EQ(out["evidence"], Json({"command:git status", "exit_code:0", "duration_ms:" + ms}));
  std::vector<std::string> keys;
  // Collects the keys in the order the result holds them, so a key that is added, dropped or moved
  // fails the comparison.
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "summary", "command", "stdout", "stderr", "exit_code", "duration_ms",
                                      "stdout_truncated", "stderr_truncated", "sandboxed", "evidence"}));
  // Whether a sandbox is in use depends on the machine, so the expected value is worked out from
  // the same settings instead of being fixed.
  EXPECT_EQ(out["sandboxed"], tools::CommandSandbox(context(false).settings).active());
}

// "completed" means that the command ran, not that it succeeded; callers must read exit_code,
// since no exception is thrown.
TEST_F(ShellExecutorTest, NonZeroExitIsStillCompleted) {
  const Json out = skill.execute({{"command", "git log no-such-revision"}}, context(false));
  EXPECT_EQ(out["status"], "completed");
  EXPECT_NE(out["exit_code"], 0);
}

TEST_F(ShellExecutorTest, DryRunPreviewsWithoutStarting) {
  const Json out = skill.execute({{"command", "pytest sleep"}, {"timeout_seconds", 7}}, context(true));
  const std::string cwd = ws.root().string();
  // Compared as text, so key order counts as well. A preview has no exit_code, truncation or
  // sandbox keys, because nothing was run.
  EXPECT_EQ(out.dump(), Json({{"status", "dry_run"},
                              {"summary", "Previewed guarded command `pytest sleep` in `" + cwd + "`."},
                              {"command", "pytest sleep"},
                              {"stdout", ""},
                              {"stderr", ""},
                              {"duration_ms", 0},
                              {"evidence", {"command:pytest sleep", "cwd:" + cwd, "timeout:7"}}})
                            .dump());
  EXPECT_FALSE(std::filesystem::exists(ws.root() / "sleeper.pid"));
}

// A preview passes the same guard as a real run. The second command is taken from free text, so
// that route does not lead around the guard either.
TEST_F(ShellExecutorTest, DryRunStillRefusesBlockedCommands) {
  EXPECT_THROW(skill.execute({{"command", "git log | sh"}}, context(true)), PermissionError);
  EXPECT_THROW(skill.execute({{"request", "run git push"}}, context(true)), PermissionError);
}

// The limit is read from the third evidence entry. A value of 0 gives 30 rather than no time at
// all, and the string "12" is accepted as a number.
TEST_F(ShellExecutorTest, TimeLimitOverride) {
  EXPECT_EQ(skill.execute({{"command", "git status"}, {"timeout_seconds", 0}}, context(true))["evidence"][2],
            "timeout:30");
  EXPECT_EQ(skill.execute({{"command", "git status"}, {"timeout_seconds", "12"}}, context(true))["evidence"][2],
            "timeout:12");
  try {
    skill.execute({{"command", "pytest sleep"}, {"timeout_seconds", 1}}, context(false));
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Command timed out after 1s: pytest sleep");
  }
  // Text without a number, a negative value and a list are refused, and already in a dry run,
  // before any command could start.
  for (const Json& bad : {Json("soon"), Json(-3), Json::array()}) {
    EXPECT_THROW(skill.execute({{"command", "git status"}, {"timeout_seconds", bad}}, context(true)), InvalidArgument)
        << bad.dump();
  }
}

TEST(ShellExecutorBinding, BundledFolderBindsItAndDeclaresItsDryRunBranch) {
  const auto executor = make_builtin_executor("shell-executor");
  ASSERT_NE(executor, nullptr);
  // A pointer cast yields null on a mismatch instead of throwing, so a wrong binding shows up as a
  // plain test failure.
  EXPECT_NE(dynamic_cast<const ShellExecutorSkill*>(executor.get()), nullptr);

  const auto skill =
      SkillLoader().load_directory(std::filesystem::path(KELVANE_SOURCE_DIR) / "src/skills/catalog/shell-executor",
                                   contracts::SkillSource::BUNDLED, true);
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(skill->name, "shell-executor");
  // The flag comes from the skill's folder and goes with the behaviour checked below: the runtime
  // leaves dry runs to the executor.
  EXPECT_TRUE(skill->metadata_flag("dry_run_executor"));
  EXPECT_NE(dynamic_cast<const ShellExecutorSkill*>(skill->executor.get()), nullptr);

  // The runtime hands the dry run to the executor, which still refuses.
  ShellWorkspace ws;
  SkillExecutionContext context;
  context.settings.workspace_root = ws.root();
  context.dry_run = true;
  const Json out = SkillRuntime().execute(*skill, {{"request", "run git status"}}, context);
  EXPECT_EQ(out["status"], "dry_run");
  EXPECT_EQ(out["command"], "git status");
  // A refusal here shows that the runtime really called the executor, whose guard throws and whose
  // error passes through unchanged in type.
  EXPECT_THROW(SkillRuntime().execute(*skill, {{"command", "git push"}}, context), PermissionError);
}

}  // namespace
}  // namespace kelvane::skills::catalog
