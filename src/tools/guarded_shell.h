// The guarded shell: a narrow allow-list of local commands (test runners, a
// byte-compiler check, ripgrep searches, read-mostly git queries) started
// inside the workspace. A command is split into an argument vector, checked
// against fixed tables and started directly; no command interpreter is ever
// involved. `python3` and `python3.N` count as the allowed `python`, with the
// same module rules, and `python` is started as `python3` on systems whose
// search path has only the latter.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "contracts/operator_settings.h"
#include "tools/command_sandbox.h"

namespace kelvane::tools {

inline constexpr std::array<std::string_view, 8> DISALLOWED_TOKENS = {";", "<", ">", "|", "&&", "2>", ">>", "||"};
inline constexpr std::array<std::string_view, 10> DISALLOWED_WORDS = {
    "ftp", "npm", "pip", "scp", "ssh", "curl", "pnpm", "wget", "yarn", "invoke-webrequest"};
inline constexpr std::array<std::string_view, 5> ALLOWED_EXECUTABLES = {"py", "rg", "git", "pytest", "python"};
inline constexpr std::array<std::string_view, 6> ALLOWED_GIT_SUBCOMMANDS = {"log",    "diff",   "show",
                                                                            "branch", "status", "rev-parse"};
inline constexpr std::array<std::string_view, 3> ALLOWED_PYTHON_MODULES = {"pytest", "unittest", "compileall"};
inline constexpr std::array<std::string_view, 9> PATH_MARKERS = {"\\",    "/",     ".py",  ".txt", ".md",
                                                                 ".json", ".toml", ".yml", ".yaml"};
inline constexpr std::array<std::string_view, 3> REMOTE_MARKERS = {"http://", "https://", "ssh://"};

// Longest command accepted, in characters of the joined vector (the
// Windows command-line limit, and far below what exec accepts on POSIX).
inline constexpr std::size_t MAX_COMMAND_CHARS = 32767;

// A command as text (split by the shell's quote rules) or as a ready vector.
using ShellCommand = std::variant<std::string, std::vector<std::string>>;

// What a command would do, without doing it.
struct ShellPreview {
  std::string command;            // the vector joined by single blanks
  std::vector<std::string> argv;  // what the child would receive
  std::string cwd;                // the workspace root
  int timeout_seconds = 0;        // the limit that applies

  Json to_json() const;
};

// The result of a command that ran to its end.
struct ShellRunRecord {
  std::string status = "completed";  // whatever the exit code
  std::string command;
  std::vector<std::string> argv;
  std::string cwd;
  int timeout_seconds = 0;
  long long duration_ms = 0;  // wall-clock, start to end of the wait, truncated
  int exit_code = 0;
  std::string stdout_text;        // decoded, LF line breaks, trimmed (key "stdout")
  std::string stderr_text;        // key "stderr"
  bool stdout_truncated = false;  // more than shell_capture_max_bytes arrived; the rest was dropped
  bool stderr_truncated = false;
  bool sandboxed = false;  // the command ran inside the OS sandbox
  // One line per entry the command created or changed that later tools run
  // (.git, .envrc, .vscode, .idea at any depth); key "workspace_risks",
  // present when not empty.
  std::vector<std::string> workspace_risks;

  Json to_json() const;
};

// Bound to one workspace; holds only its settings, working folder and sandbox,
// so one object may serve several threads at once. Each run blocks its caller
// until the child ends or its limit passes.
//
// Beyond the fixed tables: a first word with a path must be the very file the
// search path gives for its name (a workspace file only inside the sandbox);
// git runs without hooks, fsmonitor, pager, external diff and text
// conversion, and `git branch` only lists; options that carry a path in the
// same word have it checked, as has every word naming an existing path; rg
// --follow, compileall -i and git --no-index are refused; no path argument
// reaches the workspace's state folder; a workspace that is "/" or holds
// the home folder is refused unless allow_home_workspace is set.
class GuardedShell {
 public:
  // `runner` starts the processes (a fake in tests); it must outlive the shell.
  // Throws InvalidArgument when the shell_sandbox setting is unknown.
  explicit GuardedShell(contracts::OperatorSettings settings,
                        const process::ProcessRunner& runner = process::system_process_runner());

  // Checks `command` as run would and reports what would start; starts nothing.
  // `timeout_seconds` 0 means the shell_timeout_seconds setting.
  // Throws InvalidArgument (empty, unclosed quote, too long, NUL byte, negative
  // limit) or PermissionError (a refusal).
  ShellPreview preview(const ShellCommand& command, int timeout_seconds = 0) const;

  // Checks, starts and waits for `command` in the workspace root. A non-zero
  // exit code is reported, not thrown. Throws what preview throws,
  // TimeoutError "Command timed out after {N}s: {command}" (the child and its
  // process group killed, its output dropped), PermissionError when the
  // sandbox is required but unavailable, and Error when the program cannot be
  // started.
  ShellRunRecord run(const ShellCommand& command, int timeout_seconds = 0) const;

  // The argument vector of `command`. Throws InvalidArgument.
  static std::vector<std::string> _normalize_command(const ShellCommand& command);
  // Throws PermissionError with the first failing check's message.
  void _validate(const std::vector<std::string>& argv) const;
  // The path checks of _validate, for every word after the first.
  void _validate_path_arguments(const std::vector<std::string>& argv) const;
  // `text` stripped of white space, cut to shell_max_output_chars characters
  // with a final "...[truncated]" line when longer.
  std::string _trim(std::string_view text) const;

  // The vector the child is started with (before sandboxing): argv[0]
  // replaced by the program file, git's protective options added, rg kept out
  // of the state folder when unsandboxed. Throws PermissionError (first-word
  // rule) and Error when the program is not on the search path.
  std::vector<std::string> _launch_vector(const std::vector<std::string>& argv) const;

  const std::filesystem::path& cwd() const { return cwd_; }
  const CommandSandbox& sandbox() const { return sandbox_; }

 private:
  int choose_timeout(int timeout_seconds) const;
  // Throws PermissionError when the workspace is "/" or holds the home
  // folder, unless allow_home_workspace is set.
  void refuse_home_workspace() const;
  // A line naming the sandbox limit an exit shows, or empty.
  std::string limit_note(int exit_code, const std::string& stderr_text) const;
  bool inside_workspace(const std::filesystem::path& path) const;
  bool inside_state(const std::filesystem::path& path) const;
  // The file to start for the first word, or nothing when the name is not on
  // the search path. Throws PermissionError for a first word the rule refuses.
  std::optional<std::filesystem::path> program_for(const std::string& first) const;
  void check_path_word(const std::string& written, const std::string& candidate) const;

  contracts::OperatorSettings settings_;
  std::filesystem::path cwd_;         // workspace root, absolute, links resolved
  std::filesystem::path state_root_;  // the workspace's state folder, resolved
  const process::ProcessRunner* runner_;
  CommandSandbox sandbox_;
};

}  // namespace kelvane::tools
