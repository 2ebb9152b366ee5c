// KelvaneRouter: the selector every language-model call passes through.
//
// It keeps a live ModelScore for every model of every registered provider,
// ranks the models for the task at hand, calls the best one and, on failure,
// falls back down the ranking until one answers. Every outcome feeds back
// into the scores, so the ranking adapts as the program runs.
//
// Thread-safety: every member function may be called from several threads
// at once. One mutex guards the providers and the scores; it is held for
// ranking, bookkeeping and the bulk quota changes, never across a provider
// call, so several routes run their provider calls in parallel.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "common/mutex.h"
#include "models/model_records.h"
#include "models/providers/base_provider.h"

namespace kelvane::models {

// Rank of each tier; a tier missing from the table ranks 0.
int tier_rank(ModelTier tier);

// Which providers and tags a task favours, the lowest tier it admits and two
// small weights.
struct TaskAffinity {
  std::vector<std::string> preferred_providers;
  std::vector<std::string> preferred_tags;
  ModelTier min_tier = ModelTier::FAST;
  double latency_weight = 0.2;
  double quality_weight = 0.45;
};

// The affinity row of `task` (VISION uses GENERAL's).
const TaskAffinity& task_affinity(TaskType task);

// Score of one model for one task: the composite score plus the provider,
// tag, tier and speed bonuses, capped at 1.0 (0.0 when the composite is 0.0).
double adjusted_score(const ModelScore& score, const ModelSpec& spec, TaskType task);

// "TaskType.CODE": the qualified member name used in error texts.
std::string qualified_name(TaskType task);

// Draws a number uniformly from [low, high].
using UniformRandom = std::function<double(double low, double high)>;

// A process-wide Mersenne Twister seeded from the system; thread-safe.
UniformRandom default_uniform_random();

struct RouterOptions {
  // Wall-clock time for quota reset moments and the monotonic clock for
  // latencies and time limits.
  const Clock* clock = &SystemClock::instance();
  // Source of the initial-quality offset in [-0.03, +0.03].
  UniformRandom random = default_uniform_random();
};

// Told (outside the router's lock) when a provider asked to be left alone
// until `until` (UNIX seconds); the quota guardian keeps the moment for
// every process.
using RateLimitListener = std::function<void(const std::string& provider_name, double until)>;

struct RouteOptions {
  TaskType task_type = TaskType::GENERAL;
  int max_tokens = 2048;
  double temperature = 0.7;
  bool require_vision = false;
  // Time limit of each candidate's call, in seconds.
  double timeout = 45.0;
  // Raised by another thread to abandon the route (the running call included).
  const std::atomic<bool>* cancel = nullptr;
};

// One row of the leaderboard.
struct LeaderboardRow {
  int rank = 0;
  std::string model;   // "{provider}/{model_id}"
  double score = 0.0;  // composite (not task-adjusted), 4 decimals
  long long latency_ms = 0;
  double success_rate = 0.0;  // 3 decimals
  std::string quota_left;     // "100%"
  std::string tier;           // tier text, "?" when the provider no longer knows the model
  std::string status;         // status text

  Json to_json() const;
};

struct RouterStatus {
  int providers = 0;
  int models_total = 0;
  int models_online = 0;
  int models_quota = 0;
  int models_offline = 0;  // total - online - quota (SLOW counted here)

  Json to_json() const;
};

// One ranked candidate, copied out of the router.
struct RankedModel {
  std::string key;        // "{provider}::{model_id}"
  ModelScore score;       // the live score at ranking time
  double adjusted = 0.0;  // the task-adjusted score it was ranked by
  ModelSpec spec;         // the adapter's description of the model
};

// The error raised when nothing can be ranked.
inline constexpr const char* kNoModelsMessage = "No models available. Run `kelvane add-key` to add a provider.";

class KelvaneRouter {
 public:
  explicit KelvaneRouter(RouterOptions options = {});
  KelvaneRouter(const KelvaneRouter&) = delete;
  KelvaneRouter& operator=(const KelvaneRouter&) = delete;

  // Records the adapter under its name (replacing an earlier one) and creates
  // a score, with the tier's initial quality, for each of its models whose
  // key is new. Existing scores stay as they are.
  void register_provider(std::shared_ptr<providers::BaseProvider> provider);

  // Attaches discovered models to a registered provider; returns how many
  // the adapter added (0 for an unknown provider).
  std::size_t register_models(const std::string& provider_name, const std::vector<ModelSpec>& models);

  // The adapter registered under the name, or null.
  std::shared_ptr<providers::BaseProvider> get_provider(const std::string& provider_name) const;

  // Every score of the provider turns QUOTA until `reset_at` (UNIX seconds).
  void mark_provider_quota(const std::string& provider_name, double reset_at = 0.0) EXCLUDES(mutex_);
  // Clears the day's counters and the reset moment of the provider's scores
  // (of all providers when the name is absent or empty); QUOTA turns ONLINE.
  void reset_provider_quotas(const std::optional<std::string>& provider_name = std::nullopt) EXCLUDES(mutex_);
  void reset_daily_quotas();

  // Set once, before the first route.
  void set_rate_limit_listener(RateLimitListener listener);

  // Ranks the models for the task and tries them in order until one answers.
  // A provider whose host timed out or refused the connection is not tried
  // again in the same route; one that answered 429 is marked QUOTA until its
  // Retry-After (60 s without one), the listener is told, and it is not
  // tried again either.
  // Throws Error(kNoModelsMessage) when no model can be ranked, Error "All
  // models failed for task 'TaskType.X'. Last error: ..." when every
  // candidate failed (then one line "- {provider}: {its last error}" per
  // provider tried, in the order first tried), Error "Model call cancelled" when the caller's
  // flag was raised, and Cancelled when the thread's cancel check
  // (cancellation.h) stopped the route.
  KelvaneResponse route(const std::vector<Message>& messages, const RouteOptions& options = {});

  // The candidates for a task in the order route tries them. A QUOTA score
  // whose reset moment has passed turns ONLINE on the way.
  std::vector<RankedModel> rank(TaskType task, bool require_vision = false) EXCLUDES(mutex_);

  std::vector<LeaderboardRow> leaderboard(TaskType task = TaskType::GENERAL);
  RouterStatus status() const;

  // A copy of the score under "{provider}::{model_id}", or nothing.
  std::optional<ModelScore> score(const std::string& key) const;
  // Copies of every score, in first-registration order.
  std::vector<ModelScore> scores() const;

 private:
  struct Entry {
    std::string key;
    ModelScore score;
    std::size_t provider_slot = 0;  // index into providers_
    std::optional<ModelSpec> spec;  // the current adapter's spec; refreshed by every register
  };
  struct Candidate {
    std::size_t entry = 0;  // index into entries_
    double adjusted = 0.0;
  };
  // Ranks into entry indices; copies nothing.
  std::vector<Candidate> rank_locked(TaskType task, bool require_vision) REQUIRES(mutex_);
  RankedModel ranked_model_locked(const Candidate& candidate) const REQUIRES(mutex_);
  void register_locked(const std::shared_ptr<providers::BaseProvider>& provider) REQUIRES(mutex_);

  // Constant after construction.
  const Clock* clock_;
  UniformRandom random_;
  RateLimitListener rate_limited_;  // set before the first route

  mutable Mutex mutex_;
  // A provider keeps its slot when it is replaced.
  std::vector<std::pair<std::string, std::shared_ptr<providers::BaseProvider>>> providers_ GUARDED_BY(mutex_);
  std::vector<Entry> entries_ GUARDED_BY(mutex_);  // first-registration order
  std::unordered_map<std::string, std::size_t> entry_index_ GUARDED_BY(mutex_);
};

}  // namespace kelvane::models
