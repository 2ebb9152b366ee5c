/*
 * Ranks the registered (provider, model) pairs for a task and sends a chat request down that
 * ranking until one model answers. Registration fills providers_ and the entries, which keep each
 * model's live score; ranking filters those entries and adds task bonuses to their composite
 * score. Each attempt made by route feeds its latency, tokens or failure back into the score, so
 * it shifts later rankings. One mutex guards this state: the methods ending in _locked expect the
 * caller to hold it, while completion calls and the rate-limit listener run without it. A provider
 * must be registered before register_models can add to it.
 */
#include "models/model_router.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>

#include "common/cancellation.h"
#include "common/errors.h"
#include "common/http_client.h"
#include "common/logging.h"
#include "models/providers/provider_table.h"

namespace kelvane::models {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::channel("kelvane.router");
  return logger;
}

// Scales, rounds halves away from zero and scales back: 0.87654 with 4 decimals becomes 8765.4,
// then 8765, then 0.8765.
double round_to(double value, int decimals) {
  const double factor = std::pow(10.0, decimals);
  return std::round(value * factor) / factor;
}

// Starting quality before the jitter added at registration. The steps between tiers are at least
// 0.12, so a jitter of up to 0.03 either way cannot make a lower tier start above a higher one:
// PRO spans 0.77 to 0.83, BASE 0.65 to 0.71.
double initial_quality(ModelTier tier) {
  switch (tier) {
    case ModelTier::ULTRA:
      return 0.92;
    case ModelTier::PRO:
      return 0.80;
    case ModelTier::BASE:
      return 0.68;
    case ModelTier::FAST:
      return 0.55;
  }
  return 0.65;
}

// Builds the key of entry_index_, for example "groq::m1". Callers of score() must pass the same
// form, so changing the separator changes what they have to send.
std::string score_key(const std::string& provider, const std::string& model_id) { return provider + "::" + model_id; }

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Lowercases a copy first, so "Rate limit reached" and "QUOTA exceeded" both match. It is a plain
// substring test on the error text.
bool mentions_quota(const std::string& message) {
  std::string lowered = message;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.find("quota") != std::string::npos || lowered.find("rate") != std::string::npos;
}

}  // namespace

// Higher means stronger. The enum itself is declared strongest first, so its raw values cannot
// replace these ranks, which serve both as the ranking floor and as a factor in the tier bonus.
int tier_rank(ModelTier tier) {
  switch (tier) {
    case ModelTier::ULTRA:
      return 4;
    case ModelTier::PRO:
      return 3;
    case ModelTier::BASE:
      return 2;
    case ModelTier::FAST:
      return 1;
  }
  return 0;
}

// The providers of the provider table that favour `task`, table order
// (only membership counts).
std::vector<std::string> providers_for(TaskType task) {
  std::vector<std::string> names;
  for (const auto& entry : providers::provider_table()) {
    if (std::find(entry.preferred_for.begin(), entry.preferred_for.end(), task) != entry.preferred_for.end()) {
      names.push_back(entry.name);
    }
  }
  return names;
}

// The profiles are built once, on the first call, from the provider table as it stands then, and
// the returned reference stays valid until the program exits. GENERAL and VISION share a profile
// with no preferred providers or tags and the lowest tier floor; vision support is enforced
// through require_vision instead.
const TaskAffinity& task_affinity(TaskType task) {
  static const TaskAffinity kCode{providers_for(TaskType::CODE), {"coding", "instruct"}, ModelTier::PRO, 0.15, 0.55};
  static const TaskAffinity kMath{providers_for(TaskType::MATH), {"math", "reasoning", "r1"}, ModelTier::PRO, 0.1, 0.6};
  static const TaskAffinity kResearch{
      providers_for(TaskType::RESEARCH), {"large-context", "instruct"}, ModelTier::PRO, 0.1, 0.55};
  static const TaskAffinity kCreative{
      providers_for(TaskType::CREATIVE), {"instruct", "creative"}, ModelTier::BASE, 0.2, 0.45};
  static const TaskAffinity kFast{providers_for(TaskType::FAST), {"fast", "instruct"}, ModelTier::FAST, 0.55, 0.2};
  static const TaskAffinity kReasoning{
      providers_for(TaskType::REASONING), {"reasoning", "r1", "think"}, ModelTier::PRO, 0.05, 0.65};
  static const TaskAffinity kGeneral{{}, {}, ModelTier::FAST, 0.2, 0.45};
  switch (task) {
    case TaskType::CODE:
      return kCode;
    case TaskType::MATH:
      return kMath;
    case TaskType::RESEARCH:
      return kResearch;
    case TaskType::CREATIVE:
      return kCreative;
    case TaskType::FAST:
      return kFast;
    case TaskType::REASONING:
      return kReasoning;
    case TaskType::GENERAL:
    case TaskType::VISION:
      break;
  }
  return kGeneral;
}

// Adds small task bonuses to the composite score and caps the sum at 1.0. Example: composite 0.70,
// a preferred provider (+0.08), a matching tag (+0.05), tier PRO with quality_weight 0.6 (3 *
// 0.015 * 0.6 = 0.027) and 1500 ms latency with latency_weight 0.1 (0.333 * 0.1 * 0.1 = 0.0033)
// give about 0.860.
double adjusted_score(const ModelScore& score, const ModelSpec& spec, TaskType task) {
  const double base = score.composite_score();
  // A zero composite marks a model that is out of quota or offline; returning here keeps the
  // bonuses from lifting it above zero.
  if (base == 0.0) return 0.0;
  const TaskAffinity& affinity = task_affinity(task);
  double bonus = 0.0;
  if (contains(affinity.preferred_providers, score.provider)) bonus += 0.08;
  for (const auto& tag : affinity.preferred_tags) {
    if (contains(spec.tags, tag)) {
      bonus += 0.05;
      // One matching tag earns the whole bonus; further matches add nothing.
      break;
    }
  }
  bonus += tier_rank(spec.tier) * 0.015 * affinity.quality_weight;
  // Full speed credit is reached at 500 ms, and 1000 ms gives 0.5. The lower bound of 50 keeps a
  // latency of zero from dividing by zero.
  const double speed = std::min(1.0, 500.0 / std::max(score.latency_ms, 50.0));
  bonus += speed * affinity.latency_weight * 0.1;
  return std::min(1.0, base + bonus);
}

// Turns the enum's text into the form used in route's error message: "code" becomes
// "TaskType.CODE".
std::string qualified_name(TaskType task) {
  std::string member(to_string(task));
  std::transform(member.begin(), member.end(), member.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return "TaskType." + member;
}

// Every function returned here shares one engine, seeded once on first use; the static mutex
// serialises draws, since the engine changes state with each number.
UniformRandom default_uniform_random() {
  return [](double low, double high) {
    static Mutex mutex;
    static std::mt19937_64 engine GUARDED_BY(mutex){std::random_device{}()};
    MutexLock lock(mutex);
    return std::uniform_real_distribution<double>(low, high)(engine);
  };
}

Json LeaderboardRow::to_json() const {
  Json out = Json::object();
  out["rank"] = rank;
  out["model"] = model;
  out["score"] = score;
  out["latency_ms"] = latency_ms;
  out["success_rate"] = success_rate;
  out["quota_left"] = quota_left;
  out["tier"] = tier;
  out["status"] = status;
  return out;
}

Json RouterStatus::to_json() const {
  Json out = Json::object();
  out["providers"] = providers;
  out["models_total"] = models_total;
  out["models_online"] = models_online;
  out["models_quota"] = models_quota;
  out["models_offline"] = models_offline;
  return out;
}

// A null clock or an empty random function falls back to the default. The clock is held by plain
// pointer, so one passed in must outlive the router.
KelvaneRouter::KelvaneRouter(RouterOptions options) : clock_(options.clock), random_(std::move(options.random)) {
  if (clock_ == nullptr) clock_ = &SystemClock::instance();
  if (!random_) random_ = default_uniform_random();
}

// Adds a provider or replaces the one of the same name, then creates entries for models not yet
// known. Needs mutex_ held. Running it again for the same provider is harmless to existing
// entries: they keep their scores and limits, and only their specs are refreshed.
void KelvaneRouter::register_locked(const std::shared_ptr<providers::BaseProvider>& provider) {
  const std::string& name = provider->name();
  auto it = std::find_if(providers_.begin(), providers_.end(), [&](const auto& p) { return p.first == name; });
  // For a new name this equals the current size, which is the index emplace_back is about to fill.
  std::size_t slot = static_cast<std::size_t>(it - providers_.begin());
  if (it == providers_.end()) {
    providers_.emplace_back(name, provider);
  } else {
    // Replacing in place keeps the provider_slot stored in existing entries pointing at the right
    // provider.
    it->second = provider;
  }
  // Specs of known models come from the adapter now registered: a model the
  // new adapter does not know is skipped by ranking.
  for (auto& entry : entries_) {
    if (entry.score.provider == name) entry.spec = provider->get_model(entry.score.model_id);
  }
  const auto models = provider->list_models();
  for (const auto& spec : models) {
    std::string key = score_key(name, spec.id);
    // A known model keeps its live score, usage counts and status when its provider is registered
    // again.
    if (entry_index_.count(key) != 0) continue;
    ModelScore score;
    score.model_id = spec.id;
    score.provider = name;
    score.quality_score = round_to(initial_quality(spec.tier) + random_(-0.03, 0.03), 4);
    score.tokens_limit_daily = provider->daily_token_limit();
    score.requests_limit_daily = provider->daily_request_limit();
    // The size before push_back is the new entry's index. The key is copied into the index here
    // because the next line moves it away.
    entry_index_.emplace(key, entries_.size());
    entries_.push_back({std::move(key), std::move(score), slot, spec});
  }
  log()->info("Registered provider '{}' with {} models", name, models.size());
}

void KelvaneRouter::register_provider(std::shared_ptr<providers::BaseProvider> provider) {
  if (!provider) throw InvalidArgument("Cannot register a null provider");
  MutexLock lock(mutex_);
  register_locked(provider);
}

// Returns how many models the provider accepted, or 0 when the name is not registered. The lock is
// held across both steps, so no other registration can replace the provider between add_models and
// the creation of the entries.
std::size_t KelvaneRouter::register_models(const std::string& provider_name, const std::vector<ModelSpec>& models) {
  MutexLock lock(mutex_);
  auto it = std::find_if(providers_.begin(), providers_.end(), [&](const auto& p) { return p.first == provider_name; });
  if (it == providers_.end()) return 0;
  const std::shared_ptr<providers::BaseProvider> provider = it->second;
  const std::size_t added = provider->add_models(models);
  if (added == 0) return 0;
  // Registers the same provider again so that the added models get entries and scores.
  register_locked(provider);
  return added;
}

// Gives null for an unknown name. The shared pointer keeps the provider alive for the caller even
// if another one is registered under that name later.
std::shared_ptr<providers::BaseProvider> KelvaneRouter::get_provider(const std::string& provider_name) const {
  MutexLock lock(mutex_);
  for (const auto& [name, provider] : providers_) {
    if (name == provider_name) return provider;
  }
  return nullptr;
}

// Sets every model of the provider to QUOTA, whatever its state was. Nothing wakes them at
// reset_at; the first ranking at or after that time puts them back ONLINE. It takes mutex_ itself,
// so route calls it only after releasing the lock.
void KelvaneRouter::mark_provider_quota(const std::string& provider_name, double reset_at) {
  MutexLock lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.score.provider != provider_name) continue;
    entry.score.status = ProviderStatus::QUOTA;
    entry.score.quota_reset_at = reset_at;
  }
}

// No name, or an empty one, means all providers. Usage counts and the reset time are cleared, but
// smoothed latency and success rate stay, and a status other than QUOTA is left as it is.
void KelvaneRouter::reset_provider_quotas(const std::optional<std::string>& provider_name) {
  const bool all = !provider_name || provider_name->empty();
  {
    MutexLock lock(mutex_);
    for (auto& entry : entries_) {
      if (!all && entry.score.provider != *provider_name) continue;
      entry.score.tokens_used_today = 0;
      entry.score.requests_used_today = 0;
      entry.score.quota_reset_at = 0.0;
      if (entry.score.status == ProviderStatus::QUOTA) entry.score.status = ProviderStatus::ONLINE;
    }
  }
  if (all) {
    log()->info("Daily quotas reset for all providers");
  } else {
    log()->info("Quota state reset for provider '{}'", *provider_name);
  }
}

void KelvaneRouter::reset_daily_quotas() { reset_provider_quotas(std::nullopt); }

// Filters the entries and sorts the rest by adjusted score, best first. Needs mutex_ held, and is
// not const because it also brings models back from QUOTA.
std::vector<KelvaneRouter::Candidate> KelvaneRouter::rank_locked(TaskType task, bool require_vision) {
  // A hard limit, not a preference: CODE asks for PRO (3), so BASE (2) and FAST (1) models are
  // never candidates for it.
  const int floor = tier_rank(task_affinity(task).min_tier);
  const double now = clock_->now();
  // Availability is asked once per provider and pass, not once per model.
  std::vector<char> usable(providers_.size());
  for (std::size_t i = 0; i < providers_.size(); ++i) usable[i] = providers_[i].second->is_available();
  std::vector<Candidate> candidates;
  candidates.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& entry = entries_[i];
    ModelScore& score = entry.score;
    if (score.status == ProviderStatus::OFFLINE) continue;
    if (score.status == ProviderStatus::QUOTA) {
      if (now < score.quota_reset_at) continue;
      // Must come before scoring, since the composite score is 0.0 while the status is QUOTA. A
      // reset time of 0.0 has always passed, so such a model returns at the next ranking.
      score.status = ProviderStatus::ONLINE;
    }
    if (!usable[entry.provider_slot]) continue;
    if (!entry.spec) continue;
    if (require_vision && !entry.spec->supports_vision) continue;
    if (tier_rank(entry.spec->tier) < floor) continue;
    candidates.push_back({i, adjusted_score(score, *entry.spec, task)});
  }
  // A stable sort leaves models with equal scores in registration order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.adjusted > b.adjusted; });
  return candidates;
}

// Dereferences the spec unchecked, so it needs a candidate from rank_locked and the same lock
// still held; a registration in between could empty the spec.
RankedModel KelvaneRouter::ranked_model_locked(const Candidate& candidate) const {
  const Entry& entry = entries_[candidate.entry];
  return {entry.key, entry.score, candidate.adjusted, *entry.spec};
}

std::vector<RankedModel> KelvaneRouter::rank(TaskType task, bool require_vision) {
  MutexLock lock(mutex_);
  std::vector<RankedModel> out;
  for (const auto& candidate : rank_locked(task, require_vision)) out.push_back(ranked_model_locked(candidate));
  return out;
}

// Tries the candidates in the order ranked at the start; score changes during the route do not
// reorder them. The first answer is returned. If none comes, it throws TransientError when every
// failure was temporary, otherwise Error.
KelvaneResponse KelvaneRouter::route(const std::vector<Message>& messages, const RouteOptions& options) {
  std::vector<Candidate> candidates;
  {
    MutexLock lock(mutex_);
    candidates = rank_locked(options.task_type, options.require_vision);
  }
  if (candidates.empty()) throw Error(kNoModelsMessage);

  // Seconds to whole milliseconds, with negative values raised to 0: 1.5 becomes 1500 ms. Each
  // attempt gets this limit in full, so a route over several models can take longer than
  // options.timeout.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double>(std::max(0.0, options.timeout)));
  std::string last_error;
  bool all_transient = true;  // every model timed out, was rate-limited or unreachable
  // Each provider's own last error, in the order first tried, and the
  // providers not to be tried again in this route: their host timed out or
  // refused, or they asked to be left alone.
  std::vector<std::pair<std::string, std::string>> provider_errors;
  std::unordered_set<std::string> passed_over;
  auto note_error = [&](const std::string& provider, const std::string& message) {
    last_error = message;
    for (auto& [name, error] : provider_errors) {
      if (name == provider) {
        error = message;
        return;
      }
    }
    provider_errors.emplace_back(provider, message);
  };
  for (const Candidate& candidate : candidates) {
    // Entries are never removed, so the index stays valid; what the call
    // needs is copied out so no lock is held across it.
    std::shared_ptr<providers::BaseProvider> provider;
    std::optional<ModelSpec> spec;
    std::string provider_name;
    std::string model_id;
    double composite = 0.0;
    {
      MutexLock lock(mutex_);
      const Entry& entry = entries_[candidate.entry];
      provider = providers_[entry.provider_slot].second;
      spec = entry.spec;
      provider_name = entry.score.provider;
      model_id = entry.score.model_id;
      composite = entry.score.composite_score();
    }
    // The spec is tested again because the provider may have been replaced since the ranking,
    // leaving this model unknown to it.
    if (!spec || passed_over.contains(provider_name)) continue;
    cancellation::throw_if_requested();
    log()->debug("Trying {}/{} (score={:.3f})", provider_name, model_id, composite);

    const auto started = clock_->monotonic();
    // Carries the reset time out of the catch block, whose lock must be released before
    // mark_provider_quota takes it again.
    std::optional<double> rate_limited_until;
    try {
      providers::CallControl control;
      control.cancel = options.cancel;
      control.time_limit = limit;
      // The smaller cap wins: a request for 8000 tokens to a model limited to 4096 asks for 4096.
      KelvaneResponse response = provider->complete(
          *spec, messages, std::min(options.max_tokens, spec->max_output_tokens), options.temperature, control);
      const double latency = std::chrono::duration<double, std::milli>(clock_->monotonic() - started).count();
      {
        MutexLock lock(mutex_);
        ModelScore& score = entries_[candidate.entry].score;
        score.record_success(latency, response.total_tokens(), *clock_);
        // Read after record_success, so the reported score already includes this call.
        response.score_used = score.composite_score();
      }
      log()->info("\u2713 {}/{} [{:.0f}ms \u00b7 {} tok]", provider_name, model_id, latency, response.total_tokens());
      return response;
    } catch (const Cancelled&) {
      throw;  // the mission was cancelled: no other model is tried
    } catch (const std::exception& e) {
      // Tested before anything is recorded, so a call stopped by the caller does not count against
      // the model.
      if (options.cancel != nullptr && options.cancel->load()) throw Error("Model call cancelled");
      // Elapsed time decides, not the exception type: any failure at or past the limit counts as a
      // timeout, and all_transient stays as it was.
      const bool timed_out = clock_->monotonic() - started >= limit;
      const auto* transport = dynamic_cast<const HttpTransportError*>(&e);
      using Kind = HttpTransportError::Kind;
      MutexLock lock(mutex_);
      ModelScore& score = entries_[candidate.entry].score;
      if (timed_out) {
        score.record_failure("timeout");
        score.status = ProviderStatus::SLOW;
        note_error(provider_name, provider_name + "/" + model_id + " timed out");
        passed_over.insert(provider_name);
        log()->warn("\u2717 Timeout on {}/{}", provider_name, model_id);
      } else {
        const std::string message = e.what();
        // A single failure that is not a TransientError makes the whole route's final error
        // permanent.
        if (dynamic_cast<const TransientError*>(&e) == nullptr) all_transient = false;
        score.record_failure(message);
        if (mentions_quota(message)) score.status = ProviderStatus::QUOTA;
        note_error(provider_name, message);
        if (const auto* limited = dynamic_cast<const providers::RateLimited*>(&e)) {
          rate_limited_until = limited->until(clock_->now());
          passed_over.insert(provider_name);
        } else if (transport != nullptr &&
                   (transport->kind() == Kind::kRefused || transport->kind() == Kind::kUnresolvable ||
                    transport->kind() == Kind::kTimedOut)) {
          passed_over.insert(provider_name);
        }
        log()->warn("\u2717 Error on {}/{}: {}", provider_name, model_id, message);
      }
    }
    if (rate_limited_until) {
      mark_provider_quota(provider_name, *rate_limited_until);
      // Called with no lock held, so the listener may call back into the router.
      if (rate_limited_) rate_limited_(provider_name, *rate_limited_until);
    }
  }
  std::string message =
      "All models failed for task '" + qualified_name(options.task_type) + "'. Last error: " + last_error;
  for (const auto& [name, error] : provider_errors) message += "\n- " + name + ": " + error;
  // last_error is empty when every candidate was skipped without a call; all_transient is then
  // still true, but nothing temporary was seen, so a plain Error is thrown.
  if (all_transient && !last_error.empty()) throw TransientError(message);
  throw Error(message);
}

// Neither this assignment nor the read in route takes mutex_, so set the listener before other
// threads start routing.
void KelvaneRouter::set_rate_limit_listener(RateLimitListener listener) { rate_limited_ = std::move(listener); }

// Rows follow the task-adjusted order but show the composite score, so the score column need not
// fall steadily. Models that ranking filters out, such as those below the task's tier floor, have
// no row.
std::vector<LeaderboardRow> KelvaneRouter::leaderboard(TaskType task) {
  std::vector<RankedModel> ranked = rank(task);
  std::vector<LeaderboardRow> rows;
  rows.reserve(ranked.size());
  int rank_number = 0;
  for (const auto& candidate : ranked) {
    LeaderboardRow row;
    row.rank = ++rank_number;
    row.model = candidate.score.provider + "/" + candidate.score.model_id;
    row.score = round_to(candidate.score.composite_score(), 4);
    row.latency_ms = std::llround(candidate.score.latency_ms);
    row.success_rate = round_to(candidate.score.success_rate, 3);
    // A fraction of 0.256 is shown as "26%".
    row.quota_left = std::to_string(std::llround(candidate.score.quota_fraction() * 100.0)) + "%";
    row.tier = std::string(to_string(candidate.spec.tier));
    row.status = std::string(to_string(candidate.score.status));
    rows.push_back(std::move(row));
  }
  return rows;
}

RouterStatus KelvaneRouter::status() const {
  MutexLock lock(mutex_);
  RouterStatus out;
  out.providers = static_cast<int>(providers_.size());
  out.models_total = static_cast<int>(entries_.size());
  for (const auto& entry : entries_) {
    if (entry.score.status == ProviderStatus::ONLINE) ++out.models_online;
    if (entry.score.status == ProviderStatus::QUOTA) ++out.models_quota;
  }
  // The remainder, so SLOW models are counted here too: 10 models with 7 online and 1 out of quota
  // give 2.
  out.models_offline = out.models_total - out.models_online - out.models_quota;
  return out;
}

// Returns a copy taken under the lock, which later calls do not update; an unknown key gives
// nullopt.
std::optional<ModelScore> KelvaneRouter::score(const std::string& key) const {
  MutexLock lock(mutex_);
  const auto it = entry_index_.find(key);
  if (it == entry_index_.end()) return std::nullopt;
  return entries_[it->second].score;
}

// Copies in registration order, all taken under one lock and so from the same moment.
std::vector<ModelScore> KelvaneRouter::scores() const {
  MutexLock lock(mutex_);
  std::vector<ModelScore> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.score);
  return out;
}

}  // namespace kelvane::models
