// The desktop runtime: the remembered workspace (desktop-runtime.json in
// the per-user state folder; one per account: `account` "" is the owner's,
// also used by the terminal, any other is a portal user id), workspace normalisation and status, the
// native folder chooser, the boot status line and the run of one prompt. Every function is callable from any thread;
// one process-wide mutex serialises each read-and-decide and each write of the state file, and is never held while a
// workspace is walked or a prompt runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "models/providers/base_provider.h"

namespace kelvane::desktop {

// The program version shown in the boot summary.
inline constexpr const char* kProgramVersion = "1.1.3";

// The loaded remembered workspace.
struct DesktopWorkspaceState {
  std::filesystem::path workspace_root;  // absolute, resolved
  std::filesystem::path state_file;      // path of desktop-runtime.json
  bool damaged = false;                  // the state file exists but could not be read
};

// The per-user state folder (created with its parents on every call):
// $XDG_STATE_HOME/KELVANE, else ~/.local/state/KELVANE; on Windows
// %LOCALAPPDATA%/KELVANE, else ~/AppData/Local/KELVANE.
std::filesystem::path user_state_dir();

// The remembered workspace of `account`; an account without one sees the
// owner's, and when the owner has none either (a missing or stale state
// file) the current working directory is used and written back as the
// owner's. A damaged state file (empty, truncated, not the state's JSON)
// gives the current directory too, with `damaged` set and a warning naming
// the file on standard error; it is left as it is (a later confirmed run
// must not silently use this folder).
DesktopWorkspaceState load_workspace_state(const std::string& account = "");

// The folder `account` itself remembers, when it still is one.
std::optional<std::filesystem::path> remembered_workspace(const std::string& account);

// Absent or blank: the remembered workspace. Otherwise `~` expanded, made
// absolute and resolved; throws NotFound "Workspace does not exist: {path}"
// or InvalidArgument "Workspace is not a directory: {path}".
std::filesystem::path normalize_workspace(const std::optional<std::string>& workspace, const std::string& account = "");

// Remembers `workspace_root` (normalised first; nothing changes on error).
void remember_workspace(const std::filesystem::path& workspace_root, const std::string& account = "");

// The workspace status record of the remembered workspace: workspace_root,
// artifact_root, workspace_name, state_file, key_files (first 12), tree
// (first 18), file_count, file_types. Walks the workspace anew on every call
// (and so creates its artifact folder when missing).
Json get_workspace_status(const std::string& account = "");

// Normalises `workspace`, remembers it and returns get_workspace_status().
// Throws the two errors of normalize_workspace; nothing changes then.
Json set_workspace_root(const std::string& workspace, const std::string& account = "");

// Asks the user for a workspace folder through the platform's folder
// chooser, titled "Select KELVANE workspace" and starting in the remembered
// workspace (on Linux `zenity --file-selection --directory` or `kdialog
// --getexistingdirectory`, whichever is found first on PATH, when DISPLAY or
// WAYLAND_DISPLAY is set). A selection gives set_workspace_root(selection);
// no selection gives the current status with "cancelled": true. Throws Error
// when no chooser can be shown or the chooser itself fails.
Json choose_workspace_root(const std::string& account = "");

// How long the boot status waits for Ollama's answer.
inline constexpr std::chrono::milliseconds kOllamaProbeTimeout{1500};

// What the boot status functions return.
struct DesktopBootStatus {
  int providers = 0;           // providers registered in the model router
  int models_online = 0;       // models currently online (Ollama's only while it answers)
  bool model_ready = false;    // a key is saved or set, or Ollama answers at its host
  std::string ollama_host;     // where Ollama was asked
  std::string summary;         // the one-line boot summary
  std::string workspace_root;  // active workspace
  std::string artifact_root;   // its artifact folder

  Json to_json() const;
};

// The boot status over a session without memory and with the session's
// default keys (the host machine's included).
DesktopBootStatus boot_status();

// The same with the user's provider secrets and never the host machine's keys.
DesktopBootStatus boot_status_for_user(const std::optional<models::providers::ProviderSecrets>& provider_secrets,
                                       const std::string& account = "");

// How operate_prompt runs one prompt.
struct PromptOptions {
  bool confirmed = false;
  bool dry_run = false;
  // The workspace; a present one becomes the remembered workspace of
  // `account`. Absent: the remembered one.
  std::optional<std::string> workspace;
  std::optional<models::providers::ProviderSecrets> provider_secrets;
  // An earlier mission to continue, as `kelvane missions resume` does (the
  // operator skips the steps it already finished).
  std::optional<std::string> resume_mission_id;
  // A run registered in the workspace's state database that a cancel
  // request may refer to.
  std::optional<std::string> run_id;
  std::string account;  // whose remembered workspace ("" for the owner)
};

// Runs one prompt through a fresh operator (memory off) over the workspace
// and returns the prompt result record: the OperatorResult's JSON form, then
// answer, completed_steps, total_steps, evidence_count, artifacts_count and
// the workspace status keys (read after the run), with workspace_root and
// artifact_root those of the run. Throws InvalidArgument "Prompt is empty."
// for a blank prompt, the two workspace errors, and whatever the operator
// throws.
Json operate_prompt(const std::string& prompt, const PromptOptions& options = {});

// A warning when the workspace's encryption key file is tracked by git
// (every clone would share it); nothing when it is not, or git is missing.
std::optional<std::string> tracked_key_warning(const std::filesystem::path& workspace_root);

// The `answer` of operate_prompt without provider secrets. `use_operator`
// has no effect: every run uses the operator pipeline.
std::string run_prompt(const std::string& prompt, bool use_operator = false,
                       const std::optional<std::string>& workspace = std::nullopt, bool confirmed = false,
                       bool dry_run = false);

}  // namespace kelvane::desktop
