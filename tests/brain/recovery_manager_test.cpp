/*
 * Pins how RecoveryManager chooses between retry, fallback and abort after a failed attempt, given
 * the attempt number, the failure and the fallback skill on offer. for_exception judges by the
 * type of the error and for_validation by a completion state. Where the failure allows it, a retry
 * comes first while attempts remain, then the fallback, then an abort. The manager is const in
 * these tests, so the attempt count is the caller's to keep and pass in.
 */
#include "brain/recovery_manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/errors.h"
#include "common/http_client.h"

namespace kelvane::brain {
namespace {

using contracts::CompletionState;

TEST(RecoveryManager, ExceptionDecisions) {
  const RecoveryManager recovery;  // two attempts
  const TransientError connection("Connection reset by peer");
  EXPECT_EQ(recovery.for_exception(1, connection, std::nullopt),
            (RecoveryDecision{RecoveryAction::kRetry, "Transient execution issue detected.", std::nullopt}));
  // Attempt 2 has reached the limit of two, so the same error that was retried at attempt 1 now
  // moves on to the offered skill, whose name is carried in the decision.
  EXPECT_EQ(recovery.for_exception(2, connection, "research-brief"),
            (RecoveryDecision{RecoveryAction::kFallback, "Switching to fallback skill.", "research-brief"}));
  EXPECT_EQ(
      recovery.for_exception(2, connection, "research-brief").to_json(),
      (Json{{"action", "fallback"}, {"reason", "Switching to fallback skill."}, {"fallback_skill", "research-brief"}}));
  // With the attempts used up and no fallback on offer, abort is what remains.
  EXPECT_EQ(recovery.for_exception(2, connection, std::nullopt),
            (RecoveryDecision{RecoveryAction::kAbort, "Non-recoverable execution failure.", std::nullopt}));
  // Kinds decide before any word: a refusal never retries or falls back.
  EXPECT_EQ(recovery.for_exception(1, PermissionError("connection timeout blocked"), "other"),
            (RecoveryDecision{RecoveryAction::kAbort, "Execution blocked by safety policy.", std::nullopt}));
  EXPECT_EQ(recovery.for_exception(1, InvalidArgument("rate missing"), "other").reason,
            "Execution request was invalid or incomplete.");
  // For this and the next two kinds, neither the unused attempt nor the offered skill changes the
  // outcome: they abort at once.
  EXPECT_EQ(recovery.for_exception(1, NotFound("notes.md"), "other").action, RecoveryAction::kAbort);
  EXPECT_EQ(recovery.for_exception(1, AlreadyExists("a"), "other").action, RecoveryAction::kAbort);
  EXPECT_EQ(recovery.for_exception(1, IsADirectory("src"), "other").action, RecoveryAction::kAbort);
  // A send that may have landed is neither tried again nor handed on.
  EXPECT_EQ(recovery.for_exception(1, DeliveryUnknown("https://hooks.example/x"), "other").action,
            RecoveryAction::kAbort);
  // A runtime refusal is a general error: not transient.
  EXPECT_EQ(recovery.for_exception(1, Error("Worker service `council:action` is under backpressure."), "other").action,
            RecoveryAction::kFallback);
}

TEST(RecoveryManager, TransienceIsTheErrorsKindNeverItsWords) {
  const RecoveryManager recovery;
  using Kind = HttpTransportError::Kind;
  // The row holds a function that throws, not a stored error, so the handler below meets the
  // exception as a real caller would.
  struct Case {
    const char* label;
    std::function<void()> raise;
    bool retried;
  } cases[] = {
      {"transport refused", [] { throw HttpTransportError(Kind::kRefused, "Connection to x refused"); }, true},
      {"transport timed out", [] { throw HttpTransportError(Kind::kTimedOut, "Request timed out"); }, true},
      {"provider rate limit", [] { throw TransientError("Groq quota exhausted."); }, true},
      {"cancelled request", [] { throw HttpTransportError(Kind::kCancelled, "Request cancelled"); }, false},
      {"oversized reply", [] { throw HttpTransportError(Kind::kTooLarge, "Reply too large"); }, false},
      // A command's own time-out names the user's command, words and all.
      {"shell time-out", [] { throw TimeoutError("Command timed out after 30s: python -m unittest test_rate"); },
       false},
      {"plain error with transient words", [] { throw Error("temporary connection rate timeout"); }, false},
  };
  // Catching by reference to the base class keeps the dynamic type, on which the decision rests. A
  // catch by value would slice it and every row would look like a plain std::exception.
  for (const auto& c : cases) {
    try {
      c.raise();
    } catch (const std::exception& error) {
      // No fallback is offered, so the comparison reduces to retry or not; which other action is
      // chosen doesn't matter here.
      EXPECT_EQ(recovery.for_exception(1, error, std::nullopt).action == RecoveryAction::kRetry, c.retried) << c.label;
    }
  }
}

TEST(RecoveryManager, ValidationDecisions) {
  const RecoveryManager recovery;
  using S = CompletionState;
  EXPECT_EQ(recovery.for_validation(1, S::NEEDS_HUMAN_CONFIRMATION, "x").reason, "Human confirmation required.");
  // A retry wins over the offered skill "x", and the decision then leaves the fallback field
  // empty.
  EXPECT_EQ(recovery.for_validation(1, S::FAILED, "x"),
            (RecoveryDecision{RecoveryAction::kRetry, "Validation failure is retryable.", std::nullopt}));
  EXPECT_EQ(recovery.for_validation(1, S::NEEDS_RETRY, std::nullopt).action, RecoveryAction::kRetry);
  // A partial result is never retried, only handed to a fallback.
  EXPECT_EQ(recovery.for_validation(1, S::PARTIALLY_FINISHED, "x"),
            (RecoveryDecision{RecoveryAction::kFallback, "Validation failed; switching skill.", "x"}));
  EXPECT_EQ(recovery.for_validation(2, S::FAILED, std::nullopt),
            (RecoveryDecision{RecoveryAction::kAbort, "Validation did not pass.", std::nullopt}));
  // The constructor argument is the number of attempts. With a limit of 1 the first attempt is
  // also the last, so a FAILED state that is otherwise retried aborts.
  EXPECT_EQ(RecoveryManager(1).for_validation(1, S::FAILED, std::nullopt).action, RecoveryAction::kAbort);
}

}  // namespace
}  // namespace kelvane::brain
