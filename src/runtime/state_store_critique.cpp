// PersistentStateStore: critique memory, the notes kept per mission step and skill.
#include "runtime/state_store.h"

#include <set>

#include "common/errors.h"
#include "runtime/state_store_columns.h"

namespace kelvane::runtime {
namespace {

using detail::list_json;
using detail::parse_column;

}  // namespace

// Each call replaces the stored notes for one mission, step and skill: the conflict clause
// overwrites notes_json instead of appending, so a caller that wants to keep earlier notes has to
// pass them in again. An update keeps the row's rowid, which load_critique_memory sorts by.
void PersistentStateStore::save_critique_notes(const std::string& mission_id, const std::string& step_id,
                                               const std::string& skill_name, const std::vector<std::string>& notes) {
  const std::string notes_json = list_json(notes);
  RecursiveMutexLock lock(mutex_);
  sqlite::Transaction tx(db());
  db().prepare(
          "INSERT INTO critique_memory (mission_id, step_id, skill_name, notes_json, updated_at) "
          "VALUES (?, ?, ?, ?, ?) ON CONFLICT(mission_id, step_id, skill_name) DO UPDATE SET "
          "notes_json = excluded.notes_json, updated_at = excluded.updated_at")
      .bind(1, mission_id)
      .bind(2, step_id)
      .bind(3, skill_name)
      .bind(4, notes_json)
      .bind(5, now_text())
      .run();
  tx.commit();
}

Json PersistentStateStore::load_critique_memory(const std::string& mission_id) const {
  // Rows are copied out as raw text so that the JSON parsing below runs after the lock is
  // released.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    RecursiveMutexLock lock(mutex_);
    auto stmt =
        db().prepare("SELECT step_id, skill_name, notes_json FROM critique_memory WHERE mission_id = ? ORDER BY rowid");
    stmt.bind(1, mission_id);
    while (stmt.step()) rows.emplace_back(stmt.text(0) + "::" + stmt.text(1), stmt.text(2));
  }
  Json memory = Json::object();
  for (const auto& [key, notes_json] : rows) {
    Json unique = Json::array();
    std::set<std::string> seen;
    for (const auto& note : parse_column(notes_json, "critique_memory.notes_json")) {
      // A note that is not a string is turned into its JSON text, so 3 and "3" count as the same
      // note.
      const std::string line = note.is_string() ? note.get<std::string>() : note.dump();
      // The first occurrence wins and order is kept: ["a","b","a"] loads as ["a","b"].
      if (seen.insert(line).second) unique.push_back(line);
    }
    memory[key] = std::move(unique);
  }
  return memory;
}
}  // namespace kelvane::runtime
