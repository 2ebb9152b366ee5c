#include "models/quota_guardian.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "common/logging.h"
#include "models/model_router.h"

namespace kelvane::models {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::channel("kelvane.quota");
  return logger;
}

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
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

bool due(const ProviderQuota& quota, double now) { return quota.reset_policy != "never" && now >= quota.next_reset; }

}  // namespace

double next_reset_after(std::string_view policy, double now) {
  if (policy == "daily_utc_midnight") return std::floor(now / 86400.0) * 86400.0 + 86400.0;
  if (policy == "monthly") {
    const std::time_t t = static_cast<std::time_t>(std::floor(now));
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::tm next{};
    next.tm_year = tm.tm_mon == 11 ? tm.tm_year + 1 : tm.tm_year;
    next.tm_mon = (tm.tm_mon + 1) % 12;
    next.tm_mday = 1;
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

double ProviderQuota::utilisation() const {
  if (tokens_limit == 0) return 0.0;
  return std::min(1.0, static_cast<double>(tokens_used) / static_cast<double>(tokens_limit));
}

QuotaGuardian::QuotaGuardian(KelvaneRouter* router, const Clock& clock) : router_(router), clock_(clock) {}

QuotaGuardian::~QuotaGuardian() { stop(); }

void QuotaGuardian::register_provider(const std::string& provider_name) {
  const double now = clock_.now();
  ProviderQuota quota;
  quota.provider = provider_name;
  if (const FreeTierLimit* limit = find_limit(provider_name)) {
    quota.tokens_limit = limit->tokens_per_day != 0 ? limit->tokens_per_day : limit->tokens_per_month;
    quota.requests_limit = limit->requests_per_day != 0 ? limit->requests_per_day : limit->requests_per_month;
    quota.reset_policy = std::string(limit->resets);
  }
  quota.next_reset = next_reset_after(quota.reset_policy, now);
  quota.last_checked = now;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(quotas_.begin(), quotas_.end(), [&](const auto& q) { return q.provider == provider_name; });
  if (it == quotas_.end()) {
    quotas_.push_back(std::move(quota));
  } else {
    *it = std::move(quota);
  }
}

void QuotaGuardian::record_usage(const std::string& provider, long long tokens, long long requests) {
  std::optional<double> mark_until;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(quotas_.begin(), quotas_.end(), [&](const auto& q) { return q.provider == provider; });
    if (it == quotas_.end()) return;
    ProviderQuota& quota = *it;
    quota.tokens_used += tokens;
    quota.requests_used += requests;
    quota.last_checked = clock_.now();
    const double utilisation = quota.utilisation();
    const double percent = utilisation * 100.0;
    if (utilisation >= ROTATION_THRESHOLD && !quota.exhausted) {
      quota.exhausted = true;
      log()->warn("Provider '{}' quota at {:.0f}% - rotating to next best model", provider, percent);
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

Json QuotaGuardian::get_health() const {
  std::lock_guard lock(mutex_);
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
    entry["requests_remaining"] = quota.requests_remaining();
    entry["exhausted"] = quota.exhausted;
    entry["resets"] = quota.reset_policy;
    out[quota.provider] = std::move(entry);
  }
  return out;
}

std::optional<ProviderQuota> QuotaGuardian::quota(const std::string& provider_name) const {
  std::lock_guard lock(mutex_);
  for (const auto& quota : quotas_) {
    if (quota.provider == provider_name) return quota;
  }
  return std::nullopt;
}

void QuotaGuardian::run_pass() {
  try {
    std::vector<std::string> reset;
    {
      std::lock_guard lock(mutex_);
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
    if (router_ != nullptr) {
      for (const auto& provider : reset) router_->reset_provider_quotas(provider);
    }
  } catch (const std::exception& e) {
    log()->error("Quota guardian error: {}", e.what());
  }
}

void QuotaGuardian::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
  }
  thread_ = std::thread([this] { loop(); });
  log()->info("Quota Guardian started");
}

void QuotaGuardian::stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool QuotaGuardian::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void QuotaGuardian::loop() {
  std::unique_lock lock(mutex_);
  while (running_) {
    lock.unlock();
    run_pass();
    lock.lock();
    wake_.wait_for(lock, std::chrono::seconds(kLoopSeconds), [this] { return !running_; });
  }
}

}  // namespace kelvane::models
