/*
 * Compares a file's current hash with the two hashes an edit intent recorded, and so decides
 * whether a resumed step runs, counts as done or stops the mission. The intent's fields are
 * written by one function and read back by another under the same key names, so a renamed key has
 * to change in both. Journal effects first pass through a filter that leaves the newest edit
 * intent per step; the check then picks one step's intent from such a list.
 */
#include "mission/interrupted_edits.h"
#include "contracts/skill_output_keys.h"

#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace kelvane::mission {

Json edit_intent_fields(const tools::EditIntent& intent) {
  Json fields = Json::object();
  fields["path"] = intent.relative_path;
  fields["before_sha256"] = intent.before_sha256;
  fields["after_sha256"] = intent.after_sha256;
  fields["rollback"] = intent.rollback.to_json();
  return fields;
}

// Keeps one slot per step: by_step maps a step id to its index in out, and a later intent
// overwrites that slot. Intents for steps A, B, A come out as the second A followed by B, so the
// order is that of first appearance.
std::vector<SideEffect> latest_edit_intents(const std::vector<SideEffect>& effects) {
  std::map<std::string, std::size_t> by_step;
  std::vector<SideEffect> out;
  for (const SideEffect& effect : effects) {
    if (effect.effect != kFileEditEffect) continue;
    if (const auto it = by_step.find(effect.step); it != by_step.end()) {
      out[it->second] = effect;
    } else {
      by_step[effect.step] = out.size();
      out.push_back(effect);
    }
  }
  return out;
}

InterruptedEdit check_interrupted_edit(const std::vector<SideEffect>& intents, const std::string& step_id,
                                       std::size_t step_number, const std::string& mode,
                                       const tools::WorkspaceTools& workspace) {
  const SideEffect* found = nullptr;
  // The loop runs to the end on purpose of order: if a step occurs twice, its last intent decides.
  for (const SideEffect& intent : intents) {
    if (intent.step == step_id) found = &intent;
  }
  if (!found) return {};
  const Json& fields = found->intent;
  const std::string path = fields.value("path", std::string());
  const std::string before = fields.value("before_sha256", std::string());
  const std::string after = fields.value("after_sha256", std::string());
  // Without a path or an after hash there is nothing to compare, so the step runs as usual.
  if (path.empty() || after.empty()) return {};
  const std::string now = workspace.content_hash(path);
  if (now == before) return {};  // the edit never landed (or wrote the same bytes)
  if (now != after) {
    InterruptedEdit changed;
    changed.kind = InterruptedEdit::Kind::kChanged;
    changed.message = path + " changed outside the mission since step " + std::to_string(step_number) + " was planned.";
    return changed;
  }
  // The same output the file editor gives, rebuilt from what the intent kept.
  const bool created = before == tools::ABSENT_CONTENT_HASH;
  std::error_code ec;
  // A failed size lookup sets ec instead of throwing, and bytes_written below is then 0.
  const auto size = std::filesystem::file_size(workspace.resolve_workspace_path(path), ec);
  InterruptedEdit done;
  done.kind = InterruptedEdit::Kind::kDone;
  done.output = Json{{"status", "completed"},
                     {"summary", "Applied " + mode + " on `" + path +
                                     "`. Change detected. It had landed before the mission was interrupted and "
                                     "was not repeated."},
                     {contracts::output_key::kEditedPath, path},
                     {"operation", mode},
                     {"changed", true},
                     {"created", created},
                     {"diff", "(applied before the interruption; " + after.substr(0, 12) + " is its content hash)"},
                     {"bytes_written", ec ? 0 : static_cast<long long>(size)},
                     {contracts::output_key::kRollback, fields.value("rollback", Json::object())},
                     {contracts::output_key::kBeforeSha256, before},
                     {contracts::output_key::kAfterSha256, after},
                     {"evidence", Json::array({"path:" + path, "operation:" + mode,
                                               std::string("created:") + (created ? "True" : "False"), "changed:True",
                                               "resumed:already_applied"})}};
  return done;
}

}  // namespace kelvane::mission
