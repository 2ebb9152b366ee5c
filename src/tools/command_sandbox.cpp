/*
 * Builds the bubblewrap argument vector that confines a command, or hands the command back
 * unchanged when no sandbox is in use. The constructor settles the mode, the probe result and the
 * resolved workspace; wrap combines them with the environment and the file system as they are at
 * the time of the call. bubblewrap applies its mount options in the order given and a later mount
 * covers an earlier one, so the order in which wrap appends them is part of the policy.
 * hidden_paths supplies the list that wrap splits around the workspace mount.
 */
#include "tools/command_sandbox.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "common/errors.h"
#include "common/paths.h"
#include "common/process.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A folder is covered by an empty tmpfs. Everything else gets /dev/null bound over it, because a
// tmpfs can only be mounted on a directory.
void add_hidden(std::vector<std::string>& args, const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    args.insert(args.end(), {"--tmpfs", path.string()});
  } else {
    args.insert(args.end(), {"--ro-bind", "/dev/null", path.string()});
  }
}

}  // namespace

// The match is exact: `Auto` reaches the throw.
SandboxMode parse_sandbox_mode(std::string_view text) {
  if (text == "auto") return SandboxMode::AUTO;
  if (text == "required") return SandboxMode::REQUIRED;
  if (text == "off") return SandboxMode::OFF;
  throw InvalidArgument("Setting shell_sandbox (KELVANE_SHELL_SANDBOX) must be auto, required or off, not `" +
                        std::string(text) + "`.");
}

// The probe runs `true` under the same kinds of mounts and namespaces that wrap asks for, so a
// program that is installed but may not create them counts as not working. A failure is remembered
// too: installing bubblewrap later is noticed only by a new process.
bool bubblewrap_available(const std::string& program) {
#ifdef _WIN32
  (void)program;
  return false;
#else
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  // Held during the probe as well, so a second thread asking at the same time waits for the first
  // answer instead of starting its own probe.
  std::lock_guard<std::mutex> lock(mutex);
  if (const auto it = known.find(program); it != known.end()) return it->second;
  bool works = false;
  try {
    process::ProcessOptions probe;
    probe.argv = {program,
                  "--ro-bind",
                  "/",
                  "/",
                  "--dev",
                  "/dev",
                  "--proc",
                  "/proc",
                  "--tmpfs",
                  "/tmp",
                  "--unshare-net",
                  "--unshare-pid",
                  "--die-with-parent",
                  "--new-session",
                  "true"};
    probe.timeout = std::chrono::seconds(10);
    works = process::run_process(probe).exit_code == 0;
  } catch (const std::exception&) {
    works = false;  // not installed, or not allowed to start
  }
  known.emplace(program, works);
  return works;
#endif
}

// active_ reads mode_, so mode_ must stay declared before it in the class. With `off` the && stops
// early and no probe is started.
CommandSandbox::CommandSandbox(const contracts::OperatorSettings& settings)
    : settings_(settings),
      mode_(parse_sandbox_mode(settings.shell_sandbox)),
      active_(mode_ != SandboxMode::OFF && bubblewrap_available(settings.bubblewrap_program)),
      workspace_(resolved_path(settings.workspace_root)) {}

std::vector<fs::path> CommandSandbox::hidden_paths() const {
  std::vector<fs::path> candidates;
  const std::string home = env_or_empty("HOME");
  if (!home.empty()) {
    for (const std::string_view relative : HIDDEN_HOME_PATHS) candidates.push_back(fs::path(home) / relative);
  }
  // XDG_STATE_HOME=/data gives /data/KELVANE; when it is unset or empty the folder under HOME is
  // taken, and without HOME no state folder is listed.
  const std::string xdg_state = env_or_empty("XDG_STATE_HOME");
  if (!xdg_state.empty()) {
    candidates.push_back(fs::path(xdg_state) / "KELVANE");
  } else if (!home.empty()) {
    candidates.push_back(fs::path(home) / ".local" / "state" / "KELVANE");
  }
  // The session's runtime folder holds the ssh, gpg and keyring agents'
  // sockets, which a read-only mount does not stop anyone from using.
  std::string runtime = env_or_empty("XDG_RUNTIME_DIR");
#ifndef _WIN32
  if (runtime.empty()) runtime = "/run/user/" + std::to_string(::getuid());
#endif
  candidates.emplace_back(runtime);
  for (const auto& extra : settings_.sandbox_hidden_paths) candidates.push_back(extra);

  std::vector<fs::path> out;
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    std::error_code ec;
    // A path that does not exist has nothing to hide, and bubblewrap could not create a mount
    // point for it on the read-only root.
    if (!fs::exists(candidate, ec)) continue;
    // Resolving first makes two spellings of one place compare equal, and aims the mount at the
    // real location: a ~/.aws that links to /data/aws hides /data/aws.
    const fs::path path = resolved_path(candidate);
    if (path == path.root_path()) continue;  // hiding "/" would leave nothing to run
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

std::vector<std::string> CommandSandbox::wrap(const std::vector<std::string>& argv, const fs::path& working_directory,
                                              const std::vector<fs::path>& read_only) const {
  if (!active_) {
    if (mode_ == SandboxMode::REQUIRED) {
      throw PermissionError(
          "Commands must run in an OS sandbox (setting shell_sandbox is `required`), but bubblewrap (`" +
          settings_.bubblewrap_program +
          "`) does not work on this machine. Install the bubblewrap package, or "
          "set KELVANE_SHELL_SANDBOX=auto.");
    }
    return argv;
  }

  const fs::path state = resolved_path(settings_.state_root());
  if (path_within(state, workspace_)) {
    std::error_code ec;
    // Only a state folder inside the workspace is created here, since only that one gets the tmpfs
    // further down. An existing folder keeps its permissions.
    if (!fs::exists(state, ec)) {
      fs::create_directories(state, ec);
      fs::permissions(state, fs::perms::owner_all, ec);
    }
  }

  // The whole root comes first as the read-only base; each later option replaces part of it.
  std::vector<std::string> args = {
      settings_.bubblewrap_program, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"};
  // The private /tmp must not take away a home folder kept under it, nor
  // the folders the caller needs to see.
  std::vector<fs::path> visible;
  if (const std::string home = env_or_empty("HOME"); !home.empty()) visible.push_back(resolved_path(home));
  for (const auto& path : read_only) visible.push_back(resolved_path(path));
  for (const auto& path : visible) {
    std::error_code ec;
    // Only paths under /tmp were lost to the tmpfs: HOME=/tmp/home is bound back, while /home/user
    // is still visible through the root mount. This has to come before the hidden mounts, or the
    // rebound home would uncover its credential folders again.
    if (path_within(path, "/tmp") && fs::exists(path, ec)) {
      args.insert(args.end(), {"--ro-bind", path.string(), path.string()});
    }
  }
  const std::vector<fs::path> hidden = hidden_paths();
  // Hidden paths outside the workspace go first, so that a workspace kept
  // inside one of them is bound back on top; the ones inside it go after.
  for (const auto& path : hidden) {
    if (!path_within(path, workspace_)) add_hidden(args, path);
  }
  // The only read-write bind of host files in the vector.
  args.insert(args.end(), {"--bind", workspace_.string(), workspace_.string()});
  for (const auto& path : hidden) {
    if (path_within(path, workspace_)) add_hidden(args, path);
  }

  // Must follow the workspace bind, which would otherwise cover it. What the child writes here
  // lives in memory and is gone when the sandbox ends.
  if (path_within(state, workspace_)) args.insert(args.end(), {"--tmpfs", state.string()});
  const fs::path git = workspace_ / ".git";
  std::error_code ec;
  if (fs::is_directory(git, ec)) {
    // A hooks folder the child could create would run later outside the sandbox.
    if (!fs::exists(git / "hooks", ec)) fs::create_directory(git / "hooks", ec);
    for (const char* name : {"config", "hooks"}) {
      if (fs::exists(git / name, ec))
        args.insert(args.end(), {"--ro-bind", (git / name).string(), (git / name).string()});
    }
  } else if (fs::is_regular_file(git, ec)) {
    // A linked worktree's pointer to its repository.
    args.insert(args.end(), {"--ro-bind", git.string(), git.string()});
  }

  // TMPDIR is set because an inherited value could name a folder that is read-only inside. `--`
  // ends bubblewrap's own options, so dashes in argv belong to the command.
  args.insert(args.end(), {"--unshare-net", "--unshare-pid", "--die-with-parent", "--new-session", "--setenv", "TMPDIR",
                           "/tmp", "--chdir", resolved_path(working_directory).string(), "--"});
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

}  // namespace kelvane::tools
