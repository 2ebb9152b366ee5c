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
#include <sys/prctl.h>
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
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (!reaped_) {
      kill_group();
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The child leads its own group; while it is unreaped the id cannot be reused.
  void kill_group() const { ::kill(-pid_, SIGKILL); }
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
  int report_fd = -1;  // close-on-exec pipe that carries a failed exec's errno
  pid_t parent = 0;
};

[[noreturn]] void child_fail(int report_fd, int error) {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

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
      if (fd != plan.report_fd) ::close(fd);
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan.report_fd, errno);
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  child_fail(plan.report_fd, errno);
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  check_options(options);
  const std::string& program = options.argv.front();

  ExecPlan plan;
  plan.path = locate_program(program);
  plan.argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  plan.env_storage = child_environment();
  for (auto& entry : plan.env_storage) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  if (!options.working_directory.empty()) plan.cwd = options.working_directory.c_str();
  plan.parent = ::getpid();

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
  Child child(pid);
  report_write.reset();
  in_read.reset();
  out_write.reset();
  err_write.reset();
  {
    int exec_error = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
      child.reap();
      throw_start_failure(program, std::strerror(exec_error));
    }
  }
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
