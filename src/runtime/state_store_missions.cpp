// PersistentStateStore: the mission rows, the database twin of each audit log.
#include "runtime/state_store.h"

#include <array>
#include <string_view>

#include "common/errors.h"
#include "runtime/state_store_columns.h"

namespace kelvane::runtime {
namespace {

using detail::list_json;
using detail::parse_column;

}  // namespace

// Convenience form for callers that hold Json values: it serialises plan, results and artifacts
// compactly and leaves the write to upsert_mission_json.
void PersistentStateStore::upsert_mission(const std::string& mission_id, const std::string& audit_log_path,
                                          const std::string& request, const Json& plan, const std::string& status,
                                          const Json& step_results, const Json& artifacts,
                                          const std::vector<std::string>& mission_trace,
                                          const std::optional<std::string>& resumed_from_step,
                                          std::uint64_t save_sequence) {
  upsert_mission_json(mission_id, audit_log_path, request, json::dump_compact(plan), status,
                      json::dump_compact(step_results), json::dump_compact(artifacts), mission_trace, resumed_from_step,
                      save_sequence);
}

// Takes JSON that is already text and stores it as given, without parsing it. The caller must pass
// valid JSON: get_mission parses these columns again and fails on a bad one, with the column named
// in the error.
void PersistentStateStore::upsert_mission_json(const std::string& mission_id, const std::string& audit_log_path,
                                               const std::string& request, std::string_view plan_json,
                                               const std::string& status, std::string_view results_json,
                                               std::string_view artifacts_json,
                                               const std::vector<std::string>& mission_trace,
                                               const std::optional<std::string>& resumed_from_step,
                                               std::uint64_t save_sequence) {
  const std::string trace_json = list_json(mission_trace);
  RecursiveMutexLock lock(mutex_);
  // Read once, because ?10 fills both created_at and updated_at of a new row and the two should
  // match.
  const std::string now = now_text();
  sqlite::Transaction tx(db());
  // On conflict the listed columns are replaced, and created_at is deliberately absent from that
  // list. A mission first saved at 10:00 and again at 10:05 keeps created_at 10:00 and gets
  // updated_at 10:05. The row also keeps its rowid, which list_missions uses to break ties.
  db().prepare(
          "INSERT INTO mission_audits (mission_id, audit_log_path, request, plan_json, status, step_results_json, "
          "artifacts_json, mission_trace_json, resumed_from_step, created_at, updated_at, save_sequence) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?11) "
          "ON CONFLICT(mission_id) DO UPDATE SET audit_log_path = excluded.audit_log_path, "
          "request = excluded.request, plan_json = excluded.plan_json, status = excluded.status, "
          "step_results_json = excluded.step_results_json, artifacts_json = excluded.artifacts_json, "
          "mission_trace_json = excluded.mission_trace_json, resumed_from_step = excluded.resumed_from_step, "
          "updated_at = excluded.updated_at, save_sequence = excluded.save_sequence")
      .bind(1, mission_id)
      .bind(2, audit_log_path)
      .bind(3, request)
      .bind(4, plan_json)
      .bind(5, status)
      .bind(6, results_json)
      .bind(7, artifacts_json)
      .bind(8, trace_json)
      .bind(9, resumed_from_step)
      .bind(10, now)
      .bind(11, static_cast<long long>(save_sequence))
      .run();
  tx.commit();
}

// Copies the row out under the lock and parses it afterwards, so big plans and results do not
// block other users of the store. An unknown mission gives nullopt, while a damaged JSON column
// raises an error.
std::optional<Json> PersistentStateStore::get_mission(const std::string& mission_id) const {
  // Slots follow the SELECT order, and the result below picks them by index. A column added or
  // moved in the query needs the loop bound, the index 8 for resumed_from_step and the index 11
  // for save_sequence adjusted as well.
  std::array<std::string, 11> row;
  bool resumed_null = false;
  long long save_sequence = 0;
  {
    RecursiveMutexLock lock(mutex_);
    auto stmt = db().prepare(
        "SELECT mission_id, audit_log_path, request, plan_json, status, step_results_json, artifacts_json, "
        "mission_trace_json, resumed_from_step, created_at, updated_at, save_sequence FROM mission_audits "
        "WHERE mission_id = ?");
    stmt.bind(1, mission_id);
    if (!stmt.step()) return std::nullopt;
    for (int i = 0; i < 11; ++i) row[i] = stmt.text(i);
    // Remembered separately because plain text cannot tell a NULL resumed_from_step from an empty
    // one; the result shows the first as JSON null and the second as "".
    resumed_null = stmt.is_null(8);
    save_sequence = stmt.integer(11);
  }
  return Json{{"mission_id", row[0]},
              {"audit_log_path", row[1]},
              {"request", row[2]},
              {"plan", parse_column(row[3], "mission_audits.plan_json")},
              {"status", row[4]},
              {"step_results", parse_column(row[5], "mission_audits.step_results_json")},
              {"artifacts", parse_column(row[6], "mission_audits.artifacts_json")},
              {"mission_trace", parse_column(row[7], "mission_audits.mission_trace_json")},
              {"resumed_from_step", resumed_null ? Json(nullptr) : Json(row[8])},
              {"created_at", row[9]},
              {"updated_at", row[10]},
              {"save_sequence", save_sequence}};
}

// Returns a short summary per mission, the latest update first. Only the objective is taken out of
// the plan, inside SQLite, so the full plans are neither copied nor parsed here.
Json PersistentStateStore::list_missions() const {
  RecursiveMutexLock lock(mutex_);
  // The json_valid test shields json_extract, which raises an error on malformed JSON. One bad
  // plan then yields NULL for its own row instead of failing the whole list. Missions with equal
  // updated_at come out with the higher rowid first.
  auto stmt = db().prepare(
      "SELECT mission_id, status, CASE WHEN json_valid(plan_json) THEN json_extract(plan_json, '$.objective') END, "
      "request, created_at, updated_at FROM mission_audits ORDER BY updated_at DESC, rowid DESC");
  Json rows = Json::array();
  while (stmt.step()) {
    rows.push_back(Json{{"mission_id", stmt.text(0)},
                        {"status", stmt.text(1)},
                        {"objective", stmt.is_null(2) ? std::string() : stmt.text(2)},
                        {"request", stmt.text(3)},
                        {"created_at", stmt.text(4)},
                        {"updated_at", stmt.text(5)}});
  }
  return rows;
}
}  // namespace kelvane::runtime
