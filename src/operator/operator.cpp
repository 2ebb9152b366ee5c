/*
 * Carries a request from raw text to a graded OperatorResult. The constructor wires up the
 * collaborators once; handle then runs the brain front, opens a mission in the audit store and
 * either stops early, saving that stop, or lets the orchestrator execute the plan. The helpers in
 * the unnamed namespace turn intent, routing, plan and step results into the lines the user reads.
 * Step results and artifacts are read by these helpers first and moved into the result last, an
 * order later edits must keep.
 */
#include "operator/operator.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/enums.h"
#include "common/errors.h"
#include "common/text.h"
#include "memory/context_memory.h"
#include "mission/mission_audit.h"
#include "mission/orchestrator.h"
#include "models/session.h"
#include "operator/brain_front.h"
#include "operator/core_brain_prompt.h"
#include "operator/step_outputs.h"
#include "skills/skill_registry.h"
#include "tools/command_sandbox.h"

namespace kelvane::op {
namespace {

using contracts::CompletionState;
using contracts::ExecutionPlan;
using contracts::IntentKind;
using contracts::OperatorResult;
using contracts::RoutingDecision;
using contracts::StepExecutionResult;
using contracts::TaskIntent;

// Stands both in the saved clarification plan and in the result, where it replaces the objective
// the resolver found.
constexpr const char* kClarificationObjective = "Clarify the mission before execution.";
constexpr const char* kDryRunNextAction = "Review the dry-run output, then rerun without dry-run when approved.";
// A cancel is the user's choice, not a failure to inspect.
constexpr const char* kCancelledNextAction = "Run the mission again when you are ready.";

// One array element per output line; an empty element becomes a blank line once join_lines has put
// the newlines in.
constexpr std::string_view kEnglishClarification[] = {
    "KELVANE is not a general chatbot. This request does not define an executable mission yet.",
    "",
    "Give one concrete instruction such as:",
    "- Inspect this computer and report the OS, RAM, and CPU",
    "- Analyze this project and save a report file",
    "- Open this URL and extract the key findings",
    "- Edit this file and run the test command",
    "- Publish this verified report to GitHub or WordPress after confirmation",
    "",
    "Then KELVANE will execute it as an agent with a plan, steps, evidence, and validation.",
};

constexpr std::string_view kArabicClarification[] = {
    "KELVANE ليس chatbot عاماً. هذا الطلب لا يحتوي على مهمة قابلة للتنفيذ بعد.",
    "",
    "أعطني أمراً واحداً واضحاً مثل:",
    "- افحص هذا الحاسوب واذكر النظام والرام والمعالج",
    "- حلل هذا المشروع واحفظ تقريراً في ملف",
    "- افتح هذا الرابط واستخرج النقاط الرئيسية",
    "- عدل هذا الملف ثم شغّل الاختبار",
    "- انشر هذا التقرير إلى GitHub أو WordPress بعد التأكيد",
    "",
    "عندها سينفذ KELVANE المهمة كـ agent بخطة وخطوات وتحقيق ونتيجة قابلة للتحقق.",
};

// N is deduced from the array, so lines can be added to either text without touching a count. The
// newline goes before each line but the first: "a", "", "b" gives "a\n\nb", with nothing after the
// last line.
template <std::size_t N>
std::string join_lines(const std::string_view (&lines)[N]) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// One character in the range is enough, so a mostly English request with a single Arabic word
// counts as Arabic. U+0627 matches, while Arabic presentation forms such as U+FB50 lie outside the
// range and do not. decode_next moves pos forward, which is what ends the loop.
bool has_arabic_script(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = text::decode_next(text, pos);
    if (cp >= 0x0600 && cp <= 0x06FF) return true;
  }
  return false;
}

std::string backticked(std::string_view value) { return "`" + std::string(value) + "`"; }

std::string intent_line(const TaskIntent& intent) {
  return "Intent resolved as " + backticked(to_string(intent.primary_intent)) + ".";
}

std::string routing_line(const RoutingDecision& routing) { return "Routing mode: " + backticked(routing.mode) + "."; }

std::vector<std::string> approach_lines(const TaskIntent& intent, const RoutingDecision& routing,
                                        const ExecutionPlan& plan, bool dry_run) {
  std::vector<std::string> lines{intent_line(intent), routing_line(routing)};
  if (!routing.selected_skills.empty()) {
    std::string names;
    // The separator depends on whether anything has been written yet, so "a" and "b" give "a, b"
    // with no trailing comma. The step list below is built in the same way.
    for (const auto& name : routing.selected_skills) names += (names.empty() ? "" : ", ") + name;
    lines.push_back("Selected skills: " + names + ".");
  }
  // What ran, which can differ from what the router chose: target steps
  // come from the request itself.
  if (!plan.steps.empty()) {
    std::string steps;
    // A step without a skill is carried by reasoning alone and still gets an entry, so the list
    // has as many entries as the plan has steps.
    for (const auto& step : plan.steps) steps += (steps.empty() ? "" : ", ") + step.skill.value_or("reasoning-only");
    lines.push_back("Planned steps: " + steps + ".");
  }
  // A single intent is the normal case and gets no line; two or more mean the request was split.
  if (intent.intents.size() > 1) lines.push_back("Mission decomposed into multiple sub-tasks.");
  if (dry_run) lines.push_back("Executed in dry-run mode.");
  return lines;
}

// Whether a step started a child process outside the OS sandbox: a guarded
// command whose output says so, or an external skill's executor while the
// sandbox is unavailable in "auto" mode.
bool ran_commands_unsandboxed(const std::vector<StepExecutionResult>& step_results,
                              const skills::SkillRegistry& registry, const contracts::OperatorSettings& settings) {
  // Only a step that started a child process can have run unsandboxed; the
  // sandbox itself (which starts bubblewrap once to see whether it works) is
  // asked only when there is such a step.
  const auto started_commands = [&](const StepExecutionResult& step) {
    const Json& output = step.output;
    // A missing "sandboxed" key defaults to true, so only an explicit false counts here. The
    // object test comes first because a keyed lookup with a default needs an object.
    if (output.is_object() && output.value("sandboxed", true) == false) return true;
    // From here on the step is judged by its skill's definition, so a reasoning step, or a skill
    // name the registry does not know, does not count.
    if (!step.skill) return false;
    const auto definition = registry.get(*step.skill);
    // A dry run reports what it would do without starting the executor, so an external skill with
    // this status is left out.
    const bool dry = output.is_object() && output.value("status", "") == "dry_run";
    return definition && definition->source == contracts::SkillSource::EXTERNAL && definition->executor && !dry;
  };
  if (std::none_of(step_results.begin(), step_results.end(), started_commands)) return false;
  try {
    // Reached only when some step qualified. The answer describes the sandbox under the current
    // settings, not the individual step, so one qualifying step is enough to ask.
    return tools::CommandSandbox(settings).degraded();
  } catch (const InvalidArgument&) {
    return false;  // an unknown mode refused every command already
  }
}

// Where a finished publishing step sent its content for real, or "".
std::string live_publish_target(const StepExecutionResult& step, const skills::SkillRegistry& registry) {
  // Every condition must hold before a publish is reported as live: the step finished, was not a
  // dry run, names a skill and has an object output whose own status is "completed". The last test
  // matters because a finished step may still report another status in its output.
  if (step.status != CompletionState::FINISHED || step.dry_run || !step.skill || !step.output.is_object() ||
      step.output.value("status", "") != "completed") {
    return "";
  }
  const auto skill = registry.get(*step.skill);
  // Judged by the declared capability rather than by name, so a new publishing skill is covered
  // once its definition carries kPublishes.
  if (!skill || !skill->has_capability(contracts::SkillCapability::kPublishes)) return "";
  const Json& out = step.output;
  // Reads an output field as text; a missing key and a value that is not a string both give "", so
  // the choices below can test for emptiness alone.
  const auto text = [&](const char* key) {
    const auto it = out.find(key);
    return it != out.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The first field that is filled wins, from the most specific place to the most general. With
  // repository "team/docs" and repo_path "notes.md" the result is "team/docs:notes.md", even if a
  // site_url is present too.
  if (!text("repository").empty()) return text("repository") + ":" + text("repo_path");
  if (!text("resource_link").empty()) return text("resource_link");
  if (!text("site_url").empty()) return text("site_url");
  return text("target_url");
}

// The safety reasons, then one or two lines per step that did not finish
// cleanly; repeats dropped, first occurrence kept.
std::vector<std::string> mission_risks(const std::vector<std::string>& safety_reasons,
                                       const std::vector<StepExecutionResult>& step_results,
                                       const skills::SkillRegistry& registry) {
  std::vector<std::string> risks;
  std::set<std::string> seen;
  auto add = [&](std::string line) {
    // insert copies the line into the set before the line is moved into the vector; moving first
    // would record an emptied string. The vector keeps the order of first appearance, which a set
    // alone would lose.
    if (seen.insert(line).second) risks.push_back(std::move(line));
  };
  for (const auto& reason : safety_reasons) add(reason);
  for (const auto& step : step_results) {
    if (step.status != CompletionState::FINISHED) {
      add("Step " + step.step_id + " ended with status " + backticked(to_string(step.status)) + ".");
    }
    // Independent of the status test above: a failed step with an error text gives two lines, and
    // a finished step that still carries an error gives one.
    if (!step.error.empty()) add(step.skill.value_or("reasoning") + ": " + step.error);
    // A command that planted code later tools run (.git, .envrc, editor settings).
    if (step.output.is_object() && step.output.contains("workspace_risks") &&
        step.output["workspace_risks"].is_array()) {
      for (const auto& line : step.output["workspace_risks"]) {
        if (line.is_string()) add(line.get<std::string>());
      }
    }
    // A non-empty target implies that the step names a skill, since live_publish_target returns ""
    // otherwise; that is why step.skill can be dereferenced in the body.
    if (const std::string where = live_publish_target(step, registry); !where.empty()) {
      add("Live publish by " + backticked(*step.skill) + " to " + where +
          ": it is public now, and a rollback does not undo it.");
    }
  }
  return risks;
}

}  // namespace

std::string clarification_text(const std::string& request) {
  return has_arabic_script(request) ? join_lines(kArabicClarification) : join_lines(kEnglishClarification);
}

// The initializers run in the order the members are declared in the class, not the order written
// here, and later ones read earlier ones: the session needs the settings, context memory needs the
// session, and the orchestrator needs nearly all of them. Reordering the declarations would make
// an initializer read a member that is not built yet.
KelvaneOperator::KelvaneOperator(std::optional<contracts::OperatorSettings> settings, models::KelvaneSession* session,
                                 std::optional<ProviderSecrets> provider_secrets)
    : settings_(settings ? std::move(*settings) : contracts::OperatorSettings{}),
      owned_session_([&]() -> std::unique_ptr<models::KelvaneSession> {
        // With a session given, owned_session_ stays null and provider_secrets is not used,
        // because the caller's session already has its providers.
        if (session != nullptr) return nullptr;
        models::SessionOptions options;
        options.system_prompt = std::string(CORE_BRAIN_PROMPT);
        options.memory = settings_.enable_memory;
        // Whether secrets were given decides this, not whether they hold any key: an empty
        // ProviderSecrets still turns the host's keys off.
        options.allow_host_fallback = !provider_secrets.has_value();
        if (provider_secrets) options.provider_secrets = std::move(*provider_secrets);
        return std::make_unique<models::KelvaneSession>(std::move(options));
      }()),
      session_(session != nullptr ? session : owned_session_.get()),
      memory_(session_->memory_graph() != nullptr ? std::make_unique<memory::ContextMemory>(*session_->memory_graph())
                                                  : nullptr),
      registry_([this] {
        // Refreshed before it becomes the member, so the registry is already loaded when the
        // initializers below and the first request use it.
        auto registry = std::make_unique<skills::SkillRegistry>(settings_);
        registry->refresh();
        return registry;
      }()),
      sanitizer_(static_cast<std::size_t>(std::max(0, settings_.prompt_injection_max_chars))),
      recovery_(settings_.max_retries_per_step),
      audit_store_(std::make_unique<mission::MissionAuditStore>(settings_)),
      orchestrator_(std::make_unique<mission::MissionOrchestrator>(
          *registry_, runtime_, validator_, recovery_, *audit_store_, compact_prior_results, extract_evidence,
          mission::CouncilClusters::process())) {}

// Defined here because the header only forward-declares several types held by unique_ptr, and
// deleting them needs their full definitions.
KelvaneOperator::~KelvaneOperator() = default;

// Leaves run_id empty, so a caller that wants the run to carry an id for cancel requests must use
// the HandleOptions form.
OperatorResult KelvaneOperator::handle(const std::string& request, bool confirmed, bool dry_run,
                                       const std::optional<std::string>& resume_mission_id,
                                       const std::optional<std::string>& memory_context_override) {
  HandleOptions options;
  options.confirmed = confirmed;
  options.dry_run = dry_run;
  options.resume_mission_id = resume_mission_id;
  options.memory_context_override = memory_context_override;
  return handle(request, options);
}

// The conversation check comes before the safety check, so a conversation-only request with no
// selected skill gets the clarification even when the guard has blocked it. Both early exits save
// their stop in the audit store before returning.
OperatorResult KelvaneOperator::handle(const std::string& raw_request, const HandleOptions& options) {
  const bool confirmed = options.confirmed;
  const bool dry_run = options.dry_run;
  const std::optional<std::string>& run_id = options.run_id;
  // The request is stored in the audit log and the state database as JSON
  // text, which must be valid UTF-8: undecodable bytes become U+FFFD.
  const std::string request = text::is_valid_utf8(raw_request) ? raw_request : text::repair_utf8(raw_request);
  // 1-5: memory, intent, routing in skill-priority order, safety, plan.
  std::string memory_context;
  // Tested for presence, not content: an empty override means an empty context and no recall.
  if (options.memory_context_override) {
    memory_context = *options.memory_context_override;
  } else if (memory_) {
    memory_context = memory_->build_context(request, settings_.memory_recall_limit);
  }
  BrainFront front =
      run_brain_front(settings_, registry_->list(), request, BrainFrontOptions{memory_context, confirmed, dry_run});
  // These four are references into front, which must stay alive and unmoved until the end; the
  // result therefore takes copies of the intent and the plan.
  const TaskIntent& intent = front.intent;
  const RoutingDecision& routing = front.routing;
  const safety::SafetyDecision& safety = front.safety;
  const ExecutionPlan& plan = front.plan;

  // 6: every request, even a clarification or a blocked one, gets a mission.
  mission::MissionOpening opening = audit_store_->begin(request, plan, options.resume_mission_id);
  // Empty for a fresh mission. It is read before execution so that the two early exits can report
  // it as well.
  const std::optional<std::string> begun_from =
      opening.resume_state ? opening.resume_state->resumed_from_step : std::nullopt;

  // Filled ahead of the branches so that each way out carries the intent, the mission id and the
  // log path.
  OperatorResult result;
  result.objective = intent.objective;
  result.intent = intent;
  result.mission_id = opening.mission_id;
  result.audit_log_path = opening.audit_log_path;
  result.resumed_from_step = begun_from;

  // 7: conversation only — ask for a concrete mission instead of chatting.
  if (intent.primary_intent == IntentKind::CONVERSATION && routing.selected_skills.empty()) {
    // A plan with no steps replaces the planner's one, so the audit record and the result both
    // show that nothing was to be executed.
    ExecutionPlan clarification_plan;
    clarification_plan.objective = kClarificationObjective;
    clarification_plan.task_type = intent.task_type;
    clarification_plan.risk_level = safety.risk_level;
    clarification_plan.completion_criteria = {"The user provides one concrete, verifiable mission."};
    const std::vector<std::string> trace{"Intent resolved as conversation-only.", "Raw chat fallback was blocked.",
                                         "KELVANE requested a concrete mission before execution."};
    audit_store_->save_stop(opening, request, clarification_plan,
                            std::string(to_string(CompletionState::PARTIALLY_FINISHED)), Json::object(), trace);
    result.objective = kClarificationObjective;
    result.approach_taken = {intent_line(intent), routing_line(routing),
                             "Blocked raw chat behavior and switched to operator clarification."};
    result.result = clarification_text(request);
    result.validation_status = CompletionState::PARTIALLY_FINISHED;
    result.risks_or_limitations = {"The request did not specify a concrete, verifiable task.",
                                   "KELVANE will not pretend to execute when no actionable mission exists."};
    result.best_next_action = "State one concrete mission with a target, expected result, or artifact.";
    result.plan = std::move(clarification_plan);
    result.mission_trace = trace;
    return result;
  }

  // 8: blocked by the safety policy before any skill ran.
  if (safety.blocked) {
    // A block that a confirmation could lift is reported as waiting for the user; any other block
    // is a failure. best_next_action below derives its advice from this status.
    const CompletionState status =
        safety.requires_confirmation ? CompletionState::NEEDS_HUMAN_CONFIRMATION : CompletionState::FAILED;
    Json artifacts = Json::object();
    artifacts["mission_audit"] = Json{{"mission_id", opening.mission_id}, {"audit_log_path", opening.audit_log_path}};
    audit_store_->save_stop(opening, request, plan, std::string(to_string(status)), artifacts,
                            {"Execution blocked in SafetyGuard before any skill ran."});
    result.approach_taken = {"Resolved intent.", "Selected skills.", "Blocked execution in SafetyGuard."};
    result.result = "Execution blocked before any skill ran.";
    result.validation_status = status;
    // The guard may block without giving a reason, and the fallback line keeps the risks from
    // being empty in that case.
    result.risks_or_limitations =
        safety.reasons.empty() ? std::vector<std::string>{"Execution blocked by policy."} : safety.reasons;
    result.best_next_action = ResponseComposer::best_next_action(status);
    result.plan = plan;
    return result;
  }

  // 9-10: run the plan through the orchestrator.
  skills::SkillExecutionContext context;
  context.settings = settings_;
  // The session, memory and sanitizer are lent as plain pointers; this operator keeps them alive
  // for the whole call.
  context.session = session_;
  context.memory = memory_.get();
  // Takes the guard's verdict rather than the caller's flag, which the guard received as input.
  // Memory writes and the next-action text below follow this value too.
  context.dry_run = safety.use_dry_run;
  context.sanitizer = &sanitizer_;
  context.state =
      Json{{"memory_context", memory_context}, {"confirmed", confirmed}, {"mission_id", opening.mission_id}};
  // Set only when there is a run, so readers can tell an absent id from an empty one.
  if (run_id) context.state["run_id"] = *run_id;
  // Left empty when memory is off or the run is dry, so a rehearsal leaves no execution notes
  // behind.
  mission::RememberExecution remember;
  if (memory_ && !context.dry_run) {
    memory::ContextMemory* memory = memory_.get();
    remember = [memory](const std::string& skill_name, const std::string& note) {
      memory->remember_execution(skill_name, note);
    };
  }
  mission::MissionExecution execution =
      orchestrator_->execute(request, intent, plan, context, opening.mission_id, opening.audit_log_path,
                             opening.resume_state, confirmed, memory_context, remember);

  // 11-15: grade the whole plan and assemble the answer.
  const CompletionState status =
      execution.cancelled ? CompletionState::FAILED : validator_.evaluate_plan(plan, execution.step_results);
  // From here to the move of the step results, the helpers still read execution; moving anything
  // out of it earlier would leave them with empty lists.
  result.approach_taken = approach_lines(intent, routing, plan, context.dry_run);
  result.result = artifact_summary(execution.artifacts, execution.step_results);
  result.validation_status = status;
  result.risks_or_limitations = mission_risks(safety.reasons, execution.step_results, *registry_);
  if (execution.cancelled) {
    // Inserted at the front, while the sandbox notice below is appended. With one safety reason A
    // and one step line B, a cancelled unsandboxed run lists the cancellation, A, B, then the
    // notice.
    result.risks_or_limitations.insert(result.risks_or_limitations.begin(), kMissionCancelledMessage);
  }
  if (ran_commands_unsandboxed(execution.step_results, *registry_, settings_)) {
    result.risks_or_limitations.emplace_back(tools::kUnsandboxedRisk);
  }
  // Cancellation is tested first, so a cancelled dry run advises running the mission again rather
  // than reviewing its output. Advice by status applies only to real runs that were not cancelled.
  result.best_next_action = execution.cancelled ? std::string(kCancelledNextAction)
                            : context.dry_run   ? std::string(kDryRunNextAction)
                                                : ResponseComposer::best_next_action(status);
  result.plan = plan;
  result.step_results = std::move(execution.step_results);
  result.artifacts = std::move(execution.artifacts);
  result.mission_trace = std::move(execution.mission_trace);
  // The ids and the resume step set before the branches are overwritten with what the orchestrator
  // returned.
  result.mission_id = std::move(execution.mission_id);
  result.audit_log_path = std::move(execution.audit_log_path);
  result.resumed_from_step = std::move(execution.resumed_from_step);
  result.agent_reviews = std::move(execution.agent_reviews);
  return result;
}

std::string KelvaneOperator::handle_as_text(const std::string& request, bool confirmed, bool dry_run,
                                            const std::optional<std::string>& resume_mission_id,
                                            const std::optional<std::string>& memory_context_override) {
  return composer_.compose(handle(request, confirmed, dry_run, resume_mission_id, memory_context_override));
}

std::string operate(const std::string& prompt, bool confirmed, bool dry_run,
                    const std::optional<std::string>& resume_mission_id,
                    const std::optional<std::string>& memory_context_override) {
  // Each call builds the session, loads the catalog and opens the audit store anew, then tears
  // them down on return. A caller with many requests avoids that cost by keeping one
  // KelvaneOperator.
  KelvaneOperator op;
  return op.handle_as_text(prompt, confirmed, dry_run, resume_mission_id, memory_context_override);
}

}  // namespace kelvane::op
