// LocalPortal: the account portal KELVANE ships, for one machine and no
// outside service. It answers the portal wire protocol the desktop's portal
// client speaks (operations as paths after the API entry, JSON bodies, the
// session in the cookie kelvane_portal_session) and serves the small HTML
// pages a person uses in a browser: the device sign-in approval page, the
// e-mail verification page and the password-reset page.
//
// Paths: the API lives under kApiPrefix ("/api/auth/me" ...), so the client's
// base address is "<portal url>/api"; the pages are "/", "/device",
// "/verify-email" and "/reset-password".
//
// Accounts are the account store's (slow salted password hashes, sessions
// stored as token hashes, provider keys encrypted); sessions last
// `session_days` and are pushed forward on use. Mail is never sent: every
// message goes to the outbox (delivery_mode "local"). Sign-in failures are
// limited per address (5 a minute, then 429) and an unknown address costs the
// same password hash as a wrong password.
//
// Administrators: the first account of an empty portal (settled in the
// database, so two processes registering at once make one), and an account
// whose verified address equals `manager_email` (when that is set). An
// account may use the desktop when it is an administrator or its address
// was admitted (`admitted` and the granted `folders` in every user view).
//
// Requests that change something (any method but GET) with an Origin
// header other than the portal's own get 403; API bodies must be JSON (415).
//
// Thread-safety: handle() may be called from many threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/clock_ids.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/mutex.h"
#include "portal/portal_store.h"
#include "portal/sign_in_limiter.h"

namespace kelvane::portal {

inline constexpr const char* kApiPrefix = "/api";
inline constexpr const char* kSessionCookieName = "kelvane_portal_session";
// The header that must carry `access_secret` when the portal has one.
inline constexpr const char* kAccessSecretHeader = "X-Kelvane-Portal-Secret";
inline constexpr double kVerificationTokenSeconds = 24 * 3600;
inline constexpr double kResetTokenSeconds = 3600;
inline constexpr double kDeviceLoginSeconds = 600;
inline constexpr int kDevicePollSeconds = 5;

struct LocalPortalOptions {
  std::filesystem::path data_dir = default_portal_data_dir();  // created when missing (0700)
  // An address whose account becomes an administrator once verified; empty:
  // none. Only an address the operator set on purpose belongs here.
  std::string manager_email;
  // Where a browser reaches the portal ("http://127.0.0.1:8765"), for the
  // links in pages and mail; can also be set later with set_public_url.
  std::string public_url;
  int session_days = 30;
  // When set, every request must carry it in kAccessSecretHeader (else
  // 403): the portal embedded in the desktop answers only its desktop.
  std::string access_secret;
  SignInLimits sign_in_limits;
  const Clock* clock = &SystemClock::instance();  // must outlive the portal
};

class LocalPortal {
 public:
  // Opens the portal's database. Throws Error when the data folder or the
  // database cannot be used.
  explicit LocalPortal(LocalPortalOptions options);
  LocalPortal(const LocalPortal&) = delete;
  LocalPortal& operator=(const LocalPortal&) = delete;

  // Answers one request. Never throws: failures become JSON {"error": text}
  // replies (400 bad input, 401 not signed in, 403 not an administrator,
  // 404 unknown, 409 existing account, 429 too many failures, 500 the rest).
  ServerReply handle(const ServerRequest& request);

  // Sets the address used in links (no trailing "/").
  void set_public_url(std::string url);
  std::string public_url() const;

  // {"users": every account oldest first, with is_admin as the portal
  // grants it and email_verified} (the admin users view).
  Json users_view();
  // {"delivery_mode": "local", "messages": the outbox, newest first}.
  Json outbox_view();

  PortalStore& store() { return store_; }

 private:
  struct Caller;  // the signed-in user of a request

  ServerReply route_api(const ServerRequest& request, const std::string& path);
  ServerReply route_page(const ServerRequest& request, const std::string& path);

  // API operations.
  ServerReply auth_me(const ServerRequest& request);
  ServerReply register_user(const Json& body);
  ServerReply login(const Json& body);
  ServerReply logout(const ServerRequest& request);
  ServerReply request_verification(const ServerRequest& request);
  ServerReply verify_email(const Json& body);
  ServerReply request_password_reset(const Json& body);
  ServerReply reset_password(const Json& body);
  ServerReply start_device_login(const Json& body);
  ServerReply device_login_status(const ServerRequest& request);
  ServerReply list_user_keys(const ServerRequest& request);
  ServerReply save_user_key(const ServerRequest& request, const Json& body);
  ServerReply delete_user_key(const ServerRequest& request);
  ServerReply export_user_secrets(const ServerRequest& request);
  ServerReply admin_view(const ServerRequest& request, const std::string& view);
  // GET or POST /admin/access: who may use the desktop ({email, folders}
  // admits and grants, {email, revoke: true} withdraws).
  ServerReply admin_access(const ServerRequest& request, const Json& body);
  ServerReply sync_mission(const ServerRequest& request, const Json& body);
  ServerReply sync_approvals(const ServerRequest& request, const Json& body);

  // Pages.
  ServerReply device_page(const ServerRequest& request);
  ServerReply verify_page(const ServerRequest& request);
  ServerReply reset_page(const ServerRequest& request);

  // The signed-in caller, or nullopt (the session is pushed forward on use).
  std::optional<Caller> caller(const ServerRequest& request);
  // The signed-in caller; throws a 401 reply's error (login required) when
  // there is none.
  Caller signed_in_caller(const ServerRequest& request);
  // The user as replies show it (is_admin as the portal grants it, email_verified).
  Json user_view(const std::string& user_id);
  bool is_admin(const Json& user, bool verified) const;
  // Whether an Origin header names this portal (its public address, or the
  // same port under another loopback name).
  bool same_origin(const std::string& origin) const;
  // Checks an address and password under the failure limit: the user id,
  // or nullopt; throws a 429 reply's error once the address is locked.
  std::optional<std::string> check_password(const std::string& email, const std::string& password);
  // A new session for the user as a signed-in reply with the cookie.
  ServerReply signed_in_reply(const std::string& user_id, Json extra = Json::object());
  // Writes a verification mail for the user; returns the "verification" object.
  Json send_verification(const std::string& user_id);
  Json keys_payload(const std::string& user_id);
  // keys_payload with "ok" and `message`, as a 200 reply.
  ServerReply keys_changed_reply(const std::string& user_id, const std::string& message);

  // Constant after construction.
  const Clock& clock_;
  const std::string manager_email_;  // trimmed, lowercased
  const int session_days_;
  PortalStore store_;
  SignInLimiter limiter_;
  const std::string access_secret_;

  mutable Mutex url_mutex_;
  std::string public_url_ GUARDED_BY(url_mutex_);
};

}  // namespace kelvane::portal
