/*
 * Runs missions through MissionOrchestrator against a temporary workspace and a real state
 * database, then checks step results, trace, audit file, leases and files on disk. Harness wires
 * the parts: its audit store opens a mission, the orchestrator sends the steps as tasks to the
 * council cluster, and the cluster's executor looks skills up in a registry where tests plant
 * lambdas. Resume, approval and undo tests reuse a mission id, so what one call leaves for the
 * next sits in the database, journal and audit file. Tests of pure rule functions come first.
 */
#include "mission/orchestrator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "brain/recovery_manager.h"
#include "brain/result_validator.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "common/sqlite.h"
#include "mission/browser_fanout.h"
#include "mission/council_runtime.h"
#include "mission/mission_audit.h"
#include "mission/mission_journal.h"
#include "mission/mission_undo.h"
#include "mission/run_events.h"
#include "mission/worker_executor.h"
#include "mission/approval_policy.h"
#include "runtime/state_store.h"
#include "skills/skill_executor.h"
#include "skills/skill_registry.h"
#include "skills/skill_runtime.h"
#include "support/fake_clock.h"
#include "support/loopback_server.h"
#include "support/shell_workspace.h"
#include "tools/guarded_shell.h"
#include "tools/workspace_tools.h"
#include "support/test_env.h"

namespace kelvane::mission {
namespace {

namespace fs = std::filesystem;
using contracts::CompletionState;
using contracts::ExecutionPlan;
using contracts::PlanStep;
using contracts::SkillDefinition;
using contracts::StepExecutionResult;
using contracts::TaskIntent;
using kelvane::testing::LoopbackServer;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedReply;
using kelvane::testing::TempDir;

using SkillFn = std::function<Json(const Json& payload, const skills::SkillExecutionContext& context)>;

// A skill whose code is a test function.
class FnSkill final : public skills::SkillExecutor {
 public:
  explicit FnSkill(SkillFn fn) : fn_(std::move(fn)) {}
  // Calling a std::function is allowed in a const method, so a test lambda may change what it
  // captured by reference. Council lanes run skills on their own threads, which is why captured
  // state that parallel skills touch needs an atomic or a lock.
  Json execute(const Json& payload, const skills::SkillExecutionContext& context) const override {
    return fn_(payload, context);
  }

 private:
  SkillFn fn_;
};

// A model that gives the same reply to each question and notes what it was asked. The lock covers
// both vectors, as calls may come from several threads. Tests set reply before a run and read the
// vectors after it, when no call is in progress.
class ScriptedModel final : public contracts::LanguageModel {
 public:
  std::string ask(const std::string& prompt, const std::string&, int, double, bool remember) override {
    std::lock_guard lock(mutex_);
    prompts.push_back(prompt);
    remembered.push_back(remember);
    return reply;
  }
  NamedAnswer ask_named(const std::string& prompt, const std::string& task_type, int max_tokens, double temperature,
                        bool remember) override {
    // Goes through ask so that the question is recorded in either case. The fixed name is what a
    // reasoning step later reports as the model that answered.
    return {ask(prompt, task_type, max_tokens, temperature, remember), "scripted/model-1"};
  }
  std::string reply = "A reasoned answer that is long enough to pass.";
  std::mutex mutex_;
  std::vector<std::string> prompts;
  std::vector<bool> remembered;
};

// Builds the output shape that tests use for a step meant to finish: a status, a summary and one
// evidence line derived from the summary, so the summary "x" gives the evidence "note:x".
Json ok_output(const std::string& summary) {
  return Json{{"status", "completed"}, {"summary", summary}, {"evidence", Json::array({"note:" + summary})}};
}

// Handed to the orchestrator as its evidence reader. It has to accept whatever a skill returns,
// including an array or a bare string, and answers those with an empty list. Items that aren't
// strings are passed over.
std::vector<std::string> evidence_of(const Json& output) {
  std::vector<std::string> lines;
  if (output.is_object() && output.contains("evidence") && output["evidence"].is_array()) {
    for (const auto& item : output["evidence"]) {
      if (item.is_string()) lines.push_back(item.get<std::string>());
    }
  }
  return lines;
}

// Leaves retry_limit, stop_on_failure, fallback_skill and tool at their defaults, so a test that
// depends on one of them sets it on the returned step.
PlanStep skill_step(const std::string& id, const std::string& skill, Json input_spec = Json::object()) {
  PlanStep step;
  step.id = id;
  step.action = "Run " + skill + " for " + id;
  step.skill = skill;
  step.input_spec = std::move(input_spec);
  step.expected_output = "a result";
  return step;
}

bool contains_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Searching backwards from position 0 can match at the start of the line and nowhere else, which
// makes this a plain prefix test. It serves lines whose tail varies, such as ids or reasons.
bool any_line_starts(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A workspace with its state database, the real catalog plus test skills
// registered in code, and a council runtime whose executor finds skills in
// that same registry. The council clusters are the harness's own, or those
// of another harness it shares a registry with.
class Harness {
 public:
  // Members are set up in declaration order, not in the order written here: own_clusters_ comes
  // before the reference that may bind to it, and home_ before the variable that points HOME at
  // it. HOME has to be redirected before the body loads the registry.
  explicit Harness(CouncilClusters* shared = nullptr)
      : clusters(shared ? *shared : own_clusters_), home_env_("HOME", home_.path().string()) {
    // Symlinks in the temporary path are resolved up front, so that paths made canonical later
    // still compare as being inside this root.
    settings.workspace_root = fs::weakly_canonical(workspace.path());
    registry = std::make_unique<skills::SkillRegistry>(settings);
    // The catalog is loaded first and the test skills are added on top. A test can therefore put
    // its own code behind a catalog name such as file-editor or browser-executor.
    registry->refresh();
    // Echoes back the content it was given, or null when there was none, and counts its calls.
    // Many tests use the counter to prove that a later step did or didn't run.
    add_skill("echo-skill", [this](const Json& payload, const skills::SkillExecutionContext&) {
      ++echo_calls;
      Json out = ok_output("Echo skill completed " + payload.value("step_id", std::string()));
      out["seen_content"] = payload.value("content", Json(nullptr));
      return out;
    });
    add_skill("always-empty", [this](const Json&, const skills::SkillExecutionContext&) {
      ++empty_calls;
      return Json::object();
    });
    // Answers to the real skill's name without starting a process. A zero in shell_calls therefore
    // shows that a checkpoint stopped the step before the skill was entered.
    add_skill("shell-executor", [this](const Json&, const skills::SkillExecutionContext&) {
      ++shell_calls;
      return Json{{"status", "completed"}, {"command", "x"}, {"exit_code", 0}, {"stdout", "ran"}};
    });
    // The factory is installed on the harness's own clusters alone. A harness that borrows
    // another's clusters also borrows that one's executor, and with it the other's registry and
    // model.
    if (!shared) {
      clusters.set_executor_factory([this] {
        return std::make_shared<WorkerTaskExecutor>(
            &model,
            [this](const contracts::OperatorSettings&, const std::string& name) { return registry->get(name); });
      });
    }
    // The audit store comes first because the orchestrator is built on a reference to it.
    audit = std::make_unique<MissionAuditStore>(settings);
    orchestrator = make_orchestrator(*audit);
    // Tests may change this context between runs, for instance dry_run, the session model or the
    // run id in its state, and the next run picks the change up.
    context.settings = settings;
    context.session = &model;
  }
  ~Harness() {
    // The orchestrator goes first because it keeps its cluster open for as long as it lives;
    // resetting the clusters while it still held one would leave that runtime running. Borrowed
    // clusters are left alone, since their own harness closes them.
    orchestrator.reset();
    // The runtimes close while the registry and model their executors use
    // are still here.
    if (&clusters == &own_clusters_) clusters._reset_cluster();
  }

  // Registering a name a second time puts the new function in place of the earlier one, as the
  // approval tests do with file-editor. The function must not outlive what it captures by
  // reference from the test.
  void add_skill(const std::string& name, SkillFn fn) {
    SkillDefinition definition;
    definition.name = name;
    definition.description = "test skill " + name;
    definition.trusted = true;
    definition.executor = std::make_shared<FnSkill>(std::move(fn));
    registry->register_skill(std::move(definition));
  }

  // Prior results pass through the identity function unchanged, so tests see what earlier steps
  // returned. The store is a parameter because the concurrent test gives each thread its own; the
  // caller keeps it alive for as long as the orchestrator.
  std::unique_ptr<MissionOrchestrator> make_orchestrator(MissionAuditStore& store) {
    return std::make_unique<MissionOrchestrator>(
        *registry, skill_runtime, validator, recovery, store, [](const Json& prior) { return prior; }, evidence_of,
        clusters);
  }

  // Opens the mission record and then executes the plan with the id, path and resume state that
  // begin returned. Without a resume_id a new mission starts; with one, the saved state of that
  // mission decides which steps are skipped. The confirmed flag is the user's go-ahead given in
  // advance, and its default leaves approval checkpoints in force.
  MissionExecution run(const ExecutionPlan& plan, const std::string& request = "do the thing",
                       const std::optional<std::string>& resume_id = std::nullopt, bool confirmed = false) {
    auto opening = audit->begin(request, plan, resume_id);
    TaskIntent intent;
    intent.objective = "Objective of " + request;
    return orchestrator->execute(request, intent, plan, context, opening.mission_id, opening.audit_log_path,
                                 opening.resume_state, confirmed, "memory text");
  }

  // Counts the council tasks that were really run. A task answered from the lease cache doesn't
  // raise it, which is how the resume tests tell the two apart.
  std::size_t executions() { return orchestrator->workers().executor().executions(); }

  // idempotency key -> lease status.
  std::map<std::string, std::string> leases() {
    // Reads the table through a separate connection, so what comes back is what the runtime has
    // committed. The keys carry mission, step, operation and attempt, and tests match on those
    // parts.
    sqlite::Database db(settings.state_db_path());
    auto stmt = db.prepare("SELECT idempotency_key, status FROM task_leases");
    std::map<std::string, std::string> out;
    while (stmt.step()) out[stmt.text(0)] = stmt.text(1);
    return out;
  }

  Json audit_file(const MissionExecution& execution) {
    // Parses the file on disk instead of looking at the returned execution, so a result that was
    // computed but not saved would show up as a failure.
    return json::parse(kelvane::testing::read_file(execution.audit_log_path), "audit log");
  }

  // Members are destroyed in reverse order, so the clusters would go last, after the registry and
  // model their executor uses. That is why the destructor closes them by hand, and why moving
  // these declarations needs care.
  CouncilClusters own_clusters_;
  CouncilClusters& clusters;
  TempDir home_;
  ScopedEnv home_env_;
  TempDir workspace;
  contracts::OperatorSettings settings;
  std::unique_ptr<skills::SkillRegistry> registry;
  skills::SkillRuntime skill_runtime;
  brain::ResultValidator validator;
  brain::RecoveryManager recovery{2};
  ScriptedModel model;
  std::unique_ptr<MissionAuditStore> audit;
  std::unique_ptr<MissionOrchestrator> orchestrator;
  skills::SkillExecutionContext context;
  // The counters are atomic because skills run on council threads and, in the concurrent test, for
  // several missions at once.
  std::atomic<int> echo_calls{0};
  std::atomic<int> empty_calls{0};
  std::atomic<int> shell_calls{0};
};

ExecutionPlan plan_of(std::vector<PlanStep> steps) {
  ExecutionPlan plan;
  plan.objective = "objective";
  plan.task_type = "general";
  plan.steps = std::move(steps);
  return plan;
}

// ---------------------------------------------------------------------------
// Pure rules

TEST(OrchestratorKeys, IdempotencyKeysHaveNoTrailingColonAndFingerprintsSixteenHexDigits) {
  // An empty fingerprint adds nothing after the attempt number. With a fingerprint the key gets
  // one more part, as in the execute key below.
  EXPECT_EQ(idempotency_key("mission-0a1b2c3d4e5f", "step_1", "dispatch_notes", 1, ""),
            "mission-0a1b2c3d4e5f:step_1:dispatch_notes:1");
  const Json payload = {{"b", 1}, {"a", "é"}};
  // The fingerprint is the first 16 of SHA-1's 40 hex digits, taken over a text form with sorted
  // keys. Cached results are found by this value, so a change to separators, escaping or key order
  // would make old keys miss.
  const std::string fp = payload_fingerprint(payload);
  ASSERT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Keys sorted, ", " and ": " separators, non-ASCII kept.
  EXPECT_EQ(fp, crypto::sha1_hex("{\"a\": \"é\", \"b\": 1}").substr(0, 16));
  EXPECT_EQ(fp, payload_fingerprint(Json{{"a", "é"}, {"b", 1}})) << "key order must not matter";
  EXPECT_EQ(idempotency_key("mission-0a1b2c3d4e5f", "step_2", "execute:file-editor", 2, fp),
            "mission-0a1b2c3d4e5f:step_2:execute:file-editor:2:" + fp);
  EXPECT_EQ(idempotency_key("", "", "op", 3, ""), "op:3") << "leading colons are removed too";
}

// The snapshot names keys instead of copying values, which keeps it short. The usual payload
// members are left out of input_spec_keys, so of the fourteen keys here alpha and zeta remain,
// together with requested_output, which also appears with its value.
TEST(OrchestratorRules, InputSnapshotListsSpecKeysAndPriorResultKeys) {
  Json payload = {{"request", "r"},
                  {"objective", "o"},
                  {"task_type", "t"},
                  {"hidden_intent", "h"},
                  {"requested_output", "ro"},
                  {"memory_context", ""},
                  {"prior_results", Json::object()},
                  {"prior_critiques", Json::object()},
                  {"step_id", "step_1"},
                  {"step_action", "a"},
                  {"step_tool", "tool"},
                  {"depends_on", Json::array()},
                  {"zeta", 1},
                  {"alpha", 2}};
  // Twelve results are inserted from 11 down to 0, which shows that the output is sorted and not
  // left in insertion order. The sort is by text, so skill-10 and skill-11 come before skill-2,
  // and the list stops at ten names: skill-8 and skill-9 fall off.
  for (int i = 11; i >= 0; --i) payload["prior_results"]["skill-" + std::to_string(i)] = i;
  const Json snapshot = input_snapshot(payload);
  EXPECT_EQ(json::dump_compact(snapshot),
            R"({"step_id":"step_1","step_tool":"tool","requested_output":"ro",)"
            R"("input_spec_keys":["alpha","requested_output","zeta"],)"
            R"("prior_result_keys":["skill-0","skill-1","skill-10","skill-11","skill-2","skill-3","skill-4",)"
            R"("skill-5","skill-6","skill-7"]})");
  // A missing requested_output is reported as null. The one-line form must hold no newline because
  // it goes into a step's trace as a single entry.
  EXPECT_EQ(input_snapshot(Json::object())["requested_output"], nullptr);
  EXPECT_EQ(input_snapshot_line(snapshot).find('\n'), std::string::npos);
}

// Earlier results are kept in the order they were produced, so the search starts from the last
// one. A result that yields no text lets the search go on to the older ones, while a snapshot with
// a blank summary still counts as found and ends it.
TEST(OrchestratorRules, FileContentInjectionFollowsPriorityAndNewestSkillFirst) {
  struct Case {
    const char* name;
    Json payload;
    Json prior;
    Json expected_content;  // null: nothing injected
  };
  // Carries both a ready summary and a raw snapshot, so the first case can show that the summary
  // is preferred.
  const Json browser = {{"research_summary_markdown", "# Summary"}, {"snapshot_text", "snap"}};
  const std::vector<Case> cases = {
      {"research summary wins", Json::object(), {{"browser-executor", browser}}, "# Summary"},
      {"snapshot with summary",
       Json::object(),
       {{"b", {{"summary", "  Sum  "}, {"snapshot_text", "snap"}}}},
       "Sum\n\nsnap"},
      {"snapshot with blank summary ends the search",
       Json::object(),
       {{"older", {{"content", "old"}}}, {"b", {{"summary", "  "}, {"snapshot_text", "snap"}}}},
       "snap"},
      {"text members in order", Json::object(), {{"r", {{"stdout", "out"}, {"brief_markdown", "brief"}}}}, "brief"},
      {"blank text skipped", Json::object(), {{"r", {{"summary", "   "}}}}, nullptr},
      {"newest skill first",
       Json::object(),
       {{"first", {{"summary", "first summary"}}}, {"second", {{"summary", "second summary"}}}},
       "second summary"},
      {"non-mapping skipped", Json::object(), {{"first", {{"summary", "kept"}}}, {"second", "plain text"}}, "kept"},
      {"content already given", {{"content", "mine"}}, {{"browser-executor", browser}}, "mine"},
      {"replace_text given", {{"replace_text", "x"}}, {{"browser-executor", browser}}, nullptr},
  };
  for (const auto& c : cases) {
    // The payload is copied because the injection changes it in place. Reading content with a null
    // default lets one comparison cover both outcomes, text injected and nothing injected.
    Json payload = c.payload;
    inject_file_content(payload, c.prior);
    EXPECT_EQ(payload.value("content", Json(nullptr)), c.expected_content) << c.name;
  }
}

// The final review and the step results are merged into one status. A review that failed or waits
// for a person decides at once. After that a waiting step outranks one that needs a retry, and a
// retry outranks plain success.
TEST(OrchestratorRules, FinalMissionStatus) {
  using S = CompletionState;
  const auto results = [](std::vector<S> statuses) {
    std::vector<StepExecutionResult> out;
    for (auto s : statuses) {
      StepExecutionResult r;
      r.status = s;
      out.push_back(r);
    }
    return out;
  };
  struct Case {
    std::vector<S> steps;
    S review;
    S expected;
  };
  // A finished and a failed step with a partial review give a partial mission, while a failed step
  // alone under the same review gives a failed one. A partial step also pulls a finished review
  // down to partial.
  const std::vector<Case> cases = {
      {{S::FINISHED}, S::FAILED, S::FAILED},
      {{S::FINISHED}, S::NEEDS_HUMAN_CONFIRMATION, S::NEEDS_HUMAN_CONFIRMATION},
      {{S::FINISHED, S::NEEDS_HUMAN_CONFIRMATION, S::NEEDS_RETRY}, S::FINISHED, S::NEEDS_HUMAN_CONFIRMATION},
      {{S::FINISHED, S::NEEDS_RETRY}, S::FINISHED, S::NEEDS_RETRY},
      {{S::FINISHED, S::FAILED}, S::PARTIALLY_FINISHED, S::PARTIALLY_FINISHED},
      {{S::FAILED}, S::PARTIALLY_FINISHED, S::FAILED},
      {{S::PARTIALLY_FINISHED}, S::FINISHED, S::PARTIALLY_FINISHED},
      {{S::FINISHED}, S::FINISHED, S::FINISHED},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(final_mission_status(results(cases[i].steps), cases[i].review), cases[i].expected) << "case " << i;
  }
}

// Eight trace lines are cut to six and six reviews to four, but the three rollback notes stay,
// because they tell which files were changed back.
TEST(OrchestratorRules, MarkdownTraceCapsTraceAndReviewLinesButKeepsEveryRollbackNote) {
  StepExecutionResult step;
  step.step_id = "step_1";
  step.skill = "file-editor";
  step.status = CompletionState::FINISHED;
  step.attempts = 2;
  for (int i = 1; i <= 8; ++i) step.trace.push_back("t" + std::to_string(i));
  for (int i = 1; i <= 6; ++i) step.agent_reviews.push_back("critic: r" + std::to_string(i));
  step.rollback_notes = {"n1", "n2", "n3"};
  StepExecutionResult reasoning;
  reasoning.step_id = "step_2";
  reasoning.status = CompletionState::PARTIALLY_FINISHED;
  // The second step sets neither a skill nor an attempt count, so it prints as "reasoning" with
  // attempts=1. There is no newline at the end of the text.
  EXPECT_EQ(format_trace_markdown({"line one", "line two"}, {step, reasoning}),
            "# Mission Trace\n\n- line one\n- line two\n\n# Step Results\n"
            "- step_1 | file-editor | finished | attempts=2\n"
            "  t1\n  t2\n  t3\n  t4\n  t5\n  t6\n"
            "  agent: critic: r1\n  agent: critic: r2\n  agent: critic: r3\n  "
            "agent: critic: r4\n"
            "  rollback: n1\n  rollback: n2\n  rollback: n3\n"
            "- step_2 | reasoning | partially_finished | attempts=1");
}

// Two entries are the same when role, name and value agree after trimming, with the case of the
// role ignored. The first copy wins and keeps its original spelling, so " Title " stays as it was.
// Entries and page states that aren't mappings are skipped.
TEST(BrowserFanout, MergesPageStatesBySignatureAcrossListsAndChildren) {
  const Json children = Json::array(
      {{{"page_state",
         {{"headings", {{{"role", "Heading"}, {"name", " Title "}, {"value", ""}}}},
          {"links", {{{"role", "link"}, {"name", "Docs"}, {"value", "/docs"}}, "not a mapping"}}}}},
       "not a mapping",
       {{"page_state", "missing"}},
       {{"page_state",
         {{"text", {{{"role", "heading"}, {"name", "Title"}, {"value", " "}}}},
          {"links",
           {{{"role", "LINK"}, {"name", "Docs "}, {"value", "/docs"}}, {{"role", "link"}, {"name", "More"}}}}}}}});
  // The text list ends up empty because its one heading was already seen in the first child's
  // headings: duplicates are tracked across lists, not within each. The five lists are present
  // even when empty, and "More" has no value because none was given.
  const Json merged = merge_browser_page_state(children);
  EXPECT_EQ(json::dump_compact(merged),
            R"({"headings":[{"role":"Heading","name":" Title ","value":""}],"buttons":[],"inputs":[],)"
            R"("links":[{"role":"link","name":"Docs","value":"/docs"},{"role":"link","name":"More"}],"text":[]})");
}

// ---------------------------------------------------------------------------
// Missions

TEST(MissionOrchestrator, EmptyPlanFailsWithTheMissionReview) {
  // With no steps to judge, the mission review alone sets the status. A mission without work is a
  // failure here and not an empty success.
  Harness h;
  const MissionExecution execution = h.run(plan_of({}));
  EXPECT_TRUE(execution.step_results.empty());
  ASSERT_EQ(execution.agent_reviews.size(), 1u);
  EXPECT_EQ(execution.agent_reviews[0].status, CompletionState::FAILED);
  EXPECT_EQ(execution.agent_reviews[0].notes, std::vector<std::string>{"Mission produced no step results."});
  EXPECT_EQ(h.audit_file(execution)["status"], "failed");
  EXPECT_EQ(execution.mission_trace,
            (std::vector<std::string>{"Mission started for objective: Objective of do the thing",
                                      "Critic review: Mission produced no step results."}));
  // Collecting the keys by iteration checks their order as well as their presence. No step
  // artifact and no pending_approvals entry may appear for an empty plan.
  std::vector<std::string> keys;
  for (auto it = execution.artifacts.begin(); it != execution.artifacts.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mission_trace", "mission_audit", "agent_reviews", "worker_lanes"}));
  EXPECT_TRUE(execution.artifacts["worker_lanes"]["lanes"].contains("services"));
}

TEST(MissionOrchestrator, MissingSkillFailsWithoutAttemptsAndHaltsOnlyWithStopOnFailure) {
  // The same plan runs with both settings of stop_on_failure. The first step fails identically
  // each time; what differs is whether step_2 runs, visible as one or two results and as the echo
  // counter.
  for (const bool stop : {true, false}) {
    Harness h;
    PlanStep missing = skill_step("step_1", "no-such-skill", {{"x", 1}});
    missing.stop_on_failure = stop;
    const MissionExecution execution = h.run(plan_of({missing, skill_step("step_2", "echo-skill")}));
    ASSERT_FALSE(execution.step_results.empty());
    const StepExecutionResult& first = execution.step_results[0];
    EXPECT_EQ(first.attempts, 0) << stop;
    EXPECT_EQ(first.error, "missing_skill");
    EXPECT_EQ(first.status, CompletionState::FAILED);
    EXPECT_EQ(first.validation_notes, std::vector<std::string>{"Skill `no-such-skill` is missing from the registry."});
    EXPECT_EQ(first.trace, std::vector<std::string>{"Dispatch failed before execution."});
    // No payload was built for this step, so the snapshot is the raw input_spec with its values,
    // unlike the key listing that a dispatched step records.
    EXPECT_EQ(first.input_snapshot, Json({{"x", 1}}));
    EXPECT_TRUE(contains_line(execution.mission_trace, "step_1: missing skill `no-such-skill`."));
    // Even when the mission stops here, the usual "mission halted" line isn't written; the
    // missing-skill line is the one that explains the stop.
    EXPECT_FALSE(any_line_starts(execution.mission_trace, "step_1: mission halted")) << stop;
    EXPECT_EQ(execution.step_results.size(), stop ? 1u : 2u) << stop;
    EXPECT_EQ(h.echo_calls.load(), stop ? 0 : 1) << stop;
  }
}

TEST(MissionOrchestrator, RetryLimitIsTheTotalNumberOfAttemptsAndAttemptTwoHasItsOwnKeys) {
  // A limit of 0 still allows one try, so limits 0, 1 and 2 give 1, 1 and 2 attempts. The value
  // counts tries in total and not the retries after the first.
  for (const int limit : {0, 1, 2}) {
    Harness h;
    PlanStep step = skill_step("step_1", "always-empty");
    step.retry_limit = limit;
    const MissionExecution execution = h.run(plan_of({step}));
    ASSERT_EQ(execution.step_results.size(), 1u);
    const StepExecutionResult& result = execution.step_results[0];
    // The expected number of attempts is used for the result, the skill's own counter and the
    // trace line, so the three can't drift apart unnoticed.
    const int attempts = std::max(1, limit);
    EXPECT_EQ(result.attempts, attempts) << limit;
    EXPECT_EQ(h.empty_calls.load(), attempts) << limit;
    EXPECT_EQ(result.status, CompletionState::FAILED);
    EXPECT_TRUE(contains_line(result.validation_notes, "Output is empty.")) << limit;
    EXPECT_TRUE(contains_line(result.validation_notes, "Validation did not pass.") ||
                contains_line(result.validation_notes, "Validation failure is retryable."))
        << limit;
    EXPECT_TRUE(
        contains_line(execution.mission_trace, "step_1: failed after " + std::to_string(attempts) + " attempt(s)."))
        << limit;
    EXPECT_TRUE(any_line_starts(execution.mission_trace, "step_1: mission halted")) << limit;
    const auto leases = h.leases();
    const std::string id = execution.mission_id;
    EXPECT_TRUE(leases.contains(id + ":step_1:dispatch_notes:1")) << limit;
    EXPECT_EQ(leases.contains(id + ":step_1:dispatch_notes:2"), limit == 2) << limit;
    // Execute keys end in a payload fingerprint that the test doesn't compute, so they are matched
    // by prefix. The attempt number inside the key keeps attempt 2 from being answered with the
    // cached result of attempt 1.
    const bool has_execute_2 = std::any_of(leases.begin(), leases.end(), [&](const auto& entry) {
      return entry.first.rfind(id + ":step_1:execute:always-empty:2:", 0) == 0;
    });
    EXPECT_EQ(has_execute_2, limit == 2) << limit;
    if (limit == 2) {
      EXPECT_TRUE(contains_line(execution.mission_trace, "step_1: retry scheduled after critic/validation review."));
      EXPECT_TRUE(contains_line(result.trace, "Retrying step: Validation failure is retryable."));
    }
  }
}

// A one-word reply is a whole answer for a reasoning step.
TEST(MissionOrchestrator, AShortModelAnswerFinishesTheReasoningStep) {
  Harness h;
  h.model.reply = "HELLO";
  PlanStep reasoning;
  reasoning.id = "step_1";
  reasoning.action = "Answer";
  reasoning.expected_output = "an answer";
  // Calls execute directly with an empty intent and no memory text, and passes an empty function
  // for the completion callback. The five-letter reply must be accepted as it stands, although a
  // skill output that short may be judged incomplete.
  auto opening = h.audit->begin("say hello in capitals", plan_of({reasoning}));
  const MissionExecution execution =
      h.orchestrator->execute("say hello in capitals", TaskIntent{}, plan_of({reasoning}), h.context,
                              opening.mission_id, opening.audit_log_path, std::nullopt, false, "", {});
  ASSERT_EQ(execution.step_results.size(), 1u);
  EXPECT_EQ(execution.step_results[0].status, CompletionState::FINISHED);
  EXPECT_EQ(execution.step_results[0].output, "HELLO");
  EXPECT_EQ(h.audit_file(execution)["status"], "finished");
}

TEST(MissionOrchestrator, FinishedStepsRecordOutputsTraceKeysAndProgress) {
  Harness h;
  std::vector<std::pair<std::string, std::string>> remembered;
  PlanStep reasoning;
  reasoning.id = "step_2";
  reasoning.action = "Think";
  reasoning.expected_output = "an answer";
  // One skill step and one reasoning step, so the test can compare what each kind records: a skill
  // name, evidence and input keys for the first, a model name and a fixed snapshot for the second.
  const ExecutionPlan plan = plan_of({skill_step("step_1", "echo-skill", {{"extra", "value"}}), reasoning});
  auto opening = h.audit->begin("do the thing", plan);
  TaskIntent intent;
  intent.objective = "Objective";
  // Execute is called directly because run doesn't pass the completion callback, whose calls are
  // collected here and checked below.
  const MissionExecution execution = h.orchestrator->execute(
      "do the thing", intent, plan, h.context, opening.mission_id, opening.audit_log_path, std::nullopt, false, "",
      [&](const std::string& skill, const std::string& note) { remembered.emplace_back(skill, note); });
  ASSERT_EQ(execution.step_results.size(), 2u);
  const StepExecutionResult& first = execution.step_results[0];
  EXPECT_EQ(first.status, CompletionState::FINISHED);
  EXPECT_EQ(first.skill, "echo-skill");
  EXPECT_EQ(first.attempts, 1);
  EXPECT_EQ(first.evidence, std::vector<std::string>{"note:Echo skill completed step_1"});
  EXPECT_EQ(first.trace[0], "Action agent executing `echo-skill`.");
  EXPECT_TRUE(contains_line(first.trace, "Attempt 1: dispatching `echo-skill`."));
  EXPECT_TRUE(contains_line(first.trace, "Input snapshot: " + input_snapshot_line(first.input_snapshot)));
  // The plan supplied just "extra". The requested_output key comes from the payload the
  // orchestrator builds around the step's input.
  EXPECT_EQ(first.input_snapshot["input_spec_keys"], Json::array({"extra", "requested_output"}));
  EXPECT_TRUE(contains_line(first.trace, "Worker lane: council:action"));
  EXPECT_TRUE(contains_line(first.trace, "Validation result: finished."));
  EXPECT_TRUE(contains_line(first.trace, "Critic: Critic accepted the step output."));
  EXPECT_EQ(first.agent_reviews, std::vector<std::string>{"critic: Critic accepted the step output."});
  // The callback fired once, for the skill step. The reasoning step has no skill to remember
  // anything for and therefore adds no entry.
  EXPECT_EQ(remembered, (std::vector<std::pair<std::string, std::string>>{
                            {"echo-skill", "Completed sub-task: Run echo-skill for step_1"}}));

  const StepExecutionResult& second = execution.step_results[1];
  EXPECT_EQ(second.skill, std::nullopt);
  EXPECT_EQ(second.output, "A reasoned answer that is long enough to pass.");
  EXPECT_EQ(second.input_snapshot, Json({{"mode", "reasoning_only"}}));
  EXPECT_EQ(second.trace[0], "Reasoning-only step dispatched.");
  EXPECT_EQ(second.model, "scripted/model-1");
  EXPECT_EQ(second.to_json()["model"], "scripted/model-1");
  EXPECT_TRUE(contains_line(second.trace, "Answered by scripted/model-1."));
  EXPECT_FALSE(first.to_json().contains("model")) << "a skill step names no model";
  // The single entry shows that the model was asked once, for the reasoning step, and that the
  // question was not to be remembered by the model.
  EXPECT_EQ(h.model.remembered, std::vector<bool>{false});
  EXPECT_EQ(execution.artifacts["step_2"], Json({{"summary", "A reasoned answer that is long enough to pass."}}));

  const std::vector<std::string> expected_trace_start = {
      "Mission started for objective: Objective", "step_1: dispatch echo-skill",
      "step_1: completed via `echo-skill` on attempt 1.", "step_2: dispatch reasoning"};
  // Only the opening four lines are compared, in order. The closing line is checked separately, so
  // lines in between may be added without breaking this test.
  EXPECT_TRUE(std::equal(expected_trace_start.begin(), expected_trace_start.end(), execution.mission_trace.begin()));
  EXPECT_EQ(execution.mission_trace.back(), "Critic review: Mission passed the final critic review.");
  EXPECT_EQ(execution.agent_reviews.back().notes[0], "Mission passed the final critic review.");
  EXPECT_EQ(h.audit_file(execution)["status"], "finished");
  // Rendering the returned trace again must give the text stored in the audit, which shows that
  // the saved markdown was made from the final trace and not from an earlier state.
  EXPECT_EQ(h.audit_file(execution)["artifacts"]["mission_trace"]["trace_markdown"],
            format_trace_markdown(execution.mission_trace, execution.step_results));

  // Five council tasks for the skill step, one for the mission review; three
  // lease writes each.
  const auto leases = h.leases();
  EXPECT_EQ(leases.size(), 6u);
  for (const auto& [key, status] : leases) EXPECT_EQ(status, "completed") << key;
  const std::string id = execution.mission_id;
  EXPECT_TRUE(leases.contains(id + ":step_1:dispatch_notes:1"));
  // The prefix is followed by exactly 16 more characters, the length of a payload fingerprint, so
  // the mission review is keyed by its content too and can be served from the cache on resume.
  EXPECT_TRUE(std::any_of(leases.begin(), leases.end(), [&](const auto& e) {
    const std::string prefix = id + ":mission:critic_mission:2:";
    return e.first.rfind(prefix, 0) == 0 && e.first.size() == prefix.size() + 16;
  }));
}

// A curl command stops at the approval checkpoint: nothing runs, earlier file
// edits are undone (unless in a dry run) and the mission halts.
TEST(MissionOrchestrator, ApprovalCheckpointStopsTheMissionAndRollsBackEarlierEdits) {
  for (const bool dry_run : {false, true}) {
    // A new harness for each pass keeps the approval record and the workspace of the first pass
    // out of the second.
    Harness h;
    h.context.dry_run = dry_run;
    PlanStep edit = skill_step("step_1", "file-editor",
                               {{"target_path", "notes/new.txt"}, {"edit_mode", "create"}, {"content", "hello\n"}});
    edit.tool = "workspace";
    PlanStep shell = skill_step("step_2", "shell-executor", {{"command", "rg --format-check drop src"}});
    // Switching stop_on_failure off must not matter: a step that waits for approval halts the
    // mission anyway. Hence two results instead of three, and an echo counter of zero.
    shell.stop_on_failure = false;
    const MissionExecution execution =
        h.run(plan_of({edit, shell, skill_step("step_3", "echo-skill")}), "create the note and fetch the data");
    ASSERT_EQ(execution.step_results.size(), 2u) << dry_run;
    EXPECT_EQ(execution.step_results[0].status, CompletionState::FINISHED) << dry_run;
    const StepExecutionResult& stopped = execution.step_results[1];
    EXPECT_EQ(stopped.status, CompletionState::NEEDS_HUMAN_CONFIRMATION);
    EXPECT_EQ(stopped.attempts, 1);
    EXPECT_EQ(stopped.output, nullptr);
    EXPECT_TRUE(contains_line(stopped.trace, "Approval checkpoint blocked execution before side effects."));
    EXPECT_EQ(h.shell_calls.load(), 0);
    EXPECT_EQ(h.echo_calls.load(), 0);

    const Json pending = h.clusters.approvals_snapshot(h.settings);
    // Exactly one request may be open, and the artifact must carry its id, so that a person can
    // get from the mission to the request to decide.
    ASSERT_EQ(pending.size(), 1u) << dry_run;
    const Json& artifact = execution.artifacts["pending_approvals"]["step_2"];
    EXPECT_EQ(artifact, Json({{"approval_id", pending[0]["approval_id"]},
                              {"approval_class", "destructive_shell"},
                              {"status", "pending"}}));
    EXPECT_EQ(stopped.validation_notes[1],
              "Approval request created: " + pending[0]["approval_id"].get<std::string>() + ".");
    EXPECT_TRUE(contains_line(execution.mission_trace, "step_2: waiting for explicit approval."));
    EXPECT_TRUE(
        contains_line(execution.mission_trace, "step_2: mission halted because this step is marked stop_on_failure."));
    EXPECT_EQ(h.audit_file(execution)["status"], "needs_human_confirmation");
    // The mission review says the mission waits; it never claims a pass.
    EXPECT_EQ(execution.agent_reviews.back().status, CompletionState::NEEDS_HUMAN_CONFIRMATION);
    EXPECT_EQ(execution.agent_reviews.back().notes,
              std::vector<std::string>{"Mission is waiting for approval before a step with side effects can run."});

    const fs::path note = h.workspace.path() / "notes/new.txt";
    EXPECT_FALSE(fs::exists(note)) << "the edit is undone, or never made in a dry run";
    // In the real run step_1 wrote the file and has to undo it. In the dry run nothing was
    // written, so a rollback line would report something that didn't happen.
    EXPECT_EQ(contains_line(execution.mission_trace, "Mission aborted. Rolling back completed mutable steps."),
              !dry_run);
    if (!dry_run) {
      EXPECT_TRUE(contains_line(execution.mission_trace, "Rollback executed for step_1 -> deleted `notes/new.txt`."));
      EXPECT_TRUE(execution.step_results[0].rolled_back);
      EXPECT_TRUE(h.audit_file(execution)["step_results"][0]["rolled_back"].get<bool>());
      // The step's artifact says it was undone.
      EXPECT_EQ(execution.artifacts["step_1"]["rolled_back"], true);
      EXPECT_EQ(execution.artifacts["step_1"]["rollback_notes"],
                Json::array({"Rollback executed for step_1 -> deleted `notes/new.txt`."}));
    }
  }
}

TEST(MissionOrchestrator, AFullDiskFailsTheEditWithItsCauseAndTheEarlierEditsAreRolledBack) {
  Harness h;
  const fs::path notes = h.workspace.path() / "notes.txt";
  const fs::path big = h.workspace.path() / "big.txt";
  // The text is grown just past INLINE_PREVIOUS_CONTENT_BYTES, while notes.txt stays far below it.
  // The rollback is thereby checked on both sides of that limit.
  std::string large;
  while (large.size() <= tools::INLINE_PREVIOUS_CONTENT_BYTES) large += "a line of a large file\n";
  h.workspace.write("notes.txt", "base\n");
  h.workspace.write("big.txt", large);
  // The disk is full for the third edit's bytes only; rollback needs none.
  FileWriteOptions seam;
  // Fails by content instead of by call count, so the test doesn't depend on how many writes an
  // edit takes. The third edit's bytes contain the marker; the restored texts don't and go through
  // to the real write.
  seam.write = [](int fd, const char* data, std::size_t size) -> long {
    if (std::string_view(data, size).find("DISK-FULL") != std::string_view::npos) {
      errno = ENOSPC;
      return -1;
    }
    return static_cast<long>(::write(fd, data, size));
  };
  // The hook applies to workspace writes in the whole process, not to this harness alone.
  tools::set_workspace_write_seam(seam);
  auto edit = [](const std::string& id, const std::string& path, const std::string& content) {
    PlanStep step =
        skill_step(id, "file-editor", {{"target_path", path}, {"edit_mode", "append"}, {"content", content}});
    step.tool = "workspace";
    return step;
  };
  const MissionExecution execution =
      h.run(plan_of({edit("step_1", "notes.txt", "first\n"), edit("step_2", "big.txt", "second\n"),
                     edit("step_3", "notes.txt", "DISK-FULL\n")}),
            "append three times");
  // Cleared before the first assertion, because a failing ASSERT returns from the test and would
  // otherwise leave the hook active for the tests that follow.
  tools::set_workspace_write_seam({});
  ASSERT_EQ(execution.step_results.size(), 3u);
  EXPECT_EQ(execution.step_results[2].status, CompletionState::FAILED);
  // The message names the path relative to the workspace and carries the system's reason, so the
  // user learns why the edit failed and not merely that it did.
  EXPECT_NE(execution.step_results[2].error.find("Cannot write notes.txt: No space left on device."), std::string::npos)
      << execution.step_results[2].error;
  EXPECT_TRUE(execution.step_results[0].rolled_back);
  EXPECT_TRUE(execution.step_results[1].rolled_back);
  EXPECT_EQ(kelvane::testing::read_file(notes), "base\n");
  EXPECT_EQ(kelvane::testing::read_file(big), large);
}

TEST(MissionOrchestrator, FileEditorGetsTheResearchSummaryOfAnEarlierBrowserStep) {
  Harness h;
  // Returns page state and text but no research_summary_markdown. The summary heading found in the
  // written file is therefore produced between the two steps and not by this skill.
  h.add_skill("browser-executor", [](const Json& payload, const skills::SkillExecutionContext&) {
    return Json{{"status", "completed"},
                {"current_url", payload.value("start_url", "https://example.com")},
                {"page_state", {{"headings", {{{"role", "heading"}, {"name", "Example Domain"}}}}}},
                {"snapshot_text", "Example Domain text"},
                {"evidence", Json::array({"url:https://example.com"})}};
  });
  PlanStep browse = skill_step("step_1", "browser-executor", {{"start_url", "https://example.com"}});
  // The edit has no content of its own. That gap is what lets the browser result be filled in; a
  // step with its own content would keep it.
  PlanStep write = skill_step("step_2", "file-editor", {{"target_path", "notes/summary.md"}, {"edit_mode", "create"}});
  const MissionExecution execution = h.run(plan_of({browse, write}), "research the example page and save a summary");
  ASSERT_EQ(execution.step_results.size(), 2u);
  EXPECT_EQ(execution.step_results[1].status, CompletionState::FINISHED);
  const std::string written = kelvane::testing::read_file(h.workspace.path() / "notes/summary.md");
  EXPECT_EQ(written.rfind("# Browser Research Summary\n- Source URL: https://example.com", 0), 0u) << written;
}

TEST(MissionOrchestrator, SkillFailuresBecomeStepResults) {
  Harness h;
  // Three ways to go wrong or strange, each in its own step: an exception, an output that isn't a
  // mapping, and an output of three MiB.
  h.add_skill("thrower", [](const Json&, const skills::SkillExecutionContext&) -> Json {
    throw Error("skill blew up on purpose.");
  });
  h.add_skill("lister", [](const Json&, const skills::SkillExecutionContext&) { return Json::array({1, 2, 3}); });
  h.add_skill("huge", [](const Json&, const skills::SkillExecutionContext&) {
    Json out = ok_output("huge output");
    out["blob"] = std::string(3 * 1024 * 1024, 'x');
    return out;
  });
  std::vector<PlanStep> steps;
  for (const char* name : {"thrower", "lister", "huge"}) {
    PlanStep step = skill_step(std::string("step_") + name, name);
    // Without this the exception in the first step would halt the mission and the other two skills
    // wouldn't be reached.
    step.stop_on_failure = false;
    steps.push_back(step);
  }
  const MissionExecution execution = h.run(plan_of(steps));
  ASSERT_EQ(execution.step_results.size(), 3u);

  const StepExecutionResult& thrown = execution.step_results[0];
  EXPECT_EQ(thrown.status, CompletionState::FAILED);
  EXPECT_EQ(thrown.error, "skill blew up on purpose.");
  EXPECT_EQ(thrown.attempts, 1) << "a non-transient error without fallback is not retried";
  EXPECT_TRUE(contains_line(thrown.trace, "Exception: skill blew up on purpose."));
  EXPECT_EQ(thrown.agent_reviews, std::vector<std::string>{"critic: Critic observed execution "
                                                           "failure: skill blew up on purpose."});
  EXPECT_TRUE(contains_line(thrown.validation_notes, "Non-recoverable execution failure."));
  EXPECT_TRUE(contains_line(execution.mission_trace, "step_thrower: failed due to `skill blew up on purpose.`."));
  // A step that threw has no output, so no artifact is stored under its id. Its error text lives
  // in the step result and the trace.
  EXPECT_FALSE(execution.artifacts.contains("step_thrower"));

  // The array is kept as the step's output even though it is judged too short. Partial steps hand
  // on what they produced.
  const StepExecutionResult& listed = execution.step_results[1];
  EXPECT_EQ(listed.output, Json::array({1, 2, 3}));
  EXPECT_EQ(listed.status, CompletionState::PARTIALLY_FINISHED);
  EXPECT_TRUE(contains_line(listed.validation_notes, "Output is too short to be considered complete."));

  const StepExecutionResult& big = execution.step_results[2];
  EXPECT_EQ(big.status, CompletionState::FINISHED);
  // The blob must arrive with its full 3,145,728 characters, so nothing on the way through the
  // council or the database may cut it.
  EXPECT_EQ(big.output["blob"].get_ref<const std::string&>().size(), 3u * 1024 * 1024);
  EXPECT_EQ(h.audit_file(execution)["step_results"].size(), 3u);
}

// A fallback chosen on the step's last allowed attempt does not run: the step
// ends with one result carrying the recovery reason, and stop_on_failure halts.
TEST(MissionOrchestrator, FallbackOnTheLastAttemptEndsTheStepWithOneResult) {
  Harness h;
  // The returned text is a bare string that validation finds incomplete. That makes recovery
  // choose the fallback skill, with no exception involved.
  h.add_skill("partial", [](const Json&, const skills::SkillExecutionContext&) { return Json("too short"); });
  PlanStep step = skill_step("step_1", "partial");
  step.fallback_skill = "echo-skill";
  step.retry_limit = 1;
  const MissionExecution execution = h.run(plan_of({step, skill_step("step_2", "echo-skill")}));
  // One result and not two: the unused fallback is mentioned in the trace but doesn't add an entry
  // of its own, which would make the step count twice in the mission status.
  ASSERT_EQ(execution.step_results.size(), 1u);
  const StepExecutionResult& result = execution.step_results[0];
  EXPECT_EQ(result.status, CompletionState::PARTIALLY_FINISHED);
  EXPECT_TRUE(contains_line(result.validation_notes, "Validation failed; switching skill."));
  EXPECT_TRUE(contains_line(result.trace,
                            "Fallback skill `echo-skill` was not run: "
                            "the step has no attempt left."));
  EXPECT_EQ(h.echo_calls.load(), 0);
  EXPECT_TRUE(any_line_starts(execution.mission_trace, "step_1: mission halted"));

  // With an attempt left the fallback runs and finishes the step.
  Harness h2;
  h2.add_skill("partial", [](const Json&, const skills::SkillExecutionContext&) { return Json("too short"); });
  // The same step with one more try: attempt 1 runs partial, attempt 2 runs the fallback. The
  // result names the skill that finished the step, and attempts counts both skills together.
  step.retry_limit = 2;
  const MissionExecution second = h2.run(plan_of({step}));
  ASSERT_EQ(second.step_results.size(), 1u);
  EXPECT_EQ(second.step_results[0].status, CompletionState::FINISHED);
  EXPECT_EQ(second.step_results[0].skill, "echo-skill");
  EXPECT_EQ(second.step_results[0].attempts, 2);
  EXPECT_TRUE(contains_line(second.step_results[0].trace, "Switching to fallback skill `echo-skill`."));
}

// A remote critic that answers needs_retry: its output is used, and a step
// whose last attempt ends needs_retry makes the mission needs_retry.
TEST(MissionOrchestrator, NeedsRetryFromARemoteCriticOnTheLastAttemptMakesTheMissionNeedsRetry) {
  Harness h;
  LoopbackServer worker;
  std::atomic<int> remote_calls{0};
  worker.set_handler([&](const kelvane::testing::RecordedRequest& request) -> std::optional<ScriptedReply> {
    if (request.path != "/api/worker/execute") return std::nullopt;
    ++remote_calls;
    const Json task = json::parse(request.body, "task");
    Json output;
    // The step review asks for a retry while the mission review answers finished. The mission's
    // needs_retry status must therefore come from the step and can't have been copied from the
    // review.
    if (task["operation"] == "review_step") {
      output = {{"agent", "critic"},
                {"status", "needs_retry"},
                {"notes", {"Remote critic wants another try."}},
                {"confidence", 0.3}};
    } else {
      output = {
          {"agent", "critic"}, {"status", "finished"}, {"notes", {"Remote mission review."}}, {"confidence", 0.9}};
    }
    // The reply repeats the ids of the task it answers, so the caller can match the result to its
    // request.
    const Json result = {{"task_id", task["task_id"]},
                         {"service_name", task["service_name"]},
                         {"operation", task["operation"]},
                         {"status", "completed"},
                         {"output", output}};
    return ScriptedReply::json(result.dump());
  });
  WorkerRegistration registration;
  registration.worker_id = "remote-critic";
  // The address is registered with a trailing slash on purpose. The handler compares the path
  // exactly, so a request sent to a path with a doubled slash wouldn't be counted.
  registration.endpoint_url = worker.base_url() + "/";
  registration.services = {"council:critic"};
  registration.lease_ttl_seconds = 600;
  h.clusters.register_worker(h.settings, registration);
  // The worker reports in once as idle after registering, so that the council has a live worker to
  // choose for the critic's tasks.
  h.clusters.heartbeat_worker(h.settings, WorkerHeartbeat{"remote-critic", "idle", Json::object(), std::nullopt});

  PlanStep step = skill_step("step_1", "echo-skill");
  // With one attempt there is no second try that could turn the critic's answer into a finished
  // step.
  step.retry_limit = 1;
  const MissionExecution execution = h.run(plan_of({step}));
  ASSERT_EQ(execution.step_results.size(), 1u);
  EXPECT_EQ(execution.step_results[0].status, CompletionState::NEEDS_RETRY);
  EXPECT_TRUE(contains_line(execution.step_results[0].trace, "Critic: Remote critic wants another try."));
  EXPECT_EQ(h.audit_file(execution)["status"], "needs_retry");
  EXPECT_EQ(remote_calls.load(), 2) << "the step review and the mission review went to the remote critic";
}

// A resumed mission repeats identical council tasks from the lease cache.
TEST(MissionOrchestrator, ResumeServesRepeatedTasksFromTheLeaseCache) {
  Harness h;
  PlanStep failing = skill_step("step_2", "always-empty");
  // One attempt keeps the count simple: five tasks for step_1, five for step_2 and one mission
  // review make eleven.
  failing.retry_limit = 1;
  const ExecutionPlan plan = plan_of({skill_step("step_1", "echo-skill"), failing});
  const MissionExecution first = h.run(plan);
  ASSERT_EQ(first.step_results.size(), 2u);
  EXPECT_EQ(first.step_results[1].status, CompletionState::FAILED);
  const std::size_t after_first = h.executions();
  EXPECT_EQ(after_first, 11u) << "five tasks per step and the mission review";

  // step_1 is skipped; step_2's payload now carries its own earlier critique.
  const MissionExecution resumed = h.run(plan, "do the thing", first.mission_id);
  EXPECT_EQ(resumed.mission_id, first.mission_id);
  EXPECT_EQ(resumed.resumed_from_step, "step_1");
  EXPECT_TRUE(contains_line(resumed.mission_trace,
                            "step_1: skipped because it already completed in mission " + first.mission_id + "."));
  // Run again: preparation and execution (their payload changed) and the
  // mission review; served from the cache: dispatch notes, enrichment and
  // review (same attempt, same output).
  EXPECT_EQ(h.executions() - after_first, 3u);
  // The skipped step didn't reach its skill again, while always-empty ran once in each mission
  // run, which makes two calls.
  EXPECT_EQ(h.echo_calls.load(), 1);
  EXPECT_EQ(h.empty_calls.load(), 2);

  // A mission that finished everything repeats nothing at all on resume.
  Harness h2;
  // Both steps use the same skill, yet their keys differ by step id, so neither is answered with
  // the other's result.
  const ExecutionPlan done_plan = plan_of({skill_step("step_1", "echo-skill"), skill_step("step_2", "echo-skill")});
  const MissionExecution done = h2.run(done_plan);
  const std::size_t before = h2.executions();
  const MissionExecution again = h2.run(done_plan, "do the thing", done.mission_id);
  EXPECT_EQ(again.step_results.size(), 2u);
  EXPECT_EQ(h2.executions() - before, 0u) << "the mission review key is identical";
  EXPECT_EQ(h2.echo_calls.load(), 2);
  EXPECT_EQ(h2.audit_file(again)["status"], "finished");
}

// A step that only ran as a preview (the skill runtime's dry-run answer,
// status "dry_run") is run for real by a resume that is not
// itself a dry run; a dry-run resume still skips it. The preview's cached
// council result is never handed to the real run.
TEST(MissionOrchestrator, PreviewsDoNotCountAsCompletedForARealResume) {
  Harness h;
  std::vector<bool> dry_runs;
  // The file is opened for appending, so a second real run would leave two lines instead of one.
  // The captured vector records in which mode the code was entered.
  h.add_skill("marker", [&](const Json&, const skills::SkillExecutionContext& context) {
    dry_runs.push_back(context.dry_run);
    if (!context.dry_run) std::ofstream(h.workspace.path() / "marker.txt", std::ios::app) << "ran\n";
    Json out = ok_output(context.dry_run ? "Previewed the marker write." : "Wrote the marker file line.");
    if (context.dry_run) out["status"] = "dry_run";
    return out;
  });
  const ExecutionPlan plan = plan_of({skill_step("step_1", "marker"), skill_step("step_2", "echo-skill")});
  h.context.dry_run = true;
  const MissionExecution preview = h.run(plan);
  ASSERT_EQ(preview.step_results.size(), 2u);
  EXPECT_TRUE(preview.step_results[0].dry_run);
  EXPECT_EQ(h.audit_file(preview)["step_results"][0]["dry_run"], true);

  // A dry-run resume skips the previewed steps.
  const MissionExecution dry_again = h.run(plan, "do the thing", preview.mission_id);
  EXPECT_TRUE(contains_line(dry_again.mission_trace,
                            "step_1: skipped because it already completed in mission " + preview.mission_id + "."));

  // The same mission now resumes for real. Both steps exist in its record as previews, and neither
  // of them may be taken for done.
  h.context.dry_run = false;
  const MissionExecution real = h.run(plan, "do the thing", preview.mission_id);
  // The trace carries the earlier runs' lines: the dry-run resume's skip only.
  const auto skips = [](const MissionExecution& execution) {
    // Skip lines are counted and not merely looked for, because a resumed mission's trace still
    // holds the lines of its earlier runs. One line comes from the dry-run resume; the last resume
    // adds the second.
    return std::count_if(execution.mission_trace.begin(), execution.mission_trace.end(),
                         [](const std::string& line) { return line.rfind("step_1: skipped", 0) == 0; });
  };
  EXPECT_EQ(skips(real), 1);
  ASSERT_EQ(real.step_results.size(), 2u);
  EXPECT_EQ(real.step_results[0].status, CompletionState::FINISHED);
  EXPECT_FALSE(real.step_results[0].dry_run);
  EXPECT_FALSE(h.audit_file(real)["step_results"][0].contains("dry_run")) << "a real result keeps its shape";
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "marker.txt"), "ran\n");
  // Three runs have passed and the function was entered once, in real mode. The previews were
  // answered before reaching it, so the dry-run branches in the lambda above don't produce these
  // results.
  EXPECT_EQ(dry_runs, (std::vector<bool>{false})) << "a dry run never starts the skill's code";

  // Once it really ran, a real resume skips it.
  const MissionExecution after = h.run(plan, "do the thing", preview.mission_id);
  EXPECT_EQ(skips(after), 2);
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "marker.txt"), "ran\n");
}

// While the plan runs the saved status is "running" with this process as
// its owner; only the last save writes the merged status.
TEST(MissionOrchestrator, SavedStatusIsRunningUntilTheMissionEnds) {
  Harness h;
  std::vector<Json> seen;
  // Looks at the saved mission from inside the second step, the one moment when the plan is half
  // done. Both the database row and the audit file are captured, as they are written separately
  // and should agree.
  h.add_skill("peek", [&](const Json&, const skills::SkillExecutionContext&) {
    const auto row = h.audit->state_store().get_mission(h.audit->state_store().list_missions()[0]["mission_id"]);
    const fs::path file = (*row)["audit_log_path"].get<std::string>();
    // An unreadable record makes value() throw, which fails the step before the status is added.
    // The assertions on the captured record would then not hold.
    seen.push_back(read_audit_record(file).value());
    seen.back()["row_status"] = (*row)["status"];
    return ok_output("Peeked at the saved mission record.");
  });
  const MissionExecution execution = h.run(plan_of({skill_step("step_1", "echo-skill"), skill_step("step_2", "peek")}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["status"], "running") << "step_1 finished, step_2 is running";
  EXPECT_EQ(seen[0]["row_status"], "running");
  // One result is saved at this point, that of step_1; the step doing the looking has no outcome
  // yet.
  EXPECT_EQ(seen[0]["step_results"].size(), 1u);
  EXPECT_EQ(seen[0]["owner"]["pid"], static_cast<long long>(::getpid()));
  EXPECT_EQ(display_status(seen[0]), "running") << "its owner still runs";
  EXPECT_EQ(h.audit_file(execution)["status"], "finished");
}

TEST(MissionOrchestrator, AStepWhoseSaveFailsStopsTheMissionBeforeTheNextSkillRuns) {
  Harness h;
  std::string journal_path;
  // The journal path becomes known here, inside the first step. The hook below stays quiet until
  // then, so the saves made before and at the start of the step go through.
  h.add_skill("break-audit", [&](const Json&, const skills::SkillExecutionContext&) {
    const std::string id = h.audit->state_store().list_missions()[0]["mission_id"];
    journal_path = h.audit->journal(id).path().string();
    return ok_output("The disk fills up after this step.");
  });
  // Throws at the journal point once the path is set, which first happens when the outcome of
  // step_1 is saved. A hook that failed from the beginning would stop the mission before a step
  // ran and prove nothing.
  h.audit->set_save_hook([&](std::string_view point) {
    if (point == "journal" && !journal_path.empty())
      throw Error("Cannot write " + journal_path + ": No space left on device.");
  });
  // The failure leaves run as an exception and isn't turned into a failed step, since there is no
  // way left to record one.
  try {
    h.run(plan_of({skill_step("step_1", "break-audit"), skill_step("step_2", "echo-skill")}));
    FAIL() << "the failed save was not reported";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot write " + journal_path), std::string::npos) << e.what();
  }
  EXPECT_EQ(h.echo_calls.load(), 0) << "step_2's skill ran although step_1's outcome was never saved";
}

// A run that dies after an edit landed but before the step's outcome was
// saved: the resume finds the edit's intent in the journal and looks at the
// file. "after" content: done, not repeated, still undoable; "before": the
// edit runs once; anything else: a checkpoint for a person.
TEST(MissionOrchestrator, AResumeNeverRepeatsAnEditThatLanded) {
  struct Mode {
    const char* name;
    Json input;
  };
  const std::vector<Mode> modes = {
      {"append", {{"edit_mode", "append"}, {"content", "added line"}}},
      {"prepend", {{"edit_mode", "prepend"}, {"content", "first line"}}},
      {"replace", {{"edit_mode", "replace"}, {"find_text", "base"}, {"replace_text", "BASE"}}},
      {"create", {{"edit_mode", "create"}, {"content", "new file"}}},
      {"write", {{"edit_mode", "write"}, {"content", "whole new text"}}},
  };
  for (const Mode& mode : modes) {
    // Five modes with three file states each make fifteen cases. The state says what the resume
    // finds: the edit applied, the text from before it, or something else.
    for (const std::string state : {"after", "before", "other"}) {
      SCOPED_TRACE(std::string(mode.name) + ", file holds " + state);
      Harness h;
      const bool create = std::string(mode.name) == "create";
      const fs::path file = h.workspace.path() / "notes.txt";
      if (!create) h.workspace.write("notes.txt", "base\n");
      Json input = mode.input;
      input["target_path"] = "notes.txt";
      PlanStep edit = skill_step("step_1", "file-editor", input);
      edit.tool = "workspace";
      const ExecutionPlan plan = plan_of({edit});

      const MissionOpening opened = h.audit->begin("edit the notes", plan);
      TaskIntent intent;
      intent.objective = "edit";
      h.context.dry_run = false;
      // The process "dies" when it would save the edit's outcome.
      bool hooked = false;
      // The flag is set at the first call, so the first "start" passes and a later one throws. By
      // then the edit has been written and its intent is in the journal, but its outcome is in no
      // saved record.
      h.audit->set_save_hook([&](std::string_view point) {
        if (point == "start" && hooked) throw Error("killed");
        hooked = true;  // the run's first save ("running", before any step) goes through
      });
      EXPECT_THROW(h.orchestrator->execute("edit the notes", intent, plan, h.context, opened.mission_id,
                                           opened.audit_log_path, std::nullopt, true, ""),
                   Error);
      // The file must exist at this point in each mode, create included, which proves that the
      // edit landed before the simulated death.
      ASSERT_TRUE(fs::exists(file));
      // The expected text is taken from what the edit really wrote, so no mode needs its own
      // expected string.
      const std::string after = kelvane::testing::read_file(file);
      // Puts the workspace back to the moment before the write, as if the process had died after
      // noting the intent but before touching the file. For create that means no file at all.
      if (state == "before") {
        if (create) {
          fs::remove(file);
        } else {
          h.workspace.write("notes.txt", "base\n");
        }
      } else if (state == "other") {
        h.workspace.write("notes.txt", "edited by hand\n");
      }
      // The hook has to go before the resume, which would otherwise die at its own save.
      h.audit->set_save_hook(nullptr);

      const MissionExecution resumed = h.run(plan, "edit the notes", opened.mission_id, true);
      ASSERT_EQ(resumed.step_results.size(), 1u);
      const StepExecutionResult& step = resumed.step_results[0];
      // The content matches neither side of the planned edit, so repeating it could damage the
      // user's text and skipping it could lose the edit. The resume leaves the file alone and
      // asks, even though the run was confirmed.
      if (state == "other") {
        EXPECT_EQ(kelvane::testing::read_file(file), "edited by hand\n");
        EXPECT_EQ(step.status, CompletionState::NEEDS_HUMAN_CONFIRMATION);
        EXPECT_EQ(step.validation_notes,
                  std::vector<std::string>{"notes.txt changed outside the mission since step 1 was planned."});
        EXPECT_EQ(h.audit_file(resumed)["status"], "needs_human_confirmation");
        continue;
      }
      EXPECT_EQ(step.status, CompletionState::FINISHED);
      EXPECT_EQ(kelvane::testing::read_file(file), after) << "applied exactly once";
      // The trace line must be there when the edit was recognised and absent when it was run
      // again. The final text is the same in both cases and couldn't tell them apart.
      EXPECT_EQ(contains_line(step.trace, "Resume: the edit had landed before the interruption; it is not repeated."),
                state == "after");
      // A recognised edit was not executed by this run, yet its output must still carry the
      // rollback data, rebuilt to say whether the file existed before.
      ASSERT_TRUE(step.output.contains("rollback"));
      EXPECT_EQ(step.output["rollback"]["existed_before"], !create);
      EXPECT_EQ(step.output["rollback"]["path"], "notes.txt");
      // The step can still be undone.
      const auto undone = rollback_step_output(step.output, h.context);
      EXPECT_TRUE(undone.first);
      EXPECT_EQ(fs::exists(file), !create);
      if (!create) {
        EXPECT_EQ(kelvane::testing::read_file(file), "base\n");
      }
    }
  }
}

// An earlier run that ended (its edit undone with the failed mission) left
// no interrupted edit: a file the user changed since is edited as usual.
TEST(MissionOrchestrator, AnEditWhoseRunEndedIsNoInterruptedEdit) {
  Harness h;
  h.workspace.write("notes.txt", "base\n");
  PlanStep edit = skill_step("step_1", "file-editor",
                             {{"target_path", "notes.txt"}, {"edit_mode", "append"}, {"content", "added"}});
  edit.tool = "workspace";
  // The second step can't succeed, so the first run ends as a failed mission and undoes step_1 in
  // an orderly way. That is the difference from the interrupted runs of the previous test.
  PlanStep failing = skill_step("step_2", "always-empty");
  failing.retry_limit = 1;
  failing.stop_on_failure = true;
  const ExecutionPlan plan = plan_of({edit, failing});
  const MissionExecution first = h.run(plan, "edit the notes", std::nullopt, true);
  ASSERT_TRUE(first.step_results[0].rolled_back);
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "notes.txt"), "base\n");

  // Saved the way editors save: a new file renamed over the old one.
  fs::rename(h.workspace.write("notes.txt.new", "edited by hand\n"), h.workspace.path() / "notes.txt");
  // The file now holds a third text, neither the old content nor the edited one. After an
  // interruption that would call for a checkpoint, but here the earlier edit is closed and the
  // step starts over.
  const MissionExecution resumed = h.run(plan, "edit the notes", first.mission_id, true);
  ASSERT_FALSE(resumed.step_results.empty());
  EXPECT_EQ(resumed.step_results[0].status, CompletionState::FINISHED) << "no checkpoint";
  EXPECT_TRUE(contains_line(resumed.step_results[0].trace, "Attempt 1: dispatching `file-editor`."));
  // step_2 fails again, so the mission undoes step_1 again: back to the user's text.
  EXPECT_TRUE(resumed.step_results[0].rolled_back);
  // The undo goes back to what the second run found and not to the "base" text remembered by the
  // first, so the user's own change survives.
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "notes.txt"), "edited by hand\n");
}

// ---------------------------------------------------------------------------
// Cancelling

// The id of the mission the harness is running (the only one).
std::string running_mission(Harness& h) { return h.audit->state_store().list_missions()[0]["mission_id"]; }

// A cancel that lands while a step runs: the step fails with the message, no
// later step runs, the earlier edit is undone and the audit keeps what ran.
TEST(MissionCancel, BetweenStepsFailsTheMissionAndRollsBackItsEdits) {
  Harness h;
  h.add_skill("cancel-here", [&](const Json&, const skills::SkillExecutionContext&) {
    // Another connection, as the desktop server or the terminal has.
    runtime::PersistentStateStore other(h.settings.state_db_path(), h.settings.approval_key_path());
    EXPECT_EQ(other.request_mission_cancel(running_mission(h)),
              runtime::PersistentStateStore::CancelOutcome::kRequested);
    return ok_output("This output is never used: the mission was cancelled.");
  });
  PlanStep edit = skill_step("step_1", "file-editor",
                             {{"target_path", "notes/new.txt"}, {"edit_mode", "create"}, {"content", "hello\n"}});
  edit.tool = "workspace";
  PlanStep cancel = skill_step("step_2", "cancel-here");
  cancel.stop_on_failure = false;  // a cancel halts the mission all the same
  const MissionExecution execution = h.run(plan_of({edit, cancel, skill_step("step_3", "echo-skill")}));

  // The flag tells a cancelled mission from one that failed by itself, as both are saved with the
  // status failed.
  EXPECT_TRUE(execution.cancelled);
  ASSERT_EQ(execution.step_results.size(), 2u);
  EXPECT_EQ(execution.step_results[0].status, CompletionState::FINISHED);
  EXPECT_TRUE(execution.step_results[0].rolled_back);
  const StepExecutionResult& stopped = execution.step_results[1];
  EXPECT_EQ(stopped.status, CompletionState::FAILED);
  EXPECT_EQ(stopped.error, "Mission cancelled by the user.");
  EXPECT_EQ(stopped.attempts, 1) << "a cancelled step is not tried again";
  EXPECT_EQ(h.echo_calls.load(), 0);
  EXPECT_FALSE(fs::exists(h.workspace.path() / "notes/new.txt"));
  EXPECT_TRUE(contains_line(execution.mission_trace, "step_2: Mission cancelled by the user."));
  EXPECT_TRUE(contains_line(execution.mission_trace, "Rollback executed for step_1 -> deleted `notes/new.txt`."));
  // The cancel line already explains the stop, so the stop_on_failure wording mustn't be added on
  // top of it.
  EXPECT_FALSE(any_line_starts(execution.mission_trace, "step_2: mission halted"));

  const Json audit = h.audit_file(execution);
  EXPECT_EQ(audit["status"], "failed");
  // The audit keeps the cancelled step but has no entry for step_3, which was never started.
  ASSERT_EQ(audit["step_results"].size(), 2u);
  EXPECT_EQ(audit["step_results"][1]["error"], "Mission cancelled by the user.");
  EXPECT_EQ((*h.audit->state_store().get_mission(execution.mission_id))["status"], "failed");
}

// A cancel that came before the first step (to the run id, before the
// mission even had an id) runs nothing; one after the end changes nothing.
TEST(MissionCancel, BeforeTheFirstStepRunsNothingAndAfterTheEndIsRefused) {
  Harness h;
  runtime::PersistentStateStore& store = h.audit->state_store();
  // The run is registered and cancelled before a mission exists. The request has to wait in the
  // database until the mission started under this run id looks for it.
  store.register_run("run-early", Json{{"user_id", "u-1"}, {"email", "a@example.com"}});
  ASSERT_EQ(store.request_run_cancel("run-early"), runtime::PersistentStateStore::CancelOutcome::kRequested);
  // This entry in the context state is what ties the coming mission to the registered run.
  h.context.state["run_id"] = "run-early";
  const MissionExecution cancelled = h.run(plan_of({skill_step("step_1", "echo-skill")}));
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(h.echo_calls.load(), 0);
  // The step that was about to start is recorded with zero attempts, so the record shows where the
  // mission stopped even though no skill ran.
  ASSERT_EQ(cancelled.step_results.size(), 1u);
  EXPECT_EQ(cancelled.step_results[0].attempts, 0);
  EXPECT_EQ(cancelled.step_results[0].error, "Mission cancelled by the user.");
  EXPECT_EQ(h.audit_file(cancelled)["status"], "failed");
  // The run is linked to its mission although nothing was executed, so someone who knows just the
  // run id can still find the record.
  EXPECT_EQ((*store.get_run("run-early"))["mission_id"], cancelled.mission_id);

  // Without this the next mission would belong to the same run and inherit its cancel request.
  h.context.state.erase("run_id");
  const MissionExecution finished = h.run(plan_of({skill_step("step_1", "echo-skill")}));
  EXPECT_FALSE(finished.cancelled);
  // A full copy of the row is taken so the comparison below catches a change in a column the test
  // doesn't name.
  const Json before = *store.get_mission(finished.mission_id);
  EXPECT_EQ(before["status"], "finished");
  EXPECT_EQ(store.request_mission_cancel(finished.mission_id),
            runtime::PersistentStateStore::CancelOutcome::kNotRunning);
  EXPECT_EQ(*store.get_mission(finished.mission_id), before) << "the finished mission is not changed";
}

// A long command is stopped within a second of the cancel, and what it
// started is gone with it.
TEST(MissionCancel, ALongShellCommandIsKilledSoonAfterTheCancel) {
  Harness h;
  kelvane::testing::ShellWorkspace ws;
  h.add_skill("slow-command", [&](const Json&, const skills::SkillExecutionContext& context) {
    contracts::OperatorSettings settings = context.settings;
    settings.workspace_root = ws.root();
    // The command may run for 30 seconds, far longer than the limit checked below, so a quick end
    // can be credited to the cancel and not to the timeout.
    tools::GuardedShell(settings).run("pytest sleep", 30);
    return ok_output("The command ended by itself.");
  });
  std::chrono::steady_clock::time_point cancelled_at;
  // Waits for the pid file before cancelling, so the request hits a command that is really
  // running. The loop gives up after 1000 waits of 10 ms, about ten seconds, and the assertion
  // after the join then reports that the command never ran.
  std::thread canceller([&] {
    for (int i = 0; i < 1000 && !fs::exists(ws.root() / "sleeper.pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runtime::PersistentStateStore other(h.settings.state_db_path(), h.settings.approval_key_path());
    cancelled_at = std::chrono::steady_clock::now();
    other.request_mission_cancel(running_mission(h));
  });
  const MissionExecution execution = h.run(plan_of({skill_step("step_1", "slow-command")}));
  const auto ended_at = std::chrono::steady_clock::now();
  // The join must come before cancelled_at is read: the other thread writes that variable without
  // a lock, and joining is what makes the value visible here.
  canceller.join();

  ASSERT_TRUE(fs::exists(ws.root() / "sleeper.pid")) << "the command never ran";
  EXPECT_TRUE(execution.cancelled);
  ASSERT_EQ(execution.step_results.size(), 1u);
  EXPECT_EQ(execution.step_results[0].error, "Mission cancelled by the user.");
  // Well under the command's 30 s: the wait noticed the cancel.
  EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(5));
  std::vector<pid_t> left = kelvane::testing::processes_working_in(ws.root());
  // A killed process may take a moment to disappear, so the check is repeated up to 300 times at
  // 10 ms, about three seconds, before leftovers count as a failure.
  for (int i = 0; i < 300 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = kelvane::testing::processes_working_in(ws.root());
  }
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) still running in the workspace";
}

// A reasoning-only step whose model call fails becomes a failed step; the
// mission ends failed with a complete audit instead of leaving the run.
TEST(MissionOrchestrator, AFailedModelCallFailsItsStepAndTheMissionEnds) {
  // Declared ahead of the harness, so it is destroyed after it and the session pointer in the
  // context stays valid throughout the test.
  class FailingModel final : public contracts::LanguageModel {
   public:
    std::string ask(const std::string&, const std::string&, int, double, bool) override {
      throw Error("All models failed for task 'general'. Last error: no provider key.");
    }
  } failing;
  Harness h;
  h.context.session = &failing;
  PlanStep reasoning;
  reasoning.id = "step_1";
  reasoning.action = "Answer the request";
  reasoning.expected_output = "an answer";
  const MissionExecution execution = h.run(plan_of({reasoning, skill_step("step_2", "echo-skill")}));
  ASSERT_EQ(execution.step_results.size(), 2u);
  const StepExecutionResult& failed = execution.step_results[0];
  EXPECT_EQ(failed.status, CompletionState::FAILED);
  EXPECT_EQ(failed.error, "All models failed for task 'general'. Last error: no provider key.");
  EXPECT_EQ(failed.agent_reviews, std::vector<std::string>{"critic: Critic observed model failure: All models failed "
                                                           "for task 'general'. Last error: no provider key."});
  EXPECT_TRUE(contains_line(execution.mission_trace, "step_1: failed due to `" + failed.error + "`."));
  // The reasoning step failed and the mission still went on, so one failed and one finished step
  // lead to the partial status in the audit.
  EXPECT_EQ(execution.step_results[1].status, CompletionState::FINISHED) << "a reasoning step never halts";
  const Json audit = h.audit_file(execution);
  EXPECT_EQ(audit["status"], "partially_finished");
  EXPECT_EQ(audit["step_results"].size(), 2u);
}

// The approval loop inside one workspace: a step stopped at the checkpoint
// runs for real once approved (even in a dry-run mission), a rerun reuses
// the pending record, a changed action needs a new approval, and a rejected
// one fails the step with the reviewer's notes.
TEST(MissionOrchestrator, ApprovalsDecidedLaterApplyToExactlyTheirAction) {
  Harness h;
  // The whole mission stays a dry run for the rest of this test. A real execution of step_2 can
  // thus come from the approval alone.
  h.context.dry_run = true;
  std::vector<bool> dry_runs;
  // Takes the place of the catalog's file-editor and writes nothing. What matters is how often it
  // is entered and in which mode, which the vector records.
  h.add_skill("file-editor", [&](const Json& payload, const skills::SkillExecutionContext& context) {
    dry_runs.push_back(context.dry_run);
    Json out = ok_output("Edit of " + payload.value("target_path", std::string()) + " done.");
    if (context.dry_run) out["status"] = "dry_run";
    return out;
  });
  // Plans that differ in content alone: same step id, same skill and same target. Content is what
  // separates one approved action from another in the checks below.
  const auto plan_with = [](const std::string& content) {
    return plan_of({skill_step("step_1", "echo-skill"),
                    skill_step("step_2", "file-editor", {{"target_path", "secrets.md"}, {"content", content}})});
  };
  const MissionExecution first = h.run(plan_with("hello"));
  ASSERT_EQ(first.step_results.size(), 2u);
  EXPECT_EQ(first.step_results[1].status, CompletionState::NEEDS_HUMAN_CONFIRMATION);
  Json pending = h.clusters.approvals_snapshot(h.settings);
  ASSERT_EQ(pending.size(), 1u);
  const std::string first_id = pending[0]["approval_id"];
  EXPECT_FALSE(pending[0]["expires_at"].is_null());

  // An unconfirmed rerun of the same action reuses its record.
  const MissionExecution rerun = h.run(plan_with("hello"), "do the thing", first.mission_id);
  EXPECT_EQ(rerun.step_results.back().status, CompletionState::NEEDS_HUMAN_CONFIRMATION);
  pending = h.clusters.approvals_snapshot(h.settings);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["approval_id"], first_id);
  // Two runs have stopped at the checkpoint by now, and neither entered the skill, not even as a
  // preview.
  EXPECT_TRUE(dry_runs.empty());

  // Approved: the resume runs exactly that step for real, the rest stays a preview.
  ASSERT_TRUE(h.clusters.approve(h.settings, first_id, "fine by me"));
  const MissionExecution approved = h.run(plan_with("hello"), "do the thing", first.mission_id);
  ASSERT_EQ(approved.step_results.size(), 2u);
  EXPECT_EQ(approved.step_results[1].status, CompletionState::FINISHED);
  EXPECT_FALSE(approved.step_results[1].dry_run);
  EXPECT_TRUE(approved.step_results[0].dry_run) << "the other step keeps the mission's dry-run mode";
  // The single entry is false: the approved step ran outside the mission's dry-run mode, exactly
  // once.
  EXPECT_EQ(dry_runs, std::vector<bool>{false});
  EXPECT_TRUE(any_line_starts(approved.step_results[1].trace, "Checkpoint: Approval `" + first_id + "`"));

  // The same mission and step with a changed input_spec: a new approval.
  const MissionExecution changed = h.run(plan_with("goodbye"), "do the thing", first.mission_id);
  EXPECT_EQ(changed.step_results.back().status, CompletionState::NEEDS_HUMAN_CONFIRMATION);
  EXPECT_EQ(dry_runs.size(), 1u) << "the changed action did not run";
  pending = h.clusters.approvals_snapshot(h.settings);
  // One request is open again. The first was approved and left the pending list, and its approval
  // doesn't carry over to the new content.
  ASSERT_EQ(pending.size(), 1u);
  const std::string second_id = pending[0]["approval_id"];
  EXPECT_NE(second_id, first_id);

  // Rejected: the step fails with the reviewer's notes and nothing runs.
  ASSERT_TRUE(h.clusters.reject(h.settings, second_id, "not this content"));
  const MissionExecution rejected = h.run(plan_with("goodbye"), "do the thing", first.mission_id);
  // A rejection is a final answer, so the step fails instead of waiting again, and the reviewer's
  // words go into its notes for the user.
  const StepExecutionResult& refused = rejected.step_results.back();
  EXPECT_EQ(refused.status, CompletionState::FAILED);
  EXPECT_TRUE(contains_line(refused.validation_notes, "Reviewer notes: not this content")) << refused.to_json();
  EXPECT_EQ(dry_runs.size(), 1u);
  EXPECT_TRUE(contains_line(rejected.mission_trace, "step_2: approval rejected by a reviewer."));
}

// A shell command the guarded shell refuses gets no approval request: there
// is nothing to approve, and the step fails with the refusal.
TEST(MissionOrchestrator, ARefusedShellCommandCreatesNoApproval) {
  Harness h;
  // Uses the real guard's preview, so the refusal comes from the command rules themselves and no
  // process is started.
  h.add_skill("shell-executor", [](const Json& payload, const skills::SkillExecutionContext& context) {
    return tools::GuardedShell(context.settings).preview(payload.value("command", std::string())).to_json();
  });
  const MissionExecution execution =
      h.run(plan_of({skill_step("step_1", "shell-executor", {{"command", "curl https://example.com"}})}));
  ASSERT_EQ(execution.step_results.size(), 1u);
  EXPECT_EQ(execution.step_results[0].status, CompletionState::FAILED);
  EXPECT_EQ(execution.step_results[0].error, "Network-capable or package-manager commands are blocked.");
  // An approval couldn't make a blocked command run, so asking for one would leave a request that
  // leads nowhere.
  EXPECT_EQ(h.clusters.approvals_snapshot(h.settings), Json::array());
  EXPECT_FALSE(execution.artifacts.contains("pending_approvals"));
}

// Approval records expire: an old approval no longer lets the step run.
TEST(ApprovalPolicy, ExpiredApprovalsCountAsNotApprovedAndCannotBeGiven) {
  TempDir dir;
  kelvane::testing::FakeClock clock(1'800'000'000.0);
  runtime::PersistentStateStore store(dir.path() / "state.sqlite3", std::nullopt);
  ApprovalPolicyEngine engine(store, 2, clock);
  // The arguments are the same for each call, fingerprint included. Differences between the
  // answers therefore come from the clock and from decisions made in between.
  const auto evaluate = [&] {
    return engine.evaluate("mission-1", "step_1", "sensitive_file_write", "request", Json::object(), "write", false,
                           "fingerprint-1");
  };
  const ApprovalDecision first = evaluate();
  ASSERT_EQ(first.status, ApprovalStatus::kPending);
  ASSERT_TRUE(engine.approve(*first.approval_id));
  // One hour after the approval it still counts. Two more hours make three in total, by which time
  // it has expired and a new pending request with another id is created.
  clock.advance(3600.0);
  EXPECT_EQ(evaluate().status, ApprovalStatus::kApproved);
  clock.advance(2 * 3600.0);
  const ApprovalDecision stale = evaluate();
  EXPECT_EQ(stale.status, ApprovalStatus::kPending) << "an expired approval asks anew";
  EXPECT_NE(stale.approval_id, first.approval_id);
  // The second request now ages three hours without a decision. It can no longer be approved, and
  // the next evaluation replaces it and marks it superseded, which rules out a late approval as
  // well.
  clock.advance(3 * 3600.0);
  EXPECT_THROW(engine.approve(*stale.approval_id), InvalidArgument);
  const ApprovalDecision fresh = evaluate();
  EXPECT_NE(fresh.approval_id, stale.approval_id);
  EXPECT_EQ((*engine.approval_status(*stale.approval_id))["status"], "superseded");
  EXPECT_THROW(engine.approve(*stale.approval_id), InvalidArgument);
}

// Three browser targets fan out as three council tasks running in parallel
// and merge into one browser output.
TEST(MissionOrchestrator, BrowserFanoutRunsChildrenInParallelAndMergesThem) {
  Harness h;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  int most_inside = 0;
  std::vector<Json> payloads;
  // Entered by several threads at once, so the shared counters and the payload list are changed
  // under the lock. The output is built outside it, from the child's own url.
  h.add_skill("browser-executor", [&](const Json& payload, const skills::SkillExecutionContext&) {
    const std::string url = payload.value("start_url", "");
    {
      std::unique_lock lock(mutex);
      payloads.push_back(payload);
      ++inside;
      // The wait below looks at the highest count and not the current one. Once two children have
      // met, the third passes straight through instead of waiting for a partner that won't come.
      // The timeout merely keeps a broken fan-out from hanging the test.
      most_inside = std::max(most_inside, inside);
      changed.notify_all();
      // Hold until a second child is running too (the first two share the two
      // action lanes).
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return most_inside >= 2; });
      --inside;
    }
    // The last character of the address is the page number, which makes each child's output
    // recognisable in the merged result.
    const std::string n = url.substr(url.size() - 1);
    Json out = {{"status", "completed"},
                {"current_url", url},
                {"title", "Page " + n},
                {"action_results", {{{"action", "navigate"}, {"ok", true}}, "not a mapping"}},
                {"page_state",
                 {{"headings", {{{"role", "heading"}, {"name", "Page " + n}}}},
                  {"links", {{{"role", "link"}, {"name", "Shared"}, {"value", "/shared"}}}}}},
                {"action_trace", "navigate " + url},
                {"evidence", Json::array({"url:" + url, "shared evidence", ""})}};
    // Page 3 alone has text, with blanks around it, and page 2 brings its own source_index. Both
    // check that the merge copes with uneven children and doesn't overwrite what a child already
    // set.
    if (n == "3") out["snapshot_text"] = "  third page text  ";
    if (n == "2") out["action_results"][0]["source_index"] = 99;
    return out;
  });
  // The first target has blanks around it and equals the start_url. It must be trimmed and opened
  // once, which leaves three targets and not four.
  PlanStep step = skill_step("step_1", "browser-executor",
                             {{"start_url", "https://a.test/1"},
                              {"fanout_targets", {" https://a.test/1 ", "https://a.test/2", "https://a.test/3"}}});
  const MissionExecution execution = h.run(plan_of({step}), "open the three pages");
  ASSERT_EQ(execution.step_results.size(), 1u);
  const StepExecutionResult& result = execution.step_results[0];
  EXPECT_EQ(most_inside, 2) << "two children ran at once on the two action lanes";
  ASSERT_EQ(payloads.size(), 3u);
  // A child that still carried the target list would look like a fan-out itself, so the list has
  // to be removed from the payload each child receives.
  for (const Json& payload : payloads) EXPECT_FALSE(payload.contains("fanout_targets"));
  EXPECT_TRUE(contains_line(result.trace, "Fan-out dispatch across 3 browser target(s)."));
  EXPECT_EQ(result.status, CompletionState::FINISHED);

  const Json& merged = result.output;
  std::vector<std::string> keys;
  for (auto it = merged.begin(); it != merged.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "summary", "title", "current_url", "visited_urls",
                                            "action_results", "fanout_results", "page_state", "snapshot_text",
                                            "action_trace", "source_count", "evidence"}));
  EXPECT_EQ(merged["summary"], "Browser fan-out completed across 3 source(s).");
  EXPECT_EQ(merged["title"], "Browser fan-out across 3 source(s)");
  EXPECT_EQ(merged["current_url"], "https://a.test/1");
  EXPECT_EQ(merged["visited_urls"], Json::array({"https://a.test/1", "https://a.test/2", "https://a.test/3"}));
  // Each action gets the number and address of its source. Child 2 keeps the index 99 it came
  // with, and the entry that isn't a mapping is dropped from each list.
  EXPECT_EQ(merged["action_results"],
            Json::parse(
                R"([{"action":"navigate","ok":true,"source_index":1,"source_url":"https://a.test/1"},
                            {"action":"navigate","ok":true,"source_index":99,"source_url":"https://a.test/2"},
                            {"action":"navigate","ok":true,"source_index":3,"source_url":"https://a.test/3"}])"));
  EXPECT_EQ(merged["fanout_results"].size(), 3u);
  EXPECT_EQ(merged["fanout_results"][2]["title"], "Page 3");
  // Three different headings remain, while the link that appears on all three pages is merged into
  // one.
  EXPECT_EQ(merged["page_state"]["headings"].size(), 3u);
  EXPECT_EQ(merged["page_state"]["links"], Json::parse(R"([{"role":"link","name":"Shared","value":"/shared"}])"));
  // Sources without text get no section, yet the number in the heading is the source's own
  // position: 3, not 1.
  EXPECT_EQ(merged["snapshot_text"], "## Source 3\nthird page text");
  EXPECT_EQ(merged["action_trace"],
            "## Source 1\nnavigate https://a.test/1\n\n## Source 2\nnavigate "
            "https://a.test/2\n\n"
            "## Source 3\nnavigate https://a.test/3");
  EXPECT_EQ(merged["source_count"], 3);
  // Evidence keeps the order of first appearance, drops the empty line and lists the shared line
  // once. The number of sources is added as the last entry.
  EXPECT_EQ(merged["evidence"], Json::array({"url:https://a.test/1", "shared evidence", "url:https://a.test/2",
                                             "url:https://a.test/3", "fanout_sources:3"}));
  // Each child took its own lease under its own key.
  const auto leases = h.leases();
  // The child's position is part of its key, so the three executions of the same skill and attempt
  // don't collide or answer for each other.
  for (int i = 1; i <= 3; ++i) {
    const std::string prefix =
        execution.mission_id + ":step_1:fanout:" + std::to_string(i) + ":execute:browser-executor:1:";
    EXPECT_TRUE(std::any_of(leases.begin(), leases.end(), [&](const auto& e) { return e.first.rfind(prefix, 0) == 0; }))
        << prefix;
  }
}

TEST(MissionOrchestrator, FanoutWithOneUsableTargetRunsTheSkillOnceDirectly) {
  Harness h;
  std::vector<Json> payloads;
  auto skill_fn = [&](const Json& payload, const skills::SkillExecutionContext&) {
    payloads.push_back(payload);
    return Json{{"status", "completed"}, {"current_url", "https://a.test/1"}, {"snapshot_text", "some page text"}};
  };
  h.add_skill("browser-executor", skill_fn);
  // The blank target is discarded, which leaves one. That isn't worth a fan-out, so the skill gets
  // the original payload, with fanout_targets still in it and start_url untouched.
  const Json payload = {{"start_url", "https://a.test/0"}, {"fanout_targets", {"https://a.test/1", "   "}}};
  // Calls the fan-out function by itself, without a mission around it. A lease in the table could
  // then come from this call alone, which gives the empty check below its meaning.
  const Json output = h.orchestrator->_execute_browser_fanout(*h.registry->get("browser-executor"), payload, h.context,
                                                              "mission-x", "step_1", 1);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], payload) << "the payload is unchanged";
  EXPECT_EQ(output["current_url"], "https://a.test/1");
  EXPECT_TRUE(h.leases().empty()) << "the direct run takes no lease";
}

// Eight missions on eight threads over one workspace, each with its own
// audit store and orchestrator as the operator pipeline makes them.
TEST(MissionOrchestrator, EightConcurrentMissionsAllFinishWithEveryLeaseSettled) {
  Harness h;
  constexpr int kMissions = 8;
  std::vector<std::string> statuses(kMissions);
  std::vector<std::string> errors(kMissions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMissions; ++i) {
    // Each thread has its own store and orchestrator but shares the harness's registry, context,
    // clusters and database, so the lanes and the lease table are under real contention.
    threads.emplace_back([&, i] {
      try {
        MissionAuditStore store(h.settings);
        auto orchestrator = h.make_orchestrator(store);
        const ExecutionPlan plan =
            plan_of({skill_step("step_1", "echo-skill", {{"n", i}}), skill_step("step_2", "echo-skill", {{"n", i}})});
        const std::string request = "mission number " + std::to_string(i);
        auto opening = store.begin(request, plan);
        TaskIntent intent;
        intent.objective = request;
        const MissionExecution execution = orchestrator->execute(request, intent, plan, h.context, opening.mission_id,
                                                                 opening.audit_log_path, std::nullopt);
        // Each thread writes to its own slot of a vector that isn't resized while the threads run,
        // so no lock is needed. The status is read from the saved file.
        statuses[i] =
            json::parse(kelvane::testing::read_file(execution.audit_log_path), "audit")["status"].get<std::string>();
      } catch (const std::exception& error) {
        // An exception that left the thread function would end the whole process, so it is kept as
        // text and reported per mission after the join.
        errors[i] = error.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kMissions; ++i) {
    EXPECT_EQ(errors[i], "") << "mission " << i;
    EXPECT_EQ(statuses[i], "finished") << "mission " << i;
  }
  EXPECT_EQ(h.echo_calls.load(), 2 * kMissions);
  const auto leases = h.leases();
  // Two skill steps with five tasks each and one mission review make 11 leases per mission, 88 in
  // total. Fewer would mean that missions shared a key.
  EXPECT_EQ(leases.size(), static_cast<std::size_t>(kMissions * 11));
  for (const auto& [key, status] : leases) EXPECT_EQ(status, "completed") << key;
}

TEST(MissionOrchestrator, ClustersAreKeptPerDatabaseAndADroppedOneStaysOpenForItsMissions) {
  Harness first;
  Harness second(&first.clusters);  // another workspace, the same registry
  // The reference stays usable after the reset below because the orchestrator keeps its runtime
  // alive.
  DistributedCouncilRuntime& first_runtime = first.orchestrator->workers();
  EXPECT_NE(&second.orchestrator->workers(), &first_runtime);
  // Each database keeps its own cluster: later orchestrators of either get it.
  EXPECT_EQ(&first.make_orchestrator(*first.audit)->workers(), &first_runtime);
  EXPECT_EQ(&second.make_orchestrator(*second.audit)->workers(), &second.orchestrator->workers());
  // Dropping the entry means that later orchestrators get a new cluster. The existing one isn't
  // closed under the mission that uses it, which the run below confirms.
  first.clusters._reset_cluster();
  EXPECT_FALSE(first_runtime.closed()) << "the first orchestrator still holds its cluster";
  const MissionExecution execution = first.run(plan_of({skill_step("step_1", "echo-skill")}));
  EXPECT_EQ(first.audit_file(execution)["status"], "finished");
}

// An outward send stays on this machine: a remote worker that failed would
// hand the task on to the next worker, sending it twice.
TEST(MissionOrchestrator, OutwardSendsAreNeverHandedToRemoteWorkers) {
  Harness h;
  LoopbackServer worker;
  std::atomic<int> remote_skill_calls{0};
  worker.set_handler([&](const kelvane::testing::RecordedRequest& request) -> std::optional<ScriptedReply> {
    // Just the execution of the skill is counted. Other tasks for the action service may reach
    // this worker; they get an error from it and must be completed elsewhere for the mission to
    // finish.
    if (json::parse(request.body, "task").value("operation", "") == "execute_skill") ++remote_skill_calls;
    return ScriptedReply::json(R"({"error":"worker exploded"})", 500);
  });
  WorkerRegistration registration;
  registration.worker_id = "remote-action";
  registration.endpoint_url = worker.base_url();
  registration.services = {"council:action"};
  registration.lease_ttl_seconds = 600;
  h.clusters.register_worker(h.settings, registration);
  h.clusters.heartbeat_worker(h.settings, WorkerHeartbeat{"remote-action", "idle", Json::object(), std::nullopt});

  LoopbackServer receiver;
  receiver.route("POST", "/hook", ScriptedReply::json("{}", 202));
  const PlanStep send =
      skill_step("step_1", "external-publisher", {{"target_url", receiver.base_url() + "/hook"}, {"content", "hi"}});
  // Confirmed in advance, because a send to the outside would otherwise stop at the approval
  // checkpoint and neither server would be asked to do it.
  const MissionExecution execution = h.run(plan_of({send}), "send hi to the webhook", std::nullopt, true);
  ASSERT_EQ(execution.step_results.size(), 1u);
  EXPECT_EQ(execution.step_results[0].status, CompletionState::FINISHED) << execution.to_json().dump();
  // Exactly one request arrived. A count of two would be the double send that keeping this step
  // local is meant to prevent.
  EXPECT_EQ(receiver.request_count(), 1u);
  EXPECT_EQ(remote_skill_calls.load(), 0);
}

PlanStep file_edit_step(const std::string& id, const std::string& path, const std::string& mode,
                        const std::string& content) {
  PlanStep step = skill_step(id, "file-editor", {{"target_path", path}, {"edit_mode", mode}, {"content", content}});
  step.tool = "workspace";
  return step;
}

// Undo restores, newest first, every file that still holds what the
// mission wrote (a file edited twice goes back to its first content, a
// created file goes away), names the one changed since and leaves it, and
// saves the undo into the mission's record; a second undo finds nothing
// more to do there.
TEST(MissionUndo, RestoresFilesStillHoldingTheMissionsContentAndNamesTheRest) {
  Harness h;
  h.workspace.write("a.txt", "a0\n");
  h.workspace.write("b.txt", "b0\n");
  const MissionExecution done = h.run(
      plan_of({file_edit_step("step_1", "a.txt", "append", "a1\n"), file_edit_step("step_2", "a.txt", "append", "a2\n"),
               file_edit_step("step_3", "new.txt", "create", "fresh\n"),
               file_edit_step("step_4", "b.txt", "append", "b1\n")}),
      "edit some files");
  ASSERT_EQ(h.audit_file(done)["status"], "finished");
  // The user adds a line after the mission ended. The file no longer matches what step_4 wrote, so
  // undoing that step would destroy the addition.
  h.workspace.write("b.txt", "b0\nb1\nthe user's own line\n");

  const UndoOutcome undone = undo_mission(*h.audit, done.mission_id);
  // The file appears twice because two steps changed it. The newest edit is undone first, which
  // brings back the content that step_1 wrote, and then step_1 can be undone in turn. The other
  // order would find a mismatch.
  EXPECT_EQ(undone.restored, (std::vector<std::string>{"a.txt", "a.txt"}));
  EXPECT_EQ(undone.deleted, (std::vector<std::string>{"new.txt"}));
  ASSERT_EQ(undone.skipped.size(), 1u);
  EXPECT_EQ(undone.skipped[0].path, "b.txt");
  EXPECT_EQ(undone.skipped[0].step_id, "step_4");
  EXPECT_NE(undone.summary.find("b.txt (it changed after the mission wrote it)"), std::string::npos) << undone.summary;
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "a.txt"), "a0\n");
  EXPECT_FALSE(fs::exists(h.workspace.path() / "new.txt"));
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "b.txt"), "b0\nb1\nthe user's own line\n");

  const Json record = h.audit_file(done);
  const Json& results = record["step_results"];
  ASSERT_EQ(results.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i]["rolled_back"], true) << i;
  // The skipped step stays marked as not undone, so the record tells the truth about b.txt and a
  // later undo looks at it again.
  EXPECT_EQ(results[3]["rolled_back"], false);
  EXPECT_EQ(record["status"], "finished") << "the record keeps its status";
  EXPECT_EQ(record["artifacts"]["undo"]["skipped"][0]["path"], "b.txt");
  EXPECT_TRUE(any_line_starts(record["mission_trace"].get<std::vector<std::string>>(), "Undid 3 file edit(s)"));

  // The three undone steps are no longer considered. Step_4 is tried again and skipped for the
  // same reason, so repeating an undo does no harm to the files.
  const UndoOutcome again = undo_mission(*h.audit, done.mission_id);
  EXPECT_TRUE(again.restored.empty() && again.deleted.empty());
  ASSERT_EQ(again.skipped.size(), 1u);
  EXPECT_EQ(again.skipped[0].path, "b.txt");
  EXPECT_THROW(undo_mission(*h.audit, "mission-unknown"), NotFound);
  // An id shaped like a path is answered in the same way as one that doesn't exist, and nothing
  // outside the mission records is looked up.
  EXPECT_THROW(undo_mission(*h.audit, "../escape"), NotFound);
}

// A step output from before the edit hashes were kept in it: what the step
// wrote is read from the mission journal's edit intent.
TEST(MissionUndo, ReadsWhatAStepWroteFromTheJournalWhenItsOutputLacksIt) {
  Harness h;
  h.workspace.write("a.txt", "a0\n");
  const MissionExecution done = h.run(plan_of({file_edit_step("step_1", "a.txt", "append", "a1\n")}), "append");
  Json record = h.audit_file(done);
  Json& output = record["step_results"][0]["output"];
  ASSERT_TRUE(output.contains("after_sha256"));
  // Takes the hash out of the saved output. The undo needs it to decide whether the file still
  // holds the step's text, so it has to find the value in the journal.
  output.erase("after_sha256");
  // Raises the sequence well above the numbers used so far, so that the altered record counts as
  // the latest save of the mission.
  record["save_sequence"] = record["save_sequence"].get<long long>() + 100;
  std::ofstream(done.audit_log_path, std::ios::trunc) << record.dump();

  const UndoOutcome undone = undo_mission(*h.audit, done.mission_id);
  EXPECT_EQ(undone.restored, (std::vector<std::string>{"a.txt"})) << undone.summary;
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "a.txt"), "a0\n");
}

// Running a previewed mission for real applies the preview: an edit whose
// diff is the one shown runs; one whose file changed since stops at an
// approval of the new diff, writes nothing, and runs once that is approved.
TEST(MissionOrchestrator, ApplyingAPreviewStopsAtAnApprovalWhenTheEditDiffersFromIt) {
  Harness h;
  h.workspace.write("same.txt", "s0\n");
  h.workspace.write("moved.txt", "m0\n");
  const ExecutionPlan plan = plan_of({file_edit_step("step_1", "same.txt", "append", "s1\n"),
                                      file_edit_step("step_2", "moved.txt", "append", "m1\n")});
  h.context.dry_run = true;
  const MissionExecution preview = h.run(plan, "append twice");
  ASSERT_EQ(preview.step_results.size(), 2u);
  ASSERT_TRUE(preview.step_results[1].is_preview());
  // Changes the file between preview and real run. The append would still work, but its diff is no
  // longer the one that the user was shown.
  h.workspace.write("moved.txt", "m0\nchanged meanwhile\n");

  h.context.dry_run = false;
  // The run is confirmed, yet step_2 still stops. The confirmation covers the edit that was
  // previewed, and a different diff needs its own approval.
  const MissionExecution stopped = h.run(plan, "append twice", preview.mission_id, true);
  ASSERT_EQ(stopped.step_results.size(), 2u);
  EXPECT_EQ(stopped.step_results[0].status, CompletionState::FINISHED);
  EXPECT_TRUE(contains_line(stopped.step_results[0].trace, "Checkpoint: The edit is the one its preview showed."));
  EXPECT_EQ(stopped.step_results[1].status, CompletionState::NEEDS_HUMAN_CONFIRMATION);
  EXPECT_TRUE(stopped.step_results[0].rolled_back) << "a halted mission undoes its edits while it waits";
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "moved.txt"), "m0\nchanged meanwhile\n");
  // The request is read through the orchestrator's own approval engine and names the changed step,
  // not the one that matched its preview.
  const Json pending = h.orchestrator->approval_engine().list_pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["step_id"], "step_2");
  EXPECT_EQ(pending[0]["approval_class"], "sensitive_file_write");

  // Resumed again before anyone decided: still waiting, still unwritten.
  const MissionExecution waiting = h.run(plan, "append twice", preview.mission_id, true);
  EXPECT_EQ(waiting.step_results.back().status, CompletionState::NEEDS_HUMAN_CONFIRMATION);
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "moved.txt"), "m0\nchanged meanwhile\n");

  ASSERT_TRUE(h.orchestrator->approval_engine().approve(pending[0]["approval_id"].get<std::string>()));
  // Nothing changed in moved.txt since the request was made, so the approved diff is still the one
  // about to be written and the step goes through.
  const MissionExecution applied = h.run(plan, "append twice", preview.mission_id, true);
  EXPECT_EQ(applied.step_results.back().status, CompletionState::FINISHED);
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "moved.txt"), "m0\nchanged meanwhile\nm1\n");
  // The real runs that stopped at step_2 had undone step_1 each time. The line is therefore in the
  // file once, written by the run that reached the end.
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "same.txt"), "s0\ns1\n") << "done once only";
}

// A reviewer who rejects the changed edit fails the step; the file stays as the user left it.
TEST(MissionOrchestrator, ARejectedChangedEditOfAPreviewFailsAndWritesNothing) {
  Harness h;
  h.workspace.write("moved.txt", "m0\n");
  const ExecutionPlan plan = plan_of({file_edit_step("step_1", "moved.txt", "append", "m1\n")});
  h.context.dry_run = true;
  const MissionExecution preview = h.run(plan, "append once");
  h.workspace.write("moved.txt", "m0\nchanged meanwhile\n");
  h.context.dry_run = false;
  // Creates the request that is then rejected. Without this stop there would be nothing for a
  // reviewer to decide.
  const MissionExecution stopped = h.run(plan, "append once", preview.mission_id, true);
  ASSERT_EQ(stopped.step_results.back().status, CompletionState::NEEDS_HUMAN_CONFIRMATION);
  const Json pending = h.orchestrator->approval_engine().list_pending();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_TRUE(h.orchestrator->approval_engine().reject(pending[0]["approval_id"].get<std::string>(), "not this"));
  // The rejection is found again by the next resume of the same mission, which ends the step as
  // failed instead of opening another request. Being confirmed doesn't override the reviewer.
  const MissionExecution rejected = h.run(plan, "append once", preview.mission_id, true);
  EXPECT_EQ(rejected.step_results.back().status, CompletionState::FAILED);
  EXPECT_TRUE(any_line_starts(rejected.step_results.back().trace, "Preview checkpoint: a reviewer rejected"));
  EXPECT_EQ(kelvane::testing::read_file(h.workspace.path() / "moved.txt"), "m0\nchanged meanwhile\n");
}

TEST(MissionOrchestrator, RunEventsShowEachStepAfterTheSaveOfItsOutcome) {
  Harness h;
  // This command stops for approval, so step_2 ends as waiting and step_3 isn't reached. The plan
  // thus covers a finished, a waiting and a skipped step in a single run.
  PlanStep shell = skill_step("step_2", "shell-executor", {{"command", "rg --format-check drop src"}});
  const MissionExecution execution =
      h.run(plan_of({skill_step("step_1", "shell-executor"), shell, skill_step("step_3", "echo-skill")}));
  const std::vector<JournalRecord> records = read_journal(journal_path_for(execution.audit_log_path));
  std::vector<std::string> events;
  // Filled while walking through the records in file order, so at a step_finished event it holds
  // just what was written earlier. That is how the loop checks that the outcome was saved before
  // it was shown.
  std::map<std::string, std::uint64_t> progress_of;  // step -> sequence of the progress record of its outcome
  for (const auto& record : records) {
    if (record.kind == kJournalProgress && !record.step.empty()) progress_of.emplace(record.step, record.sequence);
    if (!is_run_event(record.kind)) continue;
    // Events of the mission as a whole carry no step, so they appear by their kind alone, as
    // run_plan and run_end do.
    events.push_back(record.kind + (record.step.empty() ? "" : ":" + record.step));
    if (record.kind == kEventStepFinished) {
      ASSERT_TRUE(progress_of.contains(record.step)) << record.step << ": an outcome shown before it was saved";
    }
  }
  // The complete list is compared, so an event too many fails as well. The approval request
  // follows the end of its step, and step_3 has no event of its own.
  EXPECT_EQ(events,
            (std::vector<std::string>{"run_plan", "step_started:step_1", "step_finished:step_1", "step_started:step_2",
                                      "step_finished:step_2", "step_approval:step_2", "run_end"}));
  // Returns the data of the first matching record, or null when there is none. Indexing by kind
  // and step is enough because each pair asked for below occurs once in this run.
  const auto find = [&](std::string_view kind, const std::string& step) {
    for (const auto& record : records) {
      if (record.kind == kind && record.step == step) return record.data;
    }
    return Json(nullptr);
  };
  // The harness's shell skill reports "ran" as its standard output, and the event carries that as
  // a list of lines.
  EXPECT_EQ(find(kEventStepFinished, "step_1")["output_tail"], Json::array({"ran"}));
  EXPECT_EQ(find(kEventStepFinished, "step_2")["state"], "waiting");
  EXPECT_EQ(find(kEventApproval, "step_2")["approval_id"],
            execution.artifacts["pending_approvals"]["step_2"]["approval_id"]);
  const Json end = find(kEventEnd, "");
  EXPECT_EQ(end["status"], "needs_human_confirmation");
  // The step that never started is named in the closing event, so someone following the events
  // learns about it although it produced none.
  EXPECT_EQ(end["skipped"], Json::array({"step_3"}));
  EXPECT_EQ(h.audit_file(execution)["status"], "needs_human_confirmation") << "the end is on disk before its event";
}

}  // namespace
}  // namespace kelvane::mission
