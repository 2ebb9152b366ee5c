// Shared pieces of the `kelvane` tool: how sub-commands are registered,
// read their input and print JSON.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "common/json.h"
#include "contracts/operator_settings.h"

namespace kelvane::cli {

// Each area of the tool adds its sub-commands here (one function per file).
void add_inspect_commands(CLI::App& app);
void add_approvals_commands(CLI::App& app);
void add_skills_commands(CLI::App& app);
void add_skill_run_commands(CLI::App& app);
// Sub-commands of `kelvane inspect` that live in other areas' files.
void add_inspect_route_command(CLI::App& inspect);
void add_provider_commands(CLI::App& app);
void add_workers_commands(CLI::App& app);

// REQUEST "-" reads all of standard input; anything else is the text itself.
std::string read_text_argument(const std::string& argument);

// Settings for the workspace folder WORKSPACE (the current directory when
// empty), made absolute and resolved. Throws InvalidArgument "Workspace
// folder does not exist: {path}" when it is not a folder.
contracts::OperatorSettings workspace_settings(const std::string& workspace);

// Prints JSON two-space indented with non-ASCII kept, then a newline.
void print_json(const Json& value);

}  // namespace kelvane::cli
