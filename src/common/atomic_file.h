// Whole-file rewrites that a crash cannot leave half done.
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvane {

// Replaces the file at `path` with `content`: writes a private temporary
// file in the same folder, flushes it to disk and renames it over `path`.
// Whatever moment the process dies, `path` holds either its old complete
// content or the new one. The folder must exist. Throws Error naming the
// file when any step fails (the temporary file is removed).
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace kelvane
