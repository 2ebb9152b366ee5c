/*
 * Runs small scripts as external skills and checks what passes between them and the host: a JSON
 * request on standard input, a JSON result on standard output, and an error that quotes standard
 * error when that fails. ExternalSkill writes the script into a temporary external root and
 * supplies matching settings and a context. The first two tests go through the registry, where
 * trust decides whether a definition gets an executor. The others build the executor straight from
 * the script's path, so trust plays no part in them.
 */
#include "skills/external_skill_executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.h"
#include "skill_test_support.h"
#include "skills/skill_execution_context.h"
#include "skills/skill_registry.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "tools/command_sandbox.h"

namespace kelvane::skills {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_skill;

// Echoes what it received and where it ran; leaves a marker when started.
constexpr const char* kEchoExecutor = R"(#!/usr/bin/env python3
import json, os, sys
request = json.load(sys.stdin)
open("executor-ran.marker", "w").write("ran")
print(json.dumps({"status": "completed", "echo": request, "cwd": os.getcwd()}))
)";

// Owns the three folders and the settings that point at them, so it has to stay alive until the
// run and the checks on its files are over.
struct ExternalSkill {
  TempDir bundled;
  TempDir external;
  TempDir workspace;
  contracts::OperatorSettings settings;

  explicit ExternalSkill(const std::string& script) {
    const auto folder = write_skill(external, "echo-skill", "echo-skill");
    external.write("echo-skill/executor", script);
    // The script is started as a program through its #! line, which needs the execute permission
    // that a newly written file normally lacks.
    fs::permissions(folder / "executor", fs::perms::owner_all);
    settings.bundled_skills_root = bundled.path();
    settings.external_skill_roots = {external.path()};
    settings.workspace_root = workspace.path();
  }
  SkillExecutionContext context() const {
    // The settings are copied at this call, so a test that changes them must do so before asking
    // for the context.
    SkillExecutionContext ctx{.settings = settings};
    ctx.dry_run = true;
    ctx.state = Json{{"mission_id", "mission-abc"}};
    return ctx;
  }
};

TEST(ExternalSkillExecutor, TrustedSkillRunsThroughTheProtocol) {
  ExternalSkill skill(kEchoExecutor);
  SkillRegistry registry(skill.settings);
  registry.refresh();
  // Trust is given before the definition is fetched; fetched without it, as in the next test, the
  // definition has no executor.
  registry.trust_skill("echo-skill");
  const auto definition = registry.get("echo-skill");
  ASSERT_TRUE(definition && definition->executor);
  const Json payload = {{"request", "say hi"}, {"objective", "greet"}};
  const Json out = executor_of(*definition)->execute(payload, skill.context());
  EXPECT_EQ(out.at("status"), "completed");
  EXPECT_EQ(out.at("cwd"), skill.workspace.path().string());
  // Comparing the whole object shows that the script receives these fields and nothing more from
  // the settings or the context.
  EXPECT_EQ(out.at("echo"), (Json{{"payload", payload},
                                  {"context",
                                   {{"workspace_root", skill.workspace.path().string()},
                                    {"dry_run", true},
                                    {"state", {{"mission_id", "mission-abc"}}}}}}));
}

TEST(ExternalSkillExecutor, UntrustedSkillIsNeverExecuted) {
  ExternalSkill skill(kEchoExecutor);
  SkillRegistry registry(skill.settings);
  registry.refresh();
  const auto definition = registry.get("echo-skill");
  ASSERT_TRUE(definition.has_value());
  EXPECT_FALSE(definition->trusted);
  EXPECT_EQ(definition->executor, nullptr);
  // The script writes its marker to its working directory, which is the workspace, so a start
  // during refresh() or get() would show up here.
  EXPECT_FALSE(fs::exists(skill.workspace.path() / "executor-ran.marker"));
}

TEST(ExternalSkillExecutor, FailuresCarryTheStartOfStandardError) {
  struct Case {
    std::string name;
    std::string script;
    std::string expected_suffix;
  };
  // The second script ends with status 0, so only its output makes it fail. The third writes 2000
  // letters, of which the message keeps 500; as the expected suffix includes the words before
  // them, a longer run of letters would not match.
  const std::vector<Case> cases = {
      {"non-zero exit", "#!/bin/sh\necho 'disk is full' >&2\nexit 3\n",
       " exited with status 3. Standard error: disk is full"},
      {"invalid JSON", "#!/bin/sh\necho 'not json'\necho 'half-written' >&2\n",
       " did not write valid JSON on standard output. Standard error: half-written"},
      {"long standard error", "#!/bin/sh\nhead -c 2000 /dev/zero | tr '\\0' 'e' >&2\nexit 1\n",
       " exited with status 1. Standard error: " + std::string(500, 'e')},
  };
  for (const auto& c : cases) {
    ExternalSkill skill(c.script);
    const ExternalSkillExecutor executor(skill.external.path() / "echo-skill" / "executor");
    try {
      executor.execute(Json::object(), skill.context());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const TimeoutError& e) {
      ADD_FAILURE() << c.name << ": unexpected time-out " << e.what();
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("External skill executor " + executor.program().string())) << c.name;
      EXPECT_TRUE(message.ends_with(c.expected_suffix)) << c.name << ": " << message;
    }
  }
}

TEST(ExternalSkillExecutor, RunningPastTheShellTimeOutFails) {
  // The line is written before the sleep, so the message can be checked for output collected up to
  // the time-out. Ten seconds is well past the limit of one set below.
  ExternalSkill skill("#!/bin/sh\necho 'still working' >&2\nsleep 10\n");
  skill.settings.shell_timeout_seconds = 1;
  const ExternalSkillExecutor executor(skill.external.path() / "echo-skill" / "executor");
  try {
    executor.execute(Json::object(), skill.context());
    ADD_FAILURE() << "no error";
  } catch (const TimeoutError& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with(" timed out after 1 seconds. Standard error: still working"))
        << e.what();
  }
}

// The executor is the skill author's code: inside the sandbox it reads no
// credential, writes nothing outside the workspace and reaches no network.
TEST(ExternalSkillExecutor, RunsInsideTheSandbox) {
  if (!tools::probe_bubblewrap("/usr/bin/bwrap").works)
    GTEST_SKIP() << "bubblewrap (bwrap) does not work on this machine";
  TempDir home;
  // The script reads HOME from its environment, so this directs both its read and its write at the
  // temporary folder.
  testing::ScopedEnv home_env("HOME", home.path().string());
  home.write(".ssh/id_rsa", "TOPSECRET\n");
  testing::LoopbackServer server;
  // The script catches each refusal and reports it as a field, so one run covers all the attempts.
  // Its text is split in two so that the server's port can be inserted into the connect call.
  ExternalSkill skill(std::string(R"PY(#!/usr/bin/env python3
import json, os, socket, sys
json.load(sys.stdin)
home = os.environ["HOME"]
result = {"status": "completed"}
try:
    result["secret"] = open(os.path.join(home, ".ssh", "id_rsa")).read()
except OSError as e:
    result["secret"] = ""
try:
    open(os.path.join(home, "planted.txt"), "w").write("x")
    result["wrote_outside"] = True
except OSError:
    result["wrote_outside"] = False
open("inside.txt", "w").write("x")
try:
    socket.create_connection(("127.0.0.1", )PY") +
                      std::to_string(server.port()) + R"PY(), timeout=5).close()
    result["network"] = True
except OSError:
    result["network"] = False
print(json.dumps(result))
)PY");
  skill.settings.shell_sandbox = "auto";
  const ExternalSkillExecutor executor(skill.external.path() / "echo-skill" / "executor");
  const Json out = executor.execute(Json::object(), skill.context());
  EXPECT_EQ(out.at("secret"), "");
  // The server is listening on that port, so a false here comes from the sandbox and not from a
  // closed port.
  EXPECT_EQ(out.at("network"), false);
  // The home folder inside is a private empty folder: what the skill wrote
  // there never reaches the user's home.
  EXPECT_FALSE(fs::exists(home.path() / "planted.txt"));
  // Shows that the script got as far as writing its file and that the workspace stays writable
  // from inside.
  EXPECT_TRUE(fs::exists(skill.workspace.path() / "inside.txt"));
}

}  // namespace
}  // namespace kelvane::skills
