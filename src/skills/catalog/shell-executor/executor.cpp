#include "skills/catalog/shell-executor/executor.h"

#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "skills/skill_execution_context.h"
#include "tools/guarded_shell.h"

namespace kelvane::skills::catalog {

namespace {

constexpr const char* kNoCommand = "shell-executor requires an explicit command.";

// Trims twice because blanks may sit on either side of the back quotes: " ` ls -la ` " becomes "ls
// -la".
std::string clean_found_command(std::string_view found) {
  std::string_view command = text::trim(found);
  while (!command.empty() && command.front() == '`') command.remove_prefix(1);
  while (!command.empty() && command.back() == '`') command.remove_suffix(1);
  return std::string(text::trim(command));
}

std::optional<std::string> command_from_request(std::string_view request) {
  // The patterns are static, so they are compiled once, on first use. The lazy group stops at the
  // first closing fence, and dot-all lets it span several lines.
  static const Regex fenced("shell fenced block", "```(?:bash|sh|shell|powershell|pwsh|cmd|ps1|text)?\\n(.*?)```",
                            Regex::kCaseless | Regex::kDotAll);
  static const Regex inline_span("shell inline span", "`([^`]+)`");
  static const Regex phrase("shell run phrase", "(?:run|execute|command|shell)\\s*[: ]\\s*(.+)$",
                            Regex::kCaseless | Regex::kDotAll);
  // Order matters. On a fenced block the inline pattern would also match and take the "bash" tag
  // as part of the command; on "run `ls -la` now" the phrase pattern would take the trailing "now"
  // too.
  for (const Regex* pattern : {&fenced, &inline_span, &phrase}) {
    // The first pattern that matches decides, even if its text cleans down to "". Later patterns
    // are not tried then, and the caller reports a missing command.
    if (const auto match = pattern->search(request)) return clean_found_command(match->str(1));
  }
  return std::nullopt;
}

int timeout_from_payload(const Json& payload) {
  const auto it = payload.find("timeout_seconds");
  // Absent and null both give 0, so the shell cannot tell them from an explicit 0.
  if (it == payload.end() || it->is_null()) return 0;
  const auto bad = [] { return InvalidArgument("timeout_seconds must be a whole number of seconds."); };
  double value = 0;
  if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    const std::string textual(text::trim(it->get<std::string>()));
    try {
      std::size_t used = 0;
      value = static_cast<double>(std::stoll(textual, &used));
      // stoll stops at the first non-digit, so "30s" yields 30 with 2 of 3 characters used and is
      // refused here. Blank or oversized text makes stoll itself throw a logic_error, which ends
      // in the same message.
      if (used != textual.size()) throw bad();
    } catch (const std::logic_error&) {
      throw bad();
    }
  } else {
    throw bad();
  }
  // The range check must precede the cast, since converting a double that does not fit an int is
  // undefined behaviour.
  if (!std::isfinite(value) || value < 0 || value > std::numeric_limits<int>::max()) throw bad();
  return static_cast<int>(value);
}

}  // namespace

std::string shell_command_from_payload(const Json& payload) {
  if (payload.is_object()) {
    if (const auto it = payload.find("command"); it != payload.end() && it->is_string()) {
      const std::string_view command = text::trim(it->get_ref<const std::string&>());
      if (!command.empty()) return std::string(command);
    }
    if (const auto it = payload.find("request"); it != payload.end() && it->is_string()) {
      if (auto found = command_from_request(it->get_ref<const std::string&>()); found && !found->empty()) {
        return *found;
      }
    }
  }
  throw InvalidArgument(kNoCommand);
}

Json ShellExecutorSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  const std::string command = shell_command_from_payload(payload);
  const int timeout = timeout_from_payload(payload.is_object() ? payload : Json::object());
  const tools::GuardedShell shell(context.settings);

  if (context.dry_run) {
    const tools::ShellPreview preview = shell.preview(command, timeout);
    Json out = Json::object();
    out["status"] = "dry_run";
    out["summary"] = std::string("Previewed guarded command `") + preview.command + "` in `" + preview.cwd + "`.";
    out["command"] = preview.command;
    out[contracts::output_key::kStdout] = "";
    out[contracts::output_key::kStderr] = "";
    out["duration_ms"] = 0;
    out["evidence"] = Json::array(
        {"command:" + preview.command, "cwd:" + preview.cwd, "timeout:" + std::to_string(preview.timeout_seconds)});
    return out;
  }

  const tools::ShellRunRecord record = shell.run(command, timeout);
  const std::string code = std::to_string(record.exit_code);
  const std::string millis = std::to_string(record.duration_ms);
  Json out = Json::object();
  out["status"] = "completed";
  out["summary"] = std::string("Executed `") + record.command + "` with exit code " + code + " in " + millis + " ms.";
  out["command"] = record.command;
  out[contracts::output_key::kStdout] = record.stdout_text;
  out[contracts::output_key::kStderr] = record.stderr_text;
  out[contracts::output_key::kExitCode] = record.exit_code;
  out["duration_ms"] = record.duration_ms;
  out["stdout_truncated"] = record.stdout_truncated;
  out["stderr_truncated"] = record.stderr_truncated;
  out["sandboxed"] = record.sandboxed;
  if (!record.workspace_risks.empty()) out["workspace_risks"] = record.to_json()["workspace_risks"];
  out["evidence"] = Json::array({"command:" + record.command, "exit_code:" + code, "duration_ms:" + millis});
  return out;
}

std::shared_ptr<const skills::SkillExecutor> make_shell_executor_executor() {
  return std::make_shared<const ShellExecutorSkill>();
}

}  // namespace kelvane::skills::catalog
