/*
 * Builds execution plans from short request texts and compares the skills, input specs,
 * dependencies and notes of the resulting steps. Small factories turn a request string, a list of
 * routed skills and a dry-run flag into the arguments of PlanningEngine::build, and skills_of
 * reduces a plan to a list of names that table rows can compare. Steps come from three places:
 * targets found in the request text, the routed skills when the text names no target, and a single
 * step without a skill when there is neither. The later tests add a source step that is put in
 * front when a publish step has no content of its own.
 */
#include "brain/planning_engine.h"

#include <gtest/gtest.h>

namespace kelvane::brain {
namespace {

using contracts::ExecutionPlan;
using contracts::IntentKind;
using contracts::RiskLevel;
using contracts::RoutingDecision;
using contracts::TaskIntent;
using Strings = std::vector<std::string>;

// The text goes into both raw_request and objective, so a plan built without a separate request
// still finds it. The ANALYSIS kind shows up again in the expected output "Validated output for
// analysis." of steps that run a routed skill.
TaskIntent intent_for(const std::string& request) {
  TaskIntent intent;
  intent.raw_request = request;
  intent.objective = request;
  intent.primary_intent = IntentKind::ANALYSIS;
  intent.task_type = "research";
  return intent;
}

// The mode follows from the number of selected skills, two or more giving "pipeline". It has to be
// worked out before selected is moved from, because the size of a moved-from vector can't be
// relied on.
RoutingDecision routing_with(Strings selected, Strings fallbacks = {}) {
  RoutingDecision routing;
  routing.mode = selected.size() > 1 ? "pipeline" : "single_skill";
  routing.selected_skills = std::move(selected);
  routing.fallback_skills = std::move(fallbacks);
  return routing;
}

// Callers that leave out the risk get MEDIUM, which WorkedExample then expects to find unchanged
// on the plan.
safety::SafetyDecision safety_with(bool dry_run, RiskLevel risk = RiskLevel::MEDIUM) {
  safety::SafetyDecision d;
  d.risk_level = risk;
  d.use_dry_run = dry_run;
  return d;
}

// A step without a skill still adds an entry, "(none)", so the list is as long as the plan and a
// missing skill can't shift the names after it.
Strings skills_of(const ExecutionPlan& plan) {
  Strings out;
  for (const auto& s : plan.steps) out.push_back(s.skill.value_or("(none)"));
  return out;
}

// Routing is fixed to workspace-inspector with artifact-writer as fallback. Requests with targets
// yield plans without workspace-inspector, which shows that target steps replace the routed skills
// and don't add to them.
ExecutionPlan plan_for(const std::string& request, int max_steps = 5, bool dry_run = false) {
  return PlanningEngine().build(intent_for(request), routing_with({"workspace-inspector"}, {"artifact-writer"}),
                                safety_with(dry_run), request, max_steps);
}

TEST(PlanningEngine, WorkedExample) {
  // Two targets come out of this text: a file to write and a command in backticks. "save" stands
  // at position 0 and "run" at 33, so the edit becomes step_1 and the command step_2.
  const auto plan = plan_for("save the summary to notes.md and run `pytest -q`");
  // ASSERT, not EXPECT: the references to steps[0] and steps[1] below would read past the end of a
  // shorter plan.
  ASSERT_EQ(plan.steps.size(), 2u);
  const auto& edit = plan.steps[0];
  EXPECT_EQ(edit.id, "step_1");
  EXPECT_EQ(edit.skill, "file-editor");
  EXPECT_EQ(edit.tool, "file-editor");
  EXPECT_EQ(edit.action, "Dispatch `file-editor` for sub-task 1.");
  // The request gives no text to write, so the spec has no content key at all, not one with an
  // empty value.
  EXPECT_EQ(edit.input_spec, Json({{"target_path", "notes.md"}, {"edit_mode", "write"}}));
  EXPECT_TRUE(edit.stop_on_failure);
  EXPECT_TRUE(edit.rollback_on_failure);
  EXPECT_TRUE(edit.depends_on.empty());
  EXPECT_EQ(edit.retry_limit, 2);
  // Routing does offer artifact-writer, but a target step doesn't take it. It appears on the
  // plan's own fallbacks list further down.
  EXPECT_FALSE(edit.fallback_skill.has_value());
  EXPECT_EQ(edit.risk_note, "");
  const auto& shell = plan.steps[1];
  EXPECT_EQ(shell.id, "step_2");
  EXPECT_EQ(shell.skill, "shell-executor");
  EXPECT_EQ(shell.input_spec, Json({{"command", "pytest -q"}}));
  EXPECT_EQ(shell.depends_on, Strings{"step_1"});
  EXPECT_TRUE(shell.stop_on_failure);
  // Rollback separates the two steps: the file edit asks for it, the command doesn't, though both
  // stop the plan on failure.
  EXPECT_FALSE(shell.rollback_on_failure);
  EXPECT_EQ(shell.expected_output, "Captured command output with exit code 0.");

  EXPECT_EQ(plan.risk_level, RiskLevel::MEDIUM);
  EXPECT_EQ(plan.fallbacks, Strings{"artifact-writer"});
  // The count and the last criterion are pinned; the wording of the first three can change without
  // failing here.
  EXPECT_EQ(plan.completion_criteria.size(), 4u);
  EXPECT_EQ(plan.completion_criteria.back(), "Mutable steps are rolled back safely when the mission aborts.");
}

TEST(PlanningEngine, TargetStepOrder) {
  // Position in the text mostly sets the order, but the first row has the browser step ahead of
  // the file step although "save" is written before "visit". The third row names five targets and
  // so fills the default limit of five. Its publish steps lack content just as those of the fourth
  // row do, yet no article step is put in front, since there is no step left for it.
  struct Case {
    const char* request;
    Strings skills;
  } cases[] = {
      {"save the findings to notes.md after you visit https://example.com", {"browser-executor", "file-editor"}},
      {"run pytest -q and then update notes.md", {"shell-executor", "file-editor"}},
      {"Open page.html, save notes to report.md, run `git status`, then publish the report to github repo "
       "acme/site and as a wordpress blog post",
       {"browser-executor", "file-editor", "shell-executor", "github-publisher", "wordpress-publisher"}},
      {"Open https://example.com, save notes to report.md, run `git status`, then publish the report to github "
       "repo acme/site and as a wordpress blog post",
       // The address becomes the publish URL and so WordPress's site_url,
       // whose position (5) orders the WordPress step first. The publish
       // steps have no content and "blog post" asks for an article, which
       // takes the one step left.
       {"seo-article-writer", "wordpress-publisher", "file-editor", "shell-executor", "github-publisher"}},
      // The file the request names is read first, to be sent.
      {"send report.md to the webhook https://hooks.example.com/in", {"file-reader", "external-publisher"}},
      // A command span leaves the scanning text, so without a shell word its
      // step takes the cap 400 and follows the file step.
      {"`make` first, then save to a.md", {"file-editor", "shell-executor"}},
  };
  for (const auto& c : cases) EXPECT_EQ(skills_of(plan_for(c.request)), c.skills) << c.request;
}

TEST(PlanningEngine, TargetInputSpecs) {
  const auto plan = plan_for("browse https://a.example and https://b.example then save to out.md\ncontent: Hello");
  ASSERT_EQ(skills_of(plan), (Strings{"browser-executor", "file-editor"}));
  // The first address serves as start_url and is repeated in fanout_targets, so the list is
  // complete by itself.
  EXPECT_EQ(plan.steps[0].input_spec,
            Json({{"start_url", "https://a.example"}, {"fanout_targets", {"https://a.example", "https://b.example"}}}));
  // A failed page visit doesn't stop the plan, unlike a failed edit or command in WorkedExample.
  EXPECT_FALSE(plan.steps[0].stop_on_failure);
  EXPECT_EQ(plan.steps[1].input_spec, Json({{"target_path", "out.md"}, {"edit_mode", "write"}, {"content", "Hello"}}));

  const auto external = plan_for("post this to https://hooks.example.com/in\ntext: hi");
  // The "text:" label supplies the content, so the publish step stands alone with no source step
  // before it.
  ASSERT_EQ(external.steps.size(), 1u);
  EXPECT_EQ(external.steps[0].input_spec,
            Json({{"target_url", "https://hooks.example.com/in"}, {"method", "POST"}, {"content", "hi"}}));
}

TEST(PlanningEngine, StepLimitAndDryRun) {
  const std::string five =
      "Open page.html, save notes to report.md, run `git status`, then publish the report to github repo "
      "acme/site and as a wordpress blog post";
  // The limit cuts from the end: of five target steps the first three stay and both publish steps
  // drop out.
  const auto limited = plan_for(five, 3, true);
  EXPECT_EQ(skills_of(limited), (Strings{"browser-executor", "file-editor", "shell-executor"}));
  for (const auto& step : limited.steps) EXPECT_EQ(step.risk_note, "Run in dry-run mode.") << step.id;
  // A limit of zero gives an empty plan; the reasoning-only step isn't used to fill it.
  EXPECT_TRUE(plan_for(five, 0).steps.empty());
}

TEST(PlanningEngine, FallbackStepsPairWithFallbackSkills) {
  // This text names no file, command or address, so the steps come from the routed skills, one for
  // each and in their order.
  const auto plan = PlanningEngine().build(intent_for("tell me about this project"),
                                           routing_with({"workspace-inspector", "artifact-writer"}, {"file-reader"}),
                                           safety_with(true), std::nullopt);
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[0].action, "Execute skill `workspace-inspector` to advance the objective.");
  // Fallbacks pair with skills by index. The one fallback goes to the first step, and the second
  // step, having no partner at index 1, stays without.
  EXPECT_EQ(plan.steps[0].fallback_skill, "file-reader");
  EXPECT_FALSE(plan.steps[1].fallback_skill.has_value());
  EXPECT_EQ(plan.steps[1].depends_on, Strings{"step_1"});
  EXPECT_EQ(plan.steps[0].expected_output, "Validated output for analysis.");
  EXPECT_EQ(plan.steps[0].validation, "Check schema, completeness, and alignment with the user objective.");
  EXPECT_EQ(plan.steps[0].risk_note, "Run in dry-run mode.");
  EXPECT_FALSE(plan.steps[0].rollback_on_failure);
  // A routed step has no target to describe, so its spec is empty.
  EXPECT_TRUE(plan.steps[1].input_spec.empty());

  const auto editor = PlanningEngine().build(intent_for("tidy it"), routing_with({"file-editor"}), safety_with(false));
  ASSERT_EQ(editor.steps.size(), 1u);
  // Rollback follows the skill and not the way the step arose: file-editor has it here as a routed
  // step too, while workspace-inspector above doesn't.
  EXPECT_TRUE(editor.steps[0].rollback_on_failure);
}

TEST(PlanningEngine, ReasoningOnlyStep) {
  // A default routing decision and a text without targets leave nothing to dispatch. The plan
  // still gets one step, so it is never empty in this case.
  const auto plan =
      PlanningEngine().build(intent_for("hello"), RoutingDecision{}, safety_with(true, RiskLevel::LOW), "hello");
  ASSERT_EQ(plan.steps.size(), 1u);
  const auto& step = plan.steps[0];
  EXPECT_EQ(step.id, "step_1");
  EXPECT_EQ(step.action, "Use reasoning-only path to answer without external skill execution.");
  EXPECT_FALSE(step.skill.has_value());
  EXPECT_FALSE(step.tool.has_value());
  // One retry here, against two for the edit step in WorkedExample.
  EXPECT_EQ(step.retry_limit, 1);
  // The dry-run flag is set, yet this step carries no note about it.
  EXPECT_EQ(step.risk_note, "");
  EXPECT_TRUE(step.stop_on_failure);
  EXPECT_EQ(plan.risk_level, RiskLevel::LOW);
}

TEST(PlanningEngine, ReadsRawRequestWhenNoRequestIsGiven) {
  TaskIntent intent = intent_for("run `git status`");
  // An empty request counts as no request. The command stands in the intent alone and the routing
  // is empty, so a shell step proves that the engine fell back to the intent's text.
  const auto plan = PlanningEngine().build(intent, RoutingDecision{}, safety_with(false), "");
  EXPECT_EQ(skills_of(plan), Strings{"shell-executor"});
}

}  // namespace
}  // namespace kelvane::brain

namespace kelvane::brain {
namespace {

// A publish step without content needs an earlier step to produce it. In these rows a named file
// leads to file-reader, even when the text also asks for a summary. Otherwise the words of the
// request choose, an article before an offer and an offer before a brief. A file edit without
// content gets no such step, nor does a publish step whose content is in the request.
TEST(PlanningEngine, ContentlessPublishStepsGetASourceStepFirst) {
  const std::string request = "Write a research brief about solar pumps and publish it to github repo acme/site";
  const struct {
    const char* name;
    std::string request;
    Strings selected;
    // Counts the source step too. With a limit of 1 the publish step takes the only place and the
    // source step is left out.
    int max_steps;
    Strings skills;
  } cases[] = {
      {"content skill first",
       request,
       {"research-brief", "seo-article-writer", "github-publisher", "file-reader"},
       5,
       {"research-brief", "github-publisher"}},
      {"reading skill",
       "Read notes.md and publish it to github repo acme/site",
       {"github-publisher", "file-reader"},
       5,
       {"file-reader", "github-publisher"}},
      {"webhook",
       "Analyze the offer and send it to the webhook https://hooks.example/x",
       {"affiliate-offer-analyzer", "external-publisher"},
       5,
       {"affiliate-offer-analyzer", "external-publisher"}},
      {"wordpress",
       "Write an SEO article and publish a wordpress blog post",
       {"seo-article-writer"},
       5,
       {"seo-article-writer", "wordpress-publisher"}},
      // The request's own words pick the content skill, selected or not.
      {"brief asked for", request, {"github-publisher", "artifact-writer"}, 5, {"research-brief", "github-publisher"}},
      {"article before offer",
       "Research the affiliate offer, write an SEO article and publish it to wordpress",
       {"affiliate-offer-analyzer", "research-brief"},
       5,
       {"seo-article-writer", "wordpress-publisher"}},
      {"offer before brief",
       "Research this affiliate offer and publish the verdict to wordpress",
       {"research-brief"},
       5,
       {"affiliate-offer-analyzer", "wordpress-publisher"}},
      {"named file",
       "Publish docs/launch.md to github repo acme/site as a research summary",
       {"research-brief"},
       5,
       {"file-reader", "github-publisher"}},
      {"no source skill selected",
       "publish the launch notes to github repo acme/site",
       {"github-publisher", "artifact-writer"},
       5,
       {"github-publisher"}},
      {"publish step has content",
       "publish to github repo acme/site content: hello",
       {"research-brief"},
       5,
       {"github-publisher"}},
      {"no publish target", "save the summary to notes.md", {"research-brief"}, 5, {"file-editor"}},
      {"no room left", request, {"research-brief"}, 1, {"github-publisher"}},
  };
  for (const auto& c : cases) {
    const auto plan = PlanningEngine().build(intent_for(c.request), routing_with(c.selected), safety_with(false),
                                             c.request, c.max_steps);
    EXPECT_EQ(skills_of(plan), c.skills) << c.name;
  }

  const auto plan = PlanningEngine().build(intent_for(request), routing_with({"research-brief", "file-reader"}),
                                           safety_with(true), request);
  ASSERT_EQ(plan.steps.size(), 2u);
  const auto& source = plan.steps[0];
  // Numbering includes the inserted step: the source is step_1, so the publish step becomes step_2
  // and its action text says sub-task 2.
  EXPECT_EQ(source.id, "step_1");
  EXPECT_EQ(source.action, "Execute skill `research-brief` to advance the objective.");
  EXPECT_EQ(source.tool, "research-brief");
  EXPECT_TRUE(source.input_spec.empty());
  EXPECT_EQ(source.expected_output, "Validated output for analysis.");
  EXPECT_EQ(source.risk_note, "Run in dry-run mode.");
  EXPECT_TRUE(source.depends_on.empty());
  EXPECT_TRUE(source.stop_on_failure);
  EXPECT_FALSE(source.rollback_on_failure);
  const auto& publish = plan.steps[1];
  EXPECT_EQ(publish.id, "step_2");
  EXPECT_EQ(publish.action, "Dispatch `github-publisher` for sub-task 2.");
  EXPECT_EQ(publish.depends_on, Strings{"step_1"});
  // The spec still has no content key; the dependency on step_1 is what ties the publish step to
  // its source.
  EXPECT_EQ(publish.input_spec, Json({{"target_repo", "acme/site"}}));

  // Between the source and the publish step another target step may run;
  // the publish step then depends on both.
  const std::string with_shell = "run `git status` then publish the brief to github repo acme/site";
  const auto chained =
      PlanningEngine().build(intent_for(with_shell), routing_with({"research-brief"}), safety_with(false), with_shell);
  EXPECT_EQ(skills_of(chained), (Strings{"research-brief", "shell-executor", "github-publisher"}));
  EXPECT_EQ(chained.steps[2].depends_on, (Strings{"step_1", "step_2"}));
}

}  // namespace
}  // namespace kelvane::brain
