#include "common/paths.h"

#include <system_error>

namespace kelvane {

namespace fs = std::filesystem;

fs::path resolved_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : resolved;
}

bool path_within(const fs::path& path, const fs::path& root) {
  auto it = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // A trailing empty component ("root/") matches the end of the other path.
    if (r->empty()) continue;
    if (it == path.end() || *it != *r) return false;
    ++it;
  }
  return true;
}

}  // namespace kelvane
