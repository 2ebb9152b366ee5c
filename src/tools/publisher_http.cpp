/*
 * Runs one request through the libcurl client and sorts the outcome into a reply, a definite error
 * or an unknown delivery. The presence of a delivery target decides how failures are read: once
 * the request has left, a lost answer may hide a change at the peer, so it must not look like an
 * ordinary failure that can be retried. Error texts quote the reply only after the secrets are
 * blanked. Callers then turn the reply into JSON, and the path helpers prepare the pieces a
 * request address is made of.
 */
#include "tools/publisher_http.h"

#include "common/errors.h"
#include "common/text.h"

namespace kelvane::tools {

std::string redact_secrets(std::string_view source, const std::vector<std::string>& secrets) {
  std::string out(source);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at)) {
      out.replace(at, secret.size(), "[redacted]");
      // Goes on after the marker: a secret such as "red" would otherwise be found inside it again
      // and the loop would never end.
      at += std::string_view("[redacted]").size();
    }
  }
  return out;
}

std::string cut_reply_note(std::size_t max_bytes) {
  return "The reply was larger than " + std::to_string(max_bytes) +
         " bytes and was cut there; the request itself was delivered.";
}

PublisherReply send_publisher_request(HttpRequest request, const std::vector<std::string>& secrets,
                                      const std::optional<std::string>& delivery_target) {
  request.follow_redirects = false;
  request.keep_cut_reply = delivery_target.has_value();
  const HttpClient client;
  HttpResponse response;
  try {
    response = client.send(request);
  } catch (const HttpTransportError& error) {
    // A cancel stops the mission where it is; anything else after the
    // request went out leaves the peer's state unknown.
    if (delivery_target && error.request_sent() && error.kind() != HttpTransportError::Kind::kCancelled) {
      throw DeliveryUnknown(*delivery_target);
    }
    throw;
  }
  // Must come before the general status test, which would report a gateway's 502 or 504 as a
  // definite failure.
  if (delivery_target && (response.status == 502 || response.status == 504)) throw DeliveryUnknown(*delivery_target);
  PublisherReply reply{response.status, text::repair_utf8(response.body), response.truncated};
  // Redirects are not followed (credentials would go along), so a 3xx reply
  // means nothing was published: it is an error, not a success.
  if (reply.status >= 300) {
    std::string message = "HTTP Error " + std::to_string(reply.status);
    if (!response.reason.empty()) message += ": " + response.reason;
    if (reply.status < 400) message += " (redirect not followed)";
    // Redact before cutting, so a secret cut in half cannot survive.
    const std::string excerpt(text::cut(text::trim(redact_secrets(reply.body, secrets)), 200));
    if (!excerpt.empty()) message += " (reply: " + excerpt + ")";
    throw HttpError(reply.status, response.reason, message);
  }
  return reply;
}

Json parse_reply_json(const PublisherReply& reply, std::string_view who) {
  // A cut body cannot be expected to parse, yet its request was delivered, so it must not raise an
  // error here.
  if (reply.truncated || text::trim(reply.body).empty()) return Json::object();
  try {
    return Json::parse(reply.body);
  } catch (const Json::exception&) {
    throw Error(std::string(who) + " reply is not valid JSON.");
  }
}

std::string encode_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    // Encodes one segment at a time, so the slashes stay separators and empty segments survive: "a
    // b//c" becomes "a%20b//c".
    out += url_encode(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string strip_trailing_slashes(std::string_view value) {
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

}  // namespace kelvane::tools
