// The shell-executor skill: turns a step payload (or the request text) into
// one guarded-shell command and runs it, or previews it in a dry run.
#pragma once

#include <memory>
#include <string>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// The command of a payload: its `command` text when not blank, else the
// first fenced shell block of `request`, else its first back-quoted span,
// else what follows the first "run", "execute", "command" or "shell".
// Throws InvalidArgument "shell-executor requires an explicit command." when
// there is none.
std::string shell_command_from_payload(const Json& payload);

// Stateless; safe to call from several threads at once.
class ShellExecutorSkill final : public skills::SkillExecutor {
 public:
  // Dry run: the guarded preview (every refusal check runs, nothing starts)
  // and status "dry_run". Otherwise runs the command and returns status
  // "completed" with its exit code, output and timing. Throws
  // InvalidArgument for a missing command or a bad `timeout_seconds`, and
  // passes the shell's refusals, time-outs and start failures through.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;
};

std::shared_ptr<const skills::SkillExecutor> make_shell_executor_executor();

}  // namespace kelvane::skills::catalog
