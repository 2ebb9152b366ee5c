/*
 * Checks how SkillLoader turns a folder holding SKILL.md, and optionally schema.json and an
 * executor file, into a SkillDefinition, and which message it gives when it can't. Each test
 * builds its folders under its own TempDir. Loads go through one of two helpers: load for folders
 * expected to succeed and load_error for the message of a failed one. Both create a new
 * SkillLoader per call, so the reuse of settled folders seen here can't depend on keeping one
 * loader object. That test compares schema addresses and needs its steps in the order written.
 */
#include "skills/skill_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "skill_test_support.h"

namespace kelvane::skills {
namespace {

namespace fs = std::filesystem;
using contracts::SkillDefinition;
using contracts::SkillSource;
using testing::skill_sections;
using testing::TempDir;
using testing::write_skill;

// Throws when the loader returns an empty optional, so a folder without SKILL.md ends the test
// with a clear text instead of dereferencing nothing. The defaults, external and untrusted, keep a
// folder's executor file out of the result unless a test asks for it.
SkillDefinition load(const fs::path& folder, SkillSource source = SkillSource::EXTERNAL, bool trusted = false) {
  auto definition = SkillLoader().load_directory(folder, source, trusted);
  if (!definition) throw std::runtime_error("no SKILL.md in " + folder.string());
  return *definition;
}

// Catches Error alone, so any other exception type escapes and fails the test. The loaded marker
// is also returned for a folder without SKILL.md, because the returned optional is not looked at.
std::string load_error(const fs::path& folder) {
  try {
    SkillLoader().load_directory(folder, SkillSource::EXTERNAL, false);
  } catch (const Error& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(SkillLoader, FolderWithoutSkillFileIsNotASkill) {
  TempDir root;
  root.write("notes/README.md", "# Purpose\n");
  // A missing SKILL.md is an empty result and not an error, which lets a caller tell an ordinary
  // folder from a broken skill.
  EXPECT_FALSE(SkillLoader().load_directory(root.path() / "notes", SkillSource::EXTERNAL, false).has_value());
}

TEST(SkillLoader, WithoutFrontMatterTakesFolderNameAndDefaults) {
  TempDir root;
  // The empty name makes write_skill leave out the front matter block altogether, so the name
  // below can come from nowhere but the folder.
  const auto folder = write_skill(root, "plain-skill", "");
  const auto skill = load(folder);
  EXPECT_EQ(skill.name, "plain-skill");
  EXPECT_EQ(skill.description, "");
  EXPECT_EQ(skill.category, "general");
  EXPECT_EQ(skill.version, "1.0.0");
  EXPECT_TRUE(skill.metadata.empty());
  EXPECT_EQ(skill.path, folder);
  EXPECT_EQ(skill.purpose, "- Purpose item");  // collapsed, not a list
  EXPECT_EQ(skill.fallback_notes, std::vector<std::string>{"Fallback item"});
  EXPECT_FALSE(skill.input_schema.has_value());
  EXPECT_EQ(skill.executor, nullptr);
}

TEST(SkillLoader, FrontMatterKeysAreTrimmedLowerCasedAndLaterOnesWin) {
  TempDir root;
  // Each key line is split at its first colon, so the description keeps its second one and becomes
  // "reads: files". The line without a colon is passed over and doesn't fail the load.
  root.write("fm/SKILL.md",
             "---\n  Name : fm-skill \nDescription: reads: files\ncategory: Analysis\ncategory: Research\n"
             "not a key line\nversion: 2.1.0\ndry_run_executor: TRUE\n---\n" +
                 skill_sections());
  const auto skill = load(root.path() / "fm");
  EXPECT_EQ(skill.name, "fm-skill");
  EXPECT_EQ(skill.description, "reads: files");
  EXPECT_EQ(skill.category, "Research");
  EXPECT_EQ(skill.version, "2.1.0");
  EXPECT_TRUE(skill.metadata_flag("dry_run_executor"));
  EXPECT_FALSE(skill.metadata_flag("grounded"));
  // Six key lines leave five entries, since the second category replaces the first. Keys are
  // stored in lower case, as the lookup of name below shows.
  EXPECT_EQ(skill.metadata.size(), 5u);
  EXPECT_EQ(skill.metadata.at("name"), "fm-skill");
}

// What the layers above treat apart comes from the front matter, never the
// skill's name.
TEST(SkillLoader, CapabilitiesComeFromTheFrontMatter) {
  using contracts::SkillCapability;
  TempDir root;
  // The list is split at commas, trimmed and lower-cased, and the blank entry between the two
  // commas is dropped rather than reported as unknown.
  root.write("deploy/SKILL.md", "---\ncapabilities: Runs_Commands , ,publishes\n---\n" + skill_sections());
  root.write("older/SKILL.md", "---\nmodel_calls: true\n---\n" + skill_sections());
  const auto deploy = load(root.path() / "deploy", SkillSource::BUNDLED);
  EXPECT_TRUE(deploy.has_capability(SkillCapability::kRunsCommands));
  EXPECT_TRUE(deploy.has_capability(SkillCapability::kPublishes));
  EXPECT_FALSE(deploy.has_capability(SkillCapability::kWritesFiles));
  // A prompt-only skill (no executor here) uses the model; one with code of
  // its own does when it says so, also with the older flag.
  EXPECT_TRUE(deploy.has_capability(SkillCapability::kUsesModel));
  struct Quiet : SkillExecutor {
    Json execute(const Json&, const SkillExecutionContext&) const override { return Json::object(); }
  };
  // Giving a copy an executor leaves the front matter the same, so the changed answer for
  // kUsesModel comes from the executor alone.
  SkillDefinition coded = deploy;
  coded.executor = std::make_shared<Quiet>();
  EXPECT_FALSE(coded.has_capability(SkillCapability::kUsesModel));
  SkillDefinition older = load(root.path() / "older");
  older.executor = coded.executor;
  EXPECT_TRUE(older.has_capability(SkillCapability::kUsesModel));
}

TEST(SkillLoader, SectionRules) {
  TempDir root;
  const std::string body =
      "Intro text before any heading is ignored.\n"
      "# PURPOSE\n\n  Reads   files  \n\n  and explains them.  \n"
      "# When To Use\n- dash item\n-- double dash item\n   - indented item\n* star item\n1. numbered item\n\n"
      "## Notes\n- deeper heading is text\n"
      "# when not to use\n"
      "# Inputs\n- first\n# Inputs\n- replaced\n"
      "# Outputs\n#no-space heading is text\n"
      "# Execution Rules\n# Validation\n# Safety\n# Failure Modes\n# Fallback\n# Extra Section\n- ignored\n"
      "# Response Style\r\n  Short.\r\n  Plain.  \r\n";
  const auto skill = load(write_skill(root, "rules", "", body));
  // Lines are trimmed, blank ones dropped and the rest joined with one space, while the run of
  // spaces inside a line stays as written.
  EXPECT_EQ(skill.purpose, "Reads   files and explains them.");
  // Leading spaces and dashes are stripped, so "-- double dash item" loses both dashes. Stars and
  // numbers are no list marks here and stay in the text, and a heading of two hashes is an item of
  // the section it stands in.
  EXPECT_EQ(skill.when_to_use,
            (std::vector<std::string>{"dash item", "double dash item", "indented item", "* star item",
                                      "1. numbered item", "## Notes", "deeper heading is text"}));
  // A heading with nothing under it counts as present: the list is empty and the section is not
  // reported missing.
  EXPECT_TRUE(skill.when_not_to_use.empty());
  // A repeated heading replaces the earlier section; the two are not merged.
  EXPECT_EQ(skill.inputs, std::vector<std::string>{"replaced"});
  EXPECT_EQ(skill.outputs, std::vector<std::string>{"#no-space heading is text"});
  // The heading itself ends in a carriage return too, so it has to be trimmed before it is
  // matched.
  EXPECT_EQ(skill.response_style, "Short. Plain.");
}

TEST(SkillLoader, MissingSectionsAreNamedInAscendingOrder) {
  TempDir root;
  const auto folder = write_skill(root, "x", "", skill_sections({"Safety", "Fallback"}));
  // Safety comes before Fallback in the body's section order, so the message shows the names
  // sorted, and in lower case.
  EXPECT_EQ(load_error(folder), "Skill `x` missing sections: ['fallback', 'safety']");
}

TEST(SkillLoader, SchemaEntriesAreTaken) {
  TempDir root;
  const auto folder = write_skill(root, "schemas", "schemas");
  root.write("schemas/schema.json", R"({"input_schema": {"type": "object"}, "other": 1})");
  const auto skill = load(folder);
  ASSERT_TRUE(skill.input_schema.has_value());
  EXPECT_EQ(*skill.input_schema, Json::parse(R"({"type": "object"})"));
  EXPECT_FALSE(skill.output_schema.has_value());
}

TEST(SkillLoader, SettledFolderIsReusedUntilOneOfItsFilesChanges) {
  TempDir root;
  const auto folder = write_skill(root, "reused", "reused", skill_sections(), "description: first\n");
  root.write("reused/schema.json", R"({"input_schema": {"type": "object"}})");
  // Freshly written files are read on every load: an edit within the same
  // clock tick could leave their stamps unchanged.
  EXPECT_NE(&*load(folder).input_schema, &*load(folder).input_schema) << "fresh files are read again";
  // The wait has to come after the last write and before the load to be remembered, since files
  // that are still fresh are not reused.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const SkillDefinition first = load(folder);  // files settled: remembered now
  const SkillDefinition again = load(folder);
  EXPECT_EQ(&*first.input_schema, &*again.input_schema) << "a settled, unchanged folder is not read again";
  EXPECT_EQ(again.description, "first");
  // The earlier definition is still alive here, so its address can't have been given to a new
  // schema by chance.
  EXPECT_NE(&*load(folder, SkillSource::BUNDLED, true).input_schema, &*again.input_schema)
      << "another source or trust is another load";

  // An edit of the same size and a rewritten schema both show at once.
  write_skill(root, "reused", "reused", skill_sections(), "description: other\n");
  // The words first and other have five letters each, so the file keeps its length and a check of
  // size alone would miss this edit.
  EXPECT_EQ(load(folder).description, "other");
  root.write("reused/schema.json", R"({"input_schema": {"type": "string"}})");
  EXPECT_EQ(*load(folder).input_schema, Json::parse(R"({"type": "string"})"));
  fs::remove(folder / "schema.json");
  EXPECT_FALSE(load(folder).input_schema.has_value());
  fs::remove(folder / "SKILL.md");
  // Calls the loader directly because load would throw on the empty result. A remembered folder
  // must stop being a skill once its SKILL.md is gone.
  EXPECT_FALSE(SkillLoader().load_directory(folder, SkillSource::EXTERNAL, false).has_value());
}

TEST(SkillLoader, BadFilesGiveTheirLoadError) {
  struct Case {
    std::string name;
    std::string skill_md;  // empty with schema set: a valid SKILL.md
    std::string schema;    // empty: no schema.json
    // A prefix is enough because the JSON case ends in the parser's own wording.
    std::string expected;  // start of the message
  };
  const std::string valid = skill_sections();
  // The binary text is given its length of 12, nine characters and three control bytes, because a
  // plain literal would end at the NUL. In latin1, the byte E9 opens a three-byte UTF-8 sequence
  // that the newline breaks. The huge text adds 10 MiB to a valid body, well over the limit of
  // 1048576 bytes. In the last case one unknown capability fails the load although the other one
  // is valid.
  const std::vector<Case> cases = {
      {"empty", "", "",
       "Skill `empty` missing sections: ['execution rules', 'failure modes', 'fallback', 'inputs', 'outputs', "
       "'purpose', 'response style', 'safety', 'validation', 'when not to use', 'when to use']"},
      {"binary", std::string("# Purpose\0\x01\x02", 12) + valid, "", "Skill `binary` SKILL.md is binary, not text."},
      {"latin1", "# Purpose\ncaf\xe9\n" + valid, "", "Skill `latin1` SKILL.md is not valid UTF-8 text."},
      {"huge", valid + std::string(10 * 1024 * 1024, 'a'), "", "Skill `huge` SKILL.md is larger than 1048576 bytes."},
      {"unterminated", "---\nname: unterminated\n" + valid, "",
       "Skill `unterminated` front matter opens with '---' but never closes."},
      {"bad-json", valid, "{\"input_schema\": ", "Skill `bad-json` schema.json is not valid JSON: "},
      {"array-json", valid, "[1, 2]", "Skill `array-json` schema.json must hold a JSON object."},
      {"bad-entry", valid, R"({"output_schema": "text"})",
       "Skill `bad-entry` schema.json entry `output_schema` must be a JSON object."},
      {"misspelt-capability", "---\ncapabilities: publishes, write_files\n---\n" + valid, "",
       "Skill `misspelt-capability`: Unknown skill capability 'write_files'. Known capabilities: writes_files, "
       "runs_commands, publishes, uses_model."},
  };
  TempDir root;
  for (const auto& c : cases) {
    root.write(c.name + "/SKILL.md", c.skill_md);
    if (!c.schema.empty()) root.write(c.name + "/schema.json", c.schema);
    // The streamed text is evaluated on failure alone, so a passing case loads its folder once.
    EXPECT_TRUE(load_error(root.path() / c.name).starts_with(c.expected))
        << c.name << ": " << load_error(root.path() / c.name);
  }
}

TEST(SkillLoader, UnreadableSkillFileGivesALoadError) {
  TempDir root;
  fs::create_directories(root.path() / "dir-skill" / "SKILL.md");
  EXPECT_EQ(load_error(root.path() / "dir-skill"), "Skill `dir-skill` SKILL.md is not a regular file.");
  // Skipped from here on and not at the top, so the directory check above still runs as root.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  const auto folder = write_skill(root, "locked", "locked");
  fs::permissions(folder, fs::perms::none);
  EXPECT_TRUE(load_error(folder).starts_with("Skill `locked` could not be read: ")) << load_error(folder);
  // Access is given back so that the folder can be removed afterwards. The check above is an
  // EXPECT, which lets the test reach this line even when it fails.
  fs::permissions(folder, fs::perms::owner_all);
}

TEST(SkillLoader, ExternalExecutorIsBoundOnlyWhenTrusted) {
  TempDir root;
  const auto folder = write_skill(root, "runner", "runner");
  root.write("runner/executor", "#!/bin/sh\necho '{}'\n");
  // The file needs its execute bit, otherwise the trusted load below would throw instead of
  // binding it.
  fs::permissions(folder / "executor", fs::perms::owner_all);
  EXPECT_EQ(load(folder, SkillSource::EXTERNAL, false).executor, nullptr);
  EXPECT_NE(load(folder, SkillSource::EXTERNAL, true).executor, nullptr);
  // A bundled folder binds only the program's own executors, never a file.
  EXPECT_EQ(load(folder, SkillSource::BUNDLED, true).executor, nullptr);
}

TEST(SkillLoader, ExecutorThatCannotBeBoundFailsTheFolder) {
  TempDir root;
  const auto plain = write_skill(root, "plain", "plain");
  root.write("plain/executor", "#!/bin/sh\necho '{}'\n");
  // Readable but not executable: the file exists, yet it can't be run, which gives the first of
  // the two messages.
  fs::permissions(plain / "executor", fs::perms::owner_read | fs::perms::owner_write);
  const auto dir = write_skill(root, "dir", "dir");
  fs::create_directories(dir / "executor");
  // Differs from load_error in passing trust. Without it neither bad executor would be noticed and
  // both folders would load.
  const auto error_of = [](const fs::path& folder) {
    try {
      SkillLoader().load_directory(folder, SkillSource::EXTERNAL, true);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("(loaded)");
  };
  EXPECT_EQ(error_of(plain), "Executor file " + (plain / "executor").string() + " must expose `execute`.");
  EXPECT_EQ(error_of(dir), "Unable to load executor from " + (dir / "executor").string());
  // Untrusted, the executor file is not looked at.
  EXPECT_NO_THROW(SkillLoader().load_directory(plain, SkillSource::EXTERNAL, false));
}

}  // namespace
}  // namespace kelvane::skills
