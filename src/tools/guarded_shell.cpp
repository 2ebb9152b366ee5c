/*
 * Turns a command, given as one line or as a list of words, into a checked argument vector, runs
 * it in the workspace and reports the outcome as a record. Preview does the splitting and refusing
 * without starting anything; run goes through preview first, so both apply the same rules. Every
 * refusal is an exception, thrown before the process starts. The path checks compare fully
 * resolved paths against the workspace and state folders fixed at construction, and some rules
 * tighten when the sandbox is inactive. Around the process, run takes two snapshots of marked
 * workspace entries and reports what appeared or changed between them.
 */
#include "tools/guarded_shell.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <system_error>

#include "common/errors.h"
#include "common/paths.h"
#include "common/regex.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"

namespace kelvane::tools {

namespace fs = std::filesystem;

namespace {

// Exact, case-sensitive lookup; a caller that wants to ignore case lower-cases the value first, as
// the executable and git subcommand checks do.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// Joins with single spaces and no quoting, so a word that itself holds a space can't be told apart
// afterwards. The result serves for scanning, measuring and showing a command; the process is
// started from the vector.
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

// python3 and python3.N are the same allowed program as python.
std::string allowed_name(std::string executable) {
  if (executable == "python3") return "python";
  // "python3." is 8 characters long, and the size test is needed because all_of holds for an empty
  // range: without it a bare "python3." would count as python. "python3.12" passes, while
  // "python3.12.1" fails on its second dot and keeps its own name.
  if (executable.starts_with("python3.") && executable.size() > 8 &&
      std::all_of(executable.begin() + 8, executable.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "python";
  }
  return executable;
}

// The option name of a word ("--output=x" gives "--output").
std::string_view option_name(std::string_view lower) { return lower.substr(0, lower.find('=')); }

// git takes any unambiguous prefix of a long option, so "--outp" is "--output".
bool git_option_prefix(std::string_view name, std::string_view option, std::size_t shortest) {
  // `shortest` is the length from which a prefix counts as this option. With "--output" and 3,
  // "--o" and "--outp" match; "--outputs" is longer than the option and does not.
  return name.size() >= shortest && name.size() <= option.size() && option.substr(0, name.size()) == name;
}

// Options of allow-listed programs that would turn them into a way to run
// other programs, write files anywhere or read outside the workspace.
// Returns the refusal, or empty.
std::string blocked_option(std::string_view executable, std::string_view lower, std::string_view word) {
  // A view into `lower`, so it must not outlive that string. Long options are compared by this
  // name, which makes "--pre" and "--pre=x" meet the same test.
  const std::string_view name = option_name(lower);
  if (executable == "rg") {
    if (name == "--pre" || name == "--pre-glob") {
      return "Argument " + ticked(word) + " is blocked: it lets rg run other programs.";
    }
    // -L may sit in a cluster of short flags ("-iL"); a flag that takes a
    // value ends the cluster ("-eLinux" searches for "Linux").
    bool follows = name == "--follow";
    // Reads `word` and not `lower`, since -L and -l are different flags. "-iL" passes over i and
    // stops at L with follows set; "-eLinux" stops at e, so its L is never looked at. L is tested
    // before the stop list for the same reason: it must be noted before the loop ends.
    if (!lower.starts_with("--") && word.size() > 1 && word[0] == '-') {
      for (const char c : word.substr(1)) {
        if (c == 'L') follows = true;
        if (follows || std::string_view("ABCEMTdefgjmrt").find(c) != std::string_view::npos) break;
      }
    }
    if (follows) return "Argument " + ticked(word) + " is blocked: rg may not follow links out of the workspace.";
  }
  if (executable == "git") {
    if (git_option_prefix(name, "--output", 3)) {
      return "Argument " + ticked(word) + " is blocked: it lets git write files.";
    }
    // "--ex" and "--text" are prefixes of other options of their own.
    if (git_option_prefix(name, "--no-index", 6)) {
      return "Argument " + ticked(word) + " is blocked: git may only compare what the repository holds.";
    }
    // The minimum lengths draw the line between options: "--ext" has 5 characters and is refused,
    // "--text" has 6 and stays below the 7 of "--textc", so git's ordinary --text option still
    // works.
    if (git_option_prefix(name, "--ext-diff", 5) || git_option_prefix(name, "--textconv", 7)) {
      return "Argument " + ticked(word) + " is blocked: it lets git run external diff programs.";
    }
  }
  return {};
}

// `git branch` may only list: no option that deletes, renames, copies,
// describes or re-points a branch, and no branch name outside list mode
// (where a name would create a branch). Returns the refusal, or empty.
std::string git_branch_refusal(const std::vector<std::string>& argv) {
  static constexpr std::array<std::string_view, 8> kChanging = {
      "--delete",          "--move",         "--copy",           "--edit-description",
      "--set-upstream-to", "--set-upstream", "--unset-upstream", "--track"};
  static constexpr std::array<std::string_view, 5> kFilters = {"--contains", "--no-contains", "--merged", "--no-merged",
                                                               "--points-at"};
  bool list_mode = false;
  std::string name_word;
  // Starts after "git" and "branch". The loop refuses changing options at once but only remembers
  // a branch name, because whether a name is harmful depends on list mode, which a later word may
  // still switch on.
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    const std::string lower = text::to_lower(word);
    if (lower == "--") {
      // After "--" git reads no more options, so the next word is a name whatever it starts with,
      // and nothing behind it can turn list mode on.
      if (i + 1 < argv.size() && name_word.empty()) name_word = argv[i + 1];
      break;
    }
    if (lower.starts_with("--")) {
      const std::string_view name = option_name(lower);
      for (const auto option : kChanging) {
        // Three characters mean "--" plus one letter, so "--d" is already refused as "--delete".
        // An ambiguous prefix such as "--m" is refused too, although it could also begin
        // "--merged".
        if (git_option_prefix(name, option, 3)) {
          return "Argument " + ticked(word) + " is blocked: git branch may only list branches.";
        }
      }
      // Four characters are needed here: "--li" counts as "--list", "--l" does not.
      if (git_option_prefix(name, "--list", 4)) list_mode = true;
      bool takes_value = name == "--sort" || name == "--format";
      for (const auto filter : kFilters) {
        // The filters imply listing in git, so they set both flags. --sort and --format take a
        // value but leave list mode as it was, so a name beside them is still refused.
        if (name == filter) list_mode = takes_value = true;
      }
      // A value in the next word ("--contains main"), unless given with "=".
      if (takes_value && lower.find('=') == std::string::npos && i + 1 < argv.size() && !argv[i + 1].starts_with("-")) {
        // Steps over the value so that it isn't taken for a branch name: in "--contains main",
        // "main" belongs to the filter. A following word that starts with "-" is not skipped and
        // gets checked as an option of its own.
        ++i;
      }
      continue;
    }
    if (lower.starts_with("-") && lower.size() > 1) {
      // Short flags may be clustered and their case matters, hence `word` and not `lower`. "-vv"
      // passes, "-vD" is refused at D, and "-l" anywhere in the cluster turns on list mode.
      for (const char c : word.substr(1)) {
        if (std::string_view("dDmMcCut").find(c) != std::string_view::npos) {
          return "Argument " + ticked(word) + " is blocked: git branch may only list branches.";
        }
        if (c == 'l') list_mode = true;
      }
      continue;
    }
    if (name_word.empty()) name_word = word;
  }
  // Decided after all words are read, so "git branch topic --list" is accepted while "git branch
  // topic" is refused.
  if (!name_word.empty() && !list_mode) {
    return "Argument " + ticked(name_word) + " is blocked: it would create a branch (git branch may only list).";
  }
  return {};
}

// compileall's -i names a list file whose lines name further paths, out of
// reach of the path checks. A flag that takes a value ends a cluster.
std::string compileall_refusal(const std::vector<std::string>& argv) {
  // Words 0 to 2 are the interpreter, -m and compileall. In the rest, "-qi" is refused because q
  // takes no value and i is reached; in "-di" the d takes the remainder as its value, so the i
  // there is no flag.
  for (std::size_t i = 3; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "--") break;
    if (word.starts_with("--") || !word.starts_with("-")) continue;
    for (const char c : word.substr(1)) {
      if (c == 'i') {
        return "Argument " + ticked(word) + " is blocked: compileall may not read its file list from a file.";
      }
      if (std::string_view("dejoprsx").find(c) != std::string_view::npos) break;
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
  // Repair comes first, so the newline pass works on valid UTF-8, where a '\r' byte can't be part
  // of a longer character. "a\r\nb\rc" becomes "a\nb\nc".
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

// A virtual environment's interpreter: <env>/bin/python[3[.N]] (Scripts
// on Windows) where <env> holds pyvenv.cfg.
bool is_venv_interpreter(const fs::path& path) {
  // Compiled on the first call and kept. It accepts "python", "python3", "python3.11" and the same
  // with ".exe", in any case; "python2" and "python3.11.4" do not match.
  static const Regex name("venv interpreter name", "^python(?:3(?:\\.\\d+)?)?(?:\\.exe)?$", Regex::kCaseless);
  const std::string bin = path.parent_path().filename().string();
  const std::string file = path.filename().string();
  std::error_code ec;
  // The name is ASCII, so bytes that are not UTF-8 never spell it (and the
  // engine refuses them).
  return text::is_valid_utf8(file) && name.search(file).has_value() && (bin == "bin" || bin == "Scripts") &&
         fs::is_regular_file(path.parent_path().parent_path() / "pyvenv.cfg", ec);
}

Json argv_json(const std::vector<std::string>& argv) {
  Json list = Json::array();
  for (const auto& arg : argv) list.push_back(arg);
  return list;
}

// The entries that make later tools run workspace code: git's folder (or
// pointer file), direnv's .envrc, and the editors' settings folders, at any
// depth, with a mark of their state (for a folder: its newest entry among
// the few levels a tool reads).
using WorkspaceMarks = std::map<std::string, std::string>;

constexpr std::string_view kRunMarks[] = {".git", ".envrc", ".vscode", ".idea"};

// Builds a string that is meant to be compared for equality, not parsed: the file type, then ":"
// and the modification time, "/" and the size for regular files, and for a folder a "|name" part
// with the same stamps for each child. The type comes from the entry itself, not from a link's
// target, so replacing a folder by a link to it changes the mark.
std::string entry_mark(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto status = entry.symlink_status(ec);
  std::string mark = std::to_string(static_cast<int>(status.type()));
  const auto stamp = [&](const fs::path& path) {
    const auto time = fs::last_write_time(path, ec);
    // A time that can't be read becomes 0, so an unreadable entry still gets a mark and the walk
    // goes on.
    mark += ":" + std::to_string(ec ? 0 : time.time_since_epoch().count());
    if (fs::is_regular_file(fs::symlink_status(path, ec))) mark += "/" + std::to_string(fs::file_size(path, ec));
  };
  stamp(entry.path());
  if (status.type() == fs::file_type::directory) {
    // git reads its settings, hooks and pointers near the top; the object
    // store is left out (it changes with every ordinary commit).
    std::vector<fs::path> folders = {entry.path()};
    for (const char* sub : {"hooks", "info", "worktrees"}) folders.push_back(entry.path() / sub);
    // Each folder is read one level deep. One that doesn't exist sets `ec` and gives an empty
    // iteration, so editor folders without "hooks" or "info" need no special case.
    for (const auto& folder : folders) {
      for (const auto& child : fs::directory_iterator(folder, ec)) {
        // The index is left out along with the object store, since git rewrites it during everyday
        // work and each rewrite would be reported as a risk.
        if (child.path().filename() == "objects" || child.path().filename() == "index") continue;
        mark += "|" + child.path().filename().string();
        stamp(child.path());
      }
    }
  }
  return mark;
}

// Walks the tree under `root` and keys each marked entry by its path relative to it. The parent
// folder of the state root is not entered, and neither are links, so the walk stays in the
// workspace's own tree. An error that stops the iterator ends the walk with the marks found so
// far; folders without read permission are passed over.
WorkspaceMarks workspace_marks(const fs::path& root, const fs::path& state_root) {
  WorkspaceMarks marks;
  std::error_code ec;
  const fs::path artifacts = state_root.parent_path();
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (std::find(std::begin(kRunMarks), std::end(kRunMarks), name) != std::end(kRunMarks)) {
      marks[path.lexically_relative(root).generic_string()] = entry_mark(*it);
      // Has to happen before the next increment, which is when the iterator would descend. The
      // folder's contents are already covered by its mark.
      if (it->is_directory(ec)) it.disable_recursion_pending();
    } else if (path == artifacts || it->is_symlink(ec)) {
      it.disable_recursion_pending();
    }
  }
  return marks;
}

// Goes through `after` in key order, so the messages come out sorted by path. An entry that
// existed before and is gone now yields no message.
std::vector<std::string> changed_marks(const WorkspaceMarks& before, const WorkspaceMarks& after) {
  std::vector<std::string> risks;
  for (const auto& [path, mark] : after) {
    const auto it = before.find(path);
    if (it == before.end()) {
      risks.push_back("Workspace code created " + path + "; it will run for tools you start later.");
    } else if (it->second != mark) {
      risks.push_back("Workspace code changed " + path + "; it will run for tools you start later.");
    }
  }
  return risks;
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
  j[contracts::output_key::kExitCode] = exit_code;
  j[contracts::output_key::kStdout] = stdout_text;
  j[contracts::output_key::kStderr] = stderr_text;
  j["stdout_truncated"] = stdout_truncated;
  j["stderr_truncated"] = stderr_truncated;
  j["sandboxed"] = sandboxed;
  // The key is absent when there are no risks, so a reader must treat a missing "workspace_risks"
  // as an empty list.
  if (!workspace_risks.empty()) {
    Json risks = Json::array();
    for (const auto& risk : workspace_risks) risks.push_back(risk);
    j["workspace_risks"] = std::move(risks);
  }
  return j;
}

// The runner is kept as a pointer, so it must outlive this object. sandbox_ is built from the
// settings_ member, since the parameter has been moved from by then; this needs settings_ to be
// declared before sandbox_.
GuardedShell::GuardedShell(contracts::OperatorSettings settings, const process::ProcessRunner& runner)
    : settings_(std::move(settings)), runner_(&runner), sandbox_(settings_) {
  // Both folders are resolved once here because the later checks resolve their candidates too;
  // comparing a resolved path with an unresolved root would misjudge a workspace reached through a
  // link.
  cwd_ = resolved_path(settings_.workspace_root);
  state_root_ = resolved_path(settings_.state_root());
}

// Brings both command forms to one non-empty vector. List entries are trimmed and blank ones
// dropped, while spaces inside an entry stay, so {" git ", "", "status"} gives "git" and "status".
// A line is split at white space, with quoted stretches kept whole.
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
    // Decodes the whole character at `at` and reports where the next one starts, so the splitter
    // recognises non-ASCII spaces and never cuts inside a multi-byte character.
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
      // A quote counts only where a word begins, and the word ends right at its closing quote. The
      // marks stay part of the word, because the slice runs from `start` to just past the closing
      // one.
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
  // Program arguments are C strings and would end at a NUL, so the program would receive a shorter
  // word than the one the checks had seen.
  for (const auto& word : argv) {
    if (word.find('\0') != std::string::npos) throw InvalidArgument("Shell command holds a NUL byte.");
  }
  // Measured in characters over the joined text, so the single spaces between words count toward
  // the limit.
  const std::size_t length = text::length(join(argv));
  if (length > MAX_COMMAND_CHARS) {
    throw InvalidArgument("Shell command is too long: " + std::to_string(length) + " characters, at most " +
                          std::to_string(MAX_COMMAND_CHARS) + ".");
  }
  return argv;
}

void GuardedShell::_validate(const std::vector<std::string>& argv) const {
  // The scans run over the whole joined text, lower-cased, and match substrings. A blocked token
  // is therefore found inside any argument, even a search pattern, and also when it spans the
  // space between two words.
  const std::string lowered = text::to_lower(join(argv));
  for (const auto token : DISALLOWED_TOKENS) {
    if (lowered.find(token) != std::string::npos) throw PermissionError("Shell metacharacters are blocked.");
  }
  for (const auto word : DISALLOWED_WORDS) {
    if (lowered.find(word) != std::string::npos) {
      throw PermissionError("Network-capable or package-manager commands are blocked.");
    }
  }
  const std::string executable = allowed_name(executable_name(argv.front()));
  if (!contains(ALLOWED_EXECUTABLES, executable)) {
    throw PermissionError("Executable " + ticked(argv.front()) + " is not allowed.");
  }
  if (executable == "py" || executable == "python") {
    // The version form must be exactly two words, and -m must come directly after the interpreter.
    // "python -m pytest -q" passes if the module is listed; "python -B -m pytest" is refused
    // because argv[1] is not -m.
    const bool version = argv.size() == 2 && (argv[1] == "-V" || argv[1] == "--version");
    const bool module = argv.size() >= 3 && argv[1] == "-m" && contains(ALLOWED_PYTHON_MODULES, argv[2]);
    if (!version && !module) {
      throw PermissionError("Python execution is limited to `--version` or `-m compileall|pytest|unittest`.");
    }
  }
  if (executable == "git") {
    // The subcommand has to be the second word. git_branch_refusal and _launch_vector read argv[1]
    // on that understanding, and a global option in that place is looked up as a subcommand like
    // any other word.
    if (argv.size() < 2) throw PermissionError("Git requires an explicit read-only subcommand.");
    const std::string subcommand = text::to_lower(argv[1]);
    if (!contains(ALLOWED_GIT_SUBCOMMANDS, subcommand)) {
      throw PermissionError("Git subcommand " + ticked(subcommand) + " is not allowed.");
    }
    if (subcommand == "branch") {
      if (const std::string refusal = git_branch_refusal(argv); !refusal.empty()) throw PermissionError(refusal);
    }
  }
  if ((executable == "py" || executable == "python") && argv.size() >= 3 && argv[2] == "compileall") {
    if (const std::string refusal = compileall_refusal(argv); !refusal.empty()) throw PermissionError(refusal);
  }
  // Called for its exceptions; the returned path is dropped. A program that simply isn't installed
  // gives no exception here, so preview can succeed where run later fails in _launch_vector.
  program_for(argv.front());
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
    // What an option carries in the same word is a path like any other:
    // "--basetemp=X", "-fX", and the "key=X" of "-o key=X" or "--override-ini=key=X".
    std::string carried;
    // Works out what the word carries besides an option name. "--basetemp=X" and "-fX" both carry
    // "X"; a bare "-o" carries nothing, and its value is checked when the loop reaches the next
    // word. A word that is no option is checked whole and then carries itself.
    if (lower.starts_with("-")) {
      if (const auto eq = word.find('='); eq != std::string::npos) {
        carried = word.substr(eq + 1);
      } else if (!lower.starts_with("--") && word.size() > 2) {
        carried = word.substr(2);
      }
    } else {
      check_path_word(word, word);
      carried = word;
    }
    if (lower.starts_with("-") && !carried.empty()) check_path_word(word, carried);
    // Each further "=" may introduce another path. "--override-ini=key=X" carries "key=X", which
    // has been checked as it stands, and this loop then checks "X".
    for (auto eq = carried.find('='); eq != std::string::npos; eq = carried.find('=', eq + 1)) {
      check_path_word(word, carried.substr(eq + 1));
    }
  }
}

// `candidate` is the part being judged and `written` the word as the user gave it, which is used
// in the path messages so that they name something the user can recognise.
void GuardedShell::check_path_word(const std::string& written, const std::string& candidate) const {
  if (candidate.empty()) return;
  const std::string lower = text::to_lower(candidate);
  if (std::any_of(REMOTE_MARKERS.begin(), REMOTE_MARKERS.end(),
                  [&](std::string_view marker) { return lower.find(marker) != std::string::npos; })) {
    throw PermissionError("Remote targets are blocked.");
  }
  const std::string escape = "Path argument escapes the workspace: " + written;
  // A home-folder word means a place outside the workspace to whoever reads it.
  if (candidate.starts_with("~")) throw PermissionError(escape);
  // ".." and a link named without any marker still lead somewhere else.
  // ".." and a link or an existing file named without any marker still
  // lead somewhere.
  std::error_code ec;
  const fs::path named = fs::path(candidate).is_absolute() ? fs::path(candidate) : cwd_ / candidate;
  // Looks at the entry itself without following it, so a link whose target is missing still counts
  // as a path and goes on to the workspace check.
  const bool names_path = fs::exists(fs::symlink_status(named, ec));
  if (!has_path_marker(candidate) && candidate != ".." && !names_path) return;
  if (!inside_workspace(candidate)) throw PermissionError(escape);
  // Unsandboxed, a folder that holds the state folder (other than the
  // workspace root, which searches exclude it from) would show it too.
  const fs::path resolved = resolved_path(named);
  // The second half looks the other way round: does the named folder contain the state folder?
  // With the state folder at build/state under the workspace, "build" is refused when unsandboxed,
  // but "." resolves to the workspace root and passes.
  if (inside_state(candidate) || (!sandbox_.active() && resolved != cwd_ && path_within(state_root_, resolved))) {
    throw PermissionError("Path argument reaches the workspace's protected state folder: " + written);
  }
}

// Relative paths start from cwd_, not from this process's own current folder, and links are
// resolved before comparing, so a link in the workspace that points elsewhere counts as outside.
bool GuardedShell::inside_workspace(const fs::path& path) const {
  return path_within(resolved_path(path.is_absolute() ? path : cwd_ / path), cwd_);
}

bool GuardedShell::inside_state(const fs::path& path) const {
  return path_within(resolved_path(path.is_absolute() ? path : cwd_ / path), state_root_);
}

// Finds the file to start for a first word. A bare name gives the search-path result, or nothing
// when there is none, so the caller must test it. A word with a separator gives a path or an
// exception, never an empty result.
std::optional<fs::path> GuardedShell::program_for(const std::string& first) const {
  const std::string name = executable_name(first);
  std::optional<fs::path> found = process::find_program(name);
  // Systems that ship only python3 still run the allowed `python` commands.
  if (!found && name == "python") found = process::find_program("python3");
  if (first.find_first_of("/\\") == std::string::npos) {
    // A search-path entry inside the workspace holds the user's code.
    if (found && !sandbox_.active() && path_within(resolved_path(*found), cwd_)) {
      throw PermissionError("Executable " + ticked(first) + " resolves to " + found->string() +
                            " inside the workspace; workspace programs run only inside the OS sandbox.");
    }
    return found;
  }
  const fs::path given = fs::path(first).is_absolute() ? fs::path(first) : cwd_ / first;
  // Tests the path both as written and resolved: a link in the workspace to an outside program and
  // an outside link to a workspace program both count as lying inside.
  const bool in_workspace = path_within(given.lexically_normal(), cwd_) || path_within(resolved_path(given), cwd_);
  if (in_workspace && !sandbox_.active()) {
    throw PermissionError("Executable " + ticked(first) +
                          " lies inside the workspace; workspace programs run only inside the OS sandbox.");
  }
  // Returned unresolved on purpose. A virtual environment's python is often a link to the base
  // interpreter, and Python finds pyvenv.cfg from the path it was started by; the resolved path
  // would lose the environment.
  if (in_workspace && is_venv_interpreter(given.lexically_normal())) return given.lexically_normal();
  std::error_code ec;
  // Any other path must be the same file as the one the search path gives for that name. A missing
  // file makes equivalent fail, sets `ec` and leads to the refusal below.
  if (found && fs::equivalent(given, *found, ec) && !ec) return resolved_path(*found);
  throw PermissionError("Executable " + ticked(first) + " is not the " + ticked(name) + " found on the search path.");
}

// Expects a vector that _validate has accepted; for git it reads argv[1] without checking the
// size. The first word is replaced by the full path found, so the program name isn't searched for
// again by name.
std::vector<std::string> GuardedShell::_launch_vector(const std::vector<std::string>& argv) const {
  const std::optional<fs::path> program = program_for(argv.front());
  if (!program) throw Error("Cannot start `" + argv.front() + "`: No such file or directory");
  std::vector<std::string> launch = {program->string()};
  const std::string executable = executable_name(argv.front());
  std::size_t rest = 1;
  if (executable == "git") {
    // Repository settings must not start programs: no fsmonitor, hooks,
    // pager, external diff or text-conversion driver.
    const std::string subcommand = text::to_lower(argv[1]);
    // These are git's global options and must stand before the subcommand. "git diff HEAD" becomes
    // the program path, both -c pairs, --no-pager, "diff", --no-ext-diff, --no-textconv and then
    // "HEAD".
    launch.insert(launch.end(),
                  {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "--no-pager", argv[1]});
    // Added just for the subcommands that produce diffs here. They go ahead of the user's words,
    // so a "--" among those can't turn them into paths, and options that would switch the drivers
    // back on have been refused by blocked_option.
    if (subcommand == "diff" || subcommand == "log" || subcommand == "show") {
      launch.insert(launch.end(), {"--no-ext-diff", "--no-textconv"});
    }
    rest = 2;
  } else if (executable == "rg" && !sandbox_.active() && path_within(state_root_, cwd_)) {
    // Unsandboxed, the state folder is only kept out of searches by this
    // exclusion (a directory excluded first cannot be brought back by a
    // later glob); naming it as a path is refused by the path checks.
    launch.push_back("--glob=!/" + state_root_.lexically_relative(cwd_).generic_string());
  }
  launch.insert(launch.end(), argv.begin() + static_cast<std::ptrdiff_t>(rest), argv.end());
  return launch;
}

// Shortens by characters, not bytes, and treats a negative limit as 0. The marker comes on top of
// the limit: with a limit of 10 the result can have 10 characters plus the 15 of the marker and
// its newline.
std::string GuardedShell::_trim(std::string_view text) const {
  const std::string_view stripped = text::trim(text);
  const auto limit = static_cast<std::size_t>(std::max(settings_.shell_max_output_chars, 0));
  if (text::length(stripped) <= limit) return std::string(stripped);
  std::string kept(text::trim_right(text::cut(stripped, limit)));
  kept += "\n...[truncated]";
  return kept;
}

// Names the sandbox limit that probably ended the command, or returns empty when the sandbox is
// inactive or nothing fits. It judges by the exit code and by known error texts, and the texts
// count only with a non-zero exit code, so a successful command that merely prints such words gets
// no note.
std::string GuardedShell::limit_note(int exit_code, const std::string& stderr_text) const {
  if (!sandbox_.active()) return {};
#ifdef SIGXCPU
  // A negative exit code stands for the signal that ended the process. The limit shown is twice
  // the configured time limit, so a setting of 60 reads as 120 s, whatever time limit this call
  // asked for.
  if (exit_code == -SIGXCPU) {
    return "The command reached the sandbox's CPU time limit (" + std::to_string(settings_.shell_timeout_seconds * 2) +
           " s).";
  }
  // Python ignores SIGXFSZ and reports the write's error instead.
  if (exit_code == -SIGXFSZ || (exit_code != 0 && stderr_text.find("File too large") != std::string::npos)) {
    return "The command reached the sandbox's file size limit (" + std::to_string(settings_.sandbox_max_file_mb) +
           " MiB).";
  }
#endif
  if (exit_code != 0 && stderr_text.find("MemoryError") != std::string::npos) {
    return "The command reached the sandbox's memory limit (" + std::to_string(settings_.sandbox_max_memory_mb) +
           " MiB).";
  }
  // Worded as "may" because this system error text also has causes other than the process limit.
  if (exit_code != 0 && stderr_text.find("Resource temporarily unavailable") != std::string::npos) {
    return "The command may have reached the sandbox's process limit (" +
           std::to_string(settings_.sandbox_max_processes) + ").";
  }
  return {};
}

void GuardedShell::refuse_home_workspace() const {
  if (settings_.allow_home_workspace) return;
  const char* home = std::getenv("HOME");
  // The root folder contains every home folder as well, so this is tracked separately to give the
  // more exact reason in the message.
  const bool is_root = cwd_ == cwd_.root_path();
  // True for the home folder itself and for any folder above it, but not for a project inside it.
  // An unset or empty HOME counts as not held, which leaves just the root test.
  const bool holds_home = home != nullptr && *home != '\0' && path_within(resolved_path(home), cwd_);
  if (!is_root && !holds_home) return;
  throw PermissionError("Commands do not run with " + cwd_.string() + " as the workspace: it " +
                        (is_root ? std::string("is the root folder") : std::string("holds your home folder")) +
                        ", where workspace code could change your shell start-up files, settings and programs. "
                        "Open a project folder instead, or set allow_home_workspace "
                        "(KELVANE_ALLOW_HOME_WORKSPACE=1).");
}

// Zero means "use the configured limit"; a positive value is taken as it is, even when it is
// larger than the configured one.
int GuardedShell::choose_timeout(int timeout_seconds) const {
  if (timeout_seconds < 0) throw InvalidArgument("Shell time limit must be a positive number of seconds.");
  return timeout_seconds == 0 ? settings_.shell_timeout_seconds : timeout_seconds;
}

// The workspace is judged before the command is even split, so in a refused workspace the user
// sees that reason first and not a complaint about the command.
ShellPreview GuardedShell::preview(const ShellCommand& command, int timeout_seconds) const {
  refuse_home_workspace();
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
  process::ProcessOptions options = sandbox_.launch(_launch_vector(checked.argv), cwd_);
  // Must be taken before the process starts; whatever it holds is the baseline that the second
  // snapshot is compared with.
  const WorkspaceMarks before = workspace_marks(cwd_, state_root_);
  options.timeout = std::chrono::seconds(checked.timeout_seconds);
  options.max_capture_bytes = settings_.shell_capture_max_bytes;

  const auto started = std::chrono::steady_clock::now();
  process::ProcessResult result = runner_->run(options);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A time-out ends in an exception, so output captured until then is not returned. The message
  // needs checked.command, which is why the moves out of `checked` come after this point.
  if (result.timed_out) {
    throw TimeoutError("Command timed out after " + std::to_string(checked.timeout_seconds) + "s: " + checked.command);
  }

  ShellRunRecord record;
  record.command = std::move(checked.command);
  record.argv = std::move(checked.argv);
  record.cwd = std::move(checked.cwd);
  record.timeout_seconds = checked.timeout_seconds;
  record.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  record.exit_code = result.exit_code;
  // Decoding comes before trimming, so the character limit applies to the repaired text with its
  // line ends already folded.
  record.stdout_text = _trim(decode_output(result.stdout_data));
  record.stderr_text = _trim(decode_output(result.stderr_data));
  // These flags come from the runner's capture. Text shortened by _trim shows its own marker and
  // doesn't set them.
  record.stdout_truncated = result.stdout_truncated;
  record.stderr_truncated = result.stderr_truncated;
  record.sandboxed = sandbox_.active();
  // Added after trimming, so the note can't be cut off by the output limit.
  if (const std::string limit = limit_note(result.exit_code, record.stderr_text); !limit.empty()) {
    record.stderr_text += record.stderr_text.empty() ? limit : "\n" + limit;
  }
  record.workspace_risks = changed_marks(before, workspace_marks(cwd_, state_root_));
  return record;
}

}  // namespace kelvane::tools
