/*
 * Turns a root and a relative path into one held folder descriptor, and lists, reads and deletes
 * entries by name relative to it, so a later rename or swap of the path cannot redirect them. The
 * constructor opens the root, hands the components to open_parts and then takes the lock if asked.
 * A missing folder is a normal outcome, kept as fd_ == -1, which entry and remove treat as having
 * nothing in it. Two process-wide states are shared by all objects: the openat2 flag and the write
 * seam.
 */
#include "tools/workspace_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "common/mutex.h"
#include "tools/workspace_io.h"
#include "tools/workspace_tools.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

// O_CLOEXEC matters for the lock too: a descriptor inherited by a started program would keep the
// flock held after this object closed its own.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Cleared when the kernel (or a seccomp filter) refuses openat2, so later
// opens take the per-component road at once.
std::atomic<bool> g_openat2_works{true};

[[noreturn]] void escape() { throw PermissionError("Path escapes workspace root."); }

[[noreturn]] void system_failure(const std::string& shown, int error_number) {
  throw Error(write_failure_message(shown, error_number));
}

// openat2 with the confinement's resolve rules; -1 with errno ENOSYS when
// the call is missing.
int open_beneath(int dir_fd, const char* path, int flags) {
#ifdef SYS_openat2
  // Zeroed because openat2 rejects a nonzero mode when no file is being created.
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags);
  // A link met on the way gives ELOOP and a step above dir_fd gives EXDEV; open_parts turns both
  // into the escape error.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// ENOSYS is a kernel without the call, EPERM a filter's refusal, E2BIG and EINVAL a kernel that
// does not know the structure or its flags. Other errors are real answers about the path and must
// not trigger the fallback.
bool means_no_openat2(int error_number) {
  return error_number == ENOSYS || error_number == EPERM || error_number == E2BIG || error_number == EINVAL;
}

// Opens the one component `name` below `dir_fd` as a folder, refusing a
// link. -1 with errno set when it cannot.
int open_component(int dir_fd, const std::string& name, bool use_openat2) {
  if (use_openat2 && g_openat2_works.load()) {
    const int fd = open_beneath(dir_fd, name.c_str(), kFolderFlags);
    if (fd >= 0 || !means_no_openat2(errno)) return fd;
    g_openat2_works.store(false);
  }
  const int fd = ::openat(dir_fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd >= 0) return fd;
  const int saved = errno;
  // O_DIRECTORY may win over O_NOFOLLOW: a link then reads as "not a folder".
  struct stat st {};
  if (saved == ENOTDIR && ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  } else {
    errno = saved;
  }
  return -1;
}

Mutex g_seam_mutex;
FileWriteOptions g_seam GUARDED_BY(g_seam_mutex);

}  // namespace

void set_workspace_write_seam(FileWriteOptions seam) {
  MutexLock lock(g_seam_mutex);
  g_seam = std::move(seam);
}

FileWriteOptions workspace_write_options(const std::string& shown) {
  FileWriteOptions options;
  {
    MutexLock lock(g_seam_mutex);
    // Copied under the lock, so a seam set later does not alter a write already prepared.
    options = g_seam;
  }
  // New workspace files get what any program's would: 0666 less the umask.
  options.mode = 0666;
  options.shown_name = shown;
  return options;
}

WorkspaceFolder::WorkspaceFolder(const fs::path& root, const fs::path& relative, std::string shown,
                                 const FolderAccess& access)
    : shown_(std::move(shown)) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string text = part.string();
    // "src/./lib/" yields src and lib; the trailing separator shows up as an empty part.
    if (text.empty() || text == ".") continue;
    if (text == ".." || part.is_absolute() || text == "/") escape();
    parts.push_back(text);
  }
  // No O_NOFOLLOW here: the root itself may be reached through a link, and the refusal of links
  // starts below it.
  const int root_fd = ::open(root.c_str(), kFolderFlags);
  if (root_fd < 0 && errno == ENOENT && !access.create_missing) return;  // an absent folder
  if (root_fd < 0) system_failure(shown_, errno);
  const int fd = parts.empty() ? root_fd : open_parts(root_fd, relative, parts, access);
  if (fd < 0) return;  // an absent folder
  fd_ = fd;
  if (!access.lock) return;
  // Waits until the current holder lets go. Each object has its own open description, so a thread
  // that already holds this folder's lock through another object would wait here forever.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand,
    // with errno saved before close can change it.
    const int saved = errno;
    ::close(fd_);
    fd_ = -1;
    system_failure(shown_, saved);
  }
}

int WorkspaceFolder::open_parts(int root_fd, const fs::path& relative, const std::vector<std::string>& parts,
                                const FolderAccess& access) const {
  // Takes root_fd; returns the folder's descriptor, or -1 when it is absent.
  auto refuse = [&](int error_number) -> int {
    if (error_number == ELOOP || error_number == EXDEV) escape();
    if (error_number == ENOENT) return -1;
    if (error_number == ENOTDIR) throw NotFound(shown_);
    system_failure(shown_, error_number);
  };
  if (access.use_openat2 && g_openat2_works.load()) {
    const int fd = open_beneath(root_fd, relative.c_str(), kFolderFlags);
    const int saved = errno;
    // openat2's answer is final unless the call is unavailable or a folder is missing and may be
    // made. The latter falls through to the walk below, since openat2 makes no folders, and leaves
    // the flag set.
    if (fd >= 0 || (!means_no_openat2(saved) && !(saved == ENOENT && access.create_missing))) {
      ::close(root_fd);
      return fd >= 0 ? fd : refuse(saved);
    }
    if (means_no_openat2(saved)) g_openat2_works.store(false);
  }
  // One component at a time, so missing folders can be made on the way and
  // a link met on the way is refused.
  int current = root_fd;
  for (const auto& part : parts) {
    int next = open_component(current, part, access.use_openat2);
    if (next < 0 && errno == ENOENT && access.create_missing) {
      // EEXIST means another writer made the folder first, which is fine. Either way the component
      // is opened again under the same rules, so a link put there meanwhile is still refused.
      if (::mkdirat(current, part.c_str(), 0777) != 0 && errno != EEXIST) {
        const int saved = errno;
        ::close(current);
        system_failure(shown_, saved);
      }
      next = open_component(current, part, access.use_openat2);
    }
    // Saved before close can overwrite it; the parent is no longer needed once its child has been
    // tried.
    const int saved = errno;
    ::close(current);
    if (next < 0) return refuse(saved);
    current = next;
  }
  return current;
}

WorkspaceFolder::~WorkspaceFolder() {
  if (fd_ >= 0) ::close(fd_);  // also releases the lock
}

std::optional<struct stat> WorkspaceFolder::entry(const std::string& name) const {
  if (fd_ < 0) return std::nullopt;
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error("Cannot read " + shown_ + ": " + std::strerror(errno) + ".");
  }
  return st;
}

// The kind of file is not checked, so a caller that needs a regular file must test the descriptor.
// Call this on a present folder: with fd_ at -1 the open fails.
int WorkspaceFolder::open_for_reading(const std::string& name) const {
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) escape();
    if (errno == ENOENT) throw NotFound(shown_);
    throw Error("Cannot read " + shown_ + ": " + std::strerror(errno) + ".");
  }
  return fd;
}

std::string WorkspaceFolder::read(const std::string& name, struct stat& status, std::size_t spare) const {
  const int fd = open_for_reading(name);
  std::string out;
  try {
    // Taken from the open descriptor, not the name, so status and text belong to the same file
    // even if the name is replaced meanwhile.
    if (::fstat(fd, &status) != 0) throw Error("Cannot read " + shown_ + ": " + std::strerror(errno) + ".");
    read_descriptor(fd, out, SIZE_MAX, shown_, spare);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return out;
}

bool WorkspaceFolder::remove(const std::string& name) const {
  if (fd_ < 0) return false;
  // Flag 0 removes a file or a link itself, not a folder. The fsync that follows asks for the
  // removal to reach the disk; its result does not change the answer.
  if (::unlinkat(fd_, name.c_str(), 0) == 0) {
    ::fsync(fd_);
    return true;
  }
  if (errno == ENOENT) return false;
  throw Error("Cannot delete " + shown_ + ": " + std::strerror(errno) + ".");
}

}  // namespace kelvane::tools
