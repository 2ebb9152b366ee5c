// RecoveryManager: decides retry, fallback or abort after a step attempt
// that raised an error or did not validate. Holds one setting; immutable
// after construction and safe to share between threads.
#pragma once

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/enums.h"
#include "common/json.h"
#include "contracts/brain_contracts.h"

namespace kelvane::brain {

// What a step that did not finish does next.
enum class RecoveryAction { kRetry, kFallback, kAbort };

// The decision for a step that did not finish.
struct RecoveryDecision {
  RecoveryAction action = RecoveryAction::kAbort;  // written "retry", "fallback" or "abort"
  std::string reason;                              // why, in the system's own words
  std::optional<std::string> fallback_skill;       // set only with "fallback"

  Json to_json() const;
  bool operator==(const RecoveryDecision&) const = default;
};

class RecoveryManager {
 public:
  explicit RecoveryManager(int max_retries_per_step = 2) : max_retries_per_step_(max_retries_per_step) {}

  // Decides by the error's kind first (a permission error aborts as blocked
  // by safety policy; invalid argument, not found, already exists and is a
  // directory abort as an invalid request), then retries a transient error
  // (TransientError: transport failures except a cancelled request or an
  // oversized reply, model-provider time-outs and rate limits) while
  // `attempt` (counted from 1) is below the setting, then falls back, then
  // aborts. The message is never read: it may hold the user's own text.
  RecoveryDecision for_exception(int attempt, const std::exception& error,
                                 const std::optional<std::string>& fallback_skill) const;

  // Decides for a merged step status that is not FINISHED.
  RecoveryDecision for_validation(int attempt, contracts::CompletionState status,
                                  const std::optional<std::string>& fallback_skill) const;

  int max_retries_per_step() const { return max_retries_per_step_; }

 private:
  int max_retries_per_step_;  // constant after construction
};

}  // namespace kelvane::brain

namespace kelvane {

template <>
struct EnumNames<brain::RecoveryAction> {
  using K = brain::RecoveryAction;
  static constexpr std::array<std::pair<K, std::string_view>, 3> entries{{
      {K::kRetry, "retry"},
      {K::kFallback, "fallback"},
      {K::kAbort, "abort"},
  }};
};

}  // namespace kelvane
