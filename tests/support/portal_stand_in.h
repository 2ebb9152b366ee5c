// A loopback stand-in for the remote account portal, speaking the portal
// protocol the desktop server relies on: operations as path information
// after the entry script, JSON bodies, the session cookie
// `kelvane_portal_session`. It keeps users, sessions, device sign-ins,
// per-user provider keys and the synced missions and approvals in memory.
//
//   PortalStandIn portal;
//   portal.add_user("a@example.com", "pw", /*is_admin=*/true);
//   const std::string token = portal.sign_in("a@example.com");
//   ... point the client at portal.base_url() ...
//
// Replies the tests script on server() (enqueue) take precedence, so edge
// cases (a 404 with an empty body, invalid JSON) are one line each.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/loopback_server.h"

namespace kelvane::testing {

class PortalStandIn {
 public:
  static constexpr const char* kEntryScript = "/KELVANE/portal/api/index.php";

  PortalStandIn();

  // The entry script's address ("http://127.0.0.1:PORT/KELVANE/portal/api/index.php").
  std::string base_url() const;
  LoopbackServer& server() { return server_; }

  void add_user(const std::string& email, const std::string& password, bool is_admin = false);
  // A new session token for `email` (which must exist).
  std::string sign_in(const std::string& email);
  // auth_me with this token answers 401 {"error": "Session expired."} from now on.
  void expire_session(const std::string& token);
  // Admits `email` to the desktop with these granted folders (the user map
  // then says "admitted": true and lists "folders").
  void admit(const std::string& email, std::vector<std::string> folders);
  // The provider secrets export_user_secrets hands out for `email`.
  void set_secrets(const std::string& email, Json secrets);
  // Approves a device code started earlier, for `email`.
  void approve_device(const std::string& device_code, const std::string& email);

  // Requests for one operation path ("/auth/me"), oldest first.
  std::vector<RecordedRequest> requests_for(const std::string& operation) const;
  std::vector<Json> synced_missions() const;
  std::vector<Json> synced_approvals() const;

 private:
  struct User {
    std::string email;
    std::string password;
    bool is_admin = false;
    bool email_verified = false;
    bool admitted = false;
    std::vector<std::string> folders;
    std::string display_name;
    Json secrets = Json::object();
  };

  std::optional<ScriptedReply> answer(const RecordedRequest& request);
  Json user_json(const User& user) const;
  ScriptedReply signed_in_reply(const std::string& email, Json payload);
  const User* user_of(const RecordedRequest& request, bool* expired);

  mutable std::mutex mutex_;
  std::map<std::string, User> users_;                 // guarded by mutex_: by e-mail
  std::map<std::string, std::string> sessions_;       // guarded by mutex_: token -> e-mail
  std::vector<std::string> expired_;                  // guarded by mutex_
  std::map<std::string, std::string> device_logins_;  // guarded by mutex_: code -> e-mail ("" pending)
  std::vector<Json> synced_missions_;                 // guarded by mutex_
  std::vector<Json> synced_approvals_;                // guarded by mutex_
  int next_id_ = 1;                                   // guarded by mutex_
  LoopbackServer server_;
};

}  // namespace kelvane::testing
