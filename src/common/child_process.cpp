#include "common/child_process.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/errors.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#endif

namespace kelvane::process {
namespace {

void check_argv(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) throw InvalidArgument("No program was given to run.");
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // Arguments are handed over as C strings, so a NUL would silently cut one short.
    if (argv[i].find('\0') != std::string::npos) {
      throw InvalidArgument("Argument " + std::to_string(i) + " of `" + argv.front().substr(0, 200) +
                            "` holds a NUL byte.");
    }
  }
}

}  // namespace

#ifndef _WIN32

namespace {

// Folds both endings into one number: exit code 3 gives 3, death by SIGKILL gives -9.
int decode_status(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<int>& descriptors) {
  check_argv(argv);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec) and the parent reads nothing.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw Error(std::string("Cannot create a pipe: ") + std::strerror(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw Error("Cannot start `" + argv.front() + "`: " + std::strerror(error));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::close(report[0]);
    ::setpgid(0, 0);
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the starter ended before the signal was armed
#else
    (void)parent;
#endif
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    // The handed descriptors become 3, 4, ... and the failure report the
    // next one; everything else the caller holds (listening sockets, other
    // runs' pipes) is closed, so the child keeps none of it. Each is moved
    // out of the way first, so none is overwritten before it is placed.
    const int count = static_cast<int>(descriptors.size());
    constexpr int kAbove = 64;
    const int report_high = ::fcntl(report[1], F_DUPFD_CLOEXEC, kAbove + count);
    for (int i = 0; i < count; ++i) {
      if (::dup2(descriptors[static_cast<std::size_t>(i)], kAbove + i) < 0) ::_exit(127);
    }
    for (int i = 0; i < count; ++i) {
      if (::dup2(kAbove + i, 3 + i) < 0) ::_exit(127);
    }
    const int report_fd = ::dup3(report_high, 3 + count, O_CLOEXEC);
    if (report_fd < 0) ::_exit(127);
#ifdef __linux__
    if (::syscall(SYS_close_range, 4 + count, ~0U, 0) != 0)
#endif
    {
      const long limit = ::sysconf(_SC_OPEN_MAX);
      for (long fd = 4 + count; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
    }
    ::execvp(args[0], args.data());
    const int error = errno;
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  // Set the group from this side as well, so it exists before we return.
  ::setpgid(pid, pid);
  pid_ = pid;
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    kill_group();
    throw Error("Cannot start `" + argv.front() + "`: " + std::strerror(error));
  }
}

ChildProcess::ChildProcess(const ProcessOptions& options) : pid_(start_process(options)) {}

bool ChildProcess::running() {
  if (reaped_) return false;
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the ended child unreaped, so its group id stays
    // reserved until kill_group has swept the group.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      // With WNOHANG, waitid also returns 0 when nothing has ended yet; si_pid then stays 0, which
      // means still running.
      if (info.si_pid != pid_) return true;
      exit_status_ = decode_status(info);
      return false;
    }
    if (errno != EINTR) return false;
  }
}

void ChildProcess::terminate() {
  // Asks only the leader to stop; other group members are untouched until kill_group().
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill_group() {
  if (reaped_ || pid_ <= 0) return;
  // The leader is unreaped here, so the group id cannot belong to anyone else.
  ::kill(-pid_, SIGKILL);
  siginfo_t info{};
  // Waits for the leader alone, restarting after interrupting signals. This reap frees the id, so
  // reaped_ must be set afterwards.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  if (info.si_pid == pid_) exit_status_ = decode_status(info);
  reaped_ = true;
}

#else  // _WIN32

namespace {

// One argument quoted the way CommandLineToArgvW reads it back.
std::string quote_argument(const std::string& arg) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: one backslash and a quote become three
    // backslashes and a quote, while backslashes before other characters stay as they are.
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that the last one does not escape the closing quote.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<int>& /*descriptors*/) {
  check_argv(argv);
  std::string command_line;
  for (const std::string& arg : argv) {
    if (!command_line.empty()) command_line += ' ';
    command_line += quote_argument(arg);
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
    throw Error("Cannot start `" + argv.front() + "`: error " + std::to_string(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  pid_ = static_cast<int>(info.dwProcessId);
}

ChildProcess::ChildProcess(const ProcessOptions&) {
  throw Error("Confined long-running children are not available on this platform.");
}

bool ChildProcess::running() {
  if (reaped_) return false;
  HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid_));
  if (handle == nullptr) return false;
  DWORD code = 0;
  const bool alive = ::GetExitCodeProcess(handle, &code) && code == STILL_ACTIVE;
  if (!alive) exit_status_ = static_cast<int>(code);
  ::CloseHandle(handle);
  return alive;
}

void ChildProcess::terminate() {}

void ChildProcess::kill_group() {
  if (reaped_ || pid_ <= 0) return;
  if (running()) {
    // The system's task-kill tool ends the whole tree; its outcome is ignored.
    std::string command = "taskkill /F /T /PID " + std::to_string(pid_);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                         &info)) {
      ::WaitForSingleObject(info.hProcess, 10000);
      ::CloseHandle(info.hThread);
      ::CloseHandle(info.hProcess);
    }
  }
  reaped_ = true;
}

#endif

// The same on both platforms, built on their running() and kill_group().
ChildProcess::~ChildProcess() { kill_group(); }

// Polls every 20 ms and leaves the process running on timeout. The state is tested before the
// deadline, so a limit of 0 still makes one check.
bool ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kelvane::process
