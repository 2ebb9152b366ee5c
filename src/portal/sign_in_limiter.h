// SignInLimiter: counts failed sign-ins per e-mail address and refuses
// further attempts for an address once it has `max_failures` failures within
// the last `window_seconds` (the refusal is answered before any password is
// hashed, so a locked address costs the portal nothing).
//
// Counts live in memory, per process. At most `max_tracked` addresses are
// tracked; past that the address whose newest failure is oldest is dropped.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "common/clock_ids.h"
#include "common/mutex.h"

namespace kelvane::portal {

struct SignInLimits {
  int max_failures = 5;        // failures allowed inside the window
  double window_seconds = 60;  // the sliding window
  std::size_t max_tracked = 10000;
};

class SignInLimiter {
 public:
  // `clock` must outlive the limiter.
  explicit SignInLimiter(const Clock& clock, SignInLimits limits = {}) : clock_(clock), limits_(limits) {}

  // True when the address (trimmed, lowercased) has used up its failures.
  bool blocked(const std::string& email);
  // Counts one failure for the address.
  void record_failure(const std::string& email);
  // Forgets the address's failures (after a successful sign-in).
  void clear(const std::string& email);

 private:
  // Drops failures older than the window.
  void prune(std::deque<double>& failures, double now) const REQUIRES(mutex_);

  const Clock& clock_;
  const SignInLimits limits_;

  Mutex mutex_;
  std::map<std::string, std::deque<double>> failures_ GUARDED_BY(mutex_);
};

}  // namespace kelvane::portal
