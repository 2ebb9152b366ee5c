// PersistentStateStore: mission runs and their cancel requests.
#include "runtime/state_store.h"

#include "common/errors.h"
#include "common/process_owner.h"
#include "runtime/state_store_columns.h"

namespace kelvane::runtime {
namespace {

using detail::parse_column;
using CancelOutcome = PersistentStateStore::CancelOutcome;

// Records the cancel of the mission's current run, inside the caller's
// transaction. A run whose owner process is gone can never notice a
// cancel: it is not running any more, only never marked ended.
CancelOutcome cancel_mission_locked(sqlite::Database& db, const std::string& mission_id, const std::string& now) {
  auto stmt = db.prepare("SELECT run_state, owner_json FROM mission_controls WHERE mission_id = ?");
  stmt.bind(1, mission_id);
  // No control row means no run was begun for this mission here. The audit table then separates a
  // mission that is known but not running from one nobody has heard of.
  if (!stmt.step()) {
    auto known = db.prepare("SELECT 1 FROM mission_audits WHERE mission_id = ?");
    known.bind(1, mission_id);
    return known.step() ? CancelOutcome::kNotRunning : CancelOutcome::kUnknown;
  }
  const std::string run_state = stmt.text(0);
  const Json owner = parse_column(stmt.text(1), "mission_controls.owner_json");
  // Only an answer equal to false from owner_alive counts as a dead owner; anything else lets the
  // cancel go ahead.
  if (run_state != "running" || process::owner_alive(owner) == false) return CancelOutcome::kNotRunning;
  // COALESCE keeps the time of the first request: cancels at 10:00 and 10:05 leave
  // cancel_requested_at at 10:00 and move updated_at to 10:05. The repeat still returns
  // kRequested.
  db.prepare(
        "UPDATE mission_controls SET cancel_requested_at = COALESCE(cancel_requested_at, ?1), updated_at = ?1 "
        "WHERE mission_id = ?2")
      .bind(1, now)
      .bind(2, mission_id)
      .run();
  return CancelOutcome::kRequested;
}

}  // namespace

// Marks the mission as running under the given owner and, if a run id is given, ties that run to
// the mission. Both changes commit together, so a cancel of the run through this store comes
// either before them and is carried over, or after them and finds the mission running.
void PersistentStateStore::begin_mission_run(const std::string& mission_id, const Json& owner,
                                             const std::optional<std::string>& run_id) {
  const std::string owner_json = json::dump_compact(owner);
  RecursiveMutexLock lock(mutex_);
  const std::string now = now_text();
  sqlite::Transaction tx(db());
  // A cancel that reached the run before it had a mission. Without this copy it would stay on the
  // run row, where mission_cancel_requested does not look.
  std::optional<std::string> carried;
  if (run_id) {
    auto run = db().prepare("SELECT cancel_requested_at FROM mission_runs WHERE run_id = ?");
    run.bind(1, *run_id);
    if (run.step() && !run.is_null(0)) carried = run.text(0);
    // From here on request_run_cancel sees the mission id and passes a cancel on to the mission as
    // well.
    db().prepare("UPDATE mission_runs SET mission_id = ?1, updated_at = ?2 WHERE run_id = ?3")
        .bind(1, mission_id)
        .bind(2, now)
        .bind(3, *run_id)
        .run();
  }
  // A mission has one control row, reused by its next run. Writing the carried value even when it
  // is empty clears a cancel left from an earlier run, which would otherwise stop the new one at
  // once.
  db().prepare(
          "INSERT INTO mission_controls (mission_id, run_state, owner_json, cancel_requested_at, updated_at) "
          "VALUES (?1, 'running', ?2, ?3, ?4) ON CONFLICT(mission_id) DO UPDATE SET run_state = 'running', "
          "owner_json = excluded.owner_json, cancel_requested_at = excluded.cancel_requested_at, "
          "updated_at = excluded.updated_at")
      .bind(1, mission_id)
      .bind(2, owner_json)
      .bind(3, carried)
      .bind(4, now)
      .run();
  tx.commit();
}

// Meant for repeated polling by the running mission: it reads one flag and writes nothing. A
// mission without a control row counts as not cancelled.
bool PersistentStateStore::mission_cancel_requested(const std::string& mission_id) const {
  RecursiveMutexLock lock(mutex_);
  auto stmt = db().prepare("SELECT cancel_requested_at IS NOT NULL FROM mission_controls WHERE mission_id = ?");
  stmt.bind(1, mission_id);
  return stmt.step() && stmt.integer(0) != 0;
}

// Ends the run and tells the caller whether a cancel had been requested by then. Reading the flag
// and setting the state under one lock leaves no gap: a request through this store is either
// reported here or is answered with kNotRunning afterwards.
bool PersistentStateStore::end_mission_run(const std::string& mission_id) {
  RecursiveMutexLock lock(mutex_);
  const std::string now = now_text();
  sqlite::Transaction tx(db());
  bool cancelled = false;
  {
    auto stmt = db().prepare("SELECT cancel_requested_at IS NOT NULL FROM mission_controls WHERE mission_id = ?");
    stmt.bind(1, mission_id);
    cancelled = stmt.step() && stmt.integer(0) != 0;
  }
  db().prepare("UPDATE mission_controls SET run_state = 'ended', updated_at = ?1 WHERE mission_id = ?2")
      .bind(1, now)
      .bind(2, mission_id)
      .run();
  tx.commit();
  return cancelled;
}

// Supplies the lock, the timestamp and the transaction that cancel_mission_locked relies on. The
// commit also runs when nothing was changed.
CancelOutcome PersistentStateStore::request_mission_cancel(const std::string& mission_id) {
  RecursiveMutexLock lock(mutex_);
  const std::string now = now_text();
  sqlite::Transaction tx(db());
  const CancelOutcome outcome = cancel_mission_locked(db(), mission_id, now);
  tx.commit();
  return outcome;
}

// Creates the run as running with no mission yet; begin_mission_run fills the mission in later.
// Until then a cancel can only be noted on the run row.
void PersistentStateStore::register_run(const std::string& run_id, const Json& requested_by) {
  const std::string requested_by_json = json::dump_compact(requested_by);
  RecursiveMutexLock lock(mutex_);
  const std::string now = now_text();
  sqlite::Transaction tx(db());
  auto insert = db().prepare(
      "INSERT INTO mission_runs (run_id, mission_id, requested_by_json, status, cancel_requested_at, created_at, "
      "updated_at) VALUES (?1, NULL, ?2, 'running', NULL, ?3, ?3) ON CONFLICT(run_id) DO NOTHING");
  insert.bind(1, run_id).bind(2, requested_by_json).bind(3, now).run();
  // DO NOTHING makes a duplicate run id look like success, so the change count is what reveals it:
  // 1 for a new row, 0 for a known id. It refers to the connection's last completed write, so no
  // other write may come between the insert and this check.
  if (sqlite3_changes(db().handle()) == 0) throw AlreadyExists("Run " + run_id + " is already known.");
  tx.commit();
}

void PersistentStateStore::record_mission_start(const std::string& mission_id, const Json& started_by,
                                                const Json& result) {
  const std::string started_by_json = json::dump_compact(started_by);
  const std::string result_json = json::dump_compact(result);
  RecursiveMutexLock lock(mutex_);
  sqlite::Transaction tx(db());
  // The first starter stays; the last result replaces the one before.
  db().prepare(
          "INSERT INTO mission_starters (mission_id, started_by_json, result_json, updated_at) VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT(mission_id) DO UPDATE SET result_json = excluded.result_json, updated_at = excluded.updated_at")
      .bind(1, mission_id)
      .bind(2, started_by_json)
      .bind(3, result_json)
      .bind(4, now_text())
      .run();
  tx.commit();
}

// Gives back what record_mission_start stored, or nullopt if no start was recorded. The text is
// copied under the lock and parsed after it.
std::optional<Json> PersistentStateStore::mission_start(const std::string& mission_id) const {
  std::string started_by;
  std::optional<std::string> result;
  {
    RecursiveMutexLock lock(mutex_);
    auto stmt = db().prepare("SELECT started_by_json, result_json FROM mission_starters WHERE mission_id = ?");
    stmt.bind(1, mission_id);
    if (!stmt.step()) return std::nullopt;
    started_by = stmt.text(0);
    if (!stmt.is_null(1)) result = stmt.text(1);
  }
  return Json{{"started_by", parse_column(started_by, "mission_starters.started_by_json")},
              {"result", result ? parse_column(*result, "mission_starters.result_json") : Json(nullptr)}};
}

namespace {

// run_row reads these columns by position, so the order here and the indexes there must change
// together. The trailing space lets callers append their WHERE clause.
constexpr const char* kRunColumns =
    "SELECT run_id, mission_id, requested_by_json, status, cancel_requested_at, created_at, updated_at "
    "FROM mission_runs ";

// The run row the statement stands on, in get_run's form.
Json run_row(sqlite::Statement& stmt) {
  // NULL columns become empty strings; mission_id is checked again below so that a run without a
  // mission shows null instead of "".
  const auto text = [&](int i) { return stmt.is_null(i) ? std::string() : stmt.text(i); };
  return Json{{"run_id", text(0)},
              {"mission_id", stmt.is_null(1) ? Json(nullptr) : Json(text(1))},
              {"requested_by", parse_column(text(2), "mission_runs.requested_by_json")},
              {"status", text(3)},
              {"cancel_requested", !stmt.is_null(4)},
              {"created_at", text(5)},
              {"updated_at", text(6)}};
}

}  // namespace

// The row is parsed while the lock is still held, because run_row reads straight from the live
// statement.
std::optional<Json> PersistentStateStore::get_run(const std::string& run_id) const {
  RecursiveMutexLock lock(mutex_);
  auto stmt = db().prepare(std::string(kRunColumns) + "WHERE run_id = ?");
  stmt.bind(1, run_id);
  if (!stmt.step()) return std::nullopt;
  return run_row(stmt);
}

// Lists by stored status alone, newest first, with run_id settling equal times. A run stays in
// this list until finish_run is called for it, whether or not its owner process is alive.
std::vector<Json> PersistentStateStore::list_running_runs() const {
  std::vector<Json> rows;
  RecursiveMutexLock lock(mutex_);
  auto stmt = db().prepare(std::string(kRunColumns) + "WHERE status = 'running' ORDER BY created_at DESC, run_id");
  while (stmt.step()) rows.push_back(run_row(stmt));
  return rows;
}

// Cancels a run by its own id. Before a mission is attached, only the run row is marked and
// begin_mission_run picks that up. Once one is attached, the mission must accept the cancel first,
// and then both rows are marked in the same transaction.
CancelOutcome PersistentStateStore::request_run_cancel(const std::string& run_id) {
  RecursiveMutexLock lock(mutex_);
  const std::string now = now_text();
  sqlite::Transaction tx(db());
  std::string status;
  std::optional<std::string> mission_id;
  {
    auto stmt = db().prepare("SELECT status, mission_id FROM mission_runs WHERE run_id = ?");
    stmt.bind(1, run_id);
    if (!stmt.step()) return CancelOutcome::kUnknown;
    status = stmt.text(0);
    // Stays empty while the run has no mission, which skips the mission step below.
    if (!stmt.is_null(1)) mission_id = stmt.text(1);
  }
  if (status != "running") return CancelOutcome::kNotRunning;
  // An unknown mission is also reported as kNotRunning here, since the run itself is known. The
  // run row is left unmarked in that case.
  if (mission_id && cancel_mission_locked(db(), *mission_id, now) != CancelOutcome::kRequested) {
    return CancelOutcome::kNotRunning;
  }
  db().prepare(
          "UPDATE mission_runs SET cancel_requested_at = COALESCE(cancel_requested_at, ?1), updated_at = ?1 "
          "WHERE run_id = ?2")
      .bind(1, now)
      .bind(2, run_id)
      .run();
  tx.commit();
  return CancelOutcome::kRequested;
}

// Closes the run row only; the mission's control row is closed by end_mission_run. A recorded
// cancel time stays, so get_run still shows cancel_requested after the run has finished. An
// unknown id changes nothing.
void PersistentStateStore::finish_run(const std::string& run_id) {
  RecursiveMutexLock lock(mutex_);
  const std::string now = now_text();
  sqlite::Transaction tx(db());
  db().prepare("UPDATE mission_runs SET status = 'finished', updated_at = ?1 WHERE run_id = ?2")
      .bind(1, now)
      .bind(2, run_id)
      .run();
  tx.commit();
}

}  // namespace kelvane::runtime
