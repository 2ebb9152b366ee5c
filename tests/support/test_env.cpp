/*
 * Gives tests private folders, temporary environment changes and child processes with captured
 * output. The folder and variable classes undo their work in their destructors, so cleanup also
 * happens when a test throws. run_program joins the pieces: it makes a folder for the three
 * streams, starts the child, waits, and reads the output files before that folder is removed.
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kelvane::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("kelvane-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    // Returns false for a name already taken, which leads to another try with new random numbers;
    // it never adopts an existing folder.
    if (fs::create_directory(candidate, ec)) {
      // Resolves symbolic links in the temporary path, so comparisons with paths reported by the
      // system match.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the folder's own permissions, which would block removal. The error
  // codes keep this destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, const std::string& content) const {
  // The name must not start with a slash, because joining an absolute path would discard path_.
  const fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  out << content;
  return target;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied at once, since setenv may invalidate the pointer. An unset variable leaves previous_
  // empty, while one set to empty text is restored as such.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::vector<std::string> provider_key_variables() {
  std::vector<std::string> out;
  // Ten providers with four names each give 40 entries.
  for (const char* name : {"GROQ", "GEMINI", "DEEPSEEK", "OPENROUTER", "MISTRAL", "TOGETHER", "NVIDIA", "CLOUDFLARE",
                           "ANTHROPIC", "OPENAI"}) {
    for (const std::string& variable : {std::string("KELVANE_") + name + "_KEY", std::string(name) + "_API_KEY",
                                        std::string(name) + "_KEY", std::string("KELVANE_") + name + "_API_BASE"}) {
      out.push_back(variable);
    }
  }
  return out;
}

NoProviderKeys::NoProviderKeys() {
  for (const std::string& variable : provider_key_variables()) {
    cleared_.push_back(std::make_unique<ScopedEnv>(variable, std::nullopt));
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

pid_t start_program(const std::vector<std::string>& args, const ProgramOptions& options, const fs::path& stdin_path,
                    const fs::path& stdout_path, const fs::path& stderr_path) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open(stdin_path.c_str(), O_RDONLY);
    const int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Done after the opens, so relative stream paths refer to the caller's folder, while a
    // relative program path refers to the new one.
    if (!options.working_directory.empty() && chdir(options.working_directory.c_str()) != 0) _exit(126);
    // Changes the child alone. A PATH given here also decides where execvp looks.
    for (const auto& [name, value] : options.env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stream buffers inherited
    // from the test process, which would otherwise run or print twice.
    _exit(127);
  }
  return pid;
}

int exit_code_of(int wait_status) {
  // A child killed by signal 9 gives 137. The status must come from a child that has ended.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

ProgramResult run_program(const std::vector<std::string>& args, const ProgramOptions& options) {
  // Output goes to files, so a chatty child never blocks on a pipe.
  TempDir io;
  const fs::path in_path = io.write("stdin", options.stdin_text);
  const fs::path out_path = io.path() / "stdout";
  const fs::path err_path = io.path() / "stderr";
  const pid_t pid = start_program(args, options, in_path, out_path, err_path);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  ProgramResult result;
  result.exit_code = exit_code_of(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

fs::path built_program(const std::string& name) { return fs::path(KELVANE_BIN_DIR) / name; }

}  // namespace kelvane::testing
