// Undo of a mission that has ended: its file edits are rolled back, newest
// first, each one only while the file still holds the content the mission
// left in it (the edit's `after_sha256`, from the step's output or, for a
// step whose output lacks it, the mission journal's edit intent). A file
// that changed since, or whose earlier content is gone, is named and left
// alone. Every restore is the workspace tools' atomic rollback under the
// folder's writer lock, and the undo is saved into the mission's record
// (the undone steps marked rolled back, a trace line, an `undo` artifact).
//
// Thread-safety: calls on one mission must not overlap with each other or
// with a run of that mission; a running mission is refused.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "mission/mission_audit.h"

namespace kelvane::mission {

// One file edit undo left alone, and why.
struct UndoSkipped {
  std::string step_id;
  std::string path;
  std::string reason;
};

struct UndoOutcome {
  std::string mission_id;
  std::vector<std::string> restored;  // relative paths given back their earlier content
  std::vector<std::string> deleted;   // files the mission had created, removed again
  std::vector<UndoSkipped> skipped;   // what could not be undone
  std::string summary;                // one sentence for people

  // {mission_id, restored, deleted, skipped: [{step_id, path, reason}], summary}
  Json to_json() const;
};

// Undoes the file edits of `mission_id` and saves the record. Throws
// NotFound "No mission with id ID." and InvalidArgument "Mission ID is still
// running; cancel it or wait for it to end." Errors of the save propagate
// (the files stay restored).
UndoOutcome undo_mission(MissionAuditStore& store, const std::string& mission_id);

}  // namespace kelvane::mission
