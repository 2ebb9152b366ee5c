#include "common/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/clock_ids.h"
#include "common/errors.h"

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, const std::string& what, int error_number) {
  throw Error("Could not write " + path.string() + ": " + what + " (" + std::strerror(error_number) + ").");
}

// A random name in the same folder keeps the rename on one file system and
// lets concurrent writers of the same file never share a temporary.
fs::path temporary_beside(const fs::path& path) {
  std::string temp_name = ".";
  temp_name += path.filename().string();
  temp_name += '.';
  temp_name += new_id("tmp-");
  return path.parent_path() / temp_name;
}

#ifdef _WIN32

fs::path write_temporary(const fs::path& path, std::string_view content, const FileWriteOptions&) {
  const fs::path temp = temporary_beside(path);
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.flush();
  if (!out) {
    out.close();
    std::error_code ec;
    fs::remove(temp, ec);
    fail(path, "writing the temporary file failed", EIO);
  }
  return temp;
}

#else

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

// Writes `content` to a new temporary file beside `path`, flushed to disk.
fs::path write_temporary(const fs::path& path, std::string_view content, const FileWriteOptions& options) {
  const fs::path temp = temporary_beside(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(options.mode & 07777));
  if (fd < 0) fail(path, "creating the temporary file failed", errno);
  // A rewrite keeps the permissions the file already had.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
  auto abandon = [&](const std::string& what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    fail(path, what, saved);
  };
  if (!write_all(fd, content, options.write)) abandon("writing the temporary file failed");
  // Flushed before the rename, so even a power cut never leaves the new
  // name pointing at an empty file.
  if (options.sync && ::fsync(fd) != 0) abandon("flushing the temporary file failed");
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    fail(path, "closing the temporary file failed", saved);
  }
  return temp;
}

#endif

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content, const FileWriteOptions& options) {
  const fs::path temp = write_temporary(path, content, options);
#ifdef _WIN32
  std::error_code ec;
  fs::rename(temp, path, ec);  // MoveFileEx with MOVEFILE_REPLACE_EXISTING
  if (ec) {
    fs::remove(temp, ec);
    fail(path, "renaming the temporary file failed", EIO);
  }
#else
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    fail(path, "renaming the temporary file failed", saved);
  }
#endif
}

bool create_file_atomically(const fs::path& path, std::string_view content, const FileWriteOptions& options) {
  std::error_code exists_ec;
  if (fs::exists(fs::symlink_status(path, exists_ec))) return false;
  const fs::path temp = write_temporary(path, content, options);
#ifdef _WIN32
  std::error_code ec;
  fs::create_hard_link(temp, path, ec);
  std::error_code remove_ec;
  fs::remove(temp, remove_ec);
  if (ec == std::errc::file_exists) return false;
  if (ec) fail(path, "linking the new file failed", EIO);
  return true;
#else
  // link(2) refuses an existing name, so a file another process made in the
  // meantime stays as it is.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int saved = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return true;
  if (saved == EEXIST) return false;
  fail(path, "linking the new file failed", saved);
#endif
}

void append_record(const fs::path& path, std::string_view record, const FileWriteOptions& options) {
#ifdef _WIN32
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(record.data(), static_cast<std::streamsize>(record.size()));
  out.flush();
  if (!out) fail(path, "appending failed", EIO);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(options.mode & 07777));
  if (fd < 0) fail(path, "opening the file failed", errno);
  auto abandon = [&](const std::string& what, int error_number) {
    ::close(fd);  // also releases the lock
    fail(path, what, error_number);
  };
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) abandon("locking the file failed", errno);
  }
  struct stat before {};
  if (::fstat(fd, &before) != 0) abandon("reading the file size failed", errno);
  if (!write_all(fd, record, options.write)) {
    const int saved = errno;
    // Under the lock nobody else appended, so the size before is where our
    // record began; cutting back there drops its written part.
    if (::ftruncate(fd, before.st_size) != 0) {
      abandon("appending failed and the partial record could not be removed", saved);
    }
    abandon("appending failed", saved);
  }
  if (::close(fd) != 0) fail(path, "closing the file failed", errno);
#endif
}

}  // namespace kelvane
