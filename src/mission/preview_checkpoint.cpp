/*
 * Compares the diff a person saw in a dry run with a fresh dry run just before the real edit.
 * previewed_diffs builds the step-to-diff map from saved artifacts and step results, and
 * preview_checkpoint looks the step up in it. A match is decided here without the approval engine;
 * a mismatch goes to the engine under a key tied to the new diff.
 */
#include "mission/preview_checkpoint.h"

#include "common/crypto.h"

namespace kelvane::mission {

using contracts::PlanStep;
using contracts::SkillDefinition;
using contracts::StepExecutionResult;

std::map<std::string, std::string> previewed_diffs(const std::vector<StepExecutionResult>& results,
                                                   const Json& artifacts) {
  std::map<std::string, std::string> diffs;
  if (const auto kept = artifacts.find(kPreviewedDiffsArtifact); kept != artifacts.end() && kept->is_object()) {
    for (const auto& [step, diff] : kept->items()) {
      if (diff.is_string()) diffs[step] = diff.get<std::string>();
    }
  }
  // Read after the kept artifacts, so a step present in both ends with the diff from its result,
  // and a later result replaces an earlier one.
  for (const StepExecutionResult& result : results) {
    if (!result.is_preview() || result.skill != "file-editor" || !result.output.is_object()) continue;
    if (const auto diff = result.output.find("diff"); diff != result.output.end() && diff->is_string()) {
      diffs[result.step_id] = diff->get<std::string>();
    }
  }
  return diffs;
}

std::optional<ApprovalDecision> preview_checkpoint(ApprovalPolicyEngine& approvals, const skills::SkillRuntime& runtime,
                                                   const std::map<std::string, std::string>& previews,
                                                   const std::string& mission_id, const std::string& request,
                                                   const PlanStep& step, const SkillDefinition& skill,
                                                   const Json& payload, const skills::SkillExecutionContext& context) {
  const auto shown = previews.find(step.id);
  if (shown == previews.end() || skill.name != "file-editor" || context.dry_run) return std::nullopt;
  skills::SkillExecutionContext look = context;
  look.dry_run = true;
  const Json now = runtime.execute(skill, payload, look);
  // A missing diff counts as empty text, so it differs from any non-empty preview and goes to
  // approval.
  const std::string diff = now.is_object() ? now.value("diff", std::string()) : std::string();
  if (diff == shown->second) {
    ApprovalDecision same;  // allowed, nothing to wait for
    same.notes = {"The edit is the one its preview showed."};
    return same;
  }
  const std::string path = now.is_object() ? now.value("edited_path", std::string()) : std::string();
  // The key ends in 16 hex digits of the new diff's hash, so if the file changes again, the next
  // diff gets a different key.
  ApprovalDecision decision =
      approvals.evaluate(mission_id, step.id, std::string("sensitive_file_write"), request, payload,
                         "The change to " + path + " differs from its preview.", false,
                         action_fingerprint(step, payload) + ":" + crypto::sha256_hex(diff).substr(0, 16));
  decision.notes.insert(decision.notes.begin(),
                        "The change to " + path + " is not the one its preview showed (the file changed since).");
  return decision;
}

}  // namespace kelvane::mission
