// Test fixtures: private temporary folders, environment overrides and a
// way to run the built programs and capture what they print.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::testing {

// A fresh folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative (parents created) and returns the path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Every environment variable a provider key or a provider's API address
// may be read from (KELVANE_GROQ_KEY, GROQ_API_KEY, GROQ_KEY,
// KELVANE_GROQ_API_BASE, and so on for each provider).
std::vector<std::string> provider_key_variables();

// Unsets every provider_key_variables() entry for its lifetime, so a test
// never sees the keys or addresses of the machine it runs on.
class NoProviderKeys {
 public:
  NoProviderKeys();
  NoProviderKeys(const NoProviderKeys&) = delete;
  NoProviderKeys& operator=(const NoProviderKeys&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::string stdin_text;
  std::filesystem::path working_directory;                // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
};

// Runs `args` (args[0] is a path or a name looked up on PATH) and waits.
ProgramResult run_program(const std::vector<std::string>& args, const ProgramOptions& options = {});

// Forks and execs `args` with standard input read from `stdin_path` and
// output written to `stdout_path` and `stderr_path` (created or truncated),
// in options.working_directory with options.env applied (stdin_text is not
// used). Returns the child's pid without waiting; throws std::runtime_error
// when it cannot fork. The child exits 126 when it cannot change folder and
// 127 when it cannot exec.
pid_t start_program(const std::vector<std::string>& args, const ProgramOptions& options,
                    const std::filesystem::path& stdin_path, const std::filesystem::path& stdout_path,
                    const std::filesystem::path& stderr_path);

// A waitpid status as the exit code run_program reports: the code of a
// normal exit, 128 + the signal number of a killed one.
int exit_code_of(int wait_status);

// Path of a program built next to the tests (build/bin/NAME).
std::filesystem::path built_program(const std::string& name);

std::string read_file(const std::filesystem::path& path);

}  // namespace kelvane::testing
