/*
 * Checks where OperatorSettings gets its values: built-in defaults, environment variables and the
 * working directory at construction, and paths derived from workspace_root on request. A ScopedEnv
 * must therefore be declared before the settings object it is meant to affect. The working
 * directory and the skill catalog belong to the whole process, so changes to them reach beyond the
 * object at hand.
 */
#include "contracts/operator_settings.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace kelvane::contracts {
namespace {

TEST(OperatorSettings, DefaultsAndDerivedPaths) {
  // Unset first, or a value from the surrounding environment would hide the default.
  testing::ScopedEnv portal("KELVANE_PORTAL_API_BASE_URL", std::nullopt);
  OperatorSettings s;
  EXPECT_EQ(s.max_plan_steps, 5);
  EXPECT_EQ(s.shell_max_output_chars, 12000);
  EXPECT_DOUBLE_EQ(s.skill_score_threshold, 0.45);
  EXPECT_EQ(s.portal_api_base_url, kDefaultPortalApiBaseUrl);
  EXPECT_EQ(s.bundled_skills_root, s.package_root / "skills_catalog");
  EXPECT_TRUE(s.workspace_root.is_absolute());

  s.workspace_root = "/w";
  EXPECT_EQ(s.artifact_root(), "/w/.kelvane_artifacts");
  EXPECT_EQ(s.state_root(), "/w/.kelvane_artifacts/state");
  EXPECT_EQ(s.state_db_path(), "/w/.kelvane_artifacts/state/kelvane-state.sqlite3");
  EXPECT_EQ(s.approval_key_path(), "/w/.kelvane_artifacts/state/approval.key");
  // The paths are worked out at each call; one stored earlier would still point into /w.
  s.workspace_root = "/other";
  EXPECT_EQ(s.state_db_path(), "/other/.kelvane_artifacts/state/kelvane-state.sqlite3");
}

TEST(OperatorSettings, EnvironmentAndWorkingDirectoryReadAtEachConstruction) {
  {
    testing::ScopedEnv portal("KELVANE_PORTAL_API_BASE_URL", "  not even a url ");
    // The text is kept as it stands, spaces included; construction does not validate it.
    EXPECT_EQ(OperatorSettings{}.portal_api_base_url, "  not even a url ");
  }
  testing::TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const OperatorSettings s;
  // Restored before the check and before the temporary directory goes away, so later cases do not
  // run in a deleted folder.
  std::filesystem::current_path(before);
  EXPECT_EQ(s.workspace_root, dir.path());
}

TEST(OperatorSettings, SkillCatalogListsAreParsedInOrderWithoutRepeats) {
  const auto cwd = std::filesystem::current_path();
  // Empty entries vanish, rel/../more becomes the "more" folder under the working directory, and
  // the second /a/skills is dropped as a repeat.
  EXPECT_EQ(parse_skill_roots("/a/skills::rel/../more:/a/skills:"),
            (std::vector<std::filesystem::path>{"/a/skills", (cwd / "more").lexically_normal()}));
  EXPECT_TRUE(parse_skill_roots("").empty());
  // Names are trimmed before they are compared, so the last entry counts as a repeat despite its
  // trailing space.
  EXPECT_EQ(parse_trusted_skills(" word-count ,, other,word-count "),
            (std::vector<std::string>{"word-count", "other"}));

  // What a program adds at start-up reaches every settings record made later.
  const OperatorSettings before;
  // The empty root is skipped, hence growth by exactly one. Nothing here takes the entries out
  // again, so settings made later in this process carry them too.
  add_to_process_skill_catalog({"/extra/root", ""}, {"extra-skill"});
  const OperatorSettings after;
  EXPECT_EQ(after.external_skill_roots.size(), before.external_skill_roots.size() + 1);
  EXPECT_EQ(after.external_skill_roots.back(), "/extra/root");
  EXPECT_EQ(after.trusted_skills.back(), "extra-skill");
}

}  // namespace
}  // namespace kelvane::contracts

namespace kelvane::contracts {
namespace {

TEST(OperatorSettings, SandboxSettingsComeFromTheEnvironment) {
  {
    testing::ScopedEnv mode("KELVANE_SHELL_SANDBOX", std::nullopt);
    testing::ScopedEnv hide("KELVANE_SANDBOX_HIDE", std::nullopt);
    const OperatorSettings defaults;
    EXPECT_EQ(defaults.shell_sandbox, "auto");
    EXPECT_TRUE(defaults.sandbox_hidden_paths.empty());
    EXPECT_EQ(defaults.shell_capture_max_bytes, 8u << 20);
    EXPECT_EQ(defaults.edit_max_bytes, 64u << 20);
  }
  // Unlike the portal address, this value is trimmed and lowered.
  testing::ScopedEnv mode("KELVANE_SHELL_SANDBOX", " Required\n");
  testing::ScopedEnv hide("KELVANE_SANDBOX_HIDE", "/srv/keys::relative/dir:");
  const OperatorSettings settings;
  EXPECT_EQ(settings.shell_sandbox, "required");
  // The empty entry is dropped, but relative/dir stays relative, where parse_skill_roots would
  // have made it absolute.
  EXPECT_EQ(settings.sandbox_hidden_paths, (std::vector<std::filesystem::path>{"/srv/keys", "relative/dir"}));
}

}  // namespace
}  // namespace kelvane::contracts
