// `kelvane skill run` as a skill author runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/json.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::built_program;
using testing::run_program;
using testing::TempDir;

// Runs `kelvane skill run` as a separate program in a temporary workspace and checks the JSON it
// prints, or the error text and exit code. The run helper builds each command line and takes its
// settings from options_, which a test may change before calling it. Skills that need files find
// them in ws_, and the content skill gets its model reply from a loopback server, so no outside
// service is needed.
class SkillRunCli : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir ws_;
  testing::ProgramResult run(std::vector<std::string> args, const std::string& stdin_text = "") {
    args.insert(args.begin(), {built_program("kelvane").string(), "skill", "run"});
    // Works on a copy, so the standard input of one run does not carry over to the next, while
    // environment entries a test put in options_ apply to its later runs.
    testing::ProgramOptions options = options_;
    options.stdin_text = stdin_text;
    options.working_directory = ws_.path();
    options.env["HOME"] = home_.path().string();
    return run_program(args, options);
  }
  testing::ProgramOptions options_;
};

TEST_F(SkillRunCli, SystemInspectorPrintsThisMachine) {
  const auto r = run({"system-inspector", "--request", "Inspect this computer"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out);
  char host[256] = {};
  // gethostname may leave a truncated name unterminated; the zeroed buffer and the length of 255
  // keep a final null byte.
  gethostname(host, sizeof host - 1);
  const std::string markdown = out["analysis_markdown"];
  EXPECT_NE(markdown.find(std::string("- Hostname: `") + host + "`"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("- OS: `Linux "), std::string::npos) << markdown;
  const Json& evidence = out["evidence"];
  EXPECT_NE(std::find(evidence.begin(), evidence.end(), "cpu.logical:" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN))),
            evidence.end());
  // These values differ between machines and over time, so only the start of each evidence line is
  // checked.
  for (const char* prefix : {"memory.total:", "disk.free:", "hostname:"}) {
    EXPECT_TRUE(std::any_of(evidence.begin(), evidence.end(), [&](const Json& line) {
      return line.get<std::string>().starts_with(prefix);
    })) << prefix;
  }
}

TEST_F(SkillRunCli, CodebaseAnalyzerCitesWorkspaceFiles) {
  ws_.write("src/intent_resolver.py", "class IntentResolver:\n    pass\n");
  const auto r =
      run({"codebase-analyzer", "--workspace", ws_.path().string(), "--request", "analyze the intent resolver"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out);
  EXPECT_EQ(out["files_reviewed"], Json({"src/intent_resolver.py"}));
  EXPECT_EQ(out["evidence"][0], "src/intent_resolver.py:1 | class IntentResolver:");
}

TEST_F(SkillRunCli, FileEditorDryRunFromStandardInput) {
  // The "-" makes the program read the payload from standard input, which the second argument of
  // run supplies.
  const auto r = run({"file-editor", "--dry-run", "--payload", "-"},
                     R"({"target_path": "new.md", "edit_mode": "create", "content": "hi\n"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = Json::parse(r.out);
  EXPECT_EQ(out["status"], "dry_run");
  // "-0,0" says the old side has no lines, as the file is new; "+1" is the single added line, its
  // count of 1 left out.
  EXPECT_EQ(out["diff"], "--- a/new.md\n+++ b/new.md\n@@ -0,0 +1 @@\n+hi\n");
  EXPECT_FALSE(fs::exists(ws_.path() / "new.md"));
  // Without its own dry-run branch a skill gets the runtime's preview.
  const auto preview = run({"file-reader", "--dry-run", "--request", "read x.md"});
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  // The one --request text fills both fields, so a skill that reads either gets it.
  EXPECT_EQ(Json::parse(preview.out)["payload_preview"], Json({{"request", "read x.md"}, {"objective", "read x.md"}}));
}

TEST_F(SkillRunCli, ContentSkillTakesTheRequestAsItsObjective) {
  testing::LoopbackServer model;
  const Json reply = {{"choices", Json::array({{{"message", {{"role", "assistant"}, {"content", "# Brief"}}},
                                                {"finish_reason", "stop"}}})}};
  model.route("POST", "/openai/v1/chat/completions", testing::ScriptedReply::json(reply.dump()));
  options_.env["KELVANE_GROQ_KEY"] = "groq-test-key";
  options_.env["KELVANE_GROQ_API_BASE"] = model.base_url();
  // Points Ollama at a port with no listener, so an instance running on the developer's machine
  // cannot answer in place of the scripted model.
  options_.env["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  const auto r = run({"research-brief", "--request", "solar pumps for farms"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["brief_markdown"], "# Brief");
  // Looks at what the model was sent, since the scripted reply would be the same for any request.
  EXPECT_NE(model.last_request().body.find("Objective: solar pumps for farms"), std::string::npos);
}

TEST_F(SkillRunCli, BadInputFailsClearly) {
  // Each message is matched as a part of the error output. For broken JSON only the option name is
  // expected, which leaves the parser's wording free to change.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"no-such-skill"}, "Unknown skill: no-such-skill"},
      {{"file-reader", "--payload", "[1, 2]"}, "--payload must be a JSON object."},
      {{"file-reader", "--payload", "{oops"}, "--payload"},
      {{"file-reader", "--workspace", "/no/such/folder"}, "Workspace folder does not exist: /no/such/folder"},
      {{"file-reader", "--request", "read nothing"}, "No readable workspace file could be resolved from the request."},
  };
  for (const auto& [args, message] : cases) {
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  // With no skill name the command line itself is incomplete, hence 2 and not the 1 of the cases
  // above.
  EXPECT_EQ(run({}).exit_code, 2);
}

}  // namespace
}  // namespace kelvane
