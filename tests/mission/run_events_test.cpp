/*
 * Drives the run event writer and the journal follower against real files and checks what ends up
 * on disk or comes back to a reader. The event tests bracket each save with save_started and
 * after_save, place step starts before, between or after them, then read the journal back to
 * compare order and data. The follower tests append records directly and ask for what comes after
 * a given sequence number, with a callback saying whether the mission still runs. Sequence numbers
 * link the two sides: an append returns one, and a reader continues from the last one it was
 * given.
 */
#include "mission/run_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mission/journal_follower.h"
#include "support/test_env.h"

namespace kelvane::mission {
namespace {

namespace fs = std::filesystem;
using contracts::CompletionState;
using contracts::ExecutionPlan;
using contracts::PlanStep;
using contracts::StepExecutionResult;

// Step order matters to the callers: the first test expects step_2 at index 1 of the plan record
// and step_3, which never gets a result, in the skipped list.
ExecutionPlan three_step_plan() {
  ExecutionPlan plan;
  plan.objective = "Check the tree";
  for (const char* id : {"step_1", "step_2", "step_3"}) {
    PlanStep step;
    step.id = id;
    step.action = std::string("do ") + id;
    step.skill = "shell-executor";
    plan.steps.push_back(step);
  }
  return plan;
}

StepExecutionResult result_of(const std::string& id, CompletionState status, Json output = nullptr) {
  StepExecutionResult result;
  result.step_id = id;
  result.status = status;
  result.output = std::move(output);
  return result;
}

// Flattens each record to "kind:step", or to the bare kind when the record has no step, so one
// vector comparison checks both the order and the absence of extra records.
std::vector<std::string> kinds_and_steps(const fs::path& journal) {
  std::vector<std::string> out;
  for (const auto& record : read_journal(journal))
    out.push_back(record.kind + (record.step.empty() ? "" : ":" + record.step));
  return out;
}

TEST(RunEvents, FollowTheSavesTheyDescribeInOrder) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "mission-1.journal";
  const ExecutionPlan plan = three_step_plan();
  RunEvents events(path);
  std::vector<StepExecutionResult> results;
  // Keyed by step id. It is passed only from the save that carries step_2's waiting result, and
  // its approval_id is expected in the step_approval record.
  const Json pending = {{"step_2", {{"approval_id", "approval-9"}}}};

  events.save_started();  // the run's first save, still in flight
  events.step_started("step_1", 1);
  EXPECT_TRUE(read_journal(path).empty()) << "a start waits behind the save in flight";
  // The plan record must come out ahead of the start held since before this save, hence run_plan
  // and then step_started:step_1.
  events.after_save(true, plan, "running", results, Json::object(), false);
  results.push_back(result_of("step_1", CompletionState::FINISHED, Json{{"stdout", "one\ntwo\n"}, {"stderr", "warn"}}));
  events.save_started();
  events.step_started("step_2", 1);  // asked for while step_1's save is in flight
  // The whole result list is passed each time, not just the new entry. step_1's outcome must be
  // written before step_2's held start, although that start was requested first.
  events.after_save(true, plan, "running", results, Json::object(), false);
  events.step_started("step_2", 2);  // no save in flight: written at once
  results.push_back(result_of("step_2", CompletionState::NEEDS_HUMAN_CONFIRMATION));
  events.save_started();
  events.after_save(true, plan, "running", results, pending, false);
  events.save_started();
  // The results and pending approvals are the same as in the previous save; only the status
  // differs. The expected list therefore gains just run_end, with no second step_finished or
  // step_approval.
  events.after_save(true, plan, "needs_human_confirmation", results, pending, false);

  EXPECT_EQ(
      kinds_and_steps(path),
      (std::vector<std::string>{"run_plan", "step_started:step_1", "step_finished:step_1", "step_started:step_2",
                                "step_started:step_2", "step_finished:step_2", "step_approval:step_2", "run_end"}));
  const auto records = read_journal(path);
  EXPECT_EQ(records[0].data["steps"].size(), 3u);
  EXPECT_EQ(records[0].data["steps"][1]["id"], "step_2");
  EXPECT_EQ(records[2].data["state"], "done");
  // stdout lines come first, then stderr; the newline that ends "two" adds no empty line.
  EXPECT_EQ(records[2].data["output_tail"], Json::array({"one", "two", "warn"}));
  EXPECT_EQ(records[4].data["attempt"], 2);
  EXPECT_EQ(records[5].data["state"], "waiting");
  EXPECT_EQ(records[6].data["approval_id"], "approval-9");
  EXPECT_EQ(records[7].data["status"], "needs_human_confirmation");
  // step_2 is waiting but has a result, so only step_3 counts as skipped.
  EXPECT_EQ(records[7].data["skipped"], Json::array({"step_3"}));
  EXPECT_EQ(events.dropped(), 0u);
}

TEST(RunEvents, AResumedRunShowsEarlierStepsAndAFailedSaveShowsNoOutcome) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "mission-2.journal";
  const ExecutionPlan plan = three_step_plan();
  RunEvents events(path);
  // step_1's result is already there at the first save, which is what gets its record marked as
  // earlier.
  std::vector<StepExecutionResult> results{result_of("step_1", CompletionState::FINISHED)};
  events.save_started();
  events.after_save(true, plan, "resuming", results, Json::object(), false);
  results.push_back(result_of("step_2", CompletionState::FAILED));
  events.save_started();
  events.step_started("step_3", 1);
  events.after_save(false, plan, "running", results, Json::object(), false);  // this save failed
  const auto records = read_journal(path);
  // The three are the plan, step_1's finish and step_3's start. step_2's failure is absent because
  // the save carrying it did not succeed. The assertion stops the test before the indexing below
  // can run past the end.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].kind, kEventStepFinished);
  EXPECT_EQ(records[1].data["earlier"], true);
  EXPECT_EQ(records[2].kind, kEventStepStarted) << "what waited behind a failed save is still written";
}

TEST(RunEvents, AJournalThatCannotBeWrittenDropsEventsWithoutThrowing) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "mission-3.journal");  // a folder where the file should be
  RunEvents events(dir.path() / "mission-3.journal");
  const ExecutionPlan plan = three_step_plan();
  EXPECT_NO_THROW(events.step_started("step_1", 1));
  events.save_started();
  EXPECT_NO_THROW(events.after_save(true, plan, "finished", {}, Json::object(), false));
  EXPECT_GE(events.dropped(), 3u);  // start, plan, end
}

TEST(RunEvents, OutputTailKeepsTheLastLinesWithinItsBudget) {
  std::string many;
  for (int i = 1; i <= 100; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string wide = std::string(5000, 'x') + "\xc3\xa9" + "end";  // a 2-byte character near the cut
  struct Case {
    const char* name;
    Json output;
    std::vector<std::string> first_last;  // expected first and last line ({} for none)
    std::size_t lines;
  };
  // Of 100 lines, 61 to 100 remain, which is 40 and must equal kTailLines. The text case loses its
  // carriage return and trailing blank lines, leaving two lines, and the command case shows both
  // streams but not the exit code.
  const std::vector<Case> cases = {
      {"nothing", nullptr, {}, 0},
      {"a text", "hello\r\nworld\n\n", {"hello", "world"}, 2},
      {"many lines", many, {"line 61", "line 100"}, kTailLines},
      {"a command", Json{{"stdout", "built"}, {"stderr", "1 warning"}, {"exit_code", 0}}, {"built", "1 warning"}, 2},
      {"a skill's summary",
       Json{{"status", "completed"}, {"summary", "Read 2 files."}},
       {"Read 2 files.", "Read 2 files."},
       1},
      {"other JSON", Json{{"files", 3}}, {"{\"files\":3}", "{\"files\":3}"}, 1},
  };
  for (const Case& c : cases) {
    const auto tail = output_tail(c.output);
    EXPECT_EQ(tail.size(), c.lines) << c.name;
    // front() and back() are undefined on an empty vector; a wrong count has already been reported
    // above.
    if (c.first_last.empty() || tail.empty()) continue;
    EXPECT_EQ(tail.front(), c.first_last[0]) << c.name;
    EXPECT_EQ(tail.back(), c.first_last[1]) << c.name;
  }
  const auto cut = output_tail(wide);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_LE(cut[0].size(), kTailBytes);
  // The literal is split because a hex escape takes every hex digit after it, so the "e" of "end"
  // would otherwise join \xa9.
  EXPECT_TRUE(
      cut[0].ends_with("\xc3\xa9"
                       "end"));
  // UTF-8 continuation bytes have 10 as their top two bits, so masking with 0xC0 gives 0x80 for
  // them and for no other byte.
  EXPECT_NE(static_cast<unsigned char>(cut[0][0]) & 0xC0, 0x80) << "starts at a character boundary";
}

TEST(JournalFollower, AWaitEndsWhenAnotherWriterAppendsOrTheFollowerIsStopped) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "missions";  // made only after the wait began
  const auto running = [] { return true; };
  std::thread writer([&] {
    // The folder and the journal appear while the follower waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::create_directories(folder);
    MissionJournal(folder / "mission-x.journal").append(kJournalProgress, "", Json::object());  // not an event
    MissionJournal(folder / "other.journal").append(kEventEnd, "", Json::object());             // another mission
    MissionJournal(folder / "mission-x.journal").append(kEventStepStarted, "step_1", {{"attempt", 1}});
  });
  const RunEventsPage page = next_run_events(folder, "mission-x", 0, std::chrono::seconds(60), nullptr, running);
  // Joined before any assertion, since an early return with a joinable thread would terminate the
  // program, and the thread uses locals by reference.
  writer.join();
  ASSERT_EQ(page.events.size(), 1u);
  EXPECT_EQ(page.events[0].kind, kEventStepStarted);
  // The progress record took sequence 1 and the step start 2, so the position counts records that
  // are not shown as events.
  EXPECT_EQ(page.last_sequence, 2u);
  EXPECT_FALSE(page.ended);

  // After the last record: nothing new, so it waits, until the stop.
  FollowStop stop;
  const auto began = std::chrono::steady_clock::now();
  // The signal may arrive before or during the wait; the call must return early in both cases.
  std::thread stopper([&] { stop.signal(); });
  const RunEventsPage idle = next_run_events(folder, "mission-x", 2, std::chrono::seconds(60), &stop, running);
  stopper.join();
  EXPECT_TRUE(idle.events.empty());
  // Thirty seconds is half the timeout, so passing rules out a wait that simply ran its full
  // length.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "the stop ended the wait";
  EXPECT_TRUE(stop.signalled());

  // A mission that no longer runs ends the follow at once.
  const RunEventsPage over =
      next_run_events(folder, "mission-x", 2, std::chrono::seconds(60), nullptr, [] { return false; });
  EXPECT_TRUE(over.ended);
}

TEST(JournalFollower, AFollowFromTheStartShowsOnlyTheLatestRunOfAResumedMission) {
  testing::TempDir dir;
  MissionJournal journal(dir.path() / "mission-r.journal");
  journal.append(kEventPlan, "", Json::object());  // the first run
  journal.append(kEventStepFinished, "step_1", Json::object());
  const std::uint64_t first_end = journal.append(kEventEnd, "", {{"status", "needs_human_confirmation"}});
  // A zero timeout makes each call report what is in the journal now instead of waiting for more.
  const auto from_start = [&](bool running) {
    return next_run_events(dir.path(), "mission-r", 0, std::chrono::milliseconds(0), nullptr,
                           [running] { return running; });
  };
  // Resumed and running, its own plan not written yet: nothing of the old run.
  const RunEventsPage waiting = from_start(true);
  EXPECT_TRUE(waiting.events.empty());
  // The position still moves past the hidden run, so a reader continuing from it starts at the
  // resumed run's first record.
  EXPECT_EQ(waiting.last_sequence, first_end);
  EXPECT_FALSE(waiting.ended);
  // Not running: the last run, from its plan.
  EXPECT_EQ(from_start(false).events.size(), 3u);

  journal.append(kEventPlan, "", Json::object());  // the resumed run
  journal.append(kEventStepStarted, "step_2", {{"attempt", 1}});
  const RunEventsPage resumed = from_start(true);
  // Records 4 and 5 only; the first run's three stay hidden once a newer plan exists.
  ASSERT_EQ(resumed.events.size(), 2u);
  EXPECT_EQ(resumed.events[0].kind, kEventPlan);
  EXPECT_EQ(resumed.events[1].step, "step_2");
}

TEST(MissionJournalWriters, InterleavedWritersReadOnlyWhatTheOtherAddedAndStillCutATornTail) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.journal";
  // Both writers are created before anything is written, so the expected 1, 2, 3 can only come out
  // if each one takes account of the other's appends.
  MissionJournal a(path);
  MissionJournal b(path);
  EXPECT_EQ(a.append(kJournalProgress, "", Json::object()), 1u);
  EXPECT_EQ(b.append(kEventStepStarted, "s", Json::object(), JournalSync::kLater), 2u);
  EXPECT_EQ(a.append(kJournalProgress, "", Json::object()), 3u);
  {
    // The inner scope closes the stream, which flushes its bytes to the file before b appends
    // again.
    std::ofstream torn(path, std::ios::binary | std::ios::app);
    torn << "\x40\x00\x00\x00half";  // another writer's torn frame
  }
  // The leftover bytes use up no sequence number, and the new record must be readable after them,
  // giving four records in all.
  EXPECT_EQ(b.append(kEventStepFinished, "s", Json::object()), 4u);
  const auto records = read_journal(path);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records.back().kind, kEventStepFinished);
}

}  // namespace
}  // namespace kelvane::mission
