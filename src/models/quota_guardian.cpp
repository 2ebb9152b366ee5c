/*
 * Counts the tokens and requests spent per provider and tells the router when to leave one out.
 * record_usage adds to the count, and crossing the rotation threshold marks the provider until its
 * next reset; a background thread repeats run_pass to begin new periods. With a quota file the
 * counts are shared between processes and the in-memory records mirror it; if a usage update
 * fails, counting goes on locally. mutex_ guards the records and the running flag and is released
 * before file and router calls, while lifecycle_mutex_ orders start and stop.
 */
#include "models/quota_guardian.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "common/logging.h"
#include "models/model_router.h"
#include "models/providers/provider_table.h"

namespace kelvane::models {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::channel("kelvane.quota");
  return logger;
}

}  // namespace

std::vector<FreeTierLimit> free_tier_limits() {
  std::vector<FreeTierLimit> limits;
  for (const auto& entry : providers::provider_table()) {
    if (!entry.free_tier) continue;
    const providers::FreeTier& tier = *entry.free_tier;
    limits.push_back(FreeTierLimit{entry.name, tier.tokens_per_day, tier.tokens_per_month, tier.requests_per_day,
                                   tier.requests_per_month, tier.resets});
  }
  // This provider has no row in the provider table, so its limit of 1000 requests a day is added
  // by hand.
  limits.push_back(FreeTierLimit{"huggingface", 0, 0, 1000, 0, "daily_utc_midnight"});
  return limits;
}

namespace {

const FreeTierLimit* find_limit(std::string_view provider) {
  for (const auto& limit : FREE_TIER_LIMITS) {
    if (limit.provider == provider) return &limit;
  }
  return nullptr;
}

// 1234567 -> "1,234,567".
std::string with_thousands(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the number of digits left is a multiple of three: in 1234567, six are
    // left at i = 1 and three at i = 4.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

bool due(const ProviderQuota& quota, double now) { return quota.reset_policy != "never" && now >= quota.next_reset; }

// The stored record as of `now`: one whose reset moment has passed starts
// afresh with the next moment after now.
StoredQuota current(const StoredQuota& stored, const ProviderQuota& quota, double now) {
  ProviderQuota probe = quota;
  probe.next_reset = stored.next_reset;
  if (!due(probe, now)) return stored;
  // The counters and the exhausted flag start over, but a wait the provider asked for can outlast
  // the period and is carried along.
  StoredQuota fresh;
  fresh.next_reset = next_reset_after(quota.reset_policy, now);
  fresh.last_checked = stored.last_checked;
  fresh.rate_limited_until = stored.rate_limited_until;
  return fresh;
}

void take_over(ProviderQuota& quota, const StoredQuota& stored) {
  quota.tokens_used = stored.tokens_used;
  quota.requests_used = stored.requests_used;
  quota.next_reset = stored.next_reset;
  quota.exhausted = stored.exhausted;
  // A stored time of 0 holds no check, so it must not overwrite the one set at registration.
  if (stored.last_checked > 0.0) quota.last_checked = stored.last_checked;
}

}  // namespace

double next_reset_after(std::string_view policy, double now) {
  // The result is strictly later than now: 100000 gives 86400 + 86400 = 172800, and exactly 86400
  // gives 172800 too.
  if (policy == "daily_utc_midnight") return std::floor(now / 86400.0) * 86400.0 + 86400.0;
  if (policy == "monthly") {
    const std::time_t t = static_cast<std::time_t>(std::floor(now));
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::tm next{};
    next.tm_year = tm.tm_mon == 11 ? tm.tm_year + 1 : tm.tm_year;
    next.tm_mon = (tm.tm_mon + 1) % 12;
    next.tm_mday = 1;
    // timegm reads the fields as UTC, matching gmtime_r above; mktime would shift the reset by the
    // local offset.
    return static_cast<double>(timegm(&next));
  }
  return now + 86400.0;
}

long long ProviderQuota::tokens_remaining() const {
  return tokens_limit == 0 ? kUnlimited : std::max(0LL, tokens_limit - tokens_used);
}

long long ProviderQuota::requests_remaining() const {
  return requests_limit == 0 ? kUnlimited : std::max(0LL, requests_limit - requests_used);
}

// Measured on tokens alone. Without a token limit it is 0, which also avoids a division by zero,
// and overuse is capped: 600000 of 500000 gives 1.0.
double ProviderQuota::utilisation() const {
  if (tokens_limit == 0) return 0.0;
  return std::min(1.0, static_cast<double>(tokens_used) / static_cast<double>(tokens_limit));
}

QuotaGuardian::QuotaGuardian(KelvaneRouter* router, const Clock& clock, std::optional<std::filesystem::path> quota_file)
    : router_(router),
      clock_(clock),
      store_(quota_file ? std::optional<QuotaStore>(std::in_place, std::move(*quota_file)) : std::nullopt) {}

// Brings the records in line with the quota file and returns the providers to leave out, each with
// the time until which. An empty `only` covers every registered provider. The file is read before
// mutex_ is taken, so other callers do not wait for the disk.
std::vector<std::pair<std::string, double>> QuotaGuardian::load_stored(const std::string& only) const {
  std::vector<std::pair<std::string, double>> exhausted;
  if (!store_) return exhausted;
  const auto stored = store_->load();
  const double now = clock_.now();
  MutexLock lock(mutex_);
  for (auto& quota : quotas_) {
    if (!only.empty() && quota.provider != only) continue;
    const auto it = stored.find(quota.provider);
    if (it == stored.end()) continue;
    take_over(quota, current(it->second, quota, now));
    // The later of the two reasons wins: at 100000, an exhausted quota resetting at 172800 and a
    // wait until 100060 give 172800. With neither, the result is 0 and the provider is not listed.
    const double until = std::max(quota.exhausted ? quota.next_reset : 0.0,
                                  it->second.rate_limited_until > now ? it->second.rate_limited_until : 0.0);
    if (until > 0.0) exhausted.emplace_back(quota.provider, until);
  }
  return exhausted;
}

// The thread works on this object, so it must be joined before the members are destroyed.
QuotaGuardian::~QuotaGuardian() { stop(); }

void QuotaGuardian::register_provider(const std::string& provider_name) {
  const double now = clock_.now();
  ProviderQuota quota;
  quota.provider = provider_name;
  if (const FreeTierLimit* limit = find_limit(provider_name)) {
    // A daily figure wins over a monthly one; a tier with 0 a day and 1000000 a month gets
    // 1000000.
    quota.tokens_limit = limit->tokens_per_day != 0 ? limit->tokens_per_day : limit->tokens_per_month;
    quota.requests_limit = limit->requests_per_day != 0 ? limit->requests_per_day : limit->requests_per_month;
    quota.reset_policy = std::string(limit->resets);
  }
  quota.next_reset = next_reset_after(quota.reset_policy, now);
  quota.last_checked = now;
  {
    MutexLock lock(mutex_);
    auto it = std::find_if(quotas_.begin(), quotas_.end(), [&](const auto& q) { return q.provider == provider_name; });
    // Registering again replaces the record, counters included; load_stored below then takes over
    // what the file holds.
    if (it == quotas_.end()) {
      quotas_.push_back(std::move(quota));
    } else {
      *it = std::move(quota);
    }
  }
  // Another process may have used the provider up already.
  if (router_ != nullptr) {
    for (const auto& [provider, until] : load_stored(provider_name)) router_->mark_provider_quota(provider, until);
  } else {
    load_stored(provider_name);
  }
}

void QuotaGuardian::mark_provider_quota(const std::string& provider, double until) {
  if (store_) {
    std::optional<ProviderQuota> known = quota(provider);
    if (!known) {
      known.emplace();
      known->provider = provider;
      known->next_reset = next_reset_after(known->reset_policy, clock_.now());
    }
    try {
      store_->update(provider, [&](std::optional<StoredQuota> stored) {
        StoredQuota next =
            stored ? current(*stored, *known, clock_.now()) : StoredQuota{0, 0, known->next_reset, false, 0.0};
        // A shorter wait does not cut short a longer one already stored.
        next.rate_limited_until = std::max(next.rate_limited_until, until);
        return next;
      });
    } catch (const std::exception& e) {
      log()->warn("{} The wait asked by '{}' holds in this process only.", e.what(), provider);
    }
  }
  log()->warn("Provider '{}' asked to be left alone until {}", provider, iso_utc(until));
  if (router_ != nullptr) router_->mark_provider_quota(provider, until);
}

void QuotaGuardian::record_usage(const std::string& provider, long long tokens, long long requests) {
  std::optional<ProviderQuota> before;
  {
    MutexLock lock(mutex_);
    auto it = std::find_if(quotas_.begin(), quotas_.end(), [&](const auto& q) { return q.provider == provider; });
    if (it == quotas_.end()) return;
    // A copy, because mutex_ is not held during the file update. The vector may grow meanwhile, so
    // the record is looked up again afterwards.
    before = *it;
  }
  const double now = clock_.now();
  // With a quota file the sum is taken there, under its lock, so usage
  // of every process adds up; the record then mirrors the file.
  std::optional<StoredQuota> shared;
  bool crossed = false;
  if (store_) {
    try {
      shared = store_->update(provider, [&](std::optional<StoredQuota> stored) {
        // A period that has ended is closed before adding, so this usage counts towards the new
        // one.
        StoredQuota next = stored ? current(*stored, *before, now) : StoredQuota{0, 0, before->next_reset, false, 0.0};
        next.tokens_used += tokens;
        next.requests_used += requests;
        next.last_checked = now;
        ProviderQuota probe = *before;
        take_over(probe, next);
        // The stored exhausted flag keeps later calls in the same period from reporting the
        // crossing again.
        crossed = probe.utilisation() >= ROTATION_THRESHOLD && !next.exhausted;
        if (crossed) next.exhausted = true;
        return next;
      });
    } catch (const std::exception& e) {
      log()->warn("{} Usage of '{}' is counted in this process only.", e.what(), provider);
      // Sends the code below to the local branch, which also works out crossed anew, as the
      // callback may have set it before the update failed.
      shared.reset();
    }
  }

  std::optional<double> mark_until;
  {
    MutexLock lock(mutex_);
    auto it = std::find_if(quotas_.begin(), quotas_.end(), [&](const auto& q) { return q.provider == provider; });
    if (it == quotas_.end()) return;
    ProviderQuota& quota = *it;
    if (shared) {
      take_over(quota, *shared);
      quota.last_checked = now;
    } else {
      quota.tokens_used += tokens;
      quota.requests_used += requests;
      quota.last_checked = now;
      crossed = quota.utilisation() >= ROTATION_THRESHOLD && !quota.exhausted;
      if (crossed) quota.exhausted = true;
    }
    const double utilisation = quota.utilisation();
    const double percent = utilisation * 100.0;
    if (crossed) {
      log()->warn("Provider '{}' quota at {:.0f}% - rotating to next best model", provider, percent);
      // Set only with a router, so the call after the lock needs no null check. The mark ends at
      // the reset, when the quota is renewed.
      if (router_ != nullptr) mark_until = quota.next_reset;
    } else if (utilisation >= WARNING_THRESHOLD) {
      log()->info("Provider '{}' at {:.0f}% - {} tokens remaining", provider, percent,
                  with_thousands(quota.tokens_remaining()));
    }
  }
  // The mark lands before this call returns, so the next route already
  // ranks without the exhausted provider.
  if (mark_until) router_->mark_provider_quota(provider, *mark_until);
}

// The list load_stored returns is dropped: a health query refreshes the records but leaves the
// router's marks alone.
Json QuotaGuardian::get_health() const {
  // The file may hold other processes' usage since the last look.
  load_stored();
  MutexLock lock(mutex_);
  Json out = Json::object();
  for (const auto& quota : quotas_) {
    const double utilisation = quota.utilisation();
    char label[32];
    std::snprintf(label, sizeof label, "%.1f%%", utilisation * 100.0);
    Json entry = Json::object();
    entry["utilisation"] = utilisation;
    entry["utilisation_label"] = label;
    entry["tokens_used"] = quota.tokens_used;
    entry["tokens_limit"] = quota.tokens_limit == 0 ? Json("unlimited") : Json(quota.tokens_limit);
    entry["tokens_remaining"] = quota.tokens_limit == 0 ? Json("unlimited") : Json(quota.tokens_remaining());
    entry["requests_used"] = quota.requests_used;
    // Without a request limit this is the number kUnlimited, whereas the token figures use the
    // word "unlimited".
    entry["requests_remaining"] = quota.requests_remaining();
    entry["exhausted"] = quota.exhausted;
    entry["resets"] = quota.reset_policy;
    out[quota.provider] = std::move(entry);
  }
  return out;
}

std::optional<ProviderQuota> QuotaGuardian::quota(const std::string& provider_name) const {
  MutexLock lock(mutex_);
  for (const auto& quota : quotas_) {
    if (quota.provider == provider_name) return quota;
  }
  return std::nullopt;
}

// Renews due quotas in memory first, then in the file, then in the router. Standard exceptions are
// logged here, since one leaving the thread function would end the process.
void QuotaGuardian::run_pass() {
  try {
    std::vector<std::string> reset;
    {
      MutexLock lock(mutex_);
      const double now = clock_.now();
      for (auto& quota : quotas_) {
        if (!due(quota, now)) continue;
        quota.tokens_used = 0;
        quota.requests_used = 0;
        quota.exhausted = false;
        quota.next_reset = next_reset_after(quota.reset_policy, now);
        log()->info("Quota reset for '{}'", quota.provider);
        reset.push_back(quota.provider);
      }
    }
    if (store_) {
      const double now = clock_.now();
      for (const auto& provider : reset) {
        const auto quota = this->quota(provider);
        if (!quota) continue;
        // Another process may have reset and used it again meanwhile.
        store_->update(provider, [&](std::optional<StoredQuota> stored) {
          ProviderQuota previous = *quota;
          // The stored moment decides: if it lies ahead, another process has already begun the new
          // period and its counts must survive.
          if (stored) previous.next_reset = stored->next_reset;
          if (stored && !due(previous, now)) return *stored;
          StoredQuota fresh;
          fresh.next_reset = quota->next_reset;
          return fresh;
        });
      }
    }
    if (router_ != nullptr) {
      for (const auto& provider : reset) router_->reset_provider_quotas(provider);
    }
  } catch (const std::exception& e) {
    log()->error("Quota guardian error: {}", e.what());
  }
}

void QuotaGuardian::start() {
  // Held throughout, so a concurrent stop cannot join thread_ while it is being assigned.
  MutexLock lifecycle(lifecycle_mutex_);
  {
    MutexLock lock(mutex_);
    if (running_) return;
    running_ = true;
  }
  thread_ = std::thread([this] { loop(); });
  log()->info("Quota Guardian started");
}

void QuotaGuardian::stop() {
  MutexLock lifecycle(lifecycle_mutex_);
  {
    MutexLock lock(mutex_);
    // Changed under mutex_, so the loop cannot check the flag, miss the notification and then
    // sleep the full interval.
    running_ = false;
  }
  wake_.notify_all();
  // Joined without holding mutex_, which the loop needs to leave its wait. The joinable check lets
  // stop be called twice or without a start.
  if (thread_.joinable()) thread_.join();
}

bool QuotaGuardian::running() const {
  MutexLock lock(mutex_);
  return running_;
}

void QuotaGuardian::loop() {
  MutexLock lock(mutex_);
  while (running_) {
    // run_pass locks mutex_ itself, so it is released here. The first pass runs at once, before
    // any wait.
    lock.unlock();
    run_pass();
    lock.lock();
    wake_.wait_for(lock, std::chrono::seconds(kLoopSeconds), [this]() REQUIRES(mutex_) { return !running_; });
  }
}

}  // namespace kelvane::models
