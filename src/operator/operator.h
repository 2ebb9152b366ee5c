// KelvaneOperator runs one request end to end: it recalls memory, resolves
// the intent, routes the request to catalog skills, applies the safety
// policy, builds a plan, opens (or resumes) the mission in the audit store,
// hands the plan to the mission orchestrator and turns what came back into
// an OperatorResult. A conversation-only request is answered with the fixed
// clarification text (Arabic when the request holds Arabic script) and a
// blocked request with the blocked result; neither reaches the orchestrator.
//
// Thread-safety: one operator handles one request at a time; callers that
// serve several users build one operator per request. It keeps no
// per-request state of its own: what survives a request lives in the audit
// log, the state database and (when memory is on and the run was not a dry
// run) the memory graph.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brain/recovery_manager.h"
#include "brain/result_validator.h"
#include "contracts/brain_contracts.h"
#include "contracts/operator_settings.h"
#include "models/providers/base_provider.h"
#include "operator/response_composer.h"
#include "safety/injection_firewall.h"
#include "skills/skill_runtime.h"

namespace kelvane::memory {
class ContextMemory;
}
namespace kelvane::models {
class KelvaneSession;
}
namespace kelvane::skills {
class SkillRegistry;
}
namespace kelvane::mission {
class MissionAuditStore;
class MissionOrchestrator;
}  // namespace kelvane::mission

namespace kelvane::op {

using models::providers::ProviderSecrets;

// The clarification answer: Arabic when any character of `request` lies in
// U+0600–U+06FF, else English. Lines joined by "\n", no final newline.
std::string clarification_text(const std::string& request);

// How one request runs.
struct HandleOptions {
  bool confirmed = false;                        // the user's explicit go-ahead for high-risk or mutating steps
  bool dry_run = false;                          // a dry run is asked for
  std::optional<std::string> resume_mission_id;  // an earlier mission to continue
  // When present (even empty), replaces the memory recall.
  std::optional<std::string> memory_context_override;
  // The run a cancel request refers to (see PersistentStateStore's mission
  // runs).
  std::optional<std::string> run_id;
};

class KelvaneOperator {
 public:
  // Builds every collaborator in order: settings (the given ones, else
  // defaults); the session (the given one, not owned and outliving this
  // operator, else a new one with CORE_BRAIN_PROMPT as system prompt, memory
  // as `enable_memory` says, `provider_secrets`, and the host machine's keys
  // allowed only when no provider secrets were given); context memory when
  // the session has a memory graph; the skill registry, refreshed once
  // (loading the catalog); resolver, router, guard, firewall, planner, skill
  // runtime, validator, recovery manager; the audit store (opening the
  // workspace's state database); the orchestrator; the composer. Throws
  // what the session, the audit store or the orchestrator throw.
  explicit KelvaneOperator(std::optional<contracts::OperatorSettings> settings = std::nullopt,
                           models::KelvaneSession* session = nullptr,
                           std::optional<ProviderSecrets> provider_secrets = std::nullopt);
  ~KelvaneOperator();
  KelvaneOperator(const KelvaneOperator&) = delete;
  KelvaneOperator& operator=(const KelvaneOperator&) = delete;

  // Runs one request with the options (see HandleOptions). Bytes of
  // `request` that are not UTF-8 are read as U+FFFD. A cancelled mission's
  // result is "failed" with "Mission cancelled by the user." first among
  // the risks. Catches nothing: errors of any collaborator (catalog, audit
  // store, orchestrator) reach the caller. Failed steps are not errors;
  // they come back as step results graded by the validator.
  contracts::OperatorResult handle(const std::string& request, const HandleOptions& options);
  // The same with the options in their order.
  contracts::OperatorResult handle(const std::string& request, bool confirmed = false, bool dry_run = false,
                                   const std::optional<std::string>& resume_mission_id = std::nullopt,
                                   const std::optional<std::string>& memory_context_override = std::nullopt);

  // The composer's text of handle's result.
  std::string handle_as_text(const std::string& request, bool confirmed = false, bool dry_run = false,
                             const std::optional<std::string>& resume_mission_id = std::nullopt,
                             const std::optional<std::string>& memory_context_override = std::nullopt);

  const contracts::OperatorSettings& settings() const { return settings_; }
  models::KelvaneSession& session() { return *session_; }
  const ResponseComposer& composer() const { return composer_; }

 private:
  // Constant after construction, built in this order.
  const contracts::OperatorSettings settings_;
  std::unique_ptr<models::KelvaneSession> owned_session_;  // null when a session was given
  models::KelvaneSession* session_;
  std::unique_ptr<memory::ContextMemory> memory_;  // null when the session has no memory graph
  std::unique_ptr<skills::SkillRegistry> registry_;
  const safety::PromptInjectionFirewall sanitizer_;
  const skills::SkillRuntime runtime_{};
  const brain::ResultValidator validator_{};
  const brain::RecoveryManager recovery_;
  std::unique_ptr<mission::MissionAuditStore> audit_store_;
  std::unique_ptr<mission::MissionOrchestrator> orchestrator_;
  const ResponseComposer composer_{};
};

// The package facade's one-call mission: a new KelvaneOperator with default
// settings, and its handle_as_text for `prompt` and the options.
std::string operate(const std::string& prompt, bool confirmed = false, bool dry_run = false,
                    const std::optional<std::string>& resume_mission_id = std::nullopt,
                    const std::optional<std::string>& memory_context_override = std::nullopt);

}  // namespace kelvane::op
