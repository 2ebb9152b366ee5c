/*
 * Starts a program whose output goes to two files in io_, then follows it by polling: out() and
 * err() reread those files, and waitpid() tells when the process has ended. Once exit_code_ is set
 * the process has been reaped, so later calls return the stored code and no longer signal or wait
 * on pid_.
 */
#include "support/background_program.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelvane::testing {

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& args, const ProgramOptions& options) {
  pid_ = start_program(args, options, "/dev/null", io_.path() / "stdout", io_.path() / "stderr");
}

BackgroundProgram::~BackgroundProgram() { stop(); }

std::string BackgroundProgram::out() const {
  const auto path = io_.path() / "stdout";
  return std::filesystem::exists(path) ? read_file(path) : "";
}

std::string BackgroundProgram::err() const {
  const auto path = io_.path() / "stderr";
  return std::filesystem::exists(path) ? read_file(path) : "";
}

std::optional<std::string> BackgroundProgram::wait_for_line(const std::string& prefix,
                                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::istringstream lines(out());
    for (std::string line; std::getline(lines, line);) {
      // getline() reaches end of file only on a line that has no newline yet, so a half-written
      // line is skipped until a later poll finds it whole.
      if (line.rfind(prefix, 0) == 0 && !lines.eof()) return line;
    }
    if (exit_code_) return std::nullopt;
    int status = 0;
    // Reaping comes after the read above, so the next round reads the files once more before
    // giving up and finds a line written just before exit.
    if (waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = exit_code_of(status);
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int BackgroundProgram::stop() {
  // kill() with pid -1 or 0 would signal many processes, hence the guard.
  if (exit_code_ || pid_ <= 0) return exit_code_.value_or(-1);
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = exit_code_of(status);
      return *exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  exit_code_ = exit_code_of(status);
  return *exit_code_;
}

int BackgroundProgram::kill_now() {
  if (exit_code_ || pid_ <= 0) return exit_code_.value_or(-1);
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  exit_code_ = exit_code_of(status);
  return *exit_code_;
}

}  // namespace kelvane::testing
