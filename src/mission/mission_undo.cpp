/*
 * Takes back the file edits of an ended mission, working from its saved record and its journal.
 * After refusing unknown and running missions it loads the step results, the recorded edit intents
 * and the workspace tools, then walks the rebuilt rollback stack from its top. An entry that fails
 * is listed with its reason and the walk goes on, so one bad file does not hold back the rest. The
 * record is written again only when at least one file was really changed.
 */
#include "mission/mission_undo.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "common/errors.h"
#include "contracts/brain_contracts.h"
#include "mission/interrupted_edits.h"
#include "mission/mission_journal.h"
#include "tools/workspace_tools.h"

namespace kelvane::mission {
namespace {

namespace fs = std::filesystem;
using contracts::StepExecutionResult;

// The content the step left in the file: its output's `after_sha256`, else
// the latest edit intent the journal holds for the step and path (outputs
// saved before the hashes were kept).
std::optional<std::string> after_hash(const StepExecutionResult& result, const std::string& path,
                                      const std::vector<SideEffect>& intents) {
  if (const auto it = result.output.find("after_sha256"); it != result.output.end() && it->is_string()) {
    return it->get<std::string>();
  }
  std::optional<std::string> found;
  for (const SideEffect& intent : intents) {
    if (intent.effect != kFileEditEffect || intent.step != result.step_id) continue;
    if (intent.intent.value("path", std::string()) != path) continue;
    if (const auto hash = intent.intent.find("after_sha256"); hash != intent.intent.end() && hash->is_string()) {
      // No break here: a later match replaces an earlier one, so with two intents for the same
      // step and path the second one's hash is used.
      found = hash->get<std::string>();
    }
  }
  return found;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

Json UndoOutcome::to_json() const {
  Json left = Json::array();
  for (const auto& item : skipped) {
    left.push_back(Json{{"step_id", item.step_id}, {"path", item.path}, {"reason", item.reason}});
  }
  return Json{{"mission_id", mission_id},
              {"restored", restored},
              {"deleted", deleted},
              {"skipped", std::move(left)},
              {"summary", summary}};
}

UndoOutcome undo_mission(MissionAuditStore& store, const std::string& mission_id) {
  const fs::path missions = store.root();
  const fs::path file = missions / (mission_id + ".json");
  // An id is a file name here: one that could leave the folder is unknown.
  const bool plain = !mission_id.empty() && mission_id.find_first_of("/\\") == std::string::npos && mission_id != "." &&
                     mission_id != "..";
  // An id that is not plain skips the read and ends in the same NotFound as an unknown one.
  const auto stored = plain ? read_mission_record(&store.state_store(), missions, mission_id) : std::nullopt;
  if (!stored) throw NotFound("No mission with id " + mission_id + ".");
  // A reference into `stored`, which has to stay alive until the save at the end.
  const Json& record = stored->record;
  // The file names the process that runs the mission; the row does not.
  const std::optional<Json> on_disk = read_audit_record(file);
  // Without a readable file the stored record has to supply the status.
  const std::string shown = display_status(on_disk ? *on_disk : record);
  if (shown == "running" || shown == "resuming") {
    throw InvalidArgument("Mission " + mission_id + " is still running; cancel it or wait for it to end.");
  }

  std::vector<StepExecutionResult> results;
  for (const Json& item : record.value("step_results", Json::array())) {
    results.push_back(StepExecutionResult::from_json(item));
  }
  const std::vector<SideEffect> intents = side_effects(read_journal(journal_path_for(file)));
  const tools::WorkspaceTools workspace(store.settings());

  UndoOutcome outcome;
  outcome.mission_id = mission_id;
  std::vector<std::string> notes;
  const std::vector<RollbackEntry> stack = rebuild_rollback_stack(results);
  // The order matters when two steps edited one file. If step 1 turned A into B and step 2 turned
  // B into C, undoing step 2 finds C and puts back B, which is just what the check for step 1
  // expects. The other way round, step 1 would find C and be skipped.
  for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
    tools::RollbackRecord rollback;
    try {
      rollback = tools::RollbackRecord::from_json(entry->data);
    } catch (const Error& e) {
      // The record could not be decoded, so the path comes straight from the raw data and is empty
      // when missing there.
      outcome.skipped.push_back({entry->step_id, entry->data.value("path", std::string()), e.what()});
      continue;
    }
    StepExecutionResult* result = nullptr;
    for (auto& r : results) {
      if (r.step_id == entry->step_id && !r.rolled_back && r.output.is_object() && r.output.contains("rollback")) {
        // No break, so the last result that fits is taken: same step, not yet rolled back, and
        // with rollback data in its output.
        result = &r;
      }
    }
    // No result holds this edit as still in place, so the entry is passed over without being
    // reported as skipped.
    if (result == nullptr) continue;
    const std::optional<std::string> after = after_hash(*result, rollback.path, intents);
    // Without a hash, a later change by someone else could not be told from the mission's own
    // text, so the file is left as it is.
    if (!after) {
      outcome.skipped.push_back({entry->step_id, rollback.path, "the mission kept no record of what it wrote there"});
      continue;
    }
    try {
      const tools::RollbackResult undone = workspace.rollback_text_edit_if_unchanged(rollback, *after);
      if (undone.changed_since) {
        outcome.skipped.push_back({entry->step_id, undone.path, "it changed after the mission wrote it"});
        // The result stays unmarked, so a later undo can still consider this edit.
        continue;
      }
      const std::string note = undone.deleted ? "Undo: deleted `" + undone.path + "`, which the mission created."
                                              : "Undo: restored `" + undone.path + "` to its content before.";
      (undone.deleted ? outcome.deleted : outcome.restored).push_back(undone.path);
      // Marked only after the file was changed, so the saved results show which edits were undone.
      result->rolled_back = true;
      result->rollback_notes.push_back(note);
      notes.push_back(note);
    } catch (const Error& e) {
      outcome.skipped.push_back({entry->step_id, rollback.path, e.what()});
    }
  }

  const std::size_t undone = outcome.restored.size() + outcome.deleted.size();
  if (undone == 0 && outcome.skipped.empty()) {
    outcome.summary = "Nothing to undo: mission " + mission_id + " left no file edits in place.";
    return outcome;
  }
  outcome.summary = "Undid " + std::to_string(undone) + " file edit(s) of mission " + mission_id + ".";
  if (!outcome.skipped.empty()) {
    std::vector<std::string> names;
    for (const auto& item : outcome.skipped) names.push_back(item.path + " (" + item.reason + ")");
    outcome.summary += " Left alone: " + joined(names) + ".";
  }
  // Nothing changed on disk, so the record stays as it was and the skip reasons go only to the
  // caller.
  if (undone == 0) return outcome;

  // The undo is part of the mission's history: saved like any step outcome.
  Json artifacts = record.value("artifacts", Json::object());
  // Adding the `undo` member below needs an object.
  if (!artifacts.is_object()) artifacts = Json::object();
  Json undo = outcome.to_json();
  undo.erase("mission_id");
  // A second undo replaces this artifact, while its trace lines are added after the earlier ones.
  artifacts["undo"] = std::move(undo);
  std::vector<std::string> trace;
  for (const Json& line : record.value("mission_trace", Json::array())) {
    if (line.is_string()) trace.push_back(line.get<std::string>());
  }
  trace.insert(trace.end(), notes.begin(), notes.end());
  trace.push_back(outcome.summary);
  const Json resumed = record.value("resumed_from_step", Json(nullptr));
  // The stored status is passed through unchanged: undoing the edits does not alter how the
  // mission ended.
  store.save_progress(mission_id, file.string(), record.value("request", std::string()),
                      contracts::ExecutionPlan::from_json(record.value("plan", Json::object())),
                      record.value("status", std::string("finished")), results, artifacts, trace,
                      resumed.is_string() ? std::optional<std::string>(resumed.get<std::string>()) : std::nullopt);
  return outcome;
}

}  // namespace kelvane::mission
