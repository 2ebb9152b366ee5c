// ExternalSkillExecutor: runs a trusted external skill's `executor` program
// as a child process (no shell), in the workspace root, inside the OS
// sandbox of CommandSandbox when the shell_sandbox setting allows it.
//
// Protocol: the child receives one JSON object on standard input,
//   {"payload": …, "context": {"workspace_root": …, "dry_run": …, "state": …}}
// and writes its output JSON on standard output. A non-zero exit, output that
// is not JSON, or running past the shell time-out setting fails the call.
#pragma once

#include <filesystem>

#include "common/process.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills {

// Longest stretch of the child's standard error quoted in an error message.
inline constexpr std::size_t kExecutorStderrQuoteChars = 500;

class ExternalSkillExecutor final : public skills::SkillExecutor {
 public:
  // `program` is the executable file; `runner` must outlive the executor.
  explicit ExternalSkillExecutor(std::filesystem::path program,
                                 const process::ProcessRunner& runner = process::system_process_runner());

  // Runs the program once on `payload`. Returns the JSON it printed. Throws
  // TimeoutError past context.settings.shell_timeout_seconds, Error for a
  // non-zero exit or output that is not JSON (each message quoting the first
  // 500 characters of standard error), PermissionError when the sandbox is
  // required but unavailable, and the runner's Error when the program cannot
  // be started. Thread-safe.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;

  const std::filesystem::path& program() const { return program_; }

 private:
  const std::filesystem::path program_;
  const process::ProcessRunner& runner_;
};

}  // namespace kelvane::skills
