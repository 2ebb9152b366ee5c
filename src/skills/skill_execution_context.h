// The bundle of services every skill executor receives.
#pragma once

#include "common/json.h"
#include "contracts/language_model.h"
#include "contracts/operator_settings.h"
#include "tools/workspace_edits.h"

namespace kelvane::memory {
class ContextMemory;
}
namespace kelvane::safety {
class PromptInjectionFirewall;
}

namespace kelvane::skills {

struct SkillExecutionContext {
  contracts::OperatorSettings settings;                        // workspace, limits and switches
  contracts::LanguageModel* session = nullptr;                 // model access; not owned
  memory::ContextMemory* memory = nullptr;                     // absent on the worker side; not owned
  bool dry_run = false;                                        // no irreversible action may happen
  const safety::PromptInjectionFirewall* sanitizer = nullptr;  // firewall for outside text; not owned
  Json state = Json::object();                                 // mission state (memory_context, confirmed, mission_id)
  // Told by the file editor under the file's lock, after rendering and
  // before replacing the file; empty: nothing. Throwing stops the edit.
  tools::EditIntentCallback on_edit_intent = nullptr;
};

}  // namespace kelvane::skills
