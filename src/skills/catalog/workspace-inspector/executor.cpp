#include "skills/catalog/workspace-inspector/executor.h"

#include "skills/catalog/workspace_skill_text.h"
#include "skills/skill_execution_context.h"
#include "tools/workspace_tools.h"

namespace kelvane::skills::catalog {

Json WorkspaceInspectorSkill::execute(const Json& /*payload*/, const SkillExecutionContext& context) const {
  const tools::WorkspaceTools workspace(context.settings);
  const tools::WorkspaceSummary summary = workspace.workspace_summary();
  // The end is clamped to the list's size: 3 key files give 3 reviewed paths, 25 give the first
  // 10, and none gives an empty vector.
  std::vector<std::string> reviewed(
      summary.key_files.begin(),
      summary.key_files.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, summary.key_files.size())));
  const std::vector<std::string> lines = {
      "Workspace root: " + summary.workspace_root,
      "Artifact root: " + summary.artifact_root,
      "Files scanned: " + std::to_string(summary.file_count),
      "Key files: " + (reviewed.empty() ? std::string("none") : join(reviewed, ", ")),
      "Top file types: " + render_extension_counts(summary.file_types),
  };
  // Created as an array so that evidence is [] rather than null when there is no key file.
  Json evidence = Json::array();
  for (const auto& path : reviewed) evidence.push_back("workspace:" + path);
  return Json{{"status", "completed"},
              {"summary", "Inspected " + summary.workspace_root + ": " + std::to_string(summary.file_count) +
                              " files, " + std::to_string(summary.key_files.size()) + " key files."},
              {"workspace_summary", join(lines, "\n")},
              {"tree", summary.tree},
              {"key_files", summary.key_files},
              {"files_reviewed", reviewed},
              {"evidence", evidence}};
}

std::shared_ptr<const skills::SkillExecutor> make_workspace_inspector_executor() {
  return std::make_shared<const WorkspaceInspectorSkill>();
}

}  // namespace kelvane::skills::catalog
