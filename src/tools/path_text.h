// UTF-8 text of file-system paths, the same on every platform (on Windows
// path::string() would use the ANSI code page instead).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvane::tools {

inline std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
#else
  return path.string();
#endif
}

inline std::filesystem::path path_from_text(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::path(utf8);
#endif
}

}  // namespace kelvane::tools
