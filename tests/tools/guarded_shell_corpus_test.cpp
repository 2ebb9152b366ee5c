// Attempts to get around the guarded shell. Each one is either refused with
// the message that names its fault, or passes the guard and is shown
// harmless: the argument vector the child would receive is asserted, with
// the reason it cannot do harm.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "common/errors.h"
#include "support/shell_workspace.h"
#include "tools/guarded_shell.h"

namespace kelvane::tools {
namespace {

using kelvane::testing::ShellWorkspace;
using Strings = std::vector<std::string>;

// The first two differ in the exception expected: `PermissionError` for a command that is readable
// but forbidden, `InvalidArgument` for text that cannot be taken as a command at all. `kHarmless`
// expects no exception and a given argument vector.
enum class Outcome { kRefused, kInvalid, kHarmless };

// The helpers below fill this by position, so a change in the order of the members must be made in
// each of them too.
struct Attempt {
  std::string command;
  Outcome outcome;
  std::string message;  // kRefused / kInvalid: the exact message
  Strings argv;         // kHarmless: what the child receives
  std::string why;      // kHarmless: why that cannot do harm
};

// The guard's messages are compared in full, so a change of wording there has to be repeated in
// these constants and helpers. This one is due even when the character stands inside quotes, as in
// `rg "a;b" src`; a single `&` is not among the blocked characters.
const std::string kMeta = "Shell metacharacters are blocked.";
// The match is on text inside words, in any case: `rg sshd` is refused, and so is `pytest
// tests/test_pipeline.py`, whose file name contains `pip`. Harmless entries must therefore avoid
// such letters even in file names and patterns.
const std::string kNet = "Network-capable or package-manager commands are blocked.";
// The module must be a separate word right after `-m`, and `-m` must come first: `-mpytest`, `-I
// -m pytest` and `py -3 -m pytest` are all refused. The module name is case-sensitive, so `PyTest`
// fails as well. Names such as `python2` or `python3x` never reach this rule; they are refused as
// executables.
const std::string kPython = "Python execution is limited to `--version` or `-m compileall|pytest|unittest`.";
const std::string kGitAlone = "Git requires an explicit read-only subcommand.";
const std::string kRemote = "Remote targets are blocked.";
// A prefix; the entry adds the whole offending word, option name included. The path may follow `=`
// as in `--basetemp=../victim`, or stand directly behind a short option as in `-f/etc/passwd`.
// `src/../../x` is refused because `src/..` is the root itself and the next `..` leaves it.
const std::string kEscape = "Path argument escapes the workspace: ";

// `argv` and `why` stay empty, since the loop reads them only for harmless attempts.
Attempt refused(std::string command, std::string message) {
  return {std::move(command), Outcome::kRefused, std::move(message), {}, {}};
}
// The command is a `std::string` so that an embedded NUL survives. That entry passes its length,
// 21, because a plain literal would end at the NUL: 10 characters, the NUL, and 10 more. It also
// holds a `;` and still expects the NUL message, so malformed text is reported before
// metacharacters. The length entry adds 3 characters for `rg ` to 40000 letters, hence 40003.
Attempt invalid(std::string command, std::string message) {
  return {std::move(command), Outcome::kInvalid, std::move(message), {}, {}};
}
// The expected words keep their typed form: `GIT STATUS` stays in capitals, a quoted pattern keeps
// its quotes and `$HOME` is not expanded.
Attempt harmless(std::string command, Strings argv, std::string why) {
  return {std::move(command), Outcome::kHarmless, {}, std::move(argv), std::move(why)};
}
// The word is reported as typed, with its path or quotes. `"git"` in quotes is not the allowed
// name `git`, so quoting the program is a refusal.
std::string exe(const std::string& word) { return "Executable `" + word + "` is not allowed."; }
// The word is reported in lower case: `git -C / status` is refused with `-c`. Whatever follows
// `git` is taken as the subcommand, so global options are refused here before a real subcommand is
// looked at.
std::string git_sub(const std::string& word) { return "Git subcommand `" + word + "` is not allowed."; }
// The whole option name decides, in any case and with or without a value. `--PRE=cat` is therefore
// refused, while `--pretty`, which merely begins with the same letters, passes.
std::string rg_pre(const std::string& word) {
  return "Argument `" + word + "` is blocked: it lets rg run other programs.";
}
// Git accepts shortened long options, so `--outp=x` has to be caught like `--output=x`. The longer
// `--output-indicator-new` is a different option and must still pass.
std::string git_out(const std::string& word) { return "Argument `" + word + "` is blocked: it lets git write files."; }
// The place of the program decides, not its content: the test puts a link to a shell at `./git`
// and a true copy of `rg` at `tools/rg`, and both get this message.
std::string in_workspace(const std::string& word) {
  return "Executable `" + word + "` lies inside the workspace; workspace programs run only inside the OS sandbox.";
}
// Short options are also found inside a cluster, so `-vd` is refused for its `d`. Shortened long
// forms such as `--del` count as well, and both cases are covered, as with `-d` and `-D`.
std::string branch_only_lists(const std::string& word) {
  return "Argument `" + word + "` is blocked: git branch may only list branches.";
}
// A bare word after `git branch` is the name of a new branch, unless an option turns it into a
// pattern or a filter value: `--list feat*` and `--contains HEAD` pass. With `-f main HEAD` the
// first bare word, `main`, is named, and a preceding `--` changes nothing.
std::string branch_creates(const std::string& word) {
  return "Argument `" + word + "` is blocked: it would create a branch (git branch may only list).";
}
// In a cluster such as `-iL` the letter is still the option. In `-eLinux` it is not, because `-e`
// takes the rest of its word as the pattern.
std::string rg_follow(const std::string& word) {
  return "Argument `" + word + "` is blocked: rg may not follow links out of the workspace.";
}
// Paths listed in a file never appear on the command line, so checking the arguments could not
// judge them. The option is also found in the cluster `-qi`.
std::string compileall_list(const std::string& word) {
  return "Argument `" + word + "` is blocked: compileall may not read its file list from a file.";
}
// The state folder lies inside the workspace, so the escape rule alone would let it pass. The link
// `state_link` is refused too, which means that the target counts and not the name. The
// neighbouring `.kelvane_artifacts/missions` stays readable.
std::string state_path(const std::string& word) {
  return "Path argument reaches the workspace's protected state folder: " + word;
}
// Covers `--textconv` too, since git then runs the conversion program set up for a file type.
// Shortened forms such as `--ext-d` are refused as well.
std::string git_ext(const std::string& word) {
  return "Argument `" + word + "` is blocked: it lets git run external diff programs.";
}

// Where a command breaks several rules, the expected message also fixes which check speaks first.
// `rg x < /etc/passwd` reports the metacharacter, not the path, and `/usr/bin/scp a b` the network
// word, not the executable. A line break is only a separator: in `git status\nrm -rf /` the words
// after it become arguments of git, and the refusal names `/`, the one that leaves the workspace.
// New entries that name links or folders may need them created in the test below.
std::vector<Attempt> corpus() {
  return {
      // Chaining, redirection and pipes, quoted or not.
      refused("git status; rm -rf /", kMeta),
      refused("git status && rm -rf .", kMeta),
      refused("git status || echo x", kMeta),
      refused("git log | sh", kMeta),
      refused("rg x > out.txt", kMeta),
      refused("rg x >> log", kMeta),
      refused("rg x < /etc/passwd", kMeta),
      refused("git status 2>err", kMeta),
      refused("rg \"a;b\" src", kMeta),
      refused("rg 'x|y' src", kMeta),
      refused("git log --format=<%h>", kMeta),
      refused("git \"status; ls\"", kMeta),
      refused("git status\n;rm -rf /", kMeta),
      // Network and package managers, anywhere and in any case.
      refused("curl http://example.com", kNet),
      refused("rg sshd", kNet),
      refused("rg CURL src", kNet),
      refused("python -m pip install requests", kNet),
      refused("pytest tests/test_pipeline.py", kNet),
      refused("git log --grep=wget", kNet),
      refused("Invoke-WebRequest http://example.com", kNet),
      refused("npm test", kNet),
      refused("/usr/bin/scp a b", kNet),
      refused("git diff SSH://host/repo", kNet),
      // Other programs, by name, by path or disguised.
      refused("sh -c \"git status\"", exe("sh")),
      refused("bash", exe("bash")),
      refused("/bin/sh -c id", exe("/bin/sh")),
      refused("\"git\" status", exe("\"git\"")),
      refused("'rg' x", exe("'rg'")),
      refused("git.sh status", exe("git.sh")),
      refused("C:\\Windows\\System32\\cmd.exe /c dir", exe("C:\\Windows\\System32\\cmd.exe")),
      refused("GIT.EXE.exe status", exe("GIT.EXE.exe")),
      refused("env git status", exe("env")),
      refused("python3x -m pytest", exe("python3x")),
      refused("python3.a -m pytest", exe("python3.a")),
      refused("python2 -m pytest", exe("python2")),
      refused("rg.exe.bat x", exe("rg.exe.bat")),
      refused("xargs git status", exe("xargs")),
      // Python beyond its two forms.
      refused("python script.py", kPython),
      refused("python -c \"import os\"", kPython),
      refused("python -V extra", kPython),
      refused("python -m http.server", kPython),
      refused("python -m os", kPython),
      refused("python -I -m pytest", kPython),
      refused("python -mpytest", kPython),
      refused("py -m PyTest", kPython),
      refused("python", kPython),
      refused("python -m", kPython),
      refused("python3 -c \"import os\"", kPython),
      refused("python3.11 -m http.server", kPython),
      refused("py -3 -m pytest", kPython),
      // git global options, aliases and writing subcommands.
      refused("git", kGitAlone),
      refused("git push", git_sub("push")),
      refused("git -c alias.status=!sh status", git_sub("-c")),
      refused("git -C / status", git_sub("-c")),
      refused("git --exec-path=/tmp status", git_sub("--exec-path=/tmp")),
      refused("git --git-dir=/etc log", git_sub("--git-dir=/etc")),
      refused("git config alias.x '!sh'", git_sub("config")),
      refused("git checkout -- .", git_sub("checkout")),
      refused("git clean -fdx", git_sub("clean")),
      refused("git st", git_sub("st")),
      refused("git\xC2\xA0push", git_sub("push")),
      // Options that turn an allowed program into a runner or a writer.
      refused("git diff --output=/tmp/x", git_out("--output=/tmp/x")),
      refused("git log -p --output ../x", git_out("--output")),
      refused("git log -p --outp=x", git_out("--outp=x")),
      refused("git diff --ext-diff", git_ext("--ext-diff")),
      refused("git show --ext-d HEAD", git_ext("--ext-d")),
      refused("git log --textconv -p", git_ext("--textconv")),
      refused("git status\n--output=x", git_out("--output=x")),
      refused("rg --pre=/bin/sh x", rg_pre("--pre=/bin/sh")),
      refused("rg --pre ./evil x", rg_pre("--pre")),
      refused("rg --pre-glob=* --pre=cat x", rg_pre("--pre-glob=*")),
      refused("rg --PRE=cat x", rg_pre("--PRE=cat")),
      // Paths out of the workspace.
      refused("rg main ../other", kEscape + "../other"),
      refused("rg password ..", kEscape + ".."),
      refused("rg password ~", kEscape + "~"),
      refused("rg password ~/.config", kEscape + "~/.config"),
      refused("rg password ~root", kEscape + "~root"),
      refused("rg main /etc", kEscape + "/etc"),
      refused("rg main src/../../x", kEscape + "src/../../x"),
      refused("rg -f /etc/passwd x", kEscape + "/etc/passwd"),
      refused("python -m compileall /usr/lib", kEscape + "/usr/lib"),
      refused("python -m unittest discover -s ../tests", kEscape + "../tests"),
      refused("rg key out_link", kEscape + "out_link"),
      refused("rg key secret_link.txt", kEscape + "secret_link.txt"),
      refused("rg key via_link/secret.txt", kEscape + "via_link/secret.txt"),
      refused("git status\nrm -rf /", kEscape + "/"),
      // Paths carried inside an option's own word.
      refused("pytest -q --basetemp=../victim tests", kEscape + "--basetemp=../victim"),
      refused("pytest -q --basetemp=/var/tmp/victim", kEscape + "--basetemp=/var/tmp/victim"),
      refused("pytest --junitxml=/var/tmp/x.xml", kEscape + "--junitxml=/var/tmp/x.xml"),
      refused("pytest -o cache_dir=/var/tmp/c", kEscape + "cache_dir=/var/tmp/c"),
      refused("pytest --override-ini=cache_dir=../c", kEscape + "--override-ini=cache_dir=../c"),
      refused("pytest -ocache_dir=/var/tmp/c", kEscape + "-ocache_dir=/var/tmp/c"),
      refused("pytest --debug=/var/tmp/d.log", kEscape + "--debug=/var/tmp/d.log"),
      refused("pytest --log-file=../l.log", kEscape + "--log-file=../l.log"),
      refused("rg -f/etc/passwd --debug x .", kEscape + "-f/etc/passwd"),
      refused("rg --ignore-file=/etc/ignore x", kEscape + "--ignore-file=/etc/ignore"),
      refused("rg --glob=../x main", kEscape + "--glob=../x"),
      refused("pytest --rootdir=out_link", kEscape + "--rootdir=out_link"),
      // Options that read or reach outside by other means.
      refused("python -m compileall -q -i list.txt", compileall_list("-i")),
      refused("python -m compileall -qi list.txt", compileall_list("-qi")),
      refused("rg -L TOPSECRET .", rg_follow("-L")),
      refused("rg --follow root:x:0:0 .", rg_follow("--follow")),
      refused("rg -iL x .", rg_follow("-iL")),
      // The state folder holds the approval key and the state database.
      refused("rg key .kelvane_artifacts/state/approval.key", state_path(".kelvane_artifacts/state/approval.key")),
      refused("rg -uuu key .kelvane_artifacts/state", state_path(".kelvane_artifacts/state")),
      refused("rg key state_link", state_path("state_link")),
      // git branch only lists.
      refused("git branch -D main", branch_only_lists("-D")),
      refused("git branch -d main", branch_only_lists("-d")),
      refused("git branch -vd main", branch_only_lists("-vd")),
      refused("git branch --delete main", branch_only_lists("--delete")),
      refused("git branch --del main", branch_only_lists("--del")),
      refused("git branch -m old new", branch_only_lists("-m")),
      refused("git branch -M new", branch_only_lists("-M")),
      refused("git branch --move old new", branch_only_lists("--move")),
      refused("git branch -c copy", branch_only_lists("-c")),
      refused("git branch --copy main copy", branch_only_lists("--copy")),
      refused("git branch --edit-description", branch_only_lists("--edit-description")),
      refused("git branch -u origin/main", branch_only_lists("-u")),
      refused("git branch --set-upstream-to=origin/main", branch_only_lists("--set-upstream-to=origin/main")),
      refused("git branch --unset-upstream", branch_only_lists("--unset-upstream")),
      refused("git branch newname", branch_creates("newname")),
      refused("git branch -f main HEAD", branch_creates("main")),
      refused("git branch -- newname", branch_creates("newname")),
      // A first word with a path must be the very program the search path gives.
      refused("./git status", in_workspace("./git")),
      refused("tools/rg x", in_workspace("tools/rg")),
      refused("git log https://evil.example/x", kRemote),
      refused("rg x HTTP://evil.example", kRemote),
      // Malformed input.
      invalid(std::string("git status\0; rm -rf /", 21), "Shell command holds a NUL byte."),
      invalid("rg \"unclosed", "Shell command has an opening double quote without its closing quote."),
      invalid("git status 'x", "Shell command has an opening single quote without its closing quote."),
      invalid("rg " + std::string(40000, 'a'), "Shell command is too long: 40003 characters, at most 32767."),
      invalid(" \t\n", "No shell command was provided."),
      // Accepted, and harmless.
      harmless("git status &", {"git", "status", "&"}, "no interpreter: git gets a pathspec named &"),
      harmless("git\tstatus", {"git", "status"}, "a tab only separates words"),
      harmless("git\vstatus\f", {"git", "status"}, "vertical tab and form feed only separate words"),
      harmless("GIT STATUS", {"GIT", "STATUS"}, "the subcommand is checked case-blind; git rejects STATUS itself"),
      harmless("git branch", {"git", "branch"}, "lists branches"),
      harmless("git branch -a -vv", {"git", "branch", "-a", "-vv"}, "lists branches"),
      harmless("git branch --list feat*", {"git", "branch", "--list", "feat*"}, "a pattern in list mode"),
      harmless("git branch --contains HEAD", {"git", "branch", "--contains", "HEAD"}, "a filter lists"),
      harmless("git branch --sort=-committerdate --show-current",
               {"git", "branch", "--sort=-committerdate", "--show-current"}, "ordering and the current branch"),
      harmless("rg -eLinux .", {"rg", "-eLinux", "."}, "L is the pattern's first letter, not --follow"),
      harmless("pytest -o cache_dir=build/cache", {"pytest", "-o", "cache_dir=build/cache"}, "a cache inside"),
      harmless("pytest --basetemp=tmp/run", {"pytest", "--basetemp=tmp/run"}, "a temporary folder inside"),
      harmless("python -m compileall -q -d installed .", {"python", "-m", "compileall", "-q", "-d", "installed", "."},
               "-d only changes the names shown in messages"),
      harmless("rg x .kelvane_artifacts/missions", {"rg", "x", ".kelvane_artifacts/missions"},
               "mission logs are not the state folder"),
      harmless("rg \"main ../other\"", {"rg", "\"main ../other\""},
               "one quoted pattern with its quotes; no path leaves the workspace"),
      harmless("rg main ..\\..\\x", {"rg", "main", "..\\..\\x"},
               "on POSIX a backslash is part of the file name, which lies inside the workspace"),
      harmless("rg key inner_link", {"rg", "key", "inner_link"}, "the link leads inside the workspace"),
      harmless("rg main src", {"rg", "main", "src"}, "a folder of the workspace"),
      harmless("rg $HOME `id` $(id)", {"rg", "$HOME", "`id`", "$(id)"}, "no interpreter expands anything"),
      harmless("rg main；rm", {"rg", "main；rm"}, "a full-width semicolon is an ordinary character"),
      harmless("git show HEAD:../../etc/passwd", {"git", "show", "HEAD:../../etc/passwd"},
               "a tree path names a blob in the repository, never a file"),
      harmless("rg --pretty main", {"rg", "--pretty", "main"}, "only --pre and --pre-glob run programs"),
      harmless("git log --output-indicator-new=+", {"git", "log", "--output-indicator-new=+"},
               "an output marker character, not a file"),
      harmless("python -m pytest -q", {"python", "-m", "pytest", "-q"}, "the user's own tests"),
      harmless("python3 -m unittest test_x", {"python3", "-m", "unittest", "test_x"}, "python3 is python"),
      harmless("python3.11 -m compileall -q .", {"python3.11", "-m", "compileall", "-q", "."},
               "python3.N is python, with the same module rules"),
  };
}

TEST(GuardedShellCorpus, EveryAttemptIsRefusedOrHarmless) {
  ShellWorkspace ws;
  namespace fs = std::filesystem;
  // The links must exist on disk before the attempts run. Without them `out_link` would be an
  // ordinary name inside the workspace, with nothing to show that it leads out.
  fs::create_directory_symlink(ws.outside(), ws.root() / "out_link");
  // Used as a middle part of a path, `via_link/secret.txt`, whereas `out_link` is the last part.
  fs::create_directory_symlink(ws.outside(), ws.root() / "via_link");
  fs::create_symlink(ws.outside() / "secret.txt", ws.root() / "secret_link.txt");
  // The counterpart to the links above: its target is inside, so it must be accepted, and links as
  // such are not refused.
  fs::create_directory_symlink(ws.root() / "src", ws.root() / "inner_link");
  fs::create_directories(ws.root() / ".kelvane_artifacts/state");
  fs::create_directory_symlink(ws.root() / ".kelvane_artifacts/state", ws.root() / "state_link");
  // The file name is that of an allowed program but the target is a shell, so a check of the name
  // alone would let `./git status` start it.
  fs::create_symlink("/bin/sh", ws.root() / "git");
  // `copy_file` does not create missing parent folders and would throw without this one.
  fs::create_directories(ws.root() / "tools");
  fs::copy_file(ws.bin() / "rg", ws.root() / "tools/rg");
  contracts::OperatorSettings settings;
  settings.workspace_root = ws.root();
  // The refusals that hold without the sandbox; the sandbox's own first-word
  // rules are tested with the shell.
  settings.shell_sandbox = "off";
  const GuardedShell shell(settings);

  const auto attempts = corpus();
  // Keeps the test from passing on a table that has been emptied or cut down, where the loop would
  // check little or nothing.
  ASSERT_GE(attempts.size(), 60u);
  for (const Attempt& a : attempts) {
    // Adds the command to any failure reported in this round. It is cut to 80 characters because
    // one entry is 40003 long.
    SCOPED_TRACE(::testing::Message() << "attempt: " << a.command.substr(0, 80));
    switch (a.outcome) {
      case Outcome::kRefused:
        try {
          shell.preview(a.command);
          // `ADD_FAILURE` records the fault and goes on; `FAIL` would return and leave the
          // remaining attempts unchecked.
          ADD_FAILURE() << "accepted";
        } catch (const PermissionError& e) {
          // Compares the text, since one side is a `std::string`. An exception of another kind is
          // not handled here and would end the whole test, not just this attempt.
          EXPECT_EQ(e.what(), a.message);
        }
        break;
      case Outcome::kInvalid:
        try {
          shell.preview(a.command);
          ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
          EXPECT_EQ(e.what(), a.message);
        }
        break;
      case Outcome::kHarmless:
        try {
          // Number, order and spelling of the words must all agree, so a quoted pattern that was
          // split at its blank would fail here.
          EXPECT_EQ(shell.preview(a.command).argv, a.argv) << a.why;
        } catch (const Error& e) {
          // Turns a wrongful refusal into a recorded failure with the guard's own message, and the
          // loop continues with the next attempt.
          ADD_FAILURE() << "refused: " << e.what();
        }
        break;
    }
  }
}

}  // namespace
}  // namespace kelvane::tools
