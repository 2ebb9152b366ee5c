// QuotaGuardian: tracks how much of each provider's free-tier allowance has
// been used, warns as a provider nears its limit and, when one is all but
// exhausted, has the router take every model of that provider out of the
// ranking until the provider's quota resets.
//
// With a quota file (QuotaStore) the usage and reset moments are shared by
// every process: registration loads them (a record whose reset moment has
// passed starts afresh, an exhausted one is handed to the router), each
// recorded usage is added to the file under its lock, and the health report
// reads the file. Without one the records live in this object only.
//
// Thread-safety: every member function may be called from several threads;
// one mutex guards the quota records and is never held while the router is
// called or the file is locked. The background loop (start/stop) runs on a
// thread of its own.
#pragma once

#include <array>
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "common/mutex.h"
#include "models/quota_store.h"

namespace kelvane::models {

class KelvaneRouter;

// One provider's built-in free-tier allowance; 0 means no limit.
struct FreeTierLimit {
  std::string_view provider;
  long long tokens_per_day = 0;
  long long tokens_per_month = 0;
  long long requests_per_day = 0;
  long long requests_per_month = 0;
  std::string_view resets = "daily_utc_midnight";
};

// The free tiers of the provider table's rows that have one, then Hugging
// Face's (a discovery source with no adapter, whose figures live here).
std::vector<FreeTierLimit> free_tier_limits();
inline const std::vector<FreeTierLimit> FREE_TIER_LIMITS = free_tier_limits();

// The UNIX time of the next reset after `now` under `policy`: the coming UTC
// midnight ("daily_utc_midnight"), 00:00 UTC on the first of next month
// ("monthly"), else now + 24 h.
double next_reset_after(std::string_view policy, double now);

// One provider's usage since its last reset.
struct ProviderQuota {
  std::string provider;
  long long tokens_used = 0;
  long long tokens_limit = 0;  // 0: unlimited
  long long requests_used = 0;
  long long requests_limit = 0;  // 0: unlimited; reported, never enforced
  std::string reset_policy = "daily_utc_midnight";
  double next_reset = 0.0;    // UNIX seconds
  bool exhausted = false;     // crossed the rotation threshold; cleared by a reset
  double last_checked = 0.0;  // UNIX seconds of the last recorded usage

  static constexpr long long kUnlimited = 999999999;
  long long tokens_remaining() const;
  long long requests_remaining() const;
  // Share of the token limit used, 0..1 (0 without a limit).
  double utilisation() const;
};

class QuotaGuardian {
 public:
  static constexpr double WARNING_THRESHOLD = 0.8;
  static constexpr double ROTATION_THRESHOLD = 0.95;
  // Seconds between passes of the background loop.
  static constexpr int kLoopSeconds = 60;

  // `router` may be null; when given it must outlive the guardian.
  // `quota_file`: the shared usage file; absent keeps usage in memory only.
  explicit QuotaGuardian(KelvaneRouter* router = nullptr, const Clock& clock = SystemClock::instance(),
                         std::optional<std::filesystem::path> quota_file = std::nullopt);
  ~QuotaGuardian();
  QuotaGuardian(const QuotaGuardian&) = delete;
  QuotaGuardian& operator=(const QuotaGuardian&) = delete;

  // A fresh record from FREE_TIER_LIMITS, replacing any earlier one (whose
  // counters are lost). Unknown providers get no limits and daily resets.
  // With a quota file the figures stored there are taken over (unless their
  // reset moment has passed), and an exhausted provider is marked in the
  // router until its reset moment.
  void register_provider(const std::string& provider_name);

  // Adds usage; past 95 % of the token limit the provider is marked
  // exhausted (once) and the router takes its models out until next_reset.
  // Providers never registered are ignored. With a quota file the usage is
  // added to the file's figures (which may include other processes'); a file
  // that cannot be written is logged and the usage counted in memory.
  void record_usage(const std::string& provider, long long tokens, long long requests = 1);

  // The provider asked to be left alone until `until` (UNIX seconds): the
  // router skips its models until then and, with a quota file, so does
  // every process that registers it before then (the latest moment wins).
  // A file that cannot be written is logged.
  void mark_provider_quota(const std::string& provider, double until);

  // provider -> {utilisation, utilisation_label, tokens_used, tokens_limit,
  // tokens_remaining, requests_used, requests_remaining, exhausted, resets},
  // in registration order.
  Json get_health() const;

  // A copy of the provider's record, or nothing.
  std::optional<ProviderQuota> quota(const std::string& provider_name) const EXCLUDES(mutex_);

  // One pass of the background loop: resets every quota that is due and
  // tells the router. Errors are logged, never thrown.
  void run_pass();

  // Starts / stops the background loop (a pass every kLoopSeconds).
  void start();
  void stop();
  bool running() const;

 private:
  void loop();
  // Takes over the file's figures for the registered providers (all when
  // `only` is empty). Returns the providers whose stored record is exhausted
  // or rate limited, each with the moment until which it is out.
  std::vector<std::pair<std::string, double>> load_stored(const std::string& only = "") const EXCLUDES(mutex_);

  // Constant after construction.
  KelvaneRouter* const router_;
  const Clock& clock_;
  const std::optional<QuotaStore> store_;

  mutable Mutex mutex_;
  // Registration order. Mutable: reading the health report refreshes it
  // from the quota file.
  mutable std::vector<ProviderQuota> quotas_ GUARDED_BY(mutex_);
  bool running_ GUARDED_BY(mutex_) = false;
  std::condition_variable_any wake_;
  // Serialises start and stop, so the thread is joined once.
  Mutex lifecycle_mutex_;
  std::thread thread_ GUARDED_BY(lifecycle_mutex_);
};

}  // namespace kelvane::models
