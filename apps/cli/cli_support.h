// Shared pieces of the `kelvane` tool: how sub-commands are registered,
// read their input and print JSON.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "contracts/operator_settings.h"

namespace kelvane::skills {
class SkillRegistry;
}

namespace kelvane::cli {

// The catalog options of the commands that load skills.
struct CatalogOptions {
  std::vector<std::string> external_roots;  // --external-root, in order
  std::vector<std::string> trusted;         // --trust, skill names
};

// Adds --external-root and --trust to `cmd`, writing into `options`.
void add_catalog_options(CLI::App& cmd, CatalogOptions& options);

// Adds the options' roots and trusted names to the process's skill catalog
// (after KELVANE_SKILL_ROOTS and KELVANE_TRUSTED_SKILLS), so every settings
// record made afterwards carries them. Call once, before building settings.
void apply_catalog_options(const CatalogOptions& options);

// apply_catalog_options, then a refreshed registry over the default settings.
std::unique_ptr<skills::SkillRegistry> load_registry(const CatalogOptions& options);

// Each area of the tool adds its sub-commands here (one function per file).
void add_inspect_commands(CLI::App& app);
void add_provider_commands(CLI::App& app);
void add_model_commands(CLI::App& app);
void add_skills_commands(CLI::App& app);
void add_skill_run_commands(CLI::App& app);
// Sub-commands of `kelvane inspect` that live in other areas' files.
void add_inspect_route_command(CLI::App& inspect);
void add_approvals_commands(CLI::App& app);
void add_workers_commands(CLI::App& app);
void add_missions_commands(CLI::App& app);
void add_portal_commands(CLI::App& app);
void add_agent_commands(CLI::App& app);

// REQUEST "-" reads all of standard input; anything else is the text itself.
std::string read_text_argument(const std::string& argument);

// Settings for the workspace folder WORKSPACE (the current directory when
// empty), made absolute and resolved. Throws InvalidArgument "Workspace
// folder does not exist: {path}" when it is not a folder.
contracts::OperatorSettings workspace_settings(const std::string& workspace);

// Prints JSON two-space indented with non-ASCII kept, then a newline.
void print_json(const Json& value);

}  // namespace kelvane::cli
