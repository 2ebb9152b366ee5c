#include "tools/workspace_tools.h"

#include <utility>

#include "common/errors.h"
#include "tools/path_text.h"
#include "tools/workspace_paths.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

std::string WorkspaceTools::relative_form(const fs::path& resolved) const {
  // With root `/w`, `/w/a/b` becomes `a/b`, with forward slashes on every platform.
  std::string out = resolved.lexically_relative(workspace_root_).generic_string();
  return out.empty() ? "." : out;
}

WorkspaceTools::WorkspaceTools(contracts::OperatorSettings settings) : settings_(std::move(settings)) {
  workspace_root_ = resolve_path(settings_.workspace_root);
  // Keeps the folder's name with its own link, if it is one, not followed; artifact_root_ holds
  // the place it leads to.
  artifact_root_unresolved_ = (workspace_root_ / settings_.artifact_dir_name).lexically_normal();
  // Resolved before creation, so a link to a missing folder gets its target created.
  fs::create_directories(resolve_path(settings_.artifact_root()));
  artifact_root_ = resolve_path(settings_.artifact_root());
  state_root_ = resolve_path(settings_.state_root());
  artifact_text_ = path_text(artifact_root_);
  artifact_unresolved_text_ = path_text(artifact_root_unresolved_);
}

bool WorkspaceTools::is_record_path(const fs::path& resolved) const {
  if (is_within(resolved, state_root_)) return true;
  for (const auto name : RECORD_DIRS) {
    if (is_within(resolved, artifact_root_ / name)) return true;
  }
  return false;
}

fs::path WorkspaceTools::readable_path(const std::string& relative_path) const {
  const fs::path resolved = resolve_workspace_path(relative_path);
  // The approval key, the state database and the mission records (audits,
  // journals, kept copies of replaced files) are not the operator's to read
  // or change: a step could forge its own mission's history.
  if (is_record_path(resolved)) throw PermissionError(std::string(RECORDS_REFUSED));
  return resolved;
}

fs::path WorkspaceTools::writable_path(const std::string& relative_path) const {
  const fs::path resolved = readable_path(relative_path);
  // A repository's config and hooks start programs on the next git command.
  for (const auto& part : resolved.lexically_relative(workspace_root_)) {
    // Matches a whole component at any depth: `sub/.git/config` is refused, `.gitignore` passes.
    if (part == ".git") throw PermissionError("Edits inside a .git folder are refused: " + relative_path);
  }
  return resolved;
}

fs::path WorkspaceTools::resolve_workspace_path(const std::string& relative_path) const {
  // Joining an absolute path replaces the root, so `/etc/x` stays `/etc/x` and the next check
  // decides.
  const fs::path resolved = resolve_path(workspace_root_ / path_from_text(relative_path));
  if (!is_within(resolved, workspace_root_)) throw PermissionError("Path escapes workspace root.");
  return resolved;
}

}  // namespace kelvane::tools
