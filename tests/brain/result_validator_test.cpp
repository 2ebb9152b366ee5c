/*
 * Checks how step outputs are graded by the evidence they carry: files on disk, diffs, exit codes,
 * HTTP statuses, ids of published items and page content. validate_step also takes an optional
 * skill, the expected output and a workspace directory, which the fixture fills in. The grade
 * depends on the file system, so files have to be written before the validator runs. The remaining
 * tests cover plain answers, the schema check used on a skill's output, and evaluate_plan, which
 * reduces the step statuses to one for the plan.
 */
#include "brain/result_validator.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace kelvane::brain {
namespace {

using contracts::CompletionState;
using contracts::SkillDefinition;
using contracts::StepExecutionResult;

// Notes are compared as a whole list, so a row also fails when a second rule adds a note of its
// own.
struct Case {
  const char* name;
  Json output;
  CompletionState status;
  std::vector<std::string> notes;
};

// GoogleTest creates a new fixture object for each test, so every test starts with its own
// temporary workspace and files from one can't satisfy the checks of another.
class ValidateStep : public ::testing::Test {
 protected:
  testing::TempDir workspace;
  ResultValidator validator;

  // A null skill leaves out the schema and grounding checks, which come from the skill, and an
  // empty expected text adds no note.
  ValidationResult run(const Json& output, const SkillDefinition* skill = nullptr, std::string_view expected = "") {
    return validator.validate_step(skill, output, expected, "request", workspace.path());
  }
};

TEST_F(ValidateStep, EvidenceRulesTable) {
  // This file has to exist for the two empty-diff rows: a missing target is reported first, and
  // they would never reach the diff rule.
  workspace.write("notes/a.md", "text");
  // The zero-bytes row needs a real artifact for the same reason. Its path is kept as a string to
  // go into the JSON.
  const std::string artifact = workspace.write("artifact.md", "x").string();
  // FAILED marks evidence that is absent or contradicts success, and PARTIALLY_FINISHED work that
  // ran but left too little to show. An empty diff is partial when changed is false, as nothing
  // needed changing, but a failure when changed is missing. Absent published_bytes count as zero,
  // and a current_url of blanks counts as none. A dry run is decided first, so its exit code 3 and
  // missing artifact don't matter. The word "error" fails a plain text but not a structured
  // output's summary.
  const std::vector<Case> cases = {
      {"null output", nullptr, CompletionState::FAILED, {"Output is empty."}},
      {"empty text", "", CompletionState::FAILED, {"Output is empty."}},
      {"empty map", Json::object(), CompletionState::FAILED, {"Output is empty."}},
      {"empty list", Json::array(), CompletionState::FAILED, {"Output is empty."}},
      {"dry run wins over everything",
       {{"status", "dry_run"}, {"command", "rm"}, {"exit_code", 3}, {"artifact_path", "/nope"}},
       CompletionState::FINISHED,
       {"Dry run completed. Side effects were intentionally skipped."}},
      {"artifact missing",
       {{"status", "completed"}, {"artifact_path", (workspace.path() / "gone.md").string()}},
       CompletionState::FAILED,
       {"Artifact path was returned, but the file does not exist on disk."}},
      {"zero bytes written",
       {{"status", "completed"}, {"artifact_path", artifact}, {"bytes_written", 0}},
       CompletionState::FAILED,
       {"Artifact write reported zero bytes."}},
      {"null bytes written counts as zero",
       {{"status", "completed"}, {"bytes_written", nullptr}},
       CompletionState::FAILED,
       {"Artifact write reported zero bytes."}},
      {"edited path missing",
       {{"status", "completed"}, {"edited_path", "nope/missing.md"}, {"diff", "@@"}},
       CompletionState::FAILED,
       {"Edited file was reported, but the target does not exist on disk."}},
      {"empty diff, changed false",
       {{"status", "completed"}, {"edited_path", "notes/a.md"}, {"diff", ""}, {"changed", false}},
       CompletionState::PARTIALLY_FINISHED,
       {"File edit returned no diff output."}},
      {"empty diff, changed missing",
       {{"status", "completed"}, {"edited_path", "notes/a.md"}, {"diff", ""}},
       CompletionState::FAILED,
       {"File edit returned no diff output."}},
      {"exit code 2",
       {{"status", "completed"}, {"command", "ls"}, {"exit_code", 2}, {"stdout", "x"}},
       CompletionState::FAILED,
       {"Command exited with non-zero status: 2."}},
      {"exit code 0 without output",
       {{"status", "completed"}, {"command", "ls"}, {"exit_code", 0}, {"stdout", ""}, {"stderr", ""}},
       CompletionState::PARTIALLY_FINISHED,
       {"Command completed with no captured output."}},
      {"publish without status",
       {{"status", "completed"}, {"target_url", "https://x"}, {"published_bytes", 3}},
       CompletionState::FAILED,
       {"External publish returned no HTTP status."}},
      {"publish 500",
       {{"status", "completed"}, {"target_url", "https://x"}, {"response_status", 500}, {"published_bytes", 3}},
       CompletionState::FAILED,
       {"External publish failed with HTTP status 500."}},
      {"publish zero bytes",
       {{"status", "completed"}, {"target_url", "https://x"}, {"response_status", 200}},
       CompletionState::FAILED,
       {"External publish reported zero published bytes."}},
      {"github without repository",
       {{"status", "completed"}, {"provider", "github"}, {"repo_path", "a.md"}},
       CompletionState::FAILED,
       {"GitHub publish is missing repository or repo path metadata."}},
      {"github 422",
       {{"status", "completed"},
        {"provider", "github"},
        {"repository", "o/r"},
        {"repo_path", "a.md"},
        {"response_status", 422}},
       CompletionState::FAILED,
       {"GitHub publish failed with HTTP status 422."}},
      {"github without commit sha",
       {{"status", "completed"},
        {"provider", "github"},
        {"repository", "o/r"},
        {"repo_path", "a.md"},
        {"response_status", 201},
        {"published_bytes", 12}},
       CompletionState::PARTIALLY_FINISHED,
       {"GitHub publish completed without a commit SHA."}},
      {"wordpress without resource id",
       {{"status", "completed"},
        {"provider", "wordpress"},
        {"site_url", "https://w"},
        {"resource_type", "posts"},
        {"response_status", 201},
        {"published_bytes", 12}},
       CompletionState::PARTIALLY_FINISHED,
       {"WordPress publish completed without a resource id."}},
      {"wordpress missing site",
       {{"status", "completed"}, {"provider", "wordpress"}, {"resource_type", "posts"}},
       CompletionState::FAILED,
       {"WordPress publish is missing site or resource metadata."}},
      {"browser without url",
       {{"status", "completed"}, {"page_state", {{"headings", Json::array({{{"name", "H"}}})}}}, {"current_url", "  "}},
       CompletionState::FAILED,
       {"Browser execution returned no current URL."}},
      {"browser without content",
       {{"status", "completed"}, {"page_state", {{"headings", Json::array()}}}, {"current_url", "https://x"}},
       CompletionState::PARTIALLY_FINISHED,
       {"Browser execution returned no semantic page content."}},
      {"fan-out not a list",
       {{"status", "completed"}, {"fanout_results", "x"}},
       CompletionState::FAILED,
       {"Browser fan-out returned no child results."}},
      {"fan-out child without url",
       {{"status", "completed"},
        {"summary", "two pages"},
        {"fanout_results", {{{"current_url", "https://a"}}, {{"title", "b"}}}}},
       CompletionState::PARTIALLY_FINISHED,
       {"At least one browser fan-out child result is missing URL evidence."}},
      {"error text", "Error: file missing", CompletionState::FAILED, {"Output appears to contain an execution error."}},
      {"error beside a summary",
       {{"status", "completed"}, {"summary", "Recovered from an error in the parser."}},
       CompletionState::FINISHED,
       {}},
      {"too short", "ok", CompletionState::PARTIALLY_FINISHED, {"Output is too short to be considered complete."}},
      {"short after trimming",
       "   short   ",
       CompletionState::PARTIALLY_FINISHED,
       {"Output is too short to be considered complete."}},
  };
  for (const auto& c : cases) {
    const ValidationResult got = run(c.output);
    // Comparing the names and not the enum values makes a failed row print readable states.
    EXPECT_EQ(to_string(got.status), to_string(c.status)) << c.name;
    EXPECT_EQ(got.notes, c.notes) << c.name;
  }
}

// A reasoning step may rightly answer in one word, so the length rule that makes "ok" partial in
// validate_step is lifted for any reply that isn't blank. The other rules stay: "error" still
// fails. Three blanks are partial and not FAILED, because the emptiness check looks at the text
// before trimming.
TEST(ValidateAnswer, AShortReplyOfAReasoningStepIsCompleteOnlyWhenNotBlank) {
  const ResultValidator validator;
  struct Case {
    const char* answer;
    CompletionState status;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"HELLO", CompletionState::FINISHED, {}},
      {"  4  ", CompletionState::FINISHED, {}},
      {"error", CompletionState::FAILED, {"Output appears to contain an execution error."}},
      {"", CompletionState::FAILED, {"Output is empty."}},
      {"   ", CompletionState::PARTIALLY_FINISHED, {"Output is too short to be considered complete."}},
  };
  for (const auto& c : cases) {
    const ValidationResult got = validator.validate_answer(c.answer, "Answer the question");
    EXPECT_EQ(to_string(got.status), to_string(c.status)) << '"' << c.answer << '"';
    EXPECT_EQ(got.notes, c.notes) << '"' << c.answer << '"';
  }
  // The second argument is the expected output; the word "validated" in it adds the note, and the
  // grade isn't affected.
  EXPECT_EQ(validator.validate_answer("HELLO", "A validated answer").notes,
            std::vector<std::string>{"Basic completeness checks passed."});
}

TEST_F(ValidateStep, EditedPathResolvesAgainstTheWorkspaceOrAbsolute) {
  const auto file = workspace.write("src/main.cpp", "int main() {}");
  const Json relative = {{"status", "completed"},
                         {"edited_path", "src/main.cpp"},
                         {"diff", "@@ -1 +1 @@"},
                         {"summary", "Edited src/main.cpp"}};
  EXPECT_EQ(run(relative).status, CompletionState::FINISHED);
  // A copy, so the relative form stays unchanged for the check against the other workspace below.
  Json absolute = relative;
  absolute["edited_path"] = file.string();
  EXPECT_EQ(run(absolute).status, CompletionState::FINISHED);
  // Another workspace does not hold the file.
  testing::TempDir other;
  EXPECT_EQ(validator.validate_step(nullptr, relative, "", "", other.path()).status, CompletionState::FAILED);
}

TEST_F(ValidateStep, GroundedSkillNeedsEvidence) {
  SkillDefinition skill;
  skill.name = "repo-analyst";
  // Metadata values are strings, and the flag is read without regard to case.
  skill.metadata["grounded"] = "TRUE";
  const Json bare = {{"status", "completed"}, {"summary", "The repository has three modules."}};
  const ValidationResult got = run(bare, &skill);
  EXPECT_EQ(got.status, CompletionState::PARTIALLY_FINISHED);
  EXPECT_EQ(got.notes, std::vector<std::string>{"Grounding evidence is missing for an analysis-oriented skill."});
  Json grounded = bare;
  // A non-empty list is enough. README.md was never written to this workspace, so the entries
  // aren't looked up on disk.
  grounded["evidence"] = Json::array({"README.md"});
  EXPECT_EQ(run(grounded, &skill).status, CompletionState::FINISHED);
  // The output that was partial above now finishes, which shows that the flag alone asks for
  // evidence.
  skill.metadata["grounded"] = "false";
  EXPECT_EQ(run(bare, &skill).status, CompletionState::FINISHED);
}

TEST_F(ValidateStep, OutputSchemaViolationsFailWithEveryLine) {
  SkillDefinition skill;
  skill.output_schema = Json{{"type", "object"}, {"required", {"content", "status"}}};
  // The summary would pass the other rules. Of the two required keys status is present, so the one
  // note names content.
  const ValidationResult got = run({{"status", "completed"}, {"summary", "written, with all sections"}}, &skill);
  EXPECT_EQ(got.status, CompletionState::FAILED);
  EXPECT_EQ(got.notes, std::vector<std::string>{"$.content is required."});
}

TEST_F(ValidateStep, ExpectedOutputMentioningValidatedAddsTheNote) {
  const Json good = {{"status", "completed"}, {"summary", "All three files were reviewed."}};
  // The word is matched without regard to case. The planner's "Validated output for analysis."
  // contains it, so steps with that expected output get this note when they pass.
  EXPECT_EQ(run(good, nullptr, "A Validated report").notes,
            std::vector<std::string>{"Basic completeness checks passed."});
  EXPECT_TRUE(run(good, nullptr, "a report").notes.empty());
}

TEST(SchemaErrors, SubsetWithPathsAndOrder) {
  // Errors at one level start with the missing required keys and then follow the properties in
  // written order; sorted names would put items before mode. The walk goes on after an error and
  // builds the path as it descends, giving $.items[2].id for the third element. A property that is
  // absent, like title, gets the required line and no type line.
  const Json schema = {
      {"type", "object"},
      {"required", {"title", "items"}},
      {"properties",
       {{"title", {{"type", "string"}}},
        {"count", {{"type", "number"}}},
        {"flag", {{"type", "boolean"}}},
        {"mode", {{"enum", {"fast", "slow", 3}}}},
        {"items", {{"type", "array"}, {"items", {{"type", "object"}, {"required", {"id"}}}}}},
        {"nested", {{"type", "object"}, {"properties", {{"deep", {{"type", "string"}, {"enum", {"a"}}}}}}}}}}};
  const Json value = {{"count", true},  // a truth value is a number
                      {"flag", 1},
                      {"mode", "medium"},
                      {"items", {{{"id", 1}}, "x", Json::object()}},
                      {"nested", {{"deep", 5}}}};
  const std::vector<std::string> expected = {
      "$.title is required.",
      "$.flag must be a boolean.",
      "$.mode must be one of: fast, slow, 3.",
      "$.items[1] must be an object.",
      "$.items[2].id is required.",
      "$.nested.deep must be a string.",
      "$.nested.deep must be one of: a.",
  };
  EXPECT_EQ(ResultValidator::schema_errors(schema, value), expected);
  // A wrong type at the root ends the check there: the required keys of the schema aren't reported
  // for a text.
  EXPECT_EQ(ResultValidator::schema_errors(schema, "text"), std::vector<std::string>{"$ must be an object."});
  EXPECT_EQ(ResultValidator::schema_errors({{"type", "array"}}, Json::object()),
            std::vector<std::string>{"$ must be an array."});
  EXPECT_TRUE(ResultValidator::schema_errors({{"type", "integer"}}, "x").empty()) << "unknown types are not checked";
}

TEST(EvaluatePlan, GradesFromStepStatuses) {
  ResultValidator validator;
  // Builds results that carry a status and defaults elsewhere, as the status is what the grade is
  // taken from.
  auto results = [](std::initializer_list<CompletionState> states) {
    std::vector<StepExecutionResult> out;
    for (auto s : states) {
      StepExecutionResult r;
      r.status = s;
      out.push_back(r);
    }
    return out;
  };
  using S = CompletionState;
  // Waiting for a person outranks finished steps, and a wanted retry outranks a failure. A failure
  // beside a finished step makes the plan partial; with nothing finished, it fails. No results at
  // all is a failure too, so a plan that ran nothing can't pass as done.
  const std::vector<std::pair<std::vector<StepExecutionResult>, S>> cases = {
      {results({}), S::FAILED},
      {results({S::FINISHED, S::FAILED}), S::PARTIALLY_FINISHED},
      {results({S::FAILED}), S::FAILED},
      {results({S::FINISHED, S::NEEDS_HUMAN_CONFIRMATION}), S::NEEDS_HUMAN_CONFIRMATION},
      {results({S::FAILED, S::NEEDS_RETRY}), S::NEEDS_RETRY},
      {results({S::FINISHED, S::PARTIALLY_FINISHED}), S::PARTIALLY_FINISHED},
      {results({S::FINISHED, S::FINISHED}), S::FINISHED},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The plan argument is empty in every case, so the grade comes from the results and not from a
    // comparison with planned steps.
    EXPECT_EQ(to_string(validator.evaluate_plan({}, cases[i].first)), to_string(cases[i].second)) << "case " << i;
  }
}

}  // namespace
}  // namespace kelvane::brain
