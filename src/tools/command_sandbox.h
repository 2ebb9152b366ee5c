// CommandSandbox: turns the argument vector of a workspace command (a guarded
// shell command, an external skill executor) into one that runs inside
// bubblewrap on Linux. Inside, the child sees the root file system read-only;
// the workspace writable except its state folder (an empty folder) and
// .git/config, .git/hooks (read-only); the user's home read-only with the
// credential folders and files hidden; a private /tmp; no network; its own
// PID namespace and session; and it dies with its parent.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/operator_settings.h"

namespace kelvane::tools {

enum class SandboxMode { AUTO, REQUIRED, OFF };

// "auto", "required" or "off" (already trimmed and lower-cased). Throws
// InvalidArgument naming the setting for anything else.
SandboxMode parse_sandbox_mode(std::string_view text);

// The risk line a mission report carries when commands ran unsandboxed in
// "auto" mode.
inline constexpr const char* kUnsandboxedRisk = "Commands ran without an OS sandbox (bubblewrap not available).";

// Credential folders and files under the home folder that a sandboxed child
// never sees (relative to HOME).
inline constexpr std::string_view HIDDEN_HOME_PATHS[] = {
    ".kelvane",
    ".ssh",
    ".gnupg",
    ".aws",
    ".azure",
    ".config/gcloud",
    ".config/gh",
    ".docker",
    ".kube",
    ".netrc",
    ".git-credentials",
    ".config/git/credentials",
    ".pypirc",
    ".npmrc",
    ".config/chromium",
    ".config/google-chrome",
    ".config/google-chrome-beta",
    ".config/google-chrome-unstable",
    ".config/microsoft-edge",
    ".config/BraveSoftware",
    ".config/vivaldi",
    ".mozilla",
    "snap/chromium",
    "snap/firefox",
};

// Whether `program` (bubblewrap) starts a trivial sandbox here. Tried once
// per process and program; thread-safe.
bool bubblewrap_available(const std::string& program);

// Bound to one settings record; holds no other state. Thread-safe.
class CommandSandbox {
 public:
  // Throws InvalidArgument when the shell_sandbox setting is not a known mode.
  explicit CommandSandbox(const contracts::OperatorSettings& settings);

  SandboxMode mode() const { return mode_; }
  // Whether children start inside bubblewrap: mode not "off" and bubblewrap works.
  bool active() const { return active_; }
  // Whether commands run unsandboxed because bubblewrap is missing in "auto"
  // mode (the mission report names this risk).
  bool degraded() const { return mode_ == SandboxMode::AUTO && !active_; }

  // The vector to start for `argv` (argv[0] an absolute program path) with
  // `working_directory` inside the workspace: the bubblewrap vector when
  // active, `argv` unchanged otherwise. `read_only` folders (an external
  // skill's own folder) stay visible read-only even under the private /tmp.
  // Makes sure the state folder exists (private) so that it can be covered.
  // Throws PermissionError naming the setting when the mode is "required" and
  // bubblewrap does not work.
  std::vector<std::string> wrap(const std::vector<std::string>& argv, const std::filesystem::path& working_directory,
                                const std::vector<std::filesystem::path>& read_only = {}) const;

  // The existing paths a sandboxed child may not see: the credential paths
  // under HOME, the KELVANE state folder ($XDG_STATE_HOME/KELVANE), the
  // session's runtime folder (agent sockets), and sandbox_hidden_paths; each
  // resolved, repeats dropped.
  std::vector<std::filesystem::path> hidden_paths() const;

 private:
  contracts::OperatorSettings settings_;
  SandboxMode mode_;
  bool active_;
  std::filesystem::path workspace_;  // absolute, links resolved
};

}  // namespace kelvane::tools
