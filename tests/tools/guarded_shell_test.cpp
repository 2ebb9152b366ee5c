/*
 * Drives GuardedShell from command text to run record: splitting into words, refusing bad input,
 * starting programs, then decoding and trimming what they print. The fixture's `shell` starts real
 * processes in a temporary workspace. Other tests pass in a ScriptedRunner, which starts nothing,
 * keeps the options it was handed and returns a preset answer, so they can look at what would have
 * been started. Tests that need other limits change a settings object first and build a separate
 * shell from it.
 */
#include "tools/guarded_shell.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "support/error_of.h"
#include "support/shell_workspace.h"

namespace kelvane::tools {
namespace {

using kelvane::testing::error_of;
using kelvane::testing::processes_working_in;
using kelvane::testing::ShellWorkspace;
using Strings = std::vector<std::string>;

// Leaves everything but the root at its default, so figures expected below, such as the 30 second
// limit and 12000 characters of output, are the defaults of OperatorSettings.
contracts::OperatorSettings settings_for(const std::filesystem::path& root) {
  contracts::OperatorSettings settings;
  settings.workspace_root = root;
  return settings;
}

// Records what it was asked to start and answers as told.
class ScriptedRunner : public process::ProcessRunner {
 public:
  process::ProcessResult run(const process::ProcessOptions& options) const override {
    // Recorded before answering, so a test can tell from an empty list that a command was stopped
    // before it reached the runner.
    calls.push_back(options);
    return answer;
  }
  // Mutable because run() is const in the interface and still has to record.
  mutable std::vector<process::ProcessOptions> calls;
  process::ProcessResult answer;
};

class GuardedShellTest : public ::testing::Test {
 protected:
  ShellWorkspace ws;
  // Must stay below `ws`: members are initialised in declaration order, and this initialiser reads
  // the workspace root.
  GuardedShell shell{settings_for(ws.root())};
};

// A quote that opens a word protects the white space inside it and stays part of the word, and its
// closing quote ends that word: 'a b'c gives 'a b' and c. A quote met inside a word is an ordinary
// character, so a"b c" splits at the space. Backslashes and # have no special meaning.
TEST_F(GuardedShellTest, NormalizesTextByItsQuoteRules) {
  struct Case {
    std::string text;
    Strings argv;
  } cases[] = {
      {"  git   status  ", {"git", "status"}},
      {"rg \"two words\" src", {"rg", "\"two words\"", "src"}},
      {"rg 'a b'c d", {"rg", "'a b'", "c", "d"}},
      {"rg a\"b c\"", {"rg", "a\"b", "c\""}},
      {"rg C:\\dir\\x #tag", {"rg", "C:\\dir\\x", "#tag"}},
      {"rg \"it's\"", {"rg", "\"it's\""}},
      {"git\tlog\n-n\r\n5", {"git", "log", "-n", "5"}},
      {"git\xC2\xA0status", {"git", "status"}},  // no-break space is white space
  };
  for (const auto& c : cases) EXPECT_EQ(GuardedShell::_normalize_command(c.text), c.argv) << c.text;
  // In the list form each entry is trimmed and blank ones are dropped, but an entry is not split
  // again: "log -n" stays one word.
  EXPECT_EQ(GuardedShell::_normalize_command(Strings{" git ", "", "  ", "log -n"}), (Strings{"git", "log -n"}));
}

TEST_F(GuardedShellTest, BadCommandsAreInvalidValues) {
  for (const std::string text : {"", "   \t\n ", "rg \"open", "rg 'open", "git log 'x"}) {
    EXPECT_THROW(GuardedShell::_normalize_command(text), InvalidArgument) << text;
  }
  EXPECT_EQ(error_of<InvalidArgument>([&] { shell.preview(std::string(" ")); }), "No shell command was provided.");
  EXPECT_EQ(error_of<InvalidArgument>([&] { shell.preview(Strings{"", " "}); }), "No shell command was provided.");
  // 3 << 20 is 3145728, and the three characters of "rg " bring the total to the 3145731 named in
  // the message.
  EXPECT_EQ(error_of<InvalidArgument>([&] { shell.preview("rg " + std::string(3 << 20, 'a')); }),
            "Shell command is too long: 3145731 characters, at most 32767.");
  EXPECT_EQ(error_of<InvalidArgument>([&] { shell.preview("git status", -1); }),
            "Shell time limit must be a positive number of seconds.");
}

TEST_F(GuardedShellTest, PreviewReportsWithoutStarting) {
  ScriptedRunner runner;
  // The shell uses this very runner rather than a copy, as the calls seen through `runner` show,
  // so the runner has to outlive the shell.
  GuardedShell scripted(settings_for(ws.root()), runner);
  const ShellPreview preview = scripted.preview("git  log -n 5");
  // Comparing dumped text pins the order of the keys as well as their values. `command` is the
  // words joined by single spaces, not the text as typed.
  EXPECT_EQ(preview.to_json().dump(), Json({{"command", "git log -n 5"},
                                            {"argv", {"git", "log", "-n", "5"}},
                                            {"cwd", ws.root().string()},
                                            {"timeout_seconds", 30}})
                                          .dump());
  EXPECT_EQ(scripted.preview("git status", 7).timeout_seconds, 7);
  EXPECT_TRUE(runner.calls.empty());
  // A refused command starts nothing when run either.
  EXPECT_THROW(scripted.run("git push"), PermissionError);
  // The list is still empty after the refusal, so PermissionError is thrown before the runner is
  // reached.
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(GuardedShellTest, RunsAllowedCommandsInTheWorkspace) {
  const ShellRunRecord status = shell.run("git status");
  EXPECT_EQ(status.status, "completed");
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_NE(status.stdout_text.find("On branch main"), std::string::npos) << status.stdout_text;
  EXPECT_EQ(status.cwd, ws.root().string());
  EXPECT_EQ(status.timeout_seconds, 30);
  // Zero is allowed, since a quick command can take less than a millisecond.
  EXPECT_GE(status.duration_ms, 0);

  const ShellRunRecord log = shell.run("git log -n 5 --format=%s");
  // The line break git prints after the subject is gone, because output is trimmed at both ends.
  EXPECT_EQ(log.stdout_text, "first commit");

  EXPECT_EQ(shell.run("py --version").stdout_text, "Python 3.11.7");
  EXPECT_EQ(shell.run("python -m compileall -q .").exit_code, 0);

  // The record's keys, in order.
  Strings keys;
  // Kept in a named variable because items() refers to the object it is called on; called on a
  // temporary, it would dangle inside the loop.
  const Json record = log.to_json();
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"status", "command", "argv", "cwd", "timeout_seconds", "duration_ms", "exit_code", "stdout",
                           "stderr", "stdout_truncated", "stderr_truncated", "sandboxed"}));
}

TEST_F(GuardedShellTest, ChildReceivesEachWordUnchanged) {
  // Unsandboxed, so the run is the same whether or not bubblewrap works on
  // this machine: there rg always gets the state-folder exclusion first.
  auto settings = settings_for(ws.root());
  settings.shell_sandbox = "off";
  const GuardedShell plain(settings);
  const std::string excluded = "[--glob=!/.kelvane_artifacts/state]\n";
  // The quotes are still there when the child prints its arguments. To pass a word with a space
  // and no quotes, the list form below is needed.
  EXPECT_EQ(plain.run("rg \"main function\" src").stdout_text, excluded + "[\"main function\"]\n[src]");
  EXPECT_EQ(plain.run(Strings{"rg", "two words", "--glob=*.txt"}).stdout_text,
            excluded + "[two words]\n[--glob=*.txt]");
  // A single ampersand is an ordinary argument.
  EXPECT_EQ(plain.run("rg a & b").stdout_text, excluded + "[a]\n[&]\n[b]");
}

// An exit code other than zero is a normal result: the status stays "completed", and callers must
// look at exit_code and stderr_text to notice the failure.
TEST_F(GuardedShellTest, NonZeroExitIsReportedNotThrown) {
  const ShellRunRecord record = shell.run("git log -n 1 no-such-revision");
  EXPECT_EQ(record.status, "completed");
  EXPECT_NE(record.exit_code, 0);
  EXPECT_FALSE(record.stderr_text.empty());
}

TEST_F(GuardedShellTest, LongAndBinaryOutputIsDecodedAndTrimmed) {
  const ShellRunRecord flood = shell.run("pytest flood 13000");
  EXPECT_EQ(flood.stdout_text, std::string(12000, 'x') + "\n...[truncated]");

  const ShellRunRecord binary = shell.run("pytest binary 3000000");
  EXPECT_EQ(binary.exit_code, 0);
  EXPECT_TRUE(binary.stdout_text.ends_with("\n...[truncated]"));
  // 15 is the length of the marker: a line feed, three dots and the 11 characters of [truncated].
  // The check is an upper bound because white space at the end of the cut is dropped.
  EXPECT_LE(text::length(binary.stdout_text), 12000u + 15u);
}

// The capture limit counts bytes and is reported by a flag, whereas the trim limit counts
// characters and is reported by a marker in the text. Here 1000 captured bytes are below the trim
// limit, so the flag is set and no marker appears.
TEST_F(GuardedShellTest, CapturedOutputIsBoundedAndSaysSo) {
  auto settings = settings_for(ws.root());
  settings.shell_capture_max_bytes = 1000;
  const GuardedShell bounded(settings);
  const ShellRunRecord record = bounded.run("pytest flood 500000");
  // The child still ends normally although most of its 500000 characters are discarded, so
  // reaching the bound neither kills nor blocks it.
  EXPECT_EQ(record.exit_code, 0);
  EXPECT_EQ(record.stdout_text, std::string(1000, 'x'));
  EXPECT_TRUE(record.stdout_truncated);
  EXPECT_FALSE(record.stderr_truncated);
  EXPECT_EQ(record.to_json()["stdout_truncated"], true);
  EXPECT_FALSE(shell.run("pytest flood 5000").stdout_truncated);
}

TEST_F(GuardedShellTest, TrimCountsCharactersAndDropsTrailingSpaceOfTheCut) {
  auto settings = settings_for(ws.root());
  settings.shell_max_output_chars = 5;
  const GuardedShell small(settings);
  EXPECT_EQ(small._trim("  \n abc \r\n"), "abc");
  // Ten bytes but five characters, so it just fits the limit of 5.
  EXPECT_EQ(small._trim("ééééé"), "ééééé");
  EXPECT_EQ(small._trim("éééééé"), "ééééé\n...[truncated]");
  // The first five characters are "ab" and three spaces; the spaces go before the marker is added.
  EXPECT_EQ(small._trim("ab   cdef"), "ab\n...[truncated]");
}

TEST_F(GuardedShellTest, LineBreaksAreNormalisedToLineFeeds) {
  ScriptedRunner runner;
  runner.answer.exit_code = 0;
  // Holds a CRLF, a lone CR, a plain LF and a byte that is not UTF-8. Each break becomes one line
  // feed, and the bad byte becomes U+FFFD, which is EF BF BD in UTF-8.
  runner.answer.stdout_data = "one\r\ntwo\rthree\n\xff";
  const GuardedShell scripted(settings_for(ws.root()), runner);
  EXPECT_EQ(scripted.run("git status").stdout_text, "one\ntwo\nthree\n\xEF\xBF\xBD");
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].working_directory, ws.root());
  EXPECT_EQ(runner.calls[0].timeout, std::chrono::seconds(30));
}

TEST_F(GuardedShellTest, TimeOutNamesLimitAndCommandAndLeavesNothingRunning) {
  ScriptedRunner runner;
  runner.answer.timed_out = true;
  const GuardedShell scripted(settings_for(ws.root()), runner);
  // The message shows the command after its words were split and joined again, hence one space.
  EXPECT_EQ(error_of<TimeoutError>([&] { scripted.run("git  log"); }), "Command timed out after 30s: git log");

  for (const std::string mode : {"off", "auto"}) {
    auto settings = settings_for(ws.root());
    settings.shell_sandbox = mode;
    const GuardedShell real(settings);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of<TimeoutError>([&] { real.run("pytest sleep", 1); }), "Command timed out after 1s: pytest sleep")
        << mode;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << mode;
    // Without this check a command that failed to start would pass, since no process would be left
    // over either.
    ASSERT_TRUE(std::filesystem::exists(ws.root() / "sleeper.pid")) << mode << ": the command never ran";
    // Removed so that the next mode has to create its own file to pass the check above.
    std::filesystem::remove(ws.root() / "sleeper.pid");
    // The background sleeper went with its group (or its sandbox).
    std::vector<pid_t> left = processes_working_in(ws.root());
    // Killed processes can take a moment to disappear, so this polls for up to 300 times 10 ms,
    // about 3 seconds, before calling them left over.
    for (int i = 0; i < 300 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      left = processes_working_in(ws.root());
    }
    EXPECT_TRUE(left.empty()) << mode << ": " << left.size() << " process(es) still running in the workspace";
  }
}

TEST_F(GuardedShellTest, StartFailurePassesThrough) {
  // The command is still allowed; only its program is gone, so the error comes from starting it
  // and not from the shell's rules.
  std::filesystem::remove(ws.bin() / "py");
  const auto message = error_of<Error>([&] { shell.run("py --version"); });
  EXPECT_EQ(message, "Cannot start `py`: No such file or directory");
}

TEST_F(GuardedShellTest, PythonStartsAsPython3WhenOnlyThatIsOnThePath) {
  namespace fs = std::filesystem;
  kelvane::testing::TempDir bin;
  // Creates an executable so that a search of PATH accepts it, and returns its canonical path
  // because the recorded argv holds resolved paths, which differ if the temporary folder lies
  // behind a symbolic link.
  const auto make_program = [&](const std::string& name) {
    const fs::path program = bin.path() / name;
    std::ofstream(program) << "#!/bin/sh\nexit 0\n";
    fs::permissions(program, fs::perms::owner_all);
    return fs::weakly_canonical(program).string();
  };
  const std::string python3 = make_program("python3");
  const std::string python311 = make_program("python3.11");
  ScriptedRunner runner;
  auto settings = settings_for(ws.root());
  settings.shell_sandbox = "off";
  const GuardedShell scripted(settings, runner);
  std::string python;
  {
    // PATH holds nothing but the test's own folder inside this block, so Python programs installed
    // on the machine cannot affect the outcome.
    kelvane::testing::ScopedEnv path("PATH", bin.path().string());
    scripted.run("python -m unittest test_side");
    scripted.run("python3.11 -m unittest test_side");
    // Added between two runs of the same shell: the third call picks it up, so the program is
    // looked up on each run and an exact `python` is preferred to python3.
    python = make_program("python");
    scripted.run("python -m unittest test_side");
  }
  ASSERT_EQ(runner.calls.size(), 3u);
  EXPECT_EQ(runner.calls[0].argv, (Strings{python3, "-m", "unittest", "test_side"}));
  EXPECT_EQ(runner.calls[1].argv, (Strings{python311, "-m", "unittest", "test_side"}));
  EXPECT_EQ(runner.calls[2].argv, (Strings{python, "-m", "unittest", "test_side"}));
}

}  // namespace
}  // namespace kelvane::tools
