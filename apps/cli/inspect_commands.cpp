// `kelvane inspect …`: the brain's stages on text, one at a time.
#include "brain/intent_resolver.h"
#include "cli/cli_support.h"

namespace kelvane::cli {
namespace {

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

}  // namespace

void add_inspect_commands(CLI::App& app) {
  CLI::App* inspect = app.add_subcommand("inspect", "Run one stage of the brain on a request and print its JSON");
  inspect->require_subcommand(1);
  add_intent(*inspect);
  add_inspect_route_command(*inspect);
}

}  // namespace kelvane::cli
