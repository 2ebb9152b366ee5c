// The six workspace skills, run through their executors on real folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/crypto.h"
#include "common/errors.h"
#include "skills/catalog/artifact-writer/executor.h"
#include "skills/catalog/codebase-analyzer/executor.h"
#include "skills/catalog/file-editor/executor.h"
#include "skills/catalog/file-reader/executor.h"
#include "skills/catalog/system-inspector/executor.h"
#include "skills/catalog/workspace-inspector/executor.h"
#include "skills/skill_execution_context.h"
#include "support/error_of.h"
#include "support/test_env.h"
#include "tools/system_probe.h"
#include "tools/workspace_tools.h"

namespace kelvane::skills::catalog {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::error_of;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;

// Gives each test a workspace of its own and a context that points at it. The workspace is the
// subfolder ws and not the temporary folder itself, which leaves room for files that exist but lie
// outside the workspace.
class WorkspaceSkillsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  fs::path root_ = dir_.path() / "ws";
  SkillExecutionContext context_;
  void SetUp() override {
    fs::create_directories(root_);
    context_.settings.workspace_root = root_;
  }
  // Takes paths relative to the workspace. A test that wants a file outside it calls dir_.write
  // directly.
  void write(const std::string& relative, const std::string& content) { dir_.write("ws/" + relative, content); }
};

TEST_F(WorkspaceSkillsTest, FileReaderSkipsUnreadableCandidatesAndReadsAtMostFour) {
  for (const char* name : {"a.md", "b.py", "c.json", "d.ts", "e.sql"}) write(name, std::string("in ") + name + "\n");
  // This file does exist, so when the reader passes over it below, the reason is its place outside
  // the workspace and not a failed lookup.
  dir_.write("outside.md", "secret\n");
  const FileReaderSkill reader;
  // The candidates are stripped of commas, colons and backticks and tried in the order they
  // appear. The outside and the missing file are passed over without using up one of the four
  // places, so a.md, b.py, c.json and d.ts fill them and e.sql, though readable, is left out.
  const Json out = reader.execute(
      {{"request", "Compare ../outside.md, missing.md, a.md: b.py `c.json` src\\ d.ts and e.sql https://x.io/a.md"}},
      context_);
  EXPECT_EQ(out["status"], "completed");
  EXPECT_EQ(out["files_reviewed"], Json({"a.md", "b.py", "c.json", "d.ts"}));
  EXPECT_EQ(out["summary"], "Collected grounded excerpts from 4 file(s): a.md, b.py, c.json, d.ts.");
  // The range gives the first and last line of the excerpt, so a file of one line reads 1-1.
  EXPECT_EQ(out["evidence"][0], "a.md:1-1 | excerpt collected");
  EXPECT_TRUE(out["file_excerpt_markdown"].get<std::string>().starts_with(
      "## a.md:1-1\n```text\nin a.md\n```\n\n## b.py:1-1\n```text\nin b.py\n```"));

  // Earlier steps' files_reviewed join the candidates.
  const Json prior = {{"prior_results", {{"codebase-analyzer", {{"files_reviewed", {"e.sql"}}}}, {"other", "text"}}},
                      {"request", "summarise"}};
  // The request names no file, so e.sql can come from the prior result alone. The entry that is
  // plain text instead of an object is ignored and causes no error.
  EXPECT_EQ(reader.execute(prior, context_)["files_reviewed"], Json({"e.sql"}));
  // Skipping is not silent when nothing remains: with both candidates unreadable the call throws
  // instead of returning an empty review.
  EXPECT_EQ(error_of<InvalidArgument>([&] {
              reader.execute({{"request", "read ../outside.md and x.md"}}, context_);
            }),
            "No readable workspace file could be resolved from the request.");
}

TEST_F(WorkspaceSkillsTest, FileEditorInfersTargetsModesAndTexts) {
  write("notes.txt", "alpha beta alpha\n");
  const FileEditorSkill editor;
  // Each payload starts from the same one-line file, and after is the whole file expected then. In
  // the fenced replacement the find text is trimmed to alpha and just the first alpha changes,
  // giving "omega beta alpha". The appended block is trimmed as well, so the file ends in "second"
  // without a newline. Explicit fields go another way: path and mode are trimmed and the mode
  // lower-cased, but the content keeps its newline, which puts top on a line of its own.
  struct Case {
    const char* name;
    Json payload;
    std::string after;
  } cases[] = {
      {"credit holds edit: write mode",
       {{"request", "Put the credit line into notes.txt content: paid in full"}},
       "paid in full"},
      {"two fenced blocks replace, trimmed",
       {{"request", "Replace in notes.txt\n```text\n alpha \n```\nwith\n```\nomega\n```"}},
       "omega beta alpha\n"},
      {"quoted replace phrase", {{"request", "In notes.txt replace \"beta\" with \"gamma\""}}, "alpha gamma alpha\n"},
      {"append inferred, last fenced block",
       {{"request", "append to notes.txt\n```md\nfirst\n```\n```md\n  second  \n```"}},
       "alpha beta alpha\nsecond"},
      {"Arabic text marker", {{"request", "اكتب في notes.txt النص: سطر جديد"}}, "سطر جديد"},
      {"payload fields win",
       {{"request", "whatever"}, {"target_path", " notes.txt "}, {"edit_mode", " PREPEND "}, {"content", "top\n"}},
       "top\nalpha beta alpha\n"},
  };
  for (const auto& c : cases) {
    // Reset every time, because the case before has just edited this file.
    write("notes.txt", "alpha beta alpha\n");
    const Json out = editor.execute(c.payload, context_);
    EXPECT_EQ(out["status"], "completed") << c.name;
    EXPECT_EQ(out["edited_path"], "notes.txt") << c.name;
    EXPECT_EQ(read_file(root_ / "notes.txt"), c.after) << c.name;
  }
  // Each request gets one step further than the one before: no path, a path but no mode, a replace
  // mode without its two texts, and a mode that needs content but has none.
  const std::pair<Json, const char*> errors[] = {
      {{{"request", "edit something"}}, "file-editor requires an explicit target path."},
      {{{"request", "look at notes.txt"}}, "file-editor could not infer an edit mode."},
      {{{"request", "replace in notes.txt"}}, "Replace mode requires explicit find_text and replace_text."},
      {{{"request", "update notes.txt"}}, "file-editor requires explicit content for this edit."},
  };
  for (const auto& [payload, message] : errors) {
    // These payloads are expected to throw InvalidArgument; error_of hands back the message for
    // comparison.
    EXPECT_EQ(error_of<InvalidArgument>([&] { editor.execute(payload, context_); }), message) << message;
  }
}

// The Arabic wordings of "create a file": the mode comes from the request's
// targets, as the planner hands it on; the content from the editor's own look.
TEST_F(WorkspaceSkillsTest, FileEditorFindsContentInArabicCreationWordings) {
  const FileEditorSkill editor;
  // Three ways to introduce the content: two different markers followed by a colon, and a phrase
  // followed by a fenced block. The fences and the newline before the closing one are not part of
  // the content.
  const std::pair<const char*, const char*> cases[] = {
      {"أنشئ ملف a.md بالمحتوى: مرحبا بالعالم", "مرحبا بالعالم"},
      {"أنشئ ملف b.md والنص: سطر أول", "سطر أول"},
      {"أنشئ ملف c.md يحتوي على\n```\nمرحبا\n```", "مرحبا"},
  };
  for (const auto& [request, content] : cases) {
    const Json out = editor.execute({{"request", request}, {"edit_mode", "create"}}, context_);
    EXPECT_EQ(out["status"], "completed") << request;
    // The path is taken from the result, so this also checks that the editor found the file name
    // inside the Arabic sentence.
    EXPECT_EQ(read_file(root_ / out["edited_path"].get<std::string>()), content) << request;
  }
  // Here the path and the mode are known and just the content is missing, so the editor must
  // refuse rather than create an empty file.
  EXPECT_EQ(error_of<InvalidArgument>([&] {
              editor.execute({{"request", "أنشئ ملف d.md"}, {"edit_mode", "create"}}, context_);
            }),
            "file-editor requires explicit content for this edit.");
}

TEST_F(WorkspaceSkillsTest, FileEditorDryRunWritesNothingAndRealEditsRollBack) {
  // The CRLF line ends matter: the new content below uses a bare newline, and the editor must
  // adopt the style the file already has.
  const std::string original = "line one\r\nline two\r\n";
  write("src/app.py", original);
  const FileEditorSkill editor;
  // No edit_mode is given. The word edit together with content is taken as write, which replaces
  // the whole file, as the summaries show.
  const Json payload = {{"request", "edit src/app.py"}, {"content", "print('new')\n"}};
  context_.dry_run = true;
  const Json preview = editor.execute(payload, context_);
  EXPECT_EQ(preview["status"], "dry_run");
  // Nothing was written, so there is nothing to undo and no record is offered.
  EXPECT_FALSE(preview.contains("rollback"));
  EXPECT_EQ(preview["summary"], "Previewed write on `src/app.py`. Change detected.");
  EXPECT_EQ(preview["content_preview"], "print('new')\n");
  // The given content has 13 bytes, 12 characters and a newline. With CRLF it becomes 14, so the
  // preview reports the size a real edit would write.
  EXPECT_EQ(preview["bytes_written"], 14);  // the CRLF rule applies to the preview too
  EXPECT_EQ(read_file(root_ / "src/app.py"), original);

  context_.dry_run = false;
  // The same payload again, so the dry_run flag is the single difference between preview and edit.
  const Json applied = editor.execute(payload, context_);
  EXPECT_EQ(applied["status"], "completed");
  EXPECT_EQ(applied["summary"], "Applied write on `src/app.py`. Change detected.");
  EXPECT_EQ(applied["evidence"], Json({"path:src/app.py", "operation:write", "created:False", "changed:True"}));
  EXPECT_EQ(read_file(root_ / "src/app.py"), "print('new')\r\n");
  EXPECT_EQ(applied["bytes_written"], 14);
  // The record makes the trip through JSON before it is used, so previous_content has to keep its
  // carriage returns for the final comparison with the original to hold.
  const auto record = tools::RollbackRecord::from_json(applied["rollback"]);
  tools::WorkspaceTools(context_.settings)
      .rollback_text_edit(record.path, record.existed_before, record.previous_content);
  EXPECT_EQ(read_file(root_ / "src/app.py"), original);
}

TEST_F(WorkspaceSkillsTest, CodebaseAnalyzerCitesHitsOrFallsBackToKeyFiles) {
  write("src/router.py", "def route():\n    return 'router'\n");
  write("README.md", "# Project\n");
  write("package.json", "{}\n");
  const CodebaseAnalyzerSkill analyzer;
  const Json hit = analyzer.execute(
      {{"request", "analyze the router"}, {"objective", "Explain routing"}, {"requested_output", "file"}}, context_);
  EXPECT_EQ(hit["status"], "completed");
  // One term comes from the request and one from the objective; filler such as analyze, the and
  // explain is dropped.
  EXPECT_EQ(hit["search_terms"], Json({"router", "routing"}));
  // The file with hits comes first and the key files follow. In the search without hits further
  // down, the same file comes last.
  EXPECT_EQ(hit["files_reviewed"], Json({"src/router.py", "README.md", "package.json"}));
  // The file named after a term scores every line: 2 for the path, 1 per term on the line.
  EXPECT_EQ(hit["evidence"][0], "src/router.py:2 | return 'router'");
  EXPECT_EQ(hit["evidence"][1], "src/router.py:1 | def route():");
  const std::string markdown = hit["analysis_markdown"];
  EXPECT_TRUE(markdown.starts_with("# Objective\nExplain routing\n\n# Findings\n- Workspace scanned: `"));
  // Each type occurs once. With equal counts the order is that of the files README.md,
  // package.json and src/router.py, not the alphabet.
  EXPECT_NE(markdown.find("- Top file types: `{'.md': 1, '.json': 1, '.py': 1}`"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("- Strongest hit: `src/router.py:2` -> return 'router'"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("- No immediate execution blockers"), std::string::npos) << markdown;
  EXPECT_TRUE(markdown.ends_with("# Best Next Action\n- Persist this grounded analysis with `artifact-writer`."));
  EXPECT_EQ(hit["summary"],
            "Reviewed 3 files using search terms router, routing. Captured 5 evidence points from "
            "the local workspace.");

  const Json miss = analyzer.execute({{"request", "analyze zzzqqq"}}, context_);
  // Finding no hit still counts as completed, because the key files gave the analysis something to
  // review. Partial is what an empty workspace gets, below.
  EXPECT_EQ(miss["status"], "completed");
  EXPECT_EQ(miss["files_reviewed"], Json({"README.md", "package.json", "src/router.py"}));
  const std::string fallback = miss["analysis_markdown"];
  EXPECT_NE(fallback.find("- No direct text hits were found; analysis fell back to key project files."),
            std::string::npos);
  EXPECT_NE(fallback.find("- Search evidence was weak"), std::string::npos);

  // Declared in the test body so that the folder outlives the call that scans it. The shared
  // context is pointed at it last, after the checks that need the files above.
  TempDir empty;
  context_.settings.workspace_root = empty.path();
  const Json nothing = analyzer.execute({{"request", "analyze the repo"}}, context_);
  EXPECT_EQ(nothing["status"], "partial");
  EXPECT_NE(nothing["analysis_markdown"].get<std::string>().find("- No files were reviewed."), std::string::npos);
  EXPECT_NE(nothing["summary"].get<std::string>().find("search terms none."), std::string::npos);
}

TEST(CodebaseAnalyzerTerms, Table) {
  // Backslashes become slashes, letters are lower-cased and the dashes around config are trimmed.
  // Review, the, file and inspect are dropped as filler, and x is too short.
  EXPECT_EQ(CodebaseAnalyzerSkill::search_terms("Review the src\\Router.TS file", "inspect -config- x"),
            (std::vector<std::string>{"src/router.ts", "config"}));
  // Terms of two characters are dropped and three are enough. The two that remain are the tenth
  // and eleventh words, so the limit on the number of terms is applied after the short ones are
  // gone.
  EXPECT_EQ(CodebaseAnalyzerSkill::search_terms("a1 b2 c3 d4 e5 f6 g7 h8 i9 j10 k11", ""),
            (std::vector<std::string>{"j10", "k11"}));
  // Nine usable words go in and eight come out, which is the upper limit.
  EXPECT_EQ(CodebaseAnalyzerSkill::search_terms("one two six ten red big far old new", "").size(), 8u);
  // Filler words are dropped in Arabic too: of the three words just the last remains.
  EXPECT_EQ(CodebaseAnalyzerSkill::search_terms("راجع مشروع المحرك", ""), (std::vector<std::string>{"المحرك"}));
}

TEST_F(WorkspaceSkillsTest, WorkspaceInspectorSummarisesAsText) {
  write("README.md", "x\n");
  write("a/b.ts", "x\n");
  write("c.txt", "x\n");
  const Json out = WorkspaceInspectorSkill().execute(Json::object(), context_);
  EXPECT_EQ(out["status"], "completed");
  const tools::WorkspaceTools tools(context_.settings);
  // All three files are scanned and counted by type, but c.txt is not listed among the key files.
  // The roots are asked of WorkspaceTools, so the expected text holds wherever the temporary
  // folder lies.
  EXPECT_EQ(out["workspace_summary"], "Workspace root: " + tools.workspace_root().string() +
                                          "\nArtifact root: " + tools.artifact_root().string() +
                                          "\nFiles scanned: 3\nKey files: README.md, a/b.ts\n"
                                          "Top file types: {'.md': 1, '.ts': 1, '.txt': 1}");
  EXPECT_EQ(out["evidence"], Json({"workspace:README.md", "workspace:a/b.ts"}));
  // A folder is listed with a trailing slash, ahead of what it contains.
  EXPECT_EQ(out["tree"], Json({"README.md", "a/", "a/b.ts", "c.txt"}));
}

TEST_F(WorkspaceSkillsTest, ArtifactWriterNamesAndContent) {
  const ArtifactWriterSkill writer;
  const Json first = writer.execute({{"objective", "حلل المشروع"}, {"request", "save it"}}, context_);
  const std::string path = first["artifact_path"];
  const std::string name = fs::path(path).filename().string();
  // The Arabic objective leaves no characters usable in a file name, so the name is built from the
  // first 8 hex digits of its SHA-1. The same objective therefore gives the same name each time,
  // which the second call relies on.
  EXPECT_EQ(name, "artifact-" + crypto::sha1_hex("حلل المشروع").substr(0, 8) + ".md");
  EXPECT_EQ(read_file(path), "# KELVANE Artifact\n\nObjective: حلل المشروع\n\nsave it\n");
  EXPECT_EQ(first["bytes_written"], static_cast<long long>(fs::file_size(path)));
  // An identical call must not overwrite the first artifact, so it gets the suffix -2 placed
  // before the extension. The expected name cuts off the three characters of .md to insert it.
  const Json second = writer.execute({{"objective", "حلل المشروع"}, {"request", "save it"}}, context_);
  EXPECT_EQ(fs::path(second["artifact_path"].get<std::string>()).filename().string(),
            name.substr(0, name.size() - 3) + "-2.md");

  // One prior result of each shape: an object with workspace_summary, which is preferred to its
  // summary; an object without either, written as JSON with payload_preview left out; and a plain
  // string, copied as it is. The sections keep the order given here.
  const Json prior = {{"objective", "Report: Q3 / Sales!"},
                      {"prior_results",
                       {{"workspace-inspector", {{"summary", "s"}, {"workspace_summary", "Workspace root: /w"}}},
                        {"shell-executor", {{"exit_code", 0}, {"payload_preview", {{"x", 1}}}}},
                        {"note", "plain text"}}}};
  const Json out = writer.execute(prior, context_);
  // Letters are lower-cased and each run of other characters becomes one dash, so the colon, slash
  // and spaces leave single dashes and the final exclamation mark leaves none.
  EXPECT_EQ(fs::path(out["artifact_path"].get<std::string>()).filename(), "report-q3-sales.md");
  EXPECT_EQ(read_file(out["artifact_path"]),
            "# KELVANE Artifact\n\nObjective: Report: Q3 / Sales!\n\n"
            "## workspace-inspector\nWorkspace root: /w\n\n"
            "## shell-executor\n{\"exit_code\":0}\n\n## note\nplain text\n");
  // A slug is cut at 80 characters.
  EXPECT_EQ(ArtifactWriterSkill::slug(std::string(120, 'a')), std::string(80, 'a'));
}

TEST_F(WorkspaceSkillsTest, ArtifactWriterGivesUpAfterNinetyNineNames) {
  const tools::WorkspaceTools tools(context_.settings);
  tools.write_artifact("full.md", "x");
  // With full.md and the suffixes 2 to 99 all 99 names are taken. The writer must then stop with
  // an error, not go on to 100 or overwrite one.
  for (int n = 2; n <= 99; ++n) tools.write_artifact("full-" + std::to_string(n) + ".md", "x");
  try {
    ArtifactWriterSkill().execute({{"objective", "full"}}, context_);
    // Without this line a call that returned normally would let the test pass.
    FAIL() << "no error";
  } catch (const AlreadyExists& e) {
    EXPECT_STREQ(e.what(), "Unable to allocate a unique artifact filename.");
  }
}

TEST_F(WorkspaceSkillsTest, SystemInspectorReportsThisMachine) {
  const Json out = SystemInspectorSkill().execute({{"request", "Inspect this computer"}}, context_);
  char host[256] = {};
  // Passing one byte less than the buffer holds keeps the last byte zero, so the name is
  // terminated even if it had to be cut.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(out["facts"]["hostname"], host);
  // Counts the processors online now, not those configured, and the skill has to use the same
  // measure for the two to agree.
  EXPECT_EQ(out["facts"]["cpu_count_logical"], sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_EQ(out["facts"]["runtime"]["version"], "1.1.3");
  const std::string summary = out["summary"];
  EXPECT_TRUE(summary.starts_with(std::string("Inspected ") + host + " running Linux ")) << summary;
  EXPECT_NE(summary.find(" logical CPU(s), "), std::string::npos);
  EXPECT_EQ(out["evidence"][2], std::string("hostname:") + host);
  EXPECT_NE(out["analysis_markdown"].get<std::string>().find("- Logical CPU count: `" +
                                                             std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "`"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / ".kelvane_artifacts"));  // read-only: nothing created
}

TEST_F(WorkspaceSkillsTest, SystemInspectorNeedsEveryRequiredFact) {
  // Starts from a real probe so that the set of facts is complete, and then spoils one part at a
  // time.
  Json facts = tools::probe_local_system(root_);
  facts["network"] = Json::object();
  // The probe is passed to the constructor, so the skill reports these prepared facts and doesn't
  // look at the machine.
  const Json out = SystemInspectorSkill([&](const fs::path&) { return facts; }).execute({{"objective", "o"}}, context_);
  const std::string markdown = out["analysis_markdown"];
  // An empty network part is accepted: its section is left out of the text and the call still
  // succeeds.
  EXPECT_EQ(markdown.find("# Network"), std::string::npos);
  EXPECT_EQ(out["evidence"].size(), 13u);
  // Removed after the successful run, because without this fact each further run with these facts
  // fails. The message names the missing fact by its path.
  facts["memory"].erase("total_human");
  EXPECT_EQ(error_of<Error>([&] {
              SystemInspectorSkill([&](const fs::path&) { return facts; }).execute({{"objective", "o"}}, context_);
            }),
            "The system probe did not report memory.total_human.");
  // An empty payload has neither objective nor request. The test above passes a request alone and
  // succeeds, so either one is enough.
  EXPECT_EQ(error_of<InvalidArgument>([&] { SystemInspectorSkill().execute(Json::object(), context_); }),
            "system-inspector requires an objective.");
}

TEST(HumanSize, Table) {
  // 1023 is the last value shown in plain bytes, and 1536 divided by 1024 gives 1.5. The GiB value
  // lies a hair below 15.6, so it shows that the decimal is rounded and not cut to 15.5. At 2 to
  // the 40th the result moves to the next unit instead of reading 1024.0 GiB.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KiB"}, {16750372454ULL, "15.6 GiB"}, {1ULL << 40, "1.0 TiB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(tools::human_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace kelvane::skills::catalog
