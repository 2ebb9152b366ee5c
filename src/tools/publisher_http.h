// The one HTTP exchange the publishers share: send a request on the libcurl
// client (TLS verified, redirects never followed, so credentials never
// travel to a host the caller did not name), read the whole reply as UTF-8
// and turn an error status into HttpError. Every secret handed in is
// blanked out of any reply excerpt an error quotes.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"

namespace kelvane::tools {

struct PublisherReply {
  int status = 0;
  std::string body;        // UTF-8, undecodable bytes replaced
  bool truncated = false;  // a send's reply past its size cap, cut there
};

// The note a result carries when the peer's reply was too large to read.
std::string cut_reply_note(std::size_t max_bytes);

// Sends `request` (never following redirects). Returns the reply when its
// status is below 300. Throws HttpError (status, reason, message "HTTP
// Error <status>: <reason>" plus a redacted excerpt of the reply) for 400
// and above, and for a redirect (300-399, not followed, so nothing was
// delivered); passes HttpTransportError (which names only the peer's
// scheme, host and port) through.
//
// A send (`delivery_target` given: the request changes something at the
// peer) is read differently once the request was written: a time-out or
// broken connection, or a 502 / 504 from a gateway, raises DeliveryUnknown
// naming the target, since the peer may have acted; a reply too large to
// read counts as delivered, its body cut at the cap (`truncated`).
PublisherReply send_publisher_request(HttpRequest request, const std::vector<std::string>& secrets,
                                      const std::optional<std::string>& delivery_target = std::nullopt);

// The reply body as JSON; an empty or cut body is an empty map. Throws
// Error "<who> reply is not valid JSON." otherwise.
Json parse_reply_json(const PublisherReply& reply, std::string_view who);

// `text` with every non-empty secret replaced by "[redacted]".
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets);

// Percent-encodes everything but unreserved characters and "/".
std::string encode_path(std::string_view path);

// `text` without trailing "/" characters.
std::string strip_trailing_slashes(std::string_view text);

}  // namespace kelvane::tools
