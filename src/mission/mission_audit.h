// MissionAuditStore keeps every mission twice: a JSON audit log under
// <artifact_root>/missions/<mission id>.json and a row of the state store's
// mission_audits table. It opens a mission (fresh or resumed), records every
// step outcome and rebuilds a MissionResumeState from them.
//
// During a run (status "running" or "resuming") a save appends one record to
// the mission's journal (<mission id>.journal, MissionJournal) and upserts
// the row; any other status (the end, a checkpoint, an approval stop)
// rewrites the audit file whole. Every save takes the next save sequence
// number, kept in the file (`save_sequence`), the journal record and the
// row; readers merge the file with the journal records after it and take
// whichever of that and the row holds the higher number, so a crash between
// two writes of one save never lets the older one win. Readers never write.
//
// The free functions below are the orchestrator's resume, rollback and
// critique-memory rules: which finished steps a resumed run skips, which
// earlier results and artifacts it keeps, the stack of file edits a failed
// mission undoes, and the reviewer notes carried from attempt to attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "common/mutex.h"
#include "contracts/brain_contracts.h"
#include "contracts/operator_settings.h"
#include "mission/mission_journal.h"
#include "runtime/state_store.h"
#include "skills/skill_execution_context.h"

namespace kelvane::mission {

// What the audit store gives for a resumed mission.
struct MissionResumeState {
  std::string mission_id;
  std::string audit_log_path;
  std::vector<contracts::StepExecutionResult> completed_steps;  // finished, not rolled back, stored order
  Json artifacts = Json::object();
  std::vector<std::string> mission_trace;
  std::optional<std::string> resumed_from_step;  // id of the last completed step
  Json saved_plan = Json::object();              // the stored plan, as before this resume
  // The latest file-edit intent an earlier run journaled for each step
  // whose outcome no later save recorded: edits that may have landed
  // without their outcome being saved (not part of to_json, which keeps the
  // documented form).
  std::vector<SideEffect> interrupted_edits;

  Json to_json() const;
};

// The answer of begin.
struct MissionOpening {
  std::string mission_id;
  std::string audit_log_path;
  std::optional<MissionResumeState> resume_state;  // present for a resumed mission
};

// One store per operator. Calls on different missions may run on different
// threads; calls on one mission must not overlap (the orchestrator runs a
// mission's steps one after another).
class MissionAuditStore {
 public:
  // Keeps the settings and opens the state store at state_db_path with the
  // key at approval_key_path (rebuilding a lost mission index first, and
  // removing temporaries of dead writers). Throws what the state store
  // throws.
  explicit MissionAuditStore(contracts::OperatorSettings settings, const Clock& clock = SystemClock::instance());
  ~MissionAuditStore();
  MissionAuditStore(const MissionAuditStore&) = delete;
  MissionAuditStore& operator=(const MissionAuditStore&) = delete;

  // The missions folder under the artifact root, created (with parents) on
  // every call.
  std::filesystem::path root() const;

  // Opens a mission. With `resume_mission_id` naming a known mission, that
  // mission is rewritten with status "resuming", the new request and plan,
  // and returned with its resume state; an unknown id (or one that is not a
  // plain file name) opens a fresh mission with a new id. Throws
  // InvalidArgument naming the file or row that cannot be read, Error on
  // write failures.
  MissionOpening begin(const std::string& request, const contracts::ExecutionPlan& plan,
                       const std::optional<std::string>& resume_mission_id = std::nullopt);

  // Records one save: during a run ("running", "resuming") a journal record,
  // otherwise the audit log rewritten whole (atomically); then the state
  // row. `created_at` is kept from the existing file; `owner` and
  // `save_sequence` (added last) name the calling process and order the save.
  void save_progress(const std::string& mission_id, const std::string& audit_log_path, const std::string& request,
                     const contracts::ExecutionPlan& plan, const std::string& status,
                     const std::vector<contracts::StepExecutionResult>& step_results, const Json& artifacts,
                     const std::vector<std::string>& mission_trace,
                     const std::optional<std::string>& resumed_from_step);

  // Deletes the kept copies of replaced files (the edits' blob folder) that
  // no unfinished mission's rollback records name and whose last link
  // change is older than `min_age`; returns how many went. A finished,
  // partially finished or failed mission needs none of its copies. Run by
  // save_progress at the end of every mission (with a grace of ten minutes,
  // as a running mission may not have saved the step that kept a copy).
  std::size_t prune_edit_blobs(std::chrono::seconds min_age) const;

  // Saves a run that ended before any step ran (a clarification, a request
  // the safety guard blocked). A fresh mission gets `artifacts` and `trace`
  // as given; a resumed one keeps its stored plan, step results, artifacts
  // and trace, with `artifacts` merged in and `trace` appended, so nothing
  // it finished earlier is lost or repeated later. Throws what
  // save_progress and reading the stored record throw.
  void save_stop(const MissionOpening& opening, const std::string& request, const contracts::ExecutionPlan& plan,
                 const std::string& status, const Json& artifacts, const std::vector<std::string>& trace);

  // The resume state from the state row, else from the audit file; nullopt
  // when neither exists. Throws InvalidArgument naming the file (or row)
  // when it is not JSON or a stored step result cannot be read.
  std::optional<MissionResumeState> load_resume_state(const std::string& mission_id) const;

  // The journal of a mission this store saves (created on its first
  // record). Side effects of the mission's steps record their intents here.
  // Thread-safe; the journal lives until a save with a status other than
  // "running" or "resuming" (the run stopped) or the store's end, so hold
  // the reference no longer than the run.
  MissionJournal& journal(const std::string& mission_id) const;

  // For tests: `hook` is called before a progress save writes anything
  // ("start") and after each of its writes ("journal", "file", "row"), on
  // the thread making the save; it may throw or end the process there. Set
  // before any save.
  void set_save_hook(std::function<void(std::string_view point)> hook);

  runtime::PersistentStateStore& state_store() { return *state_store_; }
  // The same store for holders that may outlive this audit store (the
  // council cluster of the file): null when the store reads the time from a
  // clock other than the system's, which need not live that long.
  std::shared_ptr<runtime::PersistentStateStore> shareable_state_store() const;
  const contracts::OperatorSettings& settings() const { return settings_; }

 private:
  // The stored record: the state row, else the audit file, else nullopt.
  // `from_row` tells which; `file` is the file path tried.
  std::optional<Json> load_record(const std::string& mission_id, bool& from_row) const;
  void write_record(const std::filesystem::path& path, const Json& record) const;
  Json progress_record(const std::string& mission_id, const std::string& audit_log_path, const std::string& request,
                       const Json& plan_json, const std::string& status, const Json& results, const Json& artifacts,
                       const std::vector<std::string>& mission_trace,
                       const std::optional<std::string>& resumed_from_step, std::uint64_t sequence) const;
  void save_point(std::string_view point) const;
  // The `created_at` of the audit file at `path` when it is still the file
  // this store last wrote there, else nullopt (read the file).
  std::optional<std::string> written_created_at(const std::string& path) const;

  // What this store last wrote to an audit file: its creation time and the
  // identity of the file (a rewrite by anyone makes a new file).
  struct WrittenFile {
    std::string created_at;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long mtime_ns = 0;
  };

  // Constant after construction.
  const contracts::OperatorSettings settings_;
  const Clock& clock_;
  std::shared_ptr<runtime::PersistentStateStore> state_store_;  // thread-safe itself

  std::function<void(std::string_view)> save_hook_;  // set before saves, then only read

  mutable Mutex journals_mutex_;
  // By mission id.
  mutable std::map<std::string, std::unique_ptr<MissionJournal>> journals_ GUARDED_BY(journals_mutex_);

  mutable Mutex written_mutex_;
  // By audit file path.
  mutable std::map<std::string, WrittenFile> written_ GUARDED_BY(written_mutex_);

  // What a running mission's last save sent, with its compact JSON: every
  // save of a run sends the plan and all earlier step results again, so
  // each is serialised once and its bytes kept while it stays the same.
  struct SavedParts {
    contracts::ExecutionPlan plan;
    std::string plan_json;
    std::vector<contracts::StepExecutionResult> results;
    std::vector<std::string> result_json;
  };
  struct SavedTexts {
    std::string plan, results;  // compact JSON
  };
  // The compact JSON of a save's plan and step results, from the bytes kept
  // for the mission where they did not change.
  SavedTexts saved_texts(const std::string& mission_id, const contracts::ExecutionPlan& plan,
                         const std::vector<contracts::StepExecutionResult>& results) const;
  mutable Mutex saved_mutex_;
  // By mission id, while it runs.
  mutable std::map<std::string, SavedParts> saved_ GUARDED_BY(saved_mutex_);
};

// When the workspace's state database is missing or empty (0 bytes) while
// audit files exist beside it, creates it and rebuilds the mission index
// (one row per audit file, merged with its journal), warning on standard
// error that approvals and accounts of the lost database are gone. Returns
// the number of missions rebuilt (0 when nothing was lost). An unreadable
// audit file is left out with its own warning.
std::size_t rebuild_lost_mission_index(const contracts::OperatorSettings& settings);

// The status to show for an audit record (its file form): "interrupted" for
// a "running" or "resuming" record whose owner process has ended, else the
// stored status. Never written: the stored status stays as saved.
std::string display_status(const Json& record);

// The save sequence number of a stored record (file, journal-merged or row
// form); 0 for a record from before they were kept.
std::uint64_t stored_sequence(const Json& record);

// The audit file at `audit_file` with the latest progress record of its
// journal after the file's own save merged over it (status, step_results,
// artifacts, mission_trace, resumed_from_step, updated_at, save_sequence);
// nullopt when the file is missing. Never writes. Throws InvalidArgument
// naming the file when it is not a JSON object.
std::optional<Json> read_audit_record(const std::filesystem::path& audit_file);

// A mission's stored record as every reader sees it.
struct StoredMission {
  Json record;
  bool from_row = false;  // the state row's form (with audit_log_path, created_at, updated_at)
};

// The state row (when `store` has one) or the audit file of
// `missions_folder` merged with its journal, whichever holds the higher save
// sequence (the row on a tie). The row's audit_log_path is replaced by the
// file under `missions_folder`, so a moved or copied workspace names its own
// file. nullopt when neither exists. An unreadable file is skipped when the
// row exists and throws (as read_audit_record) when it does not.
std::optional<StoredMission> read_mission_record(const runtime::PersistentStateStore* store,
                                                 const std::optional<std::filesystem::path>& missions_folder,
                                                 const std::string& mission_id);

// The status to show for a row of PersistentStateStore::list_missions:
// "running" and "resuming" rows are checked against the merged record (a
// later save may have ended the run) and its owner (display_status). A row
// that is not running, or whose file is missing or damaged, shows its
// stored status.
Json listed_status(const runtime::PersistentStateStore& store, const std::filesystem::path& missions_folder,
                   const Json& mission);

// --- resume rules ---

// "{id}|{skill}|{tool}|{action}|{input_spec}", each part rendered as compact
// JSON, so absent equals only absent and input_spec compares keys, order
// and values.
std::string step_signature(const contracts::PlanStep& step);
// The same from a saved step mapping (missing keys read as absent).
std::string step_signature_from_saved(const Json& saved_step);

// The ids of the plan's leading steps a run may skip: without a resume
// state, the finished, not rolled-back results; with one, the longest
// prefix of the plan whose steps have such a result and a saved twin with an
// equal signature. Unless the run itself is a dry run (`dry_run`), a result
// that was only a preview (StepExecutionResult::is_preview) does not count
// as finished: the step never really ran.
std::set<std::string> resumable_step_ids(const contracts::ExecutionPlan& plan,
                                         const std::optional<MissionResumeState>& resume_state,
                                         const std::vector<contracts::StepExecutionResult>& step_results,
                                         bool dry_run = false);

// The resume state's artifacts without mission_trace, agent_reviews and
// worker_lanes; empty without a resume state.
Json resume_artifacts(const std::optional<MissionResumeState>& resume_state);

// skill name -> output of the latest finished, not rolled-back result of
// that skill (first-entered order kept).
Json prior_results_from_steps(const std::vector<contracts::StepExecutionResult>& step_results);

// --- rollback ---

// One undoable file edit.
struct RollbackEntry {
  std::string step_id;
  std::string skill;  // always "file-editor"
  Json data;          // {path, existed_before, previous_content}
};

// The entry of a file-editor output with a mapping `rollback`, else nullopt.
std::optional<RollbackEntry> capture_rollback(const std::string& step_id, const std::string& skill_name,
                                              const Json& output);

// Entries of every finished, not rolled-back result with a skill that was
// not a preview, in order.
std::vector<RollbackEntry> rebuild_rollback_stack(const std::vector<contracts::StepExecutionResult>& step_results);

// Undoes one step's own edit when `output` carries a rollback record:
// (true, ["Reverted `{path}`."] or ["Deleted newly created file `{path}`
// during rollback."]); else (false, {}). Throws PermissionError "Path
// escapes workspace root." for a path outside the context's workspace.
std::pair<bool, std::vector<std::string>> rollback_step_output(const Json& output,
                                                               const skills::SkillExecutionContext& context);

// Undoes the stack newest first; marks every result of an undone step
// rolled back with the note appended to its rollback_notes; returns the
// notes in the order made. Errors propagate (earlier undos stay done).
std::vector<std::string> rollback_stack(const std::vector<RollbackEntry>& stack,
                                        const skills::SkillExecutionContext& context,
                                        std::vector<contracts::StepExecutionResult>& step_results);

// --- critique memory ---

// "{agent}: {note}" per note, reviews in order.
std::vector<std::string> review_lines(const std::vector<contracts::AgentReview>& reviews);

// The stored rows of the mission ("{step}::{skill}" keys), then the first six
// review lines of every given result under its step id and skill name.
Json restore_critique_memory(runtime::PersistentStateStore& store, const std::string& mission_id,
                             const std::vector<contracts::StepExecutionResult>& step_results);

// The review's first six lines replace the entries under the step id and the
// skill name, and are saved for (mission, step, skill).
void remember_critique(runtime::PersistentStateStore& store, const std::string& mission_id, Json& memory,
                       const std::string& step_id, const std::string& skill_name, const contracts::AgentReview& review);

}  // namespace kelvane::mission
