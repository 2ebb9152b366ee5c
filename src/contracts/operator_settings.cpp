#include "contracts/operator_settings.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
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

#ifdef _WIN32
constexpr char kPathListSeparator = ';';
#else
constexpr char kPathListSeparator = ':';
#endif

// Calls `visit` with each piece of `list` between `separator`s, trimmed of
// ASCII white space, empty pieces left out.
template <typename Visit>
void for_each_entry(std::string_view list, char separator, bool trim, Visit&& visit) {
  while (true) {
    const std::size_t cut = list.find(separator);
    std::string_view entry = list.substr(0, cut);
    if (trim) {
      while (!entry.empty() && std::string_view(" \t\r\n").find(entry.front()) != std::string_view::npos) {
        entry.remove_prefix(1);
      }
      while (!entry.empty() && std::string_view(" \t\r\n").find(entry.back()) != std::string_view::npos) {
        entry.remove_suffix(1);
      }
    }
    if (!entry.empty()) visit(entry);
    if (cut == std::string_view::npos) return;
    list.remove_prefix(cut + 1);
  }
}

template <typename T>
void push_unique(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

fs::path absolute_root(std::string_view root) {
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(root), ec);
  return (ec ? fs::path(root) : path).lexically_normal();
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

struct ProcessCatalog {
  std::mutex mutex;
  SkillCatalogSettings catalog;  // guarded by mutex
};

ProcessCatalog& process_catalog() {
  static ProcessCatalog* const state = [] {
    auto* created = new ProcessCatalog();  // lives for the process
    created->catalog.external_roots = parse_skill_roots(environment_value("KELVANE_SKILL_ROOTS"));
    created->catalog.trusted = parse_trusted_skills(environment_value("KELVANE_TRUSTED_SKILLS"));
    return created;
  }();
  return *state;
}

}  // namespace

std::vector<fs::path> parse_skill_roots(std::string_view list) {
  std::vector<fs::path> roots;
  for_each_entry(list, kPathListSeparator, /*trim=*/false,
                 [&](std::string_view entry) { push_unique(roots, absolute_root(entry)); });
  return roots;
}

std::vector<std::string> parse_trusted_skills(std::string_view list) {
  std::vector<std::string> names;
  for_each_entry(list, ',', /*trim=*/true, [&](std::string_view entry) { push_unique(names, std::string(entry)); });
  return names;
}

SkillCatalogSettings process_skill_catalog() {
  ProcessCatalog& state = process_catalog();
  std::lock_guard lock(state.mutex);
  return state.catalog;
}

void add_to_process_skill_catalog(const std::vector<std::string>& roots, const std::vector<std::string>& trusted) {
  ProcessCatalog& state = process_catalog();
  std::lock_guard lock(state.mutex);
  for (const auto& root : roots) {
    if (!root.empty()) push_unique(state.catalog.external_roots, absolute_root(root));
  }
  for (const auto& name : trusted) {
    for (auto& parsed : parse_trusted_skills(name)) push_unique(state.catalog.trusted, std::move(parsed));
  }
}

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

namespace {

// The whole number `name` holds when it lies in [low, high], else `fallback`.
int bounded_int_from_environment(const char* name, int fallback, long low, long high) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(env, &end, 10);
  if (*end != '\0' || value < low || value > high) return fallback;
  return static_cast<int>(value);
}

}  // namespace

int OperatorSettings::approval_ttl_hours_from_environment() {
  return bounded_int_from_environment("KELVANE_APPROVAL_TTL_HOURS", 24, 1, 87600);
}

int OperatorSettings::publish_timeout_seconds_from_environment() {
  return bounded_int_from_environment("KELVANE_PUBLISH_TIMEOUT_SECONDS", 30, 1, 600);
}

std::string OperatorSettings::portal_api_base_url_from_environment() {
  if (const char* env = std::getenv("KELVANE_PORTAL_API_BASE_URL"); env != nullptr) return env;
  return kDefaultPortalApiBaseUrl;
}

std::filesystem::path OperatorSettings::browser_path_from_environment() {
  if (const char* env = std::getenv("KELVANE_BROWSER"); env != nullptr && *env != '\0') return env;
  return {};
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
  return path_list_from_environment("KELVANE_SANDBOX_HIDE");
}

std::string OperatorSettings::bubblewrap_program_from_environment() {
  const char* env = std::getenv("KELVANE_BUBBLEWRAP");
  return env != nullptr && *env != '\0' ? env : "/usr/bin/bwrap";
}

std::vector<fs::path> OperatorSettings::path_list_from_environment(const char* name) {
#ifdef _WIN32
  constexpr char kSeparator = ';';
#else
  constexpr char kSeparator = ':';
#endif
  std::vector<fs::path> paths;
  const char* env = std::getenv(name);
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

std::vector<std::string> OperatorSettings::sandbox_env_allow_from_environment() {
  std::vector<std::string> names;
  const char* env = std::getenv("KELVANE_SANDBOX_ENV_ALLOW");
  if (env == nullptr) return names;
  std::string current;
  for (const char* c = env;; ++c) {
    if (*c == ',' || *c == '\0') {
      if (!current.empty()) names.push_back(current);
      current.clear();
      if (*c == '\0') break;
    } else if (*c != ' ' && *c != '\t') {
      current += *c;
    }
  }
  return names;
}

bool OperatorSettings::flag_from_environment(const char* name) {
  const char* env = std::getenv(name);
  if (env == nullptr) return false;
  std::string value;
  for (const char* c = env; *c != '\0'; ++c) {
    if (*c != ' ' && *c != '\t') value += (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
  }
  return value == "1" || value == "true" || value == "yes";
}

long long OperatorSettings::number_from_environment(const char* name, long long fallback, long long low,
                                                    long long high) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(env, &end, 10);
  if (*end != '\0' || value < low || value > high) return fallback;
  return value;
}

}  // namespace kelvane::contracts
