#include "mission/worker_executor.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "common/cancellation.h"
#include "common/errors.h"
#include "common/json_reader.h"
#include "mission/council_agents.h"
#include "mission/interrupted_edits.h"
#include "mission/mission_audit.h"
#include "mission/mission_journal.h"
#include "models/session.h"
#include "runtime/state_store.h"
#include "safety/injection_firewall.h"
#include "skills/skill_registry.h"
#include "skills/skill_runtime.h"

namespace kelvane::mission {

using contracts::AgentReview;
using contracts::CompletionState;
using contracts::ExecutionPlan;
using contracts::PlanStep;
using contracts::StepExecutionResult;

namespace {

// The cancel check of a skill execution: its mission's flag in the
// workspace's state database (opened on the first ask), asked at most once
// per poll interval. None when the task names no mission or the workspace
// has no database: nothing could have cancelled it (and asking must not
// create one).
cancellation::Check mission_cancel_check(const contracts::OperatorSettings& settings, const std::string& mission_id) {
  if (mission_id.empty()) return nullptr;
  const std::filesystem::path db_path = settings.state_db_path();
  if (!std::filesystem::exists(db_path)) return nullptr;
  struct Flag {
    Mutex mutex;
    std::unique_ptr<runtime::PersistentStateStore> store GUARDED_BY(mutex);
  };
  auto flag = std::make_shared<Flag>();
  return cancellation::throttled(
      [flag, db_path, key_path = settings.approval_key_path(), mission_id] {
        MutexLock lock(flag->mutex);
        if (!flag->store) flag->store = std::make_unique<runtime::PersistentStateStore>(db_path, key_path);
        return flag->store->mission_cancel_requested(mission_id);
      },
      cancellation::kPollInterval);
}

}  // namespace

// The executor's own model session: a memory-less KelvaneSession with the
// default provider set-up, made on the first ask. A failed construction is
// retried by the next ask.
class WorkerTaskExecutor::LazySession final : public contracts::LanguageModel {
 public:
  std::string ask(const std::string& prompt, const std::string& task_type, int max_tokens, double temperature,
                  bool remember) override {
    return session().ask(prompt, task_type, max_tokens, temperature, remember);
  }
  NamedAnswer ask_named(const std::string& prompt, const std::string& task_type, int max_tokens, double temperature,
                        bool remember) override {
    return session().ask_named(prompt, task_type, max_tokens, temperature, remember);
  }

 private:
  models::KelvaneSession& session() {
    MutexLock lock(mutex_);
    if (!session_) {
      models::SessionOptions options;
      options.memory = false;
      session_ = std::make_unique<models::KelvaneSession>(std::move(options));
    }
    return *session_;
  }

  Mutex mutex_;  // the session locks its own calls
  std::unique_ptr<models::KelvaneSession> session_ GUARDED_BY(mutex_);
};

namespace {

// One instance of each serves all executors and threads, and execute calls them without a lock. An
// agent that gained mutable state would need its own guard.
const ActionAgent kActionAgent;
const ResearchAgent kResearchAgent;
const CriticAgent kCriticAgent;
const skills::SkillRuntime kSkillRuntime;

// Starts from an explicit array so that an empty list is written as [] and not as null.
Json text_list_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

PlanStep read_step(const json::RecordReader& r) { return PlanStep::from_json(r.require("step")); }

// An absent list counts as no results, so a mission can be reviewed before any step has run. A
// value of another type is refused, and one bad item fails the whole read.
std::vector<StepExecutionResult> read_step_results(const json::RecordReader& r) {
  std::vector<StepExecutionResult> out;
  const Json* list = r.find("step_results");
  if (list == nullptr) return out;
  if (!list->is_array()) r.fail("step_results", "must be a list.");
  for (const auto& item : *list) out.push_back(StepExecutionResult::from_json(item));
  return out;
}

}  // namespace

WorkerTaskExecutor::WorkerTaskExecutor(contracts::LanguageModel* session) : WorkerTaskExecutor(session, nullptr) {}

// Members are initialised in the order the class declares them, whatever the order here.
// own_session_ must stay declared before session_, which takes its pointer from it.
WorkerTaskExecutor::WorkerTaskExecutor(contracts::LanguageModel* session, SkillLookup lookup)
    : lookup_(std::move(lookup)),
      own_session_(session == nullptr ? std::make_unique<LazySession>() : nullptr),
      session_(session == nullptr ? own_session_.get() : session) {}

// Defined here, where LazySession is a complete type: the unique_ptr member cannot delete it from
// the header, which only declares the class.
WorkerTaskExecutor::~WorkerTaskExecutor() = default;

WorkerTaskResult WorkerTaskExecutor::execute(const WorkerTask& task, const std::string& worker_id) const {
  executions_.fetch_add(1);
  const std::string& service = task.service_name;
  const std::string& op = task.operation;
  const json::RecordReader r(task.payload, "payload");
  Json output;
  if (service == kModelService) {
    if (op != "execute_skill") throw Error("Unsupported model operation: " + op);
    output = execute_skill(task);
  } else if (service == kActionService) {
    if (op == "dispatch_notes") {
      output = text_list_json(kActionAgent.dispatch_notes(read_step(r)));
    } else if (op == "execute_skill") {
      output = execute_skill(task);
    } else {
      throw Error("Unsupported action operation: " + op);
    }
  } else if (service == kResearchService) {
    if (op == "prepare_step") {
      output = text_list_json(
          kResearchAgent.prepare_step(r.text_or("request", ""), read_step(r), r.object_or_empty("payload")));
    } else if (op == "enrich_output") {
      auto [enriched, review] =
          kResearchAgent.enrich_output(r.text_or("request", ""), read_step(r), r.value_or("output", nullptr));
      output = Json::object();
      output["output"] = std::move(enriched);
      output["review"] = review ? review->to_json() : Json(nullptr);
    } else {
      throw Error("Unsupported research operation: " + op);
    }
  } else if (service == kCriticService) {
    if (op == "review_step") {
      const auto status = r.enumeration<CompletionState>("validation_status");
      output = kCriticAgent.review_step(r.text_or("request", ""), read_step(r), r.value_or("output", nullptr), status)
                   .to_json();
    } else if (op == "review_mission") {
      output = kCriticAgent.review_mission(ExecutionPlan::from_json(r.require("plan")), read_step_results(r)).to_json();
    } else {
      throw Error("Unsupported critic operation: " + op);
    }
  } else {
    throw Error("Unsupported worker service: " + service);
  }

  WorkerTaskResult result;
  result.task_id = task.task_id;
  result.service_name = task.service_name;
  result.operation = task.operation;
  result.status = "completed";
  result.output = std::move(output);
  result.worker_id = worker_id;
  return result;
}

Json WorkerTaskExecutor::execute_skill(const WorkerTask& task) const {
  const json::RecordReader r(task.payload, "payload");
  const std::string skill_name = r.text("skill_name");
  const Json context_json = r.object_or_empty("context");
  const json::RecordReader context_reader(context_json, "payload.context");

  skills::SkillExecutionContext context;
  context.settings = settings_from_json(context_reader.object_or_empty("settings"));
  const auto skill = find_skill(context.settings, skill_name);
  if (!skill) throw Error("Skill not available on worker: " + skill_name);

  const safety::PromptInjectionFirewall firewall(
      static_cast<std::size_t>(std::max(0, context.settings.prompt_injection_max_chars)));
  context.session = session_;
  context.memory = nullptr;
  context.dry_run = context_reader.boolean_or("dry_run", false);
  context.sanitizer = &firewall;
  context.state = context_reader.object_or_empty("state");
  // An edit records its intent in the mission's journal before it replaces
  // the file, so a resume after a crash knows what may have landed. Only a
  // mission of this workspace has a journal here (a remote worker's
  // workspace holds none).
  std::optional<MissionJournal> journal;
  const bool plain_id = !task.mission_id.empty() && task.mission_id.find_first_of("/\\:") == std::string::npos &&
                        task.mission_id != "." && task.mission_id != "..";
  if (!context.dry_run && plain_id) {
    const std::filesystem::path audit = context.settings.artifact_root() / "missions" / (task.mission_id + ".json");
    std::error_code ec;
    if (std::filesystem::is_regular_file(audit, ec)) {
      journal.emplace(journal_path_for(audit));
      // Numbers after the save the audit file holds, so a reader following
      // the journal from that save sees the intent.
      try {
        if (const auto record = read_audit_record(audit)) journal->advance_to(stored_sequence(*record));
      } catch (const Error&) {
        // An unreadable audit file holds no number to follow.
      }
      context.on_edit_intent = [&journal, &task](const tools::EditIntent& intent) {
        journal->record_intent(task.step_id, kFileEditEffect, task.idempotency_key, edit_intent_fields(intent));
      };
    }
  }
  // The skill's waits (a command, the browser, a model call) stop once the
  // mission is cancelled.
  const cancellation::Scope cancel_scope(mission_cancel_check(context.settings, task.mission_id));
  return kSkillRuntime.execute(*skill, r.object_or_empty("skill_payload"), context);
}

// An injected lookup replaces the registry completely: a skill it does not know is reported as
// missing, with no second search in the cached registry.
std::optional<contracts::SkillDefinition> WorkerTaskExecutor::find_skill(const contracts::OperatorSettings& settings,
                                                                         const std::string& skill_name) const {
  if (lookup_) return lookup_(settings, skill_name);
  // The lookup runs outside registries_mutex_, which is sound only while a published registry is
  // never refreshed. The returned shared_ptr keeps the registry alive until get has finished.
  return registry_for(settings)->get(skill_name);
}

std::shared_ptr<skills::SkillRegistry> WorkerTaskExecutor::registry_for(
    const contracts::OperatorSettings& settings) const {
  const std::string key = settings.workspace_root.string();
  MutexLock lock(registries_mutex_);
  auto it = registries_.find(key);
  if (it != registries_.end()) return it->second;
  // Loaded under the lock: the registry's refresh must not overlap any
  // other call on it, and once published it is only read.
  auto registry = std::make_shared<skills::SkillRegistry>(settings);
  registry->refresh();
  registries_.emplace(key, registry);
  return registry;
}

}  // namespace kelvane::mission
