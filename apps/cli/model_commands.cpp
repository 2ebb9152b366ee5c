// `kelvane ask|code|research`, `kelvane leaderboard`, `kelvane quota` and
// `kelvane discover`: answers through the model router, and its rankings,
// quota health and model discovery.
#include <iostream>
#include <memory>

#include "cli/cli_support.h"
#include "common/text.h"
#include "models/facade.h"
#include "models/session.h"

namespace kelvane::cli {
namespace {

using models::KelvaneSession;
using models::SessionOptions;

// A session for reports: no memory database is opened.
std::unique_ptr<KelvaneSession> report_session() {
  // Each call builds a new session that the caller owns, separate from the process's default
  // session.
  SessionOptions options;
  options.memory = false;
  return std::make_unique<KelvaneSession>(std::move(options));
}

struct AskArguments {
  std::string task_type;
  bool no_memory = false;
  // These initial values are what a command uses when the option is absent; `task_type` is the
  // exception, filled in by add_ask.
  int max_tokens = 2048;
  bool json = false;
  std::string prompt;
};

// The largest answer a caller may ask for, in tokens.
constexpr int kMaxAnswerTokens = 1000000;

void add_ask(CLI::App& app, const std::string& name, const std::string& default_task, const std::string& help) {
  auto args = std::make_shared<AskArguments>();
  // Set before the option is added, because capture_default_str reads the value at that moment:
  // the help of `kelvane code` then shows "code" as its default.
  args->task_type = default_task;
  CLI::App* cmd = app.add_subcommand(name, help);
  cmd->add_option("--task-type", args->task_type, "general, code, math, research, creative, reasoning, vision or fast")
      ->capture_default_str();
  cmd->add_flag("--no-memory", args->no_memory, "Neither read nor write the memory database");
  cmd->add_option("--max-tokens", args->max_tokens, "Upper bound on the answer's tokens")
      ->check(CLI::Range(1, kMaxAnswerTokens))
      ->capture_default_str();
  cmd->add_flag("--json", args->json, "Print the whole response as JSON");
  cmd->add_option("PROMPT", args->prompt, "The prompt, or - to read it from standard input")->required();
  cmd->callback([args] {
    const std::string prompt = read_text_argument(args->prompt);
    // required() only ensures that an argument was given. Blank text, or empty standard input
    // behind "-", is caught here and reported as a command-line error before a session is opened.
    if (text::trim(prompt).empty())
      throw CLI::ValidationError("PROMPT", "the prompt is empty; give the question to ask");
    // Unknown task-type texts route as general, as the session does.
    const auto task = try_parse<models::TaskType>(args->task_type).value_or(models::TaskType::GENERAL);
    // `own` holds the session made for --no-memory, while `session` merely points at that one or
    // at the shared default. Keep `own` in this outer scope, or the pointer would dangle before
    // ask_response runs.
    std::unique_ptr<KelvaneSession> own;
    KelvaneSession* session = nullptr;
    if (args->no_memory) {
      own = report_session();
      session = own.get();
    } else {
      session = &models::default_session();
    }
    const models::KelvaneResponse response = session->ask_response(prompt, task, args->max_tokens);
    if (args->json) {
      print_json(response.to_json());
    } else {
      std::cout << response.content << '\n';
    }
  });
}

void add_leaderboard(CLI::App& app) {
  // A lone shared string is enough for the one option; the callback's copy of the pointer keeps it
  // alive until parsing has filled it.
  auto task_type = std::make_shared<std::string>("general");
  CLI::App* cmd = app.add_subcommand("leaderboard", "Rank the available models for a task type");
  cmd->add_option("--task-type", *task_type, "general, code, math, research, creative, reasoning, vision or fast")
      ->capture_default_str();
  cmd->callback([task_type] {
    // Starts as an array so that a ranking with no rows prints [] and not null.
    Json rows = Json::array();
    for (const auto& row : report_session()->leaderboard(*task_type)) rows.push_back(row.to_json());
    print_json(rows);
  });
}

}  // namespace

void add_model_commands(CLI::App& app) {
  // The three commands differ only in name, help and default task type, so `kelvane code
  // --task-type math` asks as math.
  add_ask(app, "ask", "general", "Answer a prompt through the best available model");
  add_ask(app, "code", "code", "Answer a coding prompt through the best available model");
  add_ask(app, "research", "research", "Answer a research prompt through the best available model");
  add_leaderboard(app);
  // The session is created inside the callback, so registering quota and discover costs nothing
  // when another command runs.
  app.add_subcommand("quota", "Show how much of each provider's free allowance is used")->callback([] {
    print_json(report_session()->quota_health());
  });
  app.add_subcommand("discover", "Find free models beyond the built-in lists and attach them")->callback([] {
    print_json(report_session()->discover_models());
  });
}

}  // namespace kelvane::cli
