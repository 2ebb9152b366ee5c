// CommandSandbox: the options a workspace command (a guarded shell command,
// an external skill executor) is started with: inside bubblewrap on Linux
// (see sandbox_profile.h for what the child sees), with the environment cut
// to an allow-list and a reaper in every mode.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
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

// The result of trying a trivial sandbox with `program` (bubblewrap).
struct SandboxProbe {
  bool works = false;
  // Not working because bubblewrap is absent or the kernel refuses the
  // namespaces (commands then run unsandboxed in "auto" mode).
  bool unavailable = false;
  std::string reason;  // why it does not work
};

// Tries `program` once per process while it works; a failed try is never
// remembered, so the next call tries again. Thread-safe.
SandboxProbe probe_bubblewrap(const std::string& program);

// Bound to one settings record; holds no other state. Thread-safe.
class CommandSandbox {
 public:
  // Throws InvalidArgument when the shell_sandbox setting is not a known mode.
  explicit CommandSandbox(const contracts::OperatorSettings& settings);

  SandboxMode mode() const { return mode_; }
  // Whether children start inside bubblewrap: mode not "off" and bubblewrap works.
  bool active() const { return active_; }
  // Whether commands run unsandboxed because bubblewrap is missing or the
  // kernel refuses its namespaces in "auto" mode (the mission report names
  // this risk).
  bool degraded() const { return mode_ == SandboxMode::AUTO && !active_ && failure_.empty(); }

  // The options to start `argv` (argv[0] an absolute program path) with
  // `working_directory` inside the workspace: the child's environment cut to
  // the allow-list and a reaper that kills what the command leaves behind in
  // every mode; inside bubblewrap when active. `read_only` folders (an
  // external skill's own folder) are shown read-only. Makes sure the state
  // folder exists (private) so that it can be covered.
  //
  // Inside, the workspace is writable except its artifacts folder and .git
  // (read-only mounts, so nothing can rename or replace them) and the state
  // folder (empty); the home folders, /run, /var, /srv, /mnt and /media are
  // empty except the workspace, the roots of the environments on PATH and
  // sandbox_home_binds (read-only). Memory, file size, open files and CPU
  // time are limited from the start; the process count through a pids
  // cgroup, else (root only) RLIMIT_NPROC inside.
  //
  // Throws PermissionError naming the setting when the mode is "required"
  // and bubblewrap is unavailable, Error "The OS sandbox is installed but
  // failed: REASON." when bubblewrap is there but does not work, and
  // PermissionError "Path escapes workspace root." when a protected folder
  // is a link.
  process::ProcessOptions launch(const std::vector<std::string>& argv, const std::filesystem::path& working_directory,
                                 const std::vector<std::filesystem::path>& read_only = {}) const;

  // The existing paths a sandboxed child may not see: the credential paths
  // under HOME, the KELVANE state folder ($XDG_STATE_HOME/KELVANE), the
  // session's runtime folder (agent sockets), and sandbox_hidden_paths; each
  // resolved, repeats dropped.
  std::vector<std::filesystem::path> hidden_paths() const;

 private:
  // Memory, file size, open files and CPU time of a sandboxed command.
  std::vector<process::ResourceLimit> limits() const;
  // `argv` behind /usr/bin/prlimit --nproc when the process count cannot be
  // held by a cgroup (root only; unchanged otherwise).
  std::vector<std::string> count_limited(const std::vector<std::string>& argv) const;

  contracts::OperatorSettings settings_;
  SandboxMode mode_;
  bool active_ = false;
  std::string failure_;  // bubblewrap is installed but failed: why
  bool unavailable_ = false;
  std::filesystem::path workspace_;  // absolute, links resolved
};

}  // namespace kelvane::tools
