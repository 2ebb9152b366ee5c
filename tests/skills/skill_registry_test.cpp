/*
 * Runs the registry over the built-in catalog and over small temporary roots. A refresh scans the
 * bundled root and then the external ones, and afterwards the tests read the outcome through list,
 * get, load_errors and load_warnings. A folder that fails ends up among the errors without
 * stopping the others, while a warning leaves its skill in place. Trust is state that the registry
 * keeps between refreshes, and granting it can bind an executor or remove the skill.
 */
#include "skills/skill_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "skill_test_support.h"
#include "skills/builtin_executors.h"

namespace kelvane::skills {
namespace {

namespace fs = std::filesystem;
using contracts::OperatorSettings;
using contracts::SkillDefinition;
using contracts::SkillSource;
using testing::skill_sections;
using testing::TempDir;
using testing::write_skill;

// The catalog is looked up below the directory given by the KELVANE_BIN_DIR macro, so it has to be
// in place there before the tests that use it run.
const fs::path kCatalog = fs::path(KELVANE_BIN_DIR) / "skills_catalog";

// Builds settings with the given roots and leaves every other option at its default. The order of
// the external roots matters, as a later root replaces skills of the same name.
OperatorSettings settings_for(const fs::path& bundled, std::vector<fs::path> external = {}) {
  OperatorSettings settings;
  settings.bundled_skills_root = bundled;
  settings.external_skill_roots = std::move(external);
  return settings;
}

// Keeps the order of the list, so a comparison with a literal vector checks the sorting as well as
// the content.
std::vector<std::string> names(const std::vector<SkillDefinition>& skills) {
  std::vector<std::string> out;
  for (const auto& skill : skills) out.push_back(skill.name);
  return out;
}

TEST(SkillRegistry, BuiltInCatalogLoadsFourteenTrustedSkills) {
  SkillRegistry registry(settings_for(kCatalog));
  registry.refresh();
  EXPECT_TRUE(registry.load_errors().empty());
  const auto skills = registry.list();
  EXPECT_EQ(names(skills),
            (std::vector<std::string>{"affiliate-offer-analyzer", "artifact-writer", "browser-executor",
                                      "codebase-analyzer", "external-publisher", "file-editor", "file-reader",
                                      "github-publisher", "research-brief", "seo-article-writer", "shell-executor",
                                      "system-inspector", "wordpress-publisher", "workspace-inspector"}));
  // The name starts with an underscore, like the folder that another test here expects to be
  // skipped.
  EXPECT_FALSE(registry.get("_template").has_value());
  const std::set<std::string> own_dry_runs = {"browser-executor", "external-publisher", "file-editor",
                                              "github-publisher", "shell-executor",     "wordpress-publisher"};
  // The loader's default category, "general", is not in this set, so a catalog skill that leaves
  // out its category fails the check below.
  const std::set<std::string> router_categories = {"research",      "content",    "writing",     "transformation",
                                                   "data",          "publishing", "operations",  "automation",
                                                   "orchestration", "debugging",  "engineering", "analysis"};
  for (const auto& skill : skills) {
    SCOPED_TRACE(skill.name);
    EXPECT_TRUE(skill.trusted);
    EXPECT_EQ(skill.source, SkillSource::BUNDLED);
    EXPECT_EQ(skill.path.filename().string(), skill.name);
    // The loader falls back to the folder name when front matter is absent, but metadata is then
    // empty and at() throws. This therefore demands a name that is really declared, not just a
    // matching folder.
    EXPECT_EQ(skill.metadata.at("name"), skill.name);
    EXPECT_FALSE(skill.description.empty());
    EXPECT_TRUE(router_categories.contains(skill.category));
    EXPECT_EQ(skill.metadata_flag("dry_run_executor"), own_dry_runs.contains(skill.name));
    // external-publisher is the one catalog skill without schemas. Each of the others must have
    // both, so a new skill with only one of them fails here.
    const bool has_schema = skill.name != "external-publisher";
    EXPECT_EQ(skill.input_schema.has_value(), has_schema);
    EXPECT_EQ(skill.output_schema.has_value(), has_schema);
    if (skill.metadata_flag("grounded") && skill.output_schema) {
      // A grounded skill must declare a grounding key among its outputs.
      const auto& properties = skill.output_schema->at("properties");
      EXPECT_TRUE(properties.contains("evidence") || properties.contains("files_reviewed") ||
                  properties.contains("command") || properties.contains("edited_path") ||
                  properties.contains("current_url"));
    }
  }
}

// The root mixes two good folders with one that lacks sections, one whose name starts with an
// underscore, and a loose file. The last two are passed over silently and do not appear among the
// errors.
TEST(SkillRegistry, BrokenFolderIsRecordedAndTheOthersLoad) {
  TempDir root;
  write_skill(root, "b-skill", "b-skill");
  write_skill(root, "x", "x", skill_sections({"Safety", "Fallback"}));
  write_skill(root, "_hidden", "hidden");
  write_skill(root, "a-skill", "a-skill");
  root.write("loose-file.md", "# Purpose\n");
  SkillRegistry registry(settings_for(root.path()));
  registry.refresh();
  EXPECT_EQ(names(registry.list()), (std::vector<std::string>{"a-skill", "b-skill"}));
  EXPECT_EQ(registry.load_errors(),
            (std::map<std::string, std::string>{{"x", "Skill `x` missing sections: ['fallback', 'safety']"}}));
  // The folder is _hidden but the skill inside is named hidden, so the lookup uses the declared
  // name to show that it was not registered under that either.
  EXPECT_FALSE(registry.get("hidden").has_value());
}

// Folder names and skill names sort differently on purpose: a-folder holds zed and b-folder holds
// shared, so the result "shared, zed" can only come from sorting by skill name.
TEST(SkillRegistry, LaterRootsReplaceNamesAndListSortsByName) {
  TempDir bundled;
  TempDir external;
  write_skill(bundled, "a-folder", "zed");
  write_skill(bundled, "b-folder", "shared");
  write_skill(external, "c-folder", "shared");
  // The first external root does not exist. It is skipped, and the root after it is still read.
  SkillRegistry registry(settings_for(bundled.path(), {external.path() / "missing-root", external.path()}));
  registry.refresh();
  EXPECT_EQ(names(registry.list()), (std::vector<std::string>{"shared", "zed"}));
  const auto shared = registry.get("shared");
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->source, SkillSource::EXTERNAL);
  // Replacement takes the whole definition, trust included: the bundled "shared" was trusted, its
  // external successor is not, so it drops out of the trusted-only list below.
  EXPECT_FALSE(shared->trusted);
  EXPECT_EQ(shared->path, external.path() / "c-folder");
  EXPECT_EQ(names(registry.list(true)), std::vector<std::string>{"zed"});
}

// Trust takes effect at once, without a refresh, and is applied again when a refresh reads the
// folder anew. Trusting an unknown name neither throws nor creates an entry.
TEST(SkillRegistry, TrustIsRememberedAcrossRefreshes) {
  TempDir bundled;
  TempDir external;
  write_skill(external, "ext", "ext");
  SkillRegistry registry(settings_for(bundled.path(), {external.path()}));
  registry.refresh();
  EXPECT_FALSE(registry.get("ext")->trusted);
  registry.trust_skill("no-such-skill");
  EXPECT_FALSE(registry.get("no-such-skill").has_value());
  registry.trust_skill("ext");
  EXPECT_TRUE(registry.get("ext")->trusted);
  registry.refresh();
  EXPECT_TRUE(registry.get("ext")->trusted);
  EXPECT_EQ(names(registry.list(true)), std::vector<std::string>{"ext"});
}

// Two external skills have an executor file, but only the one in "good" is made executable. Before
// trust both are listed without an executor, so the faulty file goes unnoticed until trust_skill
// tries to bind it.
TEST(SkillRegistry, TrustBindsTheExternalExecutorOrRecordsWhyItCannot) {
  TempDir bundled;
  TempDir external;
  const auto good = write_skill(external, "good", "good");
  external.write("good/executor", "#!/bin/sh\necho '{}'\n");
  fs::permissions(good / "executor", fs::perms::owner_all);
  const auto bad = write_skill(external, "bad", "bad");
  external.write("bad/executor", "not executable\n");
  SkillRegistry registry(settings_for(bundled.path(), {external.path()}));
  registry.refresh();
  EXPECT_EQ(registry.get("good")->executor, nullptr);
  registry.trust_skill("good");
  EXPECT_NE(registry.get("good")->executor, nullptr);
  registry.trust_skill("bad");
  // A failed bind takes the skill out of the registry instead of leaving it trusted with no
  // executor, and the reason is stored under its name.
  EXPECT_FALSE(registry.get("bad").has_value());
  EXPECT_EQ(registry.load_errors().at("bad"),
            "Executor file " + (bad / "executor").string() + " must expose `execute`.");
  registry.refresh();  // trusted from the start now: the same error at load time
  EXPECT_FALSE(registry.get("bad").has_value());
  // The grant is remembered although the skill was removed, so the refresh loads it as trusted and
  // meets the faulty file again.
  EXPECT_TRUE(registry.load_errors().contains("bad"));
  EXPECT_NE(registry.get("good")->executor, nullptr);
}

// A dry-run flag means nothing without an executor: the loader warns, and the
// skill still loads.
TEST(SkillRegistry, DryRunFlagWithoutAnExecutorIsALoadWarning) {
  TempDir bundled;
  TempDir external;
  write_skill(external, "flag-only", "flag-only", skill_sections(), "dry_run_executor: TRUE\n");
  // This executor file is never bound, as the skill stays untrusted, and yet no warning is
  // expected. The presence of the file is what counts, not a bound executor.
  const auto coded = write_skill(external, "flag-coded", "flag-coded", skill_sections(), "dry_run_executor: true\n");
  external.write("flag-coded/executor", "#!/bin/sh\necho '{}'\n");
  fs::permissions(coded / "executor", fs::perms::owner_all);
  write_skill(external, "plain", "plain", skill_sections(), "dry_run_executor: false\n");
  SkillRegistry registry(settings_for(bundled.path(), {external.path()}));
  registry.refresh();
  EXPECT_EQ(names(registry.list()), (std::vector<std::string>{"flag-coded", "flag-only", "plain"}));
  EXPECT_TRUE(registry.load_errors().empty());
  EXPECT_EQ(registry.load_warnings(),
            (std::map<std::string, std::string>{
                {"flag-only",
                 "Skill `flag-only` declares dry_run_executor: true but has no executor; its dry runs answer with "
                 "the fixed preview."}}));

  // Built-in skills that declare the flag without a built-in executor are
  // reported the same way.
  SkillRegistry catalog(settings_for(kCatalog));
  catalog.refresh();
  // The expected set is computed from the flags and the built-in executor names instead of being
  // written out, so the test stays valid when an executor or a flagged skill is added.
  std::set<std::string> expected;
  const auto coded_names = builtin_executor_names();
  for (const auto& skill : catalog.list()) {
    const bool has_code = std::find(coded_names.begin(), coded_names.end(), skill.name) != coded_names.end();
    if (skill.metadata_flag("dry_run_executor") && !has_code) expected.insert(skill.name);
  }
  std::set<std::string> warned;
  for (const auto& [folder, message] : catalog.load_warnings()) warned.insert(folder);
  // Comparing warning keys with skill names works because each catalog folder has the same name as
  // its skill.
  EXPECT_EQ(warned, expected);
}

}  // namespace
}  // namespace kelvane::skills
