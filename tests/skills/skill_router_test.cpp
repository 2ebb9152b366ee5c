/*
 * Checks how a request, reduced to an intent, is scored against skills and turned into a routing
 * decision. Scores are sums of small credits, each with a reason text, and a skill needs 0.45 to
 * be viable. Some requests, such as edit-and-run or a URL, select particular skills whatever the
 * scores say. The first tests use hand-made skills, so that exact scores can be worked out; the
 * later ones send whole sentences through the intent resolver and the built-in catalog. That
 * catalog must be loaded by a registry refresh before routing.
 */
#include "skills/skill_router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brain/intent_resolver.h"
#include "skills/skill_registry.h"

namespace kelvane::skills {
namespace {

using contracts::IntentKind;
using contracts::OperatorSettings;
using contracts::RoutingDecision;
using contracts::SkillDefinition;
using contracts::SkillMatch;
using contracts::TaskIntent;

// Builds an intent by hand, without the resolver. The primary intent is copied from the front of
// the list before the list is moved away; in the reverse order front() would read a moved-from
// vector. An empty list gives CONVERSATION.
TaskIntent intent_of(std::string request, std::vector<IntentKind> intents,
                     std::string requested_output = "clean final response") {
  TaskIntent intent;
  intent.raw_request = std::move(request);
  intent.primary_intent = intents.empty() ? IntentKind::CONVERSATION : intents.front();
  intent.intents = std::move(intents);
  intent.requested_output = std::move(requested_output);
  return intent;
}

// Sets only the fields given here, so a score comes from the name, category, description and trust
// that the test can see. Skills are trusted by default, which adds 0.1 to their score.
SkillDefinition skill_named(std::string name, std::string category, std::string description = "", bool trusted = true) {
  SkillDefinition skill;
  skill.name = std::move(name);
  skill.category = std::move(category);
  skill.description = std::move(description);
  skill.trusted = trusted;
  return skill;
}

// Returns a reference into the decision, so the decision must be a named variable that outlives
// the result. A missing name throws, since there is no match to refer to.
const SkillMatch& match_of(const RoutingDecision& decision, const std::string& name) {
  for (const auto& match : decision.matches) {
    if (match.skill_name == name) return match;
  }
  throw std::runtime_error("no match for " + name);
}

RoutingDecision route(const TaskIntent& intent, const std::vector<SkillDefinition>& skills,
                      const OperatorSettings& settings = OperatorSettings()) {
  return SkillRouter(settings).route(intent, skills);
}

TEST(SkillRouter, WorkedExample) {
  const TaskIntent intent = brain::IntentResolver().resolve("analyze the project files");
  // Pins what the resolver returns. The scores below depend on this single intent, so a change in
  // the resolver shows here and not as a puzzling score.
  ASSERT_EQ(intent.intents, std::vector<IntentKind>{IntentKind::ANALYSIS});
  SkillDefinition reader = skill_named("demo-reader", "analysis", "reads project files");
  reader.purpose = "read-only inspection";

  const auto trusted = route(intent, {reader});
  EXPECT_EQ(trusted.mode, "single_skill");
  EXPECT_EQ(trusted.selected_skills, std::vector<std::string>{"demo-reader"});
  const auto& match = match_of(trusted, "demo-reader");
  // Category gives 0.35, the shared words "project" and "files" give the full overlap of 0.25, and
  // trust gives 0.1, together 0.7. The other four reasons make up the remaining 0.4.
  EXPECT_DOUBLE_EQ(match.score, 1.1);
  EXPECT_EQ(match.reasons,
            (std::vector<std::string>{"Primary category match: analysis", "Strong overlap with skill contract.",
                                      "Skill mentions the detected intent directly.",
                                      "Workspace-aware skill fits the local project task.",
                                      "Skill is specialized for repo-wide inspection.",
                                      "Skill is trusted for execution.", "Skill has a low-risk operating profile."}));
  // With one selected skill, the decision carries the reasons of that match.
  EXPECT_EQ(trusted.reasons, match.reasons);

  reader.trusted = false;
  const auto untrusted = route(intent, {reader});
  // The score falls by 0.6, more than the 0.1 credit for trust, so a lack of trust also costs
  // points. The remaining 0.5 is still above 0.45, which is why the skill stays selected: routing
  // and permission to run are separate matters.
  EXPECT_DOUBLE_EQ(match_of(untrusted, "demo-reader").score, 0.5);
  EXPECT_EQ(match_of(untrusted, "demo-reader").reasons.at(5), "Skill is untrusted and must not run automatically.");
  EXPECT_EQ(untrusted.selected_skills, std::vector<std::string>{"demo-reader"});  // still viable
}

// The three cases are no skills at all, a score exactly on the threshold, and one below it. Each
// reasoning-only result has its own reason text, so a user can tell an empty registry from a poor
// match.
TEST(SkillRouter, NothingToRouteGivesReasoningOnly) {
  const auto empty = route(intent_of("analyze this", {IntentKind::ANALYSIS}), {});
  EXPECT_EQ(empty.mode, "reasoning_only");
  EXPECT_TRUE(empty.matches.empty());
  EXPECT_EQ(empty.reasons, std::vector<std::string>{"No skills are registered."});

  // Primary category (0.35) and trust (0.1) alone reach exactly 0.45.
  const TaskIntent writing = intent_of("zzz", {IntentKind::WRITING});
  const auto at_threshold = route(writing, {skill_named("q", "content")});
  EXPECT_DOUBLE_EQ(match_of(at_threshold, "q").score, 0.45);
  // The limit is inclusive: a score of 0.45 is enough.
  EXPECT_EQ(at_threshold.selected_skills, std::vector<std::string>{"q"});

  const auto below = route(writing, {skill_named("q", "content", "", false)});
  EXPECT_EQ(below.mode, "reasoning_only");
  EXPECT_TRUE(below.selected_skills.empty());
  // A skill below the threshold is not selected but still appears among the matches, so its score
  // can be inspected.
  EXPECT_EQ(below.matches.size(), 1u);
  EXPECT_EQ(below.reasons,
            std::vector<std::string>{"No skill crossed the routing threshold; using reasoning-only path."});
}

TEST(SkillRouter, OverlapCreditIsOneEighthPerTokenCappedAtAQuarter) {
  struct Case {
    std::string description;
    double score;
  };
  // Category "content" (supporting for nothing here), trusted: 0.1 plus overlap.
  for (const auto& c : std::vector<Case>{{"alpha", 0.225}, {"alpha beta", 0.35}, {"alpha beta gamma", 0.35}}) {
    const auto decision =
        route(intent_of("alpha beta gamma", {IntentKind::RESEARCH}), {skill_named("q", "x", c.description)});
    EXPECT_DOUBLE_EQ(match_of(decision, "q").score, c.score) << c.description;
  }
}

// The analyzer is described with many words of the request and has the matching category, so it
// outscores the shell skill. The pair is chosen all the same, in working order: edit first, then
// run.
TEST(SkillRouter, EditAndRunSelectsEditorThenShellWhateverTheirScores) {
  std::vector<SkillDefinition> skills = {
      skill_named("codebase-analyzer", "debugging", "edit run notes command workspace project debugging"),
      skill_named("file-editor", "engineering", "edits notes"),
      skill_named("shell-executor", "automation", "runs the command")};
  const auto decision = route(intent_of("edit notes.md and run the command", {IntentKind::DEBUGGING}), skills);
  EXPECT_GT(match_of(decision, "codebase-analyzer").score, match_of(decision, "shell-executor").score);
  EXPECT_EQ(decision.mode, "pipeline");
  EXPECT_EQ(decision.selected_skills, (std::vector<std::string>{"file-editor", "shell-executor"}));
  // The passed-over skill is not lost. It is viable by score and becomes the fallback.
  EXPECT_EQ(decision.fallback_skills, std::vector<std::string>{"codebase-analyzer"});
}

TEST(SkillRouter, UrlSelectsOnlyTheBrowserExecutor) {
  std::vector<SkillDefinition> skills = {skill_named("browser-executor", "automation", "opens the page"),
                                         skill_named("page-analyst", "analysis", "page analysis findings key")};
  // Two intents would normally allow a pipeline, and the analyst scores higher, but an address in
  // the request narrows the selection to the browser skill.
  const auto decision = route(
      intent_of("see https://example.com for the key findings", {IntentKind::ANALYSIS, IntentKind::RESEARCH}), skills);
  EXPECT_GT(match_of(decision, "page-analyst").score, match_of(decision, "browser-executor").score);
  EXPECT_EQ(decision.selected_skills, std::vector<std::string>{"browser-executor"});
  EXPECT_EQ(decision.mode, "single_skill");
}

TEST(SkillRouter, SystemRequestPutsTheSystemSkillFirstAmongFallbacks) {
  std::vector<SkillDefinition> skills = {skill_named("a-system-probe", "data", "reports the host"),
                                         skill_named("b-file-lister", "research", "lists the file path on disk"),
                                         skill_named("c-generic", "research", "analysis of hardware")};
  // The best match is selected (one intent); the others fall back by rank.
  skills[2].purpose = "computer analysis of hardware and device research";
  // The longer purpose gives c-generic the best score, so it takes the single place and leaves the
  // other two to compete as fallbacks.
  const auto decision = route(intent_of("research the cpu of this computer", {IntentKind::RESEARCH}), skills);
  ASSERT_EQ(decision.selected_skills, std::vector<std::string>{"c-generic"});
  // Proves that the order below is not by score: the system skill scores less than the file lister
  // and is still put first.
  EXPECT_LT(match_of(decision, "a-system-probe").score, match_of(decision, "b-file-lister").score);
  EXPECT_EQ(decision.fallback_skills, (std::vector<std::string>{"a-system-probe", "b-file-lister"}));
}

TEST(SkillRouter, SeveralIntentsBuildAPipelineByCategory) {
  std::vector<SkillDefinition> skills = {skill_named("brief", "research", "brief"),
                                         skill_named("article", "content", "article"),
                                         skill_named("extra", "writing", "extra")};
  // CONTENT_GENERATION is listed first although the request mentions the brief first. The expected
  // order, article before brief, follows the intent list and not the wording or the order of the
  // skills.
  const TaskIntent intent =
      intent_of("make a brief then an article", {IntentKind::CONTENT_GENERATION, IntentKind::RESEARCH});
  const auto decision = route(intent, skills);
  EXPECT_EQ(decision.mode, "pipeline");
  EXPECT_EQ(decision.selected_skills, (std::vector<std::string>{"article", "brief"}));

  OperatorSettings one_step;
  // The step limit cuts the pipeline from its end: of article and brief, the first one remains.
  one_step.max_plan_steps = 1;
  EXPECT_EQ(route(intent, skills, one_step).selected_skills, std::vector<std::string>{"article"});
}

// The examples the clarification text offers the user, over the built-in catalog.
TEST(SkillRouter, BuiltInCatalogRoutesTheOfferedExamples) {
  OperatorSettings settings;
  settings.bundled_skills_root = std::filesystem::path(KELVANE_BIN_DIR) / "skills_catalog";
  SkillRegistry registry(settings);
  registry.refresh();
  // Stops the test when the catalog is incomplete. Otherwise a skill that failed to load would
  // look like a series of routing errors.
  ASSERT_EQ(registry.list().size(), 14u);
  struct Case {
    std::string request;
    std::string mode;                                    // empty: any
    std::vector<std::string> exactly;                    // empty: not checked
    std::vector<std::vector<std::string>> must_include;  // each: one of these names is selected
  };
  const std::vector<Case> cases = {
      {"Inspect this computer and report the OS, RAM, and CPU", "", {}, {{"system-inspector"}}},
      {"Analyze this project and save a report file",
       "pipeline",
       {},
       {{"codebase-analyzer", "workspace-inspector"}, {"artifact-writer"}}},
      {"Open https://example.com and extract the key findings", "single_skill", {"browser-executor"}, {}},
      {"Edit notes.md and run the test command", "pipeline", {"file-editor", "shell-executor"}, {}},
      {"Publish this verified report to GitHub after confirmation", "", {}, {{"github-publisher"}}},
      {"read README.md and explain it", "", {}, {{"file-reader"}}},
      {"write an SEO article about solar panels", "", {}, {{"seo-article-writer"}}},
      {"hello there", "reasoning_only", {}, {}},
  };
  // One resolver and one router serve all rows, so a result must not depend on the requests routed
  // before it.
  const brain::IntentResolver resolver;
  const SkillRouter router(settings);
  for (const auto& c : cases) {
    const auto decision = router.route(resolver.resolve(c.request), registry.list());
    const auto& selected = decision.selected_skills;
    if (!c.mode.empty()) {
      EXPECT_EQ(decision.mode, c.mode) << c.request;
    }
    if (!c.exactly.empty()) {
      EXPECT_EQ(selected, c.exactly) << c.request;
    }
    // Each inner list holds alternatives, and one of them must be selected. The project analysis
    // row accepts codebase-analyzer or workspace-inspector, but requires artifact-writer as well.
    for (const auto& any_of : c.must_include) {
      EXPECT_TRUE(std::find_first_of(selected.begin(), selected.end(), any_of.begin(), any_of.end()) != selected.end())
          << c.request << ": needs " << any_of.front();
    }
    // The greeting row has an empty "exactly" list, which means unchecked, so the absence of
    // selected skills needs its own test.
    if (c.mode == "reasoning_only") {
      EXPECT_TRUE(selected.empty()) << c.request;
    }
  }
  // The table only asks that system-inspector is among the selected skills; here it must also come
  // first. The request is taken from row 0, so that row has to stay at the top of the table.
  const auto system = router.route(resolver.resolve(cases[0].request), registry.list());
  EXPECT_EQ(system.selected_skills.front(), "system-inspector");
}

// The clarification text's example lines, English and Arabic: each Arabic
// line routes as its English one (the Arabic tokens also count without the
// article, the harakat, shadda and tatweel).
TEST(SkillRouter, ClarificationExamplesRouteAlikeInBothLanguages) {
  OperatorSettings settings;
  settings.bundled_skills_root = std::filesystem::path(KELVANE_BIN_DIR) / "skills_catalog";
  SkillRegistry registry(settings);
  registry.refresh();
  const std::vector<std::string> system = {"system-inspector"};
  // Both lines of a language pair share one expected vector, so they cannot drift apart. The
  // comparison is exact, including order, and thus stricter than the alternatives accepted in the
  // previous test.
  const std::vector<std::string> report = {"artifact-writer", "codebase-analyzer"};
  // These requests contain no actual address, just the word for one, and that is enough to select
  // the browser skill.
  const std::vector<std::string> browser = {"browser-executor"};
  const std::vector<std::string> edit_run = {"file-editor", "shell-executor"};
  // The request names both GitHub and WordPress, yet one publisher is selected. In the Arabic line
  // the two names stay in Latin letters.
  const std::vector<std::string> publish = {"github-publisher"};
  const struct {
    std::string request;
    std::vector<std::string> selected;
  } cases[] = {
      {"Inspect this computer and report the OS, RAM, and CPU", system},
      {"افحص هذا الحاسوب واذكر النظام والرام والمعالج", system},
      {"Analyze this project and save a report file", report},
      {"حلل هذا المشروع واحفظ تقريراً في ملف", report},
      {"Open this URL and extract the key findings", browser},
      {"افتح هذا الرابط واستخرج النقاط الرئيسية", browser},
      {"Edit this file and run the test command", edit_run},
      {"عدل هذا الملف ثم شغّل الاختبار", edit_run},
      {"Publish this verified report to GitHub or WordPress after confirmation", publish},
      {"انشر هذا التقرير إلى GitHub أو WordPress بعد التأكيد", publish},
  };
  const brain::IntentResolver resolver;
  const SkillRouter router(settings);
  for (const auto& c : cases) {
    EXPECT_EQ(router.route(resolver.resolve(c.request), registry.list()).selected_skills, c.selected) << c.request;
  }
}

TEST(SkillRouter, ArabicTokensAlsoCountInTheirNormalisedForms) {
  // The description avoids the request's words, so recognition has to come from the Arabic token
  // itself. The tests look for a reason text instead of a score, as the reason names the rule that
  // applied.
  const std::vector<SkillDefinition> skills = {skill_named("host-probe", "analysis", "reads the device")};
  // "الحاسوب" and "بالنظام" carry the article, "شغّل" a shadda, "حـاسوب" a tatweel.
  const struct {
    std::string request;
    bool system_task;
  } cases[] = {
      {"افحص الحاسوب", true}, {"افحص بالنظام", true},   {"افحص حـاسوب", true},
      {"شغّل الأمر", false},   {"افحص الحاسوبي", false},
  };
  for (const auto& c : cases) {
    const auto decision = route(intent_of(c.request, {IntentKind::ANALYSIS}), skills);
    const auto& reasons = match_of(decision, "host-probe").reasons;
    const bool system =
        std::find(reasons.begin(), reasons.end(), "Skill is specialized for local system inspection.") != reasons.end();
    EXPECT_EQ(system, c.system_task) << c.request;
  }
  const std::vector<SkillDefinition> runners = {skill_named("shell-executor", "automation")};
  // The loop above shows only that "شغّل" is no system word. Here it has to be recognised as a run
  // command, which requires the shadda to be ignored. The skill has no description that could
  // help.
  const auto run = route(intent_of("شغّل الاختبار", {IntentKind::AUTOMATION}), runners);
  const auto& reasons = match_of(run, "shell-executor").reasons;
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "Skill is specialized for guarded command execution."),
            reasons.end());
}

}  // namespace
}  // namespace kelvane::skills
