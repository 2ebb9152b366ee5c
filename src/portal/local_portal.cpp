/*
 * Serves a small account portal over HTTP, as a JSON API for the desktop and as HTML pages for a
 * browser. A request enters through handle, which checks the access secret, the origin and the
 * content type, then passes it to route_api or route_page; handlers report failure by throwing,
 * and handle turns the exception into a status. Accounts, sessions, one-time tokens, device
 * sign-ins and outbox messages live in store_, shared by both sides, so a token issued by an API
 * call can be spent on a page. Sign-in failures are counted in limiter_, and identity is derived
 * anew from the session cookie on each request that needs it.
 */
#include "portal/local_portal.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/http_server.h"
#include "common/logging.h"
#include "common/text.h"
#include "models/providers/provider_hosts.h"
#include "models/providers/provider_registry.h"
#include "models/providers/provider_table.h"
#include "portal/portal_pages.h"

namespace kelvane::portal {
namespace {

// Applies to one provider key field and to one folder path.
constexpr std::size_t kMaxFieldChars = 4096;
constexpr std::size_t kMaxSyncedApprovals = 500;

// A failure with the HTTP status it is answered with.
class ApiFailure : public Error {
 public:
  ApiFailure(int status, const std::string& message) : Error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

const char* const kLoginRequired = "Login required.";
const char* const kTooManyFailures = "Too many failed sign-in attempts. Try again in a minute.";

// The limiter's keys and the manager address both pass through here, so a change of letter case or
// a stray space does not make a second identity.
std::string normalise_email(std::string_view email) { return text::to_lower(text::trim(email)); }

// Invalid UTF-8 is written as the replacement character. The library's default handler would throw
// instead, and a single bad byte in stored text would then turn the whole reply into a failure.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Replies can carry session details and provider secrets, hence no-store on all of them. The extra
// headers are appended after the defaults and do not replace a default of the same name.
ServerReply json_reply(int status, const Json& payload, HttpHeaders extra = {}) {
  ServerReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  for (auto& header : extra) reply.headers.push_back(std::move(header));
  reply.body = dump(payload);
  return reply;
}

ServerReply error_reply(int status, const std::string& message) { return json_reply(status, Json{{"error", message}}); }

// "same-origin": token links never leak to other sites, and the pages' own
// form posts still carry their Origin (under "no-referrer" a browser sends
// "Origin: null", which the cross-site check refuses).
ServerReply html_reply(int status, std::string html) {
  ServerReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"},
                   {"Cache-Control", "no-store"},
                   {"Content-Security-Policy",
                    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'"},
                   {"X-Frame-Options", "DENY"},
                   {"Referrer-Policy", "same-origin"}};
  reply.body = std::move(html);
  return reply;
}

// The attributes close the string so that logout can append Max-Age=0. A browser drops a cookie
// only if the name and Path match those it was set with, so both uses must build it here.
std::string session_cookie(const std::string& token) {
  return std::string(kSessionCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Lax";
}

// The session token from every Cookie header of the request, trimmed.
std::string session_token(const ServerRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (text::to_lower(name) != "cookie") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      // Takes one pair per turn: from "a=1; b=2" the first turn reads a=1 and leaves " b=2", whose
      // leading space the next trim removes. With no semicolon left, rest becomes empty and the
      // loop ends.
      const std::size_t semi = rest.find(';');
      const std::string_view pair = text::trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Splitting at the first equals sign keeps any later ones inside the value.
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && text::trim(pair.substr(0, eq)) == kSessionCookieName) {
        return std::string(text::trim(pair.substr(eq + 1)));
      }
    }
  }
  return "";
}

// A JSON object body, or an empty map for anything else.
Json body_map(const ServerRequest& request) {
  if (request.body.empty()) return Json::object();
  // With exceptions off, malformed JSON yields a discarded value, which is not an object. Handlers
  // then see an empty body and complain about the missing field, not about the syntax.
  Json parsed = Json::parse(request.body, nullptr, false);
  return parsed.is_object() ? parsed : Json::object();
}

// A text field read leniently: missing or not text is "".
std::string text_field(const Json& body, const char* name) {
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// For names, addresses and tokens, where pasted spaces are noise. Passwords are read with
// text_field instead, since a space may belong to them.
std::string trimmed_field(const Json& body, const char* name) {
  return std::string(text::trim(text_field(body, name)));
}

std::string form_field(const std::map<std::string, std::string>& form, const char* name) {
  const auto it = form.find(name);
  return it == form.end() ? "" : it->second;
}

bool is_supported_provider(const std::string& name) {
  const auto names = models::providers::supported_provider_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The key fields a provider's adapter reads from a user's set.
std::vector<std::string> known_fields(const std::string& provider) {
  return models::providers::provider_entry(provider).key_fields;
}

// Gives the lower-case name, or throws before the name reaches known_fields or the store. The
// echoed input is cut to 40 so that a huge value does not come back in the error.
std::string provider_argument(const std::string& raw) {
  const std::string provider = text::to_lower(text::trim(raw));
  if (provider.empty()) throw InvalidArgument("provider is required.");
  if (!is_supported_provider(provider)) {
    throw InvalidArgument("Unknown provider: " + std::string(text::cut(provider, 40)) + ".");
  }
  return provider;
}

}  // namespace

// The identity behind one request. The user field holds the result of user_view, computed for this
// request, so admin checks read is_admin from it and not from the raw account record.
struct LocalPortal::Caller {
  std::string user_id;
  std::string token;
  Json user;
};

// The clock pointer is dereferenced at once and must not be null; sessions, store and limiter
// share that clock. A session lasts at least one day even if the option is zero or negative.
// Trailing slashes are removed from the public URL because paths such as /device are appended to
// it.
LocalPortal::LocalPortal(LocalPortalOptions options)
    : clock_(*options.clock),
      manager_email_(normalise_email(options.manager_email)),
      session_days_(std::max(1, options.session_days)),
      store_(options.data_dir, *options.clock),
      limiter_(*options.clock, options.sign_in_limits),
      access_secret_(std::move(options.access_secret)),
      public_url_(std::move(options.public_url)) {
  while (!public_url_.empty() && public_url_.back() == '/') public_url_.pop_back();
}

void LocalPortal::set_public_url(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The URL may be replaced while requests are being served, so it is written and read under the
  // same mutex; public_url hands out a copy that stays valid after the lock is released.
  MutexLock lock(url_mutex_);
  public_url_ = std::move(url);
}

std::string LocalPortal::public_url() const {
  MutexLock lock(url_mutex_);
  return public_url_;
}

// Accepts the portal's exact origin, or one of three loopback names with the same port, because a
// browser may open the same server under any of them.
bool LocalPortal::same_origin(const std::string& origin) const {
  const std::string own = public_url();
  if (origin == own) return true;
  // The last colon is the one before the port, even for an IPv6 host full of colons. With an own
  // URL ending in :8123, localhost on 8123 passes and localhost on 9000 does not. For a URL
  // without a port the suffix starts at the scheme's colon and matches no loopback origin.
  const std::size_t colon = own.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string port = own.substr(colon);
  for (const char* host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin == host + port) return true;
  }
  return false;
}

ServerReply LocalPortal::handle(const ServerRequest& request) {
  // An empty secret switches this check off. Otherwise it precedes routing, so it covers pages as
  // well as the API, and a missing header is compared as an empty string. The constant-time
  // comparison keeps the response time from showing how much of a guess matched.
  if (!access_secret_.empty() &&
      !crypto::constant_time_equal(request.header(kAccessSecretHeader).value_or(""), access_secret_)) {
    return error_reply(403, "This portal answers only the desktop that started it.");
  }
  // The slash is part of the test, so a longer first segment that merely begins like the API
  // prefix is treated as a page path.
  const std::string prefix = std::string(kApiPrefix) + "/";
  const bool api = text::starts_with(request.path, prefix);
  // Browsers may send simple cross-site POSTs with the cookie of this host;
  // only this portal's own pages, and callers that send no Origin (the
  // desktop server), may change anything.
  if (request.method != "GET") {
    const std::string origin = request.header("Origin").value_or("");
    if (!origin.empty() && !same_origin(origin)) return error_reply(403, "Cross-site request refused.");
    // Requests without a body, such as a logout, need no content type. The prefix test lets a
    // charset parameter follow. Asking for JSON also matters in browsers, where plain forms cannot
    // send that type and cross-origin scripts need a preflight for it.
    if (api && !request.body.empty() &&
        !text::starts_with(text::to_lower(request.header("Content-Type").value_or("")), "application/json")) {
      return error_reply(415, "Content-Type must be application/json.");
    }
  }
  try {
    // Dropping one character less than the prefix keeps its slash, so route_api compares against
    // paths such as /auth/me.
    if (api) return route_api(request, request.path.substr(prefix.size() - 1));
    return route_page(request, request.path);
  } catch (const ApiFailure& e) {
    return error_reply(e.status(), e.what());
  } catch (const InvalidArgument& e) {
    return error_reply(400, e.what());
  } catch (const AlreadyExists& e) {
    return error_reply(409, e.what());
  } catch (const NotFound& e) {
    return error_reply(404, e.what());
  } catch (const std::exception& e) {
    logging::channel("kelvane.portal")
        ->error("Portal request {} {} failed: {}", request.method, request.path, e.what());
    // The detail goes to the log alone, since an unexpected exception may describe internals; the
    // typed errors above carry messages written for the user.
    return error_reply(500, "Internal portal error.");
  }
}

ServerReply LocalPortal::route_api(const ServerRequest& request, const std::string& path) {
  const std::string& method = request.method;
  const bool get = method == "GET";
  const bool post = method == "POST";
  // Used on the left of a comma operator, which is evaluated first: a wrong method throws 405
  // before the body is parsed or the handler runs. Paths that match nothing end in 404.
  const auto only = [&](bool allowed) {
    if (!allowed) throw ApiFailure(405, "Method not allowed.");
  };
  if (path == "/auth/me") return only(get), auth_me(request);
  if (path == "/auth/register") return only(post), register_user(body_map(request));
  if (path == "/auth/login") return only(post), login(body_map(request));
  if (path == "/auth/logout") return only(post), logout(request);
  if (path == "/auth/request-verification") return only(post), request_verification(request);
  if (path == "/auth/verify-email") return only(post), verify_email(body_map(request));
  if (path == "/auth/request-password-reset") return only(post), request_password_reset(body_map(request));
  if (path == "/auth/reset-password") return only(post), reset_password(body_map(request));
  if (path == "/auth/device/start") return only(post), start_device_login(body_map(request));
  if (path == "/auth/device/status") return only(get), device_login_status(request);
  if (path == "/user/keys") {
    if (get) return list_user_keys(request);
    if (post) return save_user_key(request, body_map(request));
    if (method == "DELETE") return delete_user_key(request);
    throw ApiFailure(405, "Method not allowed.");
  }
  if (path == "/user/keys/export") return only(get), export_user_secrets(request);
  // Must stay above the /admin/ prefix rule, which would otherwise take this path, refuse POST and
  // look for a view called access.
  if (path == "/admin/access") return only(get || post), admin_access(request, body_map(request));
  // The prefix has 7 characters, so /admin/users leaves the view name users.
  if (text::starts_with(path, "/admin/")) return only(get), admin_view(request, path.substr(7));
  if (path == "/desktop/missions/sync") return only(post), sync_mission(request, body_map(request));
  if (path == "/desktop/approvals/sync") return only(post), sync_approvals(request, body_map(request));
  throw ApiFailure(404, "Not found.");
}

// Device, verification and reset pages accept both methods and tell them apart themselves: GET
// shows a form, POST acts on it.
ServerReply LocalPortal::route_page(const ServerRequest& request, const std::string& path) {
  if (request.method != "GET" && request.method != "POST") return error_reply(405, "Method not allowed.");
  if (path == "/" || path == "/index.html") return html_reply(200, index_page(public_url() + kApiPrefix));
  if (path == "/device") return device_page(request);
  if (path == "/verify-email") return verify_page(request);
  if (path == "/reset-password") return reset_page(request);
  return html_reply(404, message_page("Not found", "There is no page at this address."));
}

// --- identity ---

bool LocalPortal::is_admin(const Json& user, bool verified) const {
  // The stored flag is enough by itself. The manager address counts only once verified; otherwise
  // registering with that address would be enough to become an administrator without owning the
  // mailbox.
  if (user.value("is_admin", false)) return true;
  return verified && !manager_email_.empty() && user.value("email", "") == manager_email_;
}

// Builds the user object sent to clients, from the account, its verification state and its access
// entry. A session whose account no longer exists ends in 401 here.
Json LocalPortal::user_view(const std::string& user_id) {
  const auto user = store_.accounts().get_user(user_id);
  if (!user) throw ApiFailure(401, kLoginRequired);
  const bool verified = store_.email_verified_at(user_id).has_value();
  const bool admin = is_admin(*user, verified);
  // An entry without folders and no entry at all both show an empty folder list; admitted tells
  // them apart for users who are not administrators.
  const auto access = store_.access_of((*user)["email"].get<std::string>());
  return Json{{"user_id", user_id},
              {"email", (*user)["email"]},
              {"display_name", (*user)["display_name"]},
              {"is_admin", admin},
              {"email_verified", verified},
              {"admitted", admin || access.has_value()},
              {"folders", access.value_or(std::vector<std::string>{})},
              {"created_at", (*user)["created_at"]},
              {"last_login_at", (*user)["last_login_at"]}};
}

// Gives nothing for a missing cookie or a session the store does not return. A found session is
// renewed as a side effect, so even a plain read can write to the store.
std::optional<LocalPortal::Caller> LocalPortal::caller(const ServerRequest& request) {
  const std::string token = session_token(request);
  if (token.empty()) return std::nullopt;
  const auto session = store_.accounts().get_session(token);
  if (!session) return std::nullopt;
  const std::string user_id = (*session)["user_id"];
  // Push the expiry forward on use, at most once an hour per session.
  const double full = clock_.now() + session_days_ * 86400.0;
  // With 7 days, an extension at time t sets the expiry to t + 604800. At t + 1800 the limit is t
  // + 603000 and nothing is written; at t + 3700 it is t + 604900 and the session is extended.
  if ((*session)["expires_at"].get<double>() < full - 3600) store_.extend_session((*session)["session_id"], full);
  return Caller{user_id, token, user_view(user_id)};
}

// Handlers that need an account call this first, so a missing login is reported before any bad
// field and nothing is changed without a user id.
LocalPortal::Caller LocalPortal::signed_in_caller(const ServerRequest& request) {
  auto who = caller(request);
  if (!who) throw ApiFailure(401, kLoginRequired);
  return std::move(*who);
}

// Shared by the API login and the device page, so failures on either count against the same
// address. A blocked address gets 429 before its password is looked at, even if it is right.
std::optional<std::string> LocalPortal::check_password(const std::string& email, const std::string& password) {
  const std::string address = normalise_email(email);
  if (limiter_.blocked(address)) throw ApiFailure(429, kTooManyFailures);
  // An unknown address costs the account store the same hash as a wrong password.
  const std::optional<Json> user = store_.accounts().authenticate_user(address, password);
  if (!user) {
    // The two causes are not told apart here, so addresses without an account are limited as well.
    // A success wipes the count.
    limiter_.record_failure(address);
    return std::nullopt;
  }
  limiter_.clear(address);
  return (*user)["user_id"].get<std::string>();
}

// Opens a new session and puts its token in the cookie, leaving it out of the JSON built here. The
// entries of extra are copied last and replace payload fields of the same name.
ServerReply LocalPortal::signed_in_reply(const std::string& user_id, Json extra) {
  const Json session = store_.accounts().create_session(user_id, session_days_);
  Json payload{{"authenticated", true}, {"user", user_view(user_id)}};
  for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
  return json_reply(200, payload, {{"Set-Cookie", session_cookie(session["token"])}});
}

// Issues a token and writes the message to the outbox, unless the address is already verified, in
// which case no token is made. The returned object gives the message id but neither token nor
// link, so those have to be read from the outbox. Both branches set sent, which
// request_verification relies on.
Json LocalPortal::send_verification(const std::string& user_id) {
  const Json user = user_view(user_id);
  const std::string email = user["email"];
  Json verification{{"delivery_mode", "local"}, {"email", email}};
  if (user["email_verified"].get<bool>()) {
    verification["sent"] = false;
    verification["message"] = "Email is already verified.";
    return verification;
  }
  // The token is bound to one purpose, and consume_token is asked for the same purpose, so the two
  // kinds of link are kept apart.
  const std::string token = store_.issue_token(TokenPurpose::kVerifyEmail, user_id, kVerificationTokenSeconds);
  const std::string link = public_url() + "/verify-email?token=" + token;
  const std::string display_name = user["display_name"];
  const std::string name = display_name.empty() ? email : display_name;
  OutboxMessage message{"email_verification",
                        email,
                        "Verify your e-mail address for KELVANE",
                        "Hello " + name + ",\n\nConfirm your e-mail address for KELVANE by opening this link:\n" +
                            link + "\n\nOr paste this verification token into KELVANE:\n" + token +
                            "\n\nThe token can be used once, within 24 hours.\n",
                        link,
                        token};
  verification["sent"] = true;
  verification["message_id"] = store_.add_outbox_message(message);
  return verification;
}

// --- accounts ---

ServerReply LocalPortal::auth_me(const ServerRequest& request) {
  // Uses caller, not signed_in_caller, so that the 401 body can also carry authenticated set to
  // false.
  const auto who = caller(request);
  if (!who) return json_reply(401, Json{{"error", kLoginRequired}, {"authenticated", false}});
  return json_reply(200, Json{{"authenticated", true}, {"user", who->user}});
}

ServerReply LocalPortal::register_user(const Json& body) {
  const std::string email = trimmed_field(body, "email");
  const std::string password = text_field(body, "password");
  const std::string display_name = std::string(text::cut(trimmed_field(body, "display_name"), 200));
  // The first account of an empty portal runs it.
  const Json user = store_.accounts().create_user(email, password, display_name, "", /*first_account_is_admin=*/true);
  const std::string user_id = user["user_id"];
  const Json verification = send_verification(user_id);
  // The new account is signed in at once and does not wait for its address to be verified.
  return signed_in_reply(user_id, Json{{"verification", verification},
                                       {"message", "Account created. A verification message is in the outbox."}});
}

ServerReply LocalPortal::login(const Json& body) {
  const auto user_id = check_password(trimmed_field(body, "email"), text_field(body, "password"));
  // One message covers an unknown address and a wrong password, so the answer does not show which
  // addresses have accounts.
  if (!user_id) throw ApiFailure(401, "Invalid email or password.");
  return signed_in_reply(*user_id);
}

// Revokes the session in the store as well as clearing the cookie, because a copy of the token
// would otherwise remain usable. Without a session the answer is the same, so repeating a logout
// does no harm.
ServerReply LocalPortal::logout(const ServerRequest& request) {
  const std::string token = session_token(request);
  if (!token.empty()) store_.accounts().revoke_session(token);
  return json_reply(200, Json{{"authenticated", false}, {"ok", true}},
                    {{"Set-Cookie", session_cookie("") + "; Max-Age=0"}});
}

ServerReply LocalPortal::request_verification(const ServerRequest& request) {
  const Caller who = signed_in_caller(request);
  const Json verification = send_verification(who.user_id);
  const std::string message = verification["sent"].get<bool>()
                                  ? "A verification message was written to the portal outbox."
                                  : "Email is already verified.";
  return json_reply(200, Json{{"ok", true},
                              {"message", message},
                              {"verification", verification},
                              {"delivery_mode", "local"},
                              {"email", verification["email"]}});
}

ServerReply LocalPortal::verify_email(const Json& body) {
  const std::string token = trimmed_field(body, "token");
  if (token.empty()) throw InvalidArgument("Verification token is required.");
  // No login is needed, as the token itself names the account. It is spent before the address is
  // marked, and the view in the reply is built afterwards, so it already shows the verified state.
  const auto user_id = store_.consume_token(TokenPurpose::kVerifyEmail, token);
  if (!user_id) throw InvalidArgument("Invalid or expired verification token.");
  store_.mark_email_verified(*user_id);
  return json_reply(200, Json{{"ok", true}, {"message", "Email verified."}, {"user", user_view(*user_id)}});
}

ServerReply LocalPortal::request_password_reset(const Json& body) {
  const std::string email = normalise_email(trimmed_field(body, "email"));
  // A rough shape check made before the lookup, so this refusal depends on the text typed and not
  // on whether an account exists.
  if (email.empty() || email.find('@') == std::string::npos) throw InvalidArgument("Valid email is required.");
  // The answer is the same whether or not the address has an account.
  if (const auto user_id = store_.user_id_for_email(email)) {
    const std::string token = store_.issue_token(TokenPurpose::kPasswordReset, *user_id, kResetTokenSeconds);
    const std::string link = public_url() + "/reset-password?token=" + token;
    store_.add_outbox_message(OutboxMessage{
        "password_reset", email, "Reset your KELVANE password",
        "Someone asked to reset the KELVANE password of " + email + ".\n\nChoose a new password here:\n" + link +
            "\n\nOr paste this reset token into KELVANE:\n" + token +
            "\n\nThe token can be used once, within 1 hour. If you did not ask for this, ignore this message.\n",
        link, token});
  }
  // Unlike the verification reply, this has no sent flag or message id: either would show whether
  // a message was written, and so whether the account exists.
  const Json reset{{"delivery_mode", "local"}, {"email", email}};
  return json_reply(200, Json{{"ok", true},
                              {"message", "If an account exists for " + email +
                                              ", a password-reset message was written to the portal outbox."},
                              {"reset", reset},
                              {"delivery_mode", "local"},
                              {"email", email}});
}

ServerReply LocalPortal::reset_password(const Json& body) {
  const std::string token = trimmed_field(body, "token");
  const std::string password = text_field(body, "password");
  if (token.empty()) throw InvalidArgument("Reset token is required.");
  // A password that cannot be used must not spend the token.
  if (text::length(password) < 8) throw InvalidArgument("Password must be at least 8 characters.");
  const auto user_id = store_.consume_token(TokenPurpose::kPasswordReset, token);
  if (!user_id) throw InvalidArgument("Invalid or expired reset token.");
  store_.accounts().set_user_password(*user_id, password);
  const Json user = user_view(*user_id);
  // Failures counted before the reset belong to the old password; left in place, they could block
  // a sign-in with the new one.
  limiter_.clear(user["email"]);
  return signed_in_reply(*user_id, Json{{"message", "Password updated."}});
}

// --- device sign-in ---

ServerReply LocalPortal::start_device_login(const Json& body) {
  const std::string mode = text::to_lower(trimmed_field(body, "mode"));
  if (mode == "google") throw InvalidArgument("Google sign-in is not available on the local portal.");
  // Two codes belong to one sign-in: the device code is for the program that polls
  // device_login_status, the user code is for the person who confirms on the device page. The link
  // carries just the user code.
  const NewDeviceLogin login = store_.create_device_login(trimmed_field(body, "display_name"), kDeviceLoginSeconds);
  return json_reply(200, Json{{"device_code", login.device_code},
                              {"user_code", login.user_code},
                              {"verification_url", public_url() + "/device?user_code=" + login.user_code},
                              {"interval_seconds", kDevicePollSeconds},
                              {"expires_in", static_cast<int>(kDeviceLoginSeconds)},
                              {"status", "pending"},
                              {"mode", "browser"}});
}

// The polling end of a device sign-in. The checks run from final states to the open one, and the
// poll that collects an approval also receives the session cookie.
ServerReply LocalPortal::device_login_status(const ServerRequest& request) {
  const std::string device_code = std::string(text::trim(form_field(parse_form(request.query), "device_code")));
  if (device_code.empty()) throw InvalidArgument("device_code is required.");
  const auto login = store_.device_login_by_code(device_code);
  if (!login) throw ApiFailure(404, "Unknown device code.");
  const double now = clock_.now();
  // Ended sign-ins are answered with 200 as well; a poller must read status, not the HTTP code, to
  // know when to stop.
  const auto state = [](const char* status, const char* message) {
    return json_reply(200, Json{{"status", status}, {"authenticated", false}, {"message", message}});
  };
  // Tested before the expiry, so a rejected sign-in keeps that answer and does not turn into an
  // expired one.
  if (login->status == "rejected") return state("rejected", "The sign-in was rejected.");
  // An approval made in time can still be collected for one poll interval past the expiry.
  if (login->status == "approved" && now <= login->expires_at + 2 * kDevicePollSeconds) {
    // Collecting is a separate step in the store that can come back empty, for example when a
    // second poll lost the race for the same approval. That poll is told the code was used and
    // gets no session.
    if (const auto user_id = store_.take_approved_device_login(device_code)) {
      return signed_in_reply(*user_id, Json{{"status", "approved"}});
    }
    return state("expired", "This sign-in code was already used.");
  }
  if (login->status == "delivered") return state("expired", "This sign-in code was already used.");
  // An approval left uncollected for too long also ends here, because its status is no longer
  // pending.
  if (now > login->expires_at || login->status != "pending") return state("expired", "The sign-in code expired.");
  return json_reply(200,
                    Json{{"status", "pending"}, {"authenticated", false}, {"interval_seconds", kDevicePollSeconds}});
}

// The confirming end of a device sign-in. GET shows the form and who asked; POST checks the code,
// then identifies the user by registration or password, then records the decision.
ServerReply LocalPortal::device_page(const ServerRequest& request) {
  if (request.method == "GET") {
    // Both methods normalise the code, so a typed variant is looked up in the same form as the one
    // from the link. An unknown code still shows the form, with no requester name.
    const std::string code = normalise_user_code(form_field(parse_form(request.query), "user_code"));
    std::string requested_by;
    if (const auto login = store_.device_login_by_user_code(code)) requested_by = login->display_name;
    return html_reply(200, device_form_page(code, requested_by, ""));
  }
  const auto form = parse_form(request.body);
  const std::string code = normalise_user_code(form_field(form, "user_code"));
  const std::string action = form_field(form, "action");
  const std::string email = std::string(text::trim(form_field(form, "email")));
  const std::string password = form_field(form, "password");
  // Shows the form again with the code kept, so the user can correct an entry without copying the
  // code a second time.
  const auto again = [&](int status, const std::string& notice) {
    return html_reply(status, device_form_page(code, "", notice));
  };
  const auto login = store_.device_login_by_user_code(code);
  // Checked before the account branch, so a dead code neither creates an account nor adds a failed
  // sign-in to the limiter.
  if (!login || login->status != "pending" || clock_.now() > login->expires_at) {
    return again(400, "This code is unknown, expired or already used. Start the sign-in again in KELVANE.");
  }
  std::string user_id;
  if (action == "register") {
    // Caught here and not left to handle, which would answer the browser with JSON in place of the
    // form.
    try {
      user_id = store_.accounts()
                    .create_user(email, password,
                                 std::string(text::cut(text::trim(form_field(form, "display_name")), 200)), "",
                                 /*first_account_is_admin=*/true)["user_id"]
                    .get<std::string>();
    } catch (const InvalidArgument& e) {
      return again(400, e.what());
    } catch (const AlreadyExists& e) {
      return again(409, e.what());
    }
    send_verification(user_id);
  } else {
    try {
      const auto checked = check_password(email, password);
      if (!checked) return again(401, "Wrong e-mail or password.");
      user_id = *checked;
    } catch (const ApiFailure& e) {
      // This includes the 429 for a blocked address, whose status is passed on with the form.
      return again(e.status(), e.what());
    }
  }
  // Registering and signing in both approve; a rejection too needs valid credentials, since it has
  // passed the password check above.
  const bool approve = action != "reject";
  // Another request may have decided the same code since the check above, so the result is tested
  // again. An account registered in this request remains even if the decision fails.
  if (!store_.decide_device_login(code, user_id, approve)) {
    return again(400, "This code is unknown, expired or already used. Start the sign-in again in KELVANE.");
  }
  // No cookie is set here: the approval signs in the polling desktop, not this browser.
  return html_reply(200, approve ? message_page("Sign-in approved", "You can return to KELVANE now.")
                                 : message_page("Sign-in rejected", "The KELVANE desktop was not signed in."));
}

ServerReply LocalPortal::verify_page(const ServerRequest& request) {
  // Opening the link merely shows a form. The token is spent by the POST, so a mail scanner or
  // link preview that fetches the address does not use it up.
  if (request.method == "GET") {
    return html_reply(200, verify_form_page(form_field(parse_form(request.query), "token")));
  }
  const std::string token = std::string(text::trim(form_field(parse_form(request.body), "token")));
  const auto user_id = store_.consume_token(TokenPurpose::kVerifyEmail, token);
  if (!user_id)
    return html_reply(400, message_page("Not verified", "The verification link is invalid, used or expired."));
  store_.mark_email_verified(*user_id);
  return html_reply(200, message_page("E-mail verified", "Your e-mail address is verified."));
}

ServerReply LocalPortal::reset_page(const ServerRequest& request) {
  if (request.method == "GET") {
    return html_reply(200, reset_form_page(form_field(parse_form(request.query), "token"), ""));
  }
  const auto form = parse_form(request.body);
  const std::string token = std::string(text::trim(form_field(form, "token")));
  const std::string password = form_field(form, "password");
  // Tested before the token is consumed, and the token goes back into the form, so a short
  // password costs the user nothing but a second try.
  if (text::length(password) < 8) {
    return html_reply(400, reset_form_page(token, "Password must be at least 8 characters."));
  }
  const auto user_id = store_.consume_token(TokenPurpose::kPasswordReset, token);
  if (!user_id) return html_reply(400, message_page("Not changed", "The reset link is invalid, used or expired."));
  store_.accounts().set_user_password(*user_id, password);
  // As in the API reset, old failures must not block the new password. This page opens no session,
  // though, and asks the user to sign in.
  limiter_.clear(user_view(*user_id)["email"]);
  return html_reply(200, message_page("Password changed", "Sign in to KELVANE with your new password."));
}

// --- provider keys ---

Json LocalPortal::keys_payload(const std::string& user_id) {
  // Lists the field names per provider next to the saved entries, so a client can build its key
  // form without a table of its own.
  Json fields = Json::object();
  const auto names = models::providers::supported_provider_names();
  for (const auto& name : names) fields[name] = known_fields(name);
  return Json{
      {"providers", names}, {"fields", fields}, {"saved", store_.accounts().list_user_provider_secrets(user_id)}};
}

ServerReply LocalPortal::keys_changed_reply(const std::string& user_id, const std::string& message) {
  // Read after the change, so the client gets the new state and needs no second request.
  Json payload = keys_payload(user_id);
  payload["ok"] = true;
  payload["message"] = message;
  return json_reply(200, payload);
}

ServerReply LocalPortal::list_user_keys(const ServerRequest& request) {
  const Caller who = signed_in_caller(request);
  return json_reply(200, keys_payload(who.user_id));
}

// Checks the whole body before anything is saved, so one bad field leaves the stored keys as they
// were.
ServerReply LocalPortal::save_user_key(const ServerRequest& request, const Json& body) {
  const Caller who = signed_in_caller(request);
  const std::string provider = provider_argument(text_field(body, "provider"));
  const auto known = known_fields(provider);
  Json fields = Json::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& name = it.key();
    // Blank and null fields count as not sent, which lets a form submit its empty inputs. It also
    // means a blank cannot erase a stored value; that takes deleting the provider's key.
    if (name == "provider" || it->is_null() || (it->is_string() && it->get<std::string>().empty())) continue;
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      throw InvalidArgument("Unknown field for " + provider + ": " + std::string(text::cut(name, 40)) + ".");
    }
    if (!it->is_string()) throw InvalidArgument(name + " must be text.");
    const std::string value = std::string(text::trim(it->get<std::string>()));
    if (text::length(value) > kMaxFieldChars) throw InvalidArgument(name + " is too long.");
    if (name == "api_base") {
      // A refusal is the text explaining why the address may not be used, and it is passed on as
      // the error message.
      if (const auto refusal = models::providers::api_base_refusal(value)) throw InvalidArgument(*refusal);
    }
    // A value of spaces alone gets past the blank test above and is dropped here after trimming.
    // If nothing else was sent, the request is then refused.
    if (!value.empty()) fields[name] = value;
  }
  if (fields.empty()) throw InvalidArgument("Enter at least one key field.");
  // Fields not sent keep their stored values (a new key keeps the account id).
  const Json stored = store_.accounts().load_user_provider_secrets(who.user_id);
  // Stored fields a=1 and b=2 with a=3 sent give a=3 and b=2.
  Json merged = stored.contains(provider) ? stored[provider] : Json::object();
  for (auto it = fields.begin(); it != fields.end(); ++it) merged[it.key()] = it.value();
  store_.accounts().save_user_provider_secret(who.user_id, provider, merged);
  return keys_changed_reply(who.user_id, "Saved the " + provider + " key.");
}

ServerReply LocalPortal::delete_user_key(const ServerRequest& request) {
  const Caller who = signed_in_caller(request);
  // The provider comes from the query string, not the body, and goes through the same check as
  // when saving.
  const std::string provider = provider_argument(form_field(parse_form(request.query), "provider"));
  store_.accounts().delete_user_provider_secret(who.user_id, provider);
  return keys_changed_reply(who.user_id, "Removed the " + provider + " key.");
}

ServerReply LocalPortal::export_user_secrets(const ServerRequest& request) {
  const Caller who = signed_in_caller(request);
  // The account is the one behind the session; the request has no parameter for choosing another.
  return json_reply(200, Json{{"secrets", store_.accounts().load_user_provider_secrets(who.user_id)}});
}

// --- administration ---

ServerReply LocalPortal::admin_view(const ServerRequest& request, const std::string& view) {
  const Caller who = signed_in_caller(request);
  // Comes before the view name is looked at, so someone without admin rights gets 403 for unknown
  // views too.
  if (!who.user["is_admin"].get<bool>()) throw ApiFailure(403, "Admin access required.");
  if (view == "overview") {
    // The account store supplies the base figures; counts of approvals, missions and messages are
    // added from the portal's own store.
    Json overview = store_.accounts().admin_overview();
    overview["pending_approvals"] = store_.pending_approval_count();
    overview["missions"] = store_.list_missions().size();
    overview["outbox_messages"] = store_.outbox_count();
    return json_reply(200, Json{{"overview", overview}});
  }
  if (view == "users") return json_reply(200, users_view());
  if (view == "approvals") return json_reply(200, Json{{"approvals", store_.list_approvals()}});
  if (view == "missions") return json_reply(200, Json{{"missions", store_.list_missions()}});
  if (view == "key-health") return json_reply(200, Json{{"providers", store_.key_health()}});
  if (view == "outbox") return json_reply(200, outbox_view());
  throw ApiFailure(404, "Not found.");
}

// GET lists the access entries. POST admits or revokes one address first and then answers with the
// same list, which therefore shows the change.
ServerReply LocalPortal::admin_access(const ServerRequest& request, const Json& body) {
  const Caller who = signed_in_caller(request);
  if (!who.user["is_admin"].get<bool>()) throw ApiFailure(403, "Admin access required.");
  if (request.method == "POST") {
    const std::string email = trimmed_field(body, "email");
    const auto revoke = body.find("revoke");
    // A wrong type is refused outright. The text "true" would otherwise fail the boolean test
    // below and admit the very address it was meant to revoke.
    if (revoke != body.end() && !revoke->is_boolean() && !revoke->is_null()) {
      throw InvalidArgument("revoke must be true or false.");
    }
    if (revoke != body.end() && revoke->is_boolean() && revoke->get<bool>()) {
      store_.revoke(email);
    } else {
      // A missing or null list admits the address with no folders. The paths are gathered
      // completely before admit is called, so one bad entry leaves the access list unchanged.
      std::vector<std::string> folders;
      const auto list = body.find("folders");
      if (list != body.end() && !list->is_null()) {
        if (!list->is_array()) throw InvalidArgument("folders must be a list of absolute paths.");
        for (const Json& folder : *list) {
          if (!folder.is_string() || !text::starts_with(folder.get<std::string>(), "/") ||
              text::length(folder.get<std::string>()) > kMaxFieldChars) {
            throw InvalidArgument("folders must be a list of absolute paths.");
          }
          folders.push_back(folder.get<std::string>());
        }
      }
      store_.admit(email, folders);
    }
  }
  return json_reply(200, Json{{"access", store_.list_access()}});
}

Json LocalPortal::users_view() {
  Json users = store_.accounts().list_users();
  for (auto& user : users) {
    const bool verified = store_.email_verified_at(user["user_id"]).has_value();
    // is_admin reads the stored flag before this line overwrites it. The list thus also marks the
    // manager, whose rights may come from the address alone, and agrees with user_view.
    user["is_admin"] = is_admin(user, verified);
    user["email_verified"] = verified;
  }
  return Json{{"users", users}};
}

Json LocalPortal::outbox_view() { return Json{{"delivery_mode", "local"}, {"messages", store_.list_outbox()}}; }

// --- desktop sync ---

ServerReply LocalPortal::sync_mission(const ServerRequest& request, const Json& body) {
  const Caller who = signed_in_caller(request);
  // The owner is the id from the session, passed apart from the body, so the caller's identity
  // does not depend on what the body says.
  store_.upsert_mission(who.user_id, body);
  return json_reply(200, Json{{"ok", true}});
}

ServerReply LocalPortal::sync_approvals(const ServerRequest& request, const Json& body) {
  const Caller who = signed_in_caller(request);
  const auto it = body.find("approvals");
  if (it == body.end() || !it->is_array()) throw InvalidArgument("approvals must be a list.");
  // The size is tested before the first write, so a list of 501 stores nothing rather than its
  // first 500.
  if (it->size() > kMaxSyncedApprovals) throw InvalidArgument("Too many approvals in one sync.");
  std::size_t stored = 0;
  for (const auto& approval : *it) {
    // Entries that are not objects are skipped without failing the sync. Three entries, one of
    // them a string, give stored = 2, which lets the sender notice the difference.
    if (!approval.is_object()) continue;
    store_.upsert_approval(who.user_id, approval);
    ++stored;
  }
  return json_reply(200, Json{{"ok", true}, {"stored", stored}});
}

}  // namespace kelvane::portal
