/*
 * Turns each portal operation into one HTTP exchange and its reply into JSON. The operation
 * methods only choose a verb, path, body and session token and hand them to request, which builds
 * the message, sends it and sorts the outcome by status. Statuses below 300 come back as a
 * PortalApiReply; everything else, including a failed connection, leaves as a PortalApiError.
 * Nothing is remembered between calls: a session token found in a reply is handed to the caller,
 * who must pass it to later calls.
 */
#include "desktop/portal_client.h"

#include <chrono>
#include <utility>

#include "common/http_client.h"
#include "common/text.h"

namespace kelvane::desktop {
namespace {

// Every path returns an object, so error_text and export_user_secrets can call find on the result
// without checking its type. Unreadable JSON does not throw here: on a success status the caller
// gets a normal reply whose payload holds an "error" key.
Json decode_body(const std::string& text) {
  if (text.empty()) return Json::object();
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception&) {
    return Json{{"error", "Portal returned invalid JSON."}};
  }
  if (value.is_object()) return value;
  // A bare array, number or null is wrapped, so the body [1,2] becomes {"data": [1,2]}.
  return Json{{"data", std::move(value)}};
}

// The value of the session cookie among the reply's Set-Cookie headers (the
// last one wins); nothing when absent or empty.
std::optional<std::string> session_token_of(const HttpResponse& response) {
  std::optional<std::string> token;
  for (const std::string& header : response.header_values("Set-Cookie")) {
    // Drops attributes such as Path. Without a ';' find gives npos and the whole header is taken.
    const std::string_view pair = std::string_view(header).substr(0, header.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(pair.substr(0, eq)) != kPortalSessionCookie) continue;
    // Splitting at the first '=' keeps later ones in the value: "kelvane_portal_session=ab==;
    // Path=/" yields "ab==".
    std::string_view value = text::trim(pair.substr(eq + 1));
    // The length check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // An empty value resets the token, so a cookie that is set and then cleared in the same reply
    // ends as no token.
    token = value.empty() ? std::nullopt : std::optional<std::string>(std::string(value));
  }
  return token;
}

// Prefers the portal's own "error" value, written as compact JSON when it is not a string; a null
// counts as absent. Otherwise the status line serves: an empty 404 reply with reason "Not Found"
// gives "HTTP Error 404: Not Found".
std::string error_text(const Json& payload, const HttpResponse& response) {
  if (const auto it = payload.find("error"); it != payload.end() && !it->is_null()) {
    return it->is_string() ? it->get<std::string>() : json::dump_compact(*it);
  }
  std::string text = "HTTP Error " + std::to_string(response.status);
  if (!response.reason.empty()) text += ": " + response.reason;
  return text;
}

}  // namespace

// The base class is initialised before payload_, so it must copy from payload; only the later
// member initialiser may move it. Both apply the same test, which keeps body() and payload() in
// agreement.
PortalApiError::PortalApiError(const std::string& message, int status, Json payload)
    : kelvane::PortalApiError(
          status, json::dump_compact(payload.is_object() && !payload.empty() ? payload : Json{{"error", message}}),
          message),
      payload_(payload.is_object() && !payload.empty() ? std::move(payload) : Json{{"error", message}}) {}

// A zero or negative time-out becomes 20 seconds. Trailing slashes go because each operation's
// path starts with its own, and request joins the two without a separator.
PortalAccountClient::PortalAccountClient(std::string base_url, int timeout_seconds, std::string access_secret)
    : base_url_(std::move(base_url)),
      timeout_seconds_(timeout_seconds > 0 ? timeout_seconds : 20),
      access_secret_(std::move(access_secret)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

PortalApiReply PortalAccountClient::request(const std::string& method, const std::string& path,
                                            const std::optional<Json>& body,
                                            const std::optional<std::string>& session_token) const {
  HttpRequest request;
  request.method = method;
  request.url = base_url_ + path;
  request.timeout = std::chrono::seconds(timeout_seconds_);
  // A 3xx reply therefore comes back as a response and is turned into an error below.
  request.follow_redirects = false;
  request.headers.emplace_back("Accept", "application/json");
  // No body and an empty object differ: the first sends no Content-Type, the second sends "{}".
  if (body) {
    request.body = json::dump_compact(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!access_secret_.empty()) request.headers.emplace_back(kPortalAccessHeader, access_secret_);
  if (session_token && !session_token->empty()) {
    request.headers.emplace_back("Cookie", std::string(kPortalSessionCookie) + "=" + *session_token);
  }
  HttpResponse response;
  // Both failures become status 502, so callers handle a single exception type.
  try {
    response = HttpClient().send(request);
  } catch (const HttpTransportError& e) {
    throw PortalApiError(std::string("Portal connection failed: ") + e.what(), 502);
  } catch (const InvalidArgument& e) {
    // A base address that is not http(s): the portal cannot be reached.
    throw PortalApiError(std::string("Portal connection failed: ") + e.what(), 502);
  }
  // A response carrying status 0 is treated as a success.
  const int status = response.status != 0 ? response.status : 200;
  if (status >= 400) {
    Json payload = decode_body(text::repair_utf8(response.body));
    // The message must be built before the payload is moved into the exception.
    const std::string message = error_text(payload, response);
    throw PortalApiError(message, status, std::move(payload));
  }
  // Reported as 502 rather than the 3xx itself, so callers do not mistake it for a reply of the
  // operation.
  if (status >= 300) {
    throw PortalApiError("Portal connection failed: the portal redirected the request (HTTP " + std::to_string(status) +
                             "); redirects are not followed.",
                         502);
  }
  PortalApiReply reply;
  reply.status = status;
  reply.payload = decode_body(text::repair_utf8(response.body));
  reply.session_token = session_token_of(response);
  return reply;
}

Json PortalAccountClient::auth_me(const std::string& session_token) const {
  return request("GET", "/auth/me", std::nullopt, session_token).payload;
}

// Operations that may change the session return the whole reply, because the payload alone would
// lose the new token.
PortalApiReply PortalAccountClient::register_user(const Json& payload) const {
  return request("POST", "/auth/register", payload, std::nullopt);
}

PortalApiReply PortalAccountClient::login(const Json& payload) const {
  return request("POST", "/auth/login", payload, std::nullopt);
}

PortalApiReply PortalAccountClient::logout(const std::string& session_token) const {
  return request("POST", "/auth/logout", std::nullopt, session_token);
}

Json PortalAccountClient::request_verification(const std::string& session_token) const {
  return request("POST", "/auth/request-verification", std::nullopt, session_token).payload;
}

Json PortalAccountClient::verify_email(const std::string& token,
                                       const std::optional<std::string>& session_token) const {
  return request("POST", "/auth/verify-email", Json{{"token", token}}, session_token).payload;
}

Json PortalAccountClient::request_password_reset(const std::string& email) const {
  return request("POST", "/auth/request-password-reset", Json{{"email", email}}, std::nullopt).payload;
}

PortalApiReply PortalAccountClient::reset_password(const std::string& token, const std::string& password) const {
  return request("POST", "/auth/reset-password", Json{{"token", token}, {"password", password}}, std::nullopt);
}

Json PortalAccountClient::start_device_login(const Json& payload) const {
  // A null payload is sent as {} so that the body is still a JSON object.
  return request("POST", "/auth/device/start", payload.is_null() ? Json::object() : payload, std::nullopt).payload;
}

PortalApiReply PortalAccountClient::device_login_status(const std::string& device_code) const {
  // Encoding keeps a code such as "a&b" one query value, "a%26b".
  return request("GET", "/auth/device/status?device_code=" + url_encode(device_code), std::nullopt, std::nullopt);
}

Json PortalAccountClient::list_user_keys(const std::string& session_token) const {
  return request("GET", "/user/keys", std::nullopt, session_token).payload;
}

Json PortalAccountClient::save_user_key(const std::string& session_token, const Json& payload) const {
  return request("POST", "/user/keys", payload, session_token).payload;
}

Json PortalAccountClient::delete_user_key(const std::string& session_token, const std::string& provider) const {
  return request("DELETE", "/user/keys?provider=" + url_encode(provider), std::nullopt, session_token).payload;
}

Json PortalAccountClient::export_user_secrets(const std::string& session_token) const {
  // The payload needs a name because the iterator points into it; the result is copied out before
  // it is destroyed.
  const Json payload = request("GET", "/user/keys/export", std::nullopt, session_token).payload;
  const auto it = payload.find("secrets");
  if (it == payload.end() || !it->is_object()) return Json::object();
  return *it;
}

Json PortalAccountClient::admin_overview(const std::string& session_token) const {
  return request("GET", "/admin/overview", std::nullopt, session_token).payload;
}

Json PortalAccountClient::admin_users(const std::string& session_token) const {
  return request("GET", "/admin/users", std::nullopt, session_token).payload;
}

Json PortalAccountClient::admin_approvals(const std::string& session_token) const {
  return request("GET", "/admin/approvals", std::nullopt, session_token).payload;
}

Json PortalAccountClient::admin_missions(const std::string& session_token) const {
  return request("GET", "/admin/missions", std::nullopt, session_token).payload;
}

Json PortalAccountClient::admin_key_health(const std::string& session_token) const {
  return request("GET", "/admin/key-health", std::nullopt, session_token).payload;
}

Json PortalAccountClient::admin_outbox(const std::string& session_token) const {
  return request("GET", "/admin/outbox", std::nullopt, session_token).payload;
}

Json PortalAccountClient::admin_access(const std::string& session_token, const std::optional<Json>& change) const {
  // The presence of a change selects both verb and body, so even an empty object is posted.
  return request(change ? "POST" : "GET", "/admin/access", change, session_token).payload;
}

// The reply is dropped; failure shows only as an exception.
void PortalAccountClient::sync_mission(const std::string& session_token, const Json& payload) const {
  request("POST", "/desktop/missions/sync", payload, session_token);
}

void PortalAccountClient::sync_approvals(const std::string& session_token, const Json& payload) const {
  request("POST", "/desktop/approvals/sync", payload, session_token);
}

}  // namespace kelvane::desktop
