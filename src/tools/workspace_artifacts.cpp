/*
 * Writes a text file below the artifact root and returns its path as text. The target is resolved
 * first, then checked against the root and the protected state folder, and only then are folders
 * made and the file opened. Without `overwrite`, an existing target is refused.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/errors.h"
#include "tools/path_text.h"
#include "tools/workspace_paths.h"
#include "tools/workspace_tools.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

std::string WorkspaceTools::write_artifact(const std::string& relative_path, const std::string& content,
                                           bool overwrite) const {
  // Joining with an absolute path discards the root, and ".." can climb out of it, so the checks
  // below must run on the resolved result.
  const fs::path target = resolve_path(artifact_root_ / path_from_text(relative_path));
  if (!is_within(target, artifact_root_)) throw PermissionError("Artifact target escapes the allowed artifact root.");
  if (is_within(target, state_root_)) {
    throw PermissionError("Artifact target lies in the workspace's protected state folder: " + relative_path);
  }
  std::error_code ec;
  // `symlink_status` does not follow links, so a dangling link counts as existing too.
  if (!overwrite && fs::exists(fs::symlink_status(target, ec))) {
    throw AlreadyExists("Artifact already exists: " + path_text(target));
  }
  fs::create_directories(target.parent_path());
#ifdef _WIN32
  std::string data;
  data.reserve(content.size());
  // Binary mode translates nothing, so line feeds get their carriage return here: "a\nb" grows
  // from 3 to 4 bytes.
  for (char c : content) {
    if (c == '\n') data += '\r';
    data += c;
  }
#else
  const std::string& data = content;
#endif
  // Exclusive creation closes the gap between the check above and the write.
#ifdef _WIN32
  std::FILE* file = _wfopen(target.c_str(), overwrite ? L"wb" : L"wbx");
#else
  std::FILE* file = std::fopen(target.c_str(), overwrite ? "wb" : "wbx");
#endif
  if (file == nullptr) {
    if (!overwrite && errno == EEXIST) throw AlreadyExists("Artifact already exists: " + path_text(target));
    throw Error("Cannot write " + path_text(target) + ": " + std::strerror(errno) + ".");
  }
  const bool ok = std::fwrite(data.data(), 1, data.size(), file) == data.size();
  // `fclose` comes first in the test so that the file is closed even after a short write. It also
  // flushes the buffer, so a full disk may show up only here.
  if (std::fclose(file) != 0 || !ok) throw Error("Cannot write " + path_text(target) + ".");
  return path_text(target);
}

}  // namespace kelvane::tools
