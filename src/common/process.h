// Starting a program from an argument vector and waiting for it with a time
// limit. No command interpreter is ever involved: argv[0] is looked up on the
// search path and every entry reaches the child unchanged.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvane::process {

struct ProcessOptions {
  std::vector<std::string> argv;               // argv[0]: a path, or a name looked up on PATH
  std::filesystem::path working_directory;     // empty: the caller's own
  std::string stdin_data;                      // written to the child's standard input, then closed
  std::chrono::milliseconds timeout{30000};    // zero or less: no limit
};

struct ProcessResult {
  int exit_code = -1;       // exit status; minus the signal number when a signal ended it; -1 on time-out
  bool timed_out = false;   // the limit passed and the child's process group was killed
  std::string stdout_data;  // everything the child wrote, as bytes (nothing is decoded here)
  std::string stderr_data;
};

// Runs a program to its end or its time limit and returns what it wrote.
//
// The child gets its own process group and the caller's environment; both
// output streams and standard input are served concurrently, so a chatty child
// never blocks on a full pipe. When the direct child has ended (or the limit
// passes) every process left in its group is killed and the child is reaped,
// so nothing started here keeps running and no zombie remains.
//
// Throws InvalidArgument for an empty vector or an entry holding a NUL byte,
// and kelvane::Error naming the program and the reason ("No such file or
// directory", "Permission denied", ...) when it cannot be started.
// Thread-safe: calls are independent.
ProcessResult run_process(const ProcessOptions& options);

// The seam for code that starts programs, so tests can substitute a fake.
// Implementations are safe to call from several threads at once.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Same contract as run_process.
  virtual ProcessResult run(const ProcessOptions& options) const = 0;
};

// The runner that starts real processes through run_process.
const ProcessRunner& system_process_runner();

}  // namespace kelvane::process
