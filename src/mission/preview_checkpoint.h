// Applying a preview: a mission first run as a dry run and then resumed for
// real applies the edits its preview showed. Each file edit is previewed
// again before it runs; the same diff runs, and a different one (the file
// changed since the person looked) waits for an approval of that very
// diff, with nothing written.
//
// Thread-safety: pure functions, apart from the approval engine's store
// (which serialises its own calls).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "contracts/brain_contracts.h"
#include "contracts/skill_records.h"
#include "mission/approval_policy.h"
#include "skills/skill_execution_context.h"
#include "skills/skill_runtime.h"

namespace kelvane::mission {

// The artifact that keeps the previewed diffs across runs, so a run that
// stops at the checkpoint still has them when it resumes.
inline constexpr const char* kPreviewedDiffsArtifact = "previewed_diffs";

// Step id -> diff shown by the file-editor previews among `results`, over
// the diffs kept in `artifacts` (kPreviewedDiffsArtifact).
std::map<std::string, std::string> previewed_diffs(const std::vector<contracts::StepExecutionResult>& results,
                                                   const Json& artifacts);

// For a file edit with an entry in `previews`, run for real: the decision
// on running it now. The edit is previewed again through `runtime` (a dry
// run); the same diff is allowed with the note "The edit is the one its
// preview showed."; another is decided by `approvals` as a
// "sensitive_file_write" request for that diff (pending, approved once,
// or rejected: not allowed and not waiting). nullopt for any other step,
// or in a dry run.
std::optional<ApprovalDecision> preview_checkpoint(ApprovalPolicyEngine& approvals, const skills::SkillRuntime& runtime,
                                                   const std::map<std::string, std::string>& previews,
                                                   const std::string& mission_id, const std::string& request,
                                                   const contracts::PlanStep& step,
                                                   const contracts::SkillDefinition& skill, const Json& payload,
                                                   const skills::SkillExecutionContext& context);

}  // namespace kelvane::mission
