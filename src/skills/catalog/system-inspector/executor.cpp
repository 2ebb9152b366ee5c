#include "skills/catalog/system-inspector/executor.h"

#include "common/errors.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "skills/catalog/workspace_skill_text.h"
#include "skills/skill_execution_context.h"
#include "tools/system_probe.h"

namespace kelvane::skills::catalog {
namespace {

// A required fact as text; numbers in their JSON form.
std::string fact(const Json& facts, std::string_view key, std::string_view sub = {}) {
  // Works on a pointer into `facts` to avoid copies, with null standing for "not there". The
  // contains check comes first because `[]` on a const Json requires the key to exist.
  const Json* value = facts.is_object() && facts.contains(std::string(key)) ? &facts[std::string(key)] : nullptr;
  std::string name(key);
  // The name grows only once the outer key is found, so the error tells the cases apart: it says
  // "memory" when the whole group is missing and "memory.total_human" when only that entry is.
  if (value != nullptr && !sub.empty()) {
    name += "." + std::string(sub);
    value = value->is_object() && value->contains(std::string(sub)) ? &(*value)[std::string(sub)] : nullptr;
  }
  // Only single values pass, because an object or array would put raw JSON in the report. An empty
  // string does pass and shows up as an empty fact.
  if (value == nullptr || value->is_null() || value->is_object() || value->is_array()) {
    throw Error("The system probe did not report " + name + ".");
  }
  // Strings are taken directly because dump() would wrap them in quotes; a number such as 8
  // becomes "8".
  return value->is_string() ? value->get<std::string>() : value->dump();
}

}  // namespace

SystemInspectorSkill::SystemInspectorSkill(Probe probe) : probe_(std::move(probe)) {
  // Calling an empty std::function throws bad_function_call, so an empty probe is replaced here
  // and execute can call it unchecked.
  if (!probe_) probe_ = [](const std::filesystem::path& root) { return tools::probe_local_system(root); };
}

Json SystemInspectorSkill::execute(const Json& payload, const SkillExecutionContext& context) const {
  std::string objective = payload_text(payload, "objective");
  if (text::trim(objective).empty()) objective = payload_text(payload, "request");
  if (text::trim(objective).empty()) throw InvalidArgument("system-inspector requires an objective.");

  // Only the root is needed; building WorkspaceTools would create the artifact folder.
  const Json facts = probe_(context.settings.workspace_root);
  const std::string hostname = fact(facts, "hostname"), platform = fact(facts, "platform");
  const std::string release = fact(facts, "platform_release"), label = fact(facts, "platform_label");
  const std::string user = fact(facts, "username"), machine = fact(facts, "machine");
  const std::string architecture = fact(facts, "architecture"), processor = fact(facts, "processor");
  const std::string cpus = fact(facts, "cpu_count_logical");
  const std::string ram_total = fact(facts, "memory", "total_human");
  const std::string ram_available = fact(facts, "memory", "available_human");
  const std::string disk_free = fact(facts, "disk", "free_human"), disk_path = fact(facts, "disk", "path");
  const std::string root = fact(facts, "workspace_root"), cwd = fact(facts, "cwd");
  const std::string version = fact(facts, "runtime", "version");
  const std::string executable = fact(facts, "runtime", "executable");
  std::vector<std::string> addresses;
  if (facts.contains("network") && facts["network"].is_object() && facts["network"].contains("ip_addresses") &&
      facts["network"]["ip_addresses"].is_array()) {
    for (const auto& address : facts["network"]["ip_addresses"]) {
      if (address.is_string()) addresses.push_back(address.get<std::string>());
    }
  }

  const std::string runtime = "KELVANE " + version + " | " + executable;
  std::vector<std::string> evidence = {
      "platform:" + platform + " " + release,
      "platform_label:" + label,
      "hostname:" + hostname,
      "username:" + user,
      "machine:" + machine,
      "architecture:" + architecture,
      "runtime:" + runtime,
      "cpu.logical:" + cpus,
      "memory.total:" + ram_total,
      "memory.available:" + ram_available,
      "disk.free:" + disk_free + " on " + disk_path,
      "workspace:" + root,
      "cwd:" + cwd,
  };
  if (!addresses.empty()) evidence.push_back("network.ips:" + join(addresses, ", "));

  std::vector<std::string> lines = {
      "# Objective",
      objective,
      "",
      "# System Summary",
      "- Hostname: " + ticked(hostname),
      "- User: " + ticked(user),
      "- OS: " + ticked(platform + " " + release),
      "- Platform label: " + ticked(label),
      "- Machine: " + ticked(machine),
      "- Architecture: " + ticked(architecture),
      "- Processor: " + ticked(processor),
      "- Logical CPU count: " + ticked(cpus),
      "- RAM total: " + ticked(ram_total),
      "- RAM available: " + ticked(ram_available),
      "- Workspace disk free: " + ticked(disk_free) + " on " + ticked(disk_path),
      "- Runtime: " + ticked("KELVANE " + version) + " at " + ticked(executable),
      "- Workspace root: " + ticked(root),
      "- Current working directory: " + ticked(cwd),
  };
  if (!addresses.empty())
    lines.insert(lines.end(), {"", "# Network", "- Non-loopback IPs: " + ticked(join(addresses, ", "))});
  lines.insert(lines.end(),
               {"", "# Validation", "- Report is grounded in local runtime system calls and safe read-only probes.",
                "- No destructive actions were performed.", "", "# Evidence"});
  for (const auto& line : evidence) lines.push_back("- " + line);

  return Json{
      {"status", "completed"},
      {"summary", "Inspected " + hostname + " running " + platform + " " + release + " with " + cpus +
                      " logical CPU(s), " + ram_total + " RAM, and " + disk_free + " free on the workspace disk."},
      {"facts", facts},
      {contracts::output_key::kAnalysisMarkdown, join(lines, "\n")},
      {"evidence", evidence}};
}

std::shared_ptr<const skills::SkillExecutor> make_system_inspector_executor() {
  return std::make_shared<const SystemInspectorSkill>();
}

}  // namespace kelvane::skills::catalog
