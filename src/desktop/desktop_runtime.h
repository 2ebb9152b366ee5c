// The desktop runtime: the remembered workspace (desktop-runtime.json in
// the per-user state folder), workspace normalisation and status, and the
// run of one prompt. Every function is callable from any thread; one
// process-wide mutex serialises each read-and-decide and each write of the
// state file, and is never held while a workspace is walked or a prompt runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace kelvane::desktop {

// The program version shown in the boot summary.
inline constexpr const char* kProgramVersion = "1.1.3";

// The loaded remembered workspace.
struct DesktopWorkspaceState {
  std::filesystem::path workspace_root;  // absolute, resolved
  std::filesystem::path state_file;      // path of desktop-runtime.json
};

// The per-user state folder (created with its parents on every call):
// $XDG_STATE_HOME/KELVANE, else ~/.local/state/KELVANE; on Windows
// %LOCALAPPDATA%/KELVANE, else ~/AppData/Local/KELVANE.
std::filesystem::path user_state_dir();

// The remembered workspace; a missing, damaged or stale state file is
// replaced by the current working directory, which is written back.
DesktopWorkspaceState load_workspace_state();

// Absent or blank: the remembered workspace. Otherwise `~` expanded, made
// absolute and resolved; throws NotFound "Workspace does not exist: {path}"
// or InvalidArgument "Workspace is not a directory: {path}".
std::filesystem::path normalize_workspace(const std::optional<std::string>& workspace);

// Remembers `workspace_root` (normalised first; nothing changes on error).
void remember_workspace(const std::filesystem::path& workspace_root);

}  // namespace kelvane::desktop
