// The `kelvane` tool as a user runs it.
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/test_env.h"

namespace kelvane {
namespace {

using testing::built_program;
using testing::run_program;

// Starts the tool as a child process and checks what a user or script can see: the exit code,
// standard output and standard error. Exit code 2 marks a usage error, explained on standard
// error, while a successful inspect prints one JSON object on standard output. The text to inspect
// comes from an argument or, with "-", from standard input.
TEST(KelvaneCli, VersionAndUsageErrors) {
  const auto version = run_program({built_program("kelvane").string(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "1.1.3\n");
  EXPECT_EQ(run_program({built_program("kelvane").string()}).exit_code, 2);
  // The intent command without a text to inspect is a usage error too.
  EXPECT_EQ(run_program({built_program("kelvane").string(), "inspect", "intent"}).exit_code, 2);

  // Usage errors say what is wrong and what is allowed.
  testing::TempDir home;
  testing::ProgramOptions options;
  // A fresh HOME keeps these runs away from settings in the real home folder.
  options.env["HOME"] = home.path().string();
  // Each row pairs arguments with pieces of text that standard error must contain. Blanks and a
  // newline count as an empty prompt, and 0 lies just below the lowest limit of 1.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> says;
  } cases[] = {
      {{"no-such-command"}, {"Unknown command: no-such-command.", "Commands: inspect, providers, add-key", "ask"}},
      {{"ask", ""}, {"the prompt is empty"}},
      {{"ask", "  \n"}, {"the prompt is empty"}},
      {{"ask", "--max-tokens", "0", "hello"}, {"--max-tokens", "not in range 1 to 1000000"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), built_program("kelvane").string());
    const auto r = run_program(args, options);
    EXPECT_EQ(r.exit_code, 2) << c.args.front() << ": " << r.err;
    for (const auto& part : c.says) EXPECT_NE(r.err.find(part), std::string::npos) << part << " in: " << r.err;
  }
}

TEST(KelvaneCli, InspectIntentPrintsTheTaskIntent) {
  const auto r = run_program({built_program("kelvane").string(), "inspect", "intent", "fix the failing test"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json j = Json::parse(r.out);
  // JSON arrays compare by position, so the order of the intents is checked as well.
  EXPECT_EQ(j["intents"], Json({"automation", "debugging"}));
  EXPECT_EQ(j["primary_intent"], "debugging");
  EXPECT_EQ(j["task_type"], "code");
  EXPECT_EQ(j["execution_classes"], Json({"requires_validation", "multi_skill_pipeline", "requires_fallback"}));
  EXPECT_EQ(j["risk_level"], "low");
}

TEST(KelvaneCli, InspectIntentReadsStandardInputAndKeepsArabic) {
  testing::ProgramOptions options;
  // The Arabic text asks to delete the file, which is why the risk is expected to be high.
  options.stdin_text = "وامسح الملف";
  const auto r = run_program({built_program("kelvane").string(), "inspect", "intent", "-"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"objective\": \"وامسح الملف\""), std::string::npos) << r.out;
  EXPECT_EQ(Json::parse(r.out)["risk_level"], "high");
}

}  // namespace
}  // namespace kelvane
