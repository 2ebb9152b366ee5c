/*
 * Turns command-line arguments into request text or workspace settings and prints JSON results;
 * the functions share no state.
 */
#include "cli/cli_support.h"

#include <filesystem>
#include <iostream>
#include <iterator>

#include "common/errors.h"

namespace kelvane::cli {

std::string read_text_argument(const std::string& argument) {
  if (argument != "-") return argument;
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

contracts::OperatorSettings workspace_settings(const std::string& workspace) {
  namespace fs = std::filesystem;
  contracts::OperatorSettings settings;
  if (!workspace.empty()) {
    // Made absolute before the check so the error names the full path; symbolic links are resolved
    // only once the folder is known to exist.
    const fs::path root = fs::absolute(workspace);
    if (!fs::is_directory(root)) throw InvalidArgument("Workspace folder does not exist: " + root.string());
    settings.workspace_root = fs::weakly_canonical(root);
  }
  return settings;
}

void print_json(const Json& value) { std::cout << json::dump_pretty(value) << '\n'; }

}  // namespace kelvane::cli
