#include "desktop/desktop_runtime.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/errors.h"
#include "common/text.h"
#include "contracts/operator_settings.h"

namespace kelvane::desktop {
namespace {

namespace fs = std::filesystem;

std::mutex& state_lock() {
  static std::mutex lock;
  return lock;
}

fs::path home_dir() {
#ifdef _WIN32
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile) return profile;
#endif
  if (const char* home = std::getenv("HOME"); home != nullptr && *home) return home;
  return fs::current_path();
}

fs::path expand_home(const std::string& path) {
  if (path == "~") return home_dir();
  if (path.rfind("~/", 0) == 0) return home_dir() / path.substr(2);
  return path;
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : canonical;
}

fs::path state_file_path() { return user_state_dir() / "desktop-runtime.json"; }

// Callers hold the state lock. The file is replaced whole through a
// temporary file, so a crash never leaves half of it behind.
void write_state_file(const fs::path& workspace_root) {
  const fs::path target = state_file_path();
  Json state = Json::object();
  state["workspace_root"] = workspace_root.string();
  const fs::path temp = target.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << json::dump_pretty_ascii(state);
    if (!out) throw Error("Unable to write " + target.string());
  }
  fs::rename(temp, target);
}

}  // namespace

fs::path user_state_dir() {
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
  const fs::path dir = base / "KELVANE";
  fs::create_directories(dir);
  return dir;
}

DesktopWorkspaceState load_workspace_state() {
  std::lock_guard<std::mutex> guard(state_lock());
  const fs::path file = state_file_path();
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const Json state = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (state.is_object()) {
      auto it = state.find("workspace_root");
      if (it != state.end() && it->is_string()) {
        const fs::path remembered = expand_home(it->get<std::string>());
        if (!remembered.empty() && fs::is_directory(remembered, ec)) return {resolved(remembered), file};
      }
    }
  }
  const fs::path cwd = contracts::OperatorSettings::resolved_current_directory();
  write_state_file(cwd);
  return {cwd, file};
}

fs::path normalize_workspace(const std::optional<std::string>& workspace) {
  if (!workspace || text::trim(*workspace).empty()) return load_workspace_state().workspace_root;
  const fs::path path = resolved(expand_home(*workspace));
  std::error_code ec;
  if (!fs::exists(path, ec)) throw NotFound("Workspace does not exist: " + path.string());
  if (!fs::is_directory(path, ec)) throw InvalidArgument("Workspace is not a directory: " + path.string());
  return path;
}

void remember_workspace(const fs::path& workspace_root) {
  const fs::path normalized = normalize_workspace(workspace_root.string());
  std::lock_guard<std::mutex> guard(state_lock());
  write_state_file(normalized);
}

}  // namespace kelvane::desktop
