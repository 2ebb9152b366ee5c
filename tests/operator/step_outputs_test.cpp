/*
 * Checks three helpers that turn the JSON output of skills into something smaller or readable.
 * compact_prior_results trims each earlier output to the fields of the first rule it fits,
 * extract_evidence flattens one output into a list of prefixed strings, and artifact_summary
 * renders the artifacts as text blocks. When there are no artifacts, the summary is taken from the
 * last step result.
 */
#include "operator/step_outputs.h"

#include <gtest/gtest.h>

namespace kelvane::op {
namespace {

// Builds the expected truncated list. The caller must keep n within the list's size, as there is
// no bounds check.
Json first_n(const Json& list, std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(list[i]);
  return out;
}

TEST(CompactPriorResults, FirstMatchingRuleWins) {
  Json files = Json::array();
  for (int i = 0; i < 20; ++i) files.push_back("f" + std::to_string(i));
  // Several entries fit more than one rule on purpose: "research-brief" has both content and
  // analysis_markdown, and the content rule wins, dropping the other field.
  const Json prior = {
      {"workspace-inspector", {{"workspace_summary", "s"}, {"key_files", files}, {"tree", files}}},
      {"research-brief", {{"content", "c"}, {"analysis_markdown", "a"}}},
      {"codebase-analyzer", {{"analysis_markdown", "a"}, {"files_reviewed", files}, {"other", 1}}},
      {"file-editor", {{"summary", "s"}, {"edited_path", "p"}, {"diff", "d"}, {"payload_preview", 1}}},
      {"shell-executor", {{"command", "git status"}, {"exit_code", 0}}},
      {"custom", {{"x", 1}, {"payload_preview", {{"big", true}}}}},
      {"plain", "just text"},
  };
  const Json c = compact_prior_results(prior);
  EXPECT_EQ(c["workspace-inspector"], (Json{{"workspace_summary", "s"}, {"key_files", first_n(files, 12)}}));
  EXPECT_EQ(c["research-brief"], (Json{{"content", "c"}}));
  // The 20 reviewed files are cut to 8, a tighter cap than the 12 allowed for key_files above.
  EXPECT_EQ(c["codebase-analyzer"]["files_reviewed"].size(), 8u);
  EXPECT_TRUE(c["codebase-analyzer"]["evidence"].is_null());
  // A rule emits its full set of fields, so a missing one such as operation becomes null. Readers
  // have to expect null as well as text.
  EXPECT_EQ(c["file-editor"], (Json{{"summary", "s"}, {"edited_path", "p"}, {"operation", nullptr}, {"diff", "d"}}));
  EXPECT_EQ(c["shell-executor"], (Json{{"summary", nullptr},
                                       {"command", "git status"},
                                       {"exit_code", 0},
                                       {"stdout", nullptr},
                                       {"stderr", nullptr}}));
  // An object that fits no rule is kept apart from its payload_preview, and a value that is not an
  // object passes through unchanged.
  EXPECT_EQ(c["custom"], (Json{{"x", 1}}));
  EXPECT_EQ(c["plain"], "just text");
}

TEST(ExtractEvidence, OrderPrefixesAndDuplicates) {
  const Json output = {{"evidence", {"a", "", "b", "a"}}, {"files_reviewed", {"x.py"}},
                       {"artifact_path", "r.md"},         {"edited_path", "n.md"},
                       {"command", "git status"},         {"current_url", "https://e.com"}};
  // Plain evidence comes first without a prefix, then the other fields in a fixed order. The empty
  // string and the second "a" are dropped.
  EXPECT_EQ(extract_evidence(output), (std::vector<std::string>{"a", "b", "file:x.py", "artifact:r.md", "edited:n.md",
                                                                "command:git status", "url:https://e.com"}));
  // Only an object can carry evidence; an array gives an empty list, not an error.
  EXPECT_TRUE(extract_evidence(Json::array({"a"})).empty());
}

TEST(ArtifactSummary, BlocksPerArtifactKind) {
  const Json artifacts = {
      {"report", {{"analysis_markdown", "# Report"}}},
      {"browser", {{"page_state", Json::object()}, {"current_url", "https://e.com"}, {"snapshot_text", "snap"}}},
      {"mission_audit", {{"mission_id", "m"}, {"audit_log_path", "p"}}},
      {"council",
       {{"lanes",
         {{"services",
           {{{"service", "council:action"},
             {"status", "ok"},
             {"workers", {{{"processed_jobs", 2}}, {{"processed_jobs", 3}}}}}}}}}}},
      {"edit", {{"summary", "Edited"}, {"diff", ""}}},
      {"shell", {{"command", "git status"}, {"summary", ""}, {"stdout", "clean"}}},
      {"note", "plain"},
      {"github",
       {{"provider", "github"},
        {"summary", "Published `a.md`."},
        {"commit_sha", "c0ffee"},
        {"content_url", "https://g/a.md"},
        {"response_status", 200}}},
      {"wordpress",
       {{"provider", "wordpress"},
        {"summary", "Published post."},
        {"resource_id", "7"},
        {"resource_link", ""},
        {"response_status", 200}}},
  };
  // Blocks follow the order of insertion and skip empty values, such as the edit's diff and the
  // shell's summary. The council line adds up its workers, 2 + 3 = 5, and shows queued=0 because
  // none reports a queue. Publishing details are joined by single newlines, and response_status is
  // not printed.
  EXPECT_EQ(artifact_summary(artifacts, {}),
            "[report]\n\n# Report\n\n[browser]\n\nhttps://e.com\n\nsnap\n\n[mission_audit]\n\nMission ID: m\n\n"
            "Audit log: p\n\n[council]\n\nWorker lanes -> council:action: status=ok processed=5 queued=0\n\n"
            "[edit]\n\nEdited\n\n[shell]\n\ngit status\n\nclean\n\n[note]\n\nplain\n\n"
            "[github]\n\nPublished `a.md`.\nCommit: c0ffee\nContent URL: https://g/a.md\n\n"
            "[wordpress]\n\nPublished post.\nResource ID: 7");
}

TEST(ArtifactSummary, ARolledBackStepShowsItsRollbackNotTheChange) {
  const Json artifacts = {
      {"step_1",
       {{"summary", "Applied write on `notes.md`."},
        {"diff", "+hello world"},
        {"rolled_back", true},
        {"rollback_notes", Json::array({"Rollback executed for step_1 -> deleted `notes.md`."})}}},
  };
  // The rolled_back flag takes precedence over summary and diff. Neither appears, so a reader is
  // not told of a change that no longer exists.
  EXPECT_EQ(artifact_summary(artifacts, {}),
            "[step_1]\n\nRolled back: this step's change was undone.\n\n"
            "Rollback executed for step_1 -> deleted `notes.md`.");
}

TEST(ArtifactSummary, FallsBackToTheLastStep) {
  EXPECT_EQ(artifact_summary(Json::object(), {}), "No output produced.");
  // The same step is reused through three states: an error alone is shown, neither error nor
  // output gives the standard sentence, and output alone is shown as it is.
  contracts::StepExecutionResult failed;
  failed.error = "boom";
  EXPECT_EQ(artifact_summary(Json::object(), {failed}), "boom");
  failed.error.clear();
  EXPECT_EQ(artifact_summary(Json::object(), {failed}), "No output produced.");
  failed.output = "text out";
  EXPECT_EQ(artifact_summary(Json::object(), {failed}), "text out");
}

}  // namespace
}  // namespace kelvane::op
