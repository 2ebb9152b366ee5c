// Installs this build into a temporary prefix, builds a small program
// outside the tree against it (with find_package(Kelvane CONFIG) at the
// compiler's default standard, and with pkg-config), and runs it against a
// loopback model stand-in; the installed programs find the installed skill
// catalog.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/json.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// Installs the package, then treats it as a stranger would: the consumer program is configured and
// built with CMake against the temporary prefix, run, built a second time from pkg-config flags
// and run again. One temporary directory holds the prefix and both builds, and a second is the
// home of the programs that run. Those runs share one set of options made here, which takes
// provider settings of the developer's machine out of play before the test adds a Groq key and a
// loopback address.
ProgramOptions clean_environment(const fs::path& home) {
  ProgramOptions options;
  options.env["HOME"] = home.string();
  options.env["KELVANE_PACKAGE_ROOT"] = std::nullopt;
  // Nothing listens on this port, so an Ollama server running on the developer's machine cannot
  // answer in place of the loopback one.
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

  // cmake --install copies what has already been built, so the build in KELVANE_BUILD_DIR has to
  // be complete before this test runs.
  const ProgramResult install =
      run_program({KELVANE_CMAKE_COMMAND, "--install", KELVANE_BUILD_DIR, "--prefix", prefix.string()});
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  for (const char* installed : {"include/kelvane/kelvane.h", "include/kelvane/version.h",
                                "lib/cmake/Kelvane/KelvaneConfig.cmake", "lib/pkgconfig/kelvane.pc", "bin/kelvane",
                                "bin/kelvane_desktop", "share/kelvane/skills_catalog/file-reader/SKILL.md"}) {
    EXPECT_TRUE(fs::exists(prefix / installed)) << installed;
  }
  // Only the public headers: nothing under a generic name a consumer's own
  // headers could clash with.
  for (const auto& entry : fs::recursive_directory_iterator(prefix / "include")) {
    // The second half admits the include/kelvane folder itself, whose parent is include. A file
    // such as include/kelvane/common/errors.h fails, because its parent is include/kelvane/common.
    EXPECT_TRUE(entry.path().parent_path() == prefix / "include/kelvane" || entry.path() == prefix / "include/kelvane")
        << entry.path();
  }

  // CMAKE_PREFIX_PATH is how find_package reaches the temporary prefix. Passing this build's own
  // compiler keeps the consumer compatible with the library it links to.
  std::vector<std::string> configure{KELVANE_CMAKE_COMMAND,
                                     "-S",
                                     std::string(KELVANE_SOURCE_DIR) + "/tests/agent/consumer",
                                     "-B",
                                     build.string(),
                                     "-DCMAKE_PREFIX_PATH=" + prefix.string(),
                                     "-DCMAKE_CXX_COMPILER=" KELVANE_CXX_COMPILER,
                                     "-DCMAKE_BUILD_TYPE=Debug"};
  // An empty launcher string means there is none, and then the option is left out.
  if (std::string(KELVANE_CXX_LAUNCHER).size() > 0) {
    configure.push_back("-DCMAKE_CXX_COMPILER_LAUNCHER=" KELVANE_CXX_LAUNCHER);
  }
  const ProgramResult configured = run_program(configure);
  ASSERT_EQ(configured.exit_code, 0) << configured.out << configured.err;
  const ProgramResult built = run_program({KELVANE_CMAKE_COMMAND, "--build", build.string()});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;

  LoopbackServer groq;
  // The same reply serves the three consumer runs below, which is why they all expect one answer
  // text.
  groq.route("POST", "/openai/v1/chat/completions",
             ScriptedReply::json(Json{
                 {"choices", Json::array({Json{{"message", {{"role", "assistant"}, {"content", "Lanes, in order."}}},
                                               {"finish_reason", "stop"}}})},
                 {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 4}}}}
                                     .dump()));
  TempDir home;
  ProgramOptions options = clean_environment(home.path());
  // Groq is the one provider given a key, and its base address leads to the loopback server, so
  // the question has to arrive there.
  options.env["KELVANE_GROQ_KEY"] = "groq-test-key";
  options.env["KELVANE_GROQ_API_BASE"] = groq.base_url();
  const ProgramResult asked = run_program({(build / "consumer").string(), "What is a lane?"}, options);
  ASSERT_EQ(asked.exit_code, 0) << asked.err;
  // Only the end is compared, because the consumer's log sink prints warnings to standard output
  // ahead of the answer.
  EXPECT_TRUE(asked.out.ends_with("KELVANE 1.1.3: Lanes, in order.\n")) << asked.out;
  // Checked here, before the later runs add requests of their own, and as an assertion because the
  // next line reads the last request.
  ASSERT_EQ(groq.request_count(), 1u);
  EXPECT_NE(groq.last_request().body.find("What is a lane?"), std::string::npos);
  EXPECT_TRUE(fs::exists(home.path() / ".kelvane" / "memory.db")) << "the default session remembers";

  // A misspelt task type still gets an answer, and says so through the
  // program's log sink rather than on standard error.
  const ProgramResult misspelt = run_program({(build / "consumer").string(), "What is a lane?", "resarch"}, options);
  ASSERT_EQ(misspelt.exit_code, 0) << misspelt.err;
  EXPECT_TRUE(
      misspelt.out.starts_with("log kelvane.session: unknown task type 'resarch' routes as general (use "
                               "one of: general, code, math, research, creative, reasoning, vision, fast)\n"))
      << misspelt.out;
  // The leading newline in the expected text shows that the answer starts on its own line after
  // the log output.
  EXPECT_TRUE(misspelt.out.ends_with("\nKELVANE 1.1.3: Lanes, in order.\n")) << misspelt.out;
  EXPECT_EQ(misspelt.err.find("resarch"), std::string::npos) << misspelt.err;

  // pkg-config gives the same program everything it needs.
  ProgramOptions pkg_options;
  pkg_options.env["PKG_CONFIG_PATH"] = (prefix / "lib" / "pkgconfig").string();
  // With --static, pkg-config also lists the private libraries that a static archive needs its
  // user to link.
  const ProgramResult flags = run_program({"pkg-config", "--static", "--cflags", "--libs", "kelvane"}, pkg_options);
  ASSERT_EQ(flags.exit_code, 0) << flags.err;
  const std::string source = std::string(KELVANE_SOURCE_DIR) + "/tests/agent/consumer";
  const std::string pkg_consumer = (dir.path() / "pkg-consumer").string();
  // The flags arrive as one string, so a shell is used to split them into arguments. They follow
  // main.cpp because a linker searches static libraries from left to right for symbols still
  // missing.
  const ProgramResult pkg_built = run_program({"/bin/sh", "-c",
                                               std::string(KELVANE_CXX_COMPILER) + " -I" + source + " " + source +
                                                   "/main.cpp -o " + pkg_consumer + " " + flags.out},
                                              pkg_options);
  ASSERT_EQ(pkg_built.exit_code, 0) << flags.out << pkg_built.err;
  const ProgramResult pkg_asked = run_program({pkg_consumer, "What is a lane?"}, options);
  ASSERT_EQ(pkg_asked.exit_code, 0) << pkg_asked.err;
  EXPECT_TRUE(pkg_asked.out.ends_with("KELVANE 1.1.3: Lanes, in order.\n")) << pkg_asked.out;
  // The router's warnings (a model that did not answer) reach the sink, not
  // the host's standard error.
  for (const ProgramResult* run : {&asked, &misspelt, &pkg_asked}) {
    EXPECT_EQ(run->err.find("kelvane."), std::string::npos) << run->err;
  }

  // The installed tool finds the installed catalog through ../share/kelvane.
  const ProgramResult skills = run_program({(prefix / "bin" / "kelvane").string(), "skills"}, options);
  ASSERT_EQ(skills.exit_code, 0) << skills.err;
  const Json listed = json::parse(skills.out, "skills");
  // This number follows the size of the catalog and changes when a skill is added or removed. As
  // an assertion it also protects the access to the first element below.
  ASSERT_EQ(listed["skills"].size(), 14u);
  const std::string path = listed["skills"][0]["path"];
  // Comparing with the prefix tells the installed catalog apart from the one in the source tree.
  EXPECT_TRUE(path.starts_with((prefix / "share" / "kelvane" / "skills_catalog").string())) << path;
}

}  // namespace
}  // namespace kelvane::testing
