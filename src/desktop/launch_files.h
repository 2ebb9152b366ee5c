// The desktop's launch files, private to the user (folder 0700, files 0600)
// in $XDG_RUNTIME_DIR/kelvane, or in the state folder's `run` folder when
// there is no runtime folder:
//   desktop.json    {"address", "token", "pid"} of the running desktop, so
//                   `kelvane_desktop --open` (or a curl user) can reach it;
//   open-*.html     a page that sends the browser to the desktop with a
//                   single-use launch code, so the browser is started on a
//                   file name and no credential shows in a process's
//                   arguments.
//
// Thread-safety: the functions may be called from any thread; two desktops
// started at once each write their own file and the last one wins
// desktop.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelvane::desktop {

struct LaunchRecord {
  std::string address;  // "http://127.0.0.1:PORT"
  std::string token;
  long long pid = 0;
};

// The private launch folder (created 0700 when missing; tightened or
// refused as ensure_private_file does).
std::filesystem::path launch_dir();

// Writes desktop.json for the desktop now serving at `address`.
void write_launch_file(const LaunchRecord& record);
// desktop.json, or nothing when missing or unreadable.
std::optional<LaunchRecord> read_launch_file();
// Removes desktop.json when it still names `address`.
void remove_launch_file(const std::string& address);

// Writes a new open-*.html that redirects to `url` and returns its path.
// Pages older than a few minutes are removed on the way.
std::filesystem::path write_redirect_file(const std::string& url);

}  // namespace kelvane::desktop
