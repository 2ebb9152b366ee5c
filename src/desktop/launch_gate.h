// LaunchGate: the desktop's launch token and its single-use launch codes.
//
// The desktop server makes one random token per start; every /api route
// needs it as `Authorization: Bearer TOKEN`, so only someone who can read
// the user's private launch file (or saw the terminal that started the
// server) gets in. A browser is never handed the token in an address:
// it gets a launch code, valid once and for kLaunchCodeSeconds, which the
// page trades for the token (POST /api/launch) and then strips from its
// address bar.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/clock_ids.h"
#include "common/http_server.h"
#include "common/mutex.h"

namespace kelvane::desktop {

inline constexpr double kLaunchCodeSeconds = 60;

class LaunchGate {
 public:
  // A fresh random token (64 hex digits). `clock` must outlive the gate.
  explicit LaunchGate(const Clock& clock = SystemClock::instance());

  const std::string& token() const { return token_; }

  // Whether the request carries `Authorization: Bearer <token>` (compared in
  // constant time).
  bool admits(const ServerRequest& request) const;

  // A new launch code, valid once within kLaunchCodeSeconds.
  std::string issue_code();
  // The token for a live code, which is spent; nothing for an unknown,
  // spent or expired one.
  std::optional<std::string> redeem(const std::string& code);

 private:
  const Clock& clock_;
  const std::string token_;
  Mutex mutex_;
  std::map<std::string, double> codes_ GUARDED_BY(mutex_);  // code -> expiry (UNIX seconds)
};

}  // namespace kelvane::desktop
