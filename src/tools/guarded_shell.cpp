#include "tools/guarded_shell.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "common/errors.h"
#include "common/text.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

std::string join(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += argv[i];
  }
  return out;
}

std::string ticked(std::string_view word) {
  std::string out;
  out.reserve(word.size() + 2);
  out.append(1, '`').append(word).append(1, '`');
  return out;
}

// The executable name of a first word: its last path component (either
// separator), trimmed, lower-cased, with a final ".exe" removed.
std::string executable_name(std::string_view first) {
  const auto slash = first.find_last_of("/\\");
  if (slash != std::string_view::npos) first.remove_prefix(slash + 1);
  std::string name = text::to_lower(text::trim(first));
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// The option name of a word ("--output=x" gives "--output").
std::string_view option_name(std::string_view lower) { return lower.substr(0, lower.find('=')); }

// git takes any unambiguous prefix of a long option, so "--outp" is "--output".
bool git_option_prefix(std::string_view name, std::string_view option, std::size_t shortest) {
  return name.size() >= shortest && name.size() <= option.size() && option.substr(0, name.size()) == name;
}

// Options of allow-listed programs that would turn them into a way to run
// other programs or to write files anywhere. Returns the refusal, or empty.
std::string blocked_option(std::string_view executable, std::string_view lower, std::string_view word) {
  const std::string_view name = option_name(lower);
  if (executable == "rg" && (name == "--pre" || name == "--pre-glob")) {
    return "Argument " + ticked(word) + " is blocked: it lets rg run other programs.";
  }
  if (executable == "git") {
    if (git_option_prefix(name, "--output", 3)) {
      return "Argument " + ticked(word) + " is blocked: it lets git write files.";
    }
    // "--ex" and "--text" are prefixes of other options of their own.
    if (git_option_prefix(name, "--ext-diff", 5) || git_option_prefix(name, "--textconv", 7)) {
      return "Argument " + ticked(word) + " is blocked: it lets git run external diff programs.";
    }
  }
  return {};
}

bool has_path_marker(std::string_view word) {
  return std::any_of(PATH_MARKERS.begin(), PATH_MARKERS.end(),
                     [&](std::string_view marker) { return word.find(marker) != std::string_view::npos; });
}

// Decodes captured bytes as UTF-8 (undecodable bytes become U+FFFD) with
// CR LF and lone CR turned into LF.
std::string decode_output(const std::string& bytes) {
  const std::string decoded = text::repair_utf8(bytes, text::Repair::kReplace);
  std::string out;
  out.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r') {
      out += '\n';
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      out += decoded[i];
    }
  }
  return out;
}

Json argv_json(const std::vector<std::string>& argv) {
  Json list = Json::array();
  for (const auto& arg : argv) list.push_back(arg);
  return list;
}

}  // namespace

Json ShellPreview::to_json() const {
  Json j = Json::object();
  j["command"] = command;
  j["argv"] = argv_json(argv);
  j["cwd"] = cwd;
  j["timeout_seconds"] = timeout_seconds;
  return j;
}

Json ShellRunRecord::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["command"] = command;
  j["argv"] = argv_json(argv);
  j["cwd"] = cwd;
  j["timeout_seconds"] = timeout_seconds;
  j["duration_ms"] = duration_ms;
  j["exit_code"] = exit_code;
  j["stdout"] = stdout_text;
  j["stderr"] = stderr_text;
  return j;
}

GuardedShell::GuardedShell(contracts::OperatorSettings settings, const process::ProcessRunner& runner)
    : settings_(std::move(settings)), runner_(&runner) {
  std::error_code ec;
  fs::path root = fs::absolute(settings_.workspace_root, ec);
  if (ec) root = settings_.workspace_root;
  fs::path resolved = fs::weakly_canonical(root, ec);
  cwd_ = ec ? root.lexically_normal() : resolved;
}

std::vector<std::string> GuardedShell::_normalize_command(const ShellCommand& command) {
  std::vector<std::string> argv;
  if (const auto* list = std::get_if<std::vector<std::string>>(&command)) {
    for (const auto& entry : *list) {
      const std::string_view word = text::trim(entry);
      if (!word.empty()) argv.emplace_back(word);
    }
  } else {
    const std::string& line = std::get<std::string>(command);
    std::size_t pos = 0;
    const auto at_space = [&](std::size_t at, std::size_t* next) {
      std::size_t p = at;
      const char32_t cp = text::decode_next(line, p);
      if (next) *next = p;
      return text::is_space(cp);
    };
    while (pos < line.size()) {
      std::size_t next = 0;
      if (at_space(pos, &next)) {
        pos = next;
        continue;
      }
      const std::size_t start = pos;
      const char first = line[pos];
      if (first == '"' || first == '\'') {
        const std::size_t close = line.find(first, pos + 1);
        if (close == std::string::npos) {
          throw InvalidArgument("Shell command has an opening " + std::string(first == '"' ? "double" : "single") +
                                " quote without its closing quote.");
        }
        pos = close + 1;
      } else {
        while (pos < line.size() && !at_space(pos, &next)) pos = next;
      }
      argv.push_back(line.substr(start, pos - start));
    }
  }
  if (argv.empty()) throw InvalidArgument("No shell command was provided.");
  for (const auto& word : argv) {
    if (word.find('\0') != std::string::npos) throw InvalidArgument("Shell command holds a NUL byte.");
  }
  const std::size_t length = text::length(join(argv));
  if (length > MAX_COMMAND_CHARS) {
    throw InvalidArgument("Shell command is too long: " + std::to_string(length) + " characters, at most " +
                          std::to_string(MAX_COMMAND_CHARS) + ".");
  }
  return argv;
}

void GuardedShell::_validate(const std::vector<std::string>& argv) const {
  const std::string lowered = text::to_lower(join(argv));
  for (const auto token : DISALLOWED_TOKENS) {
    if (lowered.find(token) != std::string::npos) throw PermissionError("Shell metacharacters are blocked.");
  }
  for (const auto word : DISALLOWED_WORDS) {
    if (lowered.find(word) != std::string::npos) {
      throw PermissionError("Network-capable or package-manager commands are blocked.");
    }
  }
  const std::string executable = executable_name(argv.front());
  if (!contains(ALLOWED_EXECUTABLES, executable)) {
    throw PermissionError("Executable " + ticked(argv.front()) + " is not allowed.");
  }
  if (executable == "py" || executable == "python") {
    const bool version = argv.size() == 2 && (argv[1] == "-V" || argv[1] == "--version");
    const bool module = argv.size() >= 3 && argv[1] == "-m" && contains(ALLOWED_PYTHON_MODULES, argv[2]);
    if (!version && !module) {
      throw PermissionError("Python execution is limited to `--version` or `-m compileall|pytest|unittest`.");
    }
  }
  if (executable == "git") {
    if (argv.size() < 2) throw PermissionError("Git requires an explicit read-only subcommand.");
    const std::string subcommand = text::to_lower(argv[1]);
    if (!contains(ALLOWED_GIT_SUBCOMMANDS, subcommand)) {
      throw PermissionError("Git subcommand " + ticked(subcommand) + " is not allowed.");
    }
  }
  _validate_path_arguments(argv);
}

void GuardedShell::_validate_path_arguments(const std::vector<std::string>& argv) const {
  const std::string executable = executable_name(argv.front());
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    const std::string lower = text::to_lower(word);
    if (const std::string refusal = blocked_option(executable, lower, word); !refusal.empty()) {
      throw PermissionError(refusal);
    }
    // The value after "=" names a path as much as a word does
    // ("--ignore-file=/etc/x" reads that file).
    if (const std::size_t eq = word.find('='); eq != std::string::npos) {
      check_path_word(std::string_view(word).substr(eq + 1), word);
    }
    if (lower.starts_with("-")) continue;
    if (std::any_of(REMOTE_MARKERS.begin(), REMOTE_MARKERS.end(),
                    [&](std::string_view marker) { return lower.find(marker) != std::string::npos; })) {
      throw PermissionError("Remote targets are blocked.");
    }
    check_path_word(word, word);
  }
}

void GuardedShell::check_path_word(std::string_view candidate, const std::string& word) const {
  const std::string escape = "Path argument escapes the workspace: " + word;
  // A home-folder word means a place outside the workspace to whoever reads it.
  if (candidate.starts_with("~")) throw PermissionError(escape);
  // ".." and a link named without any marker still lead somewhere else.
  std::error_code ec;
  const bool names_link = !candidate.empty() && fs::is_symlink(cwd_ / candidate, ec);
  if (!has_path_marker(candidate) && candidate != ".." && !names_link) return;
  if (!inside_workspace(candidate)) throw PermissionError(escape);
}

bool GuardedShell::inside_workspace(const fs::path& path) const {
  const fs::path joined = path.is_absolute() ? path : cwd_ / path;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec) resolved = joined.lexically_normal();
  auto root_it = cwd_.begin();
  auto it = resolved.begin();
  for (; root_it != cwd_.end(); ++root_it, ++it) {
    // A trailing empty component ("root/") matches the end of the other path.
    if (root_it->empty()) continue;
    if (it == resolved.end() || *it != *root_it) return false;
  }
  return true;
}

std::string GuardedShell::_trim(std::string_view text) const {
  const std::string_view stripped = text::trim(text);
  const auto limit = static_cast<std::size_t>(std::max(settings_.shell_max_output_chars, 0));
  if (text::length(stripped) <= limit) return std::string(stripped);
  std::string kept(text::trim_right(text::cut(stripped, limit)));
  kept += "\n...[truncated]";
  return kept;
}

int GuardedShell::choose_timeout(int timeout_seconds) const {
  if (timeout_seconds < 0) throw InvalidArgument("Shell time limit must be a positive number of seconds.");
  return timeout_seconds == 0 ? settings_.shell_timeout_seconds : timeout_seconds;
}

ShellPreview GuardedShell::preview(const ShellCommand& command, int timeout_seconds) const {
  ShellPreview preview;
  preview.argv = _normalize_command(command);
  _validate(preview.argv);
  preview.timeout_seconds = choose_timeout(timeout_seconds);
  preview.command = join(preview.argv);
  preview.cwd = cwd_.string();
  return preview;
}

ShellRunRecord GuardedShell::run(const ShellCommand& command, int timeout_seconds) const {
  ShellPreview checked = preview(command, timeout_seconds);
  process::ProcessOptions options;
  options.argv = checked.argv;
  options.working_directory = cwd_;
  options.timeout = std::chrono::seconds(checked.timeout_seconds);

  const auto started = std::chrono::steady_clock::now();
  process::ProcessResult result = runner_->run(options);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (result.timed_out) {
    throw TimeoutError("Command timed out after " + std::to_string(checked.timeout_seconds) +
                       "s: " + checked.command);
  }

  ShellRunRecord record;
  record.command = std::move(checked.command);
  record.argv = std::move(checked.argv);
  record.cwd = std::move(checked.cwd);
  record.timeout_seconds = checked.timeout_seconds;
  record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  record.exit_code = result.exit_code;
  record.stdout_text = _trim(decode_output(result.stdout_data));
  record.stderr_text = _trim(decode_output(result.stderr_data));
  return record;
}

}  // namespace kelvane::tools
