#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/text.h"
#include "tools/path_text.h"
#include "tools/workspace_folder.h"
#include "tools/workspace_paths.h"
#include "tools/workspace_tools.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

std::string WorkspaceTools::write_artifact(const std::string& relative_path, const std::string& content,
                                           bool overwrite) const {
  const fs::path target = resolve_path(artifact_root_ / path_from_text(relative_path));
  if (!is_within(target, artifact_root_)) throw PermissionError("Artifact target escapes the allowed artifact root.");
  if (is_record_path(target)) throw PermissionError(std::string(RECORDS_REFUSED));
  const std::string data = text::platform_line_breaks(content);
  // Beneath the artifact root, which may itself be a link the user made.
  const fs::path relative = target.lexically_relative(artifact_root_);
  const std::string shown = path_text(target);
  // Written over or created in one step under the folder's writer lock; a
  // create links the finished file into place, so an existing file is never
  // touched.
  const WorkspaceFolder folder(artifact_root_, relative.parent_path(), shown, {.create_missing = true, .lock = true});
  const std::string name = relative.filename().string();
  FileWriteOptions options = workspace_write_options(shown);
  if (overwrite) {
    replace_file_at(folder.fd(), name, data, options);
  } else if (!create_file_at(folder.fd(), name, data, options)) {
    throw AlreadyExists("Artifact already exists: " + shown);
  }
  return path_text(target);
}

}  // namespace kelvane::tools
