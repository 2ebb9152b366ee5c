// The HTTP exchange and reply reading every adapter shares: one JSON POST
// (or GET) bounded by a time-out and a cancellation flag, the status rules
// (429 → the adapter's quota message, other non-200 → "{label} {status}:
// {first 200 characters}"), JSON parsing and shape checks whose errors name
// the provider. Keys are never part of a message: the adapters' secrets are
// blanked out of any reply excerpt, and transport errors name only the peer.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"

namespace kelvane::models::providers::wire {

struct Exchange {
  std::string method = "POST";
  std::string url;
  HttpHeaders headers;
  Json body;                                 // sent as compact JSON when method is POST
  std::chrono::milliseconds timeout{60000};  // the whole exchange
  const std::atomic<bool>* cancel = nullptr;
  std::string provider_label;                // "Groq": names the provider in transport and shape errors
  std::string status_error_label;            // "Groq API error" in "Groq API error 500: …"
  std::optional<std::string> quota_message;  // raised on HTTP 429; nothing: 429 is a plain status error
  std::vector<std::string> secrets;          // blanked out of reply excerpts
};

struct Reply {
  Json json;                // the parsed reply
  double latency_ms = 0.0;  // from just before the request to just after parsing
};

// Performs the exchange. Throws HttpTransportError (same kind, message
// prefixed with the provider label) when no reply arrives, Error with the
// quota or status message for a status other than 200, Error when the
// reply is not JSON, InvalidArgument when the host is not an http(s) address.
Reply perform(const Exchange& exchange);

// The first 200 characters of `body` (invalid UTF-8 repaired), with every
// non-empty secret replaced by "[redacted]".
std::string excerpt(std::string_view body, const std::vector<std::string>& secrets);

// Reads the fields of one reply, raising Error("{label} reply has an
// unexpected shape: {problem}") on a shape it cannot use.
class ReplyReader {
 public:
  explicit ReplyReader(std::string label) : label_(std::move(label)) {}
  [[noreturn]] void fail(const std::string& problem) const;
  // `value` when it is an object; fails naming `what` otherwise.
  const Json& object(const Json& value, const std::string& what) const;
  // value[key] when it is an object; fails otherwise.
  const Json& object_member(const Json& value, const char* key) const;
  // The first element of the list value[key]; fails when absent, not a
  // list, empty, or not an object.
  const Json& first_element(const Json& value, const char* key) const;
  // value[key] as text: "" when absent or null (or fails when absent and
  // `required`); a content list gives the texts of its parts.
  std::string text(const Json& value, const char* key, bool required = false) const;
  // value[key] as text, `fallback` when absent or null.
  std::string text_or(const Json& value, const char* key, const std::string& fallback) const;

 private:
  std::string label_;
};

// value[key] when it is a whole number, else 0 (also when value is not an object).
long long token_count(const Json& value, const char* key);

}  // namespace kelvane::models::providers::wire
