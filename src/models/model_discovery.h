// SelfDiscoveryEngine: finds free models beyond the adapters' built-in
// lists and attaches those whose provider is registered to the live router.
//
// Four sources: OpenRouter's public model list (free entries only), Groq's
// model list, a built-in list of popular local Ollama models and a curated
// list of Hugging Face models (counted, never attached: no adapter has that
// name).
//
// Thread-safety: every member function may be called from several threads;
// one mutex guards the last pass's results. The background loop
// (start/stop) runs on a thread of its own.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "common/mutex.h"
#include "models/model_records.h"
#include "models/providers/base_provider.h"
#include "models/providers/chat_completions_provider.h"
#include "models/providers/provider_table.h"

namespace kelvane::models {

class KelvaneRouter;

// One model found by a source.
struct DiscoveredModel {
  std::string provider;
  std::string model_id;
  std::string display_name;
  int context_window = 8192;
  bool is_free = true;
  std::vector<std::string> tags;
  double discovered_at = 0.0;  // UNIX seconds
};

// Where the network sources live.
struct DiscoverySettings {
  std::string openrouter_api_base = providers::provider_entry("openrouter").default_api_base;
  std::string groq_api_base = providers::provider_entry("groq").default_api_base;
  // The product's public web address, sent as HTTP-Referer to OpenRouter.
  std::string site_url = providers::kDefaultSiteUrl;
};

// The settings the adapters of `secrets` would use: each host and the site
// address come from the provider's "api_base" / "site_url" entry, then (with
// host fallback on) the environment and the key directory, exactly as the
// adapters look them up; else the public defaults.
DiscoverySettings discovery_settings_for(const providers::ProviderSecrets& secrets, bool allow_host_fallback);

// Tier from the size named in `text`: ULTRA for 405b/671b/72b/70b/large,
// PRO for 34b/32b/27b/22b/14b/13b, BASE for 8b/7b, else FAST.
ModelTier infer_tier(const std::string& text);

// The ModelSpec of a found model: tier, vision, strengths and tags inferred
// from its id and display name.
ModelSpec to_model_spec(const DiscoveredModel& model);

class SelfDiscoveryEngine {
 public:
  static constexpr int INTERVAL_HOURS = 24;

  // `router` may be null (a pass then attaches nothing); when given it must
  // outlive the engine.
  explicit SelfDiscoveryEngine(KelvaneRouter* router = nullptr, DiscoverySettings settings = {},
                               const Clock& clock = SystemClock::instance());
  ~SelfDiscoveryEngine();
  SelfDiscoveryEngine(const SelfDiscoveryEngine&) = delete;
  SelfDiscoveryEngine& operator=(const SelfDiscoveryEngine&) = delete;

  // Runs the four sources concurrently, attaches what they found and
  // returns {discovered, attached, providers, models, last_run, skipped}. A
  // failing source contributes nothing and says why in `skipped` ("groq:
  // KELVANE_GROQ_KEY is not set"); never throws for a source's failure.
  Json run_once();

  double last_run() const;
  std::vector<DiscoveredModel> last_found() const;

  // Starts / stops the background loop (a pass every INTERVAL_HOURS).
  void start();
  void stop();

 private:
  // Each network source sets `skipped` to why it found nothing, if it did not ask or failed.
  std::vector<DiscoveredModel> openrouter_models(std::string& skipped) const;
  std::vector<DiscoveredModel> groq_models(std::string& skipped) const;
  std::vector<DiscoveredModel> ollama_models() const;
  std::vector<DiscoveredModel> huggingface_models() const;
  void loop();

  // Constant after construction.
  KelvaneRouter* const router_;
  const DiscoverySettings settings_;
  const Clock& clock_;

  mutable Mutex mutex_;
  double last_run_ GUARDED_BY(mutex_) = 0.0;
  std::vector<DiscoveredModel> found_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  std::condition_variable_any wake_;
  // Serialises start and stop, so the thread is joined once.
  Mutex lifecycle_mutex_;
  std::thread thread_ GUARDED_BY(lifecycle_mutex_);
};

}  // namespace kelvane::models
