/*
 * Fills a settings record from its outside sources: environment variables, working directory,
 * process-wide skill catalog and package folder. The constructor fetches text through
 * SettingsSource::variable and hands it to small parsers, which drop or replace input they cannot
 * use instead of throwing. The process catalog sits behind a mutex and is copied out, so additions
 * reach only settings built later. The package folder is worked out once and then cached.
 */
#include "contracts/operator_settings.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "common/mutex.h"

namespace kelvane::contracts {
namespace {

namespace fs = std::filesystem;

fs::path program_directory() {
#ifdef _WIN32
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  // A result equal to MAX_PATH means the name was cut short and zero means failure; both drop to
  // the working directory below.
  if (n > 0 && n < MAX_PATH) return fs::path(std::wstring(buffer, n)).parent_path();
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path();
#endif
  std::error_code cwd_ec;
  // With an error code this yields an empty path on failure instead of throwing.
  return fs::current_path(cwd_ec);
}

fs::path find_package_root() {
  // A variable set to empty text counts as unset. An override is made absolute at once, so a later
  // change of working directory cannot alter the cached result.
  if (const char* env = std::getenv("KELVANE_PACKAGE_ROOT"); env != nullptr && *env != '\0') {
    return fs::absolute(env);
  }
  const fs::path dir = program_directory();
  std::error_code ec;
  if (fs::is_directory(dir / "skills_catalog", ec)) return dir;
  const fs::path shared = (dir / ".." / "share" / "kelvane").lexically_normal();
  if (fs::is_directory(shared / "skills_catalog", ec)) return shared;
  // Neither place holds the catalog; the caller still gets a folder, and no error is raised here.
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
    // Without a separator `cut` is npos, and substr then takes the whole rest. Trimming " a , ,b"
    // at commas visits "a" and "b"; the blank middle piece is skipped.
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
    // A trailing separator leaves an empty list here; the next pass finds one empty piece, skips
    // it and returns.
    list.remove_prefix(cut + 1);
  }
}

template <typename T>
void push_unique(std::vector<T>& list, T value) {
  // The first occurrence keeps its place, so search order survives repeats. The scan is linear.
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

fs::path absolute_root(std::string_view root) {
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(root), ec);
  // Normalizing lets push_unique match different spellings: under /work, "a/../b" and "b" both
  // become /work/b. Links are not resolved. If the absolute path cannot be formed, the root is
  // used as written.
  return (ec ? fs::path(root) : path).lexically_normal();
}

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

struct ProcessCatalog {
  // From the environment, before the catalog is shared.
  ProcessCatalog() {
    // No lock is needed here: other threads can reach the object only after the static in
    // process_catalog is initialized.
    catalog.external_roots = parse_skill_roots(environment_value("KELVANE_SKILL_ROOTS"));
    catalog.trusted = parse_trusted_skills(environment_value("KELVANE_TRUSTED_SKILLS"));
  }

  Mutex mutex;
  SkillCatalogSettings catalog GUARDED_BY(mutex);
};

ProcessCatalog& process_catalog() {
  // Initialization of a function static is thread-safe. The object is never deleted, so code that
  // runs during static destruction can still use it.
  static ProcessCatalog* const state = new ProcessCatalog();  // lives for the process
  return *state;
}

}  // namespace

std::vector<fs::path> parse_skill_roots(std::string_view list) {
  std::vector<fs::path> roots;
  // Blanks stay because they may belong to a folder name.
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
  MutexLock lock(state.mutex);
  // The copy is made before the lock is released, so the caller holds a consistent snapshot.
  return state.catalog;
}

void add_to_process_skill_catalog(const std::vector<std::string>& roots, const std::vector<std::string>& trusted) {
  ProcessCatalog& state = process_catalog();
  MutexLock lock(state.mutex);
  for (const auto& root : roots) {
    // Each root is one whole path and is not split at separators, whereas a trusted entry below
    // may itself be a comma list: "a,b" adds two names.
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
  // Failure degrades in steps: "." when the directory cannot be read, the unresolved path when
  // only link resolution fails.
  if (ec) return fs::path(".");
  fs::path resolved = fs::weakly_canonical(cwd, ec);
  return ec ? cwd : resolved;
}

namespace {

// The whole number `value` holds when it lies in [low, high], else `fallback`.
long long bounded_number(const std::optional<std::string>& value, long long fallback, long long low, long long high) {
  if (!value || value->empty()) return fallback;
  char* end = nullptr;
  const long long number = std::strtoll(value->c_str(), &end, 10);
  // Trailing text such as "12h" is refused, and an out-of-range number is replaced by the
  // fallback, not clamped. On overflow strtoll returns the extreme long long, which the range
  // check refuses for the bounds used below.
  if (*end != '\0' || number < low || number > high) return fallback;
  return number;
}

// The value without `dropped` characters, ASCII letters lower-cased.
std::string squeezed_lower(std::string_view value, std::string_view dropped) {
  std::string out;
  for (const char c : value) {
    if (dropped.find(c) != std::string_view::npos) continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The entries of a path list (empty ones dropped, nothing trimmed).
std::vector<fs::path> path_list(const std::optional<std::string>& value) {
  std::vector<fs::path> paths;
  if (!value) return paths;
  // Entries stay as written: unlike parse_skill_roots, this neither makes them absolute nor
  // removes repeats.
  for_each_entry(*value, kPathListSeparator, /*trim=*/false,
                 [&](std::string_view entry) { paths.emplace_back(std::string(entry)); });
  return paths;
}

// The names of a comma list, spaces and tabs removed, empty names dropped.
std::vector<std::string> name_list(const std::optional<std::string>& value) {
  std::vector<std::string> names;
  if (!value) return names;
  for_each_entry(*value, ',', /*trim=*/false, [&](std::string_view entry) {
    std::string name(entry);
    // Blanks inside a name go too, so "MY VAR" becomes "MYVAR". A name of blanks alone becomes
    // empty only here, hence the second check.
    std::erase_if(name, [](char c) { return c == ' ' || c == '\t'; });
    if (!name.empty()) names.push_back(std::move(name));
  });
  return names;
}

}  // namespace

std::optional<std::string> SettingsSource::variable(const char* name) const {
  if (environment != nullptr) {
    const auto it = environment->find(name);
    // When a map is supplied, a missing name never falls through to the process environment, which
    // keeps such a source self-contained.
    if (it == environment->end()) return std::nullopt;
    return it->second;
  }
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

OperatorSettings::OperatorSettings() : OperatorSettings(SettingsSource{}) {}

// Members initialize in declaration order, so package_root must stay declared before
// bundled_skills_root, which is built from it. Changing package_root later does not update that
// field.
OperatorSettings::OperatorSettings(const SettingsSource& source)
    : package_root(source.package_root.empty() ? process_package_root() : source.package_root),
      workspace_root(source.working_directory.empty() ? resolved_current_directory() : source.working_directory),
      bundled_skills_root(package_root / "skills_catalog") {
  // This is a local copy, so moving its lists out leaves the source and the process catalog
  // untouched.
  SkillCatalogSettings catalog = source.skill_catalog != nullptr ? *source.skill_catalog : process_skill_catalog();
  external_skill_roots = std::move(catalog.external_roots);
  trusted_skills = std::move(catalog.trusted);

  browser_path = source.variable("KELVANE_BROWSER").value_or("");
  // Only an unset variable selects the default; one set to empty text gives an empty URL.
  portal_api_base_url = source.variable("KELVANE_PORTAL_API_BASE_URL").value_or(kDefaultPortalApiBaseUrl);
  // The field already holds its header default and serves as its own fallback: "36" gives 36,
  // while "0" or "87601" leaves 24.
  approval_ttl_hours =
      static_cast<int>(bounded_number(source.variable("KELVANE_APPROVAL_TTL_HOURS"), approval_ttl_hours, 1, 87600));
  publish_timeout_seconds = static_cast<int>(
      bounded_number(source.variable("KELVANE_PUBLISH_TIMEOUT_SECONDS"), publish_timeout_seconds, 1, 600));

  if (const auto mode = source.variable("KELVANE_SHELL_SANDBOX")) {
    const std::string squeezed = squeezed_lower(*mode, " \t\n\r");
    // A value of white space alone keeps "auto"; " Required " is stored as "required".
    if (!squeezed.empty()) shell_sandbox = squeezed;
  }
  sandbox_hidden_paths = path_list(source.variable("KELVANE_SANDBOX_HIDE"));
  if (const auto program = source.variable("KELVANE_BUBBLEWRAP"); program && !program->empty()) {
    bubblewrap_program = *program;
  }
  sandbox_env_allow = name_list(source.variable("KELVANE_SANDBOX_ENV_ALLOW"));
  sandbox_home_binds = path_list(source.variable("KELVANE_SANDBOX_HOME_BINDS"));
  if (const auto flag = source.variable("KELVANE_ALLOW_HOME_WORKSPACE")) {
    const std::string value = squeezed_lower(*flag, " \t");
    // Any other text, "on" included, turns the switch off.
    allow_home_workspace = value == "1" || value == "true" || value == "yes";
  }
  sandbox_max_processes =
      bounded_number(source.variable("KELVANE_SANDBOX_MAX_PROCESSES"), sandbox_max_processes, 16, 1 << 22);
  // The MiB limits stop at 2^30, which is 2^50 bytes and still fits a long long.
  sandbox_max_memory_mb =
      bounded_number(source.variable("KELVANE_SANDBOX_MAX_MEMORY_MB"), sandbox_max_memory_mb, 64, 1 << 30);
  sandbox_max_file_mb = bounded_number(source.variable("KELVANE_SANDBOX_MAX_FILE_MB"), sandbox_max_file_mb, 1, 1 << 30);
  sandbox_max_open_files =
      bounded_number(source.variable("KELVANE_SANDBOX_MAX_OPEN_FILES"), sandbox_max_open_files, 64, 1 << 20);
  sandbox_tmp_mb = bounded_number(source.variable("KELVANE_SANDBOX_TMP_MB"), sandbox_tmp_mb, 1, 1 << 30);
}

}  // namespace kelvane::contracts
