/*
 * Derives the user's home and KELVANE's state folder from environment variables, treating an empty
 * variable as unset; the state folder falls back on home_dir.
 */
#include "common/user_dirs.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace kelvane {

fs::path home_dir() {
#ifdef _WIN32
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile) return profile;
#endif
  if (const char* home = std::getenv("HOME"); home != nullptr && *home) return home;
  // The result then depends on where the process was started.
  return fs::current_path();
}

fs::path kelvane_state_dir() {
  fs::path base;
#ifdef _WIN32
  if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr && *local) {
    base = local;
  } else {
    base = home_dir() / "AppData" / "Local";
  }
#else
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg) {
    base = xdg;
  } else {
    base = home_dir() / ".local" / "state";
  }
#endif
  return base / "KELVANE";
}

}  // namespace kelvane
