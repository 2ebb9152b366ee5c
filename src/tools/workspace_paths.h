// Path rules the workspace tools share: resolving a path the way the
// confinement check needs it, and the component-wise containment test.
// Plain functions of the disk's current state; safe on any thread.
#pragma once

#include <filesystem>

namespace kelvane::tools {

// Whether `path` equals `root` or lies below it, compared component by
// component (case-insensitively on Windows).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Absolute form of `path` with `.` and `..` collapsed and links followed as
// far as the path exists; a missing tail stays as written (realpath rules).
// Throws InvalidArgument after too many link hops, Error when a link
// cannot be read.
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace kelvane::tools
