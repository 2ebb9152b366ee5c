// An in-process adapter for router and session tests: scripted answers,
// recorded calls, optional stalls that honour the caller's time limit. The
// script lives apart from the adapter so a test keeps hold of it while a
// session builds and owns the adapter itself.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "models/providers/base_provider.h"
#include "models/providers/provider_registry.h"

namespace kelvane::testing {

using models::KelvaneResponse;
using models::Message;
using models::ModelSpec;
using models::ModelTier;

// `id` serves as the display name too, and fields not set here keep the defaults of ModelSpec.
inline ModelSpec fake_model(const std::string& provider, const std::string& id, ModelTier tier,
                            std::vector<std::string> tags = {}, int max_output_tokens = 8192, bool vision = false) {
  ModelSpec spec;
  spec.id = id;
  spec.provider = provider;
  spec.display_name = id;
  spec.tier = tier;
  spec.max_output_tokens = max_output_tokens;
  spec.supports_vision = vision;
  spec.tags = std::move(tags);
  return spec;
}

// One call as it reached send(). The temperature and the cancel flag are not recorded, so a test
// cannot check them here.
struct FakeCall {
  std::string model_id;
  std::vector<Message> messages;
  int max_tokens = 0;
  std::chrono::milliseconds timeout{0};
};

// What the fake does on each call. Thread-safe.
class FakeScript {
 public:
  // `text` is the answer for kAnswer and the error message for kFail; kStall does not use it. A
  // Step left at its defaults answers "ok", which is what a fake does when nothing has been
  // scripted.
  struct Step {
    enum Kind { kAnswer, kFail, kStall } kind = kAnswer;
    std::string text = "ok";
  };
  // Queued steps are used once each, oldest first; then the default step.
  void then_answer(std::string text) { push({Step::kAnswer, std::move(text)}); }
  void then_fail(std::string message) { push({Step::kFail, std::move(message)}); }
  void then_stall() { push({Step::kStall, ""}); }
  // Replaces the default step without touching the queue. After then_fail("x") and
  // always_answer("y") the first call throws "x" and all later ones answer "y".
  void always_answer(std::string text) { set_default({Step::kAnswer, std::move(text)}); }
  void always_fail(std::string message) { set_default({Step::kFail, std::move(message)}); }

  // Returns a copy made under the lock, so a test can read it while other threads are still
  // calling the fake.
  std::vector<FakeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // The call is recorded before its step is chosen, so failed and stalled calls appear in calls()
  // too. Both happen under one lock, which keeps the order of the calls in line with the order of
  // the steps they received.
  Step next(FakeCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (queue_.empty()) return default_;
    Step step = queue_.front();
    queue_.pop_front();
    return step;
  }

 private:
  void push(Step step) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(step));
  }
  void set_default(Step step) {
    std::lock_guard lock(mutex_);
    default_ = std::move(step);
  }
  // Mutable because calls() is const and still has to lock it.
  mutable std::mutex mutex_;
  std::deque<Step> queue_;
  std::vector<FakeCall> calls_;
  Step default_;
};

class FakeProvider final : public models::providers::BaseProvider {
 public:
  // `script` must not be null, as send() uses it unchecked. Several fakes may share one script;
  // they then draw from one queue and write to one call list.
  FakeProvider(std::string name, std::vector<ModelSpec> models, std::shared_ptr<FakeScript> script,
               long long daily_token_limit = 0, bool available = true)
      : BaseProvider(models::providers::ProviderTraits{name, "FakeProvider", daily_token_limit, 0, {}, false},
                     std::move(models), std::nullopt, {}, false),
        script_(std::move(script)),
        available_(available) {}

  bool is_available() const override { return available_; }

 protected:
  KelvaneResponse send(const ModelSpec& model, const std::vector<Message>& messages, int max_tokens, double,
                       std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) const override {
    // next() has released its lock by the time the step is acted on, so a stalled call does not
    // block other threads that use the same script.
    const FakeScript::Step step = script_->next({model.id, messages, max_tokens, timeout});
    if (step.kind == FakeScript::Step::kFail) throw Error(step.text);
    if (step.kind == FakeScript::Step::kStall) {
      const auto until = std::chrono::steady_clock::now() + timeout;
      // Polls every millisecond, so a cancel ends the stall almost at once. `cancel` may be null,
      // and then the timeout alone ends it; a timeout of zero skips the loop.
      while (std::chrono::steady_clock::now() < until && !(cancel && cancel->load())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      throw Error(cancel && cancel->load() ? "cancelled" : "Operation timed out");
    }
    KelvaneResponse response;
    response.content = step.text;
    response.model_id = model.id;
    response.provider = name();
    response.latency_ms = 1.0;
    // The counts are the same whatever the text, so a test can work out usage from the number of
    // answers: three answers make 30 input and 15 output tokens.
    response.input_tokens = 10;
    response.output_tokens = 5;
    return response;
  }
  std::chrono::milliseconds default_timeout() const override { return std::chrono::seconds(60); }

 private:
  std::shared_ptr<FakeScript> script_;
  const bool available_;
};

// A registry entry building a FakeProvider on `script`.
inline models::providers::ProviderClass fake_class(std::string name, std::vector<ModelSpec> models,
                                                   std::shared_ptr<FakeScript> script, long long daily_token_limit = 0,
                                                   bool available = true) {
  // The lambda captures copies, so the entry outlives the arguments and can build any number of
  // providers, all on the same script. The key, settings and flag it is given are ignored.
  return {name, "FakeProvider", [=](std::optional<std::string>, models::providers::ProviderConfig, bool) {
            return std::unique_ptr<models::providers::BaseProvider>(
                new FakeProvider(name, models, script, daily_token_limit, available));
          }};
}

}  // namespace kelvane::testing
