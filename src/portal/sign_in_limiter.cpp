#include "portal/sign_in_limiter.h"

#include "common/text.h"

namespace kelvane::portal {
namespace {

std::string key_of(const std::string& email) { return text::to_lower(text::trim(email)); }

}  // namespace

void SignInLimiter::prune(std::deque<double>& failures, double now) const {
  while (!failures.empty() && failures.front() <= now - limits_.window_seconds) failures.pop_front();
}

bool SignInLimiter::blocked(const std::string& email) {
  const double now = clock_.now();
  MutexLock lock(mutex_);
  const auto it = failures_.find(key_of(email));
  if (it == failures_.end()) return false;
  prune(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    return false;
  }
  return static_cast<int>(it->second.size()) >= limits_.max_failures;
}

void SignInLimiter::record_failure(const std::string& email) {
  const double now = clock_.now();
  MutexLock lock(mutex_);
  auto& failures = failures_[key_of(email)];
  prune(failures, now);
  failures.push_back(now);
  if (failures_.size() <= limits_.max_tracked) return;
  // Too many addresses: drop stale ones first, then the one failed longest ago.
  for (auto it = failures_.begin(); it != failures_.end();) {
    prune(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  while (failures_.size() > limits_.max_tracked) {
    auto oldest = failures_.begin();
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->second.back() < oldest->second.back()) oldest = it;
    }
    failures_.erase(oldest);
  }
}

void SignInLimiter::clear(const std::string& email) {
  MutexLock lock(mutex_);
  failures_.erase(key_of(email));
}

}  // namespace kelvane::portal
