// The per-user folders the programs keep their files in.
#pragma once

#include <filesystem>

namespace kelvane {

// The user's home folder: HOME (on Windows USERPROFILE first), else the
// current folder.
std::filesystem::path home_dir();

// KELVANE's per-user state folder, not created here: $XDG_STATE_HOME/KELVANE,
// else ~/.local/state/KELVANE; on Windows %LOCALAPPDATA%\KELVANE, else
// ~/AppData/Local/KELVANE.
std::filesystem::path kelvane_state_dir();

}  // namespace kelvane
