#include "common/process_owner.h"

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/mutex.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kelvane::process {
namespace {

#ifdef _WIN32
// The creation time of the process as 100-ns ticks, empty when unknown.
std::string start_mark(long long pid, bool* running) {
  *running = false;
  HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (handle == nullptr) return "";
  DWORD code = 0;
  *running = GetExitCodeProcess(handle, &code) != 0 && code == STILL_ACTIVE;
  FILETIME created{}, exited{}, kernel{}, user{};
  std::string mark;
  if (GetProcessTimes(handle, &created, &exited, &kernel, &user) != 0) {
    const unsigned long long ticks =
        (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    mark = std::to_string(ticks);
  }
  CloseHandle(handle);
  return mark;
}
#else
// Field 22 of /proc/<pid>/stat (start time in clock ticks after boot);
// empty where /proc is missing. The command name in field 2 may hold blanks
// and parentheses, so fields are counted from its last ")".
std::string start_mark(long long pid, bool* running) {
  *running = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "";
  const auto close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  // fields[0] is field 3 (the state); a zombie has ended its work.
  if (!fields.empty() && fields[0] == "Z") *running = false;
  return fields.size() > 19 ? fields[19] : "";
}
#endif

// The kernel's id of this boot; empty where the system offers none. A
// process of an earlier boot has ended, whatever its id is used for now.
const std::string& boot_id() {
  static const std::string id = [] {
#ifdef _WIN32
    return std::string();
#else
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string line;
    std::getline(in, line);
    return line;
#endif
  }();
  return id;
}

long long own_pid() {
#ifdef _WIN32
  return static_cast<long long>(GetCurrentProcessId());
#else
  return static_cast<long long>(::getpid());
#endif
}

}  // namespace

Json current_owner() {
  // The start mark of a live process never changes: read once per process
  // id (a forked child has its own).
  static Mutex mutex;
  static long long known_pid GUARDED_BY(mutex) = 0;
  static std::string known_mark GUARDED_BY(mutex);
  const long long pid = own_pid();
  std::string mark;
  {
    const MutexLock lock(mutex);
    if (known_pid != pid || known_mark.empty()) {
      bool running = false;
      known_mark = start_mark(pid, &running);
      known_pid = pid;
    }
    mark = known_mark;
  }
  Json owner = Json::object();
  owner["pid"] = pid;
  owner["started"] = std::move(mark);
  if (!boot_id().empty()) owner["boot"] = boot_id();
  return owner;
}

std::optional<bool> owner_alive(const Json& owner) {
  if (!owner.is_object()) return std::nullopt;
  const auto pid_it = owner.find("pid");
  if (pid_it == owner.end() || !pid_it->is_number_integer()) return std::nullopt;
  const long long pid = pid_it->get<long long>();
  if (pid <= 0) return std::nullopt;
  if (const auto boot = owner.find("boot");
      boot != owner.end() && boot->is_string() && !boot_id().empty() && *boot != boot_id()) {
    return false;
  }
  bool running = false;
  const std::string mark = start_mark(pid, &running);
  if (!running) return false;
  const auto started = owner.find("started");
  if (started != owner.end() && started->is_string() && !started->get_ref<const std::string&>().empty() &&
      !mark.empty()) {
    return *started == mark;
  }
  return true;
}

}  // namespace kelvane::process
