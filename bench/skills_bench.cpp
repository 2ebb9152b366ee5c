// Skill catalog speed: a refresh of the built-in catalog (target: at most
// 0.5 ms), a first load that reads and parses every folder, and one route
// of a typical request against the fourteen built-in skills.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "brain/intent_resolver.h"
#include "contracts/operator_settings.h"
#include "skills/skill_loader.h"
#include "skills/skill_registry.h"
#include "skills/skill_router.h"

namespace {

using kelvane::contracts::OperatorSettings;
using kelvane::skills::SkillRegistry;
using kelvane::skills::SkillRouter;

void BM_RefreshBuiltInCatalog(benchmark::State& state) {
  SkillRegistry registry{OperatorSettings()};
  for (auto _ : state) {
    registry.refresh();
    benchmark::DoNotOptimize(registry.list().size());
  }
  if (registry.list().size() != 14 || !registry.load_errors().empty()) state.SkipWithError("catalog did not load");
}
BENCHMARK(BM_RefreshBuiltInCatalog)->Unit(benchmark::kMillisecond);

// What the first refresh of a process costs: every folder read and parsed.
void BM_ReadBuiltInCatalogAfresh(benchmark::State& state) {
  const OperatorSettings settings;
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(settings.bundled_skills_root)) {
    if (entry.is_directory() && !entry.path().filename().string().starts_with("_")) folders.push_back(entry.path());
  }
  for (auto _ : state) {
    std::size_t loaded = 0;
    for (const auto& folder : folders) {
      loaded += kelvane::skills::SkillLoader::read_directory(folder, kelvane::contracts::SkillSource::BUNDLED, true)
                    .has_value();
    }
    benchmark::DoNotOptimize(loaded);
  }
  if (folders.size() != 14) state.SkipWithError("catalog did not load");
}
BENCHMARK(BM_ReadBuiltInCatalogAfresh)->Unit(benchmark::kMillisecond);

void BM_RouteTypicalRequest(benchmark::State& state) {
  const OperatorSettings settings;
  SkillRegistry registry(settings);
  registry.refresh();
  const auto skills = registry.list();
  const auto intent = kelvane::brain::IntentResolver().resolve("Analyze this project and save a report file");
  const SkillRouter router(settings);
  for (auto _ : state) benchmark::DoNotOptimize(router.route(intent, skills));
  if (skills.size() != 14) state.SkipWithError("catalog did not load");
}
BENCHMARK(BM_RouteTypicalRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
