// PersistentStateStore: the SQLite database of one workspace's runtime state
// (missions, who started them from the desktop, their runs and cancel
// requests, critique memory, approvals with
// encrypted payloads, task leases, remote workers and the local account
// tables) and its Fernet key file.
//
// Storage choices:
// - Every connection runs in WAL journal mode with synchronous=NORMAL and a
//   busy time-out of 30 s. Several store objects and processes share one
//   file (the audit store of each operator, the council cluster of the file, the
//   agent runtime); WAL lets readers proceed during a write, and the busy
//   time-out makes a writer wait for the file lock instead of failing with
//   "database is locked" (retrying every 100-200 us, so a writer starts
//   soon after the one before it ends). NORMAL keeps every commit safe against a crash of
//   the program; a power cut may lose the last commits, never corrupt the file.
// - Every writing operation is one transaction opened with BEGIN IMMEDIATE,
//   so the write lock is taken before anything is read and two store objects
//   can never both read a free lease and then both claim it (a deferred
//   transaction would fail on the upgrade instead of waiting). Opening a
//   file whose tables are already in place takes no write lock.
// - Closing does not fold the write-ahead log into the database: that is
//   left to passive checkpoints by size (at 1000 pages, then after each
//   further 1000: while other processes read, a checkpoint cannot finish,
//   and trying again at every commit would only repeat its syncs), so a
//   short-lived process does not pay a checkpoint and its syncs on every
//   exit.
// - The database file and the key file are created with mode 0600, and every
//   folder the store creates for them with mode 0700. An existing key or
//   database file open to group or others, or in a folder they may write,
//   is tightened to 0600 / 0700 with a warning on the "kelvane.state"
//   channel when this user owns it, and refused otherwise (PermissionError
//   "FILE is readable by other users."). SQLite gives its -wal and -shm
//   files the mode of the database file.
// - The key file is written once (through a private temporary file linked
//   into place, so two stores opening a fresh folder at once agree on one
//   key) and never replaced: a key file that is empty, of the wrong length or
//   not Base64 is an error naming the file.
// - A file that is not a SQLite database, or a table whose columns differ
//   from this layout, is an error naming the file. The one change made in
//   place: a table that lacks only columns added later (the approvals'
//   action_fingerprint) gets them, empty, so older databases still open.
//
// Thread-safety: a store object is safe for concurrent use from many
// threads. It has one reentrant lock and one connection; every operation
// holds the lock for its database work only (JSON decoding and decryption
// happen after it is released).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock_ids.h"
#include "common/crypto.h"
#include "common/enums.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/sqlite.h"

namespace kelvane::runtime {

class AccountStore;

// What a lease claim found.
enum class ClaimStatus {
  kClaimed,  // the key is this worker's now (a new ticket)
  kCached,   // the key's task completed: its stored result answers
  kBusy,     // another live lease holds the key
};

// The answer to a lease claim.
struct TaskClaim {
  ClaimStatus status = ClaimStatus::kBusy;  // written "claimed", "cached" or "busy"
  std::string ticket_id;                    // ticket of the claim (new one when "claimed")
  Json cached_result;                       // the stored result, only for "cached" (null otherwise)
  std::string worker_id;                    // worker that holds (or held) the lease
  double lease_expires_at = 0;              // epoch seconds at which the lease lapses

  Json to_json() const;
};

// A task's result waiting to be stored: written by complete_task, or
// together with a later claim (claim_task's `complete_first`).
struct TaskCompletion {
  std::string idempotency_key;
  std::string ticket_id;
  Json result;
};

// Where the store lives and how it reads time.
struct StateStoreOptions {
  // Key file; when absent, the database path with its last extension
  // replaced by ".key".
  std::optional<std::filesystem::path> encryption_key_path;
  // Only "sqlite" is accepted.
  std::string backend = "sqlite";
  // Clock for leases, staleness, sessions and record times. Must outlive the store.
  const Clock* clock = &SystemClock::instance();
};

class PersistentStateStore {
 public:
  // Opens (creating when missing) the database, its folder, the key file and
  // the schema. Throws InvalidArgument "Unsupported state backend: {backend}"
  // for another backend, Error naming the file for a key file or database
  // that cannot be used (see the header comment).
  explicit PersistentStateStore(std::filesystem::path database_path, StateStoreOptions options = {});
  PersistentStateStore(std::filesystem::path database_path, std::optional<std::filesystem::path> encryption_key_path,
                       std::string backend = "sqlite");
  ~PersistentStateStore();
  PersistentStateStore(const PersistentStateStore&) = delete;
  PersistentStateStore& operator=(const PersistentStateStore&) = delete;

  // The database path as given.
  const std::filesystem::path& path() const { return database_path_; }
  // The key file in use.
  const std::filesystem::path& key_path() const { return key_path_; }
  // Closes the connection; later operations throw Error. Idempotent.
  void close();

  // --- missions (the database twin of the audit log) ---

  // Inserts the mission, or replaces every column but `mission_id` and
  // `created_at` of an existing one. `save_sequence` orders this save with
  // the mission's audit file and journal (the higher number is the later
  // save); 0 for a caller that keeps no order.
  void upsert_mission(const std::string& mission_id, const std::string& audit_log_path, const std::string& request,
                      const Json& plan, const std::string& status, const Json& step_results, const Json& artifacts,
                      const std::vector<std::string>& mission_trace,
                      const std::optional<std::string>& resumed_from_step, std::uint64_t save_sequence = 0);
  // As upsert_mission, with the plan, the step results and the artifacts
  // given as their compact JSON text (json::dump_compact's form).
  void upsert_mission_json(const std::string& mission_id, const std::string& audit_log_path, const std::string& request,
                           std::string_view plan_json, const std::string& status, std::string_view step_results_json,
                           std::string_view artifacts_json, const std::vector<std::string>& mission_trace,
                           const std::optional<std::string>& resumed_from_step, std::uint64_t save_sequence = 0);
  // {mission_id, audit_log_path, request, plan, status, step_results,
  // artifacts, mission_trace, resumed_from_step, created_at, updated_at,
  // save_sequence} with the JSON columns parsed, or nullopt.
  std::optional<Json> get_mission(const std::string& mission_id) const;
  // One summary per mission, most recently updated first: {mission_id,
  // status, objective (the stored plan's objective, "" when missing),
  // request, created_at, updated_at}.
  Json list_missions() const;

  // --- mission runs and cancellation ---
  //
  // A mission's control row says whether a run of it is going on, in which
  // process, and whether a cancel was requested for that run. A run row is
  // one run the desktop started (its `run_id`, who asked for it), linked to
  // its mission once the mission begins; a cancel that reaches the run
  // before that waits on the run row and is carried over. Every operation
  // is one transaction, so a cancel lands either before a run ends (and the
  // run ends cancelled) or after (and is refused as not running).

  // Marks a run of the mission as going on in the process `owner`
  // (process::current_owner()) with no cancel requested, replacing what an
  // earlier run left. With `run_id`, links that run row (when there is one)
  // to the mission and carries over a cancel it received before.
  void begin_mission_run(const std::string& mission_id, const Json& owner,
                         const std::optional<std::string>& run_id = std::nullopt);
  // Whether a cancel was requested for the mission's current run.
  bool mission_cancel_requested(const std::string& mission_id) const;
  // Ends the mission's current run; later cancels are refused. Returns
  // whether a cancel was requested before (the run must end cancelled).
  bool end_mission_run(const std::string& mission_id);

  // What a cancel request found.
  enum class CancelOutcome {
    kRequested,   // recorded (or recorded before); the run stops soon
    kNotRunning,  // the run ended, or the process that ran it is gone
    kUnknown,     // no such mission (or run)
  };
  // Requests the cancel of the mission's current run.
  CancelOutcome request_mission_cancel(const std::string& mission_id);

  // Who started a mission from the desktop ({user_id, email}) and the last
  // result it returned there. Kept here, where missions cannot reach it
  // (the sandbox hides the state folder), not beside the audit log. The
  // first starter of a mission stays; `result` replaces the last one.
  void record_mission_start(const std::string& mission_id, const Json& started_by, const Json& result);
  // {started_by, result (null when none)}, or nullopt for a mission no
  // desktop user started.
  std::optional<Json> mission_start(const std::string& mission_id) const;

  // Records a run started for `requested_by` ({user_id, email}). Throws
  // AlreadyExists "Run ID is already known." for an id used before.
  void register_run(const std::string& run_id, const Json& requested_by);
  // {run_id, mission_id (null until the mission began), requested_by,
  // status ("running" or "finished"), cancel_requested, created_at,
  // updated_at}, or nullopt.
  std::optional<Json> get_run(const std::string& run_id) const;
  // The runs not marked finished, newest first, in get_run's form (a run
  // whose process died without finishing it stays listed: check its
  // mission).
  std::vector<Json> list_running_runs() const;
  // Requests the cancel of the run: kUnknown for no such run, kNotRunning
  // once it finished or its mission's run ended, else kRequested (kept on
  // the run row until its mission begins).
  CancelOutcome request_run_cancel(const std::string& run_id);
  // Marks the run finished; later cancels of it are refused.
  void finish_run(const std::string& run_id);

  // --- critique memory ---

  // Inserts, or replaces the notes of the same (mission, step, skill).
  void save_critique_notes(const std::string& mission_id, const std::string& step_id, const std::string& skill_name,
                           const std::vector<std::string>& notes);
  // "{step_id}::{skill_name}" -> stored lines with repeats removed (first
  // occurrence kept, order kept), for every row of the mission.
  Json load_critique_memory(const std::string& mission_id) const;

  // --- approvals ---

  // Encrypts `payload` and stores a "pending" record; returns its "approval-" id.
  // `action_fingerprint` names the exact action the record is for.
  std::string create_pending_approval(const std::string& mission_id, const std::string& step_id,
                                      const std::string& approval_class, const std::string& request_excerpt,
                                      const Json& payload, const std::string& summary, const std::string& policy_mode,
                                      const std::optional<std::string>& expires_at = std::nullopt,
                                      const std::optional<std::string>& action_fingerprint = std::nullopt);
  // The record (decision_notes "" when NULL; used_at, the time its step
  // ran under the approval, null until then); with include_payload also
  // `payload`, decrypted and parsed. nullopt when no record has the id.
  // Throws crypto::InvalidToken when the key does not open the payload.
  std::optional<Json> get_approval(const std::string& approval_id, bool include_payload = false) const;
  // Records (never payload or decision fields), newest created_at first,
  // all or those with the given status.
  Json list_approvals(const std::optional<std::string>& status = std::nullopt) const;
  // What a decider saw of an approval record.
  struct ApprovalSeen {
    std::string status;
    std::string updated_at;
  };
  // Sets "approved"/"rejected" with its time (clearing the other) and the
  // notes; returns the record without payload. `expires_at`, when given,
  // replaces the record's expiry time; `decided_by` names who decided (""
  // when unknown). The decision is a compare-and-set: with `seen`, only a
  // record that still holds that status and update time changes; a record
  // whose step has run (used_at set) never changes. nullopt when no record
  // with the id was changed.
  std::optional<Json> decide_approval(const std::string& approval_id, bool approved, const std::string& notes = "",
                                      const std::optional<std::string>& expires_at = std::nullopt,
                                      const std::optional<ApprovalSeen>& seen = std::nullopt,
                                      const std::string& decided_by = "");
  // Marks an "approved" record as spent: its step runs now, so the decision
  // can no longer change. Returns whether the record changed.
  bool mark_approval_used(const std::string& approval_id);
  // The records of one mission step, newest first, without payload:
  // {approval_id, approval_class, status, created_at, expires_at,
  // approved_at, rejected_at, decision_notes, action_fingerprint (null for
  // records made before fingerprints were kept)}.
  Json approvals_for_step(const std::string& mission_id, const std::string& step_id) const;
  // Marks a "pending" record "superseded" (a newer request replaced it);
  // returns whether one changed.
  bool supersede_approval(const std::string& approval_id);

  // --- task leases ---

  // Claims the lease of `idempotency_key` for max(1, lease_ttl_seconds)
  // seconds: "claimed" (new ticket), "cached" (a completed task's result) or
  // "busy" (another live lease). One transaction; never claims a key twice.
  // The claiming process is kept as the lease's owner (table lease_owners);
  // a lease whose owner process has ended is taken over at once, expired
  // or not.
  // With `start_running` a claimed lease is also marked running in that
  // transaction, as mark_task_running would do right after. With
  // `complete_first`, that earlier task's completion is stored in the same
  // transaction, before the claim (as complete_task would): one commit
  // instead of two when tasks run one after another.
  TaskClaim claim_task(const std::string& idempotency_key, const std::string& worker_id,
                       const std::string& service_name, const std::string& operation, const std::string& mission_id,
                       const std::string& step_id, double lease_ttl_seconds, bool start_running = false,
                       const TaskCompletion* complete_first = nullptr);
  // The settlements apply only when key and ticket both match; a holder
  // whose lease was taken over changes nothing.
  void mark_task_running(const std::string& idempotency_key, const std::string& ticket_id);
  void complete_task(const std::string& idempotency_key, const std::string& ticket_id, const Json& result);
  // Keeps the first 4000 characters of `error`. With `release` the key can
  // be claimed again at once; without, the lease stays "running".
  void fail_task(const std::string& idempotency_key, const std::string& ticket_id, const std::string& error,
                 bool release);

  // --- remote workers ---

  // Inserts, or replaces everything but metrics and created_at (status back to "idle").
  void register_worker(const std::string& worker_id, const std::string& endpoint_url,
                       const std::vector<std::string>& services, const Json& capabilities,
                       const std::string& process_mode, int lease_ttl_seconds,
                       const std::optional<Json>& metadata = std::nullopt);
  // Updates status, metrics (whole), last_seen_at and, when given, the lease
  // time; an unknown worker changes nothing.
  void heartbeat_worker(const std::string& worker_id, const std::string& status, const Json& metrics,
                        const std::optional<int>& lease_ttl_seconds = std::nullopt);
  // Workers oldest first: {worker_id, endpoint_url, services, capabilities,
  // process_mode, lease_ttl_seconds, last_seen_at, status, metrics (adjusted
  // by the live leases), metadata, is_stale, updated_at}.
  Json list_workers() const;

 private:
  friend class AccountStore;

  std::string now_text() const;
  Json decrypt_json(const std::string& token) const;
  std::string encrypt_json(const Json& value) const;
  void ensure_schema();
  void load_or_create_key();
  sqlite::Database& db() const REQUIRES(mutex_);
  // Marks the lease completed with its result; inside a write transaction.
  void store_completion(const std::string& idempotency_key, const std::string& ticket_id,
                        const std::string& result_json, double now) REQUIRES(mutex_);

  // Constant after construction.
  const std::filesystem::path database_path_;
  std::filesystem::path key_path_;
  const Clock* clock_;
  std::unique_ptr<crypto::Fernet> fernet_;

  // Also guards every statement prepared on db_.
  mutable RecursiveMutex mutex_;
  std::unique_ptr<sqlite::Database> db_ GUARDED_BY(mutex_);
};

}  // namespace kelvane::runtime

namespace kelvane {

template <>
struct EnumNames<runtime::ClaimStatus> {
  using K = runtime::ClaimStatus;
  static constexpr std::array<std::pair<K, std::string_view>, 3> entries{{
      {K::kClaimed, "claimed"},
      {K::kCached, "cached"},
      {K::kBusy, "busy"},
  }};
};

}  // namespace kelvane
