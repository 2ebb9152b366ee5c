// PortalAccountClient: the program's only way to the remote account portal,
// a JSON-over-HTTP service behind one API entry script. Each operation is
// one request to the entry script's address followed by the operation's
// path ("…/index.php/auth/login"), with `Accept: application/json`, a JSON
// body where the operation has one, and the caller's portal session token
// as the cookie `kelvane_portal_session` where the operation takes one.
// A client made with an access secret sends it as the X-Kelvane-Portal-Secret
// header on every request: the portal embedded in the desktop answers no one
// else. Redirects are never followed (the session cookie must not travel to
// another host).
//
// Reply bodies decode as: empty → {}; not JSON → {"error": "Portal returned
// invalid JSON."}; a JSON object → itself; any other JSON value →
// {"data": value}. A 4xx/5xx reply raises PortalApiError with the portal's
// status and decoded body; no reply at all raises PortalApiError 502
// "Portal connection failed: {reason}".
//
// Thread-safety: the client holds only its base address and time-out; one
// instance may be used from several threads at once, each call on its own
// connection.
#pragma once

#include <optional>
#include <string>

#include "common/errors.h"
#include "common/json.h"

namespace kelvane::desktop {

// Name of the cookie that carries the portal session token (in the portal
// exchange and in the local page's cookie jar).
inline constexpr const char* kPortalSessionCookie = "kelvane_portal_session";
// The header that carries the embedded portal's per-process secret.
inline constexpr const char* kPortalAccessHeader = "X-Kelvane-Portal-Secret";

// The outcome of one successful exchange.
struct PortalApiReply {
  int status = 200;                          // HTTP status of the reply
  Json payload = Json::object();             // the decoded body (always an object)
  std::optional<std::string> session_token;  // the reply's non-empty kelvane_portal_session cookie
};

// A portal failure: the reply's status (500 when none applies) and its
// decoded body, or {"error": message} when that body is empty. body() of
// the base class holds the payload's compact JSON text.
class PortalApiError : public kelvane::PortalApiError {
 public:
  explicit PortalApiError(const std::string& message, int status = 500, Json payload = Json::object());
  const Json& payload() const { return payload_; }

 private:
  Json payload_;
};

class PortalAccountClient {
 public:
  // `base_url` is the entry script's address; trailing slashes are dropped.
  // A non-empty `access_secret` goes with every request.
  explicit PortalAccountClient(std::string base_url, int timeout_seconds = 20, std::string access_secret = "");

  const std::string& base_url() const { return base_url_; }
  int timeout_seconds() const { return timeout_seconds_; }

  // Every operation throws PortalApiError as described above.
  Json auth_me(const std::string& session_token) const;
  // `register` of the portal protocol (the word is reserved in C++).
  PortalApiReply register_user(const Json& payload) const;
  PortalApiReply login(const Json& payload) const;
  PortalApiReply logout(const std::string& session_token) const;
  Json request_verification(const std::string& session_token) const;
  Json verify_email(const std::string& token, const std::optional<std::string>& session_token = std::nullopt) const;
  Json request_password_reset(const std::string& email) const;
  PortalApiReply reset_password(const std::string& token, const std::string& password) const;
  Json start_device_login(const Json& payload = Json::object()) const;
  // `device_code` travels percent-encoded as one query value.
  PortalApiReply device_login_status(const std::string& device_code) const;
  Json list_user_keys(const std::string& session_token) const;
  Json save_user_key(const std::string& session_token, const Json& payload) const;
  // DELETE /user/keys?provider=P (percent-encoded): removes the caller's set
  // for the provider; the reply payload lists what is left.
  Json delete_user_key(const std::string& session_token, const std::string& provider) const;
  // The reply's `secrets` map (provider → field → text); {} when it has none.
  Json export_user_secrets(const std::string& session_token) const;
  Json admin_overview(const std::string& session_token) const;
  Json admin_users(const std::string& session_token) const;
  Json admin_approvals(const std::string& session_token) const;
  Json admin_missions(const std::string& session_token) const;
  Json admin_key_health(const std::string& session_token) const;
  Json admin_outbox(const std::string& session_token) const;
  // GET /admin/access, or POST it with `change` ({email, folders} or
  // {email, revoke: true}): who may use the desktop.
  Json admin_access(const std::string& session_token, const std::optional<Json>& change) const;
  void sync_mission(const std::string& session_token, const Json& payload) const;
  void sync_approvals(const std::string& session_token, const Json& payload) const;

  // One exchange: `path` (with any query) appended to the base address, the
  // body sent when given, the token as cookie when given and not empty.
  PortalApiReply request(const std::string& method, const std::string& path, const std::optional<Json>& body,
                         const std::optional<std::string>& session_token) const;

 private:
  std::string base_url_;
  int timeout_seconds_;
  std::string access_secret_;
};

}  // namespace kelvane::desktop
