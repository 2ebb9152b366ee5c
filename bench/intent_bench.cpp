// Intent resolution of a typical one-line request and of a 20 KB request.
#include <benchmark/benchmark.h>

#include "brain/intent_resolver.h"

namespace {

// The resolver is built once, outside the loop, so only resolve is timed; DoNotOptimize keeps its
// unused result from being optimized away.
void BM_ResolveOneLine(benchmark::State& state) {
  const kelvane::brain::IntentResolver resolver;
  const std::string request = "Analyze this project and save a report file with the failing tests";
  for (auto _ : state) benchmark::DoNotOptimize(resolver.resolve(request));
}
BENCHMARK(BM_ResolveOneLine);

// Arabic letters take two bytes each in UTF-8, so this times resolution on multi-byte text.
void BM_ResolveArabicLine(benchmark::State& state) {
  const kelvane::brain::IntentResolver resolver;
  const std::string request = "وافتح الموقع ولخص المحتوى واحفظ الملف";
  for (auto _ : state) benchmark::DoNotOptimize(resolver.resolve(request));
}
BENCHMARK(BM_ResolveArabicLine);

void BM_Resolve20KB(benchmark::State& state) {
  const kelvane::brain::IntentResolver resolver;
  std::string request;
  // Whole 88-byte lines are added until the size reaches 20,480, so 233 of them give a request of
  // 20,504 bytes.
  while (request.size() < 20 * 1024) {
    request += "Please review the build scripts, run `make test` and fix every failing case in src/app.\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(resolver.resolve(request));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_Resolve20KB);

}  // namespace
