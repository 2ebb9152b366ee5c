#include "tools/credential_resolver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/errors.h"
#include "support/log_capture.h"
#include "support/publisher_env.h"

namespace kelvane::tools {
namespace {

using testing::PublisherEnv;

const std::vector<std::string> kTokenNames = {"KELVANE_GITHUB_TOKEN", "GITHUB_TOKEN", "GH_TOKEN"};

TEST(SoulSettings, OnlyPlainKeyLinesCount) {
  const auto settings = parse_soul_settings(
      "# Publishing\n"
      "Some prose: with a colon is not a key line because of the space in the key.\n"
      "- BULLET_KEY=ignored\n"
      "* STAR_KEY: ignored\n"
      "> QUOTED_KEY = ignored\n"
      "GitHub_Repository = `acme/site`\n"
      "branch: \"release\"\n"
      "single.key-name = 'v'\n"
      "EMPTY_KEY = \"\"\n"
      "dup = first\n"
      "  dup = second  \n");
  const std::map<std::string, std::string> expected = {
      {"github_repository", "acme/site"}, {"branch", "release"}, {"single.key-name", "v"}, {"dup", "second"}};
  EXPECT_EQ(settings, expected);
}

TEST(CredentialResolver, EnvironmentFirstThenSoulHomeOverWorkspace) {
  PublisherEnv env;
  env.workspace_soul("GITHUB_TOKEN = soul-workspace\nGH_REPO = ws/repo\nGITHUB_BRANCH = ws-branch\n");
  env.home_soul("GH_REPO = home/repo\n");
  env.set("GITHUB_TOKEN", "  env-token  ");
  CredentialResolver resolver(env.settings());
  EXPECT_EQ(resolver.resolve("GitHub token", kTokenNames), "env-token");
  EXPECT_EQ(resolver.resolve("GitHub repository", {"KELVANE_GITHUB_REPOSITORY", "GH_REPO"}), "home/repo");
  EXPECT_EQ(resolver.resolve("GitHub branch", {"KELVANE_GITHUB_BRANCH", "GITHUB_BRANCH"}), "ws-branch");
  // A blank variable is skipped, not taken.
  env.set("KELVANE_GITHUB_TOKEN", "   ");
  EXPECT_EQ(resolver.resolve("GitHub token", kTokenNames), "env-token");
}

TEST(CredentialResolver, SoulKeysListedSeparately) {
  PublisherEnv env;
  env.workspace_soul("github_repo: acme/site\n");
  CredentialResolver resolver(env.settings());
  EXPECT_EQ(resolver.resolve("GitHub repository", {"GH_REPO"}, {"GH_REPO", "GITHUB_REPO"}), "acme/site");
  EXPECT_EQ(resolver.resolve("GitHub repository", {"GITHUB_REPO"}, {"GH_REPO"}, false), "");
}

TEST(CredentialResolver, MissingRequiredNamesEveryVariable) {
  PublisherEnv env;
  CredentialResolver resolver(env.settings());
  EXPECT_EQ(resolver.resolve("GitHub token", kTokenNames, {}, false), "");
  try {
    resolver.resolve("GitHub token", kTokenNames);
    FAIL() << "expected InvalidArgument";
  } catch (const InvalidArgument& error) {
    EXPECT_STREQ(error.what(),
                 "GitHub token is not configured. Set one of: KELVANE_GITHUB_TOKEN, GITHUB_TOKEN, GH_TOKEN, or define "
                 "it in SOUL.md.");
  }
}

TEST(CredentialResolver, CachePerObject) {
  PublisherEnv env;
  env.workspace_soul("GH_TOKEN = one\n");
  CredentialResolver first(env.settings());
  EXPECT_EQ(first.resolve("t", {"GH_TOKEN"}), "one");
  env.workspace_soul("GH_TOKEN = two\n");
  EXPECT_EQ(first.resolve("t", {"GH_TOKEN"}), "one") << "kept for the life of the object";
  EXPECT_EQ(CredentialResolver(env.settings()).resolve("t", {"GH_TOKEN"}), "two") << "a new object reads again";
}

TEST(CredentialResolver, IgnoresLinksOutOfTheFolderAndOversizedFiles) {
  PublisherEnv env;
  testing::LogCapture log({"kelvane.tools"});
  testing::TempDir elsewhere;
  const auto outside = elsewhere.write("secret.md", "GH_TOKEN = planted\n");
  std::filesystem::create_symlink(outside, env.workspace().path() / "SOUL.md");
  EXPECT_EQ(CredentialResolver(env.settings()).resolve("t", {"GH_TOKEN"}, {}, false), "")
      << "a SOUL.md linking out of its folder is not read";

  // A link to a file in the same folder is an ordinary SOUL.md.
  std::filesystem::remove(env.workspace().path() / "SOUL.md");
  env.workspace().write("soul-real.md", "GH_TOKEN = local\n");
  std::filesystem::create_symlink("soul-real.md", env.workspace().path() / "SOUL.md");
  EXPECT_EQ(CredentialResolver(env.settings()).resolve("t", {"GH_TOKEN"}), "local");

  env.home_soul("GH_TOKEN = big\n" + std::string(kMaxSoulFileBytes, '#'));
  EXPECT_EQ(CredentialResolver(env.settings()).resolve("t", {"GH_TOKEN"}), "local")
      << "the home file past 1 MiB is ignored";
  EXPECT_EQ(log.count("it is a link that leads out of its folder."), 1u);
  EXPECT_EQ(log.count("it is larger than 1 MiB."), 1u);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.rfind("warning ", 0), 0u) << line;
}

TEST(CredentialResolver, UndecodableBytesDoNotStopTheRead) {
  PublisherEnv env;
  env.workspace_soul("note = \xff\xfe broken\nGH_TOKEN = fine\n");
  EXPECT_EQ(CredentialResolver(env.settings()).resolve("t", {"GH_TOKEN"}), "fine");
}

}  // namespace
}  // namespace kelvane::tools
