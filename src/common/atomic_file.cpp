#include "common/atomic_file.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "common/clock_ids.h"
#include "common/errors.h"
#include "common/process_owner.h"

#ifdef _WIN32
#include <fstream>
#include <process.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryMark = ".kelvane-tmp-";

long own_pid() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

// ".NAME.kelvane-tmp-PID-RANDOM": in the target's folder, so the rename stays
// on one file system; the pid tells a later start whether its writer lives;
// the random part keeps concurrent writers of one file apart.
std::string temporary_name(const std::string& name) {
  std::string out = ".";
  out += name;
  out += kTemporaryMark;
  out += std::to_string(own_pid());
  out += '-';
  out += new_id("");
  return out;
}

std::string shown_name(const fs::path& path, const FileWriteOptions& options) {
  return options.shown_name.empty() ? path.string() : options.shown_name;
}

[[noreturn]] void fail(const std::string& shown, int error_number) {
  throw Error(write_failure_message(shown, error_number));
}

void report(const FileWriteOptions& options, WriteStep step) {
  if (options.after_step) options.after_step(step);
}

#ifndef _WIN32

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

long system_write(int fd, const char* data, std::size_t size) { return static_cast<long>(::write(fd, data, size)); }

// Writes all of `content` through `write`; false (errno set) when a call fails.
bool write_all(int fd, std::string_view content, const WriteCall& write) {
  std::size_t written = 0;
  while (written < content.size()) {
    const long n = write ? write(fd, content.data() + written, content.size() - written)
                         : system_write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether unnamed temporaries can be named on this system (O_TMPFILE and a
// link through /proc); cleared at the first refusal so later writes go
// straight to named temporaries.
std::atomic<bool> g_unnamed_works{true};

// A temporary file in a folder: closed and, while it has a name, removed
// unless the write got it into place.
struct Temporary {
  int folder_fd = -1;
  UniqueFd fd;
  std::string name;  // empty while unnamed, and once renamed into place

  ~Temporary() {
    if (!name.empty()) ::unlinkat(folder_fd, name.c_str(), 0);
  }
};

// Opens the temporary for `name` (unnamed when allowed and possible), writes
// `content`, gives it `original`'s mode and owner (else options.mode) and
// flushes it.
void write_temporary(Temporary& temp, int folder_fd, const std::string& name, std::string_view content,
                     const FileWriteOptions& options, const struct stat* original, const std::string& shown,
                     bool allow_unnamed) {
  temp.folder_fd = folder_fd;
  const auto mode = static_cast<mode_t>(options.mode & 07777);
  if (allow_unnamed && g_unnamed_works.load()) {
    temp.fd.reset(::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (temp.fd.get() < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      fail(shown, errno);
    }
  }
  if (temp.fd.get() < 0) {
    std::string candidate = temporary_name(name);
    temp.fd.reset(::openat(folder_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (temp.fd.get() < 0) fail(shown, errno);
    temp.name = std::move(candidate);
  }
  report(options, WriteStep::kTemporaryOpened);
  if (!write_all(temp.fd.get(), content, options.write)) fail(shown, errno);
  report(options, WriteStep::kContentWritten);
  if (original != nullptr) {
    // The owner first: changing it may clear set-id bits the mode restores.
    // Only a privileged writer may give a file away; others keep their own.
    if (original->st_uid != ::geteuid() || original->st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(temp.fd.get(), original->st_uid, original->st_gid);
    }
    if (::fchmod(temp.fd.get(), original->st_mode & 07777) != 0) fail(shown, errno);
  }
  // Flushed before it gets a name, so even a power cut never leaves the new
  // name pointing at an empty file.
  if (options.sync && ::fsync(temp.fd.get()) != 0) fail(shown, errno);
  report(options, WriteStep::kContentSynced);
}

// Errors of a link through /proc that mean "not here" (no /proc, a file
// system that cannot link unnamed files), not a failing disk.
bool can_retry_named(int error_number) {
  return error_number == ENOENT || error_number == EPERM || error_number == EACCES || error_number == EINVAL;
}

// Links an unnamed temporary into the folder under `link_name`; false when
// this system cannot name unnamed files (the caller rewrites it named).
bool link_unnamed(const Temporary& temp, const std::string& link_name, int& error_number) {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(temp.fd.get());
  if (::linkat(AT_FDCWD, proc_path.c_str(), temp.folder_fd, link_name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  error_number = errno;
  if (can_retry_named(error_number)) g_unnamed_works.store(false);
  return false;
}

void sync_folder(int folder_fd, const FileWriteOptions& options) {
  // The new entry is in place either way; a folder that cannot be flushed
  // (some file systems refuse) must not turn a done write into a failure.
  if (options.sync) ::fsync(folder_fd);
  report(options, WriteStep::kFolderSynced);
}

// The bytes of the file `name` of a folder (copies across file systems).
std::string read_all_at(int folder_fd, const std::string& name, const std::string& shown) {
  UniqueFd in(::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) fail(shown, errno);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(shown, errno);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Keeps the file `name` (about to be replaced) under keep.name.
void keep_original(int folder_fd, const std::string& name, const KeepOriginal& keep, const std::string& shown) {
  if (::linkat(folder_fd, name.c_str(), keep.folder_fd, keep.name.c_str(), 0) == 0) return;
  if (errno == EEXIST) {
    // The name is taken by an earlier copy of the same bytes: this file
    // takes its place, so the copy counts as just kept (a clean-up judging
    // copies by age leaves it alone).
    const std::string temp = temporary_name(keep.name);
    if (::linkat(folder_fd, name.c_str(), keep.folder_fd, temp.c_str(), 0) == 0) {
      if (::renameat(keep.folder_fd, temp.c_str(), keep.folder_fd, keep.name.c_str()) == 0) {
        // A rename between two names of one file leaves both.
        ::unlinkat(keep.folder_fd, temp.c_str(), 0);
        return;
      }
      const int saved = errno;
      ::unlinkat(keep.folder_fd, temp.c_str(), 0);
      fail(shown, saved);
    }
  }
  // Another file system, or a file of another owner that the system's
  // hard-link protection keeps us from linking: keep a copy instead.
  if (errno != EXDEV && errno != EPERM) fail(shown, errno);
  const std::string bytes = read_all_at(folder_fd, name, shown);
  FileWriteOptions copy_options;
  copy_options.mode = 0600;
  copy_options.shown_name = shown;
  replace_file_at(keep.folder_fd, keep.name, bytes, copy_options);
}

void replace_once(int folder_fd, const std::string& name, std::string_view content, const FileWriteOptions& options,
                  const KeepOriginal* keep, bool allow_unnamed) {
  const std::string& shown = options.shown_name.empty() ? name : options.shown_name;
  struct stat original {};
  bool exists = ::fstatat(folder_fd, name.c_str(), &original, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) fail(shown, errno);
  const bool regular = exists && S_ISREG(original.st_mode);
  Temporary temp;
  write_temporary(temp, folder_fd, name, content, options, regular ? &original : nullptr, shown, allow_unnamed);
  if (temp.name.empty()) {
    std::string candidate = temporary_name(name);
    int error_number = 0;
    if (!link_unnamed(temp, candidate, error_number)) {
      if (can_retry_named(error_number)) {
        replace_once(folder_fd, name, content, options, keep, false);
        return;
      }
      fail(shown, error_number);
    }
    temp.name = std::move(candidate);
  }
  report(options, WriteStep::kTemporaryNamed);
  if (regular && keep != nullptr) {
    keep_original(folder_fd, name, *keep, shown);
    report(options, WriteStep::kOriginalKept);
  }
  if (::renameat(folder_fd, temp.name.c_str(), folder_fd, name.c_str()) != 0) fail(shown, errno);
  temp.name.clear();
  report(options, WriteStep::kInPlace);
  sync_folder(folder_fd, options);
}

bool create_once(int folder_fd, const std::string& name, std::string_view content, const FileWriteOptions& options,
                 bool allow_unnamed) {
  const std::string& shown = options.shown_name.empty() ? name : options.shown_name;
  struct stat existing {};
  if (::fstatat(folder_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return false;
  Temporary temp;
  write_temporary(temp, folder_fd, name, content, options, nullptr, shown, allow_unnamed);
  // A link refuses an existing name, so a file another process made in the
  // meantime stays as it is.
  if (temp.name.empty()) {
    int error_number = 0;
    if (!link_unnamed(temp, name, error_number)) {
      if (error_number == EEXIST) return false;
      if (can_retry_named(error_number)) return create_once(folder_fd, name, content, options, false);
      fail(shown, error_number);
    }
  } else if (::linkat(folder_fd, temp.name.c_str(), folder_fd, name.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    fail(shown, errno);
  }
  report(options, WriteStep::kInPlace);
  if (!temp.name.empty()) {
    ::unlinkat(folder_fd, temp.name.c_str(), 0);
    temp.name.clear();
  }
  sync_folder(folder_fd, options);
  return true;
}

// The folder holding `path`, opened for reading (links in it followed, as
// callers of the path-based writes expect).
int open_parent(const fs::path& path, const std::string& shown) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(shown, errno);
  return fd;
}

#endif

}  // namespace

std::string write_failure_message(std::string_view file, int error_number) {
  std::string message = "Cannot write ";
  message += file;
  message += ": ";
  message += std::strerror(error_number);
  message += '.';
  return message;
}

std::optional<long> temporary_writer_pid(std::string_view file_name) {
  const std::size_t mark = file_name.rfind(kTemporaryMark);
  if (file_name.empty() || file_name.front() != '.' || mark == std::string_view::npos || mark < 2) return std::nullopt;
  std::string_view rest = file_name.substr(mark + kTemporaryMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 10) return std::nullopt;
  long pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  const std::string_view random = rest.substr(dash + 1);
  if (random.size() != 12) return std::nullopt;
  for (char c : random) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return pid;
}

std::size_t remove_dead_temporaries(const fs::path& folder) {
  const auto now = fs::file_time_type::clock::now();
  std::size_t removed = 0;
#ifndef _WIN32
  // The folders swept hold mostly records (a missions folder grows by one
  // or two files a mission): names are looked at as the system lists them,
  // and only the hidden ones become paths.
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return 0;
  std::vector<std::string> hidden;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.' && entry->d_name[1] != '\0' && std::strcmp(entry->d_name, "..") != 0) {
      hidden.emplace_back(entry->d_name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : hidden) {
    const fs::path path = folder / name;
    std::error_code entry_ec;
    if (!fs::is_regular_file(fs::symlink_status(path, entry_ec))) continue;
    if (const auto pid = temporary_writer_pid(name)) {
      if (process::owner_alive(Json{{"pid", *pid}}) == false && fs::remove(path, entry_ec)) ++removed;
      continue;
    }
    if (name.find(".tmp-") == std::string::npos) continue;
    const auto modified = fs::last_write_time(path, entry_ec);
    if (entry_ec || now - modified < std::chrono::minutes(1)) continue;
    if (fs::remove(path, entry_ec)) ++removed;
  }
  return removed;
#else
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    if (!name.starts_with(".") || !it->is_regular_file(entry_ec)) continue;
    if (const auto pid = temporary_writer_pid(name)) {
      if (process::owner_alive(Json{{"pid", *pid}}) == false && fs::remove(it->path(), entry_ec)) ++removed;
      continue;
    }
    if (name.find(".tmp-") == std::string::npos) continue;
    const auto modified = it->last_write_time(entry_ec);
    if (entry_ec || now - modified < std::chrono::minutes(1)) continue;
    if (fs::remove(it->path(), entry_ec)) ++removed;
  }
  return removed;
#endif
}

#ifdef _WIN32

namespace {

fs::path write_temporary_path(const fs::path& path, std::string_view content, const FileWriteOptions& options) {
  const fs::path temp = path.parent_path() / temporary_name(path.filename().string());
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.flush();
  if (!out) {
    out.close();
    std::error_code ec;
    fs::remove(temp, ec);
    fail(shown_name(path, options), EIO);
  }
  report(options, WriteStep::kContentSynced);
  return temp;
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content, const FileWriteOptions& options) {
  const fs::path temp = write_temporary_path(path, content, options);
  std::error_code ec;
  fs::rename(temp, path, ec);  // MoveFileEx with MOVEFILE_REPLACE_EXISTING
  if (ec) {
    fs::remove(temp, ec);
    fail(shown_name(path, options), EIO);
  }
  report(options, WriteStep::kInPlace);
}

bool create_file_atomically(const fs::path& path, std::string_view content, const FileWriteOptions& options) {
  std::error_code exists_ec;
  if (fs::exists(fs::symlink_status(path, exists_ec))) return false;
  const fs::path temp = write_temporary_path(path, content, options);
  std::error_code ec;
  fs::create_hard_link(temp, path, ec);
  std::error_code remove_ec;
  fs::remove(temp, remove_ec);
  if (ec == std::errc::file_exists) return false;
  if (ec) fail(shown_name(path, options), EIO);
  report(options, WriteStep::kInPlace);
  return true;
}

void append_record(const fs::path& path, std::string_view record, const FileWriteOptions& options) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(record.data(), static_cast<std::streamsize>(record.size()));
  out.flush();
  if (!out) fail(shown_name(path, options), EIO);
}

#else

void replace_file_at(int folder_fd, const std::string& name, std::string_view content, const FileWriteOptions& options,
                     const KeepOriginal* keep) {
  replace_once(folder_fd, name, content, options, keep, true);
}

bool create_file_at(int folder_fd, const std::string& name, std::string_view content, const FileWriteOptions& options) {
  return create_once(folder_fd, name, content, options, true);
}

void restore_file_at(int folder_fd, const std::string& name, int from_folder_fd, const std::string& from_name,
                     const FileWriteOptions& options) {
  const std::string& shown = options.shown_name.empty() ? name : options.shown_name;
  Temporary temp;
  temp.folder_fd = folder_fd;
  std::string candidate = temporary_name(name);
  if (::linkat(from_folder_fd, from_name.c_str(), folder_fd, candidate.c_str(), 0) != 0) {
    if (errno != EXDEV && errno != EPERM) fail(shown, errno);
    replace_file_at(folder_fd, name, read_all_at(from_folder_fd, from_name, shown), options);
    return;
  }
  temp.name = std::move(candidate);
  report(options, WriteStep::kTemporaryNamed);
  if (::renameat(folder_fd, temp.name.c_str(), folder_fd, name.c_str()) != 0) fail(shown, errno);
  temp.name.clear();
  report(options, WriteStep::kInPlace);
  sync_folder(folder_fd, options);
}

void write_file_atomically(const fs::path& path, std::string_view content, const FileWriteOptions& options) {
  const std::string shown = shown_name(path, options);
  UniqueFd folder(open_parent(path, shown));
  FileWriteOptions named = options;
  named.shown_name = shown;
  replace_file_at(folder.get(), path.filename().string(), content, named);
}

bool create_file_atomically(const fs::path& path, std::string_view content, const FileWriteOptions& options) {
  const std::string shown = shown_name(path, options);
  UniqueFd folder(open_parent(path, shown));
  FileWriteOptions named = options;
  named.shown_name = shown;
  return create_file_at(folder.get(), path.filename().string(), content, named);
}

void append_record(const fs::path& path, std::string_view record, const FileWriteOptions& options) {
  const std::string shown = shown_name(path, options);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(options.mode & 07777));
  if (fd < 0) fail(shown, errno);
  auto abandon = [&](int error_number) {
    ::close(fd);  // also releases the lock
    fail(shown, error_number);
  };
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) abandon(errno);
  }
  struct stat before {};
  if (::fstat(fd, &before) != 0) abandon(errno);
  if (!write_all(fd, record, options.write)) {
    const int saved = errno;
    // Under the lock nobody else appended, so the size before is where our
    // record began; cutting back there drops its written part.
    [[maybe_unused]] const int ignored = ::ftruncate(fd, before.st_size);
    abandon(saved);
  }
  if (::close(fd) != 0) fail(shown, errno);
}

#endif

}  // namespace kelvane
