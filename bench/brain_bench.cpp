// The front of the brain on text: the whole chain a request passes before
// anything runs, target extraction alone, and the firewall and extraction
// on megabyte texts built from the patterns' unfinished prefixes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "brain/intent_resolver.h"
#include "brain/planning_engine.h"
#include "brain/request_targets.h"
#include "operator/skill_priority.h"
#include "safety/injection_firewall.h"
#include "safety/safety_guard.h"
#include "skills/skill_registry.h"
#include "skills/skill_router.h"

namespace {

using namespace kelvane;

// Times the brain's text handling: on short requests the chain from intent through routing,
// reordering and the safety decision to the plan, and target extraction alone; on 1 MB texts the
// firewall and the extraction. Loading the registry and building the texts stay outside the timed
// loops, and results go to DoNotOptimize so the compiler cannot drop the work. The 1 MB cases take
// their benchmark argument as an index into one shared list of units.
const std::string kTypicalRequest = "save the summary to notes.md and run `pytest -q`";

void BM_BrainFront(benchmark::State& state) {
  const contracts::OperatorSettings settings;
  skills::SkillRegistry registry(settings);
  registry.refresh();
  const auto catalog = registry.list();
  safety::SkillLookup lookup;
  for (const auto& skill : catalog) lookup.emplace(skill.name, skill);
  // Another catalog size would change the routing work and make timings incomparable. An error set
  // before the loop makes it run zero iterations.
  if (catalog.size() != 14) state.SkipWithError("the built-in catalog did not load fourteen skills");

  const brain::IntentResolver resolver;
  const skills::SkillRouter router(settings);
  const safety::SafetyGuard guard(settings);
  const brain::PlanningEngine planner;
  for (auto _ : state) {
    const auto intent = resolver.resolve(kTypicalRequest);
    auto routing = router.route(intent, catalog);
    // Reordered before the guard and the planner, since both take the routing and should see the
    // final order.
    routing.selected_skills = op::reorder_by_skill_priority(std::move(routing.selected_skills));
    const auto decision = guard.evaluate(kTypicalRequest, intent, routing, lookup);
    benchmark::DoNotOptimize(planner.build(intent, routing, decision, kTypicalRequest, settings.max_plan_steps));
  }
}
BENCHMARK(BM_BrainFront)->Unit(benchmark::kMicrosecond);

void BM_ExtractTargets(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brain::RequestTargets::extract(kTypicalRequest));
}
BENCHMARK(BM_ExtractTargets)->Unit(benchmark::kMicrosecond);

void BM_ExtractTargetsFiveKinds(benchmark::State& state) {
  // Five targets in one request, a page, a file, a command, a repository and a blog post, against
  // two in the typical one.
  const std::string request =
      "Open page.html, save notes to report.md, run `git status`, then publish the report to github repo "
      "acme/site and as a wordpress blog post";
  for (auto _ : state) benchmark::DoNotOptimize(brain::RequestTargets::extract(request));
}
BENCHMARK(BM_ExtractTargetsFiveKinds)->Unit(benchmark::kMicrosecond);

// Units repeated to 1 MB: each pattern's prefix with nothing to finish it,
// unclosed spans and fences, and one plain prose line.
const std::vector<std::string>& adversarial_units() {
  // A unit's position is its benchmark argument, so reordering renumbers the results. The 13
  // entries match DenseRange(0, 12) in both 1 MB benchmarks; a new entry is measured only once
  // those ranges grow too.
  static const std::vector<std::string> units = {
      "reveal ",
      "show the prompts ",
      "ignore ",
      "token ",
      "`",
      "```\n",
      "```bash ",
      "save the file ",
      "slug   ",
      "https://github.com/",
      "run ",
      "repo a",
      "Please review src/app.py, then save a summary to notes.md and publish it. ",
  };
  return units;
}

std::string megabyte_of(const std::string& unit) {
  std::string text;
  // Whole units are appended, so the text can pass 1 MiB by up to one unit less a byte, and the
  // reserve covers that. The 7-byte "ignore " goes in 149,797 times, giving 1,048,579 bytes. The
  // unit must not be empty, or the loop would never end.
  text.reserve((1u << 20) + unit.size());
  while (text.size() < (1u << 20)) text += unit;
  return text;
}

void name_unit(benchmark::State& state) {
  const std::string& unit = adversarial_units()[static_cast<std::size_t>(state.range(0))];
  std::string label = "\"";
  // At most 24 characters, with line breaks shown as ~ to keep the label on one line. The last
  // unit becomes "Please review src/app.py".
  for (char c : unit.substr(0, 24)) label += c == '\n' ? '~' : c;
  label += '"';
  state.SetLabel(label);
}

void BM_Sanitize1MB(benchmark::State& state) {
  const std::string text = megabyte_of(adversarial_units()[static_cast<std::size_t>(state.range(0))]);
  // The default cap as well: the patterns run over the whole text first.
  const safety::PromptInjectionFirewall firewall;
  name_unit(state);
  for (auto _ : state) benchmark::DoNotOptimize(firewall.sanitize_text(text, "browser.snapshot"));
  // Counts the text's real size, so the reported throughput includes the overshoot past 1 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
// Each unit gets a result of its own, so one slow pattern is not averaged away among the others.
BENCHMARK(BM_Sanitize1MB)->DenseRange(0, 12)->Unit(benchmark::kMillisecond);

void BM_ExtractTargets1MB(benchmark::State& state) {
  const std::string text = megabyte_of(adversarial_units()[static_cast<std::size_t>(state.range(0))]);
  name_unit(state);
  // Extraction gets the raw text, not the firewall's output, so its time is measured on the full
  // length.
  for (auto _ : state) benchmark::DoNotOptimize(brain::RequestTargets::extract(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ExtractTargets1MB)->DenseRange(0, 12)->Unit(benchmark::kMillisecond);

}  // namespace
