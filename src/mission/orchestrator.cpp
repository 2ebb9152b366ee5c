#include "mission/orchestrator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "brain/recovery_manager.h"
#include "brain/result_validator.h"
#include "common/cancellation.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/process_owner.h"
#include "common/text.h"
#include "mission/approval_policy.h"
#include "mission/browser_fanout.h"
#include "mission/council_agents.h"
#include "mission/council_runtime.h"
#include "mission/interrupted_edits.h"
#include "mission/mission_audit.h"
#include "mission/mission_journal.h"
#include "mission/preview_checkpoint.h"
#include "mission/progress_saver.h"
#include "mission/send_guard.h"
#include "mission/worker_executor.h"
#include "runtime/state_store.h"
#include "skills/catalog/publisher_content.h"
#include "skills/catalog/publisher_settings.h"
#include "skills/catalog/shell-executor/executor.h"
#include "skills/skill_registry.h"
#include "skills/skill_runtime.h"
#include "tools/guarded_shell.h"
#include "tools/workspace_tools.h"

namespace kelvane::mission {

using contracts::AgentReview;
using contracts::CompletionState;
using contracts::ExecutionPlan;
using contracts::PlanStep;
using contracts::SkillDefinition;
using contracts::StepExecutionResult;
using contracts::TaskIntent;

namespace {

// Payload keys the input snapshot leaves out of `input_spec_keys`.
constexpr std::array<std::string_view, 11> kBasePayloadKeys = {
    "request",     "step_id",       "objective",     "step_tool",      "task_type",      "depends_on",
    "step_action", "hidden_intent", "prior_results", "memory_context", "prior_critiques"};

// Text members of a prior result tried, in order, for file content.
constexpr std::array<std::string_view, 8> kContentSources = {"analysis_markdown",
                                                             "file_excerpt_markdown",
                                                             "brief_markdown",
                                                             "article_markdown",
                                                             "scorecard_markdown",
                                                             "stdout",
                                                             "content",
                                                             "summary"};

// Lines of the critique memory kept per entry.
constexpr std::size_t kCritiqueLines = 6;

const CriticAgent kCriticAgent{};

std::mutex g_cluster_mutex;
std::shared_ptr<CouncilCluster> g_cluster;  // guarded by g_cluster_mutex
CouncilExecutorFactory g_executor_factory;  // guarded by g_cluster_mutex

// Strings as themselves, null as empty, anything else as compact JSON.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json::dump_compact(value);
}

// A member that is present and not null, "", an empty list or mapping.
bool has_value(const Json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return true;
}

// The member as text when it is a string, else empty.
std::string string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto it = object.find(std::string(key));
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

void append_unique(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  for (const auto& line : more) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
}

// The text lines of a task output (a list).
void append_text_lines(std::vector<std::string>& lines, const Json& output) {
  if (!output.is_array()) return;
  for (const Json& item : output) lines.push_back(text_of(item));
}

std::filesystem::path comparable_path(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path), error);
  return error ? std::filesystem::absolute(path).lexically_normal() : resolved;
}

// The cluster the class holds now; made over the current working
// directory's database only when there is none yet.
std::shared_ptr<CouncilCluster> shared_cluster() {
  {
    std::lock_guard lock(g_cluster_mutex);
    if (g_cluster && !g_cluster->workers->closed()) return g_cluster;
  }
  return MissionOrchestrator::_ensure_cluster();
}

// Calls `submit` again while the council runtime refuses it because every
// local lane of its service is full, waiting a little longer each time, for at
// most `patience_seconds`; any other error, or the refusal after that, is
// passed on. Lanes drain quickly, so concurrent missions queue up behind
// each other instead of failing at a momentary peak.
template <typename Submit>
Json with_lane_patience(int patience_seconds, Submit&& submit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, patience_seconds));
  std::chrono::milliseconds delay(2);
  for (;;) {
    try {
      return submit();
    } catch (const BackpressureError&) {
      if (std::chrono::steady_clock::now() + delay > deadline) throw;
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(100));
  }
}

// `text` as one sentence: a full stop added unless it ends in one already.
std::string sentence(std::string text) {
  const std::string_view trimmed = text::trim_right(text);
  if (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == '!' || trimmed.back() == '?')) {
    return std::string(trimmed);
  }
  return std::string(trimmed) + ".";
}

// Whether the guarded shell refuses the command of a shell step outright:
// then no person could approve it, and the step fails with the refusal when
// it runs.
bool shell_refuses(const PlanStep& step, const Json& payload, const contracts::OperatorSettings& settings) {
  if (step.skill.value_or("") != "shell-executor") return false;
  try {
    tools::GuardedShell(settings).preview(skills::catalog::shell_command_from_payload(payload));
  } catch (const PermissionError&) {
    return true;
  } catch (const InvalidArgument&) {
    return true;
  }
  return false;
}

// Marks a step's artifact (its output) as undone, with the rollback notes.
void mark_rolled_back(Json& artifacts, const std::string& step_id, const std::vector<std::string>& notes) {
  const auto it = artifacts.find(step_id);
  if (it == artifacts.end() || !it->is_object()) return;
  (*it)["rolled_back"] = true;
  Json& kept = (*it)["rollback_notes"];
  if (!kept.is_array()) kept = Json::array();
  for (const auto& note : notes) kept.push_back(note);
}

std::string tool_label(const PlanStep& step) {
  if (step.tool) return *step.tool;
  if (step.skill) return *step.skill;
  return "reasoning";
}

// The failed record of a step that never ran (no attempt was made).
StepExecutionResult unrun_step_result(const PlanStep& step, std::optional<std::string> tool, std::string note,
                                      std::string trace_line, std::string error) {
  StepExecutionResult result;
  result.step_id = step.id;
  result.skill = step.skill;
  result.tool = std::move(tool);
  result.status = CompletionState::FAILED;
  result.output = nullptr;
  result.validation_status = CompletionState::FAILED;
  result.validation_notes = {std::move(note)};
  result.attempts = 0;
  result.input_snapshot = step.input_spec;
  result.trace = {std::move(trace_line)};
  result.error = std::move(error);
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records and pure rules

Json MissionExecution::to_json() const {
  Json out = Json::object();
  out["step_results"] = Json::array();
  for (const auto& result : step_results) out["step_results"].push_back(result.to_json());
  out["artifacts"] = artifacts;
  out["mission_trace"] = mission_trace;
  out["mission_id"] = mission_id;
  out["audit_log_path"] = audit_log_path;
  out["resumed_from_step"] = resumed_from_step ? Json(*resumed_from_step) : Json(nullptr);
  out["agent_reviews"] = Json::array();
  for (const auto& review : agent_reviews) out["agent_reviews"].push_back(review.to_json());
  out["cancelled"] = cancelled;
  return out;
}

CouncilCluster::~CouncilCluster() {
  if (workers) workers->close();
  approvals.reset();
  workers.reset();
  // A store the cluster shares with a request's audit store stays open for
  // that request; the last holder's drop closes it.
  if (store && store.use_count() == 1) store->close();
}

int status_rank(CompletionState status) {
  switch (status) {
    case CompletionState::FINISHED:
      return 0;
    case CompletionState::PARTIALLY_FINISHED:
      return 1;
    case CompletionState::NEEDS_RETRY:
      return 2;
    case CompletionState::NEEDS_HUMAN_CONFIRMATION:
      return 3;
    case CompletionState::FAILED:
      return 4;
  }
  return 4;
}

std::string idempotency_key(const std::string& mission_id, const std::string& step_id, const std::string& operation,
                            std::size_t attempt, const std::string& extra) {
  const std::string joined = mission_id + ":" + step_id + ":" + operation + ":" + std::to_string(attempt) + ":" + extra;
  const auto first = joined.find_first_not_of(':');
  if (first == std::string::npos) return "";
  const auto last = joined.find_last_not_of(':');
  return joined.substr(first, last - first + 1);
}

// The step's place in its plan, from 1 (as people count steps).
std::size_t step_number(const ExecutionPlan& plan, const PlanStep& step) {
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    if (&plan.steps[i] == &step || plan.steps[i].id == step.id) return i + 1;
  }
  return 0;
}

std::string payload_fingerprint(const Json& value) { return crypto::sha1_hex(json::dump_sorted(value)).substr(0, 16); }

Json input_snapshot(const Json& payload) {
  Json snapshot = Json::object();
  snapshot["step_id"] = payload.contains("step_id") ? payload["step_id"] : Json(nullptr);
  snapshot["step_tool"] = payload.contains("step_tool") ? payload["step_tool"] : Json(nullptr);
  snapshot["requested_output"] = payload.contains("requested_output") ? payload["requested_output"] : Json(nullptr);
  std::vector<std::string> spec_keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (std::find(kBasePayloadKeys.begin(), kBasePayloadKeys.end(), it.key()) == kBasePayloadKeys.end()) {
      spec_keys.push_back(it.key());
    }
  }
  std::sort(spec_keys.begin(), spec_keys.end());
  snapshot["input_spec_keys"] = spec_keys;
  std::vector<std::string> prior_keys;
  if (const auto it = payload.find("prior_results"); it != payload.end() && it->is_object()) {
    for (auto entry = it->begin(); entry != it->end(); ++entry) prior_keys.push_back(entry.key());
  }
  std::sort(prior_keys.begin(), prior_keys.end());
  if (prior_keys.size() > 10) prior_keys.resize(10);
  snapshot["prior_result_keys"] = prior_keys;
  return snapshot;
}

std::string input_snapshot_line(const Json& snapshot) { return json::dump_compact(snapshot); }

bool inject_file_content(Json& payload, const Json& prior_results) {
  if (has_value(payload, "content") || has_value(payload, "find_text") || has_value(payload, "replace_text")) {
    return false;
  }
  if (!prior_results.is_object()) return false;
  std::vector<const Json*> results;
  for (const auto& [name, value] : prior_results.items()) results.push_back(&value);
  // Newest skill first: the reverse of the order the names were first entered.
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    const Json& result = **it;
    if (!result.is_object()) continue;
    if (const std::string summary_md = string_member(result, "research_summary_markdown"); !summary_md.empty()) {
      payload["content"] = summary_md;
      return true;
    }
    if (const std::string snapshot = string_member(result, "snapshot_text"); !snapshot.empty()) {
      const std::string summary(text::trim(string_member(result, "summary")));
      payload["content"] = summary.empty() ? snapshot : summary + "\n\n" + snapshot;
      return true;
    }
    for (const std::string_view key : kContentSources) {
      const std::string value = string_member(result, key);
      if (!text::trim(value).empty()) {
        payload["content"] = value;
        return true;
      }
    }
  }
  return false;
}

CompletionState final_mission_status(const std::vector<StepExecutionResult>& step_results,
                                     CompletionState review_status) {
  if (review_status == CompletionState::FAILED || review_status == CompletionState::NEEDS_HUMAN_CONFIRMATION) {
    return review_status;
  }
  const auto any = [&](CompletionState status) {
    return std::any_of(step_results.begin(), step_results.end(),
                       [&](const StepExecutionResult& r) { return r.status == status; });
  };
  if (any(CompletionState::NEEDS_HUMAN_CONFIRMATION)) return CompletionState::NEEDS_HUMAN_CONFIRMATION;
  if (any(CompletionState::NEEDS_RETRY)) return CompletionState::NEEDS_RETRY;
  if (any(CompletionState::FAILED)) {
    return any(CompletionState::FINISHED) ? CompletionState::PARTIALLY_FINISHED : CompletionState::FAILED;
  }
  if (any(CompletionState::PARTIALLY_FINISHED)) return CompletionState::PARTIALLY_FINISHED;
  return CompletionState::FINISHED;
}

std::string format_trace_markdown(const std::vector<std::string>& mission_trace,
                                  const std::vector<StepExecutionResult>& step_results) {
  std::vector<std::string> lines = {"# Mission Trace", ""};
  for (const auto& line : mission_trace) lines.push_back("- " + line);
  lines.emplace_back("");
  lines.emplace_back("# Step Results");
  for (const auto& step : step_results) {
    const std::string tool = step.tool ? *step.tool : (step.skill ? *step.skill : "reasoning");
    lines.push_back("- " + step.step_id + " | " + tool + " | " + std::string(to_string(step.status)) +
                    " | attempts=" + std::to_string(step.attempts));
    for (std::size_t i = 0; i < step.trace.size() && i < 6; ++i) lines.push_back("  " + step.trace[i]);
    for (std::size_t i = 0; i < step.agent_reviews.size() && i < 4; ++i) {
      lines.push_back("  agent: " + step.agent_reviews[i]);
    }
    for (const auto& note : step.rollback_notes) lines.push_back("  rollback: " + note);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// The shared council cluster

std::shared_ptr<CouncilCluster> MissionOrchestrator::_ensure_cluster(
    const runtime::PersistentStateStore* state_store, const std::optional<contracts::OperatorSettings>& settings,
    std::shared_ptr<runtime::PersistentStateStore> shared_store) {
  contracts::OperatorSettings chosen;
  if (settings) {
    chosen = *settings;
  } else {
    chosen.workspace_root = std::filesystem::absolute(std::filesystem::current_path());
  }
  const std::filesystem::path database = state_store ? state_store->path() : chosen.state_db_path();
  const std::filesystem::path key = state_store ? state_store->key_path() : chosen.approval_key_path();
  const std::filesystem::path wanted = comparable_path(database);

  std::shared_ptr<CouncilCluster> replaced;  // closes after the lock is released, once nobody holds it
  std::lock_guard lock(g_cluster_mutex);
  if (g_cluster && g_cluster->workers && g_cluster->approvals && comparable_path(g_cluster->store->path()) == wanted &&
      !g_cluster->workers->closed()) {
    return g_cluster;
  }
  auto cluster = std::make_shared<CouncilCluster>();
  // One connection for the process where the caller's store may be shared:
  // opening the file again would read the key and check the schema twice.
  const bool same_file = shared_store && state_store == shared_store.get();
  cluster->store = same_file ? std::move(shared_store) : std::make_shared<runtime::PersistentStateStore>(database, key);
  cluster->workers = std::make_shared<DistributedCouncilRuntime>(
      cluster->store, default_service_lanes(chosen.council_model_lanes), chosen.worker_max_queue_per_lane,
      g_executor_factory ? g_executor_factory() : nullptr);
  cluster->approvals = std::make_shared<ApprovalPolicyEngine>(*cluster->store, chosen.approval_ttl_hours);
  replaced = std::exchange(g_cluster, cluster);
  return cluster;
}

void MissionOrchestrator::_reset_cluster() {
  std::shared_ptr<CouncilCluster> dropped;
  std::lock_guard lock(g_cluster_mutex);
  dropped = std::move(g_cluster);
}

void MissionOrchestrator::set_executor_factory(CouncilExecutorFactory factory) {
  std::shared_ptr<CouncilCluster> dropped;
  std::lock_guard lock(g_cluster_mutex);
  g_executor_factory = std::move(factory);
  dropped = std::move(g_cluster);
}

Json MissionOrchestrator::worker_snapshot() { return shared_cluster()->workers->snapshot(); }
void MissionOrchestrator::register_worker(const WorkerRegistration& registration) {
  shared_cluster()->workers->register_remote_worker(registration);
}
void MissionOrchestrator::heartbeat_worker(const WorkerHeartbeat& heartbeat) {
  shared_cluster()->workers->heartbeat_worker(heartbeat);
}
Json MissionOrchestrator::approvals_snapshot() { return shared_cluster()->approvals->list_pending(); }
std::optional<Json> MissionOrchestrator::approval_status(const std::string& approval_id) {
  return shared_cluster()->approvals->approval_status(approval_id);
}
std::optional<Json> MissionOrchestrator::approve(const std::string& approval_id, const std::string& notes) {
  return shared_cluster()->approvals->approve(approval_id, notes);
}
std::optional<Json> MissionOrchestrator::reject(const std::string& approval_id, const std::string& notes) {
  return shared_cluster()->approvals->reject(approval_id, notes);
}

// ---------------------------------------------------------------------------
// One orchestrator

MissionOrchestrator::MissionOrchestrator(const skills::SkillRegistry& registry, const skills::SkillRuntime& runtime,
                                         const brain::ResultValidator& validator,
                                         const brain::RecoveryManager& recovery, MissionAuditStore& audit_store,
                                         CompactPriorResults compact_prior_results, ExtractEvidence extract_evidence)
    : registry_(registry),
      runtime_(runtime),
      validator_(validator),
      recovery_(recovery),
      audit_store_(audit_store),
      compact_prior_results_(std::move(compact_prior_results)),
      extract_evidence_(std::move(extract_evidence)),
      cluster_(_ensure_cluster(&audit_store.state_store(), registry.settings(), audit_store.shareable_state_store())) {}

MissionOrchestrator::~MissionOrchestrator() = default;

DistributedCouncilRuntime& MissionOrchestrator::workers() const { return *cluster_->workers; }
ApprovalPolicyEngine& MissionOrchestrator::approval_engine() const { return *cluster_->approvals; }

Json MissionOrchestrator::_merge_browser_page_state(const Json& results) { return merge_browser_page_state(results); }

// Everything one call of execute works on.
struct MissionOrchestrator::MissionRun {
  MissionRun(const std::string& request_, const TaskIntent& intent_, const ExecutionPlan& plan_,
             const skills::SkillExecutionContext& context_, const std::string& mission_id_,
             const std::string& audit_log_path_, bool confirmed_, const std::string& memory_context_,
             const RememberExecution& remember_execution_)
      : request(request_),
        intent(intent_),
        plan(plan_),
        context(context_),
        mission_id(mission_id_),
        audit_log_path(audit_log_path_),
        confirmed(confirmed_),
        memory_context(memory_context_),
        remember_execution(remember_execution_) {}

  const std::string& request;
  const TaskIntent& intent;
  const ExecutionPlan& plan;
  const skills::SkillExecutionContext& context;
  const std::string& mission_id;
  const std::string& audit_log_path;
  bool confirmed;
  const std::string& memory_context;
  const RememberExecution& remember_execution;

  std::vector<StepExecutionResult> step_results;
  Json artifacts = Json::object();
  std::vector<std::string> trace;
  std::set<std::string> completed;
  Json prior_results = Json::object();
  std::vector<RollbackEntry> rollback_stack;
  Json critique_memory = Json::object();
  std::vector<AgentReview> agent_reviews;
  bool mission_failed = false;
  bool cancelled = false;  // the user cancelled this run
  std::optional<std::string> resumed_from_step;
  std::vector<SideEffect> interrupted_edits;         // edits earlier runs began on steps not completed
  std::map<std::string, std::string> preview_diffs;  // step id -> diff a dry run of the mission showed
  // Writes the saves made during the steps; the last save is written in place.
  ProgressSaver saver;
};

bool MissionOrchestrator::check_publish_settings(MissionRun& run) const {
  for (const PlanStep& step : run.plan.steps) {
    if (run.completed.contains(step.id) || !step.skill || !skills::catalog::is_publisher_skill(*step.skill)) continue;
    Json payload = step.input_spec.is_object() ? step.input_spec : Json::object();
    payload["objective"] = run.intent.objective;
    try {
      skills::catalog::check_publisher_settings(*step.skill, payload, run.context.settings);
    } catch (const InvalidArgument& error) {
      const std::string message = error.what();
      run.step_results.push_back(unrun_step_result(step, step.tool ? step.tool : step.skill, message,
                                                   "Publish settings checked before any step ran.", message));
      run.trace.push_back(step.id + ": failed due to `" + message + "`.");
      run.mission_failed = true;
      save(run, "running");
      return false;
    }
  }
  return true;
}

bool MissionOrchestrator::cancel_requested(MissionRun& run) const {
  if (!run.cancelled && audit_store_.state_store().mission_cancel_requested(run.mission_id)) run.cancelled = true;
  return run.cancelled;
}

std::function<void()> MissionOrchestrator::progress_write(const MissionRun& run, const std::string& status) const {
  // What changes during the run is copied; the rest outlives the run's saver.
  return [&store = audit_store_, &mission_id = run.mission_id, &path = run.audit_log_path, &request = run.request,
          &plan = run.plan, status, results = run.step_results, artifacts = run.artifacts, trace = run.trace,
          resumed = run.resumed_from_step] {
    store.save_progress(mission_id, path, request, plan, status, results, artifacts, trace, resumed);
  };
}

void MissionOrchestrator::save(MissionRun& run, const std::string& status) const {
  run.saver.start(progress_write(run, status));
}

Json MissionOrchestrator::submit_patiently(const MissionRun& run, const WorkerTask& task) const {
  return with_lane_patience(run.context.settings.worker_lease_ttl_seconds, [&] { return workers().submit_task(task); });
}

Json MissionOrchestrator::submit_job_patiently(const MissionRun& run, const char* service,
                                               const std::function<Json()>& job) const {
  return with_lane_patience(run.context.settings.worker_lease_ttl_seconds,
                            [&] { return workers().submit(service, job); });
}

Json MissionOrchestrator::build_payload(const MissionRun& run, const PlanStep& step) const {
  Json payload = Json::object();
  payload["request"] = run.request;
  payload["objective"] = run.intent.objective;
  payload["task_type"] = run.intent.task_type;
  payload["hidden_intent"] = run.intent.hidden_intent;
  payload["requested_output"] = run.intent.requested_output;
  payload["memory_context"] = run.memory_context;
  payload["prior_results"] = compact_prior_results_ ? compact_prior_results_(run.prior_results) : run.prior_results;
  Json critiques = Json::object();
  for (const auto& [key, lines] : run.critique_memory.items()) {
    Json kept = Json::array();
    if (lines.is_array()) {
      for (std::size_t i = 0; i < lines.size() && i < kCritiqueLines; ++i) kept.push_back(lines[i]);
    }
    critiques[key] = std::move(kept);
  }
  payload["prior_critiques"] = std::move(critiques);
  payload["step_id"] = step.id;
  payload["step_action"] = step.action;
  payload["step_tool"] = step.tool ? Json(*step.tool) : (step.skill ? Json(*step.skill) : Json(nullptr));
  payload["depends_on"] = step.depends_on;
  if (step.input_spec.is_object()) {
    for (const auto& [key, value] : step.input_spec.items()) payload[key] = value;
  }
  if (step.skill && *step.skill == "file-editor") inject_file_content(payload, run.prior_results);
  return payload;
}

WorkerTask MissionOrchestrator::make_task(const std::string& mission_id, const skills::SkillExecutionContext& context,
                                          const char* service, const std::string& operation, Json payload,
                                          const std::string& step_id, const std::string& key) {
  WorkerTask task;
  task.service_name = service;
  task.operation = operation;
  task.payload = std::move(payload);
  task.idempotency_key = key;
  task.mission_id = mission_id;
  task.step_id = step_id;
  task.remote_allowed = true;
  task.lease_ttl_seconds = context.settings.worker_lease_ttl_seconds;
  return task;
}

namespace {

// The service a skill's runs go to: a skill without its own code (its
// prompt goes to the model) or one that declares `model_calls` waits on a
// model, so it runs on the model lanes.
const char* council_service_for(const contracts::SkillDefinition& skill) {
  return !skill.executor || skill.metadata_flag("model_calls") ? kModelService : kActionService;
}

}  // namespace

WorkerTask MissionOrchestrator::skill_task(const std::string& mission_id, const skills::SkillExecutionContext& context,
                                           const contracts::SkillDefinition& skill, const Json& skill_payload,
                                           const std::string& step_id, std::size_t attempt) {
  const std::string& skill_name = skill.name;
  Json task_context = Json::object();
  task_context["settings"] = serialize_settings(context.settings);
  task_context["dry_run"] = context.dry_run;
  task_context["state"] = context.state;
  Json payload = Json::object();
  payload["skill_name"] = skill_name;
  payload["skill_payload"] = skill_payload;
  payload["context"] = std::move(task_context);
  // A preview is cached apart from a real run of the same payload, so a
  // confirmed resume never gets the dry run's output back from the cache.
  const std::string fingerprint = context.dry_run
                                      ? payload_fingerprint(Json{{"dry_run", true}, {"payload", skill_payload}})
                                      : payload_fingerprint(skill_payload);
  WorkerTask task =
      make_task(mission_id, context, council_service_for(skill), "execute_skill", std::move(payload), step_id,
                idempotency_key(mission_id, step_id, "execute:" + skill_name, attempt, fingerprint));
  task.timeout_seconds = context.settings.worker_remote_timeout_seconds;
  return task;
}

ApprovalDecision MissionOrchestrator::approval_decision(const MissionRun& run, const PlanStep& step,
                                                        const Json& payload) const {
  return approval_engine().evaluate(run.mission_id, step.id, _approval_class_for_step(step, payload, run.request),
                                    run.request, payload, step.action, run.confirmed,
                                    action_fingerprint(step, payload));
}

ApprovalDecision MissionOrchestrator::resend_decision(const MissionRun& run, const PlanStep& step, const Json& payload,
                                                      const OutwardAction& action,
                                                      std::uint64_t intent_sequence) const {
  std::optional<std::string> approval_class = _approval_class_for_step(step, payload, run.request);
  const bool human = approval_class && std::find(HUMAN_APPROVAL_CLASSES.begin(), HUMAN_APPROVAL_CLASSES.end(),
                                                 *approval_class) != HUMAN_APPROVAL_CLASSES.end();
  if (!human) approval_class = "external_publish";
  return approval_engine().evaluate(run.mission_id, step.id, approval_class, run.request, payload,
                                    delivery_unknown_text(action), false, resend_fingerprint(action, intent_sequence));
}

Json MissionOrchestrator::_execute_browser_fanout(const SkillDefinition& skill, const Json& payload,
                                                  const skills::SkillExecutionContext& context,
                                                  const std::string& mission_id, const std::string& step_id,
                                                  std::size_t attempt) const {
  return execute_browser_fanout(workers(), runtime_, skill, payload, context, step_id,
                                [&](const Json& child_payload, const std::string& child_step_id) {
                                  return skill_task(mission_id, context, skill, child_payload, child_step_id, attempt);
                                });
}

std::pair<StepExecutionResult, AgentReview> MissionOrchestrator::run_reasoning_step(const MissionRun& run,
                                                                                    const PlanStep& step) const {
  std::string answer;
  std::string model;
  try {
    if (run.context.session == nullptr) {
      throw Error("No model session is configured, so the reasoning-only step " + step.id + " cannot run.");
    }
    auto named = run.context.session->ask_named(run.request, run.intent.task_type, 2048, 0.7, false);
    answer = std::move(named.text);
    model = std::move(named.model);
  } catch (const std::exception& exc) {
    // The model call failed (no provider answered): the step fails with the
    // router's message and the mission goes on to its end.
    const std::string message = exc.what();
    const AgentReview review{
        "critic", CompletionState::FAILED, {sentence("Critic observed model failure: " + message)}, 0.1};
    StepExecutionResult result;
    result.step_id = step.id;
    result.skill = std::nullopt;
    result.tool = step.tool;
    result.status = CompletionState::FAILED;
    result.output = nullptr;
    result.validation_status = CompletionState::FAILED;
    result.validation_notes = review.notes;
    result.attempts = 1;
    result.input_snapshot = Json{{"mode", "reasoning_only"}};
    result.trace = {"Reasoning-only step dispatched.", "Exception: " + message};
    result.agent_reviews = review_lines({review});
    result.error = message;
    return {std::move(result), review};
  }
  const brain::ValidationResult validation = validator_.validate_answer(answer, step.expected_output);
  Json content = Json::object();
  content["content"] = answer;
  const AgentReview review = kCriticAgent.review_step(run.request, step, content, validation.status);

  StepExecutionResult result;
  result.step_id = step.id;
  result.skill = std::nullopt;
  result.tool = step.tool;
  result.status = review.status;
  result.output = answer;
  result.validation_status = validation.status;
  result.validation_notes = validation.notes;
  append_unique(result.validation_notes, review.notes);
  result.attempts = 1;
  result.input_snapshot = Json{{"mode", "reasoning_only"}};
  result.model = model;
  result.trace = {"Reasoning-only step dispatched.",
                  "Validation result: " + std::string(to_string(validation.status)) + "."};
  if (!model.empty()) result.trace.insert(result.trace.begin() + 1, "Answered by " + model + ".");
  for (const auto& note : review.notes) result.trace.push_back("Critic: " + note);
  result.agent_reviews = review_lines({review});
  return {std::move(result), review};
}

MissionOrchestrator::AttemptEnd MissionOrchestrator::run_attempts(MissionRun& run, const PlanStep& step,
                                                                  const SkillDefinition& skill) const {
  runtime::PersistentStateStore& store = audit_store_.state_store();
  const std::size_t budget = static_cast<std::size_t>(std::max(1, step.retry_limit));
  std::size_t attempt = 0;
  Json last_output = nullptr;
  std::vector<std::string> last_validation_notes;
  bool rolled_back = false;
  std::vector<std::string> rollback_notes;
  std::vector<std::string> step_trace;
  SkillDefinition current = skill;
  // The context the step's skill runs in: the mission's, or for a step a
  // reviewer approved, a copy that runs it for real (only this step).
  const skills::SkillExecutionContext* context = &run.context;
  std::optional<skills::SkillExecutionContext> approved_context;

  // Ends the step unfinished with one saved result.
  const auto record_unfinished = [&](StepExecutionResult result, const std::string& mission_line) {
    result.step_id = step.id;
    result.dry_run = context->dry_run && !result.output.is_null();
    result.skill = current.name;
    result.tool = step.tool;
    result.attempts = static_cast<int>(attempt);
    result.trace = step_trace;
    result.rolled_back = rolled_back;
    result.rollback_notes = rollback_notes;
    if (rolled_back) mark_rolled_back(run.artifacts, step.id, rollback_notes);
    run.step_results.push_back(std::move(result));
    run.trace.push_back(mission_line);
    save(run, "running");
    if (step.stop_on_failure) run.mission_failed = true;
    return AttemptEnd::kUnfinished;
  };
  // Ends the step and the mission: the user cancelled them.
  const auto record_cancelled = [&](const Json& snapshot) {
    StepExecutionResult result;
    result.status = CompletionState::FAILED;
    result.validation_status = CompletionState::FAILED;
    result.output = last_output;
    result.validation_notes = {kMissionCancelledMessage};
    result.input_snapshot = snapshot;
    result.error = kMissionCancelledMessage;
    step_trace.push_back(std::string("Cancelled: ") + kMissionCancelledMessage);
    record_unfinished(std::move(result), step.id + ": " + kMissionCancelledMessage);
    run.mission_failed = true;
    return AttemptEnd::kHalted;
  };
  // Ends the step and the mission at a checkpoint: a person decides first.
  const auto wait_for_person = [&](const Json& snapshot, const std::vector<std::string>& notes,
                                   std::vector<std::string> reviews, const std::string& mission_line) {
    StepExecutionResult result;
    result.step_id = step.id;
    result.skill = current.name;
    result.tool = step.tool;
    result.status = CompletionState::NEEDS_HUMAN_CONFIRMATION;
    result.output = nullptr;
    result.validation_status = CompletionState::NEEDS_HUMAN_CONFIRMATION;
    result.validation_notes = notes;
    result.attempts = static_cast<int>(attempt);
    result.input_snapshot = snapshot;
    result.trace = step_trace;
    result.agent_reviews = std::move(reviews);
    run.step_results.push_back(std::move(result));
    run.trace.push_back(mission_line);
    run.mission_failed = true;
    save(run, "running");
    return AttemptEnd::kHalted;
  };
  // A fallback the registry knows, taken only while the budget has an attempt
  // left; on the last attempt the step ends with the recovery reason instead.
  const auto switch_to_fallback = [&](const brain::RecoveryDecision& recovery) {
    if (recovery.action != "fallback" || !recovery.fallback_skill) return false;
    const auto fallback = registry_.get(*recovery.fallback_skill);
    if (!fallback) return false;
    if (attempt >= budget) {
      step_trace.push_back("Fallback skill `" + fallback->name + "` was not run: the step has no attempt left.");
      return false;
    }
    step_trace.push_back("Switching to fallback skill `" + fallback->name + "`.");
    current = *fallback;
    return true;
  };

  // Ends the step failed: a reviewer rejected what it would do.
  const auto stop_rejected = [&](const std::vector<std::string>& notes, const std::string& trace_line,
                                 const Json& snapshot, const std::string& mission_line) {
    const AgentReview review{"critic", CompletionState::FAILED, notes, 0.2};
    run.agent_reviews.push_back(review);
    remember_critique(store, run.mission_id, run.critique_memory, step.id, current.name, review);
    step_trace.push_back(trace_line);
    for (const auto& note : notes) step_trace.push_back("Checkpoint: " + note);
    StepExecutionResult result;
    result.status = CompletionState::FAILED;
    result.output = nullptr;
    result.validation_status = CompletionState::FAILED;
    result.validation_notes = notes;
    result.input_snapshot = snapshot;
    result.agent_reviews = review_lines({review});
    result.error = notes.empty() ? "Rejected by a reviewer." : notes.front();
    return record_unfinished(std::move(result), mission_line);
  };
  // Ends the step and the mission at a checkpoint a person must clear; the
  // pending approval is listed with the mission.
  const auto stop_at_checkpoint = [&](const ApprovalDecision& decision, const std::vector<std::string>& notes,
                                      const std::string& trace_line, const Json& snapshot,
                                      const std::string& mission_line) {
    const AgentReview review{"critic", CompletionState::NEEDS_HUMAN_CONFIRMATION, notes, 0.2};
    run.agent_reviews.push_back(review);
    remember_critique(store, run.mission_id, run.critique_memory, step.id, current.name, review);
    step_trace.push_back(trace_line);
    for (const auto& note : notes) step_trace.push_back("Checkpoint: " + note);
    if (!run.artifacts.contains("pending_approvals") || !run.artifacts["pending_approvals"].is_object()) {
      run.artifacts["pending_approvals"] = Json::object();
    }
    Json pending = Json::object();
    pending["approval_id"] = decision.approval_id ? Json(*decision.approval_id) : Json(nullptr);
    pending["approval_class"] = decision.approval_class ? Json(*decision.approval_class) : Json(nullptr);
    pending["status"] = decision.status;
    run.artifacts["pending_approvals"][step.id] = std::move(pending);
    return wait_for_person(snapshot, notes, review_lines({review}), mission_line);
  };

  while (attempt < budget) {
    if (cancel_requested(run)) return record_cancelled(nullptr);
    ++attempt;
    const Json payload = build_payload(run, step);

    Json dispatch_payload = Json::object();
    dispatch_payload["step"] = step.to_json();
    append_text_lines(
        step_trace,
        submit_patiently(
            run, make_task(run.mission_id, run.context, kActionService, "dispatch_notes", std::move(dispatch_payload),
                           step.id, idempotency_key(run.mission_id, step.id, "dispatch_notes", attempt, ""))));
    Json prepare_payload = Json::object();
    prepare_payload["request"] = run.request;
    prepare_payload["step"] = step.to_json();
    prepare_payload["payload"] = payload;
    append_text_lines(step_trace,
                      submit_patiently(run, make_task(run.mission_id, run.context, kResearchService, "prepare_step",
                                                      std::move(prepare_payload), step.id,
                                                      idempotency_key(run.mission_id, step.id, "prepare_step", attempt,
                                                                      payload_fingerprint(payload)))));
    if (!run.critique_memory.empty()) {
      std::size_t count = 0;
      for (const auto& [key, lines] : run.critique_memory.items()) count += lines.is_array() ? lines.size() : 0;
      step_trace.push_back("Cross-agent critique injected: " + std::to_string(count) + " note(s).");
    }
    const Json snapshot = input_snapshot(payload);

    // Approval checkpoint: nothing with side effects has run yet. A shell
    // command the guarded shell refuses has nothing a person could approve:
    // no request is made, and the step fails with the refusal below.
    const ApprovalDecision decision =
        shell_refuses(step, payload, run.context.settings) ? ApprovalDecision{} : approval_decision(run, step, payload);
    if (decision.status == "rejected") {
      return stop_rejected(decision.notes, "Approval checkpoint: a reviewer rejected this action; nothing ran.",
                           snapshot, step.id + ": approval rejected by a reviewer.");
    }
    if (decision.status == "approved" && context->dry_run) {
      approved_context = run.context;
      approved_context->dry_run = false;
      approved_context->state["confirmed"] = true;
      context = &*approved_context;
    }
    for (const auto& note : decision.status == "approved" ? decision.notes : std::vector<std::string>{}) {
      step_trace.push_back("Checkpoint: " + note);
    }
    if (decision.approval_required) {
      return stop_at_checkpoint(decision, decision.notes, "Approval checkpoint blocked execution before side effects.",
                                snapshot, step.id + ": waiting for explicit approval.");
    }
    if (const auto preview = preview_checkpoint(approval_engine(), runtime_, run.preview_diffs, run.mission_id,
                                                run.request, step, current, payload, *context)) {
      if (!preview->allowed && !preview->approval_required) {  // rejected
        return stop_rejected(preview->notes, "Preview checkpoint: a reviewer rejected the changed edit; nothing ran.",
                             snapshot, step.id + ": changed edit rejected by a reviewer.");
      }
      if (preview->approval_required) {
        return stop_at_checkpoint(*preview, preview->notes,
                                  "Preview checkpoint: the edit differs from its preview; nothing was written.",
                                  snapshot, step.id + ": the edit differs from its preview, waiting for approval.");
      }
      for (const auto& note : preview->notes) step_trace.push_back("Checkpoint: " + note);
    }

    // An edit an interrupted run made may already be in the file.
    std::optional<Json> landed;
    if (current.name == "file-editor" && !context->dry_run && !run.interrupted_edits.empty()) {
      const InterruptedEdit found = check_interrupted_edit(run.interrupted_edits, step.id, step_number(run.plan, step),
                                                           payload.value("edit_mode", std::string("edit")),
                                                           tools::WorkspaceTools(context->settings));
      std::erase_if(run.interrupted_edits, [&](const SideEffect& intent) { return intent.step == step.id; });
      if (found.kind == InterruptedEdit::Kind::kChanged) {
        step_trace.push_back("Checkpoint: " + found.message);
        return wait_for_person(snapshot, {found.message}, {}, step.id + ": " + found.message);
      }
      if (found.kind == InterruptedEdit::Kind::kDone) {
        step_trace.push_back("Resume: the edit had landed before the interruption; it is not repeated.");
        landed = found.output;
      }
    }

    // A step that acts outward is recorded in flight before it acts; one an
    // earlier run left in flight (a crash, a delivery the peer never
    // confirmed) is sent again only with a reviewer's approval of that try.
    Json send_payload = payload;
    std::optional<OutwardAction> outward;
    std::optional<Json> delivered_before;
    MissionJournal* journal = nullptr;
    if (!context->dry_run) {
      outward = outward_action(step, current.name, payload, run.request, run.context.settings);
    }
    if (outward) {
      journal = &audit_store_.journal(run.mission_id);
      const PriorSend prior = prior_send(*journal, *outward);
      if (prior.state == PriorSend::State::kDelivered) {
        delivered_before = prior.output;
        step_trace.push_back("Sent in an earlier run: its recorded result is used and nothing is sent again.");
      } else if (prior.state == PriorSend::State::kInFlight) {
        const ApprovalDecision resend = resend_decision(run, step, payload, *outward, prior.intent_sequence);
        if (resend.status == "rejected") {
          return stop_rejected(resend.notes,
                               "Delivery checkpoint: a reviewer rejected sending again; nothing was sent.", snapshot,
                               step.id + ": sending again rejected by a reviewer.");
        }
        if (resend.status != "approved") {
          std::vector<std::string> notes{delivery_unknown_text(*outward)};
          append_unique(notes, resend.notes);
          return stop_at_checkpoint(resend, notes, "Delivery checkpoint: an earlier send may have reached the target.",
                                    snapshot, step.id + ": delivery unknown, waiting for a reviewer.");
        }
        step_trace.push_back("Delivery checkpoint: a reviewer approved sending once more.");
        send_payload[skills::catalog::kResendPayloadKey] = true;
      }
    }

    step_trace.push_back("Attempt " + std::to_string(attempt) + ": dispatching `" + current.name + "`.");
    step_trace.push_back("Input snapshot: " + input_snapshot_line(snapshot));

    // The skill may change the world: every earlier outcome is on disk
    // first (a failed save leaves the mission here, before the skill runs).
    run.saver.settle();

    enum class Next { kFinished, kRetry, kFallback, kGiveUp } next = Next::kGiveUp;
    StepExecutionResult outcome;  // the result recorded on kFinished / kGiveUp
    std::string mission_line;
    try {
      Json output;
      const auto targets = payload.find("fanout_targets");
      if (landed) {
        output = std::move(*landed);
      } else if (current.name == "browser-executor" && targets != payload.end() && targets->is_array() &&
                 targets->size() > 1) {
        step_trace.push_back("Fan-out dispatch across " + std::to_string(targets->size()) + " browser target(s).");
        output = _execute_browser_fanout(current, payload, *context, run.mission_id, step.id, attempt);
      } else if (delivered_before) {
        output = *delivered_before;
      } else {
        std::uint64_t intent = 0;
        if (outward) intent = record_send_intent(*journal, step.id, *outward, attempt);
        try {
          WorkerTask task = skill_task(run.mission_id, *context, current, send_payload, step.id, attempt);
          step_trace.push_back("Worker lane: " + task.service_name);
          // An outward send runs here: a remote worker's failure would hand
          // the task to the next worker, sending it twice, and the
          // publishers' credentials are this machine's.
          if (outward) task.remote_allowed = false;
          output = submit_patiently(run, task);
        } catch (const std::exception& error) {
          if (outward) {
            record_send_failure(*journal, step.id, *outward, error);
            if (!dynamic_cast<const Cancelled*>(&error) && leaves_delivery_unknown(error) && !cancel_requested(run)) {
              // Nothing says whether the peer acted: not retried, not handed on.
              const ApprovalDecision resend = resend_decision(run, step, payload, *outward, intent);
              step_trace.push_back(std::string("Exception: ") + error.what());
              std::vector<std::string> notes{delivery_unknown_text(*outward)};
              append_unique(notes, resend.notes);
              last_output = nullptr;
              return stop_at_checkpoint(resend, notes,
                                        "Delivery checkpoint: the send may have reached the target; not sent again.",
                                        snapshot, step.id + ": delivery unknown, waiting for a reviewer.");
            }
          }
          throw;
        }
        if (outward) record_send_delivered(*journal, step.id, *outward, output);
      }
      last_output = output;
      if (cancel_requested(run)) throw Cancelled();

      step_trace.push_back("Worker lane: council:research");
      Json enrich_payload = Json::object();
      enrich_payload["request"] = run.request;
      enrich_payload["step"] = step.to_json();
      enrich_payload["output"] = output;
      const Json enriched = submit_patiently(
          run,
          make_task(run.mission_id, run.context, kResearchService, "enrich_output", std::move(enrich_payload), step.id,
                    idempotency_key(run.mission_id, step.id, "enrich_output", attempt, payload_fingerprint(output))));
      if (!enriched.is_object()) throw Error("Research enrichment returned no mapping.");
      std::optional<AgentReview> research_review;
      if (const auto it = enriched.find("output"); it != enriched.end()) output = *it;
      if (const auto it = enriched.find("review"); it != enriched.end() && !it->is_null()) {
        research_review = decode_agent_review(*it);
        run.agent_reviews.push_back(*research_review);
        for (const auto& note : research_review->notes) step_trace.push_back("Research: " + note);
      }

      const brain::ValidationResult validation = validator_.validate_step(
          &current, output, step.expected_output, run.request, run.context.settings.workspace_root);
      last_validation_notes = validation.notes;
      const std::vector<std::string> critique = critique_step(step, output, validation.status);
      std::vector<std::string> combined = validation.notes;
      append_unique(combined, critique);

      step_trace.push_back("Worker lane: council:critic");
      const std::string status_text(to_string(validation.status));
      Json review_payload = Json::object();
      review_payload["request"] = run.request;
      review_payload["step"] = step.to_json();
      review_payload["output"] = output;
      review_payload["validation_status"] = status_text;
      Json review_fingerprint = Json::object();
      review_fingerprint["output"] = output;
      review_fingerprint["status"] = status_text;
      const AgentReview review = decode_agent_review(submit_patiently(
          run, make_task(run.mission_id, run.context, kCriticService, "review_step", std::move(review_payload), step.id,
                         idempotency_key(run.mission_id, step.id, "critic_review", attempt,
                                         payload_fingerprint(review_fingerprint)))));
      run.agent_reviews.push_back(review);
      remember_critique(store, run.mission_id, run.critique_memory, step.id, current.name, review);

      const CompletionState final_status =
          status_rank(review.status) > status_rank(validation.status) ? review.status : validation.status;
      append_unique(combined, review.notes);
      step_trace.push_back("Validation result: " + status_text + ".");
      for (const auto& note : critique) step_trace.push_back("Critique: " + note);
      for (const auto& note : review.notes) step_trace.push_back("Critic: " + note);

      std::vector<AgentReview> step_reviews;
      if (research_review) step_reviews.push_back(*research_review);
      step_reviews.push_back(review);

      outcome.status = final_status;
      outcome.output = output;
      outcome.validation_status = validation.status;
      outcome.input_snapshot = snapshot;
      outcome.agent_reviews = review_lines(step_reviews);

      if (final_status == CompletionState::FINISHED) {
        // Everything that may fail happens before the run's state changes,
        // so a failure here still ends the step with exactly one result.
        outcome.evidence = extract_evidence_ ? extract_evidence_(output) : std::vector<std::string>{};
        outcome.validation_notes = combined;
        std::optional<RollbackEntry> entry =
            context->dry_run ? std::nullopt : capture_rollback(step.id, current.name, output);
        if (run.remember_execution && !context->dry_run) {
          run.remember_execution(current.name, "Completed sub-task: " + step.action);
        }
        run.prior_results[current.name] = output;
        run.artifacts[step.id] = output;
        if (entry) run.rollback_stack.push_back(std::move(*entry));
        next = Next::kFinished;
      } else {
        if (step.rollback_on_failure) {
          auto [undone, notes] = rollback_step_output(output, *context);
          if (undone) {
            rolled_back = true;
            rollback_notes.insert(rollback_notes.end(), notes.begin(), notes.end());
            for (const auto& note : notes) step_trace.push_back("Rollback: " + note);
          }
        }
        const brain::RecoveryDecision recovery =
            recovery_.for_validation(static_cast<int>(attempt), final_status, step.fallback_skill);
        if (recovery.action == "retry" && attempt < budget) {
          step_trace.push_back("Retrying step: " + recovery.reason);
          run.trace.push_back(step.id + ": retry scheduled after critic/validation review.");
          next = Next::kRetry;
        } else if (switch_to_fallback(recovery)) {
          next = Next::kFallback;
        } else {
          outcome.evidence = extract_evidence_ ? extract_evidence_(output) : std::vector<std::string>{};
          outcome.validation_notes = combined;
          append_unique(outcome.validation_notes, {recovery.reason});
          run.artifacts[step.id] = output;
          mission_line = step.id + ": " + std::string(to_string(final_status)) + " after " + std::to_string(attempt) +
                         " attempt(s).";
          next = Next::kGiveUp;
        }
      }
    } catch (const std::exception& exc) {
      // A cancelled step is neither reviewed nor tried again.
      if (dynamic_cast<const Cancelled*>(&exc) != nullptr || cancel_requested(run)) {
        run.cancelled = true;
        return record_cancelled(snapshot);
      }
      const std::string message = exc.what();
      const brain::RecoveryDecision recovery =
          recovery_.for_exception(static_cast<int>(attempt), exc, step.fallback_skill);
      step_trace.push_back("Exception: " + message);
      step_trace.push_back("Worker lane: council:critic");
      // A plain job: no lease and no cache, so the failure is always reviewed
      // afresh.
      const AgentReview review = decode_agent_review(submit_job_patiently(run, kCriticService, [message] {
        return AgentReview{
            "critic", CompletionState::FAILED, {sentence("Critic observed execution failure: " + message)}, 0.1}
            .to_json();
      }));
      run.agent_reviews.push_back(review);
      remember_critique(store, run.mission_id, run.critique_memory, step.id, current.name, review);
      if (recovery.action == "retry" && attempt < budget) {
        step_trace.push_back("Retrying step: " + recovery.reason);
        run.trace.push_back(step.id + ": retrying after exception `" + message + "`.");
        continue;
      }
      if (switch_to_fallback(recovery)) continue;
      StepExecutionResult result;
      result.status = CompletionState::FAILED;
      result.validation_status = CompletionState::FAILED;
      result.output = last_output;
      if (!last_output.is_null() && extract_evidence_) result.evidence = extract_evidence_(last_output);
      result.validation_notes = last_validation_notes;
      append_unique(result.validation_notes, {recovery.reason});
      append_unique(result.validation_notes, review.notes);
      result.input_snapshot = snapshot;
      result.agent_reviews = review_lines({review});
      result.error = message;
      return record_unfinished(std::move(result), step.id + ": failed due to `" + message + "`.");
    }

    switch (next) {
      case Next::kRetry:
      case Next::kFallback:
        continue;
      case Next::kGiveUp:
        return record_unfinished(std::move(outcome), mission_line);
      case Next::kFinished: {
        outcome.step_id = step.id;
        outcome.skill = current.name;
        outcome.tool = step.tool;
        outcome.attempts = static_cast<int>(attempt);
        outcome.trace = step_trace;
        outcome.dry_run = context->dry_run;
        run.step_results.push_back(std::move(outcome));
        run.trace.push_back(step.id + ": completed via `" + current.name + "` on attempt " + std::to_string(attempt) +
                            ".");
        save(run, "running");
        return AttemptEnd::kFinished;
      }
    }
  }
  // Not reached: every attempt ends in a result, a retry or a fallback
  // taken only while the budget has an attempt left.
  return AttemptEnd::kUnfinished;
}

MissionExecution MissionOrchestrator::execute(const std::string& request, const TaskIntent& intent,
                                              const ExecutionPlan& plan,
                                              const skills::SkillExecutionContext& runtime_context,
                                              const std::string& mission_id, const std::string& audit_log_path,
                                              const std::optional<MissionResumeState>& resume_state, bool confirmed,
                                              const std::string& memory_context,
                                              const RememberExecution& remember_execution) {
  MissionRun run(request, intent, plan, runtime_context, mission_id, audit_log_path, confirmed, memory_context,
                 remember_execution);
  runtime::PersistentStateStore& store = audit_store_.state_store();

  // Set-up from the resume state.
  if (resume_state) {
    run.step_results = resume_state->completed_steps;
    run.artifacts = resume_artifacts(resume_state);
    run.trace = resume_state->mission_trace;
    run.interrupted_edits = resume_state->interrupted_edits;
    if (!runtime_context.dry_run) {
      run.preview_diffs = previewed_diffs(resume_state->completed_steps, resume_state->artifacts);
    }
  }
  if (!run.trace.empty()) {
    run.trace.push_back("Mission resumed for objective: " + intent.objective);
  } else {
    run.trace = {"Mission started for objective: " + intent.objective};
  }
  run.completed = resumable_step_ids(plan, resume_state, run.step_results, runtime_context.dry_run);
  if (resume_state) {
    std::erase_if(run.step_results,
                  [&](const StepExecutionResult& result) { return !run.completed.contains(result.step_id); });
    Json kept = Json::object();
    for (const auto& [key, value] : run.artifacts.items()) {
      if (run.completed.contains(key)) kept[key] = value;
    }
    run.artifacts = std::move(kept);
    if (!run.preview_diffs.empty()) run.artifacts[kPreviewedDiffsArtifact] = run.preview_diffs;
  }
  run.prior_results = prior_results_from_steps(run.step_results);
  run.rollback_stack = rebuild_rollback_stack(run.step_results);
  run.critique_memory = restore_critique_memory(store, mission_id, run.step_results);
  if (!run.step_results.empty()) run.resumed_from_step = run.step_results.back().step_id;

  // This run may be cancelled from now on (a cancel its run id received
  // earlier is carried over); whatever way execute is left, the run ends.
  std::optional<std::string> run_id;
  if (const Json& state = runtime_context.state; state.is_object() && state.contains("run_id")) {
    if (state["run_id"].is_string()) run_id = state["run_id"].get<std::string>();
  }
  store.begin_mission_run(mission_id, process::current_owner(), run_id);
  struct RunEnd {
    runtime::PersistentStateStore& store;
    const std::string& mission_id;
    bool done = false;
    ~RunEnd() {
      if (done) return;
      try {
        store.end_mission_run(mission_id);
      } catch (...) {
        // Leaving with another error already; the run's owner process
        // ending tells later cancels it is gone.
      }
    }
  } run_end{store, mission_id};
  // Model calls of reasoning steps wait on this thread.
  std::optional<cancellation::Scope> cancel_scope;
  cancel_scope.emplace(cancellation::throttled([&store, id = mission_id] { return store.mission_cancel_requested(id); },
                                               cancellation::kPollInterval));
  save(run, "running");

  // A publish its settings would stop fails before any step runs: no model
  // call is spent on content that could not go out.
  const bool stopped_by_settings = !runtime_context.dry_run && !check_publish_settings(run);

  for (const PlanStep& step : plan.steps) {
    if (stopped_by_settings) break;
    if (run.completed.contains(step.id)) {
      run.trace.push_back(step.id + ": skipped because it already completed in mission " + mission_id + ".");
      continue;
    }
    if (cancel_requested(run)) {
      run.step_results.push_back(unrun_step_result(step, step.tool, kMissionCancelledMessage,
                                                   "Cancelled before this step ran.", kMissionCancelledMessage));
      run.trace.push_back(step.id + ": " + kMissionCancelledMessage);
      run.mission_failed = true;
      save(run, "running");
      break;
    }
    run.trace.push_back(step.id + ": dispatch " + tool_label(step));

    if (!step.skill) {
      auto [result, review] = run_reasoning_step(run, step);
      Json artifact = Json::object();
      artifact["summary"] = result.output;
      run.artifacts[step.id] = std::move(artifact);
      if (!result.error.empty()) run.trace.push_back(step.id + ": failed due to `" + result.error + "`.");
      // A model call the cancel stopped ends the mission with this step.
      const bool stopped = result.error == kMissionCancelledMessage && cancel_requested(run);
      run.step_results.push_back(std::move(result));
      run.agent_reviews.push_back(std::move(review));
      save(run, "running");
      if (stopped) {
        run.mission_failed = true;
        break;
      }
      continue;
    }

    const auto skill = registry_.get(*step.skill);
    if (!skill) {
      run.step_results.push_back(unrun_step_result(step, step.tool ? step.tool : step.skill,
                                                   "Skill `" + *step.skill + "` is missing from the registry.",
                                                   "Dispatch failed before execution.", "missing_skill"));
      run.trace.push_back(step.id + ": missing skill `" + *step.skill + "`.");
      save(run, "running");
      if (step.stop_on_failure) {
        run.mission_failed = true;
        break;
      }
      continue;
    }

    const AttemptEnd end = run_attempts(run, step, *skill);
    if (end == AttemptEnd::kFinished || !run.mission_failed) continue;
    if (run.cancelled) break;
    run.trace.push_back(step.id + ": mission halted because this step is marked stop_on_failure.");
    break;
  }

  // From here on a cancel is refused as too late; one that came before
  // still fails the mission and undoes its edits.
  cancel_scope.reset();
  run_end.done = true;
  if (store.end_mission_run(mission_id)) run.cancelled = true;
  if (run.cancelled) {
    run.mission_failed = true;
    run.trace.push_back(kMissionCancelledMessage);
  }

  // The stack holds only edits that really happened (a dry run records
  // none; a step a reviewer approved may have made one).
  if (run.mission_failed && !run.rollback_stack.empty()) {
    run.saver.settle();  // the outcomes being undone are on disk first
    run.trace.push_back("Mission aborted. Rolling back completed mutable steps.");
    for (auto& note : rollback_stack(run.rollback_stack, runtime_context, run.step_results)) {
      run.trace.push_back(std::move(note));
    }
    std::set<std::string> undone;
    for (const auto& entry : run.rollback_stack) undone.insert(entry.step_id);
    for (const auto& result : run.step_results) {
      if (undone.contains(result.step_id)) mark_rolled_back(run.artifacts, result.step_id, result.rollback_notes);
    }
  }

  Json results_json = Json::array();
  for (const auto& result : run.step_results) results_json.push_back(result.to_json());
  const std::string review_key = idempotency_key(mission_id, "mission", "critic_mission", run.step_results.size(),
                                                 payload_fingerprint(results_json));
  Json review_payload = Json::object();
  review_payload["plan"] = plan.to_json();
  review_payload["step_results"] = std::move(results_json);
  const AgentReview mission_review =
      decode_agent_review(submit_patiently(run, make_task(run.mission_id, run.context, kCriticService, "review_mission",
                                                          std::move(review_payload), "mission", review_key)));
  run.agent_reviews.push_back(mission_review);
  for (const auto& note : mission_review.notes) run.trace.push_back("Critic review: " + note);

  Json trace_artifact = Json::object();
  trace_artifact["trace_markdown"] = format_trace_markdown(run.trace, run.step_results);
  run.artifacts["mission_trace"] = std::move(trace_artifact);
  Json audit_artifact = Json::object();
  audit_artifact["mission_id"] = mission_id;
  audit_artifact["audit_log_path"] = audit_log_path;
  audit_artifact["resumed_from_step"] = run.resumed_from_step ? Json(*run.resumed_from_step) : Json(nullptr);
  run.artifacts["mission_audit"] = std::move(audit_artifact);
  Json reviews_artifact = Json::array();
  for (const auto& review : run.agent_reviews) reviews_artifact.push_back(review.to_json());
  run.artifacts["agent_reviews"] = std::move(reviews_artifact);
  Json lanes_artifact = Json::object();
  lanes_artifact["lanes"] = workers().snapshot();
  run.artifacts["worker_lanes"] = std::move(lanes_artifact);

  const CompletionState final_status =
      run.cancelled ? CompletionState::FAILED : final_mission_status(run.step_results, mission_review.status);
  // The report goes out only once its last save is on disk.
  run.saver.settle();
  progress_write(run, std::string(to_string(final_status)))();

  MissionExecution execution;
  execution.step_results = std::move(run.step_results);
  execution.artifacts = std::move(run.artifacts);
  execution.mission_trace = std::move(run.trace);
  execution.mission_id = mission_id;
  execution.audit_log_path = audit_log_path;
  execution.resumed_from_step = run.resumed_from_step;
  execution.agent_reviews = std::move(run.agent_reviews);
  execution.cancelled = run.cancelled;
  return execution;
}

}  // namespace kelvane::mission
