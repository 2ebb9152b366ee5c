// AccountStore: the local account model kept in a workspace's state
// database (users with slow salted password hashes, sessions whose bearer
// tokens are stored only as SHA-256 hashes, per-user provider secret sets
// encrypted with the store's Fernet key, and an administrator overview).
//
// It works on the tables, connection, lock and key of one
// PersistentStateStore, which must outlive it. Thread-safe as the store is:
// every operation holds the store's lock for its database work only; the
// password hash is computed outside the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "runtime/state_store.h"

namespace kelvane::runtime {

// PBKDF2-HMAC-SHA256 rounds for password hashes.
inline constexpr int kPasswordHashIterations = 310000;

// A value of 8 characters or fewer becomes as many "*"; a longer one keeps
// its first and last 4 characters with one "*" per character between them.
std::string _mask_secret(std::string_view value);

class AccountStore {
 public:
  explicit AccountStore(PersistentStateStore& store) : store_(store) {}
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  // Creates a user; the address is trimmed and lowercased and the user is an
  // administrator exactly when it equals `admin_email` (likewise
  // normalised), or when `first_account_is_admin` and no other user exists
  // (decided inside the write transaction, so across processes too).
  // Returns the user record {user_id, email, display_name,
  // is_admin, created_at, updated_at, last_login_at}. Throws InvalidArgument
  // "Valid email is required." / "Password must be at least 8 characters."
  // and AlreadyExists "An account with this email already exists."; nothing
  // is written then.
  Json create_user(const std::string& email, const std::string& password, const std::string& display_name = "",
                   const std::string& admin_email = "", bool first_account_is_admin = false);
  // The user record, or nullopt.
  std::optional<Json> get_user(const std::string& user_id) const;
  // The user record after a successful sign-in (last_login_at now), or
  // nullopt for an unknown address or a wrong password. An unknown address
  // costs the same password hash as a known one, so the time taken does not
  // tell whether an account exists.
  std::optional<Json> authenticate_user(const std::string& email, const std::string& password);

  // Replaces the user's password (new salt and hash) and revokes every
  // session of the user. Throws InvalidArgument "Password must be at least 8
  // characters." and NotFound "No such user." (nothing written then).
  void set_user_password(const std::string& user_id, const std::string& password);

  // A new active session of max(1, ttl_days) days: {session_id, token,
  // expires_at}. The token is returned once and stored only as its hash.
  Json create_session(const std::string& user_id, int ttl_days = 30);
  // {session_id, user_id, email, display_name, is_admin, expires_at,
  // last_seen_at (before this look-up)} for an active, unexpired session,
  // else nullopt. Marks the session seen now.
  std::optional<Json> get_session(const std::string& token);
  // Marks the token's session revoked; an unknown token changes nothing.
  void revoke_session(const std::string& token);

  // Stores (or replaces) the user's secret set for `provider`, encrypted.
  // Throws InvalidArgument (naming the field, never the value) when a text
  // value holds a control character such as a line break.
  void save_user_provider_secret(const std::string& user_id, const std::string& provider, const Json& payload);
  void delete_user_provider_secret(const std::string& user_id, const std::string& provider);
  // provider -> field -> value as text, leaving out null and empty values.
  // Throws crypto::InvalidToken when the key does not open a set.
  Json load_user_provider_secrets(const std::string& user_id) const;
  // [{provider, created_at, updated_at, fields (sorted), preview (masked)}],
  // providers ascending; never the values themselves.
  Json list_user_provider_secrets(const std::string& user_id) const;

  // [{user_id, email, display_name, is_admin, secret_count, created_at,
  // last_login_at}], oldest first.
  Json list_users() const;
  // {users, active_sessions, stored_provider_sets, workers, pending_approvals}.
  Json admin_overview() const;

  // How many password hashes this object has computed (create_user and
  // every authenticate_user count one each): lets a test show that work
  // does not depend on whether an address is known, without timing it.
  std::size_t password_hash_count() const { return password_hashes_.load(); }

 private:
  std::string hash_password(std::string_view password, std::string_view salt_hex) const;

  PersistentStateStore& store_;
  mutable std::atomic<std::size_t> password_hashes_{0};
};

}  // namespace kelvane::runtime
