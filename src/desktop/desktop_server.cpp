/*
 * Serves the desktop page and its JSON API over HTTP, and runs the process around that server from
 * start to stop signal. handle() picks a route from one table, makes the checks its access level
 * asks for, packs the results into a Call and runs the handler. Handlers either relay to the
 * account portal with the portal token kept behind the desktop session id, or work on mission
 * records in a folder that authorize_folder has passed. launch_desktop blocks the stop signals
 * first, brings up the embedded portal before the desktop server that depends on it, and stops the
 * two in the opposite order.
 */
#include "desktop/desktop_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "desktop/desktop_page.h"
#include "desktop/desktop_runtime.h"
#include "desktop/diagnostics_log.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "desktop/launch_files.h"
#include "desktop/provider_check.h"
#include "mission/council_clusters.h"
#include "models/providers/provider_hosts.h"
#include "models/providers/provider_registry.h"
#include "models/providers/provider_table.h"
#include "portal/portal_server.h"

extern char** environ;

namespace kelvane::desktop {
namespace {

// Slept in the detached browser thread of launch_desktop, so it holds up neither the server nor
// the wait for a stop signal.
constexpr std::chrono::milliseconds kBrowserDelay{450};
// How long stop() waits at shutdown. Requests that outlast it are counted and reported to the
// caller of launch_desktop.
constexpr std::chrono::seconds kShutdownGrace{10};
constexpr const char* kRedacted = "[redacted]";

// Field names whose values are provider secrets wherever they appear.
constexpr const char* kSecretFieldNames[] = {"api_key", "global_key", "secret", "secrets", "password"};

const char* truth(bool value) { return value ? "True" : "False"; }

ServerReply json_reply(const Json& body, int status = 200, HttpHeaders extra = {}) {
  ServerReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  for (auto& header : extra) reply.headers.push_back(std::move(header));
  // Compact, every non-ASCII character as a \u escape.
  reply.body = body.dump(-1, ' ', true, Json::error_handler_t::replace);
  return reply;
}

// Refusals go out as an object with the single field "error", so error_reply(400, "Prompt is
// empty.") sends {"error":"Prompt is empty."} with status 400.
ServerReply error_reply(int status, const std::string& message) { return json_reply(Json{{"error", message}}, status); }

// The page, with a policy that lets only its own inline script and style
// run and its script talk only to this server.
ServerReply page_reply() {
  ServerReply reply;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"},
                   {"Content-Security-Policy", std::string(desktop_page_csp())},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Referrer-Policy", "no-referrer"}};
  reply.body = std::string(desktop_page_html());
  return reply;
}

// Replaces every value under a secret field name, and every occurrence of a
// value the caller knows to be secret, with "[redacted]".
void redact(Json& value, const std::vector<std::string>& known) {
  // Walks the tree in place. An object field is either replaced whole because of its name or
  // descended into, so a nested object under "secrets" becomes one string and its inner structure
  // is not sent.
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool secret_name = false;
      for (const char* name : kSecretFieldNames) secret_name = secret_name || it.key() == name;
      // Null and booleans stay as they are: they carry no secret text, and a flag such as
      // "api_key": true still tells the page whether a key is set.
      if (secret_name && !it.value().is_null() && !it.value().is_boolean()) {
        it.value() = kRedacted;
      } else {
        redact(it.value(), known);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) redact(item, known);
  } else if (value.is_string()) {
    std::string text = value.get<std::string>();
    bool changed = false;
    for (const std::string& secret : known) {
      // Values under four characters are not searched for, since they would blank out parts of
      // ordinary words. The test also drops the empty string, which reaches this list when a body
      // had no password and which find() would match at every position.
      if (secret.size() < 4) continue;
      for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
        text.replace(at, secret.size(), kRedacted);
        changed = true;
      }
    }
    if (changed) value = text;
  }
}

// The reply for a relayed portal failure: the portal's status and map,
// provider secrets redacted.
ServerReply portal_error_reply(const PortalApiError& error, const std::vector<std::string>& known_secrets = {}) {
  // Works on its own copy of the payload, so the caught exception stays unchanged. With no known
  // secrets only the field names decide what is hidden; callers that hold the sent values pass
  // them so that an echo inside a message is caught too.
  Json payload = error.payload();
  redact(payload, known_secrets);
  return json_reply(payload, error.status());
}

// A switch of the body: absent or null is off; anything but a JSON boolean
// is refused ("false" as text must not turn real changes on).
std::optional<ServerReply> read_switch(const Json& body, const char* key, bool& out) {
  // Set before any return, so the caller has a defined value on each path. {"dry_run": true} gives
  // true, {} and {"dry_run": null} give false, and {"dry_run": "true"} gives a 400 reply that the
  // caller must pass on.
  out = false;
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return error_reply(400, std::string(key) + " must be true or false.");
  out = it->get<bool>();
  return std::nullopt;
}

// A body field as text: missing or null is empty, a string as sent, any
// other value its JSON text.
std::string field_text(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // Booleans are spelled with a capital, unlike their JSON text; a number such as 12 falls through
  // to the dump and reads as "12".
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return json::dump_compact(*it);
}

// For ids, names and paths, where surrounding blanks mean nothing. Passwords are read with
// field_text instead, because a blank at either end belongs to the password.
std::string trimmed(const Json& body, const char* key) { return std::string(text::trim(field_text(body, key))); }

// The request body as a map: no Content-Length, not UTF-8, not JSON or not
// an object all read as {}.
Json read_body(const ServerRequest& request) {
  // Handlers can look fields up without checking the type first. A broken body therefore shows up
  // as a missing field, for example "Prompt is empty.", and not as a parse error.
  if (request.body.empty() || !text::is_valid_utf8(request.body)) return Json::object();
  try {
    Json value = Json::parse(request.body);
    return value.is_object() ? value : Json::object();
  } catch (const Json::exception&) {
    return Json::object();
  }
}

// The desktop session id a request names, trimmed; empty when none.
std::string session_id_of(const ServerRequest& request) {
  // A missing header and a blank one both end up as the empty string, which callers test for
  // before asking the sessions.
  return std::string(text::trim(request.header(kSessionHeader).value_or("")));
}

// A JSON reply that hands the page its desktop session id.
ServerReply with_session_header(ServerReply reply, const std::string& session_id) {
  reply.headers.emplace_back(kSessionHeader, session_id);
  return reply;
}

constexpr const char* kLaunchTokenRequired =
    "Launch token required. Open the desktop with `kelvane_desktop --open`, or send the token printed when it "
    "started as `Authorization: Bearer TOKEN`.";
constexpr const char* kFolderNotGranted = "Folder not granted.";
constexpr const char* kNotAdmitted =
    "This account has not been admitted to this desktop. Ask the desktop's owner to invite you.";
// Headers of a portal page passed on to the browser (never Set-Cookie: the
// pages must not sign a browser in).
constexpr const char* kPageHeaders[] = {"Content-Type", "Cache-Control", "Content-Security-Policy", "X-Frame-Options",
                                        "Referrer-Policy"};

// Whether `folder` is `granted` or inside it (both resolved, compared by components).
bool inside(const std::filesystem::path& folder, const std::filesystem::path& granted) {
  // An empty or relative grant matches nothing. Without this test an empty path would have no
  // components to compare and would contain every folder.
  if (granted.empty() || !granted.is_absolute()) return false;
  auto g = granted.begin();
  auto f = folder.begin();
  for (; g != granted.end(); ++g, ++f) {
    if (g->empty()) continue;  // a trailing separator
    // Comparing components keeps /data/project out of a grant for /data/proj, which a plain text
    // prefix test would let in. A folder that ends before the grant does is a parent of it and is
    // refused as well.
    if (f == folder.end() || *f != *g) return false;
  }
  return true;
}

// Fills in the list of supported provider names when the portal's reply has none, so the page has
// providers to offer. A list that has entries is passed through untouched.
Json with_providers(Json payload) {
  const auto it = payload.find("providers");
  // Missing covers an absent field, null, an empty array or object, an empty string and false.
  // Strings need a test of their own because the JSON library's empty() reports false for any
  // string, even one without characters.
  const bool missing = it == payload.end() || it->is_null() || ((it->is_array() || it->is_object()) && it->empty()) ||
                       (it->is_string() && it->get_ref<const std::string&>().empty()) ||
                       (it->is_boolean() && !it->get<bool>());
  if (missing) {
    payload["providers"] = models::providers::supported_provider_names();
  }
  return payload;
}

// Turns the portal's nested map, provider to field to value, into the typed form that missions and
// provider checks take. Anything that is not an object at the first or second level is skipped, so
// an odd reply yields fewer secrets, not an error.
models::providers::ProviderSecrets to_provider_secrets(const Json& secrets) {
  models::providers::ProviderSecrets out;
  if (!secrets.is_object()) return out;
  for (auto provider = secrets.begin(); provider != secrets.end(); ++provider) {
    if (!provider.value().is_object()) continue;
    // The entry is created before its fields are read, so a provider whose fields are all null is
    // still present, with an empty set.
    auto& fields = out[provider.key()];
    for (auto field = provider.value().begin(); field != provider.value().end(); ++field) {
      if (field.value().is_string()) {
        fields[field.key()] = field.value().get<std::string>();
      } else if (!field.value().is_null()) {
        // Non-string values are kept as their JSON text, so the number 5 becomes "5". Null fields
        // are left out altogether.
        fields[field.key()] = json::dump_compact(field.value());
      }
    }
  }
  return out;
}

// Event requests that may wait at once; later ones are answered at once
// (the page asks again), so followers never hold most of the server's
// connections.
constexpr int kMaxWaitingFollowers = 16;

// The body's `workspace_root` as sent, absent when missing or null.
std::optional<std::string> workspace_argument(const Json& body) {
  const auto it = body.find("workspace_root");
  if (it == body.end() || it->is_null()) return std::nullopt;
  return field_text(body, "workspace_root");
}

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(const std::string& value) {
  // "Application/JSON; charset=utf-8" becomes "application/json". Without a semicolon find()
  // returns npos and substr keeps the whole value.
  return text::to_lower(text::trim(std::string_view(value).substr(0, value.find(';'))));
}

// Only a real JSON true counts; a missing field, the number 1 or the text "true" leaves the user
// without administrator rights.
bool is_admin_user(const Json& user) {
  const auto it = user.find("is_admin");
  return it != user.end() && it->is_boolean() && it->get<bool>();
}

// The account key of the remembered workspace: "" for the owner (an
// administrator), else the portal's user id.
std::string account_of(const Json& user) {
  // The empty key stands for the owner, so callers test account.empty() to tell an administrator
  // from an invited account. Without a portal user id the key becomes "email:" plus the
  // lower-cased address, which keeps it from being empty and being taken for the owner's.
  if (is_admin_user(user)) return "";
  const RequestUser who = RequestUser::from_portal(user);
  return who.user_id.empty() ? "email:" + text::to_lower(who.email) : who.user_id;
}

// The folders the portal says `user` was granted.
std::vector<std::filesystem::path> granted_folders(const Json& user) {
  std::vector<std::filesystem::path> folders;
  const auto it = user.find("folders");
  if (it == user.end() || !it->is_array()) return folders;
  for (const Json& folder : *it) {
    if (!folder.is_string()) continue;
    std::error_code ec;
    // Resolved so that symbolic links and ".." are gone before inside() compares components. A
    // path that cannot be resolved is dropped and grants nothing. Order is kept, since the first
    // grant serves as an account's starting folder.
    const auto resolved = std::filesystem::weakly_canonical(folder.get<std::string>(), ec);
    if (!ec) folders.push_back(resolved);
  }
  return folders;
}

// The settings over `workspace_root`, as the desktop's missions run there.
contracts::OperatorSettings workspace_settings(const std::filesystem::path& workspace_root) {
  contracts::OperatorSettings settings;
  settings.enable_memory = false;
  settings.workspace_root = workspace_root;
  return settings;
}

// The settings of the workspace `account` works in now (the one its page
// shows): the council workers and approvals it sees are that database's.
contracts::OperatorSettings account_settings(const std::string& account) {
  return workspace_settings(load_workspace_state(account).workspace_root);
}

}  // namespace

// Members are initialised in the order the header declares them, not the order written here.
// app_settings_ must therefore come before portal_, which reads it, and portal_ before
// portal_secret_, which moves the secret out of `access`. A caller that passes no gate gets a new
// one.
DesktopRequestHandler::DesktopRequestHandler(contracts::OperatorSettings app_settings, DesktopAccessOptions access)
    : app_settings_(std::move(app_settings)),
      portal_(app_settings_.portal_api_base_url, app_settings_.portal_request_timeout_seconds, access.portal_secret),
      gate_(access.gate ? std::move(access.gate) : std::make_shared<LaunchGate>()),
      sessions_(std::make_shared<DesktopSessions>(access.sessions_file)),
      portal_secret_(std::move(access.portal_secret)),
      portal_pages_url_(std::move(access.portal_pages_url)),
      events_wait_(access.events_wait),
      follow_stop_(std::make_shared<mission::FollowStop>()) {}

// Signals the object that run_events hands to each event wait, so waiting followers return early
// when the server stops.
void DesktopRequestHandler::stop_following() const { follow_stop_->signal(); }

// Looks up the portal's token for the desktop session id in the request header. Handlers use the
// result for portal calls, while the browser itself names its session only by that id.
std::optional<std::string> DesktopRequestHandler::portal_token(const ServerRequest& request) const {
  const std::string id = session_id_of(request);
  if (id.empty()) return std::nullopt;
  return sessions_->portal_token(id);
}

// Asks the portal who the token belongs to. handle() calls this for each signed-in or
// administrator route, so a changed role or grant is seen at the next request. Nothing means not
// signed in; an exception with status 502 means the question could not be answered, and handle()
// turns it into a 502 reply.
std::optional<Json> DesktopRequestHandler::current_user(const std::optional<std::string>& token) const {
  if (!token) return std::nullopt;
  try {
    const Json me = portal_.auth_me(*token);
    const auto authenticated = me.find("authenticated");
    // Both the flag and a user object are required, so a reply of an unexpected shape counts as
    // signed out.
    if (authenticated == me.end() || !authenticated->is_boolean() || !authenticated->get<bool>()) return std::nullopt;
    const auto user = me.find("user");
    if (user == me.end() || !user->is_object()) return std::nullopt;
    return *user;
  } catch (const PortalApiError& e) {
    // A portal that does not answer is no answer about the session: the
    // page must hear it is offline, not that the user signed out.
    if (e.status() == 502) throw;
    return std::nullopt;
  }
}

std::optional<ServerReply> DesktopRequestHandler::authorize_folder(const Json& user,
                                                                   const std::optional<std::string>& workspace,
                                                                   std::filesystem::path& folder) const {
  // Decides which folder a request works in and whether the user may work there. Returns a refusal
  // to pass on, or nothing with `folder` set. `folder` can already be filled in when the final
  // check refuses, so callers must not use it after a refusal. The owner's empty account key skips
  // the admission and grant checks but not the path check.
  const std::string account = account_of(user);
  std::optional<std::string> asked = workspace;
  std::vector<std::filesystem::path> grants;
  if (!account.empty()) {
    const auto admitted = user.find("admitted");
    if (admitted == user.end() || !admitted->is_boolean() || !admitted->get<bool>()) {
      return error_reply(403, kNotAdmitted);
    }
    grants = granted_folders(user);
    // An account starts in its first granted folder, never in the owner's.
    const bool blank = !asked || text::trim(*asked).empty();
    // Applies only when the request names no folder and the account has none remembered. A
    // remembered folder is left to normalize_workspace and still has to pass the grant check
    // below, so one whose grant was withdrawn is refused instead of being reopened.
    if (blank && !remembered_workspace(account)) {
      if (grants.empty()) return error_reply(403, kFolderNotGranted);
      asked = grants.front().string();
    }
  }
  try {
    // A path that does not exist or is not usable is the caller's mistake, so both exceptions
    // become a 400 with their own message.
    folder = normalize_workspace(asked, account);
  } catch (const NotFound& e) {
    return error_reply(400, e.what());
  } catch (const InvalidArgument& e) {
    return error_reply(400, e.what());
  }
  if (account.empty()) return std::nullopt;
  // The check runs on the normalized folder, not on the text that was asked for, so a path that
  // leads out of a grant through ".." is judged by where it ends up.
  for (const auto& granted : grants) {
    if (inside(folder, granted)) return std::nullopt;
  }
  return error_reply(403, kFolderNotGranted);
}

// Opens the mission records only after the folder is authorized. On a refusal `records` stays
// empty, so callers must return the refusal before dereferencing it.
std::optional<ServerReply> DesktopRequestHandler::open_records(std::optional<DesktopMissionRecords>& records,
                                                               const Json& user,
                                                               const std::optional<std::string>& workspace) const {
  std::filesystem::path folder;
  if (auto refusal = authorize_folder(user, workspace, folder)) return refusal;
  records.emplace(folder);
  return std::nullopt;
}

// Who may call a route, checked in this order before its handler runs.
enum class Access {
  kPage,         // anyone; the body is the page's own (the portal's forms)
  kOpen,         // anyone, with a JSON body (trading a launch code for the token)
  kLaunchToken,  // the launch token of this start
  kSignedIn,     // the launch token and a signed-in user
  kAdmin,        // the launch token and a signed-in administrator
};

// What handle() learned about a request before the handler runs. It holds a reference to the
// request, and `id` is a view into the request's path, so a handler that needs either beyond the
// call must copy it. On kSignedIn and kAdmin routes `token` is set too, because current_user()
// finds no user without one; on kLaunchToken routes it may be missing.
struct DesktopRequestHandler::Call {
  const ServerRequest& request;
  std::optional<std::string> token;  // the portal token behind the desktop session
  std::optional<Json> user;          // set for kSignedIn and kAdmin
  std::string_view id;               // the {id} of a pattern route
};

// One row of the route table: what it matches, who may call it and the member function that
// answers. Because access sits in the row, a handler relies on handle() having made that check and
// does not repeat it.
struct DesktopRequestHandler::Route {
  std::string_view method;
  // Exact, or with one "{id}" segment: any non-empty text in its place.
  std::string_view path;
  Access access;
  ServerReply (DesktopRequestHandler::*handler)(const Call&) const;
};

namespace {
constexpr std::string_view kIdSegment = "{id}";
}  // namespace

// The table is built once, on first use, and then lives as long as the process, so the pointers
// find_route returns stay valid. A new route needs the right Access value here, since this is what
// decides which checks run before its handler.
const std::vector<DesktopRequestHandler::Route>& DesktopRequestHandler::routes() {
  using H = DesktopRequestHandler;
  using enum Access;
  static const std::vector<Route> table = {
      // The page and the embedded portal's pages.
      {"GET", "/", kPage, &H::page},
      {"GET", "/index.html", kPage, &H::page},
      {"GET", "/portal", kPage, &H::portal_page},
      {"GET", "/portal/", kPage, &H::portal_page},
      {"GET", "/portal/{id}", kPage, &H::portal_page},
      {"POST", "/portal", kPage, &H::portal_page},
      {"POST", "/portal/", kPage, &H::portal_page},
      {"POST", "/portal/{id}", kPage, &H::portal_page},
      {"DELETE", "/portal", kPage, &H::portal_page},
      {"DELETE", "/portal/", kPage, &H::portal_page},
      {"DELETE", "/portal/{id}", kPage, &H::portal_page},
      // The launch token and signing in.
      {"POST", "/api/launch", kOpen, &H::launch},
      {"POST", "/api/launch/code", kLaunchToken, &H::launch_code},
      {"POST", "/api/ping", kLaunchToken, &H::ping},
      {"GET", "/api/auth/me", kLaunchToken, &H::auth_me},
      {"POST", "/api/auth/logout", kLaunchToken, &H::logout},
      {"POST", "/api/auth/device/start", kLaunchToken, &H::device_start},
      {"POST", "/api/auth/device/status", kLaunchToken, &H::device_status},
      {"GET", "/api/auth/device/status", kLaunchToken, &H::device_status_by_get},
      {"POST", "/api/auth/register", kLaunchToken, &H::register_account},
      {"POST", "/api/auth/login", kLaunchToken, &H::login},
      {"POST", "/api/auth/verify-email", kLaunchToken, &H::verify_email},
      {"POST", "/api/auth/request-password-reset", kLaunchToken, &H::request_password_reset},
      {"POST", "/api/auth/reset-password", kLaunchToken, &H::reset_password},
      {"POST", "/api/auth/request-verification", kSignedIn, &H::request_verification},
      // The signed-in user's desktop.
      {"GET", "/api/boot", kSignedIn, &H::boot},
      {"GET", "/api/workspace", kSignedIn, &H::workspace_status},
      {"POST", "/api/workspace", kSignedIn, &H::workspace_set},
      {"POST", "/api/workspace/dialog", kSignedIn, &H::workspace_dialog},
      {"GET", "/api/workers", kSignedIn, &H::workers},
      {"GET", "/api/user/keys", kSignedIn, &H::user_keys},
      {"POST", "/api/user/keys", kSignedIn, &H::user_keys_save},
      {"DELETE", "/api/user/keys", kSignedIn, &H::user_keys_delete},
      {"POST", "/api/providers/test", kSignedIn, &H::provider_test},
      {"POST", "/api/operate", kSignedIn, &H::operate},
      {"POST", "/api/chat", kSignedIn, &H::chat},
      {"GET", "/api/approvals", kSignedIn, &H::approvals},
      {"POST", "/api/approvals/decide", kSignedIn, &H::approval_decide},
      {"GET", "/api/missions", kSignedIn, &H::missions},
      {"GET", "/api/missions/{id}", kSignedIn, &H::mission},
      {"POST", "/api/missions/resume", kSignedIn, &H::mission_resume},
      {"POST", "/api/missions/cancel", kSignedIn, &H::mission_cancel},
      {"POST", "/api/missions/undo", kSignedIn, &H::mission_undo},
      {"GET", "/api/runs", kSignedIn, &H::runs},
      {"GET", "/api/runs/{id}/events", kSignedIn, &H::run_events},
      // The owner's views.
      {"GET", "/api/admin/overview", kAdmin, &H::admin_overview},
      {"GET", "/api/admin/users", kAdmin, &H::admin_users},
      {"GET", "/api/admin/approvals", kAdmin, &H::admin_approvals},
      {"GET", "/api/admin/missions", kAdmin, &H::admin_missions},
      {"GET", "/api/admin/key-health", kAdmin, &H::admin_key_health},
      {"GET", "/api/admin/access", kAdmin, &H::admin_access},
      {"POST", "/api/admin/access", kAdmin, &H::admin_access_change},
  };
  return table;
}

namespace {

// The {id} of `path` under `pattern` (a path with one "{id}" segment): the
// non-empty text between the pattern's prefix and suffix.
std::optional<std::string_view> id_in(std::string_view pattern, std::string_view path) {
  // For the pattern /api/runs/{id}/events the prefix is "/api/runs/" (10 characters) and the
  // suffix "/events" (7). The 18-character path /api/runs/7/events leaves one character, "7".
  const auto at = pattern.find(kIdSegment);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = pattern.substr(0, at);
  const std::string_view suffix = pattern.substr(at + kIdSegment.size());
  // The length test comes first and needs at least one character between the two parts, so
  // /api/runs//events, 17 characters long, is no match. It also keeps prefix and suffix from
  // overlapping in a short path. The text between them may itself contain a slash.
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
    return std::nullopt;
  }
  return path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
}

}  // namespace

// Finds the route for a method and path and tells the caller whether the method occurs in the
// table at all. That lets handle() answer 501 for a method no route uses and 404 for a path that
// merely lacks one.
const DesktopRequestHandler::Route* DesktopRequestHandler::find_route(const std::string& method,
                                                                      const std::string& path, bool& known_method) {
  known_method = false;
  const Route* pattern = nullptr;
  for (const Route& route : routes()) {
    if (route.method != method) continue;
    known_method = true;
    // An exact path wins at once, wherever it stands in the table, while a pattern is only
    // remembered and the first one kept. POST /api/missions/resume thus reaches its own handler,
    // whereas GET /api/missions/resume, which has no exact row, is read as a mission with the id
    // "resume".
    if (route.path == path) return &route;
    if (pattern == nullptr && id_in(route.path, path)) pattern = &route;
  }
  return pattern;
}

// The order of the checks matters: method, origin, page routes, content type, launch token, then
// the signed-in user. The cheap local ones come first, and the portal is asked about the user only
// once the launch token has been accepted.
ServerReply DesktopRequestHandler::handle(const ServerRequest& request) const {
  bool known_method = false;
  const Route* route = find_route(request.method, request.path, known_method);
  if (!known_method) return error_reply(501, "Unsupported method ('" + request.method + "')");
  const bool changes = request.method != "GET";
  if (changes) {
    // The page is our own origin; anything else is another site posting.
    if (const auto origin = request.header("Origin")) {
      const std::string own = "http://" + request.header("Host").value_or("");
      if (text::to_lower(text::trim(*origin)) != text::to_lower(own))
        return error_reply(403, "Cross-site request refused.");
    }
  }
  Call call{request, std::nullopt, std::nullopt, {}};
  // Page routes leave here, before the JSON rule, so the portal's forms can post in their own
  // encoding. They also run outside the try block below, which is why portal_page handles its own
  // failures.
  if (route != nullptr && route->access == Access::kPage) return (this->*route->handler)(call);
  // Applies to non-GET requests with a body; a POST or DELETE without one needs no Content-Type.
  if (changes && !request.body.empty() &&
      media_type(request.header("Content-Type").value_or("")) != "application/json") {
    return error_reply(415, "Content-Type must be application/json.");
  }
  // A path outside /api/ gets its 404 without a token. An unknown /api/ path gets 401 without the
  // token and 404 with it.
  if (route == nullptr && !request.path.starts_with("/api/")) return error_reply(404, "Not found.");
  // An unknown /api path is no business of a caller without the token.
  if ((route == nullptr || route->access != Access::kOpen) && !gate_->admits(request)) {
    return error_reply(401, kLaunchTokenRequired);
  }
  if (route == nullptr) return error_reply(404, "Not found.");
  // Empty for an exact route. For a pattern route it is non-empty, because id_in matched the same
  // path in find_route.
  call.id = id_in(route->path, request.path).value_or(std::string_view{});
  try {
    // On a kLaunchToken route a missing portal token is no error: the handler sees an empty
    // optional and decides for itself, as auth_me and logout do.
    if (route->access != Access::kOpen) call.token = portal_token(request);
    if (route->access == Access::kSignedIn || route->access == Access::kAdmin) {
      call.user = current_user(call.token);
      if (!call.user) return error_reply(401, "Login required.");
      if (route->access == Access::kAdmin && !is_admin_user(*call.user)) {
        return error_reply(403, "Admin access required.");
      }
    }
    return (this->*route->handler)(call);
  } catch (const PortalApiError& e) {
    return portal_error_reply(e);  // the session check or a relay could not reach the portal
  }
}

ServerReply DesktopRequestHandler::page(const Call&) const { return page_reply(); }

// Passes one of the embedded portal's pages through to the browser. Only the method, query, body
// and Content-Type of the request go along, plus the access secret; cookies and the desktop
// session id are not forwarded.
ServerReply DesktopRequestHandler::portal_page(const Call& call) const {
  const ServerRequest& request = call.request;
  // The routes that lead here all start with "/portal", so the substr is in range. "/portal" and
  // "/portal/" both become "/", and "/portal/device" becomes "/device".
  std::string rest = request.path.substr(std::string_view("/portal").size());
  if (rest.empty()) rest = "/";
  static const char* const kPages[] = {"/", "/device", "/verify-email", "/reset-password"};
  bool known = false;
  for (const char* page : kPages) known = known || rest == page;
  // Just the four listed paths are relayed, so the rest of the portal's API cannot be reached
  // through this route. With an outside portal the pages URL is empty and each of these paths
  // answers 404.
  if (portal_pages_url_.empty() || !known) return error_reply(404, "Not found.");
  HttpRequest forward;
  forward.method = request.method;
  forward.url = portal_pages_url_ + rest + (request.query.empty() ? "" : "?" + request.query);
  forward.timeout = std::chrono::seconds(app_settings_.portal_request_timeout_seconds);
  // The portal's own status goes back to the browser; this server does not fetch a further address
  // on the portal's behalf.
  forward.follow_redirects = false;
  // The embedded portal answers only requests that carry this secret. It is added here, so the
  // browser never needs to know it.
  if (!portal_secret_.empty()) forward.headers.emplace_back(kPortalAccessHeader, portal_secret_);
  if (const auto type = request.header("Content-Type")) forward.headers.emplace_back("Content-Type", *type);
  forward.body = request.body;
  try {
    const HttpResponse response = HttpClient().send(forward);
    ServerReply reply;
    reply.status = response.status;
    // Copies only the listed headers and only those present. Passing the portal's content policy
    // on matters, since its pages don't go through page_reply and get no policy from this server.
    for (const char* name : kPageHeaders) {
      if (const auto value = response.header(name)) reply.headers.emplace_back(name, *value);
    }
    reply.body = response.body;
    return reply;
  } catch (const std::exception& e) {
    log_exception("Portal page failed", e);
    return error_reply(502, "The account portal is not reachable.");
  }
}

// Trades a single-use code from the page's address for the launch token. This API route is open
// without the token, because a page that has just been opened does not have it yet.
ServerReply DesktopRequestHandler::launch(const Call& call) const {
  const auto token = gate_->redeem(trimmed(read_body(call.request), "code"));
  if (!token) {
    return error_reply(401,
                       "This launch code is unknown, used or expired. Open the desktop again with "
                       "`kelvane_desktop --open`.");
  }
  return json_reply(Json{{"token", *token}});
}

// Issues a new code to a caller that already holds the launch token; open_desktop_page uses it to
// open another browser page. The lifetime is sent along in seconds.
ServerReply DesktopRequestHandler::launch_code(const Call&) const {
  return json_reply(Json{{"code", gate_->issue_code()}, {"expires_in", static_cast<int>(kLaunchCodeSeconds)}});
}

ServerReply DesktopRequestHandler::ping(const Call&) const { return json_reply(Json{{"ok", true}}); }

// Shared by register, login and password reset. Without a session token the portal signed nobody
// in, and its payload goes back alone. With one, the token is stored under a new desktop session
// and the header carries that session's id.
ServerReply DesktopRequestHandler::signed_in_reply(const PortalApiReply& reply) const {
  if (!reply.session_token) return json_reply(reply.payload);
  return with_session_header(json_reply(reply.payload), sessions_->open(*reply.session_token));
}

ServerReply DesktopRequestHandler::auth_me(const Call& call) const {
  // What the page needs before any portal call: whether Google sign-in can
  // work (the embedded local portal has none) and how long a portal call
  // may take.
  const auto with_options = [this](Json reply) {
    reply["google_sign_in"] = portal_pages_url_.empty();
    reply["portal_timeout_seconds"] = app_settings_.portal_request_timeout_seconds;
    return reply;
  };
  // Without a portal token the answer is made here and no portal call is needed, so a signed-out
  // page gets its sign-in options even while the portal is down.
  if (!call.token) {
    return json_reply(with_options(Json{{"authenticated", false}, {"manager_email", app_settings_.manager_email}}));
  }
  return json_reply(with_options(portal_.auth_me(*call.token)));
}

// Logging out twice, or with an unknown session id, gives the same answer as the first time: the
// portal call is skipped when there is no token.
ServerReply DesktopRequestHandler::logout(const Call& call) const {
  if (call.token) {
    try {
      portal_.logout(*call.token);
    } catch (const PortalApiError&) {
      // The desktop session ends whatever the portal says.
    }
  }
  // Runs after the portal call, because the token has to be read from the session before the
  // session is closed. It does not depend on the token, so a session that never finished signing
  // in is closed too.
  if (const std::string id = session_id_of(call.request); !id.empty()) sessions_->close(id);
  return json_reply(Json{{"authenticated", false}});
}

// Starts a sign-in that is completed elsewhere in a browser. The page then polls device_status
// with the device code and the session id returned here; both are needed to finish.
ServerReply DesktopRequestHandler::device_start(const Call& call) const {
  const Json body = read_body(call.request);
  std::string mode = text::to_lower(trimmed(body, "mode"));
  // The mode is lower-cased first, so "Google" is accepted. Missing or unknown modes fall back to
  // "browser" and are not refused.
  if (mode != "google" && mode != "browser") mode = "browser";
  const Json payload =
      portal_.start_device_login(Json{{"display_name", trimmed(body, "display_name")}, {"mode", mode}});
  const std::string code = trimmed(payload, "device_code");
  // Without a device code there is nothing to poll for, so the payload goes back and no session is
  // opened.
  if (code.empty()) return json_reply(payload);
  // The sign-in completes only for the session that started it.
  const std::string session_id = sessions_->open();
  sessions_->bind_device(session_id, code);
  return with_session_header(json_reply(payload), session_id);
}

// Polled by the page until the portal reports the sign-in as done. While no session token has come
// back, the payload is passed on and the session stays unfinished.
ServerReply DesktopRequestHandler::device_status(const Call& call) const {
  const std::string code = trimmed(read_body(call.request), "device_code");
  if (code.empty()) return error_reply(400, "device_code is required.");
  const std::string session_id = session_id_of(call.request);
  // Checked before the portal is asked, so a caller who knows only the device code can neither
  // learn its status nor collect the sign-in.
  if (!sessions_->started_device(session_id, code)) {
    return error_reply(403, "This sign-in was not started by this desktop session.");
  }
  const PortalApiReply reply = portal_.device_login_status(code);
  if (!reply.session_token) return json_reply(reply.payload);
  // Attaches the token to the session opened by device_start and opens no second one, so the
  // page's session id stays the same through the whole sign-in.
  sessions_->complete(session_id, *reply.session_token);
  return with_session_header(json_reply(reply.payload), session_id);
}

ServerReply DesktopRequestHandler::device_status_by_get(const Call&) const {
  // A GET must never sign anyone in: a page of another site could make the
  // browser send one.
  return error_reply(405, "Ask for the sign-in status with POST /api/auth/device/status.");
}

namespace {

// An account call relayed to the portal; a refusal comes back with the
// password the caller sent redacted.
template <typename Relay>
ServerReply account_relay(const ServerRequest& request, Relay&& relay) {
  // The body is read outside the try so that the catch can still use it. handle() would catch the
  // same exception, but it has no password to look for and would hide only values under the secret
  // field names.
  const Json body = read_body(request);
  try {
    return relay(body);
  } catch (const PortalApiError& e) {
    return portal_error_reply(e, {field_text(body, "password")});
  }
}

}  // namespace

// The e-mail and display name are trimmed, but the password goes to the portal exactly as typed.
// login() does the same, since a password trimmed in one place and not in the other would no
// longer match.
ServerReply DesktopRequestHandler::register_account(const Call& call) const {
  return account_relay(call.request, [&](const Json& body) {
    return signed_in_reply(portal_.register_user(Json{{"email", trimmed(body, "email")},
                                                      {"password", field_text(body, "password")},
                                                      {"display_name", trimmed(body, "display_name")}}));
  });
}

ServerReply DesktopRequestHandler::login(const Call& call) const {
  return account_relay(call.request, [&](const Json& body) {
    return signed_in_reply(
        portal_.login(Json{{"email", trimmed(body, "email")}, {"password", field_text(body, "password")}}));
  });
}

// The session's portal token is passed along when there is one and may be absent: the link can be
// opened by someone who is not signed in.
ServerReply DesktopRequestHandler::verify_email(const Call& call) const {
  return account_relay(call.request, [&](const Json& body) {
    return json_reply(portal_.verify_email(trimmed(body, "token"), call.token));
  });
}

ServerReply DesktopRequestHandler::request_password_reset(const Call& call) const {
  return account_relay(call.request, [&](const Json& body) {
    return json_reply(portal_.request_password_reset(trimmed(body, "email")));
  });
}

// A successful reset can also sign the user in, so the reply goes through signed_in_reply and may
// carry a new session id.
ServerReply DesktopRequestHandler::reset_password(const Call& call) const {
  return account_relay(call.request, [&](const Json& body) {
    return signed_in_reply(portal_.reset_password(trimmed(body, "token"), field_text(body, "password")));
  });
}

// Dereferencing the token is valid because the route is kSignedIn: handle() answers 401 when no
// user could be found for it.
ServerReply DesktopRequestHandler::request_verification(const Call& call) const {
  return json_reply(portal_.request_verification(*call.token));
}

// Settles the folder an account starts in before boot or workspace_status reads its state. With no
// folder asked for, authorize_folder falls back to the remembered one or to the first grant. The
// result is stored for invited accounts only; the owner's remembered workspace is left as it is.
std::optional<ServerReply> DesktopRequestHandler::enter_workspace(const Json& user) const {
  std::filesystem::path folder;
  if (auto refusal = authorize_folder(user, std::nullopt, folder)) return refusal;
  if (!account_of(user).empty()) remember_workspace(folder, account_of(user));
  return std::nullopt;
}

// Collects what the page needs to start: provider status for this user's keys, the table of known
// providers, the version and the workspace paths. enter_workspace has to run first, because
// boot_status_for_user is given only the account key and no folder.
ServerReply DesktopRequestHandler::boot(const Call& call) const {
  const Json& user = *call.user;
  if (auto refusal = enter_workspace(user)) return *refusal;
  try {
    const auto secrets = to_provider_secrets(portal_.export_user_secrets(*call.token));
    const DesktopBootStatus status = boot_status_for_user(secrets, account_of(user));
    Json body = Json::object();
    body["providers"] = status.providers;
    body["models_online"] = status.models_online;
    body["model_ready"] = status.model_ready;
    body["ollama_host"] = status.ollama_host;
    Json table = Json::array();
    for (const auto& entry : models::providers::provider_table()) table.push_back(entry.to_json());
    body["provider_table"] = std::move(table);
    body["summary"] = status.summary;
    body["version"] = kProgramVersion;
    body["workspace_root"] = status.workspace_root;
    body["artifact_root"] = status.artifact_root;
    return json_reply(body);
  } catch (const std::exception& e) {
    log_exception("Boot endpoint failed", e);
    return error_reply(500, e.what());
  }
}

ServerReply DesktopRequestHandler::workspace_status(const Call& call) const {
  const Json& user = *call.user;
  if (auto refusal = enter_workspace(user)) return *refusal;
  try {
    return json_reply(get_workspace_status(account_of(user)));
  } catch (const std::exception& e) {
    log_exception("Workspace status endpoint failed", e);
    return error_reply(500, e.what());
  }
}

// Changes the remembered workspace. The grant check comes first and set_workspace_root receives
// the resolved folder it produced, so what is stored is what was checked, not the text that was
// sent.
ServerReply DesktopRequestHandler::workspace_set(const Call& call) const {
  const std::string workspace = trimmed(read_body(call.request), "workspace_root");
  if (workspace.empty()) return error_reply(400, "Workspace path is empty.");
  std::filesystem::path folder;
  if (auto refusal = authorize_folder(*call.user, workspace, folder)) return *refusal;
  try {
    return json_reply(set_workspace_root(folder.string(), account_of(*call.user)));
  } catch (const NotFound& e) {
    return error_reply(400, e.what());
  } catch (const InvalidArgument& e) {
    return error_reply(400, e.what());
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  }
}

// Lets the user pick a folder in a dialog. Here the choice is made before it can be checked, so
// for an invited account the grant check comes afterwards.
ServerReply DesktopRequestHandler::workspace_dialog(const Call& call) const {
  const std::string account = account_of(*call.user);
  try {
    Json chosen = choose_workspace_root(account);
    if (!account.empty()) {
      // A folder picked outside the grants is not kept.
      std::filesystem::path folder;
      if (auto refusal = authorize_folder(*call.user, chosen.value("workspace_root", std::string()), folder)) {
        // The refused choice is replaced by the first granted folder, so the account's next
        // request starts inside its grants.
        if (const auto first = granted_folders(*call.user); !first.empty()) remember_workspace(first.front(), account);
        return *refusal;
      }
    }
    return json_reply(chosen);
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  }
}

// Shows the council workers of the workspace this account works in, not those of the whole
// process.
ServerReply DesktopRequestHandler::workers(const Call& call) const {
  return json_reply(
      Json{{"workers", mission::CouncilClusters::process().worker_snapshot(account_settings(account_of(*call.user)))}});
}

ServerReply DesktopRequestHandler::user_keys(const Call& call) const {
  return json_reply(with_providers(portal_.list_user_keys(*call.token)));
}

// Saves a provider key set at the portal and returns the updated list. A host that is refused here
// answers 400 before the portal is called.
ServerReply DesktopRequestHandler::user_keys_save(const Call& call) const {
  const Json body = read_body(call.request);
  // A host is checked here too, whatever portal keeps the set.
  if (const auto host = body.find("api_base"); host != body.end() && host->is_string() && !host->empty()) {
    if (const auto refusal = models::providers::api_base_refusal(host->get<std::string>())) {
      return error_reply(400, *refusal);
    }
  }
  // Gathers each string field except the provider's name. If the portal's error text quotes one of
  // them, portal_error_reply blanks it, even under a field name that is not on the secret list.
  std::vector<std::string> known;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() != "provider" && it.value().is_string()) known.push_back(it.value().get<std::string>());
  }
  try {
    return json_reply(with_providers(portal_.save_user_key(*call.token, body)));
  } catch (const PortalApiError& e) {
    return portal_error_reply(e, known);
  }
}

// The provider comes from the query string, so the request needs no body and no Content-Type.
ServerReply DesktopRequestHandler::user_keys_delete(const Call& call) const {
  const std::string provider(text::trim(call.request.query_value("provider").value_or("")));
  if (provider.empty()) return error_reply(400, "provider is required.");
  return json_reply(with_providers(portal_.delete_user_key(*call.token, provider)));
}

// Tries a provider with the user's stored keys. The name is lower-cased before it is looked up,
// both among the secrets and in check_provider.
ServerReply DesktopRequestHandler::provider_test(const Call& call) const {
  const Json body = read_body(call.request);
  const std::string provider = text::to_lower(trimmed(body, "provider"));
  if (provider.empty()) return error_reply(400, "provider is required.");
  // `look_only` asks no model: the key check, or Ollama's installed models.
  bool look_only = false;
  if (auto refusal = read_switch(body, "look_only", look_only)) return *refusal;
  models::providers::ProviderConfig config;
  const auto secrets = to_provider_secrets(portal_.export_user_secrets(*call.token));
  // A provider without stored keys is still checked, with an empty configuration, so one that
  // needs no key can be tested as well.
  if (const auto it = secrets.find(provider); it != secrets.end()) config = it->second;
  try {
    // The last argument is the inverse of look_only: by default a model is really asked. An
    // unknown name gets a 400 that quotes at most 40 characters of it.
    return json_reply(check_provider(provider, config, !look_only));
  } catch (const NotFound&) {
    return error_reply(400, "Unknown provider: " + std::string(text::cut(provider, 40)) + ".");
  }
}

// Joins the portal's figures with local ones. The route is for administrators, whose account key
// is empty, so the workers and approvals come from the owner's current workspace.
ServerReply DesktopRequestHandler::admin_overview(const Call& call) const {
  Json payload = portal_.admin_overview(*call.token);
  const contracts::OperatorSettings settings = account_settings(account_of(*call.user));
  payload["workers"] = mission::CouncilClusters::process().worker_snapshot(settings);
  payload["local_approvals"] = mission::CouncilClusters::process().approvals_snapshot(settings);
  return json_reply(payload);
}

ServerReply DesktopRequestHandler::admin_users(const Call& call) const {
  return json_reply(portal_.admin_users(*call.token));
}

ServerReply DesktopRequestHandler::admin_approvals(const Call& call) const {
  return json_reply(portal_.admin_approvals(*call.token));
}

ServerReply DesktopRequestHandler::admin_missions(const Call& call) const {
  return json_reply(portal_.admin_missions(*call.token));
}

ServerReply DesktopRequestHandler::admin_key_health(const Call& call) const {
  return json_reply(portal_.admin_key_health(*call.token));
}

ServerReply DesktopRequestHandler::admin_access(const Call& call) const {
  return json_reply(portal_.admin_access(*call.token, std::nullopt));
}

// Changes who may use this desktop and which folders they are granted. Paths are normalized here
// before the portal stores them, so later grant checks compare full paths.
ServerReply DesktopRequestHandler::admin_access_change(const Call& call) const {
  Json body = read_body(call.request);
  const auto folders = body.find("folders");
  if (folders != body.end() && folders->is_array()) {
    Json resolved = Json::array();
    for (const Json& folder : *folders) {
      // One entry that is not text, or one folder that cannot be used, refuses the whole change.
      // Nothing has been sent to the portal at this point, so no partial list is stored.
      if (!folder.is_string()) return error_reply(400, "folders must be a list of folder paths.");
      try {
        resolved.push_back(normalize_workspace(folder.get<std::string>()).string());
      } catch (const NotFound& e) {
        return error_reply(400, e.what());
      } catch (const InvalidArgument& e) {
        return error_reply(400, e.what());
      }
    }
    *folders = resolved;
  }
  return json_reply(portal_.admin_access(*call.token, body));
}

ServerReply DesktopRequestHandler::operate(const Call& call) const { return mission_run(call, false); }

ServerReply DesktopRequestHandler::chat(const Call& call) const { return mission_run(call, true); }

// Common start of operate() and chat(). The flag changes only the shape of the reply; a chat
// prompt runs, is recorded and is synced like any other mission.
ServerReply DesktopRequestHandler::mission_run(const Call& call, bool chat) const {
  const Json body = read_body(call.request);
  const std::string prompt = trimmed(body, "prompt");
  if (prompt.empty()) return error_reply(400, "Prompt is empty.");
  return run_for_user(call.token.value_or(""), *call.user, prompt, body, std::nullopt, chat);
}

// Runs a stored mission again under its own id. The prompt comes from the mission's record in the
// chosen workspace, not from the caller, while "confirmed", "dry_run" and "run_id" are read from
// this request's body.
ServerReply DesktopRequestHandler::mission_resume(const Call& call) const {
  const Json& user = *call.user;
  const Json body = read_body(call.request);
  const std::string mission_id = trimmed(body, "mission_id");
  if (mission_id.empty()) return error_reply(400, "mission_id is required.");
  std::optional<DesktopMissionRecords> records;
  if (auto refusal = open_records(records, user, workspace_argument(body))) return *refusal;
  std::string stored_request;
  try {
    const RequestUser who = RequestUser::from_portal(user);
    // The lookup is made as the requesting user; a mission the records do not find for that user
    // answers 404.
    stored_request = trimmed(records->mission(who, mission_id)["mission"], "request");
  } catch (const NotFound& e) {
    return error_reply(404, e.what());
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  }
  if (stored_request.empty()) {
    return error_reply(400, "Mission " + mission_id + " has no stored request to run again.");
  }
  return run_for_user(call.token.value_or(""), user, stored_request, body, mission_id, false);
}

// Runs one prompt for a user from start to finish: read the switches, authorize the folder,
// register the run, run the mission, mark the run finished, store the result and copy it to the
// portal. Everything up to registration can still refuse the request without a trace; after the
// mission has run, failures of the later steps are logged and the result is still returned.
ServerReply DesktopRequestHandler::run_for_user(const std::string& token, const Json& user, const std::string& prompt,
                                                const Json& body, const std::optional<std::string>& resume_mission_id,
                                                bool chat) const {
  bool confirmed = false;
  bool dry_run = false;
  // Read before anything is registered or run, so a malformed switch refuses the request instead
  // of quietly counting as off.
  if (auto refusal = read_switch(body, "confirmed", confirmed)) return *refusal;
  if (auto refusal = read_switch(body, "dry_run", dry_run)) return *refusal;
  std::filesystem::path folder;
  if (auto refusal = authorize_folder(user, workspace_argument(body), folder)) return *refusal;
  // The authorized folder, not the text from the body, is passed on. The run is therefore
  // registered in the same folder the mission is told to work in.
  const std::optional<std::string> workspace = folder.string();
  // A run the page may cancel: registered before anything runs, so a
  // cancel that comes at once already finds it.
  const std::string run_id = trimmed(body, "run_id");
  std::optional<DesktopMissionRecords> run_records;
  // Without a run_id the records stay empty, no run is registered and the page has nothing to
  // cancel or follow. An id already in use answers 409, so two missions cannot share one run.
  if (!run_id.empty()) {
    run_records.emplace(folder);
    try {
      run_records->start_run(RequestUser::from_portal(user), run_id);
    } catch (const InvalidArgument& e) {
      return error_reply(400, e.what());
    } catch (const AlreadyExists& e) {
      return error_reply(409, e.what());
    } catch (const std::exception& e) {
      return error_reply(500, e.what());
    }
  }
  // Marks the run finished from its destructor, so this also happens when the mission throws and
  // the block is left by the error return. It holds references, so the records and the id must
  // outlive it. Errors are caught inside, since an exception leaving a destructor would end the
  // process.
  struct RunFinish {
    const std::optional<DesktopMissionRecords>& records;
    const std::string& run_id;
    ~RunFinish() {
      if (!records) return;
      try {
        records->finish_run(run_id);
      } catch (const std::exception& e) {
        log_exception("Marking the run finished failed", e);
      }
    }
  };
  Json result;
  {
    // Lives exactly as long as this block. The run is marked finished as soon as the mission ends,
    // before the result is stored or the portal is contacted.
    const RunFinish finish{run_records, run_id};
    try {
      // Fetched afresh for this mission, held only for its run.
      PromptOptions options;
      options.confirmed = confirmed;
      options.dry_run = dry_run;
      options.workspace = workspace;
      options.provider_secrets =
          to_provider_secrets(token.empty() ? Json::object() : portal_.export_user_secrets(token));
      options.resume_mission_id = resume_mission_id;
      // Set only when there is a run_id, which is also the condition for the run having been
      // registered above.
      if (!run_id.empty()) options.run_id = run_id;
      options.account = account_of(user);
      result = operate_prompt(prompt, options);
    } catch (const std::exception& e) {
      return error_reply(500, e.what());
    }
  }
  try {
    // Uses the workspace named in the result, so the record lands where the mission says it
    // worked.
    DesktopMissionRecords(result.value("workspace_root", std::string()))
        .remember_result(RequestUser::from_portal(user), result);
  } catch (const std::exception& e) {
    // The mission ran; only its desktop record is missing.
    log_exception("Mission result record failed", e);
  }
  // Comes last and handles its own errors, so a slow or unreachable portal can delay the reply but
  // not change it.
  if (!token.empty()) sync_remote_mission(token, result);
  if (chat) return json_reply(Json{{"answer", result.value("answer", "")}, {"mode", "operator_only"}});
  return json_reply(result);
}

// Common frame of the handlers that work on mission records: authorize the folder, open the
// records, run `act` with the requesting user and turn exceptions into replies. `refused_status`
// is the status for InvalidArgument, which lets an undo answer 409 where a decision answers 400.
ServerReply DesktopRequestHandler::records_reply(const Call& call, const std::optional<std::string>& workspace,
                                                 const RecordsAction& act, int refused_status) const {
  std::optional<DesktopMissionRecords> records;
  if (auto refusal = open_records(records, *call.user, workspace)) return *refusal;
  try {
    return act(*records, RequestUser::from_portal(*call.user));
  } catch (const NotFound& e) {
    // The specific handlers must stay above the general one: C++ takes the first that fits, and a
    // 404 would otherwise turn into a 500.
    return error_reply(404, e.what());
  } catch (const InvalidArgument& e) {
    return error_reply(refused_status, e.what());
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  }
}

ServerReply DesktopRequestHandler::approvals(const Call& call) const {
  return records_reply(call, call.request.query_value("workspace_root"),
                       [](const DesktopMissionRecords& records, const RequestUser& who) {
                         return json_reply(records.list_approvals(who));
                       });
}

ServerReply DesktopRequestHandler::missions(const Call& call) const {
  return records_reply(call, call.request.query_value("workspace_root"),
                       [](const DesktopMissionRecords& records, const RequestUser& who) {
                         return json_reply(records.list_missions(who));
                       });
}

// The id is copied into the lambda as a string, because call.id is only a view into the request's
// path.
ServerReply DesktopRequestHandler::mission(const Call& call) const {
  return records_reply(call, call.request.query_value("workspace_root"),
                       [id = std::string(call.id)](const DesktopMissionRecords& records, const RequestUser& who) {
                         return json_reply(records.mission(who, id));
                       });
}

ServerReply DesktopRequestHandler::runs(const Call& call) const {
  return records_reply(call, call.request.query_value("workspace_root"),
                       [](const DesktopMissionRecords& records, const RequestUser& who) {
                         return json_reply(records.running_runs(who));
                       });
}

// Returns the events of a run that come after the position the page already has. The page asks
// again and again, and a request may be held open until something happens.
ServerReply DesktopRequestHandler::run_events(const Call& call) const {
  return records_reply(
      call, call.request.query_value("workspace_root"),
      [&](const DesktopMissionRecords& records, const RequestUser& who) {
        std::uint64_t after = 0;
        if (const auto text = call.request.query_value("after"); text && !text->empty()) {
          // from_chars takes digits only, and the end pointer must reach the end of the text. "12"
          // is accepted; "-1", " 12", "12x" and a number beyond 64 bits are refused. A missing or
          // empty value starts from 0.
          const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), after);
          if (error != std::errc() || end != text->data() + text->size()) {
            return error_reply(400, "after must be a whole number.");
          }
        }
        // Past the budget of waiting followers a request is answered at once.
        struct Waiting {
          std::atomic<int>& count;
          const bool admitted;
          // fetch_add returns the count before this request. The first 16 requests see 0 to 15 and
          // may wait; the 17th sees 16 and may not. Adding and testing in one atomic step keeps
          // two requests from taking the same last place.
          explicit Waiting(std::atomic<int>& c) : count(c), admitted(c.fetch_add(1) < kMaxWaitingFollowers) {}
          // Each request counted on entry is taken off again here, admitted or not and also when
          // an exception passes through, so places are not lost over time.
          ~Waiting() { count.fetch_sub(1); }
        } waiting(*waiting_followers_);
        const auto wait = waiting.admitted ? events_wait_ : std::chrono::milliseconds(0);
        // Waits at most `wait`, or less once stop_following() signals. With a wait of zero the
        // caller gets what is there now.
        return json_reply(records.run_events(who, std::string(call.id), after, wait, follow_stop_.get()));
      });
}

// Approves or rejects one pending step. The decision is made in the local records first and copied
// to the portal afterwards, so the local record is the one that counts.
ServerReply DesktopRequestHandler::approval_decide(const Call& call) const {
  const Json body = read_body(call.request);
  const std::string approval_id = trimmed(body, "approval_id");
  if (approval_id.empty()) return error_reply(400, "approval_id is required.");
  const std::string decision = text::to_lower(trimmed(body, "decision"));
  // Only these two words are accepted, in any letter case. Below, everything that is not "approve"
  // counts as a rejection, so this test must come first.
  if (decision != "approve" && decision != "reject") {
    return error_reply(400, "decision must be \"approve\" or \"reject\".");
  }
  // A superseded or expired approval is refused with 400.
  return records_reply(
      call, workspace_argument(body),
      [&](const DesktopMissionRecords& records, const RequestUser& who) {
        const Json decided = records.decide(who, approval_id, decision == "approve", trimmed(body, "notes"));
        // Catches its own errors, so an unreachable portal does not undo or hide a decision that
        // has already been stored.
        sync_decision(*call.token, decided["approval"]);
        return json_reply(decided);
      },
      400);
}

// The portal's copy follows a decision, so its admin view shows it.
void DesktopRequestHandler::sync_decision(const std::string& token, const Json& record) const {
  try {
    Json item = Json::object();
    // Only the listed fields go to the portal. One that is missing from the record is sent as
    // null, so each item has the same set of keys.
    for (const char* key : {"approval_id", "mission_id", "step_id", "approval_class", "status", "summary",
                            "request_excerpt", "decision_notes", "decided_by", "approved_at", "rejected_at"}) {
      item[key] = record.contains(key) ? record[key] : Json(nullptr);
    }
    item["source"] = "desktop";
    portal_.sync_approvals(token, Json{{"approvals", Json::array({std::move(item)})}});
  } catch (const std::exception& e) {
    log_exception("Portal approval sync failed", e);
  }
}

// Asks a registered run to stop. The run is found by the run_id the page sent along when it
// started the mission, in the same workspace.
ServerReply DesktopRequestHandler::mission_cancel(const Call& call) const {
  const Json body = read_body(call.request);
  const std::string run_id = trimmed(body, "run_id");
  if (run_id.empty()) return error_reply(400, "run_id is required.");
  return records_reply(call, workspace_argument(body),
                       [&](const DesktopMissionRecords& records, const RequestUser& who) {
                         Json reply = records.cancel_run(who, run_id);
                         // A run that ended before the request arrived is answered with 409, so
                         // the page can tell "too late" from a cancel that was taken up.
                         if (reply["status"] == "finished")
                           return error_reply(409, "Run " + run_id + " has already finished.");
                         return json_reply(reply);
                       });
}

// Undoes a mission through its records, looked up for the requesting user in the chosen workspace.
ServerReply DesktopRequestHandler::mission_undo(const Call& call) const {
  const Json body = read_body(call.request);
  const std::string mission_id = trimmed(body, "mission_id");
  if (mission_id.empty()) return error_reply(400, "mission_id is required.");
  // A mission still running is refused with 409.
  return records_reply(
      call, workspace_argument(body),
      [&](const DesktopMissionRecords& records, const RequestUser& who) {
        return json_reply(records.undo(who, mission_id));
      },
      409);
}

// Copies a finished mission, and the approvals it is waiting for, to the portal. Errors are logged
// and go no further, because by now the mission has run and its result must still reach the page.
// A result without a mission id has nothing to be filed under and is skipped.
void DesktopRequestHandler::sync_remote_mission(const std::string& token, const Json& result) const {
  const auto text_of = [&](const char* key) { return trimmed(result, key); };
  const std::string mission_id = text_of("mission_id");
  if (mission_id.empty()) return;
  try {
    std::string validation = text_of("validation_status");
    // The portal's copy gets a status in any case. "unknown" stands in for a result without one
    // and fills both status fields below.
    if (validation.empty()) validation = "unknown";
    // The summary is the first text that is not empty: the result, then the answer, then a fixed
    // phrase. A result of "" with the answer "Done." is therefore summed up as "Done.".
    std::string summary = field_text(result, "result");
    if (summary.empty()) summary = field_text(result, "answer");
    if (summary.empty()) summary = "No result.";
    Json mission = Json::object();
    mission["mission_id"] = mission_id;
    mission["objective"] = text_of("objective");
    mission["status"] = validation;
    mission["validation_status"] = validation;
    mission["summary"] = summary;
    mission["workspace_root"] = text_of("workspace_root");
    mission["source"] = "desktop";
    // Sent before the approvals, which refer to this mission by its id. If the call throws, the
    // approvals are not sent either.
    portal_.sync_mission(token, mission);

    // The approvals of the mission's own workspace.
    if (mission["workspace_root"].get_ref<const std::string&>().empty()) return;
    Json approvals = Json::array();
    const Json pending = mission::CouncilClusters::process().approvals_snapshot(
        workspace_settings(mission["workspace_root"].get<std::string>()));
    for (const Json& record : pending.is_array() ? pending : Json::array()) {
      // The snapshot covers the whole workspace, so entries of other missions are left out here
      // and only this mission's approvals travel with it.
      if (!record.is_object() || trimmed(record, "mission_id") != mission_id) continue;
      Json item = Json::object();
      for (const char* key :
           {"approval_id", "mission_id", "step_id", "approval_class", "status", "summary", "request_excerpt"}) {
        item[key] = record.contains(key) ? record[key] : Json(nullptr);
      }
      item["source"] = "desktop";
      approvals.push_back(std::move(item));
    }
    // No call is made for an empty list, which spares a portal request for a mission that needs no
    // approval.
    if (!approvals.empty()) portal_.sync_approvals(token, Json{{"approvals", approvals}});
  } catch (const std::exception& e) {
    log_exception("Portal mission sync failed", e);
  }
}

// Default operator settings with memory switched off, the same choice workspace_settings makes for
// folders. launch_desktop fills in the address of the embedded portal afterwards.
contracts::OperatorSettings desktop_app_settings() {
  contracts::OperatorSettings settings;
  settings.enable_memory = false;
  return settings;
}

// handler_ reads app_settings_, so the header must declare app_settings_ first. options.access is
// moved into the handler before the body runs; only the host, port and allowed hosts may still be
// read from `options` below.
KelvaneDesktopHttpServer::KelvaneDesktopHttpServer(DesktopServerOptions options,
                                                   contracts::OperatorSettings app_settings)
    : app_settings_(std::move(app_settings)),
      bind_host_(options.host),
      handler_(std::make_shared<DesktopRequestHandler>(app_settings_, std::move(options.access))) {
  HttpServerOptions http;
  http.host = options.host;
  http.port = options.port;
  // Zero or a negative setting would leave no time to read a request, so 15 seconds are used
  // instead.
  http.read_timeout = std::chrono::seconds(
      app_settings_.http_request_read_timeout_seconds > 0 ? app_settings_.http_request_read_timeout_seconds : 15);
  http.extra_allowed_hosts = std::move(options.extra_allowed_hosts);
  // The handler is shared with the server's threads: a mission still
  // running after stop() keeps it alive.
  server_ = std::make_unique<HttpServer>(
      http, [handler = handler_](const ServerRequest& request) { return handler->handle(request); });
}

KelvaneDesktopHttpServer::~KelvaneDesktopHttpServer() = default;

void KelvaneDesktopHttpServer::start() { server_->start(); }
void KelvaneDesktopHttpServer::stop(std::chrono::milliseconds grace) {
  // Followers waiting for events answer now instead of holding the stop.
  handler_->stop_following();
  server_->stop(grace);
}
// Handlers still at work. After stop() this is the number that outlasted the grace period.
std::size_t KelvaneDesktopHttpServer::running_requests() const { return server_->running_handlers(); }
std::string KelvaneDesktopHttpServer::address() const {
  // A wildcard bind is no address a browser can open (the server refuses
  // that Host): the loopback one on the same port is.
  const std::string& host = bind_host_;
  if (host == "0.0.0.0") return "http://127.0.0.1:" + std::to_string(port());
  if (host == "::" || host == "[::]") return "http://[::1]:" + std::to_string(port());
  return server_->base_url();
}
int KelvaneDesktopHttpServer::port() const { return server_->port(); }

namespace {

// Reads the extra Host values from a comma-separated variable. Blanks around items and empty items
// are dropped, so "a.example, ,b.example" gives two hosts; an unset variable gives none.
std::vector<std::string> allowed_hosts_from_environment() {
  std::vector<std::string> hosts;
  const char* value = std::getenv("KELVANE_DESKTOP_ALLOWED_HOSTS");
  if (value == nullptr) return hosts;
  std::string_view rest = value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = text::trim(rest.substr(0, comma));
    if (!item.empty()) hosts.emplace_back(item);
    // After the last item there is no comma. The rest then becomes empty and ends the loop; adding
    // 1 to npos would wrap to 0 and read the same text again.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return hosts;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// Opens `target` (a private redirect page) with xdg-open, or says where it
// is when there is none. Only the file's name shows in the opener's
// arguments.
void open_in_browser(const std::filesystem::path& target) {
  const std::string path = target.string();
  // Used for each way the opener can fail. The path is printed on the terminal, while the log gets
  // only the reason.
  const auto by_hand = [&](const char* why) {
    log_event(std::string("Browser launcher xdg-open ") + why + "; open the desktop page by hand");
    std::cout << "Open " << path << " in your browser (or run kelvane_desktop --open)." << std::endl;
  };
#ifdef _WIN32
  if (std::system(("start \"\" \"" + path + "\"").c_str()) != 0) by_hand("failed");
#else
  const char* opener = "xdg-open";
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(opener), const_cast<char*>(path.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener's own messages are dropped so they do not mix with the server's output; failure is
  // judged by the exit status alone.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // A non-zero code means no process was started, so there is no child to wait for.
  if (rc != 0) {
    by_hand("not found");
    return;
  }
  // Waiting collects the child, so no zombie is left, and gives the exit status. The call
  // therefore blocks until the opener ends, which is one reason launch_desktop uses a thread of
  // its own for it.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) by_hand("failed");
#endif
}

// The page at `address` with a single-use launch code in its fragment (never
// sent to a server), behind a private redirect file.
void open_with_code(const std::string& address, const std::string& code) {
  open_in_browser(write_redirect_file(address + "/#launch=" + code));
}

// The portal running in this process and the secret it expects. `server` is null when an outside
// portal is used, and launch_desktop tests for that before each use.
struct EmbeddedPortal {
  std::unique_ptr<portal::LocalPortalServer> server;
  std::string secret;
};

// Without an outside portal configured, the local portal runs in this
// process on a loopback port of its own, answering only requests that carry
// this process's secret, and the portal client speaks HTTP to it as to any
// portal.
EmbeddedPortal start_embedded_portal(contracts::OperatorSettings& settings) {
  // A variable that is set but empty counts as not set, so the local portal is started in that
  // case.
  if (const char* remote = std::getenv("KELVANE_PORTAL_API_BASE_URL"); remote != nullptr && *remote) return {};
  portal::LocalPortalServerOptions options;
  options.portal.data_dir = portal::default_portal_data_dir();
  // 32 random bytes, 64 hex characters, drawn anew at each start. The secret stays in memory and
  // is handed to the desktop handler, which sends it with its portal calls.
  options.portal.access_secret = crypto::to_hex(crypto::random_bytes(32));
  // Only an address the operator set on purpose makes an administrator,
  // never the built-in one shown to signed-out users.
  if (const char* manager = std::getenv("KELVANE_MANAGER_EMAIL"); manager != nullptr) {
    options.portal.manager_email = manager;
  }
  EmbeddedPortal embedded;
  embedded.secret = options.portal.access_secret;
  embedded.server = std::make_unique<portal::LocalPortalServer>(options);
  embedded.server->start();
  // Known only once the portal has started. The portal client takes its address from these
  // settings, so this has to happen before the desktop server is built.
  settings.portal_api_base_url = embedded.server->api_base_url();
  log_event("Local portal at " + embedded.server->base_url() + " (data in " + options.portal.data_dir.string() + ")");
  return embedded;
}

}  // namespace

// Runs the desktop until SIGINT or SIGTERM arrives and returns the address it was served at.
// Startup failures are logged and rethrown after the signal mask is restored. `still_running`, if
// given, receives the number of requests that outlasted the shutdown grace.
std::string launch_desktop(const std::string& host, int port, bool open_browser, const BoundCallback& on_bound,
                           std::size_t* still_running, const std::optional<std::string>& workspace) {
  log_event("Launching desktop server host=" + host + " port=" + std::to_string(port) +
            " open_browser=" + truth(open_browser));
  // SIGINT and SIGTERM are awaited below; blocked before any thread starts
  // so every thread of the server inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  // Common exit for the guarded startup steps. Without putting the mask back, a caller that
  // catches the exception would go on with Ctrl+C blocked.
  const auto fail = [&](const char* what, const std::exception& e) {
    log_exception(what, e);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  };

  contracts::OperatorSettings settings = desktop_app_settings();
  EmbeddedPortal embedded;
  DesktopServerOptions options;
  try {
    // The owner's starting folder: a bad one stops the start here.
    if (workspace) remember_workspace(normalize_workspace(*workspace));
    embedded = start_embedded_portal(settings);
    options.access.sessions_file = user_state_dir() / "desktop-sessions.json";
  } catch (const std::exception& e) {
    fail("Local portal failed to start", e);
    throw;
  }
  if (embedded.server) {
    // Left empty with an outside portal. The handler reads an empty pages URL as "no embedded
    // pages": portal_page then answers 404 and auth_me offers Google sign-in.
    options.access.portal_secret = embedded.secret;
    options.access.portal_pages_url = embedded.server->base_url();
  }
  options.host = host;
  options.port = port;
  options.extra_allowed_hosts = allowed_hosts_from_environment();
  // Built after the portal has started, since it copies the settings that now hold the portal's
  // address. It is declared after `embedded`, so it is destroyed first.
  KelvaneDesktopHttpServer server(options, settings);
  try {
    server.start();
  } catch (const std::exception& e) {
    fail("Server bind failed", e);
    throw;
  }
  const std::string address = server.address();
  log_event("Desktop server bound at " + address);
  // Links in the portal's pages and mail point at this desktop's /portal/.
  if (embedded.server) embedded.server->portal().set_public_url(address + "/portal");
  try {
    // open_desktop_page reads this record to find the running desktop, so it is written only after
    // the server has bound and its address is known.
    write_launch_file(LaunchRecord{address, server.launch_token(), static_cast<long long>(::getpid())});
  } catch (const std::exception& e) {
    // The terminal still shows the token; only --open cannot find it.
    log_exception("Launch file not written", e);
  }
  // The launch token is still required then; the warning goes to the terminal and to the log so
  // that the wider reach is noticed.
  if (!is_loopback_host(host)) {
    const std::string warning = "Warning: the desktop server is bound to " + host +
                                ", so its API is open to the network, not only to this machine.";
    std::cerr << warning << std::endl;
    log_event(warning);
  }
  // Called on this thread once the server is accepting requests, so the callback may already use
  // the address and the token. Startup goes on when it returns.
  if (on_bound) on_bound(address, server.launch_token());
  if (open_browser) {
    // The address and the code are copied into the thread, which is detached and may outlive this
    // function's locals. The code is issued here, before the thread starts, so the thread does not
    // touch the server. Exceptions are caught inside, because one that left the thread would end
    // the process.
    std::thread([address, code = server.handler().gate().issue_code()] {
      std::this_thread::sleep_for(kBrowserDelay);
      try {
        open_with_code(address, code);
      } catch (const std::exception& e) {
        log_exception("Browser launch failed", e);
      }
    }).detach();
    log_event("Browser launch scheduled");
  }

  int received = 0;
  // Takes the signal as a value instead of running a handler, so the shutdown below is ordinary
  // code that may log and lock.
  sigwait(&stop_signals, &received);
  log_event("Desktop server shutting down");
  // Removed before the server stops, so open_desktop_page does not find a desktop that is on its
  // way out.
  remove_launch_file(address);
  server.stop(kShutdownGrace);
  const std::size_t running = server.running_requests();
  if (running > 0) log_event("Desktop server stopped with " + std::to_string(running) + " mission(s) still running");
  // Lets the caller know that missions are still at work before it decides how to end the process.
  if (still_running) *still_running = running;
  // Stopped after the desktop server, so missions that finish within the grace period can still
  // sync with the portal.
  if (embedded.server) embedded.server->stop();
  // A second Ctrl+C during the shutdown was held back by the mask and is delivered once the mask
  // is restored.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return address;
}

// Opens another browser page for a desktop that is already running. It reads the launch file,
// trades the launch token for a single-use code and opens the page with that code, so the token
// itself does not appear in the page's address. Throws when no desktop answers.
void open_desktop_page() {
  const auto record = read_launch_file();
  if (!record) throw Error("No KELVANE desktop is running for this user.");
  HttpRequest request;
  request.method = "POST";
  request.url = record->address + "/api/launch/code";
  request.timeout = std::chrono::seconds(5);
  // The JSON type is required because the request has a body; handle() would otherwise answer 415.
  // No Origin header is sent, so the cross-site check does not apply.
  request.headers = {{"Authorization", "Bearer " + record->token}, {"Content-Type", "application/json"}};
  request.body = "{}";
  std::string code;
  try {
    const HttpResponse response = HttpClient().send(request);
    // Parsed without exceptions: bad JSON gives a discarded value, which is not an object and
    // fails the test below. A launch file left by a process that is gone thus ends in the same
    // error as a missing one.
    const Json reply = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
    if (response.status == 200 && reply.is_object() && reply.contains("code") && reply["code"].is_string()) {
      code = reply["code"];
    }
  } catch (const std::exception&) {
    // Treated as no desktop below.
  }
  if (code.empty()) throw Error("No KELVANE desktop is running for this user.");
  open_with_code(record->address, code);
}

}  // namespace kelvane::desktop
