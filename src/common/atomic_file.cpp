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
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, const std::string& what, int error_number) {
  throw Error("Could not write " + path.string() + ": " + what + " (" + std::strerror(error_number) + ").");
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content) {
  // A random name in the same folder keeps the rename on one file system
  // and lets concurrent writers of the same file never share a temporary.
  std::string temp_name = ".";
  temp_name += path.filename().string();
  temp_name += '.';
  temp_name += new_id("tmp-");
  const fs::path temp = path.parent_path() / temp_name;
#ifdef _WIN32
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      fail(path, "writing the temporary file failed", EIO);
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);  // MoveFileEx with MOVEFILE_REPLACE_EXISTING
  if (ec) {
    fs::remove(temp, ec);
    fail(path, "renaming the temporary file failed", EIO);
  }
#else
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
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
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("writing the temporary file failed");
    }
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so even a power cut never leaves the new
  // name pointing at an empty file.
  if (::fsync(fd) != 0) abandon("flushing the temporary file failed");
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    fail(path, "closing the temporary file failed", saved);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    fail(path, "renaming the temporary file failed", saved);
  }
#endif
}

}  // namespace kelvane
