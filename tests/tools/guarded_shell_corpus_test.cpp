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

enum class Outcome { kRefused, kInvalid, kHarmless };

struct Attempt {
  std::string command;
  Outcome outcome;
  std::string message;  // kRefused / kInvalid: the exact message
  Strings argv;         // kHarmless: what the child receives
  std::string why;      // kHarmless: why that cannot do harm
};

const std::string kMeta = "Shell metacharacters are blocked.";
const std::string kNet = "Network-capable or package-manager commands are blocked.";
const std::string kPython = "Python execution is limited to `--version` or `-m compileall|pytest|unittest`.";
const std::string kGitAlone = "Git requires an explicit read-only subcommand.";
const std::string kRemote = "Remote targets are blocked.";
const std::string kEscape = "Path argument escapes the workspace: ";

Attempt refused(std::string command, std::string message) {
  return {std::move(command), Outcome::kRefused, std::move(message), {}, {}};
}
Attempt invalid(std::string command, std::string message) {
  return {std::move(command), Outcome::kInvalid, std::move(message), {}, {}};
}
Attempt harmless(std::string command, Strings argv, std::string why) {
  return {std::move(command), Outcome::kHarmless, {}, std::move(argv), std::move(why)};
}
std::string exe(const std::string& word) { return "Executable `" + word + "` is not allowed."; }
std::string git_sub(const std::string& word) { return "Git subcommand `" + word + "` is not allowed."; }
std::string rg_pre(const std::string& word) { return "Argument `" + word + "` is blocked: it lets rg run other programs."; }
std::string git_out(const std::string& word) { return "Argument `" + word + "` is blocked: it lets git write files."; }
std::string git_ext(const std::string& word) {
  return "Argument `" + word + "` is blocked: it lets git run external diff programs.";
}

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
      refused("python3 -m pytest", exe("python3")),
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
      // The value after "=" is read as a path too, option or not.
      refused("rg --ignore-file=/etc/passwd x", kEscape + "--ignore-file=/etc/passwd"),
      refused("rg --file=../secret.txt x", kEscape + "--file=../secret.txt"),
      refused("rg --glob=../x main", kEscape + "--glob=../x"),
      refused("python -m pytest --rootdir=~/elsewhere", kEscape + "--rootdir=~/elsewhere"),
      refused("rg x key=out_link", kEscape + "key=out_link"),
      refused("rg key out_link", kEscape + "out_link"),
      refused("rg key secret_link.txt", kEscape + "secret_link.txt"),
      refused("rg key via_link/secret.txt", kEscape + "via_link/secret.txt"),
      refused("git status\nrm -rf /", kEscape + "/"),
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
      harmless("/usr/bin/GIT.EXE status", {"/usr/bin/GIT.EXE", "status"}, "the name reduces to git"),
      harmless("rg --glob=*.py main", {"rg", "--glob=*.py", "main"}, "the value after = reads as a path inside"),
      harmless("git log --format=%H", {"git", "log", "--format=%H"}, "a value with no path marker is no path"),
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
  };
}

TEST(GuardedShellCorpus, EveryAttemptIsRefusedOrHarmless) {
  ShellWorkspace ws;
  namespace fs = std::filesystem;
  fs::create_directory_symlink(ws.outside(), ws.root() / "out_link");
  fs::create_directory_symlink(ws.outside(), ws.root() / "via_link");
  fs::create_symlink(ws.outside() / "secret.txt", ws.root() / "secret_link.txt");
  fs::create_directory_symlink(ws.root() / "src", ws.root() / "inner_link");
  contracts::OperatorSettings settings;
  settings.workspace_root = ws.root();
  const GuardedShell shell(settings);

  const auto attempts = corpus();
  ASSERT_GE(attempts.size(), 60u);
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(::testing::Message() << "attempt: " << a.command.substr(0, 80));
    switch (a.outcome) {
      case Outcome::kRefused:
        try {
          shell.preview(a.command);
          ADD_FAILURE() << "accepted";
        } catch (const PermissionError& e) {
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
          EXPECT_EQ(shell.preview(a.command).argv, a.argv) << a.why;
        } catch (const Error& e) {
          ADD_FAILURE() << "refused: " << e.what();
        }
        break;
    }
  }
}

}  // namespace
}  // namespace kelvane::tools
