// One folder of the workspace, opened beneath the workspace root without
// following any link, and optionally locked for one writer.
//
// The folder is opened with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS)
// from a descriptor of the root where the kernel has that call, else one
// O_NOFOLLOW open per component; so a folder swapped for a link after the
// confinement check fails with "Path escapes workspace root." instead of
// leading the write elsewhere.
//
// The lock is flock(LOCK_EX) on the folder itself, held from construction to
// destruction. It belongs to the folder's inode, so every process, thread and
// workspace that reaches the folder (by whatever path) shares it: the
// read-modify-writes of the files in one folder run one at a time.
//
// An object serves one operation on one thread; separate objects may be used
// on any threads at once.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"

namespace kelvane::tools {

// The options of one workspace write: the test seam's (set_workspace_write_seam), naming `shown` in errors.
FileWriteOptions workspace_write_options(const std::string& shown);

struct FolderAccess {
  bool create_missing = false;  // make missing folders on the way (else a missing one is "absent")
  bool lock = false;            // hold the folder's writer lock
  bool use_openat2 = true;      // false: the per-component road (tests of older kernels)
};

class WorkspaceFolder {
 public:
  // `relative`: the folder below `root`, free of links and `..` (the
  // confinement rule's resolved form); empty or "." is the root itself. A
  // missing root reads as an absent folder unless create_missing is set.
  // `shown` names the file in errors. Throws PermissionError "Path escapes
  // workspace root." when a component is a link or leads out, Error
  // "Cannot write SHOWN: REASON." for other system errors.
  WorkspaceFolder(const std::filesystem::path& root, const std::filesystem::path& relative, std::string shown,
                  const FolderAccess& access);
  ~WorkspaceFolder();
  WorkspaceFolder(const WorkspaceFolder&) = delete;
  WorkspaceFolder& operator=(const WorkspaceFolder&) = delete;

  // False when the folder does not exist (only without create_missing).
  bool present() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The entry `name` (links not followed); nullopt when missing.
  std::optional<struct stat> entry(const std::string& name) const;
  // Reads the whole file `name` (refusing a link) and its status, with room
  // for `spare` more bytes. Throws PermissionError for a link, Error
  // "Cannot read SHOWN: REASON.".
  std::string read(const std::string& name, struct stat& status, std::size_t spare = 0) const;
  // Opens the file `name` for reading (not blocking on a pipe), refusing a
  // link; the caller closes the descriptor. Throws as read does.
  int open_for_reading(const std::string& name) const;
  // Removes the file `name`; true when it existed. Throws Error.
  bool remove(const std::string& name) const;

 private:
  int open_parts(int root_fd, const std::filesystem::path& relative, const std::vector<std::string>& parts,
                 const FolderAccess& access) const;

  int fd_ = -1;
  std::string shown_;
};

}  // namespace kelvane::tools
