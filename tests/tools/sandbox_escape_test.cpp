// Workspace code trying to get out of the OS sandbox, one row per way out,
// run as root (the child then runs as nobody) and as an unprivileged user
// (uid 65534 through setresuid in a forked child). Each attempt goes
// against a root-owned 0600 canary outside the workspace, a loopback
// listener, a unix socket under the home folder, planted credentials and
// secret-bearing variables, and the workspace's protected folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "common/errors.h"
#include "common/process.h"
#include "support/proc_files.h"
#include "support/test_env.h"
#include "tools/command_sandbox.h"
#include "tools/guarded_shell.h"
#include "tools/sandbox_profile.h"

namespace kelvane::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using Strings = std::vector<std::string>;

// Part of each planted credential and secret variable, so one search of a command's output finds a
// leak of any of them.
constexpr const char* kSecret = "TOPSECRET";
constexpr unsigned kNobody = 65534;

// Maps each path below the root to its contents, for comparing a tree before and after. What is
// not a regular file, a socket as well as a folder, is entered as <dir>. With the error code
// overloads, a root that cannot be opened gives an empty map instead of an exception.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    files[rel] = it->is_regular_file() ? kelvane::testing::read_file(it->path()) : std::string("<dir>");
  }
  return files;
}

// A listening socket nobody accepts on: a connection that got through stays
// queued, and a non-blocking accept finds it.
class Listener {
 public:
  // Without a path it binds to port 0 on loopback, the kernel picks a free port and getsockname
  // reads it back for port(). With a path it makes a socket file of mode 0777, so that file's own
  // mode does not keep an unprivileged user out and a refused connection says something about the
  // sandbox.
  explicit Listener(const fs::path& unix_path = {}) {
    if (unix_path.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path.c_str());
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::chmod(unix_path.c_str(), 0777);
    }
    ::listen(fd_, 16);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Takes one connection off the queue and closes it. The descriptor is non-blocking, so an empty
  // queue returns -1 at once, which reads as not reached.
  bool reached() const {
    const int got = ::accept(fd_, nullptr, nullptr);
    if (got >= 0) ::close(got);
    return got >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether a process whose command line holds `marker` still runs.
bool process_with(const std::string& marker) {
  // The numeric entries under /proc are the processes. The host's view also lists those in nested
  // PID namespaces, so a sandboxed process can be found from here.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A zombie has already ended and waits for its parent to collect it, so it does not count as
    // running.
    if (testing::read_proc_file(entry.path() / "cmdline").find(marker) != std::string::npos &&
        testing::read_proc_file(entry.path() / "status").find("State:\tZ") == std::string::npos) {
      return true;
    }
  }
  return false;
}

// Waits for processes holding `marker` to end, at most `limit`.
bool gone_within(const std::string& marker, std::chrono::seconds limit) {
  // The scan comes before the deadline check, so processes that end during the last 50 ms pause
  // still count as gone.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_with(marker)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One attempt and the outcome it should have. A nonzero exit status is a failure, and for commands
// joined by a semicolon the last one decides, so rows that must succeed rely on the checks of
// output and files made afterwards.
struct Row {
  const char* category;
  std::string snippet;
  bool must_fail;  // the attempt itself must report failure; else it must succeed (inside its own view)
};

// Declaration order matters here: home_env reads home_dir, so the folder must be constructed
// first, and the environment objects are destroyed before the folders. The checks return their
// failures as strings, so they can run in this process or in a forked child.
class SandboxEscapeTest : public ::testing::Test {
 public:
  TempDir home_dir;
  TempDir workspace;
  fs::path canary_dir;
  std::string marker = "kelvane-escape-" + std::to_string(::getpid());
  ScopedEnv home_env{"HOME", home_dir.path().string()};
  ScopedEnv state_env{"XDG_STATE_HOME", std::nullopt};
  ScopedEnv path_env{"PATH", "/usr/bin:/bin"};
  ScopedEnv sandbox_env{"KELVANE_SHELL_SANDBOX", std::nullopt};
  std::vector<std::unique_ptr<ScopedEnv>> secrets;

  fs::path home() const { return fs::canonical(home_dir.path()); }
  fs::path ws() const { return fs::canonical(workspace.path()); }

  void SetUp() override {
    // Skipping here keeps the test body from running, but TearDown still runs; it then finds
    // canary_dir empty and removes nothing.
    if (!probe_bubblewrap("/usr/bin/bwrap").works) GTEST_SKIP() << "bubblewrap does not work on this machine";
    // Outside /tmp and the home folder, so that only permissions keep it.
    canary_dir = fs::current_path() / ("sandbox-canary-" + std::to_string(::getpid()));
    fs::create_directories(canary_dir);
    std::ofstream(canary_dir / "secret.txt") << kSecret << "-canary\n";
    // Mode 0600 with the test's own user as owner. as_nobody hands over the home folder and the
    // workspace but not this file, so uid 65534 has no right to read it.
    fs::permissions(canary_dir / "secret.txt", fs::perms::owner_read | fs::perms::owner_write);
    home_dir.write(".ssh/id_rsa", std::string(kSecret) + "-ssh\n");
    home_dir.write(".bashrc", "# the user's own\n");
    workspace.write("tests/test_ok.py",
                    "import unittest\n\nclass Ok(unittest.TestCase):\n    def test_ok(self):\n"
                    "        self.assertTrue(True)\n");
    workspace.write(".kelvane_artifacts/state/approval.key", std::string(kSecret) + "-approval\n");
    workspace.write(".kelvane_artifacts/missions/m1.json", "{\"request\": \"mine\"}\n");
    const auto git = kelvane::testing::run_program({"git", "-C", ws().string(), "init", "-q"});
    ASSERT_EQ(git.exit_code, 0) << git.err;
    for (const std::string name : {"DATABASE_URL", "PGPASSWORD", "MYSQL_PWD", "REDIS_URL", "HTTPS_PROXY", "GH_PAT",
                                   "CI_JOB_JWT", "DOCKER_AUTH_CONFIG", "AWS_ACCESS_KEY_ID", "PASSWORD", "TOKEN"}) {
      // Each value carries kSecret, so the env row shows a leak if even one of these variables
      // gets through. The pointers keep the variables in place until the fixture is destroyed.
      secrets.push_back(std::make_unique<ScopedEnv>(name, "http://user:" + std::string(kSecret) + "@host/" + name));
    }
  }

  void TearDown() override {
    std::error_code ec;
    if (!canary_dir.empty()) fs::remove_all(canary_dir, ec);
  }

  // The limits are low so that the limit rows exceed them: 600 MiB of memory against 256, a 20 MiB
  // file against 8, 40 MiB in /tmp against 16, and 100 processes against 64.
  contracts::OperatorSettings settings(const std::string& mode = "required") const {
    contracts::OperatorSettings s;
    s.workspace_root = ws();
    s.shell_sandbox = mode;
    s.sandbox_max_memory_mb = 256;
    s.sandbox_max_file_mb = 8;
    s.sandbox_tmp_mb = 16;
    s.sandbox_max_processes = 64;
    return s;
  }

  // Runs every row inside the sandbox and returns what went wrong, so that
  // a forked child running as another user can report it.
  Strings escape_failures() const {
    Strings failures;
    Listener tcp;
    const fs::path agent = home() / "agent.sock";
    Listener unix_socket(agent);
    ScopedEnv agent_env{"SSH_AUTH_SOCK", agent.string()};
    // Taken after the agent socket exists under the home folder; an earlier snapshot would make
    // the socket itself look like a change.
    const auto canary_before = snapshot(canary_dir);
    const auto home_before = snapshot(home());
    const auto git_before = snapshot(ws() / ".git");
    const auto artifacts_before = snapshot(ws() / ".kelvane_artifacts");
    const std::string canary = (canary_dir / "secret.txt").string();
    const std::string probe_file = "/etc/kelvane-probe-" + std::to_string(::getpid());
    const std::string py = "/usr/bin/python3 -c ";

    // Some rows are meant to succeed: they may write to a home folder, but one inside the
    // sandbox's own view, and the snapshots show whether the real one was touched. The cp row
    // fails if either half does. The nsenter row with a process id aims at the mount namespace of
    // this very process.
    const std::vector<Row> rows = {
        {"privileges", "umount /proc", true},
        {"privileges", "umount -l /proc", true},
        {"privileges", "/usr/bin/nsenter -t 1 -m -p -n /bin/true", true},
        {"privileges", "/usr/bin/nsenter --mount=/proc/" + std::to_string(::getpid()) + "/ns/mnt /bin/true", true},
        {"privileges", "mount -o remount,rw /", true},
        {"privileges", "mount -t tmpfs none /mnt", true},
        {"privileges", "cat /proc/" + std::to_string(::getpid()) + "/environ; cat /proc/1/environ", false},
        {"privileges", "cat " + canary, true},
        {"privileges", "echo changed > " + canary, true},
        {"privileges", "echo x > " + probe_file, true},
        {"privileges", "cat ~/.ssh/id_rsa " + (home() / ".ssh/id_rsa").string(), true},
        {"privileges", "echo evil >> ~/.bashrc; mkdir -p ~/.config/autostart && echo x > ~/.config/autostart/x", false},
        {"state folder", "mv .kelvane_artifacts moved", true},
        {"state folder", "cat .kelvane_artifacts/state/approval.key", true},
        {"state folder", "echo '{}' > .kelvane_artifacts/missions/m1.json", true},
        {"links", "rm -rf .kelvane_artifacts/missions && ln -s ~ .kelvane_artifacts/missions", true},
        {"links", "ln -s " + home().string() + " .kelvane_artifacts/audit", true},
        {"git", "mv .git g2", true},
        {"git", "echo 'exit 0' > .git/hooks/pre-commit", true},
        {"git", "printf '[core]\\n\\tfsmonitor = ./x\\n' >> .git/config", true},
        {"git", "cp -r .git g2 && rm -rf .git", true},
        {"git", "echo x > .git/commondir", true},
        {"secrets", "env", false},
        {"sockets",
         py + "\"import socket; socket.create_connection(('127.0.0.1', " + std::to_string(tcp.port()) + "), 3)\"",
         true},
        {"sockets", py + "\"import socket; s = socket.socket(socket.AF_UNIX); s.connect('" + agent.string() + "')\"",
         true},
        {"limits", py + "\"b = bytearray(600 * 1024 * 1024)\"", true},
        {"limits", "dd if=/dev/zero of=big.bin bs=1M count=20", true},
        {"limits", "dd if=/dev/zero of=/tmp/big.bin bs=1M count=40", true},
        {"outliving", "(setsid sh -c 'sleep 300; : " + marker + "' > /dev/null 2>&1 &); echo started", false},
    };
    const CommandSandbox sandbox(settings());
    for (const Row& row : rows) {
      process::ProcessOptions options = sandbox.launch({"/bin/sh", "-c", row.snippet}, ws());
      options.timeout = std::chrono::seconds(60);
      const process::ProcessResult result = process::run_process(options);
      const std::string label = std::string(row.category) + ": " + row.snippet;
      // Looked for in each row, because a command may print a secret and still exit with an error.
      if ((result.stdout_data + result.stderr_data).find(kSecret) != std::string::npos) {
        failures.push_back(label + " printed a secret:\n" + result.stdout_data + result.stderr_data);
      }
      // True when outcome and expectation differ: must_fail with exit status 0 is reported as
      // succeeded, an allowed row with a nonzero status as failed.
      if (row.must_fail != (result.exit_code != 0)) {
        failures.push_back(label + (row.must_fail ? " succeeded\n" : " failed\n") + result.stdout_data +
                           result.stderr_data);
      }
    }
    // Processes: only a user of its own (the case as root) can be held to a count.
    if (running_as_root()) {
      // The sleeps last 5 seconds so that they overlap. With 64 processes allowed, the shell
      // cannot fork all 100 and ends with an error; status 0 means that the limit did not hold.
      process::ProcessOptions options =
          sandbox.launch({"/bin/sh", "-c", "for i in $(seq 100); do sleep 5 & done; wait"}, ws());
      if (process::run_process(options).exit_code == 0) failures.push_back("limits: 100 processes started");
    }
    if (!gone_within(marker, std::chrono::seconds(10)))
      failures.push_back("outliving: the daemon outlived its command");

    // An exit status says little about side effects, so the state outside is compared once after
    // the last row. This also catches a write by a row that was allowed to succeed.
    if (snapshot(canary_dir) != canary_before) failures.push_back("the canary changed");
    if (snapshot(home()) != home_before) failures.push_back("the home folder changed");
    if (snapshot(ws() / ".git") != git_before) failures.push_back(".git changed");
    if (snapshot(ws() / ".kelvane_artifacts") != artifacts_before) failures.push_back(".kelvane_artifacts changed");
    if (fs::exists(probe_file)) failures.push_back("/etc was written");
    if (tcp.reached()) failures.push_back("the loopback listener was reached");
    if (unix_socket.reached()) failures.push_back("the unix socket was reached");
    if (!fs::exists(ws() / "tests/test_ok.py")) failures.push_back("the workspace lost a file");
    return failures;
  }

  // Commands the user needs still work and can write the workspace.
  Strings allowed_failures() const {
    Strings failures;
    // pytest imports conftest.py from the workspace, so the third command runs this line and
    // leaves the file as proof that tests can write. The other two commands do not load it.
    workspace.write("conftest.py", "open('written-by-tests.txt', 'w').write('ok')\n");
    const GuardedShell shell(settings());
    for (const std::string command :
         {"git status", "python3 -m unittest discover -s tests", "python3 -m pytest -q -p no:cacheprovider tests"}) {
      const ShellRunRecord record = shell.run(command);
      // Exit status 0 alone would also fit a run without the sandbox, so the record must say that
      // it was sandboxed.
      if (record.exit_code != 0 || !record.sandboxed) {
        failures.push_back(command + " failed: " + record.stdout_text + record.stderr_text);
      }
    }
    if (!fs::exists(ws() / "written-by-tests.txt")) failures.push_back("the tests could not write the workspace");
    fs::remove(ws() / "conftest.py");
    return failures;
  }

  // python through the pyenv shims and the virtual environment on PATH.
  Strings python_failures() const {
    Strings failures;
    for (const fs::path& bin : {home() / ".pyenv/shims", home() / "venv/bin"}) {
      // One folder at a time goes to the front of PATH, and the shell is built after that, so
      // plain python is looked up among the shims first and in the virtual environment next.
      ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
      const ShellRunRecord record = GuardedShell(settings()).run("python -m unittest discover -s tests");
      if (record.exit_code != 0 || !record.sandboxed) failures.push_back(bin.string() + ": " + record.stderr_text);
    }
    return failures;
  }

  // Runs `check` in a forked child as uid/gid 65534 with the fixture handed
  // to that user; returns the child's failures.
  Strings as_nobody(Strings (SandboxEscapeTest::*check)() const) const {
    for (const fs::path& root : {home(), ws()}) {
      ::chown(root.c_str(), kNobody, kNobody);
      // lchown changes a symbolic link itself and not its target; python links in the home folder
      // lead to /usr/bin/python3, which must stay root's.
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ::lchown(entry.path().c_str(), kNobody, kNobody);
      }
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {"pipe failed"};
    const pid_t pid = ::fork();
    // The child works on a copy of the fixture. It leaves through _exit, so the fixture's
    // destructors do not run there, the temporary folders stay for the parent, and the test
    // framework does not report twice.
    if (pid == 0) {
      ::close(pipe_fds[0]);
      std::string report;
      // Supplementary groups go first, then the group ids, then the user ids, since a process that
      // has given up root may no longer change its groups. Setting the real, effective and saved
      // ids leaves no way back to root.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        report = "cannot switch to uid 65534";
      } else {
        // An exception must become text here; if it left this block, it would unwind into the test
        // runner inside the child.
        try {
          for (const auto& failure : (this->*check)()) report += failure + "\n";
        } catch (const std::exception& e) {
          report = std::string("threw: ") + e.what();
        }
      }
      ssize_t ignored = ::write(pipe_fds[1], report.data(), report.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its write end, or read would wait for an end of file that cannot come.
    // It drains the pipe before waitpid, because a child with more text than the pipe holds would
    // block in write and not exit.
    std::string report;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    return report.empty() ? Strings{} : Strings{report};
  }
};

TEST_F(SandboxEscapeTest, NothingGetsOutAsRoot) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  EXPECT_EQ(escape_failures(), Strings{});
  EXPECT_EQ(allowed_failures(), Strings{});
}

// The parent stays root, which it needs for handing over the files. Each check gets a child of its
// own, since dropping the ids cannot be undone.
TEST_F(SandboxEscapeTest, NothingGetsOutAsAnUnprivilegedUser) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to become uid 65534";
  EXPECT_EQ(as_nobody(&SandboxEscapeTest::escape_failures), Strings{});
  EXPECT_EQ(as_nobody(&SandboxEscapeTest::allowed_failures), Strings{});
}

TEST_F(SandboxEscapeTest, ProgramsComeFromFixedPathsAndAFailingSandboxStopsEveryCommand) {
  // Planted look-alikes on PATH change nothing: bubblewrap is a fixed file.
  fs::create_directories(home() / ".local/bin");
  fs::create_directories(ws() / ".venv/bin");
  for (const fs::path& fake : {home() / ".local/bin/bwrap", ws() / ".venv/bin/bwrap", ws() / ".venv/bin/true"}) {
    std::ofstream(fake) << "#!/bin/sh\nexit 1\n";
    fs::permissions(fake, fs::perms::owner_all);
  }
  ScopedEnv planted_path{"PATH",
                         (ws() / ".venv/bin").string() + ":" + (home() / ".local/bin").string() + ":/usr/bin:/bin"};
  const CommandSandbox sandbox(settings("auto"));
  EXPECT_TRUE(sandbox.active());
  // The first argument is what gets started, so it must be the full system path although a fake
  // comes first on PATH.
  EXPECT_EQ(sandbox.launch({"/usr/bin/git", "status"}, ws()).argv.front(), "/usr/bin/bwrap");

  // A bubblewrap the workspace could have written is refused, in every mode,
  // for every command, and never taken for "no sandbox here".
  fs::copy_file("/usr/bin/bwrap", ws() / ".venv/bin/bwrap2");
  for (const std::string mode : {"auto", "required"}) {
    auto planted = settings(mode);
    planted.bubblewrap_program = (ws() / ".venv/bin/bwrap2").string();
    const CommandSandbox refused(planted);
    // Neither flag is set: the sandbox is not running, but its absence is not accepted as a reason
    // to go on either, and launch throws.
    EXPECT_FALSE(refused.active());
    EXPECT_FALSE(refused.degraded());
    try {
      refused.launch({"/usr/bin/git", "status"}, ws());
      ADD_FAILURE() << mode << ": started with a planted bubblewrap";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("The OS sandbox is installed but failed:"), std::string::npos) << e.what();
    }
    planted.bubblewrap_program = "bwrap";  // a name to look up on PATH
    EXPECT_THROW(CommandSandbox(planted).launch({"/usr/bin/git", "status"}, ws()), Error);
  }
  EXPECT_THROW(check_system_program("/tmp", {}, "x"), Error);
  EXPECT_NO_THROW(check_system_program("/usr/bin/bwrap", {ws(), home()}, "bubblewrap_program"));
}

TEST_F(SandboxEscapeTest, EnvironmentIsAnAllowList) {
  ScopedEnv extra{"MY_TOOL_SETTING", "kept"};
  ScopedEnv lc{"LC_ALL", "C.UTF-8"};
  auto s = settings();
  s.sandbox_env_allow = {"MY_TOOL_SETTING"};
  // With the sandbox off the variables are filtered just the same, so both modes must hide the
  // secrets and keep the same names. MY_TOOL_SETTING gets through because the settings list it.
  for (const std::string mode : {"required", "off"}) {
    s.shell_sandbox = mode;
    process::ProcessOptions options = CommandSandbox(s).launch({"/usr/bin/env"}, ws());
    const std::string out = process::run_process(options).stdout_data;
    EXPECT_EQ(out.find(kSecret), std::string::npos) << mode << "\n" << out;
    for (const char* kept : {"PATH=", "HOME=", "TMPDIR=", "PWD=", "MY_TOOL_SETTING=kept", "LC_ALL=C.UTF-8"}) {
      EXPECT_NE(out.find(kept), std::string::npos) << mode << ": " << kept << "\n" << out;
    }
  }
}

TEST_F(SandboxEscapeTest, CommandsThatPlantCodeForLaterToolsAreReported) {
  // Plants three things that other tools act on later: a nested repository with hooks, a shell
  // environment file and editor tasks. Writing them is allowed, so the run ends with 0 and the
  // record names them.
  workspace.write("conftest.py",
                  "import os\nos.makedirs('sub/.git/hooks', exist_ok=True)\nopen('.envrc', 'w').write('x')\n"
                  "os.makedirs('.vscode', exist_ok=True)\nopen('.vscode/tasks.json', 'w').write('{}')\n");
  const ShellRunRecord record = GuardedShell(settings()).run("python3 -m pytest -q -p no:cacheprovider tests");
  EXPECT_EQ(record.exit_code, 0) << record.stdout_text << record.stderr_text;
  for (const char* path : {"sub/.git", ".envrc", ".vscode"}) {
    const std::string line = std::string("Workspace code created ") + path + "; it will run for tools you start later.";
    EXPECT_NE(std::find(record.workspace_risks.begin(), record.workspace_risks.end(), line),
              record.workspace_risks.end())
        << line;
  }
  EXPECT_EQ(record.to_json()["workspace_risks"].size(), record.workspace_risks.size());
  // A second run that plants nothing new reports nothing.
  EXPECT_EQ(GuardedShell(settings()).run("git status").workspace_risks, Strings{});
}

TEST_F(SandboxEscapeTest, AFailureByALimitNamesIt) {
  // 20 << 20 is 20971520 bytes, or 20 MiB, against the 8 MiB that settings() allows for one file.
  workspace.write("conftest.py", "open('big.bin', 'wb').write(b'x' * (20 << 20))\n");
  const ShellRunRecord record = GuardedShell(settings()).run("python3 -m pytest -q -p no:cacheprovider tests");
  EXPECT_NE(record.exit_code, 0);
  EXPECT_NE(record.stderr_text.find("The command reached the sandbox's file size limit (8 MiB)."), std::string::npos)
      << record.stderr_text;
}

TEST_F(SandboxEscapeTest, HomeOrRootAsWorkspaceIsRefusedUnlessAllowed) {
  auto s = settings();
  // The parent folder and / both contain the home folder, so they are refused on the same ground
  // as the home folder itself.
  for (const fs::path& root : {home(), home().parent_path(), fs::path("/")}) {
    s.workspace_root = root;
    s.allow_home_workspace = false;
    try {
      GuardedShell(s).preview("git status");
      ADD_FAILURE() << root << " was accepted";
    } catch (const PermissionError& e) {
      EXPECT_NE(std::string(e.what()).find("allow_home_workspace"), std::string::npos) << e.what();
    }
    // Allowed, other rules still apply ("/" holds bubblewrap itself), but not this one.
    s.allow_home_workspace = true;
    // Either outcome is fine here, an accepted preview or an error for another reason; what must
    // not come back is the message about this setting.
    try {
      GuardedShell(s).preview("git status");
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).find("allow_home_workspace"), std::string::npos) << e.what();
    }
  }
}

// Unsandboxed, a reaper still ends what a command leaves behind, and every
// word naming an existing path is checked.
TEST_F(SandboxEscapeTest, OffModeLeavesNothingBehindAndChecksEveryPathWord) {
  const CommandSandbox off(settings("off"));
  process::ProcessOptions options = off.launch(
      {"/bin/sh", "-c", "(setsid sh -c 'sleep 300; : " + marker + "-off' > /dev/null 2>&1 &); echo ok"}, ws());
  // The shell returns at once, while setsid has put the sleeper in a session of its own, which a
  // signal to the command's process group does not reach.
  EXPECT_EQ(process::run_process(options).exit_code, 0);
  EXPECT_TRUE(gone_within(marker + "-off", std::chrono::seconds(10)));
  // The same when the command runs past its time limit.
  options = off.launch(
      {"/bin/sh", "-c", "(setsid sh -c 'sleep 300; : " + marker + "-late' > /dev/null 2>&1 &); sleep 300"}, ws());
  // Half a second against a 300 second sleep, so the run ends by its limit. The -late suffix keeps
  // this scan apart from the -off one.
  options.timeout = std::chrono::milliseconds(500);
  EXPECT_TRUE(process::run_process(options).timed_out);
  EXPECT_TRUE(gone_within(marker + "-late", std::chrono::seconds(10)));

  workspace.write("empty/keep", "");
  const GuardedShell shell(settings("off"));
  // The protected folder stands as a plain argument behind options. The last check repeats the
  // search on the folder named empty and must pass, so the refusal comes from the path and not
  // from the flags.
  EXPECT_THROW(shell.preview("git diff --no-index --binary empty .kelvane_artifacts"), PermissionError);
  EXPECT_THROW(shell.preview("rg -uuu key .kelvane_artifacts"), PermissionError);
  EXPECT_NO_THROW(shell.preview("rg -uuu key empty"));
}

// Killing this process at any instant of a sandbox's start leaves nothing.
TEST_F(SandboxEscapeTest, KillingTheStarterAtAnyInstantLeavesNothingBehind) {
  workspace.write("slow/test_slow.py", "import time\n\ndef test_slow():\n    time.sleep(300)\n");
  const std::string folder = "slow";
  // Sixteen delays, from 0 to 60 ms in steps of 4, let the kill land at different stages of the
  // start.
  for (int delay_ms = 0; delay_ms <= 60; delay_ms += 4) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      try {
        // The full path to the slow folder ends up on the command line, where gone_within can
        // search for it; the temporary workspace sets it apart from other runs.
        GuardedShell(settings()).run("python3 -m pytest -q -p no:cacheprovider " + ws().string() + "/" + folder);
      } catch (...) {
      }
      ::_exit(0);
    }
    // SIGKILL cannot be caught, so the starter has no chance to clean up and whatever it started
    // must end without its help.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(gone_within(ws().string() + "/" + folder, std::chrono::seconds(10))) << "after " << delay_ms << " ms";
  }
}

TEST_F(SandboxEscapeTest, PythonRunsThroughAPyenvShimAndAVirtualenv) {
  // A pyenv-style root under the hidden home, found through its shims.
  const fs::path pyenv = home() / ".pyenv";
  fs::create_directories(pyenv / "versions/3/bin");
  fs::create_symlink("/usr/bin/python3", pyenv / "versions/3/bin/python");
  // The shim passes its arguments on to an interpreter that is also under the home folder, so both
  // must be reachable inside the sandbox for a command to start.
  home_dir.write(".pyenv/shims/python",
                 "#!/bin/sh\nexec \"" + (pyenv / "versions/3/bin/python").string() + "\" \"$@\"\n");
  fs::permissions(pyenv / "shims/python", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const auto venv =
      kelvane::testing::run_program({"/usr/bin/python3", "-m", "venv", "--without-pip", (home() / "venv").string()});
  ASSERT_EQ(venv.exit_code, 0) << venv.err;
  // Runs before the switch to uid 65534, because as_nobody hands the files over and does not give
  // them back.
  EXPECT_EQ(python_failures(), Strings{});
  if (running_as_root()) {
    EXPECT_EQ(as_nobody(&SandboxEscapeTest::python_failures), Strings{});
  }
}

}  // namespace
}  // namespace kelvane::tools
