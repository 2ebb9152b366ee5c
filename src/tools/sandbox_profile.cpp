/*
 * Decides what a confined child may see and run, and writes that down as a bubblewrap argument
 * vector plus a confinement for the process launcher. The lookups come first: they filter the
 * environment, vet or find programs, and work out which folders PATH needs from the places that
 * will be hidden. The builder then hides those places and lays the caller's binds over them, so
 * the order of its arguments is part of the result. Binds are held as open descriptors from the
 * check until the mount. A root caller has them staged by the child, while any other caller passes
 * the descriptors to bubblewrap.
 */
#include "tools/sandbox_profile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/errors.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/user_namespace.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

bool within_any(const fs::path& path, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return path_within(path, root); });
}

// Drops empty and missing paths. The comparison is made after links are resolved, so two names of
// one folder give a single entry.
void add_unique(std::vector<fs::path>& into, const fs::path& path) {
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return;
  const fs::path resolved = resolved_path(path);
  if (std::find(into.begin(), into.end(), resolved) == into.end()) into.push_back(resolved);
}

// The interpreter folder a virtual environment was made from ("home = X").
fs::path venv_home(const fs::path& venv) {
  // A missing file gives no lines and so an empty path, which the caller turns away because it is
  // not absolute.
  std::ifstream in(venv / "pyvenv.cfg");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || text::trim(line.substr(0, eq)) != "home") continue;
    return fs::path(std::string(text::trim(line.substr(eq + 1))));
  }
  return {};
}

// The root of the environment a PATH entry belongs to (see environment_roots).
fs::path environment_root(const fs::path& entry, const std::vector<fs::path>& covered) {
  static constexpr std::string_view kManagers[] = {".pyenv",  ".rbenv", ".nodenv", ".cargo",
                                                   ".rustup", ".nvm",   ".volta",  ".asdf"};
  std::error_code ec;
  // Climbs from the entry while it is still under a covered folder, and the nearest match wins.
  // With /home covered, /home/u/.pyenv/versions/3.12/bin gives /home/u/.pyenv, and
  // /home/u/venv/bin gives /home/u/venv when that holds pyvenv.cfg.
  for (fs::path at = entry; at.has_relative_path() && within_any(at, covered); at = at.parent_path()) {
    const std::string name = at.filename().string();
    if (std::find(std::begin(kManagers), std::end(kManagers), name) != std::end(kManagers)) return at;
    if (fs::is_regular_file(at / "pyvenv.cfg", ec)) return at;
    // Covered folders can nest, as /home/u does in /home, so the climb ends at the first one
    // instead of going on to the outer one.
    if (std::find(covered.begin(), covered.end(), at) != covered.end()) break;
  }
  if (entry.filename() == "shims") return entry.parent_path();
  return entry;
}

#ifndef _WIN32

// Closes the bind descriptors when the last copy of a confinement goes.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (const int fd : fds) ::close(fd);
  }
};

int open_bind(const fs::path& path) {
  // O_PATH needs no read permission on the folder itself. Together with O_NOFOLLOW it opens a link
  // as the link instead of failing, which is why the type is tested on the descriptor below.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Error("Cannot open " + path.string() + " for the sandbox: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    ::close(fd);
    throw PermissionError("Path escapes workspace root.");
  }
  return fd;
}

#endif

}  // namespace

bool running_as_root() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}

std::vector<std::string> allowed_environment(const std::vector<std::string>& environment,
                                             const std::vector<std::string>& extra_names, const std::string& home,
                                             const std::string& tmpdir, const std::string& pwd) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    // An entry without "=" counts as a name as a whole, since substr then takes everything.
    const std::string name = entry.substr(0, entry.find('='));
    // These three are in the minimum too, so they must be dropped before the lists are consulted;
    // otherwise the host's values would stand beside the caller's, or remain when the caller gives
    // none.
    if (name == "HOME" || name == "TMPDIR" || name == "PWD") continue;
    const bool fixed = std::find(std::begin(SANDBOX_ENV_MINIMUM), std::end(SANDBOX_ENV_MINIMUM), name) !=
                       std::end(SANDBOX_ENV_MINIMUM);
    const bool extra = std::find(extra_names.begin(), extra_names.end(), name) != extra_names.end();
    if (fixed || extra || name.starts_with("LC_")) out.push_back(entry);
  }
  if (!home.empty()) out.push_back("HOME=" + home);
  if (!tmpdir.empty()) out.push_back("TMPDIR=" + tmpdir);
  if (!pwd.empty()) out.push_back("PWD=" + pwd);
  return out;
}

void check_system_program(const fs::path& program, const std::vector<fs::path>& untrusted, std::string_view setting) {
  const std::string refused = "The program " + program.string() + " (setting " + std::string(setting) + ") ";
  if (!program.is_absolute()) throw PermissionError(refused + "must be an absolute path.");
  std::error_code ec;
  if (!fs::exists(program, ec)) throw NotFound(refused + "does not exist.");
  const fs::path resolved = resolved_path(program);
  if (within_any(resolved, untrusted)) {
    throw PermissionError(refused + "lies in the workspace or the home folder, where commands can write.");
  }
#ifndef _WIN32
  // Both the path as given and the file its links lead to must be safe.
  for (const fs::path& path : {program.lexically_normal(), resolved}) {
    // For /usr/bin/bwrap this tests the file, /usr/bin, /usr and /, because whoever can write to a
    // folder can replace what lies in it. The climb ends at the root since the path is known to be
    // absolute.
    for (fs::path at = path;; at = at.parent_path()) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) throw NotFound(refused + "does not exist.");
      // Linux reports links with all permission bits set, so for a link only the owner counts; the
      // file it leads to is covered by the walk over the resolved path.
      const bool link = S_ISLNK(st.st_mode);
      if (st.st_uid != 0 || (!link && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        throw PermissionError(refused + "is refused: " + at.string() +
                              " must belong to root and be writable by no one else.");
      }
      if (at == at.root_path()) break;
    }
  }
  if (!fs::is_regular_file(resolved)) throw NotFound(refused + "is not a file.");
#endif
}

std::optional<fs::path> find_system_program(const std::vector<std::string>& names,
                                            const std::vector<fs::path>& untrusted) {
  std::vector<fs::path> folders = {"/usr/bin", "/bin", "/usr/local/bin", "/snap/bin"};
  if (const char* search = std::getenv("PATH"); search != nullptr) {
    const std::string list = search;
    std::size_t start = 0;
    // The comparison includes the end, so "/a:" also yields a last empty piece; it is not absolute
    // and is dropped, and the next start lies past the end.
    while (start <= list.size()) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      const fs::path folder(list.substr(start, end - start));
      start = end + 1;
      if (folder.is_absolute() && !within_any(resolved_path(folder), untrusted)) folders.push_back(folder);
    }
  }
  // The order of names outranks the order of folders: each place is tried for the first name
  // before the second name is looked at.
  for (const std::string& name : names) {
    std::vector<fs::path> candidates = {fs::path("/usr/lib") / name / name};
    if (name == "google-chrome") candidates.emplace_back("/opt/google/chrome/chrome");
    for (const auto& folder : folders) candidates.push_back(folder / name);
    for (const auto& candidate : candidates) {
      std::error_code ec;
      if (!fs::is_regular_file(candidate, ec)) continue;
#ifndef _WIN32
      if (::access(candidate.c_str(), X_OK) != 0) continue;
#endif
      const fs::path resolved = resolved_path(candidate);
      // Tested again on the resolved file, because a link in an accepted folder may lead into an
      // untrusted one.
      if (!within_any(resolved, untrusted)) return resolved;
    }
  }
  return std::nullopt;
}

std::vector<fs::path> environment_roots(const std::string& path_list, const std::string& virtual_env,
                                        const fs::path& home, const std::vector<fs::path>& covered,
                                        const fs::path& workspace) {
  std::vector<fs::path> roots;
  const auto consider = [&](const fs::path& entry) {
    std::error_code ec;
    if (!entry.is_absolute() || !fs::is_directory(entry, ec)) return;
    const fs::path resolved = resolved_path(entry);
    // Entries outside the covered places are still visible through the read-only root and need no
    // bind.
    if (!within_any(resolved, covered) || path_within(resolved, workspace)) return;
    const fs::path root = environment_root(resolved, covered);
    add_unique(roots, root);
    // A virtual environment's interpreter lives where it was made from.
    if (fs::is_regular_file(root / "pyvenv.cfg", ec)) {
      const fs::path base = venv_home(root);
      if (base.is_absolute() && fs::is_directory(base, ec)) {
        const fs::path base_resolved = resolved_path(base);
        // The file names the interpreter's bin folder, so the same climb finds its root:
        // /home/u/.pyenv/versions/3.12/bin leads to /home/u/.pyenv. A base such as /usr/bin is
        // visible anyway.
        if (within_any(base_resolved, covered)) add_unique(roots, environment_root(base_resolved, covered));
      }
    }
  };
  std::size_t start = 0;
  while (start <= path_list.size()) {
    const std::size_t end = std::min(path_list.find(':', start), path_list.size());
    consider(fs::path(path_list.substr(start, end - start)));
    start = end + 1;
  }
  // Passing the bin folder lets the climb meet pyvenv.cfg one level up, as it does for a PATH
  // entry.
  if (!virtual_env.empty()) consider(fs::path(virtual_env) / "bin");
  std::error_code ec;
  if (!home.empty() && fs::is_directory(home / ".local/lib", ec)) {
    for (const auto& entry : fs::directory_iterator(home / ".local/lib", ec)) {
      if (entry.path().filename().string().starts_with("python3")) add_unique(roots, entry.path());
    }
  }
  return roots;
}

SandboxLaunch build_sandbox(const SandboxOptions& options, const std::vector<std::string>& command) {
  SandboxLaunch launch;
#ifdef _WIN32
  (void)options;
  (void)command;
  throw Error("The OS sandbox exists only on Linux.");
#else
  const bool root = running_as_root();
  // Shared with the confinement, so the descriptors stay open for as long as a copy of it lives,
  // and are closed when a later bind throws.
  auto owned = std::make_shared<Descriptors>();
  process::Confinement& confinement = launch.confinement;
  confinement.keep_alive = owned;

  std::vector<std::string>& args = launch.argv;
  args = {options.bubblewrap.string(), "--unshare-user",    "--unshare-pid", "--unshare-ipc", "--unshare-uts",
          "--unshare-cgroup-try",      "--die-with-parent", "--new-session", "--cap-drop",    "ALL"};
  if (!options.network) args.emplace_back("--unshare-net");
  // Bubblewrap accepts this only together with --unshare-user, which is set above.
  if (options.disable_userns) args.emplace_back("--disable-userns");
  // Bubblewrap applies mounts in the order given, so the read-only root has to come first and
  // whatever should cover it later. --size holds only for the next --tmpfs, here the one on /tmp.
  args.insert(args.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--size",
                           std::to_string(options.tmp_bytes), "--tmpfs", "/tmp"});
  std::vector<fs::path> empty;
  for (const std::string_view folder : SANDBOX_EMPTY_FOLDERS) add_unique(empty, fs::path(folder));
  if (!options.home.empty()) add_unique(empty, options.home);
  for (const auto& folder : empty) {
    // A second tmpfs on /tmp, as when the home folder is /tmp, would cover the first one and lose
    // its size limit.
    if (folder != "/tmp") args.insert(args.end(), {"--tmpfs", folder.string()});
  }

  // As root, the child mounts the binds below a private tmpfs on /tmp (the
  // sandbox's own /tmp covers it) and bubblewrap, running as nobody, binds
  // them from there; otherwise bubblewrap binds the descriptors itself.
  const std::string stage = "/tmp";
  std::vector<std::pair<fs::path, std::string>> staged;  // bind path, its staged place
  for (std::size_t i = 0; i < options.binds.size(); ++i) {
    const SandboxBind& bind = options.binds[i];
    const int fd = open_bind(bind.path);
    owned->fds.push_back(fd);
    // The descriptors were opened close-on-exec, so the ones the child still needs have to be
    // listed.
    confinement.keep_fds.push_back(fd);
    if (!root) {
      args.insert(args.end(), {bind.writable ? "--bind-fd" : "--ro-bind-fd", std::to_string(fd), bind.path.string()});
      continue;
    }
    process::StagedMount mount;
    mount.source_fd = fd;
    mount.read_only = !bind.writable;
    if (bind.idmapped) {
      // The bind's owner appears as the child's user.
      struct stat owner {};
      // Asks the descriptor rather than the path, so the owner is that of the very folder that
      // gets mounted.
      if (::fstat(fd, &owner) != 0) {
        throw Error("Cannot read the owner of " + bind.path.string() + ": " + std::strerror(errno));
      }
      mount.idmap_userns_fd = process::mapping_user_namespace(owner.st_uid, owner.st_gid, kSandboxUid, kSandboxGid);
    }
    // For binds /w and /w/sub, the first is staged at /tmp/0 and the second at /tmp/0/sub. The
    // second gets no argument of its own, as it enters the sandbox inside the first. This works
    // only when the outer bind comes earlier in the list.
    const auto outer = std::find_if(staged.begin(), staged.end(),
                                    [&](const auto& earlier) { return path_within(bind.path, earlier.first); });
    if (outer != staged.end()) {
      mount.target = outer->second + "/" + bind.path.lexically_relative(outer->first).string();
      mount.must_match = true;
    } else {
      // The index keeps staged names distinct even when two binds end in the same folder name;
      // nested binds leave gaps in the numbers.
      mount.target = stage + "/" + std::to_string(i);
      args.insert(args.end(), {bind.writable ? "--bind" : "--ro-bind", mount.target, bind.path.string()});
    }
    staged.emplace_back(bind.path, mount.target);
    confinement.mounts.push_back(std::move(mount));
  }
  if (root) {
    confinement.stage_root = confinement.mounts.empty() ? "" : stage;
    confinement.uid = static_cast<int>(kSandboxUid);
    confinement.gid = static_cast<int>(kSandboxGid);
    // Everything bubblewrap starts dies with it, whatever instant this
    // process is killed at.
    confinement.pid_namespace = true;
  } else {
    confinement.reap_descendants = true;
  }
  // Has to follow the binds, or a bind would cover the hidden path and show its contents again.
  for (const auto& path : options.hidden) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      args.insert(args.end(), {"--tmpfs", path.string()});
    } else {
      args.insert(args.end(), {"--ro-bind", "/dev/null", path.string()});
    }
  }
  // The "--" ends bubblewrap's own options, so a command argument that starts with a dash reaches
  // the command.
  args.insert(args.end(), {"--chdir", options.chdir.string(), "--"});
  args.insert(args.end(), command.begin(), command.end());
#endif
  return launch;
}

}  // namespace kelvane::tools
