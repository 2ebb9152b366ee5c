// PortalStore: the local account portal's database, one SQLite file in the
// portal's data folder (portal.sqlite3, with its Fernet key in portal.key).
//
// The accounts themselves (users, sessions, encrypted provider secret sets)
// are the state store's account tables, reached through AccountStore. The
// portal's own records live in tables of their own on a second connection to
// the same file:
//   portal_user_status    when each user's e-mail address was verified
//   portal_tokens         e-mail verification and password-reset tokens,
//                         stored only as SHA-256 hashes, single use
//   portal_device_logins  device sign-ins (the device code stored as a hash)
//   portal_missions       mission summaries the desktop synced, per user
//   portal_approvals      pending approvals the desktop synced, per user
//   portal_outbox         the messages the portal would have mailed
//   portal_access         the addresses the owner admitted to the desktop,
//                         each with the folders it may run missions in
//
// Several processes may open one data folder at once; they share only the
// file (WAL mode, a 30 s busy time-out, every write one IMMEDIATE
// transaction), so single-use steps (a token, a device approval) are settled
// by one conditional UPDATE each and can never be taken twice.
//
// Thread-safety: safe for concurrent use; the portal connection has its own
// lock, the account tables the state store's.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "common/mutex.h"
#include "common/sqlite.h"
#include "runtime/account_store.h"
#include "runtime/state_store.h"

namespace kelvane::portal {

// What a single-use e-mail token is for.
enum class TokenPurpose { kVerifyEmail, kPasswordReset };

// One device sign-in as stored.
struct DeviceLogin {
  std::string user_code;     // "ABCD-EFGH"
  std::string display_name;  // as the desktop sent it, trimmed
  std::string status;        // "pending", "approved", "rejected" or "delivered"
  std::string user_id;       // who approved or rejected it; empty while pending
  double expires_at = 0;     // epoch seconds
};

// A fresh device sign-in: the secret code for the desktop and the short one
// for the person.
struct NewDeviceLogin {
  std::string device_code;  // 43 URL-safe characters, returned once, stored as its hash
  std::string user_code;    // "ABCD-EFGH"
  double expires_at = 0;
};

// One message for the outbox.
struct OutboxMessage {
  std::string kind;  // "email_verification" or "password_reset"
  std::string to_email;
  std::string subject;
  std::string body;  // the mail text (holds the link and the token)
  std::string link;
  std::string token;
};

// The portal's data folder: $XDG_STATE_HOME/KELVANE/portal, else
// ~/.local/state/KELVANE/portal (on Windows %LOCALAPPDATA%\KELVANE\portal).
// Not created here.
std::filesystem::path default_portal_data_dir();

// Upper-cases a user code, drops blanks and dashes and puts the dash back
// ("abcd efgh" -> "ABCD-EFGH"); text that cannot be a code comes back as "".
std::string normalise_user_code(std::string_view text);

class PortalStore {
 public:
  // Opens (creating when missing, folder 0700, files 0600) the portal
  // database in `data_dir`. Throws Error naming the file when it cannot.
  // `clock` must outlive the store.
  explicit PortalStore(const std::filesystem::path& data_dir, const Clock& clock = SystemClock::instance());
  PortalStore(const PortalStore&) = delete;
  PortalStore& operator=(const PortalStore&) = delete;

  runtime::AccountStore& accounts() { return accounts_; }
  const Clock& clock() const { return clock_; }
  const std::filesystem::path& database_path() const { return state_.path(); }

  // --- users beyond the account tables ---

  // The id of the user with this address (trimmed, lowercased), or nullopt.
  std::optional<std::string> user_id_for_email(const std::string& email) const;
  // Number of users.
  long long user_count() const;
  // When the user's address was verified, or nullopt.
  std::optional<std::string> email_verified_at(const std::string& user_id) const;
  // Records the address as verified now (a second call keeps the first time).
  void mark_email_verified(const std::string& user_id);
  // Pushes an active session's expiry to `expires_at` when that is later.
  void extend_session(const std::string& session_id, double expires_at);

  // --- who may use the desktop ---

  // Admits the address (trimmed, lowercased) and adds `folders` (absolute,
  // resolved paths) to its grants; an address may be admitted before its
  // account exists (an invitation). Throws InvalidArgument "Valid email is
  // required.".
  void admit(const std::string& email, const std::vector<std::string>& folders = {});
  // Withdraws the address's admission and every grant; false when it had none.
  bool revoke(const std::string& email);
  // The granted folders of an admitted address, or nullopt when not admitted.
  std::optional<std::vector<std::string>> access_of(const std::string& email) const;
  // [{email, folders, granted_at}] by address.
  Json list_access() const;

  // --- single-use tokens ---

  // A new random token for the user, valid `ttl_seconds`; only its hash is
  // stored. Returns the token in the clear.
  std::string issue_token(TokenPurpose purpose, const std::string& user_id, double ttl_seconds);
  // Marks the token used and returns its user, when it exists for this
  // purpose, is unused and unexpired; otherwise nullopt and nothing changes.
  std::optional<std::string> consume_token(TokenPurpose purpose, const std::string& token);

  // --- device sign-in ---

  NewDeviceLogin create_device_login(const std::string& display_name, double ttl_seconds);
  // The sign-in with this secret device code, or nullopt.
  std::optional<DeviceLogin> device_login_by_code(const std::string& device_code) const;
  // The sign-in with this user code (any form normalise_user_code takes), or nullopt.
  std::optional<DeviceLogin> device_login_by_user_code(const std::string& user_code) const;
  // Approves or rejects a pending, unexpired sign-in for `user_id`; false
  // when there is no such sign-in (unknown, decided or expired).
  bool decide_device_login(const std::string& user_code, const std::string& user_id, bool approved);
  // Moves an approved sign-in to "delivered" and returns its user: true for
  // exactly one caller, however many poll at once.
  std::optional<std::string> take_approved_device_login(const std::string& device_code);

  // --- what the desktop syncs ---

  // Inserts or replaces the user's mission summary by `mission_id`.
  void upsert_mission(const std::string& user_id, const Json& mission);
  // Inserts or replaces the user's approval by `approval_id`.
  void upsert_approval(const std::string& user_id, const Json& approval);
  // Newest update first, each with the owner's `email`.
  Json list_missions() const;
  Json list_approvals() const;
  long long pending_approval_count() const;

  // --- outbox ---

  // Appends the message with delivery_mode "local"; returns its id.
  std::string add_outbox_message(const OutboxMessage& message);
  // Every message, newest first: {message_id, kind, to, subject, body, link,
  // token, delivery_mode, created_at}.
  Json list_outbox() const;
  long long outbox_count() const;

  // Per supported provider, in registry order: {provider, stored_sets,
  // users (the owners' e-mails)}.
  Json key_health() const;

 private:
  std::string now_text() const { return iso_utc(clock_.now()); }

  // Constant after construction.
  const Clock& clock_;
  runtime::PersistentStateStore state_;
  runtime::AccountStore accounts_;

  mutable Mutex mutex_;
  std::unique_ptr<sqlite::Database> db_ PT_GUARDED_BY(mutex_);  // set by the constructor
};

}  // namespace kelvane::portal
