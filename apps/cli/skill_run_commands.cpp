// `kelvane skill run`: one skill through the skill runtime on one payload,
// the skill author's way to try a skill alone.
#include <memory>
#include <string>

#include "cli/cli_support.h"
#include "common/errors.h"
#include "contracts/operator_settings.h"
#include "models/session.h"
#include "safety/injection_firewall.h"
#include "skills/skill_registry.h"
#include "skills/skill_runtime.h"

namespace kelvane::cli {
namespace {

// Runs one named skill on one payload and prints the runtime's result as JSON. CLI11 fills the
// options while parsing, then the callback applies the catalog options to the process before it
// builds the settings and the registry. An unknown skill or a payload that is not an object throws
// before the skill executes.
struct SkillRunOptions : CatalogOptions {
  std::string name;
  std::string workspace;
  bool dry_run = false;
  std::string payload;
  std::string request;
};

// The request is the objective too, unless the payload names one: a skill
// run alone has no intent resolver to make one (the content skills need it).
Json build_payload(const SkillRunOptions& options) {
  if (options.payload.empty()) return Json{{"request", options.request}, {"objective", options.request}};
  Json payload = json::parse(read_text_argument(options.payload), "--payload");
  if (!payload.is_object()) throw InvalidArgument("--payload must be a JSON object.");
  if (!options.request.empty() && !payload.contains("request")) payload["request"] = options.request;
  if (!options.request.empty() && !payload.contains("objective")) payload["objective"] = options.request;
  return payload;
}

void run_skill(const SkillRunOptions& options) {
  apply_catalog_options(options);
  const contracts::OperatorSettings settings = workspace_settings(options.workspace);
  skills::SkillRegistry registry(settings);
  // The lookup below reads what this refresh loads, so it has to come first.
  registry.refresh();
  const auto skill = registry.get(options.name);
  if (!skill) throw NotFound("Unknown skill: " + options.name);

  const safety::PromptInjectionFirewall firewall(static_cast<std::size_t>(settings.prompt_injection_max_chars));
  skills::SkillExecutionContext context;
  context.settings = settings;
  context.dry_run = options.dry_run;
  // The context keeps plain pointers to the firewall and the session, so both are locals here that
  // live until execute has returned.
  context.sanitizer = &firewall;
  // Prompt-only skills ask the best available model; nothing is remembered.
  models::SessionOptions session_options;
  session_options.memory = false;
  models::KelvaneSession session(session_options);
  context.session = &session;
  print_json(skills::SkillRuntime().execute(*skill, build_payload(options), context));
}

}  // namespace

void add_skill_run_commands(CLI::App& app) {
  CLI::App* skill = app.add_subcommand("skill", "Work with one skill");
  // A bare `kelvane skill` is a usage error, not a silent success.
  skill->require_subcommand(1);
  // Shared with the callback, because parsing fills the options after this function has ended.
  auto options = std::make_shared<SkillRunOptions>();
  CLI::App* run = skill->add_subcommand("run", "Run one skill through the skill runtime and print its output JSON");
  run->add_option("name", options->name, "The skill's name")->required();
  run->add_option("--workspace", options->workspace, "The workspace folder (default: the current folder)");
  run->add_flag("--dry-run", options->dry_run, "Run as a dry run: no irreversible action");
  run->add_option("--payload", options->payload, "The payload as a JSON object; - reads standard input");
  run->add_option("--request", options->request, "The request text (the payload when --payload is absent)");
  add_catalog_options(*run, *options);
  run->callback([options] { run_skill(*options); });
}

}  // namespace kelvane::cli
