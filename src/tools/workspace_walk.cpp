/*
 * Turns the workspace directory into sorted listings, a short tree, a list of key files and a
 * summary of counts. The last three run on the walk template from the header: it lists a
 * directory, passes each child through enter_child and hands the surviving Entry to a visitor
 * lambda, whose WalkStep decides whether to descend, skip or end. Only real directories are
 * descended into; a link may count as a file but is not entered. Children are sorted before they
 * are visited, so the limits cut the results at the same place in an unchanged workspace.
 */
#include "tools/workspace_walk.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <utility>

#ifdef _WIN32
#include <filesystem>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "common/errors.h"
#include "common/text.h"
#include "tools/workspace_paths.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxKeyFiles = 40;
constexpr std::size_t kMaxFileTypes = 8;

bool is_skipped_name(std::string_view name) {
  return std::find(IGNORED_DIRS.begin(), IGNORED_DIRS.end(), name) != IGNORED_DIRS.end();
}

// Names the records cannot carry faithfully are left out of every walk.
bool is_unusable_name(std::string_view name) {
  return name.find_first_of("\n\r") != std::string_view::npos || !text::is_valid_utf8(name);
}

// The whole name must match. For "*.md" and "a.md.md" the star first takes nothing, then "a",
// after which ".md" fits but name is left over; the matcher returns to just after the star, lets
// it take more, and succeeds once it covers "a.md".
bool wildcard_match(std::string_view pattern, std::string_view name) {
#ifdef _WIN32
  // Both views are pointed at these lower-cased copies, so the copies must live until the function
  // returns.
  const std::string lp = text::to_lower(pattern), ln = text::to_lower(name);
  pattern = lp;
  name = ln;
#endif
  // Iterative '*' / '?' matcher with one backtrack point.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_key_file(std::string_view name) {
  return std::any_of(KEY_FILE_PATTERNS.begin(), KEY_FILE_PATTERNS.end(),
                     [&](std::string_view pattern) { return wildcard_match(pattern, name); });
}

std::string join_path(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  // A directory that already ends in a separator, such as "/", gets no second one; enter_child
  // compares the joined text exactly, so a doubled separator would defeat that check.
  if (out.empty() || (out.back() != '/' && out.back() != static_cast<char>(fs::path::preferred_separator))) {
    out += static_cast<char>(fs::path::preferred_separator);
  }
  out += name;
  return out;
}

}  // namespace

std::string extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A name whose only dot comes first has no extension: ".gitignore" gives "", while "a.tar.GZ"
  // gives ".gz".
  if (dot == std::string_view::npos || dot == 0) return "";
  return text::to_lower(name.substr(dot));
}

bool list_directory(const std::string& dir, std::vector<DirChild>& out) {
  out.clear();
#ifdef _WIN32
  std::error_code ec;
  fs::directory_iterator it(path_from_text(dir), ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const auto& entry = *it;
    EntryKind kind = EntryKind::kOther;
    // Links are tested first because is_directory and is_regular_file follow them. A link to a
    // parent directory would otherwise be reported as a directory and walked in circles.
    if (entry.is_symlink(ec)) {
      kind = EntryKind::kLink;
    } else if (entry.is_directory(ec)) {
      kind = EntryKind::kDirectory;
    } else if (entry.is_regular_file(ec)) {
      kind = EntryKind::kFile;
    }
    out.push_back({path_text(entry.path().filename()), kind});
  }
  std::sort(out.begin(), out.end(),
            [](const DirChild& a, const DirChild& b) { return text::to_lower(a.name) < text::to_lower(b.name); });
#else
  const int fd = open_directory(dir);
  if (fd < 0) return false;
  const bool listed = list_directory_at(fd, out);
  close(fd);
  return listed;
#endif
}

#ifndef _WIN32
int open_directory(const std::string& dir) { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

namespace {

EntryKind kind_of(int dir_fd, const char* name, unsigned char type) {
  // Some file systems do not report a type with the name, so it is looked up here without
  // following links. If that lookup fails too, the child ends up as kOther.
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
  }
  if (type == DT_DIR) return EntryKind::kDirectory;
  if (type == DT_REG) return EntryKind::kFile;
  if (type == DT_LNK) return EntryKind::kLink;
  return EntryKind::kOther;
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

bool list_directory_at(int fd, std::vector<DirChild>& out) {
  out.clear();
  // Reading a directory moves the descriptor's offset, so without this rewind a second listing of
  // the same descriptor would come back empty.
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
#ifdef __linux__
  // The kernel's records straight into one buffer: no directory stream to
  // allocate, and as many entries per call as fit.
  alignas(8) char buffer[32768];
  for (;;) {
    const ssize_t got = getdents64(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Records vary in length, so the step is the record's own d_reclen. It is taken before the
      // "." and ".." check, whose continue would otherwise loop on the same record.
      at += entry->d_reclen;
      if (is_dot_or_dot_dot(entry->d_name)) continue;
      out.push_back({entry->d_name, kind_of(fd, entry->d_name, entry->d_type)});
    }
  }
#else
  // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
  // caller's fd stays open.
  const int own = dup(fd);
  if (own < 0) return false;
  DIR* handle = fdopendir(own);
  if (handle == nullptr) {
    close(own);
    return false;
  }
  while (const dirent* entry = readdir(handle)) {
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    out.push_back({entry->d_name, kind_of(fd, entry->d_name, entry->d_type)});
  }
  closedir(handle);
#endif
  std::sort(out.begin(), out.end(), [](const DirChild& a, const DirChild& b) { return a.name < b.name; });
  return true;
}
#endif

Json WorkspaceSummary::to_json() const {
  Json types = Json::object();
  for (const auto& [extension, count] : file_types) types[extension] = count;
  return Json{{"workspace_root", workspace_root}, {"artifact_root", artifact_root},
              {"file_count", file_count},         {"tree", tree},
              {"key_files", key_files},           {"file_types", types}};
}

// Fills the entry for one child, or returns false when walks leave it out. A rejected child may
// leave the entry half updated, so it must not be used then. entry.name is a view of the caller's
// string, and walk reuses the entry, so visitors copy what they keep.
bool WorkspaceTools::enter_child(const std::string& parent_absolute, const std::string& parent_relative,
                                 int parent_depth, const std::string& name, Entry& entry) const {
  if (is_skipped_name(name) || is_unusable_name(name)) return false;
  entry.absolute = join_path(parent_absolute, name);
  if (entry.absolute == artifact_text_ || entry.absolute == artifact_unresolved_text_) return false;
  entry.relative = parent_relative.empty() ? name : parent_relative + "/" + name;
  entry.name = name;
  entry.depth = parent_depth + 1;
  return true;
}

// A link counts only when its target resolves to a regular file inside the workspace, so links to
// directories or to outside files are not counted.
bool WorkspaceTools::counts_as_file(const Entry& entry) const {
  if (entry.kind == EntryKind::kFile) return true;
  if (entry.kind != EntryKind::kLink) return false;
  try {
    const fs::path target = resolve_path(path_from_text(entry.absolute));
    std::error_code ec;
    return is_within(target, workspace_root_) && fs::is_regular_file(target, ec);
  } catch (const Error&) {
    return false;  // a link loop is no file
  }
}

std::vector<std::string> WorkspaceTools::tree_snapshot(int max_depth, int limit) const {
  std::vector<std::string> lines;
  if (limit <= 0) return lines;
  walk([&](const Entry& entry) {
    if (lines.size() >= static_cast<std::size_t>(limit)) return WalkStep::kStop;
    // Reached only when max_depth is below 1, since the return below already keeps the walk from
    // going deeper. The result is then empty.
    if (entry.depth > max_depth) return WalkStep::kSkipChildren;
    lines.push_back(entry.kind == EntryKind::kDirectory ? entry.relative + "/" : entry.relative);
    return entry.depth >= max_depth ? WalkStep::kSkipChildren : WalkStep::kContinue;
  });
  return lines;
}

std::vector<std::string> WorkspaceTools::key_files() const {
  std::vector<std::string> found;
  walk([&](const Entry& entry) {
    // The name test comes first because it is cheap, while counts_as_file may have to resolve a
    // link on disk.
    if (is_key_file(entry.name) && counts_as_file(entry)) found.push_back(entry.relative);
    return found.size() >= kMaxKeyFiles ? WalkStep::kStop : WalkStep::kContinue;
  });
  return found;
}

WorkspaceSummary WorkspaceTools::workspace_summary() const {
  WorkspaceSummary summary;
  summary.workspace_root = path_text(workspace_root_);
  summary.artifact_root = path_text(artifact_root_);
  // One walk gathers the count, the tree and the key files: all three
  // follow the same walk order and skip rules.
  std::vector<std::pair<std::string, long long>> types;
  std::unordered_map<std::string, std::size_t> type_index;
  constexpr int kTreeDepth = 3;
  constexpr std::size_t kTreeLimit = 120;
  bool tree_full = false;
  walk([&](const Entry& entry) {
    // A full tree only ends the collecting of lines. The walk goes on, because file_count and the
    // type counts need every file at every depth.
    if (!tree_full) {
      if (summary.tree.size() >= kTreeLimit) {
        tree_full = true;
      } else if (entry.depth <= kTreeDepth) {
        summary.tree.push_back(entry.kind == EntryKind::kDirectory ? entry.relative + "/" : entry.relative);
      }
    }
    if (entry.kind == EntryKind::kDirectory || !counts_as_file(entry)) return WalkStep::kContinue;
    ++summary.file_count;
    std::string extension = extension_of(entry.name);
    if (extension.empty()) extension = "<none>";
    // type_index holds each extension's position in types, so a new one gets the current size and
    // must be appended at once. The vector keeps the order of first appearance.
    auto [it, inserted] = type_index.try_emplace(extension, types.size());
    if (inserted) types.emplace_back(std::move(extension), 0);
    ++types[it->second].second;
    if (summary.key_files.size() < kMaxKeyFiles && is_key_file(entry.name)) summary.key_files.push_back(entry.relative);
    return WalkStep::kContinue;
  });
  // Equal counts keep the order in which the walk met them: .h 3, .cpp 5, .md 3 becomes .cpp, .h,
  // .md. Sorting before the cut keeps the most frequent types.
  std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (types.size() > kMaxFileTypes) types.resize(kMaxFileTypes);
  summary.file_types = std::move(types);
  return summary;
}

}  // namespace kelvane::tools
