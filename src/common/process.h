// Starting a program from an argument vector and waiting for it with a time
// limit. No command interpreter is ever involved: argv[0] is looked up on the
// search path and every entry reaches the child unchanged.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::process {

// One folder a confined child is shown, mounted by the child itself between
// fork and exec inside a private mount namespace (which needs root).
struct StagedMount {
  int source_fd = -1;        // O_PATH descriptor of the folder (or file) to show
  std::string target;        // absolute path below Confinement::stage_root
  bool read_only = false;    // the mount refuses writes, at every depth
  int idmap_userns_fd = -1;  // >= 0: owners shown through this user namespace's mapping
  bool must_match = false;   // the target must already be this very folder (no swap since the check)
};

// A resource limit (setrlimit's resource number), soft and hard.
struct ResourceLimit {
  int resource = 0;
  unsigned long long value = 0;
};

// How the child is confined between fork and exec (Linux). Everything is
// prepared before fork; the child only makes system calls. Unused fields
// leave the child as it is.
struct Confinement {
  std::vector<int> keep_fds;               // stay open across exec, numbers unchanged
  std::string stage_root;                  // non-empty: a private mount namespace, a tmpfs here holding `mounts`
  std::vector<StagedMount> mounts;         // in order; a target may lie inside an earlier one
  std::vector<ResourceLimit> limits;       // set on the program after the user switch
  std::string cgroup_procs;                // non-empty: the program joins this cgroup.procs file first
  int uid = -1;                            // >= 0: the program runs as this user and group, with no
  int gid = -1;                            //   supplementary groups
  bool pid_namespace = false;              // the program is the first process of a new PID namespace, so
                                           //   everything it starts dies with it (needs root)
  bool reap_descendants = false;           // a small reaper waits for the program and kills whatever it
                                           //   left running before the call returns
  std::shared_ptr<const void> keep_alive;  // owns the descriptors above until the options go away

  bool used() const {
    return !stage_root.empty() || uid >= 0 || pid_namespace || reap_descendants || !keep_fds.empty() ||
           !limits.empty() || !cgroup_procs.empty();
  }
};

struct ProcessOptions {
  std::vector<std::string> argv;             // argv[0]: a path, or a name looked up on PATH
  std::filesystem::path working_directory;   // empty: the caller's own
  std::string stdin_data;                    // written to the child's standard input, then closed
  std::chrono::milliseconds timeout{30000};  // zero or less: no limit
  std::size_t max_capture_bytes = 0;         // per stream; zero: keep everything
  // The child's whole environment (NAME=VALUE); unset: child_environment().
  std::optional<std::vector<std::string>> environment;
  Confinement confinement;  // Linux only; ignored elsewhere
};

struct ProcessResult {
  int exit_code = -1;       // exit status; minus the signal number when a signal ended it; -1 on time-out
  bool timed_out = false;   // the limit passed and the child's process group was killed
  std::string stdout_data;  // everything the child wrote, as bytes (nothing is decoded here)
  std::string stderr_data;
  bool stdout_truncated = false;  // more than max_capture_bytes arrived; the rest was read and dropped
  bool stderr_truncated = false;
};

// Whether an environment variable holds a secret that no child may inherit:
// names ending in _KEY, _TOKEN, _SECRET or _PASSWORD (which covers every
// provider key variable, KELVANE_GROQ_KEY, GROQ_API_KEY, GROQ_KEY and their
// aliases) and every KELVANE_* variable; compared case-insensitively.
bool is_secret_variable(std::string_view name);

// This process's environment as NAME=VALUE entries, secret variables left out.
// Reads the environment afresh on every call.
std::vector<std::string> child_environment();

// The program file `name` (a bare name, no separator) starts: the first
// executable regular file named so in an absolute entry of PATH (relative
// entries such as "." are skipped: they would find whatever the working
// folder holds); on Windows also with ".exe" appended. Nothing when none.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Runs a program to its end or its time limit and returns what it wrote.
//
// The child gets its own process group, the caller's environment without its
// secret variables (child_environment), and on Linux a parent-death signal:
// if this process dies, even by SIGKILL, the child is killed with it. Both
// output streams and standard input are served concurrently, so a chatty child
// never blocks on a full pipe; beyond max_capture_bytes a stream is still
// read but dropped. When the direct child has ended (or the limit passes)
// every process left in its group is killed and the child is reaped, so
// nothing started here keeps running and no zombie remains.
//
// With a confinement in use, the child first takes its steps (mounts, user
// switch, new PID namespace, reaper) and then starts the program as its own
// child; its exit status is the program's. A step that fails is reported as
// a start failure naming the step.
//
// On a thread with a cancel check installed (cancellation.h) the check is
// consulted while waiting; once it says stop, the child's group is killed,
// the child reaped and Cancelled thrown.
//
// Throws InvalidArgument for an empty vector or an entry holding a NUL byte,
// and kelvane::Error naming the program and the reason ("No such file or
// directory", "Permission denied", ...) when it cannot be started.
// Thread-safe: calls are independent.
ProcessResult run_process(const ProcessOptions& options);

// Starts `options` (argv, environment, working directory, confinement; the
// standard streams on /dev/null, no time limit) and returns the process id
// without waiting: the caller owns the child, which leads its own process
// group, and must reap it (process::ChildProcess does). Throws what
// run_process throws when the child cannot be started. POSIX only.
int start_process(const ProcessOptions& options);

// The seam for code that starts programs, so tests can substitute a fake.
// Implementations are safe to call from several threads at once.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Same contract as run_process.
  virtual ProcessResult run(const ProcessOptions& options) const = 0;
};

// The runner that starts real processes through run_process.
const ProcessRunner& system_process_runner();

}  // namespace kelvane::process
