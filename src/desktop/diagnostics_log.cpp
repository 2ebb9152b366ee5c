/*
 * Each call builds its complete text first and then hands it to append, which opens, checks,
 * writes and closes the log, so no descriptor or buffer is shared between calls. The exception
 * path adds the demangled type and a backtrace to the same text. Failures inside append end it
 * quietly and reach no caller.
 */
#include "desktop/diagnostics_log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <typeinfo>

namespace kelvane::desktop {
namespace {

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime would share one static buffer between threads.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// The log lives in a shared folder: never follow a link planted there, and
// only append to a regular file of our own.
void append(const std::string& text) {
  const std::string path = diagnostics_log_path().string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // The check looks at the opened descriptor, not the path, so it describes the very file that is
  // written to.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    std::size_t written = 0;
    while (written < text.size()) {
      // write may take fewer bytes than asked, so the loop goes on from `written`; an error or
      // zero ends it and can leave a partial line.
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns malloc memory, hence std::free; when it fails, the raw name is used.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string trace_of(const std::exception& error) {
  std::string trace = "Error type: " + demangle(typeid(error).name()) + "\nStack at the logging point:\n";
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // The array and its strings are one malloc block, so a single free releases all; if it is null,
  // each frame prints as "?".
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  for (int i = 0; i < n; ++i) {
    trace += "  ";
    trace += symbols ? symbols.get()[i] : "?";
    trace += '\n';
  }
  return trace;
}

}  // namespace

std::filesystem::path diagnostics_log_path() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / "kelvane-desktop.log";
}

void log_event(std::string_view message) { append("[" + timestamp() + "] " + std::string(message) + "\n"); }

void log_exception(std::string_view prefix, const std::exception& error) {
  append("[" + timestamp() + "] " + std::string(prefix) + ": " + error.what() + "\n" + trace_of(error) + "\n");
}

}  // namespace kelvane::desktop
