/*
 * Checks how OperatorSettings takes its defaults from the environment, the working directory and
 * the process's skill catalog, and how a SettingsSource replaces all of these. Outside values are
 * read when a record is constructed, so the tests change the surroundings first and build the
 * record afterwards. Paths below the workspace are worked out at each call instead. Text that is
 * out of range or not a number yields the default rather than an error.
 */
#include "contracts/operator_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_env.h"

namespace kelvane::contracts {
namespace {

TEST(OperatorSettings, DefaultsAndDerivedPaths) {
  // Unset for this test, so a value in the caller's environment cannot hide the default.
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
  // The derived paths are not stored: changing the root alone moves them all.
  s.workspace_root = "/other";
  EXPECT_EQ(s.state_db_path(), "/other/.kelvane_artifacts/state/kelvane-state.sqlite3");
}

TEST(OperatorSettings, EnvironmentAndWorkingDirectoryReadAtEachConstruction) {
  {
    // The portal address is taken as it stands, neither trimmed nor checked, unlike the sandbox
    // mode, which is trimmed and lowered.
    testing::ScopedEnv portal("KELVANE_PORTAL_API_BASE_URL", "  not even a url ");
    EXPECT_EQ(OperatorSettings{}.portal_api_base_url, "  not even a url ");
  }
  testing::TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Built while the temporary folder is current and compared after the old one is restored, which
  // shows that the path was captured at construction.
  const OperatorSettings s;
  std::filesystem::current_path(before);
  EXPECT_EQ(s.workspace_root, dir.path());
}

TEST(OperatorSettings, SkillCatalogListsAreParsedInOrderWithoutRepeats) {
  const auto cwd = std::filesystem::current_path();
  // Empty pieces and the repeat are dropped. The relative entry is made absolute against the
  // working directory and normalised, so rel/../more becomes more below it.
  EXPECT_EQ(parse_skill_roots("/a/skills::rel/../more:/a/skills:"),
            (std::vector<std::filesystem::path>{"/a/skills", (cwd / "more").lexically_normal()}));
  EXPECT_TRUE(parse_skill_roots("").empty());
  EXPECT_EQ(parse_trusted_skills(" word-count ,, other,word-count "),
            (std::vector<std::string>{"word-count", "other"}));

  // What a program adds at start-up reaches every settings record made later.
  const OperatorSettings before;
  // The addition lasts for the rest of this process, so the checks compare with the record made
  // before it instead of a fixed count. The empty path is skipped, hence growth by one and not
  // two.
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
    // 8u << 20 is 8388608 bytes, 8 MiB; the edit limit below is 64 MiB.
    EXPECT_EQ(defaults.shell_capture_max_bytes, 8u << 20);
    EXPECT_EQ(defaults.edit_max_bytes, 64u << 20);
  }
  testing::ScopedEnv mode("KELVANE_SHELL_SANDBOX", " Required\n");
  testing::ScopedEnv hide("KELVANE_SANDBOX_HIDE", "/srv/keys::relative/dir:");
  const OperatorSettings settings;
  EXPECT_EQ(settings.shell_sandbox, "required");
  // Empty pieces go, but a relative entry stays relative here, whereas parse_skill_roots makes it
  // absolute.
  EXPECT_EQ(settings.sandbox_hidden_paths, (std::vector<std::filesystem::path>{"/srv/keys", "relative/dir"}));
}

// Every outside default read from a given source: nothing of the process's
// environment, working directory or skill catalog leaks in.
TEST(OperatorSettings, DefaultsAreReadFromTheGivenSource) {
  // An empty map stands for an environment with nothing set. The source holds only pointers to the
  // map and the catalog, so both are declared before it and outlive it.
  const std::map<std::string, std::string> none;
  const SkillCatalogSettings catalog{{"/catalog/root"}, {"trusted-one"}};
  SettingsSource source;
  source.environment = &none;
  source.working_directory = "/work/here";
  source.skill_catalog = &catalog;
  source.package_root = "/pkg";
  // A decoy: if the real environment were consulted, this address would show up in place of the
  // default.
  testing::ScopedEnv portal("KELVANE_PORTAL_API_BASE_URL", "http://from-the-process");
  const OperatorSettings plain(source);
  EXPECT_EQ(plain.workspace_root, "/work/here");
  EXPECT_EQ(plain.bundled_skills_root, "/pkg/skills_catalog");
  EXPECT_EQ(plain.external_skill_roots, catalog.external_roots);
  EXPECT_EQ(plain.trusted_skills, catalog.trusted);
  EXPECT_EQ(plain.portal_api_base_url, kDefaultPortalApiBaseUrl);
  EXPECT_EQ(plain.approval_ttl_hours, 24);
  EXPECT_EQ(plain.publish_timeout_seconds, 30);
  EXPECT_EQ(plain.shell_sandbox, "auto");
  EXPECT_EQ(plain.bubblewrap_program, "/usr/bin/bwrap");
  EXPECT_TRUE(plain.browser_path.empty());
  EXPECT_FALSE(plain.allow_home_workspace);
  EXPECT_EQ(plain.sandbox_max_processes, 512);

  // Covers each kind of value: accepted, empty, out of range, malformed, and padded or in mixed
  // case.
  const std::map<std::string, std::string> set = {
      {"KELVANE_PORTAL_API_BASE_URL", ""},
      {"KELVANE_APPROVAL_TTL_HOURS", "48"},
      {"KELVANE_PUBLISH_TIMEOUT_SECONDS", "601"},  // out of range: the default
      {"KELVANE_SHELL_SANDBOX", " \tOFF\n"},
      {"KELVANE_BUBBLEWRAP", ""},  // empty: the default
      {"KELVANE_BROWSER", "/opt/browser"},
      {"KELVANE_SANDBOX_HIDE", "/a::b:"},
      {"KELVANE_SANDBOX_HOME_BINDS", "/home/me/.cache"},
      {"KELVANE_SANDBOX_ENV_ALLOW", " Foo_Bar ,,\tbaz"},
      {"KELVANE_ALLOW_HOME_WORKSPACE", " Yes "},
      {"KELVANE_SANDBOX_MAX_PROCESSES", "15"},  // below the bound: the default
      {"KELVANE_SANDBOX_MAX_MEMORY_MB", "128"},
      {"KELVANE_SANDBOX_TMP_MB", "12x"},  // not a number: the default
  };
  // Only the environment is swapped; the folder, the catalog and the package root stay as set
  // above.
  source.environment = &set;
  const OperatorSettings read(source);
  // Set but empty is kept for the portal address, while an empty sandbox program falls back to its
  // default.
  EXPECT_EQ(read.portal_api_base_url, "");
  EXPECT_EQ(read.approval_ttl_hours, 48);
  EXPECT_EQ(read.publish_timeout_seconds, 30);
  EXPECT_EQ(read.shell_sandbox, "off");
  EXPECT_EQ(read.bubblewrap_program, "/usr/bin/bwrap");
  EXPECT_EQ(read.browser_path, "/opt/browser");
  EXPECT_EQ(read.sandbox_hidden_paths, (std::vector<std::filesystem::path>{"/a", "b"}));
  EXPECT_EQ(read.sandbox_home_binds, (std::vector<std::filesystem::path>{"/home/me/.cache"}));
  // Names are trimmed and empty pieces dropped, but their case is kept, since environment names
  // are case-sensitive on Linux.
  EXPECT_EQ(read.sandbox_env_allow, (std::vector<std::string>{"Foo_Bar", "baz"}));
  EXPECT_TRUE(read.allow_home_workspace);
  EXPECT_EQ(read.sandbox_max_processes, 512);
  EXPECT_EQ(read.sandbox_max_memory_mb, 128);
  // The whole text must be a number: 12x is not read as 12.
  EXPECT_EQ(read.sandbox_tmp_mb, 512);
}

}  // namespace
}  // namespace kelvane::contracts
