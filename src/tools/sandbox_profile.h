// SandboxProfile: what a confined child sees, turned into a bubblewrap
// vector and the steps the child takes before it starts bubblewrap. Shared
// by the workspace commands and the browser, which differ only in their
// options (the browser keeps user namespaces for its own sandbox, and the
// network).
//
// Inside, the root file system is read-only; /run, /var, /srv, /mnt, /media,
// /home, /root and the user's home are empty tmpfs folders; /tmp is a private
// tmpfs of a fixed size; the child has its own user, PID, IPC and UTS
// namespaces, no capabilities, and (for commands) no network and no way to
// make further user namespaces. Folders are bound by descriptor, so a folder
// swapped for a link between the check and the mount is refused.
//
// When this process runs as root the child is unprivileged as well: it runs
// as uid/gid 65534 (nobody), and each id-mapped bind shows its owner's files
// as owned by 65534, so a root-owned workspace stays writable while every
// other root-owned file is out of reach. The binds are then mounted by the
// child in a private mount namespace of its own before it drops root.
//
// Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"

namespace kelvane::tools {

// The user and group a child of a root process runs as.
inline constexpr unsigned kSandboxUid = 65534;
inline constexpr unsigned kSandboxGid = 65534;

// Environment variables every child keeps (besides names starting "LC_").
inline constexpr std::string_view SANDBOX_ENV_MINIMUM[] = {
    "PATH", "LANG", "TERM",   "TZ",          "USER",          "LOGNAME",   "SHELL",
    "PWD",  "HOME", "TMPDIR", "VIRTUAL_ENV", "PYENV_VERSION", "PYTHONPATH"};

// Folders that are empty inside (when they exist), besides the user's home.
inline constexpr std::string_view SANDBOX_EMPTY_FOLDERS[] = {"/run",   "/var",  "/srv", "/mnt",
                                                             "/media", "/home", "/root"};

// The entries of `environment` (NAME=VALUE) whose name is in the minimum,
// starts with "LC_", or is in `extra_names`; HOME, TMPDIR and PWD then set
// to the given values (left out when empty). Order kept.
std::vector<std::string> allowed_environment(const std::vector<std::string>& environment,
                                             const std::vector<std::string>& extra_names, const std::string& home,
                                             const std::string& tmpdir, const std::string& pwd);

// Throws PermissionError unless `program` is an absolute path to a regular
// file that, like every folder above it, belongs to root and is writable by
// no one else, and that lies outside each of `untrusted` (the workspace, the
// user's home). `setting` names the setting in the message.
void check_system_program(const std::filesystem::path& program, const std::vector<std::filesystem::path>& untrusted,
                          std::string_view setting);

// The first of `names` found in a fixed system folder (/usr/bin, /bin,
// /usr/lib/<name>/, /snap/bin, /opt/google/chrome for "google-chrome") or in
// an absolute PATH entry outside each of `untrusted`; links resolved.
// Nothing when none is found.
std::optional<std::filesystem::path> find_system_program(const std::vector<std::string>& names,
                                                         const std::vector<std::filesystem::path>& untrusted);

// The folders a child needs from the hidden places (`covered`: the empty
// folders, the home folder, /tmp) to run what PATH names: for each PATH
// entry below one of them and outside `workspace`, the root of its version
// manager or environment (a folder named .pyenv, .rbenv, .nodenv, .cargo,
// .rustup, .nvm, .volta or .asdf above it, a virtual environment holding
// pyvenv.cfg and the interpreter folder it names, the folder above "shims"),
// else the entry itself; plus VIRTUAL_ENV's root and the user's
// ~/.local/lib/python3.* folders. Resolved, existing, repeats dropped.
std::vector<std::filesystem::path> environment_roots(const std::string& path_list, const std::string& virtual_env,
                                                     const std::filesystem::path& home,
                                                     const std::vector<std::filesystem::path>& covered,
                                                     const std::filesystem::path& workspace);

// A folder (or file) shown inside at its own path.
struct SandboxBind {
  std::filesystem::path path;  // absolute, links resolved
  bool writable = false;
  // When the caller is root: shown through a mapping under which the
  // bind's owner appears as the child's user (65534).
  bool idmapped = false;
};

struct SandboxOptions {
  std::filesystem::path bubblewrap;  // checked already
  std::filesystem::path home;        // the user's home, empty inside; may be empty
  std::vector<SandboxBind> binds;    // in order; one inside an earlier one must be that very folder
  std::vector<std::filesystem::path>
      hidden;                              // covered after the binds: a folder by an empty tmpfs, a file by /dev/null
  std::filesystem::path id_owner;          // whose owner the id-mapped binds show as the child's user
  std::uint64_t tmp_bytes = 512ull << 20;  // size of the private /tmp
  bool network = false;                    // keep the host's network
  bool disable_userns = true;              // refuse further user namespaces inside
  std::filesystem::path chdir;             // working folder inside
};

// The vector to start and the confinement for `command` (argv[0] an absolute
// path inside the sandbox). Opens every bind (no link followed at the last
// step; the descriptors live as long as the confinement). Throws
// PermissionError "Path escapes workspace root." when a bind is a link, and
// Error when one cannot be opened or the owner mapping cannot be made.
struct SandboxLaunch {
  std::vector<std::string> argv;
  process::Confinement confinement;
};
SandboxLaunch build_sandbox(const SandboxOptions& options, const std::vector<std::string>& command);

// Whether this process runs as root (children are then made unprivileged).
bool running_as_root();

}  // namespace kelvane::tools
