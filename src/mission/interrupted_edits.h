// Interrupted edits: what a resumed mission does with a file edit whose
// intent an earlier run wrote to the journal but whose step outcome it never
// saved (the process died between the two).
//
// Before an edit is replaced onto its file, the worker records the intent
// (edit_intent_fields: the file, the hashes of its content before and after,
// the record that undoes it). On resume the step's file decides:
// - it holds the "after" content: the edit is done and is not repeated; the
//   step's output is rebuilt from the intent, rollback record included, so
//   the step can still be undone;
// - it holds the "before" content: the edit never landed and runs as usual;
// - anything else: someone changed the file since; the mission stops at a
//   checkpoint with "FILE changed outside the mission since step N was
//   planned." for a person to decide.
//
// Thread-safety: free functions over their arguments; check_interrupted_edit
// reads the file through WorkspaceTools (which takes the file's lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "mission/mission_journal.h"
#include "tools/workspace_tools.h"

namespace kelvane::mission {

// The side-effect name of a file edit in the journal.
inline constexpr std::string_view kFileEditEffect = "file_edit";

// The intent record's fields of an edit: {path (workspace-relative),
// before_sha256, after_sha256, rollback}.
Json edit_intent_fields(const tools::EditIntent& intent);

// The latest file-edit intent of each step among `effects` (those an
// earlier run wrote), by step id.
std::vector<SideEffect> latest_edit_intents(const std::vector<SideEffect>& effects);

struct InterruptedEdit {
  enum class Kind { kRun, kDone, kChanged };
  Kind kind = Kind::kRun;
  Json output;          // kDone: the step's file-editor output
  std::string message;  // kChanged: the checkpoint text
};

// What to do with step `step_id` (the `step_number`-th of its plan, from 1)
// given the earlier runs' latest intents: kRun when none is for this step or
// the file holds its "before" content. Throws what reading the file throws
// (a path outside the workspace).
InterruptedEdit check_interrupted_edit(const std::vector<SideEffect>& intents, const std::string& step_id,
                                       std::size_t step_number, const std::string& mode,
                                       const tools::WorkspaceTools& workspace);

}  // namespace kelvane::mission
