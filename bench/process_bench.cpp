// Starting and reaping a short git command: our runner and the guarded shell
// (plain and inside the bubblewrap sandbox) against a bare posix_spawn that
// captures the same two streams.
//
// The guard refuses `git --version` (its second word is not a read-only
// subcommand), so the guarded-shell pair runs `git rev-parse --git-dir`
// inside a fresh repository; the runner pair runs `git --version`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.h"
#include "tools/guarded_shell.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A repository in a private temporary folder, removed at exit.
const fs::path& bench_repository() {
  static const fs::path repo = [] {
    std::string templ = (fs::temp_directory_path() / "kelvane-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    kelvane::process::ProcessOptions init;
    init.argv = {"git", "init", "-q", templ};
    if (kelvane::process::run_process(init).exit_code != 0) throw std::runtime_error("git init failed");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(bench_repository(), ec);
    });
    return fs::path(templ);
  }();
  return repo;
}

// The baseline: posix_spawnp with both outputs piped, read to their end, reaped.
std::string spawn_directly(const std::vector<std::string>& args, const fs::path& cwd) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");
  std::string captured;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (auto& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
      if (n > 0) {
        captured.append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fd.fd);
        fd.fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return captured;
}

void BM_PosixSpawn_GitVersion(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(spawn_directly({"git", "--version"}, {}));
}
BENCHMARK(BM_PosixSpawn_GitVersion)->Unit(benchmark::kMicrosecond);

void BM_RunProcess_GitVersion(benchmark::State& state) {
  kelvane::process::ProcessOptions options;
  options.argv = {"git", "--version"};
  for (auto _ : state) benchmark::DoNotOptimize(kelvane::process::run_process(options));
}
BENCHMARK(BM_RunProcess_GitVersion)->Unit(benchmark::kMicrosecond);

void BM_PosixSpawn_GitRevParse(benchmark::State& state) {
  const fs::path& repo = bench_repository();
  for (auto _ : state) benchmark::DoNotOptimize(spawn_directly({"git", "rev-parse", "--git-dir"}, repo));
}
BENCHMARK(BM_PosixSpawn_GitRevParse)->Unit(benchmark::kMicrosecond);

// Argument 0: no OS sandbox; 1: inside bubblewrap. The difference is the
// sandbox's added start cost per command.
void BM_GuardedShellRun_GitRevParse(benchmark::State& state) {
  kelvane::contracts::OperatorSettings settings;
  settings.workspace_root = bench_repository();
  settings.shell_sandbox = state.range(0) == 0 ? "off" : "required";
  const kelvane::tools::GuardedShell shell(settings);
  if (state.range(0) == 1 && !shell.sandbox().active()) {
    state.SkipWithError("bubblewrap does not work on this machine");
    return;
  }
  state.SetLabel(state.range(0) == 0 ? "plain" : "sandboxed");
  for (auto _ : state) benchmark::DoNotOptimize(shell.run("git rev-parse --git-dir"));
}
BENCHMARK(BM_GuardedShellRun_GitRevParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
