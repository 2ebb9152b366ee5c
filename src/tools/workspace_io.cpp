/*
 * Loads whole files into a string and turns bytes into valid UTF-8. On POSIX, read_bytes opens the
 * path and leaves the reading to read_descriptor, which also serves callers that already hold a
 * descriptor; on Windows it uses a stream instead.
 */
#include "tools/workspace_io.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/errors.h"
#include "common/text.h"
#include "tools/path_text.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

bool read_bytes(const fs::path& path, std::string& out, std::size_t max_bytes) {
#ifdef _WIN32
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Cannot read " + path_text(path) + ".");
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::size_t>(in.tellg());
  if (size > max_bytes) return false;
  in.seekg(0);
  out.resize(size);
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return true;
#else
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error("Cannot read " + path_text(path) + ": " + std::strerror(errno) + ".");
  // read_descriptor throws on a failed read, and the descriptor must be closed on that road too.
  try {
    const bool whole = read_descriptor(fd, out, max_bytes, path_text(path));
    close(fd);
    return whole;
  } catch (...) {
    close(fd);
    throw;
  }
#endif
}

#ifndef _WIN32
bool read_descriptor(int fd, std::string& out, std::size_t max_bytes, const std::string& shown, std::size_t spare) {
  auto fail = [&](int err) { throw Error("Cannot read " + shown + ": " + std::strerror(err) + "."); };
  struct stat st;
  if (fstat(fd, &st) != 0) fail(errno);
  // Refuses a file already too large before reading it, leaving `out` untouched.
  if (static_cast<std::size_t>(st.st_size) > max_bytes) return false;
  // One spare byte lets the read that finds the end land in the same buffer.
  out.clear();
  // For 100 bytes and a spare of 50, room for 151 is reserved and 101 are in use. The first read
  // can fill 100, the next asks for 1 and gets 0, and the text is cut to 100.
  out.reserve(static_cast<std::size_t>(st.st_size) + 1 + spare);
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() + 65536);  // the file may have grown
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  // Checked again because the file may have grown past the limit since fstat; `out` then holds the
  // oversized text.
  return done <= max_bytes;
}
#endif

std::string decode(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? std::string(bytes) : text::repair_utf8(bytes, text::Repair::kDrop);
}

}  // namespace kelvane::tools
