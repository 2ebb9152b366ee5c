/*
 * Starts real child processes through run_process and checks the exit code, time-out flag,
 * captured output and truncation flags that come back. The run helper fills ProcessOptions for the
 * simple cases; process_gone then watches descendants whose ids the commands print or write to a
 * file. The commands are ordinary Unix tools and process states are read from /proc, so the cases
 * need Linux. Several compare elapsed time with a bound far below the length of the sleep they
 * start.
 */
#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/errors.h"
#include "support/test_env.h"

namespace kelvane::process {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::TempDir;

// The default time-out keeps a hung child from stalling the whole test run.
ProcessResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 10s, std::string stdin_data = {}) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.timeout = timeout;
  options.stdin_data = std::move(stdin_data);
  return run_process(options);
}

// True once `pid` is gone or only a zombie waiting for init to collect it.
bool process_gone(pid_t pid) {
  // A killed process disappears a little later than the signal is sent, so poll for up to 3 s
  // instead of looking once.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, which
    // is why the state is read as well.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line looks like "12 (sleep) Z ...". The name may itself contain a parenthesis, so the
    // last one is taken, and the state letter sits two characters after it.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProcess, PassesEveryArgumentUnchangedWithoutAShell) {
  // printf reuses its format for each further argument, giving one bracketed line apiece, even for
  // the empty one. A shell would have expanded $HOME and * and split at the semicolon and the bar.
  const auto r = run({"printf", "[%s]\\n", "a b", "\"quoted\"", "", "$HOME", "*", "x;y|z"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_data, "[a b]\n[\"quoted\"]\n[]\n[$HOME]\n[*]\n[x;y|z]\n");
}

TEST(RunProcess, ReportsExitStatusSignalAndWorkingFolder) {
  EXPECT_EQ(run({"sh", "-c", "exit 3"}).exit_code, 3);
  // Death by a signal is reported as the negated signal number, which keeps it apart from ordinary
  // exit codes of 0 and above.
  EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}).exit_code, -SIGTERM);
  TempDir dir;
  ProcessOptions options;
  options.argv = {"pwd", "-P"};
  options.working_directory = dir.path();
  EXPECT_EQ(run_process(options).stdout_data, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, ServesStdinAndBothOutputsConcurrently) {
  // 4 MB through cat while it writes 4 MB back: a runner that writes all of
  // stdin before reading would deadlock on the full pipes.
  const std::string input(4 << 20, 'x');
  const auto echoed = run({"cat"}, 20s, input);
  EXPECT_EQ(echoed.stdout_data.size(), input.size());
  EXPECT_EQ(echoed.stdout_data, input);

  const auto chatty = run({"sh", "-c", "head -c 3000000 /dev/urandom; head -c 2000000 /dev/zero >&2; echo end >&2"});
  EXPECT_EQ(chatty.exit_code, 0);
  EXPECT_EQ(chatty.stdout_data.size(), 3000000u);
  // 2000000 zero bytes plus the four bytes of "end" and its newline.
  EXPECT_EQ(chatty.stderr_data.size(), 2000004u);
}

TEST(RunProcess, ChildThatIgnoresStdinStillFinishes) {
  // 1 MB is more than a default pipe holds, so input is still unwritten when the child exits. The
  // broken pipe this causes must neither count as a failure nor kill the caller with SIGPIPE.
  const auto r = run({"true"}, 10s, std::string(1 << 20, 'y'));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, TimeOutKillsTheWholeGroupAndReaps) {
  const auto start = std::chrono::steady_clock::now();
  // The shell prints the id of its background sleep and waits for it. Killing the shell alone
  // would leave that sleep running, so the signal has to reach the whole group.
  const auto r = run({"sh", "-c", "sleep 30 & echo $!; wait"}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(r.timed_out);
  // A child killed by signal 1 would also give -1, so timed_out is what identifies a time-out.
  EXPECT_EQ(r.exit_code, -1);
  const pid_t grandchild = std::stoi(r.stdout_data);
  EXPECT_TRUE(process_gone(grandchild)) << "grandchild " << grandchild << " left running";
}

TEST(RunProcess, TimeOutAppliesWhenTheChildClosedItsOutputs) {
  // Both outputs reach end of file at once while the child lives on. A runner that stopped
  // watching the clock at that point would wait the full 30 s.
  const auto r = run({"sh", "-c", "exec >&- 2>&-; sleep 30"}, 300ms);
  EXPECT_TRUE(r.timed_out);
}

TEST(RunProcess, LeftoverBackgroundProcessNeitherBlocksNorSurvives) {
  const auto start = std::chrono::steady_clock::now();
  // The shell exits at once, but the sleep inherits its output pipes and holds them open. Waiting
  // for end of file would last until the time-out, well past the 5 s bound below.
  const auto r = run({"sh", "-c", "sleep 30 & echo $!"}, 20s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(process_gone(std::stoi(r.stdout_data)));
}

TEST(RunProcess, StartFailuresNameTheProgramAndTheReason) {
  try {
    run({"kelvane-no-such-program-xyz"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Cannot start `kelvane-no-such-program-xyz`: No such file or directory");
  }
  TempDir dir;
  // Mode 0600 has no execute bit, and without one the kernel refuses to run the file even for
  // root.
  const auto script = dir.write("not-executable.sh", "#!/bin/sh\necho hi\n");
  ::chmod(script.c_str(), 0600);
  try {
    run({script.string()});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
  }
  // The program itself exists here, so only the absent folder can cause the error.
  ProcessOptions missing_folder;
  missing_folder.argv = {"true"};
  missing_folder.working_directory = dir.path() / "absent";
  EXPECT_THROW(run_process(missing_folder), Error);
}

TEST(RunProcess, RejectsEmptyVectorsAndNulBytes) {
  EXPECT_THROW(run({}), InvalidArgument);
  EXPECT_THROW(run({""}), InvalidArgument);
  // The explicit length keeps the NUL in the string; without it the constructor would stop there
  // and pass a valid "a". Program arguments end at their first NUL, so the rest would be lost
  // silently.
  EXPECT_THROW(run({"echo", std::string("a\0b", 3)}), InvalidArgument);
}

TEST(RunProcess, ParallelRunsKeepTheirOutputsApart) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes only its own element and nothing reallocates,
  // so no lock is needed, and the joins come before the reads.
  std::vector<std::string> outputs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &outputs] { outputs[i] = run({"echo", std::to_string(i)}).stdout_data; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

TEST(RunProcess, CapsEachCapturedStreamAndSaysSo) {
  ProcessOptions options;
  options.argv = {"sh", "-c", "head -c 300000 /dev/zero; head -c 10 /dev/zero >&2; echo done >&2"};
  options.max_capture_bytes = 100000;
  // The cap applies to each stream separately: 300000 bytes are cut to 100000, while the 10 zero
  // bytes and the five of "done" with its newline stay whole.
  const auto r = run_process(options);
  EXPECT_EQ(r.exit_code, 0);  // the child was never blocked by the dropped rest
  EXPECT_EQ(r.stdout_data.size(), 100000u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_data.size(), 15u);
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(ChildEnvironment, DropsEverySecretVariable) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"GROQ_API_KEY", true},
      {"KELVANE_GROQ_KEY", true},
      {"GROQ_KEY", true},
      {"CLOUDFLARE_API_TOKEN", true},
      {"GITHUB_TOKEN", true},
      {"WORDPRESS_APP_PASSWORD", true},
      {"AWS_SECRET", true},
      {"github_token", true},
      {"KELVANE_PACKAGE_ROOT", true},
      {"kelvane_shell_sandbox", true},
      {"PATH", false},
      {"HOME", false},
      {"KEYBOARD", false},
      {"TOKEN_FILE", false},
      {"KELVANE", false},
      {"CLOUDFLARE_ACCOUNT_ID", false},
  };
  // Position matters as well as the word: GROQ_KEY is secret but KEYBOARD and TOKEN_FILE are not,
  // and KELVANE alone passes while KELVANE_PACKAGE_ROOT does not. Letter case makes no difference.
  for (const auto& c : cases) EXPECT_EQ(is_secret_variable(c.name), c.secret) << c.name;

  kelvane::testing::ScopedEnv key("GROQ_API_KEY", "gsk-secret-value");
  kelvane::testing::ScopedEnv own("KELVANE_GROQ_KEY", "kv-secret-value");
  kelvane::testing::ScopedEnv kept("SOME_ORDINARY_SETTING", "kept");
  const auto r = run({"env"});
  // Both planted values contain this text, so one search notices a leak of either.
  EXPECT_EQ(r.stdout_data.find("secret-value"), std::string::npos) << r.stdout_data;
  EXPECT_NE(r.stdout_data.find("SOME_ORDINARY_SETTING=kept\n"), std::string::npos);
  EXPECT_NE(r.stdout_data.find("PATH="), std::string::npos);
}

TEST(RunProcess, ChildDiesWithItsParentEvenOnSigkill) {
  TempDir dir;
  const auto pid_file = dir.path() / "child.pid";
  // A separate process is needed because the parent gets killed below, which must not end the test
  // program.
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // A stand-in for the desktop: starts a long command and is killed mid-way.
    ProcessOptions options;
    // exec puts sleep in place of the shell under the same pid, so the id written to the file is
    // that of the long-running command.
    options.argv = {"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"};
    options.timeout = 0ms;
    run_process(options);
    ::_exit(0);
  }
  pid_t child = 0;
  // Waits up to 5 s. The file can exist before the number is in it; the read then fails and child
  // stays 0 for another round.
  for (int i = 0; i < 500 && child == 0; ++i) {
    std::ifstream in(pid_file);
    int value = 0;
    if (in >> value) child = value;
    if (child == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(child, 0) << "the command never started";
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_TRUE(process_gone(child)) << "command " << child << " outlived its killed parent";
}

}  // namespace
}  // namespace kelvane::process
