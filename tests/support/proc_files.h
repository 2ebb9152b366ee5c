#pragma once
// Reading another process's /proc entries in tests. Such a process may end
// while its file is read: the read then fails (ESRCH) and counts as empty,
// never as an exception. Thread-safe.

#include <filesystem>
#include <string>

namespace kelvane::testing {

// The whole of `path` (for example /proc/PID/cmdline), or "" when it cannot
// be read to its end.
std::string read_proc_file(const std::filesystem::path& path);

}  // namespace kelvane::testing
