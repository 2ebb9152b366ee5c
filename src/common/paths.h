// Path resolution and confinement checks shared by everything that decides
// whether a path lies inside a root (the workspace, the state folder).
#pragma once

#include <filesystem>

namespace kelvane {

// `path` made absolute (against the current folder) with symbolic links
// resolved as far as the path exists; the part that does not exist yet is
// normalised lexically. Never throws.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// Whether `path` equals `root` or lies below it, compared component by
// component (so "/a/bc" is not below "/a/b"). Pass resolved paths; a
// trailing separator on `root` is ignored.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kelvane
