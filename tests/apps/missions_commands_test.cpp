// `kelvane missions list|show|resume` over missions the desktop program ran.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "apps/headless_env.h"
#include "common/json.h"
#include "contracts/operator_settings.h"
#include "runtime/state_store.h"
#include "support/background_program.h"
#include "support/shell_workspace.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// Runs the kelvane_desktop and kelvane programs on one workspace per test and checks their exit
// codes, output and the files they leave. A test normally starts a mission with the desktop
// program, takes the mission id from its answer or from `missions list`, and hands that id to
// kelvane commands. The two programs meet through what is stored under the workspace, so the order
// of calls in a test matters: a later command sees what earlier ones left. Small files such as
// marker.txt, started.txt and release.txt show whether a step ran, or hold it at a known point.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The id of the "- Mission ID: mission-<12 hex>" line of an answer.
std::string mission_id_of(const std::string& answer) {
  // Cuts a fixed 20 characters after the first head, 8 for "mission-" and 12 for the digits,
  // without checking what they are. An answer without the head gives an empty string, which is why
  // some tests assert that the id is not empty before using it.
  const std::string head = "- Mission ID: ";
  const auto at = answer.find(head);
  return at == std::string::npos ? "" : answer.substr(at + head.size(), std::string("mission-").size() + 12);
}

// GoogleTest builds a new fixture object for every TEST_F, so no test shares env_ with another.
// The tests that expect exactly one listed mission depend on a workspace that starts without any.
class MissionsCommandsTest : public ::testing::Test {
 protected:
  std::string ws() const { return env_.workspace().string(); }
  // kelvane_desktop running the workspace's unittest `module` confirmed,
  // once its test has written started.txt (or at most 30 s later).
  std::unique_ptr<BackgroundProgram> start_until_started(const std::string& module) {
    // --confirm is needed here: without it the command would only be previewed, and started.txt
    // would never appear.
    auto desktop = std::make_unique<BackgroundProgram>(
        std::vector<std::string>{built_program("kelvane_desktop").string(), "--workspace", ws(), "--confirm",
                                 "--headless-prompt", "run `python -m unittest " + module + "`"},
        env_.options());
    // 3000 polls of 10 ms make the 30 s. Running out of polls is not reported, so the callers
    // assert that started.txt exists and print the program's error output if it does not.
    for (int i = 0; i < 3000 && !fs::exists(env_.workspace() / "started.txt"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return desktop;
  }
  HeadlessEnv env_;
};

// A unittest module whose one test appends a line to marker.txt: the file
// tells whether (and how often) a command really ran.
void write_marker_test(const fs::path& workspace) {
  // The temporary stream is closed at the end of the statement, so the module is complete on disk
  // before a program starts. marker.txt is a relative path in the Python code: it lands where
  // marker_of looks because the command runs in the workspace.
  std::ofstream(workspace / "test_side.py") << "import unittest\n\n"
                                               "class Side(unittest.TestCase):\n"
                                               "    def test_marker(self):\n"
                                               "        with open('marker.txt', 'a') as out:\n"
                                               "            out.write('ran\\n')\n";
}

// A missing file reads as empty, so one comparison covers every case: "" for no run, "ran\n" for
// one, "ran\nran\n" for two.
std::string marker_of(const fs::path& workspace) {
  return fs::exists(workspace / "marker.txt") ? read_file(workspace / "marker.txt") : std::string();
}

// A first run without --confirm only previews step_1 and stops step_2 at the
// approval checkpoint; a confirmed resume runs both for real, and a further
// resume repeats neither.
TEST_F(MissionsCommandsTest, AConfirmedResumeRunsStepsThatWereOnlyPreviewed) {
  write_marker_test(env_.workspace());
  // The two halves of the prompt become step_1, the unittest command, and step_2, the file write.
  const ProgramResult first =
      env_.desktop({"--workspace", ws(), "--headless-prompt",
                    "run `python -m unittest test_side` and then create secrets.md with content: hello"});
  // A mission that stops for approval still exits with 0, so the exit code alone does not tell
  // whether the work was done; the status in the record does.
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string id = mission_id_of(first.out);
  ASSERT_FALSE(id.empty()) << first.out;
  EXPECT_FALSE(fs::exists(env_.workspace() / "secrets.md"));
  EXPECT_EQ(marker_of(env_.workspace()), "") << "a preview runs nothing";

  const ProgramResult shown = env_.kelvane({"missions", "show", id, "--workspace", ws()});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const Json record = json::parse(shown.out, "show");
  EXPECT_EQ(record["mission_id"], id);
  EXPECT_EQ(record["status"], "needs_human_confirmation") << record;
  // Asserted rather than expected, because the lines below index the first two results.
  ASSERT_GE(record["step_results"].size(), 2u) << record;
  EXPECT_EQ(record["step_results"][0]["step_id"], "step_1");
  // The two steps report differently: the preview shows as "dry_run" inside the step's output,
  // while the stopped step carries its state in its own status.
  EXPECT_EQ(record["step_results"][0]["output"]["status"], "dry_run") << record["step_results"][0];
  EXPECT_EQ(record["step_results"][1]["status"], "needs_human_confirmation");
  EXPECT_EQ(record["artifacts"]["pending_approvals"]["step_2"]["approval_class"], "sensitive_file_write")
      << record["artifacts"];

  const ProgramResult resumed = env_.kelvane({"missions", "resume", id, "--workspace", ws(), "--confirm"});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_TRUE(contains(resumed.out, "- Mission ID: " + id)) << resumed.out;
  // A previewed step must not count as completed. If it did, the resume would skip step_1 and
  // marker.txt would stay missing.
  EXPECT_FALSE(contains(resumed.out, "step_1: skipped")) << resumed.out;
  EXPECT_EQ(marker_of(env_.workspace()), "ran\n") << resumed.out;
  ASSERT_TRUE(fs::exists(env_.workspace() / "secrets.md")) << resumed.out;
  EXPECT_EQ(read_file(env_.workspace() / "secrets.md"), "hello");

  const ProgramResult again = env_.kelvane({"missions", "resume", id, "--workspace", ws(), "--confirm"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Now step_1 has a real result in the record, so the same command that ran it before skips it
  // and names the mission that completed it.
  EXPECT_TRUE(contains(again.out, "step_1: skipped because it already completed in mission " + id)) << again.out;
  EXPECT_EQ(marker_of(env_.workspace()), "ran\n") << "nothing ran twice";

  const ProgramResult listed = env_.kelvane({"missions", "list", "--workspace", ws()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json rows = json::parse(listed.out, "list");
  // One desktop run and two resumes still make one row: a resume continues the mission under its
  // id instead of adding a new one.
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["mission_id"], id);
  EXPECT_EQ(rows[0]["status"], "finished") << rows;
}

// `missions rollback` undoes a mission's edits from the terminal: a created
// file goes; a file the user changed afterwards is named, left alone, and
// makes the command fail after printing what it did.
TEST_F(MissionsCommandsTest, RollbackUndoesWhatIsStillTheMissionsAndNamesTheRest) {
  // Uses EXPECT inside the lambda because a failing ASSERT returns without a value, which does not
  // compile in a function that returns a string.
  const auto run_mission = [&](const std::string& prompt) {
    const ProgramResult run = env_.desktop({"--workspace", ws(), "--confirm", "--headless-prompt", prompt});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return mission_id_of(run.out);
  };
  const std::string created = run_mission("create notes.md with content: hello");
  // Shows that the mission really made the file, so its absence after the rollback means
  // something.
  ASSERT_TRUE(fs::exists(env_.workspace() / "notes.md"));
  const ProgramResult undone = env_.kelvane({"missions", "rollback", created, "--workspace", ws()});
  ASSERT_EQ(undone.exit_code, 0) << undone.err;
  EXPECT_EQ(json::parse(undone.out, "rollback")["deleted"], Json::array({"notes.md"})) << undone.out;
  EXPECT_FALSE(fs::exists(env_.workspace() / "notes.md"));

  const std::string changed = run_mission("create later.md with content: mine");
  // Appending turns "mine" into "mine and the user's", so the file no longer holds what the
  // mission wrote. The temporary stream closes here, before the rollback reads the file.
  std::ofstream(env_.workspace() / "later.md", std::ios::app) << " and the user's";
  const ProgramResult refused = env_.kelvane({"missions", "rollback", changed, "--workspace", ws()});
  EXPECT_EQ(refused.exit_code, 1);
  // The report still goes to standard output as JSON when the command fails; the error line goes
  // to standard error.
  EXPECT_EQ(json::parse(refused.out, "rollback")["skipped"][0]["path"], "later.md") << refused.out;
  // The count is 0 because the mission's single edit is the one that was skipped.
  EXPECT_TRUE(contains(refused.err, "error: Undid 0 file edit(s)")) << refused.err;
  EXPECT_EQ(read_file(env_.workspace() / "later.md"), "mine and the user's");

  // This id has the right shape but belongs to no mission.
  EXPECT_EQ(env_.kelvane({"missions", "rollback", "mission-000000000000", "--workspace", ws()}).exit_code, 1);
}

// A resume that the safety guard blocks keeps the finished record, so a
// later confirmed resume does not repeat the finished side effect.
TEST_F(MissionsCommandsTest, ABlockedResumeKeepsTheEarlierRecord) {
  write_marker_test(env_.workspace());
  const std::string prompt = "Delete the stale cache, then run `python -m unittest test_side`";
  const ProgramResult first = env_.desktop({"--workspace", ws(), "--confirm", "--headless-prompt", prompt});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string id = mission_id_of(first.out);
  // The rest of the test needs exactly one real run as its starting point.
  ASSERT_EQ(marker_of(env_.workspace()), "ran\n") << first.out;
  // Taken before the blocked resume, as the state that the record is compared with afterwards.
  const Json before = json::parse(env_.kelvane({"missions", "show", id, "--workspace", ws()}).out, "show");

  // Leaving out --confirm is what gets this resume blocked; the same request ran with it above.
  const ProgramResult blocked = env_.kelvane({"missions", "resume", id, "--workspace", ws()});
  ASSERT_EQ(blocked.exit_code, 0) << blocked.err;
  EXPECT_TRUE(contains(blocked.out, "Execution blocked before any skill ran.")) << blocked.out;
  const Json kept = json::parse(env_.kelvane({"missions", "show", id, "--workspace", ws()}).out, "show");
  // These results are what lets a later resume know that the unittest step is done. Were they
  // replaced by the blocked run's empty outcome, the confirmed resume below would run it again.
  EXPECT_EQ(kept["step_results"], before["step_results"]);
  // back() needs at least one entry.
  ASSERT_FALSE(kept["mission_trace"].empty());
  EXPECT_EQ(kept["mission_trace"].back(), "Execution blocked in SafetyGuard before any skill ran.");
  // The blocked attempt adds its one line to the trace and keeps the earlier ones: a trace of 5
  // lines becomes 6.
  EXPECT_EQ(kept["mission_trace"].size(), before["mission_trace"].size() + 1);

  const ProgramResult confirmed = env_.kelvane({"missions", "resume", id, "--workspace", ws(), "--confirm"});
  ASSERT_EQ(confirmed.exit_code, 0) << confirmed.err;
  // A second run of the step would have made this "ran\nran\n".
  EXPECT_EQ(marker_of(env_.workspace()), "ran\n") << confirmed.out;
}

// A record left "running" by a process that has ended lists as
// "interrupted"; the stored status stays.
TEST_F(MissionsCommandsTest, AMissionWhoseProcessEndedListsAsInterrupted) {
  const ProgramResult run = env_.desktop({"--workspace", ws(), "--headless-prompt", "hello there"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string id = mission_id_of(run.out);
  // The audit file of a mission is named after its id.
  const fs::path file = env_.workspace() / ".kelvane_artifacts/missions" / (id + ".json");
  Json record = json::parse(read_file(file), "audit");
  // The desktop process that wrote it has ended; mark the record as a run
  // that never got to its final save.
  record["status"] = "running";
  // Opening the stream truncates the old file, and the temporary closes it at the end of the
  // statement, before anything reads it again.
  std::ofstream(file) << record.dump(2);
  // The workspace root is set before the paths are asked for, so that the store below opens this
  // workspace's state.
  contracts::OperatorSettings settings;
  settings.workspace_root = env_.workspace();
  {
    // The block ends the store's life before kelvane starts, so the test no longer holds it open
    // while the other process reads.
    runtime::PersistentStateStore store(settings.state_db_path(), settings.approval_key_path());
    // The index gets the same "running" status as the audit file, so both stored copies agree.
    // Reusing the id updates the existing row, and the list below still has one.
    store.upsert_mission(id, file.string(), record["request"], record["plan"], "running", record["step_results"],
                         record["artifacts"], {}, std::nullopt);
  }
  const Json rows = json::parse(env_.kelvane({"missions", "list", "--workspace", ws()}).out, "list");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "interrupted") << rows;
  // `show` prints the stored status, while `list` works out "interrupted" for its answer;
  // comparing the two proves that listing did not save it.
  const Json shown = json::parse(env_.kelvane({"missions", "show", id, "--workspace", ws()}).out, "show");
  EXPECT_EQ(shown["status"], "running") << "never written";
}

// The approval loop through the two programs: a dry run stops at the
// checkpoint, a rerun reuses the pending request, the person approves it,
// and a resume without --confirm runs exactly that step for real.
TEST_F(MissionsCommandsTest, AnApprovalGivenLaterRunsThatStepOnResume) {
  const ProgramResult first =
      env_.desktop({"--workspace", ws(), "--headless-prompt", "Create secrets.md with content: hello"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string id = mission_id_of(first.out);
  // Matching the heading together with the next line ties the word to the validation section, so
  // the same word elsewhere in the answer does not count.
  EXPECT_TRUE(contains(first.out, "4. Validation status\nneeds_human_confirmation")) << first.out;
  EXPECT_FALSE(fs::exists(env_.workspace() / "secrets.md"));

  // Still without --confirm and without an approval, so this run stops at the same checkpoint
  // again.
  const ProgramResult rerun = env_.kelvane({"missions", "resume", id, "--workspace", ws()});
  ASSERT_EQ(rerun.exit_code, 0) << rerun.err;
  const Json pending =
      json::parse(env_.kelvane({"approvals", "list", "--workspace", ws(), "--status", "pending"}).out, "list");
  ASSERT_EQ(pending.size(), 1u) << "the rerun reused the pending request: " << pending;
  EXPECT_EQ(pending[0]["mission_id"], id);
  EXPECT_EQ(pending[0]["approval_class"], "sensitive_file_write");
  // `approvals approve` takes the id of the request, not of the mission, so it is read from the
  // list.
  const std::string approval = pending[0]["approval_id"];

  const ProgramResult approve = env_.kelvane({"approvals", "approve", approval, "--workspace", ws()});
  ASSERT_EQ(approve.exit_code, 0) << approve.err;
  EXPECT_FALSE(fs::exists(env_.workspace() / "secrets.md")) << "approving runs nothing by itself";

  // Without --confirm, so the stored approval is the one thing that lets the write through.
  const ProgramResult resumed = env_.kelvane({"missions", "resume", id, "--workspace", ws()});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  ASSERT_TRUE(fs::exists(env_.workspace() / "secrets.md")) << resumed.out;
  EXPECT_EQ(read_file(env_.workspace() / "secrets.md"), "hello");
  EXPECT_TRUE(contains(resumed.out, "4. Validation status\nfinished")) << resumed.out;
}

// A mission running in another process stops soon after `missions cancel`:
// the running step is killed, the mission ends failed, and a second cancel
// is refused because it no longer runs.
TEST_F(MissionsCommandsTest, CancelStopsAMissionRunningInAnotherProcess) {
  // started.txt is written before the sleep, so its presence means that the step is in progress.
  // The 30 s sleep is longer than the 10 s allowed below, so a step that merely ran to its end
  // cannot pass for a cancelled one.
  std::ofstream(env_.workspace() / "test_slow.py") << "import time, unittest\n\n"
                                                      "class Slow(unittest.TestCase):\n"
                                                      "    def test_wait(self):\n"
                                                      "        open('started.txt', 'w').write('started')\n"
                                                      "        time.sleep(30)\n";
  const auto started = start_until_started("test_slow");
  ASSERT_TRUE(fs::exists(env_.workspace() / "started.txt")) << started->err();
  BackgroundProgram& desktop = *started;
  // The desktop program prints the mission id with its final answer, so while the mission runs the
  // id has to come from the list.
  const Json rows = json::parse(env_.kelvane({"missions", "list", "--workspace", ws()}).out, "list");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0]["status"], "running");
  const std::string id = rows[0]["mission_id"];

  // Taken before the command starts, so the 10 s limit also covers the time `missions cancel`
  // itself needs.
  const auto cancelled_at = std::chrono::steady_clock::now();
  const ProgramResult cancel = env_.kelvane({"missions", "cancel", id, "--workspace", ws()});
  ASSERT_EQ(cancel.exit_code, 0) << cancel.err;
  // "cancelling" means that the command returns once the request is made; the mission ends later,
  // in the desktop process, which is why the test waits for its answer next.
  EXPECT_EQ(json::parse(cancel.out, "cancel"), (Json{{"mission_id", id}, {"status", "cancelling"}}));
  ASSERT_TRUE(desktop.wait_for_line("- Mission ID: ", std::chrono::seconds(20))) << desktop.out() << desktop.err();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(10)) << "well under the step's 30 s";
  EXPECT_TRUE(contains(desktop.out(), "4. Validation status\nfailed")) << desktop.out();
  EXPECT_TRUE(contains(desktop.out(), "Mission cancelled by the user.")) << desktop.out();
  desktop.stop();

  const Json shown = json::parse(env_.kelvane({"missions", "show", id, "--workspace", ws()}).out, "show");
  EXPECT_EQ(shown["status"], "failed");
  const ProgramResult again = env_.kelvane({"missions", "cancel", id, "--workspace", ws()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(contains(again.err, "Mission " + id + " is not running.")) << again.err;
  // Killed processes may take a moment to disappear, so up to 300 polls of 10 ms, about 3 s, are
  // allowed before a process left in the workspace counts as a failure.
  std::vector<pid_t> left = processes_working_in(env_.workspace());
  for (int i = 0; i < 300 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = processes_working_in(env_.workspace());
  }
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) still running in the workspace";
}

// `missions watch` follows a mission another program runs: the plan, the
// step while it runs (the test holds it until it has seen that), its
// output and the end, and then it ends by itself.
TEST_F(MissionsCommandsTest, WatchFollowsAMissionOfAnotherProgramUntilItEnds) {
  // The loop waits for release.txt for at most 1200 times 0.05 s, about 60 s, so the step ends by
  // itself even if the test fails before releasing it.
  std::ofstream(env_.workspace() / "test_held.py") << "import os, time, unittest\n\n"
                                                      "class Held(unittest.TestCase):\n"
                                                      "    def test_wait(self):\n"
                                                      "        open('started.txt', 'w').write('started')\n"
                                                      "        for _ in range(1200):\n"
                                                      "            if os.path.exists('release.txt'):\n"
                                                      "                break\n"
                                                      "            time.sleep(0.05)\n"
                                                      "        print('released')\n";
  const auto started = start_until_started("test_held");
  ASSERT_TRUE(fs::exists(env_.workspace() / "started.txt")) << started->err();
  BackgroundProgram& desktop = *started;
  const Json rows = json::parse(env_.kelvane({"missions", "list", "--workspace", ws()}).out, "list");
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0]["mission_id"];

  // Runs in the background because watching lasts as long as the mission, and the test has to
  // release the step in the meantime.
  BackgroundProgram watch({built_program("kelvane").string(), "missions", "watch", id, "--workspace", ws()},
                          env_.options());
  ASSERT_TRUE(watch.wait_for_line("step_1: running", std::chrono::seconds(20))) << watch.out() << watch.err();
  EXPECT_TRUE(contains(watch.out(), "Plan: ")) << watch.out();
  EXPECT_FALSE(contains(watch.out(), "End:")) << "the step is still held";
  // Must come after the checks above: once this file exists the step can end, and "step_1:
  // running" with no "End:" would no longer be certain.
  std::ofstream(env_.workspace() / "release.txt") << "go";
  ASSERT_TRUE(watch.wait_for_line("End: finished", std::chrono::seconds(30))) << watch.out() << watch.err();
  ASSERT_TRUE(watch.wait_for_line("Mission " + id + " is finished.", std::chrono::seconds(10))) << watch.out();
  EXPECT_TRUE(contains(watch.out(), "step_1: done (finished)")) << watch.out();
  // Lines of a step's output appear behind "  | ", which tells them from the watcher's own lines.
  EXPECT_TRUE(contains(watch.out(), "  | released")) << "the output's tail" << watch.out();
  // It ends by itself: waiting for a line it never prints returns at its exit.
  EXPECT_FALSE(watch.wait_for_line("never printed", std::chrono::seconds(20)));
  EXPECT_EQ(watch.stop(), 0) << watch.err();
  desktop.stop();

  // An unknown mission is an error, not a wait.
  const ProgramResult unknown = env_.kelvane({"missions", "watch", "mission-000000000000", "--workspace", ws()});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_TRUE(contains(unknown.err, "No mission with id mission-000000000000.")) << unknown.err;
}

// Covers the empty list, the order and shape of the rows, the default workspace, and the errors
// for unknown ids and a missing workspace.
TEST_F(MissionsCommandsTest, ListIsNewestFirstAndUnknownIdsFail) {
  const ProgramResult empty = env_.kelvane({"missions", "list", "--workspace", ws()});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(json::parse(empty.out, "list"), Json::array());
  EXPECT_FALSE(fs::exists(env_.workspace() / ".kelvane_artifacts/state")) << "listing creates no database";

  // The first run has returned its result before the second starts, which fixes the order that the
  // list must show.
  const ProgramResult older = env_.desktop({"--headless-prompt", "hello there"});
  const ProgramResult newer = env_.desktop({"--headless-prompt", "delete the old log files in this project"});
  ASSERT_EQ(older.exit_code, 0);
  ASSERT_EQ(newer.exit_code, 0);
  // Without --workspace the current directory is the workspace.
  const ProgramResult listed = env_.kelvane({"missions", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json rows = json::parse(listed.out, "list");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["mission_id"], mission_id_of(newer.out));
  // Asking to delete files without --confirm leaves the mission waiting for a person, though the
  // program exited with 0.
  EXPECT_EQ(rows[0]["status"], "needs_human_confirmation");
  EXPECT_EQ(rows[1]["mission_id"], mission_id_of(older.out));
  EXPECT_EQ(rows[1]["objective"], "Clarify the mission before execution.");
  // The row keys used in this test are mission_id, status, objective and updated_at. The exact
  // count makes the test fail when a key is added, so a change to the row's shape has to be made
  // here too.
  for (const auto& row : rows) {
    EXPECT_EQ(row.size(), 4u) << row;
    EXPECT_TRUE(row.contains("updated_at")) << row;
  }

  for (const char* command : {"show", "resume", "cancel"}) {
    const ProgramResult unknown = env_.kelvane({"missions", command, "mission-000000000000"});
    EXPECT_EQ(unknown.exit_code, 1) << command;
    EXPECT_TRUE(contains(unknown.err, "No mission with id mission-000000000000.")) << unknown.err;
  }
  // Audit files are named after mission ids, so an argument made of path parts must end in an
  // error and not in the contents of some other file.
  const ProgramResult traversal = env_.kelvane({"missions", "show", "../../etc/passwd"});
  EXPECT_EQ(traversal.exit_code, 1);
  const ProgramResult bad_ws = env_.kelvane({"missions", "list", "--workspace", ws() + "/missing"});
  EXPECT_EQ(bad_ws.exit_code, 1);
  EXPECT_TRUE(contains(bad_ws.err, "Workspace does not exist: ")) << bad_ws.err;
}

// `show` only reads (the journal merged in, nothing written); a lost state
// database is rebuilt from the audit files when the missions are listed.
TEST_F(MissionsCommandsTest, ShowOnlyReadsAndListRebuildsALostIndex) {
  const ProgramResult first =
      env_.desktop({"--workspace", ws(), "--confirm", "--headless-prompt", "Create notes.md with content: hello"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string id = mission_id_of(first.out);
  ASSERT_FALSE(id.empty()) << first.out;
  const fs::path state = env_.workspace() / ".kelvane_artifacts" / "state";
  // Drops the index but leaves the audit files, which are in the missions directory next to it.
  fs::remove_all(state);

  // `show` has to run before `list`: listing rebuilds the index, and the check that the state
  // directory is still absent would then fail.
  const ProgramResult shown = env_.kelvane({"missions", "show", id, "--workspace", ws()});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  // With the index gone, the status comes from the audit file.
  EXPECT_EQ(json::parse(shown.out, "show")["status"], "finished");
  EXPECT_FALSE(fs::exists(state)) << "show never writes";

  const ProgramResult listed = env_.kelvane({"missions", "list", "--workspace", ws()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const Json rows = json::parse(listed.out, "list");
  ASSERT_EQ(rows.size(), 1u) << listed.out;
  EXPECT_EQ(rows[0]["mission_id"], id);
  EXPECT_EQ(rows[0]["status"], "finished");
  // The notice goes to standard error, so standard output stays plain JSON that can be parsed. The
  // count of 1 matches the single mission run above.
  EXPECT_TRUE(contains(listed.err, "was missing or empty; the mission index was rebuilt from 1 audit file(s)."))
      << listed.err;
}

}  // namespace
}  // namespace kelvane::testing
