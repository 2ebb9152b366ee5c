/*
 * Reads in chunks until read returns 0, since /proc files report no useful size in advance.
 */
#include "proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane::testing {

std::string read_proc_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Drops what was read before the error, so callers never see a truncated text.
    if (got < 0) text.clear();
    break;
  }
  ::close(fd);
  return text;
}

}  // namespace kelvane::testing
