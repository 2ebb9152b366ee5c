// RunEvents: what a mission run shows while it goes on, as records in the
// mission's journal beside its progress saves, for a page or a terminal to
// follow: the plan, each step's attempts, its outcome with a tail of its
// output, the approval it stops at, and the end.
//
// Record kinds (data fields):
//   "run_plan"      {objective, steps: [{id, action, skill}]}
//   "step_started"  {attempt}: an attempt of the step begins (attempt 1 is
//                   the start; a later one is a retry or a fallback)
//   "step_finished" {state, status, attempts, error, output_tail: [lines],
//                   earlier (done in an earlier run of a resumed mission)}
//                   state: "done", "failed" or "waiting" (for approval)
//   "step_approval" {approval_id, notes}: the step stopped for a person
//   "run_end"       {status, cancelled, skipped: [ids of steps never run]}
//
// An outcome, approval or end record is written after the save it
// describes: the run's save job calls after_save once the progress save is
// written. A start is written at once, unless a save is still in flight:
// then it waits in order behind that save's records. Records are not synced
// (the save they follow is). Writing them never blocks on a reader and
// never fails the mission: a record that cannot be written is dropped and
// counted.
//
// Thread-safety: every member may be called from any thread (the run's
// thread and its saver's); calls are serialised.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "contracts/brain_contracts.h"
#include "mission/mission_journal.h"

namespace kelvane::mission {

inline constexpr std::string_view kEventPlan = "run_plan";
inline constexpr std::string_view kEventStepStarted = "step_started";
inline constexpr std::string_view kEventStepFinished = "step_finished";
inline constexpr std::string_view kEventApproval = "step_approval";
inline constexpr std::string_view kEventEnd = "run_end";

// Whether a journal record of `kind` is one of the events above.
bool is_run_event(std::string_view kind);

// The last lines of a step's output as a person reads them: a command's
// standard output then its error output, a text as it is, a skill's
// `summary` when its output has one, other values as compact JSON; at most kTailLines lines and kTailBytes bytes (a
// longer line keeps its end, cut at a character boundary).
inline constexpr std::size_t kTailLines = 40;
inline constexpr std::size_t kTailBytes = 4096;
std::vector<std::string> output_tail(const Json& output);

// The state a step result shows: "done", "failed" or "waiting".
std::string_view step_state(const contracts::StepExecutionResult& result);

class RunEvents {
 public:
  // Events of the mission whose journal is `journal_path`; an empty path
  // writes none.
  explicit RunEvents(std::filesystem::path journal_path);
  RunEvents(const RunEvents&) = delete;
  RunEvents& operator=(const RunEvents&) = delete;

  // A save is handed to the saver (call before handing it over): records
  // asked for until its after_save wait behind it.
  void save_started();
  // The save handed over last has ended (`written` false when it failed):
  // writes the plan on the first call, an outcome for each result not
  // shown yet (and an approval for one waiting for a person), the records
  // that waited behind the save and, for a status other than "running" or
  // "resuming", the end. `pending_approvals` is the run's artifact of that
  // name (approval ids by step).
  void after_save(bool written, const contracts::ExecutionPlan& plan, const std::string& status,
                  const std::vector<contracts::StepExecutionResult>& results, const Json& pending_approvals,
                  bool cancelled);
  // An attempt of `step_id` begins.
  void step_started(const std::string& step_id, std::size_t attempt);

  // Records that could not be written (they are dropped).
  std::size_t dropped() const;

 private:
  struct Pending {
    std::size_t after_save = 0;  // written once this many saves have ended
    std::string kind;
    std::string step;
    Json data;
  };
  void write_locked(std::string_view kind, const std::string& step, const Json& data) REQUIRES(mutex_);

  const bool enabled_;
  mutable Mutex mutex_;
  MissionJournal journal_ GUARDED_BY(mutex_);
  std::size_t saves_handed_ GUARDED_BY(mutex_) = 0;  // save_started calls so far
  std::size_t saves_ended_ GUARDED_BY(mutex_) = 0;   // after_save calls so far
  // Starts asked for while a save was in flight, in order.
  std::vector<Pending> waiting_ GUARDED_BY(mutex_);
  bool plan_written_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;
  std::size_t results_shown_ GUARDED_BY(mutex_) = 0;  // results the outcome records cover
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kelvane::mission
