// The workspace walk, private to the workspace tools: one directory
// listing, the names walks leave out, and the depth-first walk template
// every listing, summary and search follows. Included only by the
// workspace tools' own sources.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/path_text.h"
#include "tools/workspace_tools.h"

namespace kelvane::tools {

enum class EntryKind { kDirectory, kFile, kLink, kOther };

struct DirChild {
  std::string name;
  EntryKind kind;
};

// Lists one directory, names sorted by character code (case-insensitively
// on Windows). Returns false when the directory cannot be read.
bool list_directory(const std::string& dir, std::vector<DirChild>& out);

#ifndef _WIN32
// Opens the directory `dir` for listing and for opening its files by name;
// -1 when it cannot be opened. The caller closes the descriptor.
int open_directory(const std::string& dir);
// Lists the open directory `fd` as list_directory does (from its start;
// the descriptor stays open).
bool list_directory_at(int fd, std::vector<DirChild>& out);
#endif

// The lower-cased extension with its dot, "" when the name has none.
std::string extension_of(std::string_view name);

struct WorkspaceTools::Entry {
  std::string absolute;  // native path below the workspace root
  std::string relative;  // relative form
  std::string_view name;
  int depth = 1;  // number of components
  EntryKind kind = EntryKind::kOther;
};

enum class WalkStep { kContinue, kSkipChildren, kStop };

template <typename Visit>
void WorkspaceTools::walk(Visit&& visit) const {
  struct Frame {
    std::string absolute;
    std::string relative;
    int depth;
    std::vector<DirChild> children;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({path_text(workspace_root_), "", 0, {}, 0});
  if (!list_directory(stack.back().absolute, stack.back().children)) return;
  Entry entry;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      stack.pop_back();
      continue;
    }
    const DirChild& child = frame.children[frame.next++];
    if (!enter_child(frame.absolute, frame.relative, frame.depth, child.name, entry)) continue;
    entry.kind = child.kind;
    const WalkStep step = visit(static_cast<const Entry&>(entry));
    if (step == WalkStep::kStop) return;
    if (step == WalkStep::kContinue && child.kind == EntryKind::kDirectory) {
      Frame next{entry.absolute, entry.relative, entry.depth, {}, 0};
      if (list_directory(next.absolute, next.children)) stack.push_back(std::move(next));
    }
  }
}

}  // namespace kelvane::tools
