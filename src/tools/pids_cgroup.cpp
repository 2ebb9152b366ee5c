#include "tools/pids_cgroup.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/mutex.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

// The folder per-command cgroups go in, made once; empty when none.
fs::path parent_folder() {
  static std::once_flag once;
  static fs::path parent;
  std::call_once(once, [] {
    std::error_code ec;
    fs::path base;
    if (fs::is_directory("/sys/fs/cgroup/pids", ec)) {
      base = "/sys/fs/cgroup/pids/kelvane";
    } else {
      std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
      std::string line;
      std::getline(controllers, line);
      if (line.find("pids") == std::string::npos) return;
      base = "/sys/fs/cgroup/kelvane";
    }
    fs::create_directory(base, ec);
    if (!fs::is_directory(base, ec)) return;
    // cgroup v2 hands the controller down only when asked.
    if (base == "/sys/fs/cgroup/kelvane") {
      write_text("/sys/fs/cgroup/cgroup.subtree_control", "+pids");
      if (!write_text(base / "cgroup.subtree_control", "+pids")) return;
    }
    // Leftovers of processes that were killed go; a folder is named after
    // the process that made it, and one whose maker runs may be about to be
    // joined even while it is empty.
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      const long maker = std::strtol(name.c_str(), nullptr, 10);
      if (!entry.is_directory(ec) || maker <= 0 || fs::exists("/proc/" + std::to_string(maker), ec)) continue;
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
    parent = base;
  });
  return parent;
}

// Folders whose last processes were still on their way out when their
// command ended; removed at a later make() instead of making the command wait.
Mutex pending_mutex;
std::vector<fs::path> pending GUARDED_BY(pending_mutex);

void remove_pending() {
  MutexLock lock(pending_mutex);
  std::vector<fs::path> still;
  for (const auto& folder : pending) {
    std::error_code ec;
    if (!fs::remove(folder, ec) && fs::exists(folder, ec)) still.push_back(folder);
  }
  pending.swap(still);
}

}  // namespace

std::shared_ptr<PidsCgroup> PidsCgroup::make(long long max_processes) {
#ifdef _WIN32
  (void)max_processes;
  return nullptr;
#else
  if (::geteuid() != 0) return nullptr;
  const fs::path parent = parent_folder();
  if (parent.empty()) return nullptr;
  remove_pending();
  static std::atomic<unsigned long> counter{0};
  const fs::path folder = parent / (std::to_string(::getpid()) + "-" + std::to_string(++counter));
  std::error_code ec;
  if (!fs::create_directory(folder, ec)) return nullptr;
  std::shared_ptr<PidsCgroup> made(new PidsCgroup(folder));
  if (!write_text(folder / "pids.max", std::to_string(max_processes))) return nullptr;
  return made;
#endif
}

PidsCgroup::~PidsCgroup() {
  std::error_code ec;
  if (fs::remove(folder_, ec) || !fs::exists(folder_, ec)) return;
  MutexLock lock(pending_mutex);
  pending.push_back(folder_);
}

}  // namespace kelvane::tools
