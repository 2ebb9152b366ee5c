#include "brain/recovery_manager.h"

#include <stdexcept>
#include <string_view>

#include "common/errors.h"
#include "common/http_client.h"

namespace kelvane::brain {
namespace {

template <typename... Kinds>
bool is_any(const std::exception& error) {
  return ((dynamic_cast<const Kinds*>(&error) != nullptr) || ...);
}

// Transport failures and model-provider time-outs and rate limits pass with
// time; a cancelled request or an oversized reply would fail the same way.
bool is_transient(const std::exception& error) {
  // Tested before TransientError so that a cancelled or oversized transfer gets its final answer
  // here and never reaches the broader cast.
  if (const auto* transport = dynamic_cast<const HttpTransportError*>(&error)) {
    return transport->kind() != HttpTransportError::Kind::kCancelled &&
           transport->kind() != HttpTransportError::Kind::kTooLarge;
  }
  return dynamic_cast<const TransientError*>(&error) != nullptr;
}

}  // namespace

Json RecoveryDecision::to_json() const {
  Json j = Json::object();
  j["action"] = std::string(to_string(action));
  j["reason"] = reason;
  j["fallback_skill"] = fallback_skill ? Json(*fallback_skill) : Json(nullptr);
  return j;
}

RecoveryDecision RecoveryManager::for_exception(int attempt, const std::exception& error,
                                                const std::optional<std::string>& fallback_skill) const {
  if (is_any<PermissionError>(error))
    return {RecoveryAction::kAbort, "Execution blocked by safety policy.", std::nullopt};
  // A send that may have landed is neither tried again nor handed on.
  if (is_any<DeliveryUnknown>(error)) {
    return {RecoveryAction::kAbort, "Delivery is unknown; a person checks the target before anything is sent again.",
            std::nullopt};
  }
  // Parse failures of our own readers arrive as InvalidArgument; a stray
  // std::invalid_argument is the same kind of fault.
  if (is_any<InvalidArgument, NotFound, AlreadyExists, IsADirectory, std::invalid_argument>(error)) {
    return {RecoveryAction::kAbort, "Execution request was invalid or incomplete.", std::nullopt};
  }
  if (attempt < max_retries_per_step_ && is_transient(error)) {
    return {RecoveryAction::kRetry, "Transient execution issue detected.", std::nullopt};
  }
  if (fallback_skill && !fallback_skill->empty())
    return {RecoveryAction::kFallback, "Switching to fallback skill.", fallback_skill};
  return {RecoveryAction::kAbort, "Non-recoverable execution failure.", std::nullopt};
}

RecoveryDecision RecoveryManager::for_validation(int attempt, contracts::CompletionState status,
                                                 const std::optional<std::string>& fallback_skill) const {
  using contracts::CompletionState;
  if (status == CompletionState::NEEDS_HUMAN_CONFIRMATION)
    return {RecoveryAction::kAbort, "Human confirmation required.", std::nullopt};
  if ((status == CompletionState::FAILED || status == CompletionState::NEEDS_RETRY) &&
      attempt < max_retries_per_step_) {
    return {RecoveryAction::kRetry, "Validation failure is retryable.", std::nullopt};
  }
  if (fallback_skill && !fallback_skill->empty())
    return {RecoveryAction::kFallback, "Validation failed; switching skill.", fallback_skill};
  return {RecoveryAction::kAbort, "Validation did not pass.", std::nullopt};
}

}  // namespace kelvane::brain
