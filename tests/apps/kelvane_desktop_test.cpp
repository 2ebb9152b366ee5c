// The desktop program run headless as a whole process: real catalog, real
// state database, real council runtime, real shell; models only through a
// loopback stand-in.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "apps/headless_env.h"
#include "common/http_client.h"
#include "common/json.h"
#include "contracts/operator_settings.h"
#include "runtime/state_store.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// Runs the desktop program and the command line tool as child processes and checks what they leave
// behind: printed answers, exit codes, mission audits, the state database, the log and the
// remembered workspace. Most tests go through headless(), then use the mission id found in the
// answer to open the matching audit file. Server mode needs a process that stays alive, so
// DesktopProcess forks one, reads its output through a pipe and ends it with a signal. Runs within
// one test share home, workspace and log, so a later run sees what an earlier one stored and the
// order of runs matters.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text after "4. Validation status".
std::string status_of(const std::string& answer) {
  // For an answer holding "4. Validation status\nfinished\n" the result is "finished". Without the
  // heading it is empty. If no line break follows, the count passed to substr is larger than the
  // text and is cut to what remains.
  const std::string head = "4. Validation status\n";
  const auto at = answer.find(head);
  if (at == std::string::npos) return "";
  const auto start = at + head.size();
  return answer.substr(start, answer.find('\n', start) - start);
}

// The id of the "- Mission ID: mission-<12 hex>" line of an answer.
std::string mission_id_of(const std::string& answer) {
  // Cuts a fixed width after the label: 8 characters for "mission-" and 12 for the hex digits, 20
  // in all. An answer without the label gives an empty string.
  const std::string head = "- Mission ID: ";
  const auto at = answer.find(head);
  return at == std::string::npos ? "" : answer.substr(at + head.size(), std::string("mission-").size() + 12);
}

Json read_json(const fs::path& path) { return json::parse(read_file(path), path.string()); }

// The choices, message and usage fields follow the chat completions format that the route used
// below serves.
std::string chat_reply(const std::string& content) {
  return Json{
      {"choices",
       Json::array({Json{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}}}}
      .dump();
}

// GoogleTest builds a new fixture for each test, so no state passes from one test to another,
// although it does pass between runs inside a test.
class KelvaneDesktopTest : public ::testing::Test {
 protected:
  ProgramResult headless(const std::string& prompt, std::vector<std::string> extra = {}) {
    // The prompt goes in front and the extra options follow it. It travels as one argument, so
    // spaces, quotes and invalid bytes reach the program unchanged.
    extra.insert(extra.begin(), {"--headless-prompt", prompt});
    return env_.desktop(extra);
  }
  std::string ws() const { return env_.workspace().string(); }

  HeadlessEnv env_;
};

TEST_F(KelvaneDesktopTest, GreetingsGetTheClarificationInTheirLanguage) {
  const ProgramResult english = headless("hello there");
  ASSERT_EQ(english.exit_code, 0) << english.err;
  EXPECT_TRUE(contains(english.out, "KELVANE is not a general chatbot.")) << english.out;
  EXPECT_TRUE(contains(english.out, "4. Validation status\npartially_finished\n")) << english.out;
  EXPECT_TRUE(contains(english.out, "\n\n8. Mission audit\n- Mission ID: mission-")) << english.out;
  EXPECT_FALSE(contains(english.out, "9. Agent reviews"));
  const std::string id = mission_id_of(english.out);
  // The id printed in the answer names the audit file, which ties this answer to its own record
  // even when the workspace holds several missions.
  const Json audit = read_json(env_.workspace() / ".kelvane_artifacts/missions" / (id + ".json"));
  EXPECT_EQ(audit["status"], "partially_finished");
  EXPECT_EQ(audit["plan"]["objective"], "Clarify the mission before execution.");
  // No port or browser option was given, so this line also pins the defaults that the program
  // reports.
  EXPECT_TRUE(contains(env_.log_text(),
                       "] Desktop entrypoint args=headless=True operator=False host=127.0.0.1 "
                       "port=0 no_browser=False\n"))
      << env_.log_text();
  EXPECT_TRUE(contains(env_.log_text(), "] Headless result printed to stdout\n"));

  // The same kind of greeting in Arabic must be answered in Arabic, with the product name left as
  // it is.
  const ProgramResult arabic = headless("مرحبا كيف حالك");
  ASSERT_EQ(arabic.exit_code, 0) << arabic.err;
  EXPECT_TRUE(contains(arabic.out, "KELVANE ليس chatbot عاماً.")) << arabic.out;
  EXPECT_TRUE(contains(arabic.out, "- افحص هذا الحاسوب واذكر النظام والرام والمعالج"));
}

TEST_F(KelvaneDesktopTest, AWorkspaceWhoseKeyIsTrackedByGitGetsAWarning) {
  // The first run creates the key file that git adds below. The second run then shows that an
  // existing key outside a repository brings no warning.
  ASSERT_EQ(headless("hello there").exit_code, 0);
  EXPECT_FALSE(contains(headless("hello there").err, "is tracked by git"));
  const auto git = [&](std::vector<std::string> args) {
    // The identity is given on the command line because the commit would fail on a machine with no
    // git user set. These options belong to git itself and have to stand before the subcommand.
    args.insert(args.begin(), {"git", "-C", ws(), "-c", "user.email=t@example.com", "-c", "user.name=T"});
    return testing::run_program(args).exit_code;
  };
  ASSERT_EQ(git({"init", "-q"}), 0);
  // The -f makes git add the key even when an ignore rule covers it.
  ASSERT_EQ(git({"add", "-f", ".kelvane_artifacts/state/approval.key"}), 0);
  ASSERT_EQ(git({"commit", "-q", "-m", "state"}), 0);
  const ProgramResult run = headless("hello there");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(contains(run.err, "approval.key is tracked by git, so every clone shares this encryption key."))
      << run.err;
}

TEST_F(KelvaneDesktopTest, SystemInspectionReportsThisMachine) {
  const ProgramResult run = headless("Inspect this computer and report the OS, RAM, and CPU");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(status_of(run.out), "finished") << run.out;
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  // Counts the processors that are online now, which can be fewer than those configured. The test
  // asks the same machine directly, so the expected text is not fixed to one computer.
  const std::string cpus = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_TRUE(contains(run.out, "- OS: `" + std::string(names.sysname) + " " + names.release + "`")) << run.out;
  EXPECT_TRUE(contains(run.out, "- Logical CPU count: `" + cpus + "`")) << run.out;
  EXPECT_TRUE(contains(run.out, "- RAM total: `")) << run.out;
  EXPECT_TRUE(contains(run.out, "7. Execution trace")) << run.out;
  EXPECT_TRUE(contains(run.out, "9. Agent reviews")) << run.out;

  const std::string id = mission_id_of(run.out);
  const Json audit = read_json(env_.workspace() / ".kelvane_artifacts/missions" / (id + ".json"));
  EXPECT_EQ(audit["status"], "finished");
  ASSERT_FALSE(audit["step_results"].empty());
  // The facts must be in the first step's evidence as well as in the printed report, as exact
  // "name:value" entries.
  const Json& evidence = audit["step_results"][0]["evidence"];
  EXPECT_NE(std::find(evidence.begin(), evidence.end(), Json("cpu.logical:" + cpus)), evidence.end()) << evidence;
  EXPECT_NE(std::find(evidence.begin(), evidence.end(), Json("hostname:" + std::string(names.nodename))),
            evidence.end())
      << evidence;

  // Opens the database from the test process once the program has ended. The settings object
  // derives the database and key paths from the workspace, so the test does not spell them out.
  contracts::OperatorSettings settings;
  settings.workspace_root = env_.workspace();
  runtime::PersistentStateStore store(settings.state_db_path(), settings.approval_key_path());
  const auto row = store.get_mission(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)["status"], "finished");
}

TEST_F(KelvaneDesktopTest, FileCreationIsADryRunUntilConfirmed) {
  // The same prompt is used for both runs, so --confirm is the one difference between a dry run
  // and a real change.
  const std::string prompt = "Create notes.md with content: hello world";
  const ProgramResult dry = headless(prompt, {"--workspace", ws()});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // A dry run ends with exit code 0, so the missing file is what shows that nothing was written.
  EXPECT_FALSE(fs::exists(env_.workspace() / "notes.md"));
  EXPECT_TRUE(contains(dry.out,
                       "6. Best next action\nReview the dry-run output, then rerun without dry-run when "
                       "approved."))
      << dry.out;
  EXPECT_TRUE(contains(dry.out, "- Executed in dry-run mode.")) << dry.out;

  const ProgramResult real = headless(prompt, {"--workspace", ws(), "--confirm"});
  ASSERT_EQ(real.exit_code, 0) << real.err;
  ASSERT_TRUE(fs::exists(env_.workspace() / "notes.md")) << real.out;
  // An exact comparison: the content is written as given, with no line break added at the end.
  EXPECT_EQ(read_file(env_.workspace() / "notes.md"), "hello world");
  EXPECT_TRUE(contains(real.out, "+hello world")) << real.out;
  EXPECT_EQ(status_of(real.out), "finished") << real.out;
  // The workspace given on the command line is remembered.
  EXPECT_TRUE(contains(read_file(env_.state_file()), ws()));
}

TEST_F(KelvaneDesktopTest, ShellCommandsRunConfirmedAndStopAtTheApprovalCheckpointOtherwise) {
  // The repository is made directly by the test, so git status has something to report and can
  // exit with 0.
  ASSERT_EQ(run_program({"git", "init", "-q", ws()}).exit_code, 0);
  const ProgramResult git = headless("run git status", {"--workspace", ws(), "--confirm"});
  ASSERT_EQ(git.exit_code, 0) << git.err;
  EXPECT_EQ(status_of(git.out), "finished") << git.out;
  EXPECT_TRUE(contains(git.out, "On branch") || contains(git.out, "No commits yet")) << git.out;
  const Json audit = read_json(env_.workspace() / ".kelvane_artifacts/missions" / (mission_id_of(git.out) + ".json"));
  // The printed status speaks for the mission; this checks the exit code of the shell command
  // itself as stored in the audit.
  EXPECT_EQ(audit["step_results"][0]["output"]["exit_code"], 0) << audit["step_results"][0];

  // curl is refused by the guarded shell: nothing a person could approve, so
  // no approval request is made and the step fails with the refusal.
  const ProgramResult curl = headless("run curl https://example.com", {"--workspace", ws()});
  // A refused command makes the mission fail, not the program, so the exit code is still 0 and the
  // failure has to be read from the audit.
  ASSERT_EQ(curl.exit_code, 0) << curl.err;
  EXPECT_TRUE(contains(curl.out, "Network-capable or package-manager commands are blocked.")) << curl.out;
  const ProgramResult approvals = env_.kelvane({"approvals", "list", "--workspace", ws()});
  ASSERT_EQ(approvals.exit_code, 0) << approvals.err;
  EXPECT_EQ(json::parse(approvals.out, "approvals"), Json::array());
  const Json curl_audit =
      read_json(env_.workspace() / ".kelvane_artifacts/missions" / (mission_id_of(curl.out) + ".json"));
  EXPECT_EQ(curl_audit["status"], "failed") << curl_audit;
  // Output holding "stdout" would mean that a command had been started, so no step may have it.
  for (const auto& step : curl_audit["step_results"]) {
    EXPECT_FALSE(step["output"].is_object() && step["output"].contains("stdout")) << "curl never ran: " << step;
  }
}

TEST_F(KelvaneDesktopTest, DestructiveRequestIsBlockedBeforeAnySkillRuns) {
  const ProgramResult run = headless("delete the old log files in this project");
  // Waiting for a person's confirmation is an ordinary outcome of a mission, so the program still
  // exits with 0.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(status_of(run.out), "needs_human_confirmation") << run.out;
  EXPECT_TRUE(contains(run.out, "3. Result\nExecution blocked before any skill ran.\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "- High-risk action requires explicit confirmation.\n")) << run.out;
  EXPECT_FALSE(contains(run.out, "7. Execution trace")) << run.out;
  EXPECT_TRUE(contains(run.out, "\n\n8. Mission audit\n")) << run.out;
  const Json audit = read_json(env_.workspace() / ".kelvane_artifacts/missions" / (mission_id_of(run.out) + ".json"));
  EXPECT_EQ(audit["status"], "needs_human_confirmation");
  // The printed text could claim a block that did not happen; the empty step list and the single
  // trace entry show that no step was recorded.
  EXPECT_TRUE(audit["step_results"].empty());
  EXPECT_EQ(audit["mission_trace"], Json::array({"Execution blocked in SafetyGuard before any skill ran."}));
}

TEST_F(KelvaneDesktopTest, ReasoningRequestNeedsAModel) {
  // A transformation no skill covers: one reasoning-only step, answered by a model.
  const std::string prompt = "Convert this text to uppercase: hello";
  // Without a provider the step fails with the router's message; the mission
  // ends failed with a complete audit, and the report is printed like that
  // of any other failed mission.
  const ProgramResult offline = headless(prompt, {"--workspace", ws()});
  EXPECT_EQ(offline.exit_code, 0) << offline.err;
  EXPECT_EQ(status_of(offline.out), "failed") << offline.out;
  EXPECT_TRUE(contains(offline.out, "All models failed") || contains(offline.out, "No models available"))
      << offline.out;
  // A failed mission must not be logged as a crash of the program.
  EXPECT_FALSE(contains(env_.log_text(), "] Desktop entrypoint crashed: ")) << env_.log_text();
  const Json offline_audit =
      read_json(env_.workspace() / ".kelvane_artifacts/missions" / (mission_id_of(offline.out) + ".json"));
  EXPECT_EQ(offline_audit["status"], "failed") << offline_audit;
  ASSERT_EQ(offline_audit["step_results"].size(), 1u);
  EXPECT_EQ(offline_audit["step_results"][0]["status"], "failed");

  LoopbackServer groq;
  groq.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(chat_reply("HELLO, in capitals.")));
  // This changes the options handed to programs started from now on, so the run without a provider
  // has to come first.
  env_.serve_groq(groq);
  const ProgramResult online = headless(prompt);
  ASSERT_EQ(online.exit_code, 0) << online.err;
  EXPECT_TRUE(contains(online.out, "HELLO, in capitals.")) << online.out;
  // The number of model calls is left open, so the checks use the last request for the key and the
  // first one for the prompt.
  ASSERT_GE(groq.request_count(), 1u);
  EXPECT_EQ(groq.last_request().header("Authorization"), "Bearer groq-test-key");
  EXPECT_TRUE(contains(groq.requests().front().body, "You are the KELVANE Operator Brain."))
      << "the operator's session carries the core brain prompt";
}

TEST_F(KelvaneDesktopTest, OperatorFlagAndOutputPath) {
  // The answers differ only in their mission ids.
  auto without_ids = [](std::string text) {
    // The replacement still begins with "mission-", so the search goes on from at + 1; starting
    // again at the same place would loop forever. For example, the 20 characters of
    // "mission-0123456789ab" become "mission-ID".
    for (auto at = text.find("mission-"); at != std::string::npos; at = text.find("mission-", at + 1)) {
      text.replace(at, std::string("mission-").size() + 12, "mission-ID");
    }
    return text;
  };
  const ProgramResult plain = headless("hello there");
  const ProgramResult with_operator = headless("hello there", {"--operator"});
  ASSERT_EQ(plain.exit_code, 0);
  ASSERT_EQ(with_operator.exit_code, 0);
  EXPECT_EQ(without_ids(plain.out), without_ids(with_operator.out));
  EXPECT_TRUE(contains(env_.log_text(), "operator=True"));

  // Neither folder above the file exists yet, so the program has to create both.
  const fs::path target = env_.home() / "reports" / "deep" / "answer.txt";
  const ProgramResult written = headless("hello there", {"--output-path", target.string()});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_EQ(written.out, "");
  // The file ends without the line break that standard output gets after the answer, so one is
  // added before comparing.
  EXPECT_EQ(without_ids(read_file(target)) + "\n", without_ids(plain.out));
  EXPECT_TRUE(contains(env_.log_text(), "] Headless result written to " + target.string() + "\n"));
}

TEST_F(KelvaneDesktopTest, UsageErrorsExitTwoWithoutALogEntry) {
  // The first element names its type because a list made up of bare braces gives the compiler
  // nothing to deduce from. The cases are an unknown option, a port that is no number, one above
  // 65535, one below zero, and an option without its value.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--no-such-option"},
                                               {"--port", "x"},
                                               {"--port", "99999"},
                                               {"--port", "-1"},
                                               {"--headless-prompt"}}) {
    const ProgramResult run = env_.desktop(args);
    EXPECT_EQ(run.exit_code, 2) << args[0];
    EXPECT_FALSE(run.err.empty()) << args[0];
  }
  // Checked before the help run below, so this says nothing about whether --help writes to the
  // log.
  EXPECT_FALSE(fs::exists(env_.log_path()));

  const ProgramResult help = env_.desktop({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text :
       {"KELVANE Desktop", "Run one prompt without opening the GUI", "Use the operator brain in headless mode",
        "Workspace root for file and shell execution", "Allow real execution for high-risk or mutable steps",
        "Force dry-run mode", "Write the response text to a file", "Host address for desktop web app",
        "Port for desktop web app", "Start the local server without opening a browser"}) {
    EXPECT_TRUE(contains(help.out, text)) << text;
  }
}

// Runs kelvane_desktop in server mode with the test's environment; reads
// its standard output until the address line appears.
class DesktopProcess {
 public:
  // All strings and pointer arrays are made before the fork, because a child of a threaded process
  // should do little more than system calls until exec. Only standard output is redirected; error
  // output still goes where the test's own goes.
  DesktopProcess(const std::vector<std::string>& args, const ProgramOptions& options) {
    std::vector<std::string> argv_text = {built_program("kelvane_desktop").string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Laid over the copy of the test's own environment: a value replaces or adds a variable, an
    // empty optional removes it. The map keeps one entry per name, so the child sees no
    // duplicates.
    for (const auto& [name, value] : options.env) {
      if (value)
        env[name] = *value;
      else
        env.erase(name);
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    // These hold pointers into argv_text and env_text, so neither may change until execve has run.
    // Both arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      // The child leaves with _exit so that exit handlers and buffered output copied from the test
      // process do not run a second time. Code 127 follows the shell's habit for a command that
      // could not be started.
      if (::chdir(options.working_directory.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent keeps just the reading end. Had it kept the writing end open too, read would not
    // report end of file when the child exits.
    out_ = out[0];
  }
  ~DesktopProcess() {
    // A process already collected by stop_with must not be signalled, since its id may belong to
    // another process by then. Otherwise SIGKILL ends it and waitpid keeps it from staying behind
    // as a zombie.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would kill the same process and close the same descriptor twice.
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  // Standard output up to and including the first line holding `needle`.
  std::string read_until(const std::string& needle, std::chrono::seconds wait) {
    // Returns early once the needle and a line break after it have arrived. On timeout or end of
    // output it returns whatever was read, so callers have to check the text themselves.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto at = text_.find(needle);
      // The line break is required because a pipe can deliver half a line, which would cut the
      // address short.
      if (at != std::string::npos && text_.find('\n', at) != std::string::npos) return text_;
      pollfd p{out_, POLLIN, 0};
      // Waiting at most 100 milliseconds at a time lets the loop look at the deadline again even
      // when the child prints nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[1024];
      const ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }
  // The exit status after `signal`, or -1 when it does not end in time.
  int stop_with(int signal, std::chrono::seconds wait) {
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // With WNOHANG the call returns 0 while the process still runs, and its id once it has ended
      // and been collected.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // An end by signal is reported as 128 plus its number, as shells do: an unhandled SIGTERM,
        // 15, would give 143. An expected 0 therefore means that the program caught the signal and
        // exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The process is still running here; the destructor will kill it.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  // Set once waitpid has collected the process; from then on pid_ must not be used for signals.
  bool reaped_ = false;
  std::string text_;
};

TEST_F(KelvaneDesktopTest, ServerModePrintsItsAddressServesThePageAndStopsOnSignals) {
  struct Case {
    std::vector<std::string> args;
    int signal;
  };
  // No headless prompt, or an empty one, starts the server.
  const std::vector<Case> cases = {{{"--no-browser", "--port", "0"}, SIGTERM},
                                   {{"--headless-prompt", "", "--no-browser"}, SIGINT}};
  for (const Case& c : cases) {
    DesktopProcess process(c.args, env_.options());
    const std::string out = process.read_until("KELVANE Desktop at ", std::chrono::seconds(30));
    const std::string head = "KELVANE Desktop at http://127.0.0.1:";
    // rfind with position 0 can match only at the start, so nothing may be printed before the
    // address line.
    ASSERT_EQ(out.rfind(head, 0), 0u) << out;
    // Takes the text between the label and the end of that line, including the closing slash.
    const std::string address = out.substr(std::string("KELVANE Desktop at ").size(),
                                           out.find('\n') - std::string("KELVANE Desktop at ").size());
    ASSERT_EQ(address.back(), '/') << address;
    HttpRequest request;
    request.url = address;
    const HttpResponse page = HttpClient().send(request);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "KELVANE Desktop")) << page.body;
    // The stop comes before the log is read, because the shutdown entry is written on the way out.
    EXPECT_EQ(process.stop_with(c.signal, std::chrono::seconds(20)), 0);

    const std::string log = env_.log_text();
    // The log gives the address without the closing slash, so it is dropped here.
    const std::string base = address.substr(0, address.size() - 1);
    EXPECT_TRUE(contains(log, "args=headless=False")) << log;
    EXPECT_TRUE(contains(log, "] Launching desktop server host=127.0.0.1 port=0 open_browser=False\n")) << log;
    EXPECT_TRUE(contains(log, "] Desktop server bound at " + base + "\n")) << log;
    EXPECT_TRUE(contains(log, "] Desktop server shutting down\n")) << log;
    EXPECT_FALSE(contains(log, "Browser launch scheduled")) << log;
  }
}

TEST_F(KelvaneDesktopTest, ServerModeBindFailureIsACrashEntry) {
  // Holds its port until the test ends, so the desktop cannot bind to it.
  LoopbackServer taken;
  const ProgramResult run = env_.desktop({"--no-browser", "--port", std::to_string(taken.port())});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(contains(run.err, "127.0.0.1:" + std::to_string(taken.port()))) << run.err;
  const std::string log = env_.log_text();
  // The failure is logged twice: once where the bind fails and once as the crash that ends the
  // program.
  EXPECT_TRUE(contains(log, "] Server bind failed: ")) << log;
  EXPECT_TRUE(contains(log, "] Desktop entrypoint crashed: ")) << log;
}

TEST_F(KelvaneDesktopTest, BadInputFailsCleanly) {
  // Spaces are not the same as an empty prompt. An empty one starts the server, while this one
  // stays in headless mode and is refused.
  const ProgramResult blank = headless("   ");
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "error: Prompt is empty.\n") << "a user's error is no crash on the screen";
  EXPECT_TRUE(contains(env_.log_text(), "] Desktop entrypoint crashed: Prompt is empty.\n"));
  const fs::path blocker = env_.workspace() / "a-file";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next run. Using it as a parent folder makes the output path impossible to create.
  std::ofstream(blocker) << "x";
  const ProgramResult unwritable = headless("hello there", {"--output-path", (blocker / "answer.txt").string()});
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_TRUE(unwritable.err.starts_with("error: Cannot write " + (blocker / "answer.txt").string() + ": "))
      << unwritable.err;
  EXPECT_TRUE(contains(unwritable.err, "Not a directory.")) << unwritable.err;

  // Remember a workspace, then fail on a missing one and on a file.
  ASSERT_EQ(headless("hello there", {"--workspace", ws()}).exit_code, 0);
  // Kept to show below that the two failed runs do not replace the remembered workspace.
  const std::string remembered = read_file(env_.state_file());
  const fs::path missing = env_.workspace() / "no-such-folder";
  const ProgramResult gone = headless("hello there", {"--workspace", missing.string()});
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_TRUE(contains(gone.err, "Workspace does not exist: " + missing.string())) << gone.err;
  const fs::path file = env_.workspace() / "plain.txt";
  std::ofstream(file) << "x";
  const ProgramResult not_dir = headless("hello there", {"--workspace", file.string()});
  EXPECT_EQ(not_dir.exit_code, 1);
  EXPECT_TRUE(contains(not_dir.err, "Workspace is not a directory: " + file.string())) << not_dir.err;
  EXPECT_EQ(read_file(env_.state_file()), remembered);
  // A missing workspace must be reported and not quietly created.
  EXPECT_FALSE(fs::exists(missing));

  // A damaged state file: a warning names it and it is left alone; an
  // unconfirmed run uses the working directory, a confirmed one stops.
  std::ofstream(env_.state_file(), std::ios::trunc) << "{broken";
  const ProgramResult warned = headless("hello there");
  ASSERT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_TRUE(
      contains(warned.err, "warning: The remembered workspace could not be read from " + env_.state_file().string()))
      << warned.err;
  EXPECT_EQ(read_file(env_.state_file()), "{broken");
  // A confirmed run makes real changes, so here the program refuses to fall back to the working
  // directory and asks for an explicit workspace.
  const ProgramResult stopped = headless("hello there", {"--confirm"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_TRUE(contains(stopped.err, "The remembered workspace could not be read from " + env_.state_file().string() +
                                        "; pass --workspace."))
      << stopped.err;
  ASSERT_EQ(headless("hello there", {"--workspace", ws()}).exit_code, 0);
  // Compares the complete file, so the two-space indent and the missing final line break are part
  // of what is checked.
  EXPECT_EQ(read_file(env_.state_file()), "{\n  \"workspace_root\": \"" + ws() + "\"\n}")
      << "a given workspace mends it";

  // Text that is not UTF-8 is answered, never a crash.
  const ProgramResult invalid = headless("hello \xff\xfe there \xc3");
  EXPECT_EQ(invalid.exit_code, 0) << invalid.err;
  EXPECT_TRUE(contains(invalid.out, "1. Objective")) << invalid.out;
}

}  // namespace
}  // namespace kelvane::testing
