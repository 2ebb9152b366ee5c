// A long-running child process that the caller starts, watches and ends:
// the browser a run drives, kept alive across many protocol exchanges.
// (process.h runs a program to its end; this keeps one running.)
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/process.h"

namespace kelvane::process {

// Owns one started program. The child leads a process group of its own,
// has its standard streams connected to /dev/null and, on Linux, is killed
// when the thread that started it ends (so a crashed caller leaves no
// browser behind). Destroying the object kills the whole group and reaps
// the child.
//
// Not thread-safe: one owner drives it.
class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with the caller's
  // environment. `descriptors` (POSIX only) are handed to the child as its
  // descriptors 3, 4, ... in that order; the caller keeps its own copies.
  // Throws InvalidArgument for an empty vector or an entry holding a NUL
  // byte, and kelvane::Error naming the program and the reason when it
  // cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::vector<int>& descriptors = {});
  // Starts `options` as start_process does (a confined child: the
  // confinement's kept descriptors, mounts and user; the standard streams
  // on /dev/null). POSIX only; throws Error elsewhere.
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // Whether the direct child is still running (it is reaped once it ended).
  bool running();
  // The exit status once it ended: the code, or minus the signal number.
  // Meaningful only after running() returned false.
  int exit_status() const { return exit_status_; }

  // Asks the direct child to end (SIGTERM; on Windows nothing softer exists
  // and this is a no-op).
  void terminate();
  // Waits up to `limit` for the direct child to end; true when it has.
  bool wait_for(std::chrono::milliseconds limit);
  // Kills every process left in the child's group and reaps the child.
  // Safe to call more than once.
  void kill_group();

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int exit_status_ = -1;
};

}  // namespace kelvane::process
