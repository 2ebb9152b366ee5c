// Router overhead per route call: the 35 built-in models of the eleven
// providers registered, each behind an in-process adapter that answers at
// once, so the figure is the router's own work (ranking, bookkeeping).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "models/model_router.h"
#include "models/providers/provider_registry.h"

namespace {

using namespace kelvane::models;

// Serves a built-in model table and answers every call immediately.
class InstantProvider final : public providers::BaseProvider {
 public:
  // The name and daily token limit go into the base class traits and the model list is moved into
  // the base, so this class holds no state of its own.
  InstantProvider(const std::string& name, long long daily_tokens, std::vector<ModelSpec> models)
      : BaseProvider(providers::ProviderTraits{name, "InstantProvider", daily_tokens, 0, {}, false}, std::move(models),
                     std::nullopt, {}, false) {}

 protected:
  // The messages, the numeric settings, the timeout and the flag are left unnamed and ignored, so
  // none of them changes the cost of a call.
  KelvaneResponse send(const ModelSpec& model, const std::vector<Message>&, int, double, std::chrono::milliseconds,
                       const std::atomic<bool>*) const override {
    KelvaneResponse response;
    response.content = "ok";
    response.model_id = model.id;
    response.provider = name();
    // A fixed figure, not a measurement: each call reports the same latency and token counts.
    response.latency_ms = 1.0;
    response.input_tokens = 12;
    response.output_tokens = 30;
    return response;
  }
  std::chrono::milliseconds default_timeout() const override { return std::chrono::seconds(60); }
};

// Resets model_count, then adds up the models registered, so two providers with 3 and 4 models
// give 7.
std::unique_ptr<KelvaneRouter> builtin_router(std::size_t& model_count) {
  auto router = std::make_unique<KelvaneRouter>();
  model_count = 0;
  for (const auto& provider_class : providers::iter_provider_classes()) {
    // The real provider is only read for its name, limit and models; it goes out of scope at the
    // end of each pass.
    const auto real = provider_class.create(std::nullopt, {}, false);
    auto models = real->list_models();
    model_count += models.size();
    router->register_provider(std::make_shared<InstantProvider>(real->name(), real->daily_token_limit(), models));
  }
  return router;
}

void BM_RouteOverhead(benchmark::State& state) {
  std::size_t models = 0;
  // Built once, before the timed loop, so setup is not measured and any state the router keeps
  // carries over between iterations.
  auto router = builtin_router(models);
  const std::vector<Message> messages{{"system", "You are KELVANE.", std::nullopt},
                                      {"user", "Write a function that reverses a string.", std::nullopt}};
  RouteOptions options;
  // The argument is a TaskType cast to int at registration, so casting it back is exact.
  options.task_type = static_cast<TaskType>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(router->route(messages, options));
  }
  state.counters["models"] = static_cast<double>(models);
  state.SetLabel(std::string(kelvane::to_string(options.task_type)));
}
BENCHMARK(BM_RouteOverhead)
    ->Arg(static_cast<int>(TaskType::GENERAL))
    ->Arg(static_cast<int>(TaskType::CODE))
    ->Arg(static_cast<int>(TaskType::RESEARCH))
    ->Unit(benchmark::kMicrosecond);

void BM_Rank(benchmark::State& state) {
  std::size_t models = 0;
  // This router has served no route call, so ranking starts from freshly registered providers.
  auto router = builtin_router(models);
  for (auto _ : state) benchmark::DoNotOptimize(router->rank(TaskType::GENERAL));
  state.counters["models"] = static_cast<double>(models);
}
BENCHMARK(BM_Rank)->Unit(benchmark::kMicrosecond);

}  // namespace
