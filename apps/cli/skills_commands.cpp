// `kelvane skills` and `kelvane inspect route`: the skill catalog as the
// registry loads it, and the router's decision for one request.
#include <memory>
#include <string>
#include <vector>

#include "brain/intent_resolver.h"
#include "cli/cli_support.h"
#include "contracts/operator_settings.h"
#include "skills/skill_registry.h"
#include "skills/skill_router.h"

namespace kelvane::cli {

// Binds the catalog options, applies them to the process, and loads a registry that is either
// printed or used to route a request. CLI11 keeps references to the option struct and fills it
// while parsing, so the struct must outlive registration; the commands here hold it in a
// shared_ptr captured by their callback. The order is fixed: apply the options, build the
// settings, refresh the registry, then read it.
void add_catalog_options(CLI::App& cmd, CatalogOptions& options) {
  cmd.add_option("--external-root", options.external_roots,
                 "An external skill root, searched after KELVANE_SKILL_ROOTS (repeatable)");
  cmd.add_option("--trust", options.trusted,
                 "Trust the skill of this name, besides KELVANE_TRUSTED_SKILLS (repeatable)");
}

void apply_catalog_options(const CatalogOptions& options) {
  contracts::add_to_process_skill_catalog(options.external_roots, options.trusted);
}

std::unique_ptr<skills::SkillRegistry> load_registry(const CatalogOptions& options) {
  apply_catalog_options(options);
  // The options are not passed on here; they count only through the process-wide catalog changed
  // above, so the two steps cannot be swapped.
  auto registry = std::make_unique<skills::SkillRegistry>(contracts::OperatorSettings());
  registry->refresh();
  return registry;
}

namespace {

Json catalog_json(const skills::SkillRegistry& registry) {
  // Starting from an explicit array, and from objects below, makes empty results print as [] and
  // {} instead of null.
  Json list = Json::array();
  for (const auto& skill : registry.list()) {
    Json entry = Json::object();
    entry["name"] = skill.name;
    entry["category"] = skill.category;
    entry["version"] = skill.version;
    entry["source"] = to_string(skill.source);
    entry["trusted"] = skill.trusted;
    // The executor itself has no JSON form, so only its presence is reported.
    entry["has_executor"] = skill.executor != nullptr;
    entry["path"] = skill.path.string();
    list.push_back(std::move(entry));
  }
  Json errors = Json::object();
  for (const auto& [folder, message] : registry.load_errors()) errors[folder] = message;
  Json warnings = Json::object();
  for (const auto& [folder, message] : registry.load_warnings()) warnings[folder] = message;
  Json out = Json::object();
  out["skills"] = std::move(list);
  out["load_errors"] = std::move(errors);
  out["load_warnings"] = std::move(warnings);
  return out;
}

// Deriving from CatalogOptions lets the same struct go to add_catalog_options and load_registry by
// base reference.
struct RouteOptions : CatalogOptions {
  std::string request;
};

}  // namespace

void add_inspect_route_command(CLI::App& inspect) {
  auto options = std::make_shared<RouteOptions>();
  CLI::App* cmd = inspect.add_subcommand("route", "Route a request to skills and print the RoutingDecision");
  add_catalog_options(*cmd, *options);
  cmd->add_option("request", options->request, "The request; - reads standard input")->required();
  cmd->callback([options] {
    // Held in a local so the registry outlives the router built from its settings. It loads before
    // the request is read, so a load that throws leaves standard input unread.
    const auto registry = load_registry(*options);
    const auto intent = brain::IntentResolver().resolve(read_text_argument(options->request));
    print_json(skills::SkillRouter(registry->settings()).route(intent, registry->list()).to_json());
  });
}

void add_skills_commands(CLI::App& app) {
  auto options = std::make_shared<CatalogOptions>();
  CLI::App* cmd = app.add_subcommand("skills", "List the loaded skills and the load errors");
  add_catalog_options(*cmd, *options);
  // The temporary registry lives until the whole expression ends, so the reference given to
  // catalog_json stays valid while the JSON is built.
  cmd->callback([options] { print_json(catalog_json(*load_registry(*options))); });
}

}  // namespace kelvane::cli
