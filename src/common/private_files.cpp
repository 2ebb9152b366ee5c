#include "common/private_files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>

#include "common/errors.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
// Tightens `path` to `mode` when any bit of `open_bits` is set, if this user
// owns it. `what` is how the refusal describes the opening.
void tighten(const fs::path& path, mode_t open_bits, mode_t mode, const char* what,
             std::vector<std::string>& warnings) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISLNK(info.st_mode)) return;  // the link's target is judged where it is used
  if ((info.st_mode & open_bits) == 0) return;
  if (info.st_uid != ::geteuid() || ::chmod(path.c_str(), mode) != 0) {
    throw PermissionError(path.string() + " is " + what + " by other users.");
  }
  char octal[8];
  std::snprintf(octal, sizeof(octal), "%04o", static_cast<unsigned>(mode));
  warnings.push_back("Warning: " + path.string() + " was open to other users; its mode is now " + octal + ".");
}
#endif

}  // namespace

std::vector<std::string> ensure_private_file(const fs::path& file) {
  std::vector<std::string> warnings;
#ifndef _WIN32
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return warnings;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  tighten(folder, S_IWGRP | S_IWOTH, 0700, "writable", warnings);
  tighten(file, S_IRWXG | S_IRWXO, 0600, "readable", warnings);
#else
  (void)file;
#endif
  return warnings;
}

}  // namespace kelvane
