#include "contracts/operator_settings.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kelvane::contracts {
namespace {

namespace fs = std::filesystem;

fs::path program_directory() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return fs::path(std::wstring(buffer, n)).parent_path();
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
#endif
  std::error_code cwd_ec;
  return fs::current_path(cwd_ec);
}

fs::path find_package_root() {
  if (const char* env = std::getenv("KELVANE_PACKAGE_ROOT"); env != nullptr && *env != '\0') {
    return fs::absolute(env);
  }
  const fs::path dir = program_directory();
  std::error_code ec;
  if (fs::is_directory(dir / "skills_catalog", ec)) return dir;
  const fs::path shared = (dir / ".." / "share" / "kelvane").lexically_normal();
  if (fs::is_directory(shared / "skills_catalog", ec)) return shared;
  return dir;
}

}  // namespace

const fs::path& process_package_root() {
  static const fs::path root = find_package_root();
  return root;
}

fs::path OperatorSettings::resolved_current_directory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fs::path(".");
  fs::path resolved = fs::weakly_canonical(cwd, ec);
  return ec ? cwd : resolved;
}

std::string OperatorSettings::portal_api_base_url_from_environment() {
  if (const char* env = std::getenv("KELVANE_PORTAL_API_BASE_URL"); env != nullptr) return env;
  return kDefaultPortalApiBaseUrl;
}

std::string OperatorSettings::shell_sandbox_from_environment() {
  const char* env = std::getenv("KELVANE_SHELL_SANDBOX");
  std::string mode;
  for (const char* c = env; c != nullptr && *c != '\0'; ++c) {
    if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') continue;
    mode += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
  }
  return mode.empty() ? "auto" : mode;
}

std::vector<fs::path> OperatorSettings::sandbox_hidden_paths_from_environment() {
#ifdef _WIN32
  constexpr char kSeparator = ';';
#else
  constexpr char kSeparator = ':';
#endif
  std::vector<fs::path> paths;
  const char* env = std::getenv("KELVANE_SANDBOX_HIDE");
  if (env == nullptr) return paths;
  const std::string list(env);
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(kSeparator, start), list.size());
    if (end > start) paths.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

}  // namespace kelvane::contracts
