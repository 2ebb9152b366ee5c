// The system-inspector skill: a grounded report of this machine from the
// local-system probe (read-only system calls).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/json.h"
#include "contracts/skill_records.h"
#include "skills/skill_executor.h"

namespace kelvane::skills::catalog {

// Immutable; safe to call from several threads at once when the probe is.
class SystemInspectorSkill final : public skills::SkillExecutor {
 public:
  using Probe = std::function<Json(const std::filesystem::path& workspace_root)>;

  // The real probe of this machine (tools::probe_local_system) by default.
  explicit SystemInspectorSkill(Probe probe = {});

  // Status "completed" with `summary`, `facts`, `analysis_markdown` and
  // `evidence`. The objective is the payload's `objective`, else its
  // `request`; with neither throws InvalidArgument "system-inspector
  // requires an objective.". A fact missing from the probe's answer throws
  // Error naming it; the probe's own errors pass through.
  Json execute(const Json& payload, const SkillExecutionContext& context) const override;

 private:
  Probe probe_;
};

std::shared_ptr<const skills::SkillExecutor> make_system_inspector_executor();

}  // namespace kelvane::skills::catalog
