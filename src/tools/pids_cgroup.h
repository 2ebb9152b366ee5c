// PidsCgroup: a cgroup of the pids controller for one sandboxed command, so
// that its process count is capped however many processes its user runs
// elsewhere. Made under /sys/fs/cgroup/pids/kelvane (cgroup v1) or
// /sys/fs/cgroup/kelvane (v2 with the pids controller), which takes root or
// a delegated hierarchy; removed when the object goes (or, while its last
// processes are still being released, at the next make()).
//
// Thread-safe: each object is one folder; creation is serialised.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kelvane::tools {

class PidsCgroup {
 public:
  // A fresh cgroup allowing `max_processes`, or nullptr when none can be
  // made here. The first call also removes empty ones a killed process left.
  static std::shared_ptr<PidsCgroup> make(long long max_processes);
  ~PidsCgroup();
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  // The file a process writes "0" to, to join.
  std::string procs_file() const { return (folder_ / "cgroup.procs").string(); }

 private:
  explicit PidsCgroup(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace kelvane::tools
