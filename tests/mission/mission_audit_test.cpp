/*
 * Checks how missions are recorded, resumed and rolled back. A mission is opened with begin,
 * updated with save_progress or save_stop, and kept twice: as an audit file with its journal, and
 * as a row in the state database. The tests compare both copies, then damage, move or delete one
 * of them, or kill a writer halfway, and expect a resume to find one whole save. Finished steps
 * are skipped just as far as the new plan matches the saved one, and edits are undone from the
 * rollback data in the step outputs. A fake clock makes the times exact, and the fixture keeps the
 * last first_run results for comparison.
 */
#include "mission/mission_audit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/process_owner.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "tools/workspace_tools.h"

namespace kelvane::mission {
namespace {

namespace fs = std::filesystem;
using contracts::AgentReview;
using contracts::CompletionState;
using contracts::ExecutionPlan;
using contracts::PlanStep;
using contracts::StepExecutionResult;

// Lists the keys in the order in which the object holds them. Key order is part of what the record
// tests check, so this must not sort.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The audit record as readers see it: the file merged with its journal.
Json read_json(const fs::path& path) { return read_audit_record(path).value(); }

// Derives the texts of a step from its id, so two calls with the same arguments give equal steps.
// The resume tests rely on that when they compare plans and then alter one field.
PlanStep plan_step(const std::string& id, const std::string& skill, Json input_spec = Json::object()) {
  PlanStep step;
  step.id = id;
  step.action = "Do " + id;
  step.skill = skill;
  step.tool = "workspace";
  step.input_spec = std::move(input_spec);
  step.expected_output = "output of " + id;
  step.validation = "check";
  return step;
}

// Each step uses a different skill, and step_1 alone has input values; the resume tests change
// those to see which differences count.
ExecutionPlan three_step_plan() {
  ExecutionPlan plan;
  plan.objective = "Write the notes";
  plan.task_type = "writing";
  plan.steps = {plan_step("step_1", "file-editor", {{"path", "a.md"}, {"mode", "write"}}),
                plan_step("step_2", "workspace-analyst"), plan_step("step_3", "shell-executor")};
  return plan;
}

// The step status and the validation status are set alike. The output says "completed" even for a
// FAILED result, so code that judged a step by its output and not by its status would be caught.
StepExecutionResult result(const std::string& id, CompletionState status, const std::string& skill = "file-editor") {
  StepExecutionResult r;
  r.step_id = id;
  r.skill = skill;
  r.tool = "workspace";
  r.status = status;
  r.validation_status = status;
  r.output = {{"status", "completed"}, {"summary", "did " + id}};
  r.agent_reviews = {"critic: Critic accepted the step output."};
  return r;
}

// Each test starts with an empty workspace and an open store on it. The members are public to the
// tests and are changed by them, results above all, which first_run fills.
class MissionAudit : public ::testing::Test {
 protected:
  MissionAudit() {
    settings.workspace_root = workspace.path();
    store = std::make_unique<MissionAuditStore>(settings, clock);
  }

  // Runs a first mission whose steps 1 and 2 finished and step 3 failed.
  MissionOpening first_run(const ExecutionPlan& plan) {
    MissionOpening opened = store->begin("write the notes", plan);
    // Kept in the fixture so that tests can compare restored data with the outputs that were
    // saved. Two finished steps followed by a failed one give a resume a prefix to skip and a step
    // to repeat.
    results = {result("step_1", CompletionState::FINISHED),
               result("step_2", CompletionState::FINISHED, "workspace-analyst"),
               result("step_3", CompletionState::FAILED, "shell-executor")};
    // Besides the output of step_1, the artifacts hold a "mission_trace" entry that belongs to no
    // step. A resume has to leave that one out.
    store->save_progress(opened.mission_id, opened.audit_log_path, "write the notes", plan, "failed", results,
                         {{"step_1", results[0].output}, {"mission_trace", {{"trace_markdown", "# x"}}}},
                         {"Mission started for objective: Write the notes"}, std::nullopt);
    return opened;
  }

  testing::TempDir workspace;
  // This start time is 2026-01-01T00:00:00.25 UTC. The quarter second makes the tests see whether
  // fractions are written, as ".250000".
  testing::FakeClock clock{1'767'225'600.25};
  contracts::OperatorSettings settings;
  std::unique_ptr<MissionAuditStore> store;
  std::vector<StepExecutionResult> results;
};

TEST_F(MissionAudit, FreshMissionFileAndRow) {
  const ExecutionPlan plan = three_step_plan();
  const MissionOpening opened = store->begin("write the notes", plan);
  EXPECT_EQ(opened.mission_id.rfind("mission-", 0), 0u);
  // Eight characters for "mission-" and twelve for the random part. The file name is built from
  // this id.
  EXPECT_EQ(opened.mission_id.size(), 8u + 12u);
  EXPECT_FALSE(opened.resume_state.has_value());
  const fs::path file = workspace.path() / ".kelvane_artifacts" / "missions" / (opened.mission_id + ".json");
  EXPECT_EQ(fs::path(opened.audit_log_path), file);
  EXPECT_EQ(store->root(), file.parent_path());

  // Reads the raw file and not the merged record, because layout and key order are checked. That
  // works here since begin writes the file whole, with no journal to merge.
  const std::string text = testing::read_file(file);
  EXPECT_NE(text.back(), '\n') << "no newline at the end";
  EXPECT_NE(text.find("\n  \"request\": \"write the notes\""), std::string::npos) << "two-space indent";
  const Json record = Json::parse(text);
  // A fresh record has created_at directly before updated_at. Later saves place it differently, so
  // this order holds for a newly opened mission.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"mission_id", "request", "plan", "status", "created_at",
                                                       "updated_at", "step_results", "artifacts", "mission_trace",
                                                       "resumed_from_step", "owner", "save_sequence"}));
  EXPECT_EQ(record["status"], "running");
  // The owner tells readers which process is running the mission. display_status uses it to find
  // out whether a "running" record still has a living writer.
  EXPECT_EQ(record["owner"]["pid"], static_cast<long long>(::getpid()));
  EXPECT_EQ(record["plan"], plan.to_json());
  EXPECT_EQ(record["step_results"], Json::array());
  EXPECT_EQ(record["artifacts"], Json::object());
  EXPECT_EQ(record["mission_trace"], Json::array());
  EXPECT_TRUE(record["resumed_from_step"].is_null());
  EXPECT_EQ(record["created_at"], "2026-01-01T00:00:00.250000+00:00");
  EXPECT_EQ(record["created_at"], record["updated_at"]);

  // begin must have written the row as well as the file, and the row must point back to that file.
  const auto row = store->state_store().get_mission(opened.mission_id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["status"], "running");
  EXPECT_EQ((*row)["audit_log_path"], opened.audit_log_path);
}

// Follows two missions that edit files, one still running and one finished. The earlier content of
// an edited file is kept as a copy for rollback, and pruning may remove a copy once no unfinished
// mission names it.
TEST_F(MissionAudit, KeptCopiesGoOnceNoUnfinishedMissionNamesThem) {
  const tools::WorkspaceTools ws(settings);
  // Grown past the inline limit, so the rollback data names a kept copy instead of carrying the
  // text. The size check on the audit file below depends on this.
  std::string big;
  while (big.size() <= tools::INLINE_PREVIOUS_CONTENT_BYTES) big += "a line of a large file\n";
  workspace.write("big.txt", big);
  workspace.write("small.txt", "small\n");
  // Makes a real edit on each call and puts its rollback data into a finished result. Calling it
  // twice for one path therefore appends twice, and the second rollback refers to the content
  // after the first edit.
  const auto edit = [&](const std::string& path) {
    StepExecutionResult r = result("step_1", CompletionState::FINISHED);
    r.output["rollback"] = ws.apply_text_edit(path, "append", {.content = "more\n"}).rollback.to_json();
    return r;
  };
  const ExecutionPlan plan = three_step_plan();
  const MissionOpening running = store->begin("edit big", plan);
  store->save_progress(running.mission_id, running.audit_log_path, "edit big", plan, "running", {edit("big.txt")},
                       Json::object(), {}, std::nullopt);
  const MissionOpening done = store->begin("edit small", plan);
  store->save_progress(done.mission_id, done.audit_log_path, "edit small", plan, "finished", {edit("small.txt")},
                       Json::object(), {}, std::nullopt);
  // Copies are named by the SHA-256 of the earlier content, so the test can work out the path from
  // the text it wrote.
  const fs::path big_copy = ws.blob_folder() / crypto::sha256_hex(big);
  const fs::path small_copy = ws.blob_folder() / crypto::sha256_hex("small\n");
  EXPECT_TRUE(fs::exists(small_copy)) << "the end of a mission leaves copies younger than the grace alone";
  // A grace of zero makes age irrelevant, so the mission status alone decides. One copy goes, that
  // of the finished mission.
  EXPECT_EQ(store->prune_edit_blobs(std::chrono::seconds(0)), 1u);
  EXPECT_FALSE(fs::exists(small_copy)) << "a finished mission needs no copy";
  EXPECT_TRUE(fs::exists(big_copy)) << "the running mission may still roll back";
  // The audit stays small: the large earlier content is only named.
  EXPECT_LT(fs::file_size(running.audit_log_path), 16u * 1024u);
  // The second edit of big.txt keeps another copy, of the text that already ends in "more". Once
  // the mission has failed neither copy is needed, so the next prune removes two: the original
  // content and the content after the first append.
  store->save_progress(running.mission_id, running.audit_log_path, "edit big", plan, "failed", {edit("big.txt")},
                       Json::object(), {}, std::nullopt);
  EXPECT_EQ(store->prune_edit_blobs(std::chrono::seconds(0)), 2u);
  EXPECT_FALSE(fs::exists(big_copy));
}

TEST_F(MissionAudit, ProgressSaveKeepsCreatedAtAndWritesItsKeyOrder) {
  const ExecutionPlan plan = three_step_plan();
  const MissionOpening opened = store->begin("طلب بالعربية", plan);
  const std::string created = read_json(opened.audit_log_path)["created_at"];
  // Moves the clock so that updated_at must differ. Without this step a save that overwrote
  // created_at would go unnoticed, since both times would be equal.
  clock.advance(90);
  store->save_progress(opened.mission_id, opened.audit_log_path, "طلب بالعربية", plan, "finished",
                       {result("step_1", CompletionState::FINISHED)}, {{"step_1", "x"}}, {"line"}, "step_1");
  const std::string text = testing::read_file(opened.audit_log_path);
  EXPECT_NE(text.find("طلب بالعربية"), std::string::npos) << "non-ASCII written as itself";
  const Json record = Json::parse(text);
  // A progress save builds the record anew and takes created_at over from the earlier one, so that
  // key comes after resumed_from_step instead of before updated_at. Owner and save sequence stay
  // last.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"mission_id", "request", "plan", "status", "updated_at",
                                                       "step_results", "artifacts", "mission_trace",
                                                       "resumed_from_step", "created_at", "owner", "save_sequence"}));
  EXPECT_EQ(record["created_at"], created);
  EXPECT_NE(record["updated_at"], created);
  EXPECT_EQ(record["resumed_from_step"], "step_1");
  EXPECT_EQ(record["step_results"][0]["step_id"], "step_1");
  const auto row = store->state_store().get_mission(opened.mission_id);
  EXPECT_EQ((*row)["status"], "finished");
  EXPECT_EQ((*row)["step_results"], record["step_results"]);
  // No temporary file is left beside the log.
  std::size_t entries = 0;
  // One entry means the log itself and nothing else: the temporary used for the replacement has
  // been renamed or removed.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store->root())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// "interrupted" is shown, never stored, for a running record whose owner
// process has ended; records of older builds (no owner) show as stored.
TEST_F(MissionAudit, ARunningRecordWhoseOwnerIsGoneShowsAsInterrupted) {
  // Forks a child that ends at once, to get the id of a process that certainly existed and is
  // gone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit leaves without running the exit handlers and destructors that the child inherited from
  // the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  // The child has to be waited for. Until then its id still belongs to a zombie, and a check for a
  // living process could find it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const Json gone = {{"pid", static_cast<long long>(child)}, {"started", "1"}};
  const Json alive = process::current_owner();
  // Same process id as this living process but another start mark. An id alone proves nothing,
  // because the system reuses ids; both parts have to match.
  Json stale_mark = alive;
  stale_mark["started"] = "not-this-process";
  struct Case {
    std::string status;
    Json owner;
    std::string shown;
  } cases[] = {
      {"running", gone, "interrupted"}, {"resuming", gone, "interrupted"},
      {"running", alive, "running"},    {"running", stale_mark, "interrupted"},  // the id was reused by another process
      {"finished", gone, "finished"},   {"running", nullptr, "running"},
  };
  for (const auto& c : cases) {
    Json record = {{"mission_id", "m"}, {"status", c.status}};
    // A null owner stands for a record without the key at all, as opposed to a key that holds
    // null.
    if (!c.owner.is_null()) record["owner"] = c.owner;
    EXPECT_EQ(display_status(record), c.shown) << record;
  }
}

// A run that stops before the orchestrator (a blocked request) on a resumed
// mission keeps what the mission did before and only adds its own lines.
TEST_F(MissionAudit, AStopOnAResumedMissionKeepsItsEarlierRecord) {
  const ExecutionPlan plan = three_step_plan();
  const MissionOpening first = first_run(plan);
  ExecutionPlan other = plan;
  // The new plan is cut to one step, so it differs from the stored one. That makes it visible
  // which plan the stop leaves in the record.
  other.steps.resize(1);
  const MissionOpening resumed = store->begin("write the notes", other, first.mission_id);
  ASSERT_TRUE(resumed.resume_state.has_value());
  // save_stop gets the whole opening, because its resume state decides whether earlier data is
  // kept. No step results are passed in.
  store->save_stop(resumed, "write the notes", other, "needs_human_confirmation",
                   {{"mission_audit", {{"mission_id", first.mission_id}}}}, {"Execution blocked."});
  const Json record = read_json(first.audit_log_path);
  EXPECT_EQ(record["status"], "needs_human_confirmation");
  // The three results come from the first run, although the stopped run had a one-step plan and no
  // results of its own.
  EXPECT_EQ(record["step_results"].size(), 3u);
  EXPECT_EQ(record["artifacts"]["step_1"], results[0].output);
  EXPECT_TRUE(record["artifacts"].contains("mission_audit"));
  // The new line is added after the old trace. Replacing the trace would lose the history of the
  // first run.
  EXPECT_EQ(record["mission_trace"],
            Json::array({"Mission started for objective: Write the notes", "Execution blocked."}));
  EXPECT_EQ(record["plan"], plan.to_json()) << "the stored plan stays what a later resume compares against";
  // A later resume still skips the finished prefix.
  const auto state = store->load_resume_state(first.mission_id);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(resumable_step_ids(plan, state, state->completed_steps), (std::set<std::string>{"step_1", "step_2"}));

  // A fresh mission's stop holds just its own lines.
  const MissionOpening fresh = store->begin("write the notes", plan);
  store->save_stop(fresh, "write the notes", plan, "failed", Json::object(), {"Blocked."});
  EXPECT_EQ(read_json(fresh.audit_log_path)["mission_trace"], Json::array({"Blocked."}));
  EXPECT_EQ(read_json(fresh.audit_log_path)["step_results"], Json::array());
}

TEST_F(MissionAudit, DamagedLogIsReplacedWholeKeepingTheRowsCreationTime) {
  const ExecutionPlan plan = three_step_plan();
  const MissionOpening opened = store->begin("r", plan);
  const std::string created = read_json(opened.audit_log_path)["created_at"];
  // Cuts the log in the middle of a string, so it can't be parsed and its creation time is lost.
  // The temporary stream closes at the end of the statement, so the damage is on disk before the
  // save.
  std::ofstream(opened.audit_log_path, std::ios::trunc) << "{\"mission_id\": \"half";
  clock.advance(5);
  store->save_progress(opened.mission_id, opened.audit_log_path, "r", plan, "failed", {}, Json::object(), {},
                       std::nullopt);
  // The creation time must have come from the state row. With the clock 5 s further on, a newly
  // made one would differ.
  EXPECT_EQ(read_json(opened.audit_log_path)["created_at"], created);
}

TEST_F(MissionAudit, ResumeSkipsTheUnchangedFinishedPrefix) {
  const ExecutionPlan plan = three_step_plan();
  const MissionOpening first = first_run(plan);
  clock.advance(60);
  const MissionOpening resumed = store->begin("write the notes again", plan, first.mission_id);
  ASSERT_TRUE(resumed.resume_state.has_value());
  EXPECT_EQ(resumed.mission_id, first.mission_id);
  EXPECT_EQ(resumed.audit_log_path, first.audit_log_path);
  const MissionResumeState& state = *resumed.resume_state;
  ASSERT_EQ(state.completed_steps.size(), 2u);
  // Names the last completed step, not the one to run next: steps 1 and 2 finished, so it is
  // step_2 while step_3 gets repeated.
  EXPECT_EQ(state.resumed_from_step, "step_2");
  EXPECT_EQ(state.saved_plan, plan.to_json());
  EXPECT_EQ(resumable_step_ids(plan, state, state.completed_steps), (std::set<std::string>{"step_1", "step_2"}));
  // The saved artifacts also held "mission_trace", which is dropped here. Outputs of finished
  // steps are all that a new run takes over.
  EXPECT_EQ(resume_artifacts(state), Json({{"step_1", results[0].output}}));

  // The resume rewrote the record it started from (the state row): same keys
  // and order, new request, plan, status and time.
  const Json record = read_json(first.audit_log_path);
  // These keys follow the layout of the state row, with audit_log_path in second place, and
  // therefore differ from both orders above. Save sequence and owner come at the end.
  EXPECT_EQ(keys_of(record),
            (std::vector<std::string>{"mission_id", "audit_log_path", "request", "plan", "status", "step_results",
                                      "artifacts", "mission_trace", "resumed_from_step", "created_at", "updated_at",
                                      "save_sequence", "owner"}));
  EXPECT_EQ(record["status"], "resuming");
  EXPECT_EQ(record["request"], "write the notes again");
  EXPECT_EQ(record["step_results"].size(), 3u) << "cut only by the first progress save of the run";
  // One minute after the start, the time of the resume. The row has to show the new status as
  // well, or the two copies would disagree.
  EXPECT_EQ(record["updated_at"], "2026-01-01T00:01:00.250000+00:00");
  EXPECT_EQ((*store->state_store().get_mission(first.mission_id))["status"], "resuming");
}

// A step may be skipped if it finished, was not rolled back, and equals the saved step, and if the
// same holds for the steps before it. The cases below change one thing at a time in a copy of the
// saved plan.
TEST_F(MissionAudit, ChangedStepsOrARolledBackStepSkipNothing) {
  const ExecutionPlan plan = three_step_plan();
  const MissionOpening first = first_run(plan);
  const auto state = store->load_resume_state(first.mission_id);
  ASSERT_TRUE(state.has_value());

  ExecutionPlan changed_action = plan;
  changed_action.steps[0].action = "Do something else";
  ExecutionPlan changed_value = plan;
  changed_value.steps[0].input_spec["mode"] = "append";
  ExecutionPlan reordered_keys = plan;
  // The same two pairs in the other order. The comparison takes key order into account, so this
  // counts as a change and nothing is skipped.
  reordered_keys.steps[0].input_spec = {{"mode", "write"}, {"path", "a.md"}};
  ExecutionPlan changed_step_2 = plan;
  changed_step_2.steps[1].skill = "repo-analyst";
  ExecutionPlan no_tool = plan;
  // Removes the tool, which is not the same as the saved "workspace". An absent value must not be
  // read as "matches anything".
  no_tool.steps[0].tool.reset();
  // Each case holds a label, the plan to resume with, and the step ids that may be skipped. A
  // change in step_1 empties the set although step_2 is unchanged, because the prefix ends at the
  // first difference; a change in step_2 still leaves step_1.
  const std::vector<std::pair<const char*, std::pair<ExecutionPlan, std::set<std::string>>>> cases = {
      {"unchanged", {plan, {"step_1", "step_2"}}},
      {"changed action", {changed_action, {}}},
      {"changed input value", {changed_value, {}}},
      {"input keys in another order", {reordered_keys, {}}},
      {"absent tool", {no_tool, {}}},
      {"later step changed", {changed_step_2, {"step_1"}}},
  };
  for (const auto& [name, c] : cases) {
    EXPECT_EQ(resumable_step_ids(c.first, state, state->completed_steps), c.second) << name;
  }

  // A rolled-back step 1 is never resumable, even in an unchanged plan.
  std::vector<StepExecutionResult> rolled = results;
  // The step keeps its FINISHED status; the flag alone has to rule it out, since its edit is no
  // longer in the workspace.
  rolled[0].rolled_back = true;
  store->save_progress(first.mission_id, first.audit_log_path, "write the notes", plan, "failed", rolled,
                       Json::object(), {}, std::nullopt);
  const auto after_rollback = store->load_resume_state(first.mission_id);
  // One completed step remains, step_2. It can't be skipped in the plan, because the prefix would
  // have to begin with step_1. Without a resume state there is no prefix to check, and the last
  // expectation accepts step_2 by itself.
  EXPECT_EQ(after_rollback->completed_steps.size(), 1u);
  EXPECT_TRUE(resumable_step_ids(plan, after_rollback, after_rollback->completed_steps).empty());
  // Without a resume state only finished, kept results count.
  EXPECT_EQ(resumable_step_ids(plan, std::nullopt, rolled), (std::set<std::string>{"step_2"}));
}

TEST_F(MissionAudit, ResumesFromTheFileAloneWhenTheRowIsGone) {
  const ExecutionPlan plan = three_step_plan();
  const MissionOpening first = first_run(plan);
  // Another workspace holds only the audit file (its state database has no row).
  testing::TempDir other;
  contracts::OperatorSettings other_settings;
  other_settings.workspace_root = other.path();
  MissionAuditStore other_store(other_settings, clock);
  const fs::path copied = other_store.root() / (first.mission_id + ".json");
  // Copies the audit file and nothing else. The first run ended as "failed", a status that writes
  // the file whole, so the copy holds the final save.
  fs::copy_file(first.audit_log_path, copied);

  const MissionOpening resumed = other_store.begin("again", plan, first.mission_id);
  ASSERT_TRUE(resumed.resume_state.has_value());
  // The path belongs to the store that resumed, not to the workspace where the mission began.
  EXPECT_EQ(resumed.audit_log_path, copied.string());
  EXPECT_EQ(resumed.resume_state->completed_steps.size(), 2u);
  const Json record = read_json(copied);
  const std::vector<std::string> keys = keys_of(record);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[keys.size() - 3], "created_at") << "a resume keeps the file's own key order";
  EXPECT_EQ(keys[keys.size() - 2], "owner");
  EXPECT_EQ(keys.back(), "save_sequence");
  EXPECT_EQ(record["status"], "resuming");
  // The resume has to create the missing row, and that row must name the copied file.
  EXPECT_EQ((*other_store.state_store().get_mission(first.mission_id))["audit_log_path"], copied.string());
}

TEST_F(MissionAudit, UnknownOrUnsafeResumeIdsOpenAFreshMission) {
  const ExecutionPlan plan = three_step_plan();
  // A real record that a path in the id could reach: two levels up from the missions folder is the
  // workspace root, so "../../outside" would lead to this file. The test thus fails if the id is
  // joined to the folder unchecked.
  workspace.write("outside.json", R"({"mission_id": "x", "step_results": []})");
  for (const std::string id : {"mission-000000000000", "../../outside", "/etc/passwd", ""}) {
    const MissionOpening opened = store->begin("r", plan, id);
    EXPECT_FALSE(opened.resume_state.has_value()) << id;
    // The given id must not be reused for the new mission. begin makes its own id and writes its
    // file, so a wrong resume id starts a new mission and raises no error.
    EXPECT_NE(opened.mission_id, id) << id;
    EXPECT_TRUE(fs::exists(opened.audit_log_path)) << id;
  }
  // An unknown id gives an empty result here and not an exception; a record that exists but can't
  // be read does throw, as the next test shows.
  EXPECT_FALSE(store->load_resume_state("mission-unknown").has_value());
}

TEST_F(MissionAudit, UnreadableRecordsNameTheirFile) {
  // Placed in the store's own folder under a fitting name, so the lookup finds it and fails while
  // parsing.
  const fs::path bad = store->root() / "mission-badjson00000.json";
  std::ofstream(bad) << "not json {";
  try {
    store->load_resume_state("mission-badjson00000");
    FAIL() << "expected an error";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
  }
  const fs::path missing_field = store->root() / "mission-nostatus0000.json";
  // Parses as JSON, but the step result lacks its status. begin has to refuse it, and the message
  // must give both the file and the field so that a user can find the damage.
  std::ofstream(missing_field) << R"({"mission_id": "mission-nostatus0000", "step_results": [{"step_id": "step_1"}]})";
  try {
    store->begin("r", three_step_plan(), "mission-nostatus0000");
    FAIL() << "expected an error";
  } catch (const InvalidArgument& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(missing_field.string()), std::string::npos) << message;
    EXPECT_NE(message.find("status"), std::string::npos) << message;
  }
}

// Derives from saved step results what a resumed run needs in memory: the latest output per skill,
// and the list of edits that can be undone.
TEST_F(MissionAudit, PriorResultsAndRollbackStackFromResults) {
  std::vector<StepExecutionResult> steps = {result("step_1", CompletionState::FINISHED, "file-editor"),
                                            result("step_2", CompletionState::FINISHED, "workspace-analyst"),
                                            result("step_3", CompletionState::FINISHED, "file-editor"),
                                            result("step_4", CompletionState::FAILED, "shell-executor")};
  steps[0].output["rollback"] = {{"path", "a.md"}, {"existed_before", false}, {"previous_content", ""}};
  steps[2].output["rollback"] = {{"path", "b.md"}, {"existed_before", true}, {"previous_content", "old"}};
  steps[2].output["summary"] = "later edit";
  const Json prior = prior_results_from_steps(steps);
  // The failed shell-executor step leaves no entry. file-editor appears once and in first place,
  // while its value comes from step_3, the later of its two results.
  EXPECT_EQ(keys_of(prior), (std::vector<std::string>{"file-editor", "workspace-analyst"}));
  EXPECT_EQ(prior["file-editor"]["summary"], "later edit");

  // Entries stand in step order, oldest first, and steps without rollback data are left out.
  // rollback_stack walks this list from the end.
  const auto stack = rebuild_rollback_stack(steps);
  ASSERT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack[0].step_id, "step_1");
  EXPECT_EQ(stack[1].data["previous_content"], "old");
  // Rollback data counts for the file-editor skill alone, and then only as an object. The first
  // call has good data with another skill, the second the right skill with plain text; both give
  // nothing.
  EXPECT_FALSE(capture_rollback("s", "shell-executor", steps[0].output).has_value());
  EXPECT_FALSE(capture_rollback("s", "file-editor", {{"rollback", "text"}}).has_value());
}

TEST_F(MissionAudit, MissionRollbackUndoesNewestFirstAndMarksResults) {
  const ExecutionPlan plan = three_step_plan();
  const MissionOpening opened = store->begin("r", plan);
  workspace.write("notes/new.md", "created by step 1");
  workspace.write("kept.md", "edited by step 2");
  std::vector<StepExecutionResult> steps = {result("step_1", CompletionState::FINISHED),
                                            result("step_2", CompletionState::FINISHED)};
  // Two kinds of undo in one mission: step_1 created a file, so undoing it means deletion, and
  // step_2 changed an existing one, so its old text is written back. The leading "./" of the
  // second path must not appear in the note.
  steps[0].output["rollback"] = {{"path", "notes/new.md"}, {"existed_before", false}, {"previous_content", ""}};
  steps[1].output["rollback"] = {{"path", "./kept.md"}, {"existed_before", true}, {"previous_content", "original"}};
  skills::SkillExecutionContext context;
  context.settings = settings;

  // steps is passed twice in effect: once as the source of the stack and once to be marked. Each
  // undone step gets its flag and its own note there.
  const std::vector<std::string> notes = rollback_stack(rebuild_rollback_stack(steps), context, steps);
  EXPECT_EQ(notes, (std::vector<std::string>{"Rollback executed for step_2 -> `kept.md`.",
                                             "Rollback executed for step_1 -> deleted `notes/new.md`."}));
  EXPECT_FALSE(fs::exists(workspace.path() / "notes/new.md"));
  EXPECT_TRUE(fs::is_directory(workspace.path() / "notes")) << "folders the edit made stay";
  EXPECT_EQ(testing::read_file(workspace.path() / "kept.md"), "original");
  EXPECT_TRUE(steps[0].rolled_back);
  // notes runs newest first, so notes[1] belongs to step_1. The result must hold that note alone
  // and not the whole list.
  EXPECT_EQ(steps[0].rollback_notes, std::vector<std::string>{notes[1]});

  // The marks are kept in memory until this save. A resume after it sees the steps as rolled back
  // and will run them again.
  store->save_progress(opened.mission_id, opened.audit_log_path, "r", plan, "failed", steps, Json::object(), notes,
                       std::nullopt);
  const Json saved = read_json(opened.audit_log_path);
  EXPECT_TRUE(saved["step_results"][1]["rolled_back"].get<bool>());
  EXPECT_EQ(saved["step_results"][1]["rollback_notes"][0], notes[0]);
}

TEST_F(MissionAudit, StepOutputRollbackNotesAndConfinement) {
  skills::SkillExecutionContext context;
  context.settings = settings;
  workspace.write("draft.md", "new text");
  // Works on a single step output, without a mission or a step id, so the note is worded
  // differently from those of rollback_stack.
  auto [reverted, notes] = rollback_step_output(
      {{"rollback", {{"path", "draft.md"}, {"existed_before", true}, {"previous_content", "old text"}}}}, context);
  EXPECT_TRUE(reverted);
  EXPECT_EQ(notes, std::vector<std::string>{"Reverted `draft.md`."});
  EXPECT_EQ(testing::read_file(workspace.path() / "draft.md"), "old text");

  auto [deleted, deleted_notes] =
      rollback_step_output({{"rollback", {{"path", "draft.md"}, {"existed_before", false}}}}, context);
  EXPECT_TRUE(deleted);
  EXPECT_EQ(deleted_notes, std::vector<std::string>{"Deleted newly created file `draft.md` during rollback."});
  EXPECT_FALSE(fs::exists(workspace.path() / "draft.md"));

  // No rollback data, or an output that isn't an object, is normal for steps without edits. It
  // gives false and no exception.
  EXPECT_EQ(rollback_step_output({{"summary", "no edit"}}, context).first, false);
  EXPECT_EQ(rollback_step_output("text", context).first, false);

  testing::TempDir outside;
  // Lies outside the workspace. The entries below say that the file did not exist before, so a
  // rollback that followed one of the paths would delete it.
  const fs::path victim = outside.write("victim.txt", "keep me");
  fs::create_symlink(outside.path(), workspace.path() / "link");
  // Three ways out of the workspace: a parent folder, an absolute path, and a symlink inside the
  // workspace that points outside. The last one looks harmless as text and is caught only when
  // links are resolved.
  for (const std::string& path : std::vector<std::string>{"../victim.txt", victim.string(), "link/victim.txt"}) {
    EXPECT_THROW(rollback_step_output({{"rollback", {{"path", path}, {"existed_before", false}}}}, context),
                 PermissionError)
        << path;
  }
  EXPECT_EQ(testing::read_file(victim), "keep me");
}

// Critique is stored under the step and under the skill, so a later attempt can look it up either
// way. At most six lines are kept per entry.
TEST_F(MissionAudit, CritiqueMemoryRememberAndRestore) {
  const std::string mission = "mission-0a1b2c3d4e5f";
  Json memory = Json::object();
  AgentReview first{"critic", CompletionState::FINISHED, {"one"}, 0.9};
  // Seven comments, one more than is kept: "g" has to be dropped. Nothing of the first review
  // remains either, since the second one replaces it.
  AgentReview second{"critic", CompletionState::PARTIALLY_FINISHED, {"a", "b", "c", "d", "e", "f", "g"}, std::nullopt};
  remember_critique(store->state_store(), mission, memory, "step_1", "file-editor", first);
  remember_critique(store->state_store(), mission, memory, "step_1", "file-editor", second);
  const Json six = {"critic: a", "critic: b", "critic: c", "critic: d", "critic: e", "critic: f"};
  EXPECT_EQ(memory["step_1"], six);
  EXPECT_EQ(memory["file-editor"], six);
  // In the database there is one entry, with step and skill joined by "::", while the in-memory
  // object has two separate keys.
  EXPECT_EQ(store->state_store().load_critique_memory(mission), Json({{"step_1::file-editor", six}}));

  std::vector<StepExecutionResult> steps = {result("step_2", CompletionState::FINISHED, "shell-executor")};
  // Again seven lines for a limit of six, this time taken from a step result. They have to pass
  // through the same cut.
  steps[0].agent_reviews = {"critic: 1", "critic: 2", "critic: 3", "critic: 4", "critic: 5", "critic: 6", "critic: 7"};
  const Json restored = restore_critique_memory(store->state_store(), mission, steps);
  // Restoring joins two sources: entries stored in the database keep their joined key, and reviews
  // from the step results are added under the step and the skill.
  EXPECT_EQ(keys_of(restored), (std::vector<std::string>{"step_1::file-editor", "step_2", "shell-executor"}));
  EXPECT_EQ(restored["step_2"].size(), 6u);
  EXPECT_EQ(review_lines({first, second}).front(), "critic: one");
}

// A save is two writes (journal record or whole file, then the state row).
// A process killed between any two of them leaves a record that is one
// whole save, and a save that reached the journal or the file wins over the
// older row: resuming never repeats a step whose outcome was recorded.
TEST_F(MissionAudit, AKillBetweenTheWritesOfASaveNeverLetsTheOlderRecordWin) {
  // One plan serves all cases, because the point at which the writer dies is what varies.
  const ExecutionPlan plan = three_step_plan();
  struct Case {
    std::string status;      // of the save that is cut short
    std::string point;       // the write after which the process dies
    std::size_t kept_steps;  // completed steps a resume finds
  };
  // A "running" save goes to the journal and a "failed" one to the file, hence the different first
  // points. Dying after the first write or after the row must both leave two completed steps, as
  // the new save then counts as made.
  const std::vector<Case> cases = {
      {"running", "journal", 2}, {"running", "row", 2},   {"failed", "file", 2},
      {"failed", "row", 2},      {"running", "never", 1},  // a kill before the first write keeps the earlier save
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " after " + c.point);
    // Every case opens a mission of its own, so a journal or row left by one case can't influence
    // the next.
    const MissionOpening opened = store->begin("r", plan);
    const std::vector<StepExecutionResult> one = {result("step_1", CompletionState::FINISHED)};
    const std::vector<StepExecutionResult> two = {result("step_1", CompletionState::FINISHED),
                                                  result("step_2", CompletionState::FINISHED, "workspace-analyst")};
    // The earlier, complete save with one step. A reader must find either this one or the two-step
    // save, not a mixture.
    store->save_progress(opened.mission_id, opened.audit_log_path, "r", plan, "running", one, Json::object(), {"one"},
                         "step_1");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child opens its own store, because an SQLite connection must not be used across a
      // fork.
      MissionAuditStore dying(settings);
      // The hook is called with the name of a write once that write is done. Leaving through _exit
      // at that moment runs no destructors, so nothing gets completed on the way out.
      dying.set_save_hook([&](std::string_view point) {
        if (point == c.point) ::_exit(9);
      });
      if (c.point == "never") ::_exit(9);
      dying.save_progress(opened.mission_id, opened.audit_log_path, "r", plan, c.status, two, Json::object(),
                          {"one", "two"}, "step_2");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 9 proves that the child died at the chosen point. A save that passed without
    // reaching it ends with 0, and the checks below would then mean nothing.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;

    // A new store, so the result comes from what is on disk and not from anything the fixture's
    // store still holds.
    MissionAuditStore reader(settings, clock);
    const auto state = reader.load_resume_state(opened.mission_id);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->completed_steps.size(), c.kept_steps);
    // The saves were given as many trace lines as finished steps, one or two. Different counts
    // would mean that the trace came from one save and the results from the other.
    EXPECT_EQ(state->mission_trace.size(), c.kept_steps) << "trace and results come from one save";
    // Reads the record by the path meant for display as well, so what is shown agrees with what a
    // resume would use.
    const Json shown = read_mission_record(&reader.state_store(), reader.root(), opened.mission_id)->record;
    EXPECT_EQ(shown["step_results"].size(), c.kept_steps);
    // With two steps kept, the status is that of the interrupted save; otherwise it is "running"
    // from the earlier one.
    EXPECT_EQ(shown["status"], c.kept_steps == 2 ? c.status : "running");
  }
}

// A workspace moved (or copied) with its state database resumes in place:
// the stored absolute path of the old place is never written again.
TEST_F(MissionAudit, AMovedOrCopiedWorkspaceResumesInPlace) {
  const ExecutionPlan plan = three_step_plan();
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copied" : "moved");
    // Both roots lie in one temporary directory, so the rename stays within a file system and the
    // clean-up covers both places.
    testing::TempDir place;
    const fs::path old_root = place.path() / "ws";
    const fs::path new_root = place.path() / "wsnew";
    std::string mission_id;
    std::string old_text;
    {
      contracts::OperatorSettings old_settings;
      old_settings.workspace_root = old_root;
      // Lives in an inner block, so its database connection is closed before the folder is renamed
      // or copied.
      MissionAuditStore old_store(old_settings, clock);
      const MissionOpening opened = old_store.begin("r", plan);
      old_store.save_progress(opened.mission_id, opened.audit_log_path, "r", plan, "failed",
                              {result("step_1", CompletionState::FINISHED)}, Json::object(), {"one"}, "step_1");
      mission_id = opened.mission_id;
    }
    const fs::path old_file = old_root / ".kelvane_artifacts" / "missions" / (mission_id + ".json");
    if (copy) {
      fs::copy(old_root, new_root, fs::copy_options::recursive);
      // Taken after the copy and before the resume, to show later that work in the new place did
      // not write to the old file.
      old_text = testing::read_file(old_file);
    } else {
      fs::rename(old_root, new_root);
    }
    contracts::OperatorSettings new_settings;
    new_settings.workspace_root = new_root;
    MissionAuditStore moved(new_settings, clock);
    // The row that came along still names the old path. begin has to work out the path from its
    // own root, and this save goes through resumed.audit_log_path, so a stale value would reach
    // the old folder.
    const MissionOpening resumed = moved.begin("r", plan, mission_id);
    ASSERT_TRUE(resumed.resume_state.has_value());
    const fs::path new_file = new_root / ".kelvane_artifacts" / "missions" / (mission_id + ".json");
    EXPECT_EQ(resumed.audit_log_path, new_file.string());
    EXPECT_EQ(resumed.resume_state->completed_steps.size(), 1u);
    moved.save_progress(resumed.mission_id, resumed.audit_log_path, "r", plan, "finished", {}, Json::object(), {},
                        std::nullopt);
    EXPECT_EQ(read_json(new_file)["status"], "finished");
    // The row must be corrected too; otherwise the next resume would meet the old path again.
    EXPECT_EQ((*moved.state_store().get_mission(mission_id))["audit_log_path"], new_file.string());
    if (copy) {
      EXPECT_EQ(testing::read_file(old_file), old_text) << "the original is left alone";
    } else {
      EXPECT_FALSE(fs::exists(old_root)) << "nothing is recreated at the old place";
    }
  }
}

// A lost state database (deleted, or left empty) is rebuilt from the audit
// files beside it, with a warning; nothing is rebuilt when nothing was lost.
TEST_F(MissionAudit, ALostStateDatabaseIsRebuiltFromTheAuditFiles) {
  const ExecutionPlan plan = three_step_plan();
  const MissionOpening first = first_run(plan);
  // The database is intact at this point, so there is nothing to rebuild and the count is 0.
  EXPECT_EQ(rebuild_lost_mission_index(settings), 0u);
  // Closes the connection before the database files are removed. The loop then opens its own
  // stores.
  store.reset();
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "empty" : "missing");
    // The write-ahead log and the shared-memory file belong to the database and have to go with
    // it, or remains of the old one would lie beside the new.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(settings.state_db_path().string() + suffix);
    // Creates a file of zero bytes. It exists, so a check for a missing file alone would not
    // notice that the database was lost.
    if (empty) std::ofstream(settings.state_db_path()).flush();
    ::testing::internal::CaptureStderr();
    // The rebuild and its warning happen while the store is constructed, which is why stderr is
    // captured around this line.
    MissionAuditStore rebuilt(settings, clock);
    const std::string warned = ::testing::internal::GetCapturedStderr();
    // One audit file stands for the one mission of first_run. The warning also has to say what
    // can't be recovered from audit files, namely approvals and accounts.
    EXPECT_NE(warned.find("warning: The state database " + settings.state_db_path().string() +
                          " was missing or empty; the mission index was rebuilt from 1 audit file(s). Approvals and "
                          "accounts of the lost database are gone."),
              std::string::npos)
        << warned;
    const auto row = rebuilt.state_store().get_mission(first.mission_id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)["status"], "failed");
    EXPECT_EQ(rebuilt.state_store().list_missions().size(), 1u);
    const auto state = rebuilt.load_resume_state(first.mission_id);
    ASSERT_TRUE(state.has_value());
    // The rebuilt index is good enough to resume from: both finished steps of the first run are
    // found again.
    EXPECT_EQ(state->completed_steps.size(), 2u);
  }
}

// Temporaries of writers that died are removed when the process first opens
// a store on a workspace; those of a live writer and other files stay. Later
// opens (one per agent message) do not list the folders again.
TEST_F(MissionAudit, TemporariesOfDeadWritersAreRemovedOnOpen) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Builds the name that a writer gives its temporary: a dot, the target name, a marker, the
  // process id and a suffix. The id in the name is what lets a later process decide whether the
  // writer still lives.
  const auto dead_temporary = [&](const std::string& name) {
    return "." + name + ".kelvane-tmp-" + std::to_string(child) + "-0123456789ab";
  };
  // The same form with the id of this running process. It must survive, because its writer could
  // still rename it into place.
  const std::string live = ".mission-y.json.kelvane-tmp-" + std::to_string(::getpid()) + "-0123456789ab";
  // The sweep runs at the first open of a workspace in a process. The fixture has already opened
  // its own, so a folder that no store has seen is needed.
  testing::TempDir fresh;
  contracts::OperatorSettings fresh_settings = settings;
  fresh_settings.workspace_root = fresh.path();
  const fs::path missions = fresh_settings.artifact_root() / "missions";
  fs::create_directories(missions);
  for (const std::string& name : {dead_temporary("mission-x.json"), live, std::string("mission-z.json")}) {
    std::ofstream(missions / name) << "{";
  }
  // Temporaries also arise beside ordinary workspace files, so the workspace root has to be swept
  // and not just the missions folder.
  std::ofstream(fresh.path() / dead_temporary("notes.txt")) << "half";
  // Makes sure that the names built here are recognised as temporaries. If the naming changed, the
  // test would stop here with a clear cause.
  ASSERT_TRUE(temporary_writer_pid(dead_temporary("mission-x.json")).has_value());
  {
    MissionAuditStore opened(fresh_settings, clock);
    EXPECT_FALSE(fs::exists(missions / dead_temporary("mission-x.json")));
    EXPECT_TRUE(fs::exists(missions / live));
    EXPECT_TRUE(fs::exists(missions / "mission-z.json"));
    EXPECT_FALSE(fs::exists(fresh.path() / dead_temporary("notes.txt")));
  }
  // Left after the first open, with a dead writer like the one that was removed. That it survives
  // the second open shows that the folders were not searched again.
  std::ofstream(missions / dead_temporary("mission-w.json")) << "{";
  MissionAuditStore again(fresh_settings, clock);
  EXPECT_TRUE(fs::exists(missions / dead_temporary("mission-w.json"))) << "swept once per process";
}

}  // namespace
}  // namespace kelvane::mission
