/*
 * Answers portal requests from in-memory maps. The loopback server hands each request that no
 * queued reply takes to answer(), which finds the user through the session cookie, serves the
 * sign-in operations, then turns away callers without a live session before the key, sync and
 * admin operations. Tests change the same maps through the public members, so mutex_ guards both
 * sides. The private helpers that touch this state expect answer() to hold the lock already.
 */
#include "support/portal_stand_in.h"

#include <algorithm>
#include <stdexcept>

namespace kelvane::testing {
namespace {

constexpr const char* kCookie = "kelvane_portal_session";

ScriptedReply json_reply(const Json& body, int status = 200) { return ScriptedReply::json(body.dump(), status); }

ScriptedReply error(int status, const std::string& message) { return json_reply(Json{{"error", message}}, status); }

// Cuts the value out between the cookie's "=" and the next ";" or the end of the header. In
// "other=1; kelvane_portal_session=tok-1-session" the name is found at 9, the prefix is 23 long,
// and everything from 32 on is the token.
std::optional<std::string> cookie_token(const RecordedRequest& request) {
  const auto header = request.header("Cookie");
  if (!header) return std::nullopt;
  const std::string prefix = std::string(kCookie) + "=";
  const auto at = header->find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const auto end = header->find(';', at);
  return header->substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

// An empty, malformed or non-object body becomes {}, so answer() can look up fields with defaults
// and a bad request ends in the operation's own error reply.
Json body_of(const RecordedRequest& request) {
  try {
    Json body = Json::parse(request.body.empty() ? "{}" : request.body);
    return body.is_object() ? body : Json::object();
  } catch (const Json::exception&) {
    return Json::object();
  }
}

}  // namespace

PortalStandIn::PortalStandIn() {
  // The handler runs on the server's thread and uses the members through `this`. server_ is
  // declared last and so destroyed first, which stops that thread while the maps and the mutex
  // still exist.
  server_.set_handler([this](const RecordedRequest& request) { return answer(request); });
}

std::string PortalStandIn::base_url() const { return server_.base_url() + kEntryScript; }

void PortalStandIn::add_user(const std::string& email, const std::string& password, bool is_admin) {
  const std::lock_guard lock(mutex_);
  User user;
  user.email = email;
  user.password = password;
  user.is_admin = is_admin;
  user.display_name = email.substr(0, email.find('@'));
  // Adding an address again replaces the whole user, including secrets and granted folders.
  users_[email] = user;
}

std::string PortalStandIn::sign_in(const std::string& email) {
  const std::lock_guard lock(mutex_);
  if (!users_.count(email)) throw std::logic_error("no such user " + email);
  const std::string token = "tok-" + std::to_string(next_id_++) + "-session";
  sessions_[token] = email;
  return token;
}

void PortalStandIn::expire_session(const std::string& token) {
  const std::lock_guard lock(mutex_);
  // The token stays in sessions_; user_of() looks at this list first, which lets it tell an
  // expired session from an unknown one.
  expired_.push_back(token);
}

void PortalStandIn::set_secrets(const std::string& email, Json secrets) {
  const std::lock_guard lock(mutex_);
  // at() throws std::out_of_range for an address that was never added.
  users_.at(email).secrets = std::move(secrets);
}

void PortalStandIn::approve_device(const std::string& device_code, const std::string& email) {
  const std::lock_guard lock(mutex_);
  // The address is not checked here, but the user must exist by the time the client polls the
  // status, because signed_in_reply() looks it up with at().
  device_logins_[device_code] = email;
}

std::vector<RecordedRequest> PortalStandIn::requests_for(const std::string& operation) const {
  std::vector<RecordedRequest> out;
  for (auto& request : server_.requests()) {
    // The recorded path carries no query, so "/auth/device/status" matches whatever device code
    // was asked for. Requests answered by a queued reply are listed too.
    if (request.path == std::string(kEntryScript) + operation) out.push_back(std::move(request));
  }
  return out;
}

std::vector<Json> PortalStandIn::synced_missions() const {
  const std::lock_guard lock(mutex_);
  return synced_missions_;
}

std::vector<Json> PortalStandIn::synced_approvals() const {
  const std::lock_guard lock(mutex_);
  return synced_approvals_;
}

void PortalStandIn::admit(const std::string& email, std::vector<std::string> folders) {
  const std::lock_guard lock(mutex_);
  User& user = users_.at(email);
  user.admitted = true;
  user.folders = std::move(folders);
}

Json PortalStandIn::user_json(const User& user) const {
  return Json{{"email", user.email},       {"display_name", user.display_name},
              {"is_admin", user.is_admin}, {"email_verified", user.email_verified},
              {"admitted", user.admitted}, {"folders", user.folders}};
}

// Opens a session and adds the user to `payload`. The caller holds mutex_, and `email` must be a
// key of users_.
ScriptedReply PortalStandIn::signed_in_reply(const std::string& email, Json payload) {
  const std::string token = "tok-" + std::to_string(next_id_++) + "-session";
  sessions_[token] = email;
  payload["authenticated"] = true;
  payload["user"] = user_json(users_.at(email));
  ScriptedReply reply = json_reply(payload);
  // The session cookie comes second, so a client that reads only the first Set-Cookie header ends
  // up without a session.
  reply.headers.emplace_back("Set-Cookie", "other=1; Path=/");
  reply.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly");
  return reply;
}

// Needs mutex_ held. The pointer leads into users_, whose map nodes stay in place when other users
// are added. `expired` is written on every path, so a null result with it false means no cookie or
// an unknown token.
const PortalStandIn::User* PortalStandIn::user_of(const RecordedRequest& request, bool* expired) {
  const auto token = cookie_token(request);
  *expired = false;
  if (!token) return nullptr;
  if (std::find(expired_.begin(), expired_.end(), *token) != expired_.end()) {
    *expired = true;
    return nullptr;
  }
  const auto it = sessions_.find(*token);
  return it == sessions_.end() ? nullptr : &users_.at(it->second);
}

// Every path returns a reply, so routes set on server() are not reached; only queued replies come
// before this.
std::optional<ScriptedReply> PortalStandIn::answer(const RecordedRequest& request) {
  const std::string entry = kEntryScript;
  if (request.path.rfind(entry, 0) != 0) return error(404, "Not found.");
  const std::string op = request.path.substr(entry.size());
  const std::string& method = request.method;
  const Json body = body_of(request);
  // Held until the reply is built. std::mutex is not recursive, so nothing called from here may
  // use the public members that lock it, such as sign_in().
  const std::lock_guard lock(mutex_);
  bool expired = false;
  const User* user = user_of(request, &expired);

  if (method == "POST" && op == "/auth/register") {
    const std::string email = body.value("email", "");
    if (email.empty() || users_.count(email)) return error(409, "Account exists or e-mail missing.");
    User created;
    created.email = email;
    created.password = body.value("password", "");
    created.display_name = body.value("display_name", "");
    users_[email] = created;
    return signed_in_reply(email, Json{{"verification", {{"delivery_mode", "log"}, {"email", email}}}});
  }
  if (method == "POST" && op == "/auth/login") {
    const auto it = users_.find(body.value("email", ""));
    if (it == users_.end() || it->second.password != body.value("password", "")) {
      return error(401, "Invalid e-mail or password.");
    }
    return signed_in_reply(it->first, Json::object());
  }
  if (method == "POST" && op == "/auth/reset-password") {
    const std::string token = body.value("token", "");
    const auto it = users_.find(token.rfind("reset-", 0) == 0 ? token.substr(6) : "");
    if (it == users_.end()) return error(400, "Reset token is invalid.");
    it->second.password = body.value("password", "");
    return signed_in_reply(it->first, Json{{"message", "Password changed."}});
  }
  if (method == "POST" && op == "/auth/request-password-reset") {
    // The reply is the same whether or not the account exists.
    return json_reply(Json{{"reset", {{"delivery_mode", "log"}, {"email", body.value("email", "")}}}});
  }
  if (method == "POST" && op == "/auth/device/start") {
    // The "&" and "=" inside the code make the client percent-encode it in the status query. Sent
    // raw, "dev&code=3" would be split and device_code would arrive as "dev", which gets the 404
    // below.
    const std::string code = "dev&code=" + std::to_string(next_id_++);
    device_logins_[code] = "";
    return json_reply(Json{{"device_code", code},
                           {"verification_url", server_.base_url() + "/device"},
                           {"interval_seconds", 2},
                           {"mode", body.value("mode", "")}});
  }
  if (method == "GET" && op == "/auth/device/status") {
    const auto params = request.query_params();
    const auto code = params.find("device_code");
    if (code == params.end() || !device_logins_.count(code->second)) return error(404, "Unknown device code.");
    // An empty address means pending. An approved code is kept, so each later poll opens another
    // session.
    const std::string email = device_logins_[code->second];
    if (email.empty()) return json_reply(Json{{"status", "pending"}, {"authenticated", false}});
    return signed_in_reply(email, Json{{"status", "approved"}});
  }
  if (method == "POST" && op == "/auth/verify-email") {
    if (body.value("token", "") != "verify-ok") return error(400, "Verification token is invalid.");
    // `user` points at this same map entry, so the reply below already shows the address as
    // verified.
    if (user) users_[user->email].email_verified = true;
    return json_reply(Json{{"message", "E-mail verified."}, {"user", user ? user_json(*user) : Json(nullptr)}});
  }
  if (method == "GET" && op == "/auth/me") {
    // An expired session gets a 401 here, while a missing or unknown cookie is a normal 200 with
    // "authenticated" false.
    if (expired) return error(401, "Session expired.");
    if (!user) return json_reply(Json{{"authenticated", false}});
    return json_reply(Json{{"authenticated", true}, {"user", user_json(*user)}});
  }
  if (method == "POST" && op == "/auth/logout") {
    if (const auto token = cookie_token(request)) sessions_.erase(*token);
    ScriptedReply reply = json_reply(Json{{"ok", true}});
    reply.headers.emplace_back("Set-Cookie", std::string(kCookie) + "=; Max-Age=0; Path=/");
    return reply;
  }

  // Everything below needs a signed-in user.
  if (!user) return error(401, expired ? "Session expired." : "Login required.");
  if (method == "POST" && op == "/auth/request-verification") {
    return json_reply(Json{{"verification", {{"delivery_mode", "log"}, {"email", user->email}}}});
  }
  if (op == "/user/keys") {
    // `user` is const, so the entry is looked up again for writing. POST saves first and then
    // falls into the listing that other methods get directly.
    User& owner = users_[user->email];
    if (method == "POST") {
      const std::string provider = body.value("provider", "");
      if (provider.empty()) return error(400, "Provider is required.");
      for (auto it = body.begin(); it != body.end(); ++it) {
        // Fields are merged one by one: those left out of the request keep their stored value, and
        // values that are not strings are ignored.
        if (it.key() != "provider" && it.value().is_string()) owner.secrets[provider][it.key()] = it.value();
      }
    }
    Json saved = Json::array();
    for (auto it = owner.secrets.begin(); it != owner.secrets.end(); ++it) {
      Json fields = Json::array();
      Json preview = Json::object();
      for (auto f = it.value().begin(); f != it.value().end(); ++f) {
        fields.push_back(f.key());
        // The listing shows field names with masked values; the export operation below returns the
        // stored ones.
        preview[f.key()] = "****";
      }
      saved.push_back(Json{{"provider", it.key()}, {"fields", fields}, {"preview", preview}});
    }
    return json_reply(Json{{"providers", Json::array()}, {"saved", saved}});
  }
  if (method == "GET" && op == "/user/keys/export") return json_reply(Json{{"secrets", user->secrets}});
  if (method == "POST" && op == "/desktop/missions/sync") {
    synced_missions_.push_back(body);
    return json_reply(Json{{"ok", true}});
  }
  if (method == "POST" && op == "/desktop/approvals/sync") {
    synced_approvals_.push_back(body);
    return json_reply(Json{{"ok", true}});
  }
  if (method == "GET" && op.rfind("/admin/", 0) == 0) {
    // Checked before the operation name, so a non-admin gets 403 even for an unknown admin path,
    // where an admin falls through to the final 404.
    if (!user->is_admin) return error(403, "Admin access required.");
    if (op == "/admin/overview") {
      return json_reply(Json{{"overview",
                              {{"users", users_.size()},
                               {"active_sessions", sessions_.size()},
                               {"stored_provider_sets", 0},
                               {"workers", 0},
                               {"pending_approvals", synced_approvals_.size()}}}});
    }
    if (op == "/admin/users") {
      Json list = Json::array();
      for (const auto& [email, u] : users_) {
        Json entry = user_json(u);
        // Counts the top-level entries, one per provider: two fields saved for one provider count
        // as 1.
        entry["secret_count"] = u.secrets.size();
        list.push_back(entry);
      }
      return json_reply(Json{{"users", list}});
    }
    if (op == "/admin/approvals") return json_reply(Json{{"approvals", synced_approvals_}});
    if (op == "/admin/missions") return json_reply(Json{{"missions", synced_missions_}});
    if (op == "/admin/key-health") return json_reply(Json{{"providers", Json::array()}});
    if (op == "/admin/outbox") return json_reply(Json{{"messages", Json::array()}});
  }
  return error(404, "Not found.");
}

}  // namespace kelvane::testing
