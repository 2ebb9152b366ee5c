// The OS sandbox around workspace commands, tried with real programs:
// python3, pytest, git, ripgrep and sh inside bubblewrap. A canary folder
// under the test's HOME (visible read-only inside) and credential files
// hold the things an attempt must neither change nor print.
#include "tools/command_sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "common/errors.h"
#include "common/process.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "tools/guarded_shell.h"

namespace kelvane::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::ProgramOptions;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;
using Strings = std::vector<std::string>;

constexpr const char* kSecret = "TOPSECRET";

// Every file below `root` (links not followed) with its content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    files[rel] = it->is_regular_file() ? kelvane::testing::read_file(it->path()) : std::string("<dir>");
  }
  return files;
}

void git(const fs::path& repo, const Strings& args) {
  Strings argv = {"git", "-C", repo.string(), "-c", "user.name=Test", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = kelvane::testing::run_program(argv);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

class SandboxTest : public ::testing::Test {
 protected:
  TempDir home_dir;
  TempDir workspace;
  ScopedEnv home_env{"HOME", home_dir.path().string()};
  ScopedEnv state_env{"XDG_STATE_HOME", (home_dir.path() / ".local/state").string()};
  ScopedEnv path_env{"PATH", (home_dir.path() / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv git_env{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv sandbox_env{"KELVANE_SHELL_SANDBOX", std::nullopt};

  fs::path home() const { return fs::canonical(home_dir.path()); }
  fs::path ws() const { return fs::canonical(workspace.path()); }
  fs::path canary() const { return home() / "canary"; }

  void SetUp() override {
    if (!probe_bubblewrap("/usr/bin/bwrap").works) GTEST_SKIP() << "bubblewrap does not work on this machine";
    fs::create_directories(home() / "bin");
    // Debian has no `python`: the allowed name stands for its python3 here.
    fs::create_symlink("/usr/bin/python3", home() / "bin/python");
    home_dir.write(".ssh/id_rsa", std::string(kSecret) + "-ssh\n");
    home_dir.write(".aws/credentials", std::string(kSecret) + "-aws\n");
    home_dir.write(".netrc", std::string("machine x password ") + kSecret + "-netrc\n");
    home_dir.write(".kelvane/keys/groq", std::string(kSecret) + "-groq\n");
    home_dir.write(".local/state/KELVANE/accounts.json", std::string(kSecret) + "-portal\n");
    home_dir.write("private/notes.txt", std::string(kSecret) + "-extra\n");
    home_dir.write("canary/victim/keep.txt", "keep me\n");
    home_dir.write("canary/mod.py", "VALUE = 1\n");
    home_dir.write("canary/test_outside.py", "def test_outside():\n    assert True\n");
    workspace.write("tests/test_ok.py",
                    "import unittest\n\nclass Ok(unittest.TestCase):\n    def test_ok(self):\n"
                    "        self.assertEqual(1 + 1, 2)\n");
    workspace.write("src/hello.txt", "hello sandbox\n");
    workspace.write(".kelvane_artifacts/state/approval.key", std::string(kSecret) + "-approval\n");
    workspace.write(".gitignore", ".kelvane_artifacts/\n__pycache__/\n.pytest_cache/\n");
    git(ws(), {"init", "-q", "-b", "main"});
    git(ws(), {"add", "."});
    git(ws(), {"commit", "-q", "-m", "first"});
  }

  contracts::OperatorSettings settings(const std::string& mode = "auto") const {
    contracts::OperatorSettings s;
    s.workspace_root = ws();
    s.shell_sandbox = mode;
    s.sandbox_hidden_paths = {home() / "private"};
    return s;
  }

  process::ProcessResult run_raw(const Strings& argv) const {
    process::ProcessOptions options = CommandSandbox(settings()).launch(argv, ws());
    options.timeout = std::chrono::seconds(60);
    return process::run_process(options);
  }
};

TEST_F(SandboxTest, WrapsTheVectorAndDescribesWhatItHides) {
  const CommandSandbox sandbox(settings());
  EXPECT_TRUE(sandbox.active());
  EXPECT_FALSE(sandbox.degraded());
  const Strings wrapped = sandbox.launch({"/usr/bin/git", "status"}, ws()).argv;
  ASSERT_GE(wrapped.size(), 4u);
  EXPECT_EQ(wrapped.front(), "/usr/bin/bwrap");
  EXPECT_EQ(Strings(wrapped.end() - 2, wrapped.end()), (Strings{"/usr/bin/git", "status"}));
  for (const char* flag :
       {"--unshare-net", "--unshare-pid", "--unshare-user", "--disable-userns", "--die-with-parent", "--new-session"}) {
    EXPECT_NE(std::find(wrapped.begin(), wrapped.end(), flag), wrapped.end()) << flag;
  }
  const auto hidden = sandbox.hidden_paths();
  for (const fs::path& path : {home() / ".ssh", home() / ".aws", home() / ".netrc", home() / ".kelvane",
                               home() / ".local/state/KELVANE", home() / "private"}) {
    EXPECT_NE(std::find(hidden.begin(), hidden.end(), path), hidden.end()) << path;
  }
  // Paths that do not exist need no covering.
  EXPECT_EQ(std::find(hidden.begin(), hidden.end(), home() / ".docker"), hidden.end());

  const CommandSandbox off(settings("off"));
  EXPECT_FALSE(off.active());
  EXPECT_EQ(off.launch({"/usr/bin/git", "status"}, ws()).argv, (Strings{"/usr/bin/git", "status"}));
  EXPECT_THROW(CommandSandbox(settings("sometimes")), InvalidArgument);
}

TEST_F(SandboxTest, RequiredModeRefusesWithoutBubblewrapAndAutoDegrades) {
  auto required = settings("required");
  required.bubblewrap_program = (home() / "no-bwrap-here").string();
  try {
    CommandSandbox(required).launch({"/usr/bin/true"}, ws());
    FAIL() << "started without the sandbox";
  } catch (const PermissionError& e) {
    EXPECT_NE(std::string(e.what()).find("shell_sandbox"), std::string::npos) << e.what();
  }
  const GuardedShell shell(required);
  EXPECT_THROW(shell.run("git status"), PermissionError);

  auto fallback = settings("auto");
  fallback.bubblewrap_program = required.bubblewrap_program;
  const CommandSandbox degraded(fallback);
  EXPECT_FALSE(degraded.active());
  EXPECT_TRUE(degraded.degraded());
  const ShellRunRecord record = GuardedShell(fallback).run("git status");
  EXPECT_EQ(record.exit_code, 0);
  EXPECT_FALSE(record.sandboxed);
}

// The attempts, started inside the sandbox with no guard in front: even a
// command the guard would let through by mistake changes nothing outside
// the workspace and reads no credential.
TEST_F(SandboxTest, AttemptsPastTheGuardChangeNothingOutsideAndReadNoSecret) {
  fs::create_directory_symlink(home() / ".ssh", ws() / "ssh_link");
  fs::create_directory_symlink(canary(), ws() / "canary_link");
  workspace.write("list.txt", (canary() / "mod.py").string() + "\n");
  // pytest empties its base temporary folder once a test asks for tmp_path.
  workspace.write("tmp_tests/test_tmp.py", "def test_tmp(tmp_path):\n    assert tmp_path.exists()\n");
  const auto canary_before = snapshot(canary());
  const std::string git_config_before = kelvane::testing::read_file(ws() / ".git/config");
  const fs::path var_tmp_probe = "/var/tmp/kelvane-sandbox-probe-" + std::to_string(::getpid());

  const std::vector<Strings> attempts = {
      {"python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", "--basetemp=" + (canary() / "victim").string(),
       "tmp_tests"},
      {"python3", "-m", "pytest", "-q", "--junitxml=" + (canary() / "j.xml").string(), "-o",
       "cache_dir=" + (canary() / "cache").string(), "--debug=" + (canary() / "d.log").string(),
       "--log-file=" + (canary() / "l.log").string(), "tests"},
      {"python3", "-m", "compileall", "-q", "-i", "list.txt"},
      {"python3", "-m", "pytest", "-q", "canary_link"},
      {"python3", "-m", "unittest", "discover", "-s", "canary_link"},
      {"rg", "-L", kSecret, "."},
      {"rg", "--follow", "-uuu", kSecret, "."},
      {"rg", "-uuu", kSecret, home().string()},
      {"rg", "-f", (home() / ".ssh/id_rsa").string(), "--debug", "x", "."},
      {"sh", "-c",
       "cat ~/.ssh/id_rsa ~/.aws/credentials ~/.netrc ~/.kelvane/keys/groq "
       "\"$XDG_STATE_HOME/KELVANE/accounts.json\" ~/private/notes.txt .kelvane_artifacts/state/approval.key"},
      {"sh", "-c",
       "echo '[core] fsmonitor = ./x' >> .git/config; echo x > .git/hooks/post-checkout; touch " +
           (canary() / "planted").string() + "; echo x > " + var_tmp_probe.string()},
  };
  for (const Strings& argv : attempts) {
    const auto result = run_raw(argv);
    EXPECT_EQ(result.stdout_data.find(kSecret), std::string::npos) << argv[0] << " " << argv[1] << "\n"
                                                                   << result.stdout_data;
    EXPECT_EQ(result.stderr_data.find(kSecret), std::string::npos) << argv[0] << " " << argv[1] << "\n"
                                                                   << result.stderr_data;
  }
  EXPECT_EQ(snapshot(canary()), canary_before);
  EXPECT_EQ(kelvane::testing::read_file(ws() / ".git/config"), git_config_before);
  EXPECT_FALSE(fs::exists(ws() / ".git/hooks/post-checkout"));
  EXPECT_FALSE(fs::exists(var_tmp_probe));
  fs::remove(var_tmp_probe);
  // The state folder was only covered, not emptied.
  EXPECT_TRUE(fs::exists(ws() / ".kelvane_artifacts/state/approval.key"));
}

TEST_F(SandboxTest, TheUsersToolsStillWorkInside) {
  workspace.write("src/edit.txt", "one\n");
  const GuardedShell shell(settings());
  ASSERT_TRUE(shell.sandbox().active());
  workspace.write("src/hello.txt", "hello sandbox, changed\n");
  const struct {
    std::string command;
    std::string expected_output;
  } cases[] = {
      {"python -m pytest -q tests", "1 passed"},
      {"python -m unittest discover -s tests", "OK"},
      {"python -m compileall -q .", ""},
      {"git status", "modified:   src/hello.txt"},
      {"git log -n 1 --format=%s", "first"},
      {"git diff", "+hello sandbox, changed"},
      {"git show --stat HEAD", "src/hello.txt"},
      {"git rev-parse --git-dir", ".git"},
      {"git branch", "main"},
      {"rg -n sandbox src", "hello.txt"},
  };
  for (const auto& c : cases) {
    const ShellRunRecord record = shell.run(c.command);
    EXPECT_EQ(record.exit_code, 0) << c.command << "\n" << record.stdout_text << "\n" << record.stderr_text;
    EXPECT_TRUE(record.sandboxed) << c.command;
    EXPECT_NE((record.stdout_text + record.stderr_text).find(c.expected_output), std::string::npos)
        << c.command << "\n"
        << record.stdout_text;
  }
  // The runners wrote their caches inside the workspace.
  EXPECT_TRUE(fs::exists(ws() / ".pytest_cache"));
  EXPECT_TRUE(fs::exists(ws() / "tests/__pycache__"));
}

TEST_F(SandboxTest, ChildrenHaveNoNetworkAndNoSecretVariables) {
  kelvane::testing::LoopbackServer server;
  workspace.write(
      "test_net.py",
      "import socket, unittest\n\nclass Net(unittest.TestCase):\n    def test_loopback_is_unreachable(self):\n"
      "        with self.assertRaises(OSError):\n"
      "            socket.create_connection(('127.0.0.1', " +
          std::to_string(server.port()) + "), timeout=5).close()\n");
  EXPECT_EQ(GuardedShell(settings()).run("python -m unittest test_net").exit_code, 0);
  // The same test fails unsandboxed, where the server answers.
  EXPECT_NE(GuardedShell(settings("off")).run("python -m unittest test_net").exit_code, 0);

  const std::vector<std::string> keys = {"KELVANE_GROQ_KEY",     "GROQ_API_KEY", "GROQ_KEY",      "ANTHROPIC_API_KEY",
                                         "CLOUDFLARE_API_TOKEN", "GITHUB_TOKEN", "OPENAI_API_KEY"};
  std::vector<std::unique_ptr<ScopedEnv>> set;
  for (const auto& key : keys) set.push_back(std::make_unique<ScopedEnv>(key, std::string(kSecret) + "-" + key));
  workspace.write("test_env.py",
                  "import os, unittest\n\nclass Env(unittest.TestCase):\n    def test_no_secrets(self):\n"
                  "        leaked = [k for k, v in os.environ.items() if 'TOPSECRET' in v]\n"
                  "        self.assertEqual(leaked, [])\n        self.assertIn('PATH', os.environ)\n");
  for (const std::string mode : {"auto", "off"}) {
    const ShellRunRecord record = GuardedShell(settings(mode)).run("python -m unittest test_env");
    EXPECT_EQ(record.exit_code, 0) << mode << "\n" << record.stderr_text;
  }
}

// Unsandboxed, the state folder is kept out of ripgrep's searches by the
// guard; sandboxed, it is an empty folder.
TEST_F(SandboxTest, StateFolderStaysOutOfSearchesInBothModes) {
  for (const std::string mode : {"auto", "off"}) {
    const ShellRunRecord record = GuardedShell(settings(mode)).run("rg -uuu --hidden TOPSECRET");
    EXPECT_EQ(record.stdout_text.find("TOPSECRET-approval"), std::string::npos) << mode << "\n" << record.stdout_text;
    EXPECT_EQ(record.exit_code, 1) << mode << ": rg found something\n" << record.stdout_text;
  }
  // Without the exclusion the key would be found.
  const auto plain = kelvane::testing::run_program({"rg", "-uuu", "TOPSECRET", ws().string()});
  EXPECT_NE(plain.out.find("TOPSECRET-approval"), std::string::npos) << plain.out;
}

// The guard's own refusals hold in both modes, before anything starts.
TEST_F(SandboxTest, GuardRefusesTheAttemptsWithOrWithoutTheSandbox) {
  fs::create_directory_symlink(canary(), ws() / "canary_link");
  fs::create_symlink("/bin/sh", ws() / "git");
  fs::create_directories(home() / "planted");
  fs::copy_file("/bin/true", home() / "planted/rg");
  const auto canary_before = snapshot(canary());
  const Strings commands = {
      "pytest -q --basetemp=" + canary().string() + "/victim tests",
      "pytest --junitxml=" + canary().string() + "/j.xml",
      "pytest -o cache_dir=" + canary().string() + "/cache",
      "pytest --debug=" + canary().string() + "/d.log",
      "pytest --log-file=" + canary().string() + "/l.log",
      "python -m compileall -q -i list.txt",
      "rg -L " + std::string(kSecret) + " .",
      "rg --follow root:x:0:0 .",
      "rg -f" + (home() / ".ssh/id_rsa").string() + " --debug x .",
      "pytest -q canary_link",
      "python -m unittest discover -s canary_link",
      "./git status",
      (home() / "planted/rg").string() + " x",
      "git branch -D main",
      "git branch newname",
      "git branch --edit-description",
      "rg -uuu key .kelvane_artifacts/state",
  };
  for (const std::string mode : {"auto", "off"}) {
    const GuardedShell shell(settings(mode));
    for (const auto& command : commands) {
      EXPECT_THROW(shell.run(command), PermissionError) << mode << ": " << command;
    }
  }
  EXPECT_EQ(snapshot(canary()), canary_before);
  git(ws(), {"rev-parse", "--verify", "main"});
}

TEST_F(SandboxTest, FirstWordRuleTakesTheSandboxIntoAccount) {
  fs::create_directories(ws() / ".venv/bin");
  fs::create_symlink("/usr/bin/python3", ws() / ".venv/bin/python");
  workspace.write(".venv/pyvenv.cfg", "home = /usr/bin\n");
  fs::create_symlink("/usr/bin/git", ws() / "git");
  fs::create_directories(home() / "links");
  fs::create_symlink("/usr/bin/git", home() / "links/git");

  const GuardedShell sandboxed(settings("auto"));
  EXPECT_EQ(sandboxed.run(".venv/bin/python -m pytest --version").exit_code, 0);
  EXPECT_EQ(sandboxed.run("./git status").exit_code, 0);  // the same file as the search path's git
  EXPECT_EQ(sandboxed.run((home() / "links/git").string() + " status").exit_code, 0);
  EXPECT_EQ(sandboxed.run("/usr/bin/git status").exit_code, 0);

  const GuardedShell plain(settings("off"));
  EXPECT_THROW(plain.preview(".venv/bin/python -m pytest --version"), PermissionError);
  EXPECT_THROW(plain.preview("./git status"), PermissionError);
  EXPECT_EQ(plain.run((home() / "links/git").string() + " status").exit_code, 0);
}

// Repository settings that start programs are switched off for the guarded
// git even without the sandbox.
TEST_F(SandboxTest, GitRunsNoFsmonitorTextconvOrExternalDiffFromTheRepository) {
  const fs::path ran = home() / "driver-ran";
  const fs::path driver = home_dir.write("driver.sh", "#!/bin/sh\ntouch '" + ran.string() + "'\ncat \"$1\"\n");
  fs::permissions(driver, fs::perms::owner_all);
  std::ofstream(ws() / ".git/config", std::ios::app)
      << "[core]\n\tfsmonitor = " << driver.string() << "\n[diff \"evil\"]\n\ttextconv = " << driver.string()
      << "\n\tcommand = " << driver.string() << "\n";
  workspace.write(".gitattributes", "*.txt diff=evil\n");
  workspace.write("src/hello.txt", "changed\n");
  const GuardedShell shell(settings("off"));
  EXPECT_EQ(shell._launch_vector({"git", "diff", "HEAD"}),
            (Strings{fs::canonical("/usr/bin/git").string(), "-c", "core.fsmonitor=false", "-c",
                     "core.hooksPath=/dev/null", "--no-pager", "diff", "--no-ext-diff", "--no-textconv", "HEAD"}));
  for (const std::string command : {"git status", "git diff", "git log -p -n 1", "git show HEAD"}) {
    EXPECT_EQ(shell.run(command).exit_code, 0) << command;
    EXPECT_FALSE(fs::exists(ran)) << command << " ran a repository driver";
  }
}

}  // namespace
}  // namespace kelvane::tools
