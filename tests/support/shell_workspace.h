// A workspace for guarded-shell tests: a git repository with one commit,
// a private HOME, `python` (a link to /usr/bin/python3) and stand-in `rg`,
// `py` and `pytest` programs in HOME/bin
// put first on PATH so tests need neither ripgrep nor pytest installed (the
// sandbox shows HOME read-only, so they run inside it too).
//
// The stand-ins print each argument as "[arg]" on its own line; `pytest`
// also acts on its first argument: "sleep" starts a background sleeper,
// writes its pid to sleeper.pid in the working folder and waits; "flood N"
// prints N characters "x"; "binary N" prints N random bytes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "support/test_env.h"

namespace kelvane::testing {

// Host processes whose working folder lies in `root` (zombies have none):
// what a command started there left running.
std::vector<pid_t> processes_working_in(const std::filesystem::path& root);

class ShellWorkspace {
 public:
  ShellWorkspace();
  const std::filesystem::path& root() const { return workspace_.path(); }
  // A folder outside the workspace (holds secret.txt).
  const std::filesystem::path& outside() const { return outside_.path(); }
  // The private HOME; what it holds stays visible (read-only) in the sandbox.
  const std::filesystem::path& home() const { return home_.path(); }
  // The folder of the stand-in programs.
  std::filesystem::path bin() const { return home_.path() / "bin"; }

 private:
  TempDir home_;
  TempDir workspace_;
  TempDir outside_;
  std::unique_ptr<ScopedEnv> home_env_;
  std::unique_ptr<ScopedEnv> path_env_;
  std::unique_ptr<ScopedEnv> git_system_env_;
};

}  // namespace kelvane::testing
