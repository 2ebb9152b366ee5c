// ExternalPublisher: sends the mission's objective and content as one small
// JSON document ({"objective", "content"}, non-ASCII as \u escapes) to a
// webhook address the user named, with the method the caller chose.
//
// Thread-safety: stateless apart from the settings; build one per publish.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "contracts/operator_settings.h"

namespace kelvane::tools {

// The exact bytes sent: {"objective":…,"content":…} in this key order,
// ASCII only (non-ASCII written as \u escapes).
std::string webhook_body(std::string_view objective, std::string_view content);

class ExternalPublisher {
 public:
  explicit ExternalPublisher(contracts::OperatorSettings settings);

  // Sends the body with `method` (upper-cased) to `target_url` and returns
  // status, target_url, http_method, response_status,
  // response_body_preview (first 1200 characters), published_bytes (the
  // body's byte length), summary, evidence. Time limit: `timeout_seconds`,
  // else the larger of 5 and shell_timeout_seconds. A non-empty
  // `idempotency_key` goes along as the Idempotency-Key header, the same on
  // every send of the same step, so a receiver can drop a repeat. A reply
  // too large to read counts as delivered: the preview is cut and
  // `reply_note` says so. Throws InvalidArgument for an address that is
  // not http or https or a method that is not a word of letters, HttpError
  // for a reply status of 400 or more, HttpTransportError for failures
  // before the request was written, DeliveryUnknown for a time-out or
  // broken connection after it (or a 502 / 504).
  Json publish(std::string_view target_url, std::string_view content, std::string_view objective,
               std::string_view method = "POST", std::optional<int> timeout_seconds = std::nullopt,
               std::string_view idempotency_key = {}) const;

 private:
  contracts::OperatorSettings settings_;
};

}  // namespace kelvane::tools
