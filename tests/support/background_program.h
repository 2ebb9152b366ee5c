// A built program run in the background for tests that talk to it while it
// serves (the local portal, the desktop server): its output goes to files the
// test can poll, and it is stopped (SIGTERM, then SIGKILL) when the object
// goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace kelvane::testing {

class BackgroundProgram {
 public:
  // Starts `args` (args[0] a path or a name on PATH) with `options`
  // (stdin_text is ignored). Throws std::runtime_error when it cannot fork.
  BackgroundProgram(const std::vector<std::string>& args, const ProgramOptions& options = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // Waits until standard output holds a line that starts with `prefix` and
  // returns that line (without the newline); nullopt when the program ended
  // first or `timeout` passed.
  std::optional<std::string> wait_for_line(const std::string& prefix,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends SIGTERM and waits (at most 10 s, then SIGKILL); returns the exit
  // status as run_program reports it. Idempotent.
  int stop();
  // Sends SIGKILL (no chance to clean up, as in a crash) and waits; returns
  // the exit status. Idempotent.
  int kill_now();

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  TempDir io_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace kelvane::testing
