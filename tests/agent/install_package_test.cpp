// Installs this build into a temporary prefix, builds a small program
// outside the tree against it with find_package(Kelvane CONFIG), and runs
// it against a loopback model stand-in; the installed programs find the
// installed skill catalog.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// Builds the environment for the installed programs: a throwaway home and no provider keys, so
// that a key set in the developer's shell cannot send the question to a real service or change
// which provider answers.
ProgramOptions clean_environment(const fs::path& home) {
  ProgramOptions options;
  options.env["HOME"] = home.string();
  options.env["KELVANE_PACKAGE_ROOT"] = std::nullopt;
  // An Ollama server already running on the machine could otherwise take the question; this port
  // has no listener.
  options.env["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(unused_loopback_port());
  for (const std::string& variable : provider_key_variables()) options.env[variable] = std::nullopt;
  for (const char* variable : {"GOOGLE_API_KEY", "NGC_API_KEY", "CLOUDFLARE_API_TOKEN", "CF_ACCOUNT_ID"}) {
    options.env[variable] = std::nullopt;
  }
  return options;
}

TEST(InstallPackage, AConsumerBuildsAgainstTheInstalledPackageAndAsks) {
  TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  const fs::path build = dir.path() / "consumer-build";

  const ProgramResult install =
      run_program({KELVANE_CMAKE_COMMAND, "--install", KELVANE_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  // These checks use EXPECT, so one run names every path that was not installed instead of
  // stopping at the first.
  for (const char* installed : {"include/kelvane/kelvane.h", "include/kelvane/internal/agent/agent_runtime.h",
                                "lib/cmake/Kelvane/KelvaneConfig.cmake", "bin/kelvane", "bin/kelvane_desktop",
                                "share/kelvane/skills_catalog/file-reader/SKILL.md"}) {
    EXPECT_TRUE(fs::exists(prefix / installed)) << installed;
  }
  EXPECT_FALSE(fs::exists(prefix / "include/kelvane/internal/desktop")) << "only the headers the public ones reach";

  // CMAKE_PREFIX_PATH is what leads find_package to the temporary prefix. The consumer is compiled
  // with the compiler given by the build, since C++ libraries and their users have to agree on the
  // ABI.
  std::vector<std::string> configure{KELVANE_CMAKE_COMMAND,
                                     "-S",
                                     std::string(KELVANE_SOURCE_DIR) + "/tests/agent/consumer",
                                     "-B",
                                     build.string(),
                                     "-DCMAKE_PREFIX_PATH=" + prefix.string(),
                                     "-DCMAKE_CXX_COMPILER=" KELVANE_CXX_COMPILER,
                                     "-DCMAKE_BUILD_TYPE=Debug"};
  // The macro is a string literal that may be empty; the size test keeps an empty launcher from
  // being passed on as a setting.
  if (std::string(KELVANE_CXX_LAUNCHER).size() > 0) {
    configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=" KELVANE_CXX_LAUNCHER);
  }
  const ProgramResult configured = run_program(configure);
  ASSERT_EQ(configured.exit_code, 0) << configured.out << configured.err;
  const ProgramResult built = run_program({KELVANE_CMAKE_COMMAND, "--build", build.string()});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;

  LoopbackServer groq;
  // One canned answer in the chat completions format; its content has to come back unchanged in
  // the consumer's output.
  groq.route("POST", "/openai/v1/chat/completions",
             ScriptedReply::json(Json{
                 {"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", "Lanes, in order."}}},
                                               {"finish_reason", "stop"}}})},
                 {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 4}}}}
                                     .dump()));
  TempDir home;
  ProgramOptions options = clean_environment(home.path());
  // Set after clean_environment, which leaves this as the one provider key; the base URL turns the
  // request to the loopback server.
  options.env["KELVANE_GROQ_KEY"] = "groq-test-key";
  options.env["KELVANE_GROQ_API_BASE"] = groq.base_url();
  const ProgramResult asked = run_program({(build / "consumer").string(), "What is a lane?"}, options);
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  // The line the consumer prints: name, library version, colon, answer and newline. A version bump
  // has to change this text too.
  EXPECT_EQ(asked.out, "KELVANE 1.1.3: Lanes, in order.\n");
  // Asserted before last_request() is read, and it also shows that one question costs one model
  // call.
  ASSERT_EQ(groq.request_count(), 1u);
  EXPECT_NE(groq.last_request().body.find("What is a lane?"), std::string::npos);
  EXPECT_TRUE(fs::exists(home.path() / ".kelvane" / "memory.db")) << "the default session remembers";

  // The installed tool finds the installed catalog through ../share/kelvane.
  const ProgramResult skills = run_program({(prefix / "bin" / "kelvane").string(), "skills"}, options);
  ASSERT_EQ(skills.exit_code, 0) << skills.err;
  const Json listed = json::parse(skills.out, "skills");
  // The count follows the catalog, so adding or removing a skill changes it. It also guards the
  // access to element 0 below.
  ASSERT_EQ(listed["skills"].size(), 14u);
  const std::string path = listed["skills"][0]["path"];
  // The prefix comparison tells the installed catalog from the one in the source tree;
  // KELVANE_PACKAGE_ROOT is unset in these options, so it cannot point the tool there.
  EXPECT_TRUE(path.starts_with((prefix / "share" / "kelvane" / "skills_catalog").string())) << path;
}

}  // namespace
}  // namespace kelvane::testing
