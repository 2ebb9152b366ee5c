/*
 * Sends a piece of content with its objective as a JSON request to an http or https address and
 * reports the outcome as a JSON object. The scheme and method are checked before the request is
 * built, so a rejected argument throws InvalidArgument with nothing sent. The settings held by the
 * publisher supply only the fallback timeout.
 */
#include "tools/webhook_publisher.h"

#include <algorithm>
#include <cctype>

#include "common/errors.h"
#include "common/text.h"
#include "tools/publisher_http.h"

namespace kelvane::tools {

std::string webhook_body(std::string_view objective, std::string_view content) {
  Json body = Json::object();
  body["objective"] = std::string(objective);
  body["content"] = std::string(content);
  return body.dump(-1, ' ', true, Json::error_handler_t::replace);
}

ExternalPublisher::ExternalPublisher(contracts::OperatorSettings settings) : settings_(std::move(settings)) {}

Json ExternalPublisher::publish(std::string_view target_url, std::string_view content, std::string_view objective,
                                std::string_view method, std::optional<int> timeout_seconds,
                                std::string_view idempotency_key) const {
  const std::string url(text::trim(target_url));
  // Without a colon the whole text counts as the scheme, so "example.com/x" is rejected below.
  const std::string scheme = text::to_lower(url.substr(0, std::min<std::size_t>(url.find(':'), url.size())));
  if (scheme != "http" && scheme != "https") {
    throw InvalidArgument("external-publisher target URL must be an http or https address.");
  }
  std::string verb(text::trim(method));
  if (verb.empty()) verb = "POST";
  // Taking unsigned char matters: toupper is undefined for negative values other than EOF.
  std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
  // The method goes into the request line as written: letters only.
  if (!std::all_of(verb.begin(), verb.end(), [](unsigned char c) { return c >= 'A' && c <= 'Z'; })) {
    throw InvalidArgument("external-publisher method must be an HTTP method name such as POST or PUT.");
  }
  // A positive timeout is used as given, even 1; a missing, zero or negative one falls back to the
  // shell timeout, raised to at least 5 seconds.
  const int seconds =
      timeout_seconds && *timeout_seconds > 0 ? *timeout_seconds : std::max(5, settings_.shell_timeout_seconds);

  HttpRequest request;
  request.method = verb;
  request.url = url;
  request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"User-Agent", "KELVANE/1.1 external-publisher"}};
  if (!idempotency_key.empty()) request.headers.emplace_back("Idempotency-Key", std::string(idempotency_key));
  request.body = webhook_body(objective, content);
  request.timeout = std::chrono::seconds(seconds);
  const PublisherReply reply = send_publisher_request(request, {}, url);

  const std::string status = std::to_string(reply.status);
  const std::string bytes = std::to_string(request.body.size());
  Json out = Json::object();
  out["status"] = "completed";
  out["target_url"] = url;
  out["http_method"] = verb;
  out["response_status"] = reply.status;
  out["response_body_preview"] = std::string(text::cut(reply.body, 1200));
  out["published_bytes"] = request.body.size();
  out["summary"] = "Published " + bytes + " byte(s) to " + url + " with HTTP " + status + ".";
  out["evidence"] = Json::array({"url:" + url, "http_status:" + status, "bytes:" + bytes});
  if (reply.truncated) out["reply_note"] = cut_reply_note(request.max_reply_bytes);
  return out;
}

}  // namespace kelvane::tools
