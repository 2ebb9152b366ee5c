/*
 * Runs one HTTP exchange for an adapter and turns failures into exceptions worded for that
 * adapter. perform builds the request, sends it, checks the status and only then parses the body.
 * The parsed reply can be read through ReplyReader, whose failed checks all go through fail, so a
 * read either returns a usable value or throws.
 */
#include "models/providers/provider_wire.h"

#include "common/errors.h"
#include "common/text.h"
#include "models/model_records.h"
#include "models/providers/base_provider.h"

namespace kelvane::models::providers::wire {

std::string excerpt(std::string_view body, const std::vector<std::string>& secrets) {
  // Redaction runs before the cut: done after it, a secret lying across the 200-character limit
  // would leave its first part readable.
  std::string clean = text::repair_utf8(body);
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = clean.find(secret); at != std::string::npos; at = clean.find(secret, at)) {
      clean.replace(at, secret.size(), "[redacted]");
      // Steps over the ten characters of the marker, so a secret that occurs within "[redacted]"
      // is not matched again without end.
      at += 10;
    }
  }
  return std::string(text::cut(clean, 200));
}

Reply perform(const Exchange& exchange) {
  HttpRequest request;
  request.method = exchange.method;
  request.url = exchange.url;
  request.headers = exchange.headers;
  if (exchange.method == "POST") request.body = json::dump_compact(exchange.body);
  request.timeout = exchange.timeout;
  request.cancel = exchange.cancel;

  const auto start = std::chrono::steady_clock::now();
  HttpResponse response;
  try {
    response = HttpClient().send(request);
  } catch (const HttpTransportError& e) {
    // The kind is kept so that callers can still tell transport failures apart.
    throw HttpTransportError(e.kind(), exchange.provider_label + " request failed: " + e.what());
  } catch (const InvalidArgument& e) {
    throw InvalidArgument(exchange.provider_label + " API host is not usable: " + e.what());
  }
  // A rate limit passes with time: transient, so a step may try again,
  // and the provider's wish to be left alone for a while is passed on.
  if (response.status == 429) {
    const auto header = response.header("Retry-After");
    // An absent or unreadable header gives a default RetryAfter, so the 429 is still thrown as
    // RateLimited.
    const RetryAfter wait = header ? parse_retry_after(*header).value_or(RetryAfter{}) : RetryAfter{};
    if (exchange.quota_message) throw RateLimited(*exchange.quota_message, wait);
    throw RateLimited(exchange.status_error_label + " 429: " + excerpt(response.body, exchange.secrets), wait);
  }
  if (response.status != 200) {
    throw Error(exchange.status_error_label + " " + std::to_string(response.status) + ": " +
                excerpt(response.body, exchange.secrets));
  }
  Reply reply;
  try {
    reply.json = Json::parse(response.body);
  } catch (const Json::parse_error& e) {
    // Gives only the byte position, as the library's own text would quote part of the reply. This
    // handler must precede the one for Json::exception, its base class.
    throw Error(exchange.provider_label + " reply is not valid JSON (parse error at byte " + std::to_string(e.byte) +
                ")");
  } catch (const Json::exception& e) {  // JSON whose numbers do not fit
    throw Error(exchange.provider_label + " reply is not valid JSON (" + e.what() + ")");
  }
  reply.latency_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return reply;
}

void ReplyReader::fail(const std::string& problem) const {
  throw Error(label_ + " reply has an unexpected shape: " + problem);
}

const Json& ReplyReader::object(const Json& value, const std::string& what) const {
  if (!value.is_object()) fail(what + " is not an object");
  return value;
}

// find gives end() on a value that is not an object, so that case is reported as a missing key.
const Json& ReplyReader::object_member(const Json& value, const char* key) const {
  const auto it = value.find(key);
  if (it == value.end()) fail(std::string("no `") + key + "`");
  if (!it->is_object()) fail(std::string("`") + key + "` is not an object");
  return *it;
}

const Json& ReplyReader::first_element(const Json& value, const char* key) const {
  const auto it = value.find(key);
  if (it == value.end() || it->is_null()) fail(std::string("no `") + key + "`");
  if (!it->is_array()) fail(std::string("`") + key + "` is not a list");
  if (it->empty()) fail(std::string("`") + key + "` is empty");
  if (!it->front().is_object()) fail(std::string("the first of `") + key + "` is not an object");
  return it->front();
}

std::string ReplyReader::text(const Json& value, const char* key, bool required) const {
  const auto it = value.find(key);
  if (it == value.end()) {
    if (required) fail(std::string("no `") + key + "`");
    return {};
  }
  if (it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Wrapping the list in a Message lets its text() read the parts, so the list format is not
  // handled a second time here.
  if (it->is_array()) return Message{"assistant", *it, std::nullopt}.text();
  fail(std::string("`") + key + "` is not text");
}

// Unlike text, this turns null into the fallback and refuses a list.
std::string ReplyReader::text_or(const Json& value, const char* key, const std::string& fallback) const {
  const auto it = value.find(key);
  if (it == value.end() || it->is_null()) return fallback;
  if (!it->is_string()) fail(std::string("`") + key + "` is not text");
  return it->get<std::string>();
}

// An odd count does not fail the reply: 12 gives 12, while 12.0 and "12" give 0.
long long token_count(const Json& value, const char* key) {
  if (!value.is_object()) return 0;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number_integer()) return 0;
  return it->get<long long>();
}

}  // namespace kelvane::models::providers::wire
