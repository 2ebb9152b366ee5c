/*
 * Builds a small git repository and a folder of fake programs, then puts that folder first on
 * PATH. The constructor redirects HOME, git's system configuration and PATH before it runs git, so
 * the machine's own settings do not leak into the commit. If a step throws, the members already
 * set up unwind and restore the environment.
 */
#include "support/shell_workspace.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kelvane::testing {

namespace fs = std::filesystem;

namespace {

// Quoting "$@" keeps an argument with spaces whole: rg -n "a b" prints [-n] and then [a b].
constexpr const char* kEchoArgs = "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";

void write_program(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir.write("bin/" + name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The names and addresses come through the environment because the fresh HOME holds no git
// identity, and a commit without one can fail.
void git(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramOptions options;
  options.env = {{"GIT_AUTHOR_NAME", "Test"},
                 {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
                 {"GIT_COMMITTER_NAME", "Test"},
                 {"GIT_COMMITTER_EMAIL", "test@example.invalid"}};
  const ProgramResult result = run_program(argv, options);
  if (result.exit_code != 0) throw std::runtime_error("git failed: " + result.err);
}

}  // namespace

std::vector<pid_t> processes_working_in(const fs::path& root) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process may end during the scan or refuse access to its link. The error code turns both
    // into a skip instead of an exception. Link targets are resolved paths, so root must be
    // canonical, as TempDir's is.
    const auto cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd.string().starts_with(root.string())) found.push_back(std::stoi(name));
  }
  return found;
}

ShellWorkspace::ShellWorkspace() {
  home_env_ = std::make_unique<ScopedEnv>("HOME", home_.path().string());
  git_system_env_ = std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1");
  const char* path = std::getenv("PATH");
  path_env_ = std::make_unique<ScopedEnv>("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));

  // Debian has no `python`: the allowed name stands for its python3 here.
  fs::create_directories(bin());
  fs::create_symlink("/usr/bin/python3", bin() / "python");
  write_program(home_, "rg", kEchoArgs);
  write_program(home_, "py", "echo 'Python 3.11.7'\n");
  // In the sleep case the shell waits for its child, so killing the shell alone leaves a process
  // behind for up to 30 seconds.
  write_program(home_, "pytest",
                "case \"$1\" in\n"
                "  sleep) sleep 30 & echo $! > sleeper.pid; wait ;;\n"
                "  flood) head -c \"$2\" /dev/zero | tr '\\0' x ;;\n"
                "  binary) head -c \"$2\" /dev/urandom ;;\n"
                "  *) echo '1 passed' ;;\n"
                "esac\n");

  workspace_.write("src/main.txt", "int main() {}\n");
  workspace_.write("README.md", "# demo\n");
  outside_.write("secret.txt", "password=hunter2\n");
  // Runs after the files are written, since git add needs something to stage. Naming the branch
  // avoids depending on git's default.
  git(root(), {"init", "-q", "-b", "main"});
  git(root(), {"add", "."});
  git(root(), {"commit", "-q", "-m", "first commit"});
}

}  // namespace kelvane::testing
