// A blocking HTTP(S) client over libcurl (loaded on the first request).
//
// One call sends one request and waits for the whole reply, bounded by a
// total time limit and abandoned as soon as the caller's cancellation flag
// is raised (checked during the transfer). TLS peers are always verified
// (against libcurl's bundle, or SSL_CERT_FILE / SSL_CERT_DIR when set).
// Only http and https are spoken; redirects are followed only on request.
// Proxy variables of the environment are honoured except for loopback hosts.
//
// A call made on a thread with a cancel check installed (cancellation.h)
// stops with Cancelled once the check says so.
//
// Transport failures (refused, unresolvable, timed out, reset, cancelled,
// reply too large, TLS failure) raise HttpTransportError; an HTTP status of
// any value is a normal reply, never an exception. Error messages name the
// peer by scheme, host and port only: paths and query strings (which may
// carry keys) never appear in them.
//
// Thread-safety: HttpClient holds no shared state; one instance may be used
// from several threads at once, and each call opens and closes its own
// connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace kelvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultMaxReplyBytes = 16u * 1024u * 1024u;

struct HttpRequest {
  std::string method = "GET";
  std::string url;                                      // http:// or https://
  HttpHeaders headers;                                  // sent as given, in order
  std::string body;                                     // sent when not empty (or method is POST/PUT/PATCH)
  std::chrono::milliseconds timeout{30000};             // the whole exchange
  const std::atomic<bool>* cancel = nullptr;            // raised by another thread to abandon the call
  std::size_t max_reply_bytes = kDefaultMaxReplyBytes;  // cap on the reply body
  bool follow_redirects = false;
  // A reply body past max_reply_bytes is cut there and the reply returned
  // (marked `truncated`) instead of raising: for a peer that has acted on
  // the request already, its status matters more than the whole body.
  bool keep_cut_reply = false;
};

struct HttpResponse {
  int status = 0;
  std::string reason;   // reason phrase of the status line (empty on HTTP/2)
  HttpHeaders headers;  // every header of the final reply, in order, repeats kept
  std::string body;
  bool truncated = false;  // the body was cut at max_reply_bytes (keep_cut_reply only)

  // The first header named `name` (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the headers named `name`, in order (e.g. "Set-Cookie").
  std::vector<std::string> header_values(std::string_view name) const;
};

// A request that got no complete HTTP reply. `request_sent` tells whether
// the request had been written to the peer (in part or whole) when the
// exchange broke off: then the peer may have acted on it, and sending it
// again may do the work twice. Failures before that (refused, unresolvable,
// TLS) leave it false.
class HttpTransportError : public TransientError {
 public:
  enum class Kind { kRefused, kUnresolvable, kTimedOut, kReset, kCancelled, kTooLarge, kTls, kOther };
  HttpTransportError(Kind kind, const std::string& message, bool request_sent = false)
      : TransientError(message), kind_(kind), request_sent_(request_sent) {}
  Kind kind() const { return kind_; }
  bool request_sent() const { return request_sent_; }

 private:
  Kind kind_;
  bool request_sent_;
};

class HttpClient {
 public:
  HttpClient();
  // Sends `request` and returns the final reply. Throws HttpTransportError
  // when no complete reply arrives, InvalidArgument for a URL that is not
  // http(s) and for a method or header that holds a line break, Cancelled
  // when the thread's cancel check stopped the call.
  HttpResponse send(const HttpRequest& request) const;
};

// Percent-encodes everything but unreserved characters (for query values).
std::string url_encode(std::string_view text);

}  // namespace kelvane
