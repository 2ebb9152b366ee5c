/*
 * Resolves a path by walking its components over a stack, replacing links by their targets, and
 * tests containment by comparing components. The containment test does not touch the disk or
 * collapse `..`, so both of its paths should be resolved first.
 */
#include "tools/workspace_paths.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "tools/path_text.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

// Ends link cycles: 40 links may be followed in one resolution, and the 41st throws.
constexpr int kMaxLinkHops = 40;

bool same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return text::to_lower(path_text(a)) == text::to_lower(path_text(b));
#else
  return a == b;
#endif
}

}  // namespace

// Whole components are compared, so /ws/ab is not within /ws/a although the text begins alike.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || !same_component(*p, *r)) return false;
  }
  return true;
}

fs::path resolve_path(const fs::path& path) {
  fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
  std::vector<fs::path> pending;  // components still to walk, next at the back
  for (const auto& part : absolute.relative_path()) pending.push_back(part);
  std::reverse(pending.begin(), pending.end());
  fs::path result = absolute.root_path();
  int hops = 0;
  while (!pending.empty()) {
    fs::path part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The links before this point are already followed, so with /a/link pointing to /b/c,
      // /a/link/../x becomes /b/x, not /a/x.
      result = result.parent_path();
      continue;
    }
    fs::path next = result / part;
    std::error_code ec;
    // A component that is missing or cannot be examined counts as no link and is appended as
    // written.
    if (fs::is_symlink(fs::symlink_status(next, ec))) {
      if (++hops > kMaxLinkHops) throw InvalidArgument("Too many levels of symbolic links: " + path_text(path));
      const fs::path target = fs::read_symlink(next, ec);
      if (ec == std::errc::invalid_argument) {
        // No longer a link (replaced since it was looked at): look again.
        pending.push_back(std::move(part));
        continue;
      }
      if (ec) throw Error("Cannot read link " + path_text(next) + ": " + ec.message());
      const fs::path target_parts = target.relative_path();
      std::vector<fs::path> parts(target_parts.begin(), target_parts.end());
      // Pushed in reverse so the target's first part is walked next, ahead of the rest of the
      // path. A relative target continues from the link's own folder, which `result` still holds.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
      if (target.is_absolute()) result = target.root_path();
      continue;
    }
    result = std::move(next);
  }
  return result;
}

}  // namespace kelvane::tools
