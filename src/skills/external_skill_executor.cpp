#include "skills/external_skill_executor.h"

#include <chrono>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/text.h"
#include "skills/skill_execution_context.h"
#include "tools/command_sandbox.h"

namespace kelvane::skills {
namespace {

// " Standard error: …" with the first 500 characters, or nothing when empty.
std::string stderr_quote(const std::string& stderr_data) {
  // The trimmed text is a view into this string, which must therefore live until the quote is
  // built.
  const std::string repaired = text::repair_utf8(stderr_data);
  const std::string_view trimmed = text::trim(repaired);
  if (trimmed.empty()) return {};
  return " Standard error: " + std::string(text::cut(trimmed, kExecutorStderrQuoteChars));
}

}  // namespace

ExternalSkillExecutor::ExternalSkillExecutor(std::filesystem::path program, const process::ProcessRunner& runner)
    : program_(std::move(program)), runner_(runner) {}

Json ExternalSkillExecutor::execute(const Json& payload, const SkillExecutionContext& context) const {
  Json request = Json::object();
  request["payload"] = payload;
  Json child_context = Json::object();
  child_context["workspace_root"] = context.settings.workspace_root.string();
  child_context["dry_run"] = context.dry_run;
  child_context["state"] = context.state;
  request["context"] = std::move(child_context);

  // The executor is the skill author's code: it runs in the same OS sandbox
  // as shell commands, seeing its own folder read-only.
  const std::filesystem::path program = std::filesystem::absolute(program_);
  const tools::CommandSandbox sandbox(context.settings);
  process::ProcessOptions options =
      sandbox.launch({program.string()}, context.settings.workspace_root, {program.parent_path()});
  options.max_capture_bytes = context.settings.shell_capture_max_bytes;
  options.stdin_data = json::dump_compact(request);
  options.timeout = std::chrono::seconds(context.settings.shell_timeout_seconds);

  const process::ProcessResult result = runner_.run(options);
  const std::string label = "External skill executor " + program_.string();
  if (result.timed_out) {
    throw TimeoutError(label + " timed out after " + std::to_string(context.settings.shell_timeout_seconds) +
                       " seconds." + stderr_quote(result.stderr_data));
  }
  if (result.exit_code != 0) {
    throw Error(label + " exited with status " + std::to_string(result.exit_code) + "." +
                stderr_quote(result.stderr_data));
  }
  try {
    return Json::parse(result.stdout_data);
  } catch (const Json::exception&) {  // not JSON, or a number out of range
    throw Error(label + " did not write valid JSON on standard output." + stderr_quote(result.stderr_data));
  }
}

}  // namespace kelvane::skills
