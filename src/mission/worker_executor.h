// WorkerTaskExecutor: carries out one council task. The operation table
// maps "council:action" (dispatch_notes, execute_skill), "council:research"
// (prepare_step, enrich_output) and "council:critic" (review_step,
// review_mission) onto the council agents and the skill runtime.
//
// A skill execution reads the task's serialised settings back, takes the
// skill registry of that workspace from the executor's cache (made and
// loaded on first use), and runs the skill with a context made for the task:
// the executor's own model session, no memory, the task's dry-run flag, a
// new prompt-injection firewall sized by the settings and a copy of the
// task's state. While the skill runs, the cancel flag of the task's
// mission (in the workspace's state database) is the thread's cancel check
// (cancellation.h), so its waits stop soon after the mission is cancelled.
//
// The executor's own model session is a memory-less KelvaneSession with the
// default provider set-up (host keys), opened only when a skill first asks
// a model; an executor that never runs a model-backed skill never opens it.
//
// Thread-safety: execute may be called from any number of threads at once.
// The registry cache and the lazy session are guarded by their own mutexes;
// the agents and the skill runtime are stateless. The injected session (when
// given) must accept concurrent calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/mutex.h"
#include "contracts/language_model.h"
#include "contracts/operator_settings.h"
#include "contracts/skill_records.h"
#include "mission/worker_protocol.h"

namespace kelvane::skills {
class SkillRegistry;
}

namespace kelvane::mission {

// Finds a skill for a task's settings: the definition, or nullopt when the
// catalog of that workspace has no such skill. Must be safe to call from
// several threads at once.
using SkillLookup = std::function<std::optional<contracts::SkillDefinition>(const contracts::OperatorSettings& settings,
                                                                            const std::string& skill_name)>;

class WorkerTaskExecutor {
 public:
  // `session`: the model every skill execution gets; not owned, must outlive
  // the executor and accept concurrent calls. Null: the executor's own
  // memory-less session, opened on first use.
  explicit WorkerTaskExecutor(contracts::LanguageModel* session = nullptr);
  // As above, with skills found by `lookup` instead of the cached registry
  // per workspace (a test catalog). A null lookup means the cached registry.
  WorkerTaskExecutor(contracts::LanguageModel* session, SkillLookup lookup);
  ~WorkerTaskExecutor();
  WorkerTaskExecutor(const WorkerTaskExecutor&) = delete;
  WorkerTaskExecutor& operator=(const WorkerTaskExecutor&) = delete;

  // Runs the task's operation and returns a result with the task's id,
  // service and operation, status "completed", the output and `worker_id`.
  // Throws Error "Unsupported worker service: {service}" for another
  // service, "Unsupported action operation: {op}" (research, critic
  // likewise) for an unknown operation, "Skill not available on worker:
  // {name}" for a skill the catalog lacks, InvalidArgument for a payload
  // that misses what the operation reads, and whatever the skill or agent
  // throws.
  WorkerTaskResult execute(const WorkerTask& task, const std::string& worker_id) const;

  // How many times execute has been called (whatever its outcome).
  std::size_t executions() const { return executions_.load(); }

 private:
  class LazySession;

  Json execute_skill(const WorkerTask& task) const;
  std::optional<contracts::SkillDefinition> find_skill(const contracts::OperatorSettings& settings,
                                                       const std::string& skill_name) const;
  std::shared_ptr<skills::SkillRegistry> registry_for(const contracts::OperatorSettings& settings) const;

  // Constant after construction.
  const SkillLookup lookup_;
  const std::unique_ptr<LazySession> own_session_;  // null when a session was injected
  contracts::LanguageModel* const session_;         // the injected session or own_session_

  mutable std::atomic<std::size_t> executions_{0};

  // A registry is loaded before it is published and only read afterwards.
  mutable Mutex registries_mutex_;
  // By workspace root text.
  mutable std::map<std::string, std::shared_ptr<skills::SkillRegistry>> registries_ GUARDED_BY(registries_mutex_);
};

}  // namespace kelvane::mission
