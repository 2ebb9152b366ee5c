// `kelvane inspect …`: the brain's stages on text, one at a time.
#include <memory>
#include <string>

#include "brain/intent_resolver.h"
#include "brain/request_targets.h"
#include "cli/cli_support.h"
#include "contracts/operator_settings.h"
#include "operator/brain_front.h"
#include "safety/injection_firewall.h"
#include "skills/skill_registry.h"

namespace kelvane::cli {
namespace {

// Defines the intent, safety, plan, targets and sanitize stages as sub-commands that take one text
// and print JSON. The add_ functions bind the command line to a shared options record, and the
// callback's copy of the pointer keeps that record alive until parsing has filled it. Safety and
// plan share a path: load a skill registry, run the brain front once, print one part of the
// result. The other three work without a registry.
struct IntentOptions {
  std::string request;
  std::string memory_context;
};

void add_intent(CLI::App& inspect) {
  auto options = std::make_shared<IntentOptions>();
  CLI::App* cmd = inspect.add_subcommand("intent", "Resolve a request into its TaskIntent");
  cmd->add_option("--memory-context", options->memory_context, "Memory context (does not change the result)");
  cmd->add_option("request", options->request, "The request; - reads standard input")->required();
  cmd->callback([options] {
    const brain::IntentResolver resolver;
    print_json(resolver.resolve(read_text_argument(options->request), options->memory_context).to_json());
  });
}

// Deriving from CatalogOptions lets one record go both to add_catalog_options while registering
// and to load_registry when the command runs.
struct BrainOptions : CatalogOptions {
  std::string request;
  bool confirmed = false;
  bool dry_run = false;
};

op::BrainFront run_brain_front(const BrainOptions& options) {
  // Held in a local so the registry outlives the whole call below, which reads both its settings
  // and its skill list.
  const auto registry = load_registry(options);
  // The braces fill BrainFrontOptions by position, and the last two values are both bools:
  // swapping them would compile and turn --confirmed into --dry-run.
  return op::run_brain_front(registry->settings(), registry->list(), read_text_argument(options.request),
                             op::BrainFrontOptions{{}, options.confirmed, options.dry_run});
}

// Options are bound to fields of `*options`, but no pointer is kept here. The caller must capture
// `options` in the callback it attaches to the returned command, or parsing would write into freed
// memory.
CLI::App* add_brain_command(CLI::App& inspect, const char* name, const char* description,
                            const std::shared_ptr<BrainOptions>& options) {
  CLI::App* cmd = inspect.add_subcommand(name, description);
  add_catalog_options(*cmd, *options);
  cmd->add_flag("--confirmed", options->confirmed, "The user confirmed the mission");
  cmd->add_flag("--dry-run", options->dry_run, "Ask for a dry run");
  cmd->add_option("request", options->request, "The request; - reads standard input")->required();
  return cmd;
}

void add_safety(CLI::App& inspect) {
  auto options = std::make_shared<BrainOptions>();
  add_brain_command(inspect, "safety", "Judge a routed request and print the SafetyDecision", options)
      ->callback([options] { print_json(run_brain_front(*options).safety.to_json()); });
}

void add_plan(CLI::App& inspect) {
  auto options = std::make_shared<BrainOptions>();
  add_brain_command(inspect, "plan", "Plan a request and print the ExecutionPlan", options)->callback([options] {
    print_json(run_brain_front(*options).plan.to_json());
  });
}

// Built without add_brain_command, so --confirmed and --dry-run are not accepted here.
void add_targets(CLI::App& inspect) {
  auto options = std::make_shared<BrainOptions>();
  CLI::App* cmd = inspect.add_subcommand("targets", "Print the concrete targets the planner finds in a request");
  // Accepted like the other brain commands; targets come from the text alone.
  add_catalog_options(*cmd, *options);
  cmd->add_option("request", options->request, "The request; - reads standard input")->required();
  cmd->callback(
      [options] { print_json(brain::RequestTargets::extract(read_text_argument(options->request)).to_json()); });
}

struct SanitizeOptions {
  std::string text;
  std::string source = "external";
  std::size_t max_chars = static_cast<std::size_t>(contracts::OperatorSettings{}.prompt_injection_max_chars);
};

void add_sanitize(CLI::App& inspect) {
  auto options = std::make_shared<SanitizeOptions>();
  CLI::App* cmd = inspect.add_subcommand("sanitize", "Pass outside text through the prompt-injection firewall");
  cmd->add_option("--source", options->source, "Source label named in the header")->capture_default_str();
  // The default shown in the help is captured at this call, from the value the record already
  // holds. Zero passes the check and reaches the firewall as the limit.
  cmd->add_option("--max-chars", options->max_chars, "Most characters kept")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cmd->add_option("text", options->text, "The text; - reads standard input")->required();
  cmd->callback([options] {
    const safety::PromptInjectionFirewall firewall(options->max_chars);
    Json out = Json::object();
    out["text"] = firewall.sanitize_text(read_text_argument(options->text), options->source);
    print_json(out);
  });
}

}  // namespace

void add_inspect_commands(CLI::App& app) {
  CLI::App* inspect = app.add_subcommand("inspect", "Run one stage of the brain on a request and print its JSON");
  // Exactly one stage per run: a bare `inspect` is a parse error.
  inspect->require_subcommand(1);
  add_intent(*inspect);
  add_inspect_route_command(*inspect);
  add_safety(*inspect);
  add_sanitize(*inspect);
  add_targets(*inspect);
  add_plan(*inspect);
}

}  // namespace kelvane::cli
