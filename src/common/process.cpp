#include "common/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "common/cancellation.h"
#include "common/errors.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#endif

extern char** environ;
#endif

namespace kelvane::process {

namespace {

void check_options(const ProcessOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) {
    throw InvalidArgument("No program was given to run.");
  }
  for (std::size_t i = 0; i < options.argv.size(); ++i) {
    if (options.argv[i].find('\0') != std::string::npos) {
      throw InvalidArgument("Argument " + std::to_string(i) + " of `" + options.argv.front().substr(0, 200) +
                            "` holds a NUL byte.");
    }
  }
  if (!options.working_directory.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(options.working_directory, ec)) {
      throw Error("Cannot start `" + options.argv.front() + "`: working folder " + options.working_directory.string() +
                  " does not exist.");
    }
  }
}

[[noreturn]] void throw_start_failure(const std::string& program, const std::string& reason) {
  throw Error("Cannot start `" + program + "`: " + reason);
}

// Whether `text` equals `upper` (upper-case ASCII) ignoring ASCII case.
bool equals_caseless(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
    if (c != upper[i]) return false;
  }
  return true;
}

// Appends what fits under `limit` (zero: no limit); returns false when some was dropped.
bool append_capped(std::string& into, const char* data, std::size_t size, std::size_t limit) {
  if (limit == 0 || into.size() + size <= limit) {
    into.append(data, size);
    return true;
  }
  if (into.size() < limit) into.append(data, limit - into.size());
  return false;
}

}  // namespace

bool is_secret_variable(std::string_view name) {
  if (name.size() >= 8 && equals_caseless(name.substr(0, 8), "KELVANE_")) return true;
  for (const std::string_view suffix : {"_KEY", "_TOKEN", "_SECRET", "_PASSWORD"}) {
    if (name.size() >= suffix.size() && equals_caseless(name.substr(name.size() - suffix.size()), suffix)) {
      return true;
    }
  }
  return false;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return std::nullopt;
#ifdef _WIN32
  constexpr char kSeparator = ';';
  const std::vector<std::string> names = {name, name + ".exe"};
#else
  constexpr char kSeparator = ':';
  const std::vector<std::string> names = {name};
#endif
  const char* env_path = std::getenv("PATH");
  const std::string search = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= search.size()) {
    const std::size_t end = std::min(search.find(kSeparator, start), search.size());
    const std::filesystem::path dir(search.substr(start, end - start));
    start = end + 1;
    if (!dir.is_absolute()) continue;
    for (const auto& candidate_name : names) {
      const std::filesystem::path candidate = dir / candidate_name;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(candidate, ec)) continue;
#ifndef _WIN32
      if (::access(candidate.c_str(), X_OK) != 0) continue;
#endif
      return candidate;
    }
  }
  return std::nullopt;
}

#ifndef _WIN32
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!is_secret_variable(text.substr(0, text.find('=')))) out.emplace_back(text);
  }
  return out;
}
#endif

#ifndef _WIN32

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor once; -1 means closed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(std::string("Cannot create a pipe: ") + std::strerror(errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A pidfd becomes readable when the child ends, without reaping it. Older
// kernels lack it; the wait loop then polls the child's state instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// Whether the child has ended, leaving it waitable (it keeps its process
// group id reserved until it is reaped).
bool child_has_ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) return true;  // not our child any more: nothing left to wait for
  }
}

// Owns a started child: on every way out of run_process its group is killed
// and the child reaped, so an exception cannot leave either behind.
class Child {
 public:
  // `reaper`: the child is a reaper (see Confinement) that, asked with
  // SIGTERM, kills the program and whatever it left before it ends.
  Child(pid_t pid, bool reaper) : pid_(pid), reaper_(reaper) {}
  ~Child() {
    if (!reaped_) {
      kill_group();
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Hands the child over to a caller that reaps it itself.
  pid_t release() {
    reaped_ = true;
    return pid_;
  }
  // The child leads its own group; while it is unreaped the id cannot be
  // reused. A reaper that is still running is first asked to clean up
  // (processes that left the group are found only by it), for at most two
  // seconds.
  void kill_group() const {
    if (reaper_ && !child_has_ended(pid_)) {
      ::kill(pid_, SIGTERM);
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (!child_has_ended(pid_) && Clock::now() < deadline) {
        const timespec pause{0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
    }
    ::kill(-pid_, SIGKILL);
  }
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
  }

 private:
  pid_t pid_;
  bool reaper_;
  bool reaped_ = false;
};

// Writing to a pipe whose reader has gone raises SIGPIPE; keep it from this
// process by blocking it on this thread around the write and consuming it.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// Reads what is available into `into`, keeping at most `limit` bytes (zero:
// all) and noting in `truncated` when some were dropped; returns false at end
// of stream or on error.
bool drain(int fd, std::string& into, std::size_t limit, bool& truncated) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (!append_capped(into, buffer, static_cast<std::size_t>(n), limit)) truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The file exec will start: a name holding "/" as given, else find_program's
// answer, so the child does no search of its own between fork and exec.
// Throws the start failure the exec would have reported.
std::string locate_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (const auto found = find_program(program)) return found->string();
  throw_start_failure(program, std::strerror(ENOENT));
}

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed (the parent may have other threads).
struct ExecPlan {
  std::string path;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  int report_fd = -1;  // close-on-exec pipe that carries a failed step's errno and step
  pid_t parent = 0;
  const Confinement* confinement = nullptr;
  mutable std::vector<int> trees;  // room for the staged mounts' detached copies
};

// What the child was doing when it failed, as reported to the parent.
enum ChildStep : int { kStepExec = 0, kStepMount, kStepUser, kStepNamespace, kStepReaper, kStepLimits };

const char* step_text(int step) {
  switch (step) {
    case kStepMount:
      return "preparing its mounts";
    case kStepUser:
      return "switching to its user";
    case kStepNamespace:
      return "creating its namespaces";
    case kStepReaper:
      return "starting its reaper";
    case kStepLimits:
      return "setting its limits";
    default:
      return nullptr;
  }
}

[[noreturn]] void child_fail(int report_fd, int error, int step = kStepExec) {
  const int message[2] = {error, step};
  while (::write(report_fd, message, sizeof message) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

#ifdef __linux__

// Shows the staged folders in a private mount namespace: detached copies
// are taken from the descriptors (so a folder swapped since it was checked
// is never the one shown), made read-only or id-mapped, and placed below a
// fresh tmpfs.
void stage_mounts(const ExecPlan& plan) {
  const Confinement& c = *plan.confinement;
  std::size_t i = 0;
  for (const StagedMount& m : c.mounts) {
    const long tree =
        ::syscall(SYS_open_tree, m.source_fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE);
    if (tree < 0) child_fail(plan.report_fd, errno, kStepMount);
    struct mount_attr attr {};
    attr.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (m.read_only) attr.attr_set |= MOUNT_ATTR_RDONLY;
    if (m.idmap_userns_fd >= 0) {
      attr.attr_set |= MOUNT_ATTR_IDMAP;
      attr.userns_fd = static_cast<__u64>(m.idmap_userns_fd);
    }
    if (::syscall(SYS_mount_setattr, static_cast<int>(tree), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) !=
        0) {
      child_fail(plan.report_fd, errno, kStepMount);
    }
    plan.trees[i++] = static_cast<int>(tree);
  }
  if (::unshare(CLONE_NEWNS) != 0) child_fail(plan.report_fd, errno, kStepNamespace);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", c.stage_root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=1m") != 0) {
    child_fail(plan.report_fd, errno, kStepMount);
  }
  i = 0;
  for (const StagedMount& m : c.mounts) {
    struct stat source {};
    if (::fstat(m.source_fd, &source) != 0) child_fail(plan.report_fd, errno, kStepMount);
    if (!m.must_match) {
      if (S_ISDIR(source.st_mode)) {
        if (::mkdir(m.target.c_str(), 0755) != 0 && errno != EEXIST) child_fail(plan.report_fd, errno, kStepMount);
      } else {
        const int made = ::open(m.target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (made < 0) child_fail(plan.report_fd, errno, kStepMount);
        ::close(made);
      }
    }
    const int target = ::open(m.target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) child_fail(plan.report_fd, errno, kStepMount);
    struct stat seen {};
    if (m.must_match && (::fstat(target, &seen) != 0 || seen.st_dev != source.st_dev || seen.st_ino != source.st_ino)) {
      child_fail(plan.report_fd, EXDEV, kStepMount);  // swapped since it was checked
    }
    if (::syscall(SYS_move_mount, plan.trees[i++], "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) !=
        0) {
      child_fail(plan.report_fd, errno, kStepMount);
    }
    ::close(target);
  }
}

// Raw system calls: only this thread exists after fork. The cgroup is
// joined while still allowed to; the limits come last.
void switch_user(const ExecPlan& plan) {
  const Confinement& c = *plan.confinement;
  if (!c.cgroup_procs.empty()) {
    const int fd = ::open(c.cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) child_fail(plan.report_fd, errno, kStepLimits);
    ::close(fd);
  }
  if (c.uid >= 0 && (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0 ||
                     ::syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0)) {
    child_fail(plan.report_fd, errno, kStepUser);
  }
  for (const ResourceLimit& limit : c.limits) {
    const struct rlimit value { static_cast<rlim_t>(limit.value), static_cast<rlim_t>(limit.value) };
    if (::syscall(SYS_prlimit64, 0, limit.resource, &value, nullptr) != 0) {
      child_fail(plan.report_fd, errno, kStepLimits);
    }
  }
}

// Decimal text of a non-negative number into `out` (no allocation).
char* put_number(char* out, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Kills and reaps every process left below this one (orphans come to it,
// the subreaper): each round reads the current children, kills them, and
// waits for one; a killed process's own children are listed next round.
void kill_leftovers() {
  char path[64] = "/proc/self/task/";
  char* end = put_number(path + 16, ::syscall(SYS_gettid));
  const char suffix[] = "/children";
  for (const char c : suffix) *end++ = c;
  for (;;) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[4096];
      ssize_t n;
      long pid = 0;
      bool in_number = false;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t k = 0; k < n; ++k) {
          if (buffer[k] >= '0' && buffer[k] <= '9') {
            pid = pid * 10 + (buffer[k] - '0');
            in_number = true;
          } else if (in_number) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            pid = 0;
            in_number = false;
          }
        }
      }
      if (in_number) ::kill(static_cast<pid_t>(pid), SIGKILL);
      ::close(fd);
    }
    int status = 0;
    if (::waitpid(-1, &status, 0) < 0 && errno == ECHILD) return;
  }
}

// Closes every descriptor from 3 up except the report pipe and the kept
// ones: the reaper never execs, so close-on-exec alone would leave it holding
// the parent's pipe ends (the program would never see the end of its input)
// and other threads' descriptors.
void close_all_but_kept(const ExecPlan& plan) {
  int keep[64];
  std::size_t n = 0;
  keep[n++] = plan.report_fd;
  for (const int fd : plan.confinement->keep_fds) {
    if (n < 64) keep[n++] = fd;
  }
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  }
  unsigned from = 3;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned fd = static_cast<unsigned>(keep[i]);
    if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0u);
    if (fd + 1 > from) from = fd + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);
}

volatile sig_atomic_t stop_requested = 0;
void note_stop(int) { stop_requested = 1; }

// Ends this process the way the program ended.
[[noreturn]] void exit_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const struct rlimit no_core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
  }
  ::_exit(127);
}

// The confined path of the child: staged mounts, then either the program
// itself (after the user switch) or, with a reaper or a new PID namespace,
// the program as a child of this process, which waits for it and passes on
// its exit status.
[[noreturn]] void exec_confined(const ExecPlan& plan) {
  const Confinement& c = *plan.confinement;
  for (const int fd : c.keep_fds) ::fcntl(fd, F_SETFD, 0);
  if (!c.stage_root.empty()) stage_mounts(plan);
  close_all_but_kept(plan);
  if (!c.pid_namespace && !c.reap_descendants) {
    switch_user(plan);
    // A change of user clears the parent-death signal; arm it again.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) ::_exit(127);
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    child_fail(plan.report_fd, errno);
  }
  if (c.pid_namespace && ::unshare(CLONE_NEWPID) != 0) child_fail(plan.report_fd, errno, kStepNamespace);
  if (c.reap_descendants && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) child_fail(plan.report_fd, errno, kStepReaper);
  // The program watches this pipe to learn whether its reaper ended before
  // its parent-death signal was armed.
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) child_fail(plan.report_fd, errno, kStepReaper);
  const pid_t program = ::fork();
  if (program < 0) child_fail(plan.report_fd, errno, kStepReaper);
  if (program == 0) {
    ::close(alive[1]);
    switch_user(plan);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd gone{alive[0], POLLIN, 0};
    if (::poll(&gone, 1, 0) != 0) ::_exit(127);
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    child_fail(plan.report_fd, errno);
  }
  ::close(alive[0]);
  ::close(plan.report_fd);  // the program's own copy reports a failed exec
  // SIGTERM from the parent (a time-out, a cancel) means: end the program
  // now and clean up after it.
  struct sigaction on_term {};
  on_term.sa_handler = note_stop;
  ::sigaction(SIGTERM, &on_term, nullptr);
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == program) break;
    if (ended < 0 && errno == EINTR && stop_requested != 0) ::kill(program, SIGKILL);
    if (ended < 0 && errno != EINTR) ::_exit(127);
  }
  if (c.reap_descendants) kill_leftovers();
  exit_like(status);
}

#endif  // __linux__

// Runs in the forked child. Own process group; on Linux a parent-death
// signal so the child never outlives this process.
[[noreturn]] void exec_child(const ExecPlan& plan) {
  ::setpgid(0, 0);
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);
#endif
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0) {
    child_fail(plan.report_fd, errno);
  }
  // Descriptors other threads opened without close-on-exec must not leak into
  // the child (a leaked pipe end would keep another run from seeing its end).
  // The report pipe is close-on-exec already and must stay open until exec.
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
#endif
  {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != plan.report_fd && (plan.confinement == nullptr ||
                                   std::find(plan.confinement->keep_fds.begin(), plan.confinement->keep_fds.end(),
                                             fd) == plan.confinement->keep_fds.end())) {
        ::close(fd);
      }
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan.report_fd, errno);
#ifdef __linux__
  if (plan.confinement != nullptr) exec_confined(plan);
#endif
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  child_fail(plan.report_fd, errno);
}

// The plan of `options` (checked), but for the standard streams and the report pipe.
ExecPlan plan_of(const ProcessOptions& options) {
  check_options(options);
  ExecPlan plan;
  plan.path = locate_program(options.argv.front());
  plan.argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  plan.env_storage = options.environment ? *options.environment : child_environment();
  for (auto& entry : plan.env_storage) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  if (!options.working_directory.empty()) plan.cwd = options.working_directory.c_str();
  plan.parent = ::getpid();
  if (options.confinement.used()) {
    plan.confinement = &options.confinement;
    plan.trees.resize(options.confinement.mounts.size(), -1);
  }
  return plan;
}

// Waits for the child's start report; a failed step kills the child and
// throws the start failure.
void await_start(Child& child, int report_fd, const std::string& program) {
  int failure[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(report_fd, failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof failure)) {
    child.kill_group();
    child.reap();
    const char* step = step_text(failure[1]);
    throw_start_failure(program, step != nullptr ? std::string(step) + " failed: " + std::strerror(failure[0])
                                                 : std::string(std::strerror(failure[0])));
  }
}

}  // namespace

int start_process(const ProcessOptions& options) {
  ExecPlan plan = plan_of(options);
  const Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd.open()) throw Error(std::string("Cannot open /dev/null: ") + std::strerror(errno));
  Fd report_read, report_write;
  make_pipe(report_read, report_write);
  plan.stdin_fd = plan.stdout_fd = plan.stderr_fd = null_fd.get();
  plan.report_fd = report_write.get();
  const pid_t pid = ::fork();
  if (pid < 0) throw_start_failure(options.argv.front(), std::strerror(errno));
  if (pid == 0) exec_child(plan);
  ::setpgid(pid, pid);  // from this side too, so the group exists before we return
  Child child(pid, false);
  report_write.reset();
  await_start(child, report_read.get(), options.argv.front());
  return child.release();
}

ProcessResult run_process(const ProcessOptions& options) {
  ExecPlan plan = plan_of(options);
  const std::string& program = options.argv.front();

  Fd in_read, in_write, out_read, out_write, err_read, err_write, report_read, report_write;
  make_pipe(in_read, in_write);
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);
  make_pipe(report_read, report_write);
  plan.stdin_fd = in_read.get();
  plan.stdout_fd = out_write.get();
  plan.stderr_fd = err_write.get();
  plan.report_fd = report_write.get();

  const Clock::time_point started = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw_start_failure(program, std::strerror(errno));
  if (pid == 0) exec_child(plan);
  Child child(pid, options.confinement.reap_descendants || options.confinement.pid_namespace);
  report_write.reset();
  in_read.reset();
  out_write.reset();
  err_write.reset();
  await_start(child, report_read.get(), program);
  report_read.reset();

  std::size_t stdin_written = 0;
  if (options.stdin_data.empty()) {
    in_write.reset();
  } else {
    set_nonblocking(in_write.get());
  }
  set_nonblocking(out_read.get());
  set_nonblocking(err_read.get());
  Fd pidfd(open_pidfd(pid));

  const bool limited = options.timeout.count() > 0;
  const Clock::time_point deadline = started + options.timeout;
  ProcessResult result;
  bool ended = false;
  Clock::time_point drain_until{};
  const auto note_end = [&] {
    ended = true;
    // What the child's leftovers already wrote stays readable in the pipes;
    // killing them now makes the pipes reach their end.
    child.kill_group();
    drain_until = Clock::now() + std::chrono::seconds(1);
  };
  for (;;) {
    if (!ended && !pidfd.open() && child_has_ended(pid)) note_end();
    if (ended && ((!out_read.open() && !err_read.open()) || Clock::now() >= drain_until)) break;

    int wait_ms = -1;
    if (limited && !ended) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    // Once the child has ended, only what is already buffered is collected: a
    // process that left the group while holding the pipes must not keep the
    // call waiting.
    if (ended) wait_ms = 0;
    if (!ended && !pidfd.open()) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);
    // A cancelled mission ends the child (and its whole group, through the
    // guard) at once.
    if (!ended && cancellation::active()) {
      cancellation::throw_if_requested();
      const int poll_ms = static_cast<int>(cancellation::kPollInterval.count());
      wait_ms = wait_ms < 0 ? poll_ms : std::min(wait_ms, poll_ms);
    }

    pollfd fds[4];
    nfds_t count = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1, pid_slot = -1;
    if (in_write.open()) {
      in_slot = static_cast<int>(count);
      fds[count++] = {in_write.get(), POLLOUT, 0};
    }
    if (out_read.open()) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_read.get(), POLLIN, 0};
    }
    if (err_read.open()) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err_read.get(), POLLIN, 0};
    }
    if (!ended && pidfd.open()) {
      pid_slot = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("Waiting for `") + program + "` failed: " + std::strerror(errno));
    }
    if (ready == 0) {
      if (ended) break;
      continue;
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      if (fds[in_slot].revents & (POLLERR | POLLHUP)) {
        in_write.reset();
      } else {
        const ssize_t n = write_without_sigpipe(in_write.get(), options.stdin_data.data() + stdin_written,
                                                options.stdin_data.size() - stdin_written);
        if (n > 0) stdin_written += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || stdin_written == options.stdin_data.size()) {
          in_write.reset();
        }
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0 &&
        !drain(out_read.get(), result.stdout_data, options.max_capture_bytes, result.stdout_truncated)) {
      out_read.reset();
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0 &&
        !drain(err_read.get(), result.stderr_data, options.max_capture_bytes, result.stderr_truncated)) {
      err_read.reset();
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) note_end();
  }

  child.kill_group();
  const int code = child.reap();
  result.exit_code = result.timed_out ? -1 : code;
  return result;
}

#else  // _WIN32

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string last_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (buffer) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, buffer, -1, nullptr, 0, nullptr, nullptr);
    text.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    ::WideCharToMultiByte(CP_UTF8, 0, buffer, -1, text.data(), n, nullptr, nullptr);
    ::LocalFree(buffer);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "error " + std::to_string(code) : text;
}

// The quoting the Microsoft C runtime undoes when it splits a command line:
// backslashes are literal except before a double quote, where they double.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset(HANDLE n = nullptr) {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = n;
  }
};

void make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) throw Error("Cannot create a pipe: " + last_error_text(::GetLastError()));
  read_end.reset(r);
  write_end.reset(w);
  // Only the child's end is inherited.
  ::SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0);
}

void read_all(HANDLE h, std::string* into, std::size_t limit, bool* truncated) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    if (!append_capped(*into, buffer, n, limit)) *truncated = true;
  }
}

std::string narrow(const wchar_t* w, std::size_t size) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

// child_environment as the double-NUL-terminated block CreateProcessW takes.
std::wstring environment_block() {
  std::wstring block;
  for (const auto& entry : child_environment()) {
    block += widen(entry);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

}  // namespace

std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::string text = narrow(entry, std::wcslen(entry));
    // Entries such as "=C:=C:\\" name the per-drive folders; keep them.
    const std::size_t eq = text.find('=', 1);
    if (!is_secret_variable(std::string_view(text).substr(0, eq))) out.push_back(text);
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

ProcessResult run_process(const ProcessOptions& options) {
  check_options(options);
  const std::string& program = options.argv.front();
  std::wstring environment = environment_block();
  std::wstring line;
  for (std::size_t i = 0; i < options.argv.size(); ++i) {
    if (i) line += L' ';
    append_quoted(line, widen(options.argv[i]));
  }

  Handle in_read, in_write, out_read, out_write, err_read, err_write;
  make_pipe(in_read, in_write, true);
  make_pipe(out_read, out_write, false);
  make_pipe(err_read, err_write, false);

  // A job object ties the whole process tree to this call: closing it kills
  // every process still in it.
  Handle job;
  job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (job.h) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  // Only the three pipe ends are inherited, never handles other threads
  // opened (another run's pipe end in a child would keep that run waiting).
  HANDLE inherited[3] = {in_read.h, out_write.h, err_write.h};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
    throw_start_failure(program, last_error_text(::GetLastError()));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read.h;
  si.StartupInfo.hStdOutput = out_write.h;
  si.StartupInfo.hStdError = err_write.h;
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  const std::wstring cwd = options.working_directory.wstring();
  const BOOL created = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_SUSPENDED |
                                            EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                        environment.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  const DWORD create_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) throw_start_failure(program, last_error_text(create_error));
  Handle process, thread;
  process.reset(pi.hProcess);
  thread.reset(pi.hThread);
  if (job.h) ::AssignProcessToJobObject(job.h, process.h);
  ::ResumeThread(thread.h);
  in_read.reset();
  out_write.reset();
  err_write.reset();

  ProcessResult result;
  std::thread out_reader(read_all, out_read.h, &result.stdout_data, options.max_capture_bytes,
                         &result.stdout_truncated);
  std::thread err_reader(read_all, err_read.h, &result.stderr_data, options.max_capture_bytes,
                         &result.stderr_truncated);
  std::thread in_writer([&] {
    DWORD n = 0;
    std::size_t done = 0;
    while (done < options.stdin_data.size() &&
           ::WriteFile(in_write.h, options.stdin_data.data() + done,
                       static_cast<DWORD>(std::min<std::size_t>(options.stdin_data.size() - done, 1 << 20)), &n,
                       nullptr)) {
      done += n;
    }
    in_write.reset();
  });

  // Waited in slices so a cancelled mission is noticed within one.
  const bool limited = options.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool cancelled = false;
  for (;;) {
    DWORD slice = INFINITE;
    if (limited) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      slice = static_cast<DWORD>(left);
    }
    if (cancellation::active()) slice = std::min<DWORD>(slice, static_cast<DWORD>(cancellation::kPollInterval.count()));
    if (::WaitForSingleObject(process.h, slice) != WAIT_TIMEOUT) break;
    if (cancellation::requested()) {
      cancelled = true;
      break;
    }
  }
  // End whatever is left of the tree so the pipes close and the readers finish.
  if (job.h) {
    ::TerminateJobObject(job.h, 1);
  } else {
    ::TerminateProcess(process.h, 1);
  }
  ::WaitForSingleObject(process.h, INFINITE);
  in_writer.join();
  out_reader.join();
  err_reader.join();
  if (cancelled) throw Cancelled();
  DWORD code = 0;
  ::GetExitCodeProcess(process.h, &code);
  result.exit_code = result.timed_out ? -1 : static_cast<int>(code);
  return result;
}

#endif  // _WIN32

namespace {

class SystemProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessOptions& options) const override { return run_process(options); }
};

}  // namespace

const ProcessRunner& system_process_runner() {
  static const SystemProcessRunner runner;
  return runner;
}

}  // namespace kelvane::process
