// The desktop program's commands and the OS sandbox, as whole processes:
// the risk line when bubblewrap is missing, the refusal in "required" mode,
// and no command outliving a killed desktop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <chrono>
#include <filesystem>
#include <thread>

#include "apps/headless_env.h"
#include "support/shell_workspace.h"
#include "tools/command_sandbox.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the desktop as a child process to see what becomes of a prompt's command when bubblewrap is
// missing, required or working, and whether the command dies with the desktop. The fixture
// prepares a git workspace and a search path holding only git and python. Tests steer the sandbox
// through environment variables, which stay set in env_ from one run to the next until changed.
// One way of starting waits and captures the output; the other forks and returns the pid, so the
// test can kill the desktop halfway.
constexpr const char* kRisk = "Commands ran without an OS sandbox (bubblewrap not available).";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CommandSandboxCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The repository is left without commits, so git status prints "No commits yet". The tests
    // take that text as proof that the command ran.
    ASSERT_EQ(run_program({"git", "init", "-q", env_.workspace().string()}).exit_code, 0);
    // A search path holding git and python (Debian's python3) but no bwrap.
    fs::create_directories(bare_bin());
    // canonical resolves links and throws if git is not there, so the new link points at an
    // existing file.
    fs::create_symlink(fs::canonical("/usr/bin/git"), bare_bin() / "git");
    fs::create_symlink("/usr/bin/python3", bare_bin() / "python");
  }
  fs::path bare_bin() const { return env_.home() / "bare-bin"; }
  ProgramResult headless(const std::string& prompt) {
    return env_.desktop({"--headless-prompt", prompt, "--workspace", env_.workspace().string(), "--confirm"});
  }

  HeadlessEnv env_;
};

TEST_F(CommandSandboxCliTest, MissingBubblewrapIsARiskInAutoModeAndARefusalWhenRequired) {
  // bubblewrap is a fixed file, not looked up on PATH: point the setting at
  // one that does not exist.
  env_.options().env["PATH"] = bare_bin().string();
  env_.options().env["KELVANE_BUBBLEWRAP"] = (env_.home() / "no-bwrap-here").string();
  const ProgramResult degraded = headless("run `git status`");
  ASSERT_EQ(degraded.exit_code, 0) << degraded.err;
  EXPECT_TRUE(contains(degraded.out, "No commits yet")) << degraded.out;
  EXPECT_TRUE(contains(degraded.out, std::string("- ") + kRisk)) << degraded.out;

  env_.options().env["KELVANE_SHELL_SANDBOX"] = "required";
  const ProgramResult refused = headless("run `git status`");
  // A refusal still exits with 0 and is reported in the answer, so the missing git output is what
  // shows that nothing ran.
  ASSERT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_FALSE(contains(refused.out, "No commits yet")) << refused.out;
  EXPECT_TRUE(contains(refused.out, "setting shell_sandbox is `required`")) << refused.out;

  // The probe comes after the two cases that need no bubblewrap, so those are checked on every
  // machine. GTEST_SKIP returns from the test here.
  if (!tools::probe_bubblewrap("/usr/bin/bwrap").works)
    GTEST_SKIP() << "bubblewrap (bwrap) does not work on this machine";
  env_.options().env["PATH"] = bare_bin().string() + ":/usr/bin:/bin";
  // An empty optional removes the variable, which undoes the two settings above and brings back
  // the defaults.
  env_.options().env["KELVANE_SHELL_SANDBOX"] = std::nullopt;
  env_.options().env["KELVANE_BUBBLEWRAP"] = std::nullopt;
  const ProgramResult sandboxed = headless("run `git status`");
  ASSERT_EQ(sandboxed.exit_code, 0) << sandboxed.err;
  EXPECT_TRUE(contains(sandboxed.out, "No commits yet")) << sandboxed.out;
  EXPECT_FALSE(contains(sandboxed.out, kRisk)) << sandboxed.out;
}

TEST_F(CommandSandboxCliTest, HelpSaysWhatTheSandboxAllows) {
  const ProgramResult help = env_.desktop({"--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  for (const char* part : {"bubblewrap", "KELVANE_SHELL_SANDBOX=auto|required|off", "KELVANE_SANDBOX_HIDE",
                           "no network", "~/.ssh", "_TOKEN"}) {
    EXPECT_TRUE(contains(help.out, part)) << part << "\n" << help.out;
  }
}

// Starts the desktop without waiting for it; output goes to /dev/null.
pid_t start_desktop(const HeadlessEnv& env, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  // The parent returns here, also with -1 when fork failed, which the caller has to check.
  // Everything below runs in the child.
  if (pid != 0) return pid;
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  // _exit ends the child without running the exit handlers or flushing the buffers it copied from
  // the test process.
  if (::chdir(env.workspace().c_str()) != 0) ::_exit(126);
  for (const auto& [name, value] : const_cast<HeadlessEnv&>(env).options().env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::string> full = {built_program("kelvane_desktop").string()};
  full.insert(full.end(), args.begin(), args.end());
  // execv needs a null-terminated array of pointers. They point into the strings of full, so they
  // are collected only once that vector is complete; growing it later could move the strings.
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

TEST_F(CommandSandboxCliTest, KillingTheDesktopLeavesNoCommandRunning) {
  // Links are resolved because the kernel reports a process's working directory in that form.
  const fs::path ws = fs::canonical(env_.workspace());
  env_.options().env["PATH"] = bare_bin().string() + ":/usr/bin:/bin";
  // A test that says it started, then outlasts everything.
  const auto test_file = ws / "test_slow.py";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the desktop can read it.
  std::ofstream(test_file) << "import time, unittest\n\nclass Slow(unittest.TestCase):\n"
                              "    def test_slow(self):\n        open('started.marker', 'w').write('x')\n"
                              "        time.sleep(120)\n";
  for (const std::string mode : {"auto", "off"}) {
    env_.options().env["KELVANE_SHELL_SANDBOX"] = mode;
    // Without this, the marker of the "auto" round would make the "off" round believe its command
    // had started.
    fs::remove(ws / "started.marker");
    const pid_t desktop = start_desktop(
        env_, {"--headless-prompt", "run `python -m unittest test_slow`", "--workspace", ws.string(), "--confirm"});
    ASSERT_GT(desktop, 0);
    bool started = false;
    // Waits at most 1200 × 50 ms = 60 s. The command writes the marker first and then sleeps for
    // 120 s, so it is still running when the marker is seen.
    for (int i = 0; i < 1200 && !started; ++i) {  // a mission starts within seconds; sanitizers slow it
      started = fs::exists(ws / "started.marker");
      if (!started) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(started) << mode << ": the command never started";
    const auto running = processes_working_in(ws);
    // The desktop works in the same folder, so it is excluded; otherwise it would satisfy the
    // check with no command running.
    ASSERT_TRUE(std::any_of(running.begin(), running.end(), [&](pid_t p) { return p != desktop; }))
        << mode << ": no command running";
    ::kill(desktop, SIGKILL);
    ::waitpid(desktop, nullptr, 0);
    // SIGKILL cannot be caught, so the desktop gets no chance to stop its command. It has been
    // reaped by now and no longer shows up in this list.
    std::vector<pid_t> left = processes_working_in(ws);
    // Allows up to 300 × 10 ms = 3 s for the processes to go away. The 120 s sleep cannot run out
    // in that time, so an empty list means that the command was ended early.
    for (int i = 0; i < 300 && !left.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      left = processes_working_in(ws);
    }
    EXPECT_TRUE(left.empty()) << mode << ": " << left.size() << " process(es) outlived the desktop, first pid "
                              << (left.empty() ? 0 : left.front());
  }
}

}  // namespace
}  // namespace kelvane::testing
