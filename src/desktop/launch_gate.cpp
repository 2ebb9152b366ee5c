/*
 * Guards the desktop's requests with one token made at construction and trades short-lived codes
 * for it. The token never changes, so admits reads it without the lock; the code table is shared
 * and used only under the mutex.
 */
#include "desktop/launch_gate.h"

#include "common/crypto.h"
#include "common/text.h"

namespace kelvane::desktop {
namespace {

// Codes live a minute; a handful at a time is plenty, so a caller who asks
// for many cannot grow the map without bound.
constexpr std::size_t kMaxLiveCodes = 64;

std::string random_hex(std::size_t bytes) { return crypto::to_hex(crypto::random_bytes(bytes)); }

}  // namespace

LaunchGate::LaunchGate(const Clock& clock) : clock_(clock), token_(random_hex(32)) {}

bool LaunchGate::admits(const ServerRequest& request) const {
  const auto header = request.header("Authorization");
  if (!header) return false;
  const std::string_view value = text::trim(*header);
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme matches in any letter case, and a value no longer than the seven characters of the
  // scheme holds no token.
  if (value.size() <= kScheme.size() || text::to_lower(value.substr(0, kScheme.size())) != "bearer ") return false;
  return crypto::constant_time_equal(text::trim(value.substr(kScheme.size())), token_);
}

std::string LaunchGate::issue_code() {
  const double now = clock_.now();
  std::string code = random_hex(16);
  const MutexLock lock(mutex_);
  // Expired codes go first. If 64 are still left, the loop below drops them in key order, which
  // for random codes has nothing to do with age.
  for (auto it = codes_.begin(); it != codes_.end();) it = it->second < now ? codes_.erase(it) : std::next(it);
  while (codes_.size() >= kMaxLiveCodes) codes_.erase(codes_.begin());
  codes_[code] = now + kLaunchCodeSeconds;
  return code;
}

std::optional<std::string> LaunchGate::redeem(const std::string& code) {
  const MutexLock lock(mutex_);
  const auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  const bool live = it->second >= clock_.now();
  // The code is erased before its age decides the answer, and under the same lock as the lookup,
  // so two callers cannot both redeem it.
  codes_.erase(it);
  if (!live) return std::nullopt;
  return token_;
}

}  // namespace kelvane::desktop
