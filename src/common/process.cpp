#include "common/process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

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
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
      throw Error("Cannot start `" + options.argv.front() + "`: working folder " +
                  options.working_directory.string() + " does not exist.");
    }
  }
}

[[noreturn]] void throw_start_failure(const std::string& program, const std::string& reason) {
  throw Error("Cannot start `" + program + "`: " + reason);
}

}  // namespace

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

// Reads what is available; returns false at end of stream or on error.
bool drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  check_options(options);
  const std::string& program = options.argv.front();

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  make_pipe(in_read, in_write);
  make_pipe(out_read, out_write);
  make_pipe(err_read, err_write);

  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  // Descriptors other threads opened without close-on-exec must not leak into
  // the child (a leaked pipe end would keep another run from seeing its end).
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!options.working_directory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory.c_str());
  }
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  ::posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  ::posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const Clock::time_point started = Clock::now();
  pid_t pid = -1;
  // glibc reports a failed exec (not found, not executable) as the result.
  const int spawn_error = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (spawn_error != 0) throw_start_failure(program, std::strerror(spawn_error));
  Child child(pid);
  in_read.reset();
  out_write.reset();
  err_write.reset();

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
    if (out_slot >= 0 && fds[out_slot].revents != 0 && !drain(out_read.get(), result.stdout_data)) {
      out_read.reset();
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0 && !drain(err_read.get(), result.stderr_data)) {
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
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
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

void read_all(HANDLE h, std::string* into) {
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) into->append(buffer, n);
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  check_options(options);
  const std::string& program = options.argv.front();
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
  const BOOL created = ::CreateProcessW(
      nullptr, line.data(), nullptr, nullptr, TRUE,
      CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
      cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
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
  std::thread out_reader(read_all, out_read.h, &result.stdout_data);
  std::thread err_reader(read_all, err_read.h, &result.stderr_data);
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

  const DWORD wait_ms = options.timeout.count() > 0 ? static_cast<DWORD>(options.timeout.count()) : INFINITE;
  if (::WaitForSingleObject(process.h, wait_ms) == WAIT_TIMEOUT) {
    result.timed_out = true;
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
