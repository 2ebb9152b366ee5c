/*
 * Turns a command line into process options, confined by bubblewrap when that works and otherwise
 * started directly with a reduced environment. The constructor settles from the settings whether
 * the sandbox is active, absent or broken, and launch reads that verdict on each call to throw,
 * return plain options or build a profile. The profile lists outside folders first, then the
 * workspace, then the read-only mounts inside it, because a later bind lies on top of an earlier
 * one. Successful probes are the state shared between objects, kept in a set guarded by a mutex.
 */
#include "tools/command_sandbox.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "common/errors.h"
#include "common/mutex.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/text.h"
#include "tools/pids_cgroup.h"
#include "tools/sandbox_profile.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Changes only ASCII A to Z, whatever the locale; other bytes pass through unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

SandboxMode parse_sandbox_mode(std::string_view text) {
  if (text == "auto") return SandboxMode::AUTO;
  if (text == "required") return SandboxMode::REQUIRED;
  if (text == "off") return SandboxMode::OFF;
  throw InvalidArgument("Setting shell_sandbox (KELVANE_SHELL_SANDBOX) must be auto, required or off, not `" +
                        std::string(text) + "`.");
}

SandboxProbe probe_bubblewrap(const std::string& program) {
  SandboxProbe probe;
#ifdef _WIN32
  (void)program;
  probe.unavailable = true;
  probe.reason = "the OS sandbox exists only on Linux";
#else
  // The lock covers the lookup and the later insert but not the trial run, so a slow probe does
  // not block other threads. Two threads may therefore try the same program at once; the second
  // insert changes nothing.
  static Mutex mutex;
  static std::set<std::string> working GUARDED_BY(mutex);
  {
    MutexLock lock(mutex);
    if (working.count(program) != 0) {
      probe.works = true;
      return probe;
    }
  }
  std::error_code ec;
  if (!fs::exists(program, ec)) {
    probe.unavailable = true;
    probe.reason = "bubblewrap (" + program + ") is not installed";
    return probe;
  }
  // Runs /bin/true through the same build_sandbox that launch uses, so exit code 0 shows that a
  // sandbox can really be set up. An exception becomes the reason instead of leaving the probe.
  try {
    SandboxOptions options;
    options.bubblewrap = program;
    options.chdir = "/";
    const SandboxLaunch launch = build_sandbox(options, {"/bin/true"});
    process::ProcessOptions run;
    run.argv = launch.argv;
    run.confinement = launch.confinement;
    run.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    run.timeout = std::chrono::seconds(10);
    const process::ProcessResult result = process::run_process(run);
    probe.works = result.exit_code == 0;
    if (!probe.works) {
      probe.reason = std::string(text::trim(result.stderr_data));
      // A silent failure still needs some text: launch takes an empty failure_ to mean that
      // nothing broke, and "auto" mode would then start the command unconfined.
      if (probe.reason.empty()) probe.reason = "it exited with status " + std::to_string(result.exit_code);
    }
  } catch (const std::exception& e) {
    probe.reason = e.what();
  }
  if (probe.works) {
    MutexLock lock(mutex);
    working.insert(program);
  } else {
    // The kernel refusing namespaces (unprivileged user namespaces switched
    // off, or a container without them) counts as no sandbox here.
    const std::string reason = lowered(probe.reason);
    // The text decides the outcome: "setting up uid map: Permission denied" matches, so "auto"
    // mode carries on without a sandbox, while a message with neither phrase becomes a failure
    // that makes launch throw.
    probe.unavailable = reason.find("namespace") != std::string::npos || reason.find("uid map") != std::string::npos;
  }
#endif
  return probe;
}

// Leaves launch one of three states: active_ set, failure_ filled, or neither, which means a
// direct start unless the mode is "required". Mode "off" returns before anything is checked or
// probed.
CommandSandbox::CommandSandbox(const contracts::OperatorSettings& settings)
    : settings_(settings),
      mode_(parse_sandbox_mode(settings.shell_sandbox)),
      workspace_(resolved_path(settings.workspace_root)) {
  if (mode_ == SandboxMode::OFF) return;
  std::vector<fs::path> untrusted = {workspace_};
  if (const std::string home = env_or_empty("HOME"); !home.empty()) untrusted.push_back(resolved_path(home));
  try {
    check_system_program(settings_.bubblewrap_program, untrusted, "bubblewrap_program");
  } catch (const NotFound&) {
    unavailable_ = true;
    return;
  } catch (const PermissionError& e) {
    // Unlike a missing program, a refused one counts as a failure, so "auto" mode stops with an
    // error rather than quietly dropping the sandbox.
    failure_ = e.what();
    return;
  }
  const SandboxProbe probe = probe_bubblewrap(settings_.bubblewrap_program);
  active_ = probe.works;
  if (!probe.works && !probe.unavailable) failure_ = probe.reason;
  unavailable_ = probe.unavailable;
}

std::vector<fs::path> CommandSandbox::hidden_paths() const {
  std::vector<fs::path> candidates;
  const std::string home = env_or_empty("HOME");
  if (!home.empty()) {
    for (const std::string_view relative : HIDDEN_HOME_PATHS) candidates.push_back(fs::path(home) / relative);
  }
  const std::string xdg_state = env_or_empty("XDG_STATE_HOME");
  // XDG_STATE_HOME wins when set. Otherwise HOME=/home/u gives /home/u/.local/state/KELVANE, and
  // with neither set no state folder is added.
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
    if (!fs::exists(candidate, ec)) continue;
    // Resolving comes before the comparison, so two links to the same folder yield one entry.
    const fs::path path = resolved_path(candidate);
    if (path == path.root_path()) continue;  // hiding "/" would leave nothing to run
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

std::vector<process::ResourceLimit> CommandSandbox::limits() const {
#ifdef _WIN32
  return {};
#else
  // Megabyte settings become bytes by the shift: 512 gives 536870912. CPU time is twice the
  // command timeout in seconds, so 30 gives 60, and a timeout of zero or less still gives 2.
  return {{RLIMIT_NOFILE, static_cast<unsigned long long>(settings_.sandbox_max_open_files)},
          {RLIMIT_FSIZE, static_cast<unsigned long long>(settings_.sandbox_max_file_mb) << 20},
          {RLIMIT_DATA, static_cast<unsigned long long>(settings_.sandbox_max_memory_mb) << 20},
          {RLIMIT_CPU, static_cast<unsigned long long>(std::max(1, settings_.shell_timeout_seconds)) * 2}};
#endif
}

std::vector<std::string> CommandSandbox::count_limited(const std::vector<std::string>& argv) const {
  // Without a cgroup the process count is the sandbox user's RLIMIT_NPROC,
  // which only root's children (running as nobody) can take without counting
  // the desktop's processes, and which must be set inside the namespaces
  // (bubblewrap cannot make them under it).
  static const fs::path prlimit = "/usr/bin/prlimit";
  std::error_code ec;
  if (!running_as_root() || !fs::is_regular_file(prlimit, ec)) return argv;
  const std::string count = std::to_string(settings_.sandbox_max_processes);
  // With a count of 256 the command becomes "/usr/bin/prlimit --nproc=256:256 -- argv...". Soft
  // and hard limits are equal, so the command has no room to raise its own, and "--" keps prlimit
  // from reading the command's options as its own.
  std::vector<std::string> out = {prlimit.string(), "--nproc=" + count + ":" + count, "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

process::ProcessOptions CommandSandbox::launch(const std::vector<std::string>& argv, const fs::path& working_directory,
                                               const std::vector<fs::path>& read_only) const {
  process::ProcessOptions options;
  options.working_directory = working_directory;
  const fs::path cwd = resolved_path(working_directory);
  const std::string home = env_or_empty("HOME");
  if (!active_) {
    // Tested before the mode, so a broken bubblewrap stops commands in "auto" as well as in
    // "required"; in "off" failure_ is never filled.
    if (!failure_.empty()) throw Error("The OS sandbox is installed but failed: " + failure_ + ".");
    if (mode_ == SandboxMode::REQUIRED) {
      throw PermissionError(
          "Commands must run in an OS sandbox (setting shell_sandbox is `required`), but bubblewrap (`" +
          settings_.bubblewrap_program +
          "`) does not work on this machine. Install the bubblewrap package, or "
          "set KELVANE_SHELL_SANDBOX=auto.");
    }
    options.argv = argv;
    options.environment =
        allowed_environment(process::child_environment(), settings_.sandbox_env_allow, home,
                            env_or_empty("TMPDIR").empty() ? "/tmp" : env_or_empty("TMPDIR"), cwd.string());
    options.confinement.reap_descendants = true;
    return options;
  }

  const fs::path artifacts = resolved_path(settings_.artifact_root());
  const fs::path state = resolved_path(settings_.state_root());
  // Must happen before the profile is built, because a state folder inside the workspace is put on
  // the hidden list below and needs something there to cover.
  if (path_within(state, workspace_)) {
    std::error_code ec;
    if (!fs::exists(state, ec)) {
      fs::create_directories(state, ec);
      fs::permissions(state, fs::perms::owner_all, ec);
    }
  }

  SandboxOptions profile;
  profile.bubblewrap = settings_.bubblewrap_program;
  if (!home.empty()) profile.home = resolved_path(home);
  profile.tmp_bytes = static_cast<std::uint64_t>(settings_.sandbox_tmp_mb) << 20;
  profile.chdir = cwd;

  // Folders shown read-only from the hidden places go first, so that a
  // workspace inside one of them is mounted on top.
  std::vector<fs::path> covered = {"/tmp"};
  for (const std::string_view folder : SANDBOX_EMPTY_FOLDERS) covered.emplace_back(folder);
  if (!profile.home.empty()) covered.push_back(profile.home);
  std::vector<fs::path> shown =
      environment_roots(env_or_empty("PATH"), env_or_empty("VIRTUAL_ENV"), profile.home, covered, workspace_);
  for (const auto& path : settings_.sandbox_home_binds) shown.push_back(path);
  for (const auto& path : read_only) shown.push_back(path);
  for (const auto& path : shown) {
    std::error_code ec;
    const fs::path resolved = resolved_path(path);
    // Paths inside the workspace are skipped here because the writable workspace bind that follows
    // would lie over them; read_only folders among them are added again after it.
    if (!fs::exists(resolved, ec) || path_within(resolved, workspace_)) continue;
    const bool repeated = std::any_of(profile.binds.begin(), profile.binds.end(),
                                      [&](const SandboxBind& bind) { return bind.path == resolved; });
    if (!repeated) profile.binds.push_back({resolved, false, true});
  }
  // The only writable bind in the list. The read-only binds below must stay after it, or the
  // workspace would cover them and leave those folders writable.
  profile.binds.push_back({workspace_, true, true});
  // The protected folders are whole read-only mounts: nothing inside can
  // write, rename, replace or link them.
  std::error_code ec;
  if (path_within(artifacts, workspace_) && fs::exists(artifacts, ec))
    profile.binds.push_back({artifacts, false, true});
  // symlink_status does not follow links, so a .git that is a dangling link still counts, and the
  // path is passed on unresolved.
  if (fs::exists(fs::symlink_status(workspace_ / ".git", ec)))
    profile.binds.push_back({workspace_ / ".git", false, true});
  for (const auto& path : read_only) {
    const fs::path resolved = resolved_path(path);
    // The workspace itself is left out, since a read-only bind of it would undo its writable one.
    if (path_within(resolved, workspace_) && resolved != workspace_) profile.binds.push_back({resolved, false, true});
  }

  // A hidden path needs covering only if some bind exposes it. With the workspace at /home/u/proj,
  // /home/u/.ssh is already absent from the emptied home; if /home/u is itself bound, it has to be
  // hidden.
  const auto visible = [&](const fs::path& path) {
    return std::any_of(profile.binds.begin(), profile.binds.end(),
                       [&](const SandboxBind& bind) { return path_within(path, bind.path); });
  };
  for (const auto& path : hidden_paths()) {
    if (visible(path)) profile.hidden.push_back(path);
  }
  if (path_within(state, workspace_)) profile.hidden.push_back(state);

  // Memory, file size, open files and CPU are set on bubblewrap as it
  // starts and hold for everything inside; the process count through a
  // pids cgroup where one can be made.
  const std::shared_ptr<PidsCgroup> cgroup = PidsCgroup::make(settings_.sandbox_max_processes);
  // A null cgroup means none could be made, and only then is the command put behind prlimit, so
  // the count is not limited twice.
  SandboxLaunch launch = build_sandbox(profile, cgroup ? argv : count_limited(argv));
  options.argv = std::move(launch.argv);
  options.confinement = std::move(launch.confinement);
  options.confinement.limits = limits();
  if (cgroup) {
    options.confinement.cgroup_procs = cgroup->procs_file();
    // keep_alive has room for one pointer, so the pair holds what build_sandbox stored there
    // together with the cgroup. Assigning the cgroup alone would release the former, and leaving
    // it out would release the cgroup when launch returns.
    options.confinement.keep_alive =
        std::make_shared<std::pair<std::shared_ptr<const void>, std::shared_ptr<PidsCgroup>>>(
            options.confinement.keep_alive, cgroup);
  }
  // The temporary folder is /tmp whatever the host's TMPDIR says, because the sandbox has its own;
  // without HOME, the home becomes /tmp too.
  options.environment =
      allowed_environment(process::child_environment(), settings_.sandbox_env_allow,
                          profile.home.empty() ? "/tmp" : profile.home.string(), "/tmp", cwd.string());
  return options;
}

}  // namespace kelvane::tools
