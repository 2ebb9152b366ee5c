// `kelvane skills` and `kelvane inspect route`, run as the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json.h"
#include "skill_test_support.h"
#include "skills/builtin_executors.h"

namespace kelvane::testing {
namespace {

// Takes args by value, so putting the program path in front leaves the caller's vector alone.
// std::nullopt gives KELVANE_PACKAGE_ROOT no value at all, which is not the same as an empty
// string.
ProgramResult kelvane(std::vector<std::string> args) {
  args.insert(args.begin(), built_program("kelvane").string());
  ProgramOptions options;
  options.env["KELVANE_PACKAGE_ROOT"] = std::nullopt;
  return run_program(args, options);
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. After a
// failed run, parsing still goes ahead and throws if the output is not JSON.
Json json_of(const ProgramResult& result) {
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return Json::parse(result.out);
}

TEST(SkillsCommand, ListsTheFourteenBuiltInSkillsTrusted) {
  const Json out = json_of(kelvane({"skills"}));
  EXPECT_EQ(out.at("load_errors"), Json::object());
  const auto& skills = out.at("skills");
  // Stops here on a wrong count; with an empty list the loop below would pass without checking
  // anything.
  ASSERT_EQ(skills.size(), 14u);
  const auto with_executor = skills::builtin_executor_names();
  for (const auto& skill : skills) {
    const std::string name = skill.at("name");
    EXPECT_EQ(skill.at("source"), "bundled") << name;
    EXPECT_EQ(skill.at("trusted"), true) << name;
    // Compares against the executor list linked into this test, so a flag that is wrong in either
    // direction fails.
    EXPECT_EQ(skill.at("has_executor"),
              std::find(with_executor.begin(), with_executor.end(), name) != with_executor.end())
        << name;
    EXPECT_TRUE(std::string(skill.at("path")).ends_with("skills_catalog/" + name)) << name;
    EXPECT_TRUE(skill.contains("category") && skill.contains("version")) << name;
  }
}

TEST(SkillsCommand, BrokenExternalSkillIsReportedBesideTheOthers) {
  TempDir root;
  // The sections are left out as Safety, Fallback, while the message lists them in lower case and
  // alphabetical order.
  write_skill(root, "x", "x", skill_sections({"Safety", "Fallback"}));
  write_skill(root, "extra", "extra");
  const Json out = json_of(kelvane({"skills", "--external-root", root.path().string(), "--trust", "extra"}));
  EXPECT_EQ(out.at("load_errors"), (Json{{"x", "Skill `x` missing sections: ['fallback', 'safety']"}}));
  // The 14 bundled skills plus extra make 15. The broken x appears only under load_errors, and
  // json_of has already checked that the exit code stays 0.
  EXPECT_EQ(out.at("skills").size(), 15u);
  for (const auto& skill : out.at("skills")) {
    if (skill.at("name") != "extra") continue;
    EXPECT_EQ(skill.at("source"), "external");
    EXPECT_EQ(skill.at("trusted"), true);
    EXPECT_EQ(skill.at("has_executor"), false);
  }
}

TEST(InspectRouteCommand, WorkedExampleThroughAnExternalRoot) {
  TempDir root;
  root.write("demo-reader/SKILL.md",
             "---\nname: demo-reader\ndescription: reads project files\ncategory: analysis\n---\n"
             "# Purpose\nread-only inspection\n# When To Use\n# When Not To Use\n# Inputs\n# Outputs\n"
             "# Execution Rules\n# Validation\n# Safety\n# Failure Modes\n# Fallback\n# Response Style\n");
  // Returns a copy, so the result outlives a temporary decision. If the skill was not matched the
  // result is null, and the at() calls on it throw, which fails the test.
  const auto demo_match = [](const Json& decision) {
    for (const auto& match : decision.at("matches")) {
      if (match.at("skill_name") == "demo-reader") return match;
    }
    return Json();
  };
  // Shared start of both command lines, so the two runs differ only in the --trust option.
  const std::vector<std::string> route = {"inspect", "route", "--external-root", root.path().string()};
  auto trusted_args = route;
  trusted_args.insert(trusted_args.end(), {"--trust", "demo-reader", "analyze the project files"});
  const Json trusted = json_of(kelvane(trusted_args));
  for (const auto* key : {"mode", "selected_skills", "fallback_skills", "matches", "reasons"}) {
    EXPECT_TRUE(trusted.contains(key)) << key;
  }
  const Json match = demo_match(trusted);
  // An exact comparison works because the number was parsed from its printed text. The run without
  // --trust below scores 0.5, so trust accounts for 0.6 of this score.
  EXPECT_EQ(match.at("score"), 1.1);
  EXPECT_EQ(match.at("reasons"),
            (Json{"Primary category match: analysis", "Strong overlap with skill contract.",
                  "Skill mentions the detected intent directly.", "Workspace-aware skill fits the local project task.",
                  "Skill is specialized for repo-wide inspection.", "Skill is trusted for execution.",
                  "Skill has a low-risk operating profile."}));

  auto untrusted_args = route;
  untrusted_args.push_back("analyze the project files");
  EXPECT_EQ(demo_match(json_of(kelvane(untrusted_args))).at("score"), 0.5);
}

// Calls the program directly, since json_of expects exit code 0.
TEST(InspectRouteCommand, MissingRequestIsAUsageError) { EXPECT_EQ(kelvane({"inspect", "route"}).exit_code, 2); }

}  // namespace
}  // namespace kelvane::testing
