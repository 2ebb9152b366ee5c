// External skills in the shipped programs: --external-root / --trust and
// KELVANE_SKILL_ROOTS / KELVANE_TRUSTED_SKILLS, for one skill run, a headless
// mission and its resume.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "apps/headless_env.h"
#include "common/json.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built command line tool and desktop program as child processes and judges them by exit
// code, printed text and JSON. A skill root and the names to trust reach a program by flags or by
// two environment variables, and the tests switch between both ways. The variables live in the
// environment object of one test, so a value set there holds for later runs of that test until it
// is cleared. The resume test also carries a mission id from one program's answer to the other
// program's arguments, so both runs need the same workspace and skill root.
const fs::path kExampleRoot = fs::path(KELVANE_SOURCE_DIR) / "examples/skills";
// The whole request is what gets counted: seven words up to the colon and four after it, hence the
// 11 expected below.
constexpr const char* kCountRequest = "Analyze this text and count its words: the quick brown fox";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Takes 20 characters after the label, 8 for "mission-" and 12 for the id. An answer without the
// label gives an empty string, which the caller checks before it resumes.
std::string mission_id_of(const std::string& answer) {
  const std::string head = "Mission ID: ";
  const auto at = answer.find(head);
  return at == std::string::npos ? "" : answer.substr(at + head.size(), std::string("mission-").size() + 12);
}

// The README's example skill, run alone as the README shows.
TEST(ExternalSkillsCli, ReadmeExampleRunsThroughSkillRun) {
  HeadlessEnv env;
  // The same run without --trust has to fail first; otherwise the success below would not show
  // that trust made the difference.
  const ProgramResult untrusted = env.kelvane(
      {"skill", "run", "word-count", "--external-root", kExampleRoot.string(), "--request", "one two three"});
  EXPECT_NE(untrusted.exit_code, 0) << untrusted.out;
  const ProgramResult r = env.kelvane({"skill", "run", "word-count", "--external-root", kExampleRoot.string(),
                                       "--trust", "word-count", "--request", "one two three"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json out = json::parse(r.out, "skill run");
  EXPECT_EQ(out["status"], "completed");
  EXPECT_EQ(out["word_count"], 3);
  EXPECT_EQ(out["evidence"], Json({"words:3"}));
}

// The same catalog from the flags of either program and from the settings.
TEST(ExternalSkillsCli, FlagsAndSettingsNameTheSameCatalog) {
  HeadlessEnv env;
  // ASSERT cannot be used in a lambda that returns a value, so a bad exit code is recorded and the
  // search goes on. A null Json means that no entry has the name.
  const auto word_count_of = [](const ProgramResult& r) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const Json listed = json::parse(r.out, "skills");
    for (const auto& skill : listed["skills"]) {
      if (skill["name"] == "word-count") return skill;
    }
    return Json();
  };
  // An untrusted skill is still listed, with its trusted field false.
  const Json by_flags = word_count_of(env.kelvane({"skills", "--external-root", kExampleRoot.string()}));
  EXPECT_EQ(by_flags["trusted"], false);
  // The roots are separated by a colon. The first one does not exist and must not hide the skill
  // found in the second.
  env.options().env["KELVANE_SKILL_ROOTS"] = "/no/such/root:" + kExampleRoot.string();
  // Spaces around a name are to be ignored, and so is a name that no skill in the example root
  // carries.
  env.options().env["KELVANE_TRUSTED_SKILLS"] = " other , word-count";
  const Json by_settings = word_count_of(env.kelvane({"skills"}));
  EXPECT_EQ(by_settings["trusted"], true);
  EXPECT_EQ(by_settings["has_executor"], true);
  EXPECT_EQ(by_settings["path"], (kExampleRoot / "word-count").string());

  // No skill flags here: the mission can find and trust the skill through the two variables alone.
  const ProgramResult mission =
      env.desktop({"--workspace", env.workspace().string(), "--headless-prompt", kCountRequest});
  ASSERT_EQ(mission.exit_code, 0) << mission.err;
  EXPECT_TRUE(contains(mission.out, "Selected skills: word-count.")) << mission.out;
  EXPECT_TRUE(contains(mission.out, "Counted 11 words.")) << mission.out;

  // With both settings cleared, the next mission depends on its flags.
  env.options().env["KELVANE_SKILL_ROOTS"] = std::nullopt;
  env.options().env["KELVANE_TRUSTED_SKILLS"] = std::nullopt;
  const ProgramResult by_desktop_flags =
      env.desktop({"--workspace", env.workspace().string(), "--external-root", kExampleRoot.string(), "--trust",
                   "word-count", "--headless-prompt", kCountRequest});
  ASSERT_EQ(by_desktop_flags.exit_code, 0) << by_desktop_flags.err;
  EXPECT_TRUE(contains(by_desktop_flags.out, "Counted 11 words.")) << by_desktop_flags.out;
}

// A mission whose external skill failed resumes with that skill when the
// resuming program names the same catalog.
TEST(ExternalSkillsCli, MissionResumesWithItsExternalSkill) {
  HeadlessEnv env;
  TempDir root;
  std::string skill_md = read_file(kExampleRoot / "word-count/SKILL.md");
  // If the example loses this name line, find returns npos and replace throws, so a stale copy
  // cannot go unnoticed.
  skill_md.replace(skill_md.find("name: word-count"), std::string("name: word-count").size(), "name: gated-count");
  root.write("gated-count/SKILL.md", skill_md);
  // The script fails with exit code 3 until a file named ready exists in its working directory,
  // which the test expects to be the workspace. After that it prints one JSON result.
  root.write("gated-count/executor",
             "#!/bin/sh\n"
             "if [ ! -e ready ]; then echo 'not ready yet' >&2; exit 3; fi\n"
             "echo '{\"status\": \"completed\", \"summary\": \"Counted once ready.\", \"word_count\": 1, "
             "\"evidence\": [\"words:1\"]}'\n");
  // Sets the execute bit, which a script started directly needs.
  fs::permissions(root.path() / "gated-count/executor", fs::perms::owner_all);
  const std::string ws = env.workspace().string();

  const ProgramResult first = env.desktop({"--workspace", ws, "--external-root", root.path().string(), "--trust",
                                           "gated-count", "--headless-prompt", kCountRequest});
  // The skill's step fails, but the program still exits with 0, since a failed mission is reported
  // as an answer.
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(contains(first.out, "Selected skills: gated-count.")) << first.out;
  EXPECT_FALSE(contains(first.out, "Counted once ready.")) << first.out;
  const std::string id = mission_id_of(first.out);
  ASSERT_FALSE(id.empty()) << first.out;

  // Opens the gate: an empty file is enough for the script's check.
  std::ofstream(env.workspace() / "ready").close();
  // The first run named the catalog by flags, this one by settings and in the other program. What
  // has to match is the catalog, not the way it is given.
  env.options().env["KELVANE_SKILL_ROOTS"] = root.path().string();
  env.options().env["KELVANE_TRUSTED_SKILLS"] = "gated-count";
  const ProgramResult resumed = env.kelvane({"missions", "resume", id, "--workspace", ws});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_TRUE(contains(resumed.out, "Selected skills: gated-count.")) << resumed.out;
  EXPECT_TRUE(contains(resumed.out, "Counted once ready.")) << resumed.out;
}

}  // namespace
}  // namespace kelvane::testing
