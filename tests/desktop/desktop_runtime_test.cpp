/*
 * Checks how the desktop runtime picks, remembers and reports its workspace, using real folders, a
 * real state file and small shell scripts in place of dialog programs. Both fixtures point HOME at
 * a temporary folder, leave XDG_STATE_HOME unset and move the process into a second temporary
 * folder, so the state file and the default workspace belong to one test. A test typically seeds
 * the state file or calls a runtime function, then reads back the returned values and the bytes on
 * disk. Environment and current directory are process-wide state, so these tests cannot run side
 * by side in one process, and each fixture puts both back afterwards.
 */
#include "desktop/desktop_runtime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "mission/council_clusters.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane::desktop {
namespace {

namespace fs = std::filesystem;

class DesktopRuntimeTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  testing::TempDir cwd_;
  // Members are initialised in declaration order, so home_ has to stay above this line, which
  // reads its path.
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  // With this unset the state file is expected below HOME/.local/state. A value inherited from the
  // shell would move it away from where state_file() looks, as XdgStateHomeAndAsciiEscapes shows.
  testing::ScopedEnv xdg_env_{"XDG_STATE_HOME", std::nullopt};
  // Taken while the fixture is constructed, before SetUp changes the directory, so TearDown
  // returns to the folder the test program started in.
  fs::path before_ = fs::current_path();
  void SetUp() override { fs::current_path(cwd_.path()); }
  // TearDown runs before the members are destroyed, so the process has already left cwd_ when that
  // object goes away.
  void TearDown() override { fs::current_path(before_); }
  // Spelled out by hand rather than asked from the runtime, so a change of the file's location or
  // name makes the tests fail.
  fs::path state_file() const { return home_.path() / ".local/state/KELVANE/desktop-runtime.json"; }
};

TEST_F(DesktopRuntimeTest, FreshStateRemembersTheWorkingDirectory) {
  const auto state = load_workspace_state();
  EXPECT_EQ(state.workspace_root, cwd_.path());
  EXPECT_EQ(state.state_file, state_file());
  // Compares the whole file: two-space indent, one key and no newline at the end. The path is
  // pasted in without JSON escaping, which works as long as the temporary path holds no quotes,
  // backslashes or non-ASCII characters.
  EXPECT_EQ(testing::read_file(state_file()), "{\n  \"workspace_root\": \"" + cwd_.path().string() + "\"\n}");
}

TEST_F(DesktopRuntimeTest, StaleStateFallsBackAndIsRewritten) {
  fs::create_directories(state_file().parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before load_workspace_state() reads it.
  std::ofstream(state_file()) << "{\"workspace_root\": \"/no/such/folder\"}";
  const auto state = load_workspace_state();
  EXPECT_EQ(state.workspace_root, cwd_.path());
  // A well-formed file that names a vanished folder counts as stale, not damaged: it may be
  // rewritten, while a damaged one must be left as it is.
  EXPECT_FALSE(state.damaged);
  EXPECT_NE(testing::read_file(state_file()).find(cwd_.path().string()), std::string::npos);
}

// A damaged state file is never silently replaced: a warning names it, it
// stays as it is, and a confirmed run without a workspace refuses to start.
TEST_F(DesktopRuntimeTest, DamagedStateWarnsAndStopsAConfirmedRun) {
  // Five ways to be unreadable: broken syntax, valid JSON that is not an object, an empty file, a
  // value of the wrong type, and a file cut off in the middle of a key.
  for (const std::string content : {"{not json", "[1,2]", "", "{\"workspace_root\": 5}", "{\"workspace_ro"}) {
    SCOPED_TRACE(content);
    fs::create_directories(state_file().parent_path());
    std::ofstream(state_file(), std::ios::trunc) << content;
    ::testing::internal::CaptureStderr();
    // Loading still returns a usable workspace, the current folder, and reports the problem in two
    // ways: the damaged flag for code and the stderr text for the user.
    const auto state = load_workspace_state();
    const std::string warned = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.workspace_root, cwd_.path());
    EXPECT_TRUE(state.damaged);
    EXPECT_NE(warned.find("warning: The remembered workspace could not be read from " + state_file().string()),
              std::string::npos)
        << warned;
    EXPECT_EQ(testing::read_file(state_file()), content) << "left for the user to see";
    ::testing::internal::CaptureStderr();
    // The workspace option stays unset on purpose. With confirmed set, falling back to the current
    // folder could change files in a place the user did not choose, so the call has to throw.
    PromptOptions confirmed;
    confirmed.confirmed = true;
    try {
      operate_prompt("Append to notes.txt the line hello", confirmed);
      FAIL() << "a confirmed run fell back to the current folder";
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()),
                "The remembered workspace could not be read from " + state_file().string() + "; pass --workspace.");
    }
    ::testing::internal::GetCapturedStderr();
    // Even the artifact folder must be absent, so the refusal has to come before the runtime
    // prepares the workspace.
    EXPECT_TRUE(fs::is_empty(cwd_.path())) << "nothing was written in the current folder";
  }
}

TEST_F(DesktopRuntimeTest, RememberedWorkspaceAndTildeExpansion) {
  testing::TempDir other;
  // Remembers a folder other than the current one, so the checks below can tell the remembered
  // workspace from the fallback to cwd_.
  remember_workspace(other.path());
  EXPECT_EQ(load_workspace_state().workspace_root, other.path());
  fs::create_directories(home_.path() / "proj");
  EXPECT_EQ(normalize_workspace(std::string("~/proj")), home_.path() / "proj");
  // Blank text and no value mean the same thing: use the remembered workspace.
  EXPECT_EQ(normalize_workspace(std::string("   ")), other.path());
  EXPECT_EQ(normalize_workspace(std::nullopt), other.path());
}

TEST_F(DesktopRuntimeTest, BadWorkspacesFailWithTheirMessagesAndChangeNothing) {
  testing::TempDir other;
  remember_workspace(other.path());
  // The file's bytes are kept so the last line can show that neither failed call touched the
  // remembered workspace.
  const std::string before = testing::read_file(state_file());
  // A path that exists but is a plain file gives InvalidArgument, while a path that does not exist
  // gives NotFound. Callers can tell the two apart by type.
  const auto file = cwd_.write("plain.txt", "x");
  try {
    remember_workspace(file);
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), "Workspace is not a directory: " + file.string());
  }
  try {
    normalize_workspace(std::string("/no/such/ws"));
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Workspace does not exist: /no/such/ws");
  }
  EXPECT_EQ(testing::read_file(state_file()), before);
}

TEST_F(DesktopRuntimeTest, XdgStateHomeAndAsciiEscapes) {
  testing::TempDir xdg;
  // Overrides the fixture's unset variable for this test. The local object is destroyed before the
  // fixture's own, so the values are restored in reverse order.
  testing::ScopedEnv env("XDG_STATE_HOME", xdg.path().string());
  const fs::path arabic = cwd_.path() / "مشروع";
  fs::create_directories(arabic);
  remember_workspace(arabic);
  const std::string text = testing::read_file(xdg.path() / "KELVANE/desktop-runtime.json");
  EXPECT_NE(text.find("\\u0645"), std::string::npos) << text;
  EXPECT_EQ(load_workspace_state().workspace_root, arabic);
}

}  // namespace
}  // namespace kelvane::desktop

namespace kelvane::desktop {
namespace {

namespace fs = std::filesystem;

// The desktop runtime's workspace, chooser, boot and prompt functions, in a
// private HOME with no provider keys and the working directory as workspace.
class DesktopPromptTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::current_path(cwd_.path()); }
  // The order matters: the council runtime is shut while this test's folders and environment still
  // exist, and then the process leaves cwd_. Left open, the runtime would carry over into the next
  // test.
  void TearDown() override {
    // Close the process-wide council runtime over this test's workspace.
    mission::CouncilClusters::process()._reset_cluster();
    fs::current_path(before_);
  }
  fs::path state_file() const { return home_.path() / ".local/state/KELVANE/desktop-runtime.json"; }

  // An executable script `name` in the fake bin folder that logs its
  // arguments and then runs `body`.
  void fake_program(const std::string& name, const std::string& body) {
    // Quoting "$@" keeps an argument with spaces in one piece, so --title=Select KELVANE workspace
    // is logged as a single line. The log is appended to on each run, so a test that wants the
    // arguments of one call has to delete args.txt first.
    const fs::path script = bin_.write(name, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> \"" +
                                                 (bin_.path() / "args.txt").string() + "\"; done\n" + body + "\n");
    // Without the execute bit the script could not be started through PATH.
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string fake_args() const { return testing::read_file(bin_.path() / "args.txt"); }

  testing::TempDir home_;
  testing::TempDir cwd_;
  testing::TempDir bin_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv xdg_env_{"XDG_STATE_HOME", std::nullopt};
  // Points Ollama at a loopback port where these tests expect no answer, so an Ollama running on
  // the developer's machine does not change the counts.
  testing::ScopedEnv ollama_env_{"OLLAMA_HOST", "127.0.0.1:9"};
  testing::NoProviderKeys no_provider_keys_;
  fs::path before_ = fs::current_path();
};

TEST_F(DesktopPromptTest, WorkspaceStatusCapsItsListsAndNamesTheFolder) {
  // Thirty folders with one README each exceed both list limits. The key files stop at 12 and the
  // tree at 18, while the file count and the .md count still report all 30.
  for (int i = 0; i < 30; ++i) cwd_.write("dir" + std::to_string(i) + "/README.md", "x");
  const Json status = get_workspace_status();
  const std::vector<std::string> keys{"workspace_root", "artifact_root", "workspace_name", "state_file",
                                      "key_files",      "tree",          "file_count",     "file_types"};
  std::vector<std::string> seen;
  // Collects the keys in iteration order, so the comparison covers their order in the reply as
  // well as their names.
  for (auto it = status.begin(); it != status.end(); ++it) seen.push_back(it.key());
  EXPECT_EQ(seen, keys);
  EXPECT_EQ(status["workspace_root"], cwd_.path().string());
  EXPECT_EQ(status["workspace_name"], cwd_.path().filename().string());
  EXPECT_EQ(status["artifact_root"], (cwd_.path() / ".kelvane_artifacts").string());
  EXPECT_EQ(status["state_file"], state_file().string());
  EXPECT_EQ(status["key_files"].size(), 12u);
  EXPECT_EQ(status["tree"].size(), 18u);
  EXPECT_EQ(status["file_count"], 30);
  EXPECT_EQ(status["file_types"][".md"], 30) << status["file_types"];
  // Asking for the status is enough to create the artifact folder, and the count of 30 above shows
  // that it adds no files.
  EXPECT_TRUE(fs::is_directory(cwd_.path() / ".kelvane_artifacts"));
}

TEST_F(DesktopPromptTest, SetWorkspaceRootRemembersAndReportsTheNewFolder) {
  testing::TempDir other;
  const Json status = set_workspace_root(other.path().string());
  EXPECT_EQ(status["workspace_root"], other.path().string());
  EXPECT_EQ(load_workspace_state().workspace_root, other.path());
  // A failed change must leave the earlier choice in the state file, which the next line reads
  // back.
  EXPECT_THROW(set_workspace_root((other.path() / "missing").string()), NotFound);
  EXPECT_EQ(load_workspace_state().workspace_root, other.path());
}

TEST_F(DesktopPromptTest, FolderChooserThroughZenityOrKdialog) {
  // The fake folder comes first, so a script placed there is found before an installed program of
  // the same name.
  testing::ScopedEnv path("PATH", bin_.path().string() + ":/usr/bin:/bin");
  {
    // Both display variables are unset inside this block, so the chooser must fail even though a
    // working zenity script is on the PATH. They get their old values back when the block ends.
    testing::ScopedEnv display("DISPLAY", std::nullopt);
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    fake_program("zenity", "exit 0");
    EXPECT_THROW(choose_workspace_root(), Error) << "no display, no dialog";
  }
  testing::ScopedEnv display("DISPLAY", ":42");
  testing::TempDir chosen;
  fake_program("zenity", "echo '" + chosen.path().string() + "'");
  Json status = choose_workspace_root();
  EXPECT_EQ(status["workspace_root"], chosen.path().string());
  EXPECT_FALSE(status.contains("cancelled"));
  EXPECT_EQ(load_workspace_state().workspace_root, chosen.path());
  const std::string args = fake_args();
  EXPECT_NE(args.find("--file-selection\n--directory\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--title=Select KELVANE workspace\n"), std::string::npos) << args;
  // No choice has been made yet, so the dialog starts in cwd_. The trailing slash tells zenity
  // that the name is a folder to open.
  EXPECT_NE(args.find("--filename=" + cwd_.path().string() + "/\n"), std::string::npos)
      << "starts in the workspace remembered before: " << args;

  // Exit code 1 is how zenity reports Cancel. That is an ordinary reply with a cancelled key, and
  // the workspace chosen before stays in place.
  fake_program("zenity", "exit 1");
  status = choose_workspace_root();
  EXPECT_EQ(status["cancelled"], true);
  EXPECT_EQ(status["workspace_root"], chosen.path().string());

  // With the zenity script gone the chooser has to move on to kdialog. The argument log is deleted
  // too, so the exact comparison below sees one call.
  fs::remove(bin_.path() / "zenity");
  fs::remove(bin_.path() / "args.txt");
  fake_program("kdialog", "echo '" + cwd_.path().string() + "'");
  status = choose_workspace_root();
  EXPECT_EQ(status["workspace_root"], cwd_.path().string());
  EXPECT_EQ(fake_args(), "--title\nSelect KELVANE workspace\n--getexistingdirectory\n" + chosen.path().string() + "\n");

  // Exit code 3 is neither success nor Cancel, so the call throws. The message carries the
  // program's stderr without the newline that echo added.
  fake_program("kdialog", "echo 'dialog broke' >&2; exit 3");
  try {
    choose_workspace_root();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "The folder chooser failed: dialog broke");
  }
}

TEST_F(DesktopPromptTest, BootSummaryCountsProvidersAndModels) {
  const DesktopBootStatus boot = boot_status_for_user(std::nullopt);
  EXPECT_EQ(boot.workspace_root, cwd_.path().string());
  EXPECT_EQ(boot.artifact_root, (cwd_.path() / ".kelvane_artifacts").string());
  // The expected sentence is built from the counts in the same reply, so the test does not depend
  // on how many providers this machine offers.
  EXPECT_EQ(boot.summary, "KELVANE v1.1.3 booted with " + std::to_string(boot.providers) + " provider(s) and " +
                              std::to_string(boot.models_online) +
                              " live model(s). Active workspace: " + cwd_.path().string() + ".");
  models::providers::ProviderSecrets secrets{{"groq", {{"api_key", "user-key"}}}};
  // The count rises by exactly one because the fixture removed provider keys from the environment,
  // so groq was not already counted.
  EXPECT_EQ(boot_status_for_user(secrets).providers, boot.providers + 1) << "the user's groq key adds groq";
  EXPECT_EQ(boot_status().to_json()["summary"], boot.summary);
}

// Ready means some model can answer: a key, or Ollama answering at its host.
TEST_F(DesktopPromptTest, BootIsReadyOnlyWithAKeyOrAnAnsweringOllama) {
  testing::LoopbackServer ollama;
  ollama.route("GET", "/api/tags",
               testing::ScriptedReply::json(R"({"models":[{"name":"llama3.2:3b","size":2000000000},)"
                                            R"({"name":"qwen2.5:7b","size":4700000000}]})"));
  testing::LoopbackServer silent;  // answers 404 to everything
  struct Case {
    const char* name;
    models::providers::ProviderSecrets secrets;
    bool ready;
  };
  // The second case has a server at the address that does not speak Ollama, so an open port is not
  // enough. The last case shows that a key makes up for a dead Ollama.
  const Case cases[] = {
      {"no key, Ollama not running", {{"ollama", {{"api_base", "http://127.0.0.1:9"}}}}, false},
      {"no key, something else at Ollama's host", {{"ollama", {{"api_base", silent.base_url()}}}}, false},
      {"no key, Ollama answering", {{"ollama", {{"api_base", ollama.base_url()}}}}, true},
      {"a key, Ollama not running",
       {{"groq", {{"api_key", "user-key"}}}, {"ollama", {{"api_base", "http://127.0.0.1:9"}}}},
       true},
  };
  for (const auto& c : cases) {
    const DesktopBootStatus boot = boot_status_for_user(c.secrets);
    EXPECT_EQ(boot.model_ready, c.ready) << c.name;
    EXPECT_EQ(boot.to_json()["model_ready"], c.ready) << c.name;
    if (!c.ready) {
      EXPECT_EQ(boot.models_online, 0) << c.name << ": no model counts as live";
    }
  }
  // Index 2 is the case with the answering server. The reported host is the user's own api_base,
  // not the OLLAMA_HOST value set by the fixture.
  EXPECT_EQ(boot_status_for_user(cases[2].secrets).ollama_host, ollama.base_url());
}

TEST_F(DesktopPromptTest, OperatePromptRecordAddsItsKeysInOrder) {
  EXPECT_THROW(operate_prompt("  \n "), InvalidArgument);
  EXPECT_THROW(run_prompt(""), InvalidArgument);
  load_workspace_state();  // writes the state file with the working directory
  const std::string remembered_before = testing::read_file(state_file());
  // Stops here if nothing was written, since comparing two empty texts further down would prove
  // nothing.
  ASSERT_FALSE(remembered_before.empty());

  const Json record = operate_prompt("hello there");
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // The mission result comes first, then the answer and the counts. The last eight keys are those
  // of get_workspace_status(), in the same order.
  const std::vector<std::string> expected{"objective",
                                          "approach_taken",
                                          "result",
                                          "validation_status",
                                          "risks_or_limitations",
                                          "best_next_action",
                                          "intent",
                                          "plan",
                                          "step_results",
                                          "artifacts",
                                          "mission_trace",
                                          "mission_id",
                                          "audit_log_path",
                                          "resumed_from_step",
                                          "agent_reviews",
                                          "answer",
                                          "completed_steps",
                                          "total_steps",
                                          "evidence_count",
                                          "artifacts_count",
                                          "workspace_root",
                                          "artifact_root",
                                          "workspace_name",
                                          "state_file",
                                          "key_files",
                                          "tree",
                                          "file_count",
                                          "file_types"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(record["validation_status"], "partially_finished");
  // A greeting plans no steps, so all counts are zero and the mission ends as partially_finished
  // rather than failed.
  EXPECT_EQ(record["total_steps"], 0);
  EXPECT_EQ(record["completed_steps"], 0);
  EXPECT_EQ(record["artifacts_count"], 0);
  EXPECT_EQ(record["workspace_root"], cwd_.path().string());
  EXPECT_NE(record["answer"].get<std::string>().find("4. Validation status\npartially_finished"), std::string::npos);
  EXPECT_EQ(testing::read_file(state_file()), remembered_before) << "no workspace argument: state untouched";

  testing::TempDir other;
  PromptOptions elsewhere_run;
  elsewhere_run.workspace = other.path().string();
  const Json elsewhere = operate_prompt("hello there", elsewhere_run);
  EXPECT_EQ(elsewhere["workspace_root"], other.path().string());
  EXPECT_EQ(elsewhere["artifact_root"], (other.path() / ".kelvane_artifacts").string());
  // The mission record goes below the workspace given for this run, not below the current folder.
  EXPECT_TRUE(fs::exists(other.path() / ".kelvane_artifacts/missions" /
                         (elsewhere["mission_id"].get<std::string>() + ".json")));
  EXPECT_EQ(load_workspace_state().workspace_root, other.path()) << "a workspace argument is remembered";
}

TEST_F(DesktopPromptTest, HugeAndInvalidPromptsAreAnswered) {
  // The phrase is 32 bytes long, so the loop stops after 62,500 rounds with exactly 2,000,000
  // bytes.
  std::string huge;
  while (huge.size() < 2'000'000) huge += "hello there, how are you today? ";
  const Json record = operate_prompt(huge);
  EXPECT_EQ(record["validation_status"], "partially_finished");
  const Json invalid = operate_prompt("hello \xff\xfe there");
  EXPECT_NE(invalid["objective"].get<std::string>().size(), 0u);
  const Json audit = json::parse(testing::read_file(invalid["audit_log_path"].get<std::string>()), "audit log");
  // The bytes FF and FE cannot occur in UTF-8. Each one becomes its own replacement character, EF
  // BF BD, so two bad bytes give two replacements and the audit log stays parseable JSON.
  EXPECT_EQ(audit["request"], "hello \xEF\xBF\xBD\xEF\xBF\xBD there");
}

}  // namespace
}  // namespace kelvane::desktop
