// The `kelvane` tool: JSON on standard output, errors on standard error;
// exit status 0 on success, 1 on failure, 2 on a usage error.
#include <algorithm>
#include <exception>
#include <iostream>
#include <string>

#include "cli/cli_support.h"
#include "common/errors.h"
#include "kelvane/version.h"

int main(int argc, char** argv) {
  CLI::App app{"kelvane: inspect, try and operate the KELVANE desktop operator"};
  app.set_version_flag("--version", KELVANE_VERSION_TEXT);
  app.require_subcommand(1);
  kelvane::cli::add_inspect_commands(app);
  kelvane::cli::add_provider_commands(app);
  kelvane::cli::add_model_commands(app);
  kelvane::cli::add_skills_commands(app);
  kelvane::cli::add_approvals_commands(app);
  kelvane::cli::add_skill_run_commands(app);
  kelvane::cli::add_workers_commands(app);
  kelvane::cli::add_missions_commands(app);
  kelvane::cli::add_portal_commands(app);
  kelvane::cli::add_agent_commands(app);
  // A first word that is neither an option nor a command: name it and the
  // real commands, rather than only asking for a command.
  const auto commands = app.get_subcommands([](const CLI::App*) { return true; });
  const auto known = [&](const std::string& word) {
    return std::any_of(commands.begin(), commands.end(), [&](CLI::App* command) { return command->check_name(word); });
  };
  if (argc > 1 && argv[1][0] != '-' && !known(argv[1])) {
    std::string names;
    for (const CLI::App* command : commands) {
      names += names.empty() ? "" : ", ";
      names += command->get_name();
    }
    std::cerr << "Unknown command: " << argv[1] << ". Commands: " << names << ".\n"
              << "Run with --help for more information.\n";
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
