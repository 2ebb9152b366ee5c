/*
 * Keeps accounts, sessions and encrypted provider secrets in the state database of the store it is
 * given. Slow or pure work (password hashing, token hashing, encryption, decryption) runs before
 * the store's lock is taken or after it is released, and a lock block then reads or writes the
 * rows. Each write runs in a transaction that ends in commit(), and an exit before that point
 * leaves without committing. Sign-in goes through authenticate_user, then create_session, whose
 * token get_session and revoke_session later look up by its hash.
 */
#include "runtime/account_store.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"

namespace kelvane::runtime {
namespace {

std::string normalise_email(std::string_view email) { return text::to_lower(text::trim(email)); }

// The stored salt is the hex form of 16 random bytes; the hash is taken over the bytes.
std::string salt_bytes(std::string_view salt_hex) {
  std::string out;
  // Takes two digits per step, so "0aff" becomes the bytes 0x0a and 0xff. The bound i + 1 < size()
  // drops an odd last digit and makes an empty text give no bytes.
  for (std::size_t i = 0; i + 1 < salt_hex.size(); i += 2) {
    // std::stoi throws std::invalid_argument on a pair that does not start like a number, so a
    // damaged salt surfaces as an exception and not as a failed match.
    out += static_cast<char>(std::stoi(std::string(salt_hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A secret value as text: strings as they are, anything else as its JSON text.
std::string value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Only null and the empty string count as missing; false, 0 and empty arrays or objects are values
// and are kept.
bool has_value(const Json& value) {
  return !value.is_null() && !(value.is_string() && value.get<std::string>().empty());
}

// user_record reads these columns by position, so a column added or moved here needs the same
// change in its indexes.
constexpr const char* kUserColumns = "user_id, email, display_name, is_admin, created_at, updated_at, last_login_at";

Json user_record(const sqlite::Statement& stmt) {
  return Json{{"user_id", stmt.text(0)},
              {"email", stmt.text(1)},
              {"display_name", stmt.text(2)},
              {"is_admin", stmt.integer(3) != 0},
              {"created_at", stmt.text(4)},
              {"updated_at", stmt.text(5)},
              {"last_login_at", stmt.is_null(6) ? Json(nullptr) : Json(stmt.text(6))}};
}

}  // namespace

// Twelve characters "abcdefghijkl" give "abcd", 12 - 8 = 4 stars and "ijkl". The early return also
// protects the subtraction: length is unsigned, and length - 8 would wrap around for shorter
// values.
std::string _mask_secret(std::string_view value) {
  const std::size_t length = text::length(value);
  if (length <= 8) return std::string(length, '*');
  return std::string(text::cut(value, 4)) + std::string(length - 8, '*') + std::string(text::substr(value, length - 4));
}

// Derives 32 bytes and returns them as 64 hex digits. The round count is not stored beside the
// hash, so changing kPasswordHashIterations makes every existing password fail to match. Callers
// run this without holding the store's lock, since the rounds would otherwise hold up every other
// user of the store.
std::string AccountStore::hash_password(std::string_view password, std::string_view salt_hex) const {
  password_hashes_.fetch_add(1);
  return crypto::to_hex(crypto::pbkdf2_hmac_sha256(password, salt_bytes(salt_hex), kPasswordHashIterations, 32));
}

Json AccountStore::create_user(const std::string& email, const std::string& password, const std::string& display_name,
                               const std::string& admin_email, bool first_account_is_admin) {
  const std::string address = normalise_email(email);
  // Input is checked before the hash is computed, so a refused address or password costs no key
  // derivation.
  if (address.empty() || address.find('@') == std::string::npos) throw InvalidArgument("Valid email is required.");
  if (text::length(password) < 8) throw InvalidArgument("Password must be at least 8 characters.");
  const std::string user_id = new_id("user-");
  const std::string salt = crypto::to_hex(crypto::random_bytes(16));
  const std::string hash = hash_password(password, salt);
  bool is_admin = !admin_email.empty() && address == normalise_email(admin_email);
  {
    RecursiveMutexLock lock(store_.mutex_);
    const std::string now = store_.now_text();
    // The duplicate check, the count and the insert share one transaction, so no other writer can
    // add the same address between the check and the insert.
    sqlite::Transaction tx(store_.db());
    {
      auto existing = store_.db().prepare("SELECT 1 FROM users WHERE email = ?");
      existing.bind(1, address);
      if (existing.step()) throw AlreadyExists("An account with this email already exists.");
    }
    if (first_account_is_admin && !is_admin) {
      // Counted inside the write transaction, so of two processes creating
      // the first account at once only one sees an empty table.
      auto count = store_.db().prepare("SELECT COUNT(*) FROM users");
      // A count of 0 makes this user the administrator; with one row already present the flag
      // stays false.
      is_admin = count.step() && count.integer(0) == 0;
    }
    // ?7 fills both created_at and updated_at, so the two are equal until the row is first
    // changed.
    store_.db()
        .prepare(
            "INSERT INTO users (user_id, email, display_name, password_hash, password_salt, is_admin, created_at, "
            "updated_at, last_login_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, NULL)")
        .bind(1, user_id)
        .bind(2, address)
        .bind(3, text::trim(display_name))
        .bind(4, hash)
        .bind(5, salt)
        .bind(6, is_admin ? 1 : 0)
        .bind(7, now)
        .run();
    tx.commit();
  }
  // Read back after the commit with the lock released; should the row be deleted in between, the
  // caller gets an empty object instead of an exception.
  return get_user(user_id).value_or(Json::object());
}

std::optional<Json> AccountStore::get_user(const std::string& user_id) const {
  RecursiveMutexLock lock(store_.mutex_);
  auto stmt = store_.db().prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE user_id = ?");
  stmt.bind(1, user_id);
  if (!stmt.step()) return std::nullopt;
  return user_record(stmt);
}

// Works in three phases: copy the stored hash and salt under the lock, hash the password without
// it, then take the lock again to record the sign-in. The strings are copied out because the
// statement ends with the first block.
std::optional<Json> AccountStore::authenticate_user(const std::string& email, const std::string& password) {
  std::string user_id, stored_hash, salt;
  {
    RecursiveMutexLock lock(store_.mutex_);
    auto stmt = store_.db().prepare("SELECT user_id, password_hash, password_salt FROM users WHERE email = ?");
    stmt.bind(1, normalise_email(email));
    if (stmt.step()) {
      user_id = stmt.text(0);
      stored_hash = stmt.text(1);
      salt = stmt.text(2);
    }
  }
  // An empty user_id means that no row was found; stored ids are built with the "user-" prefix and
  // so are not empty.
  if (user_id.empty()) {
    // The same slow hash as for a known address, with a salt of its own,
    // so the answer's timing does not reveal which addresses have accounts.
    static const std::string unknown_salt = crypto::to_hex(crypto::random_bytes(16));
    hash_password(password, unknown_salt);
    return std::nullopt;
  }
  // The comparison takes the same time wherever the first difference lies, so its duration does
  // not tell how much of the hash matched.
  if (!crypto::constant_time_equal(hash_password(password, salt), stored_hash)) return std::nullopt;
  {
    RecursiveMutexLock lock(store_.mutex_);
    const std::string now = store_.now_text();
    sqlite::Transaction tx(store_.db());
    store_.db()
        .prepare("UPDATE users SET last_login_at = ?1, updated_at = ?1 WHERE user_id = ?2")
        .bind(1, now)
        .bind(2, user_id)
        .run();
    tx.commit();
  }
  // A fresh read, so the record carries the last_login_at just written; a user deleted since the
  // first look-up yields nullopt.
  return get_user(user_id);
}

// The new hash and the revocation of sessions are committed together, so the new password is not
// in force while sessions opened under the old one are still active.
void AccountStore::set_user_password(const std::string& user_id, const std::string& password) {
  if (text::length(password) < 8) throw InvalidArgument("Password must be at least 8 characters.");
  const std::string salt = crypto::to_hex(crypto::random_bytes(16));
  const std::string hash = hash_password(password, salt);
  RecursiveMutexLock lock(store_.mutex_);
  const std::string now = store_.now_text();
  sqlite::Transaction tx(store_.db());
  // Kept in a variable because changes() is asked after run(). Zero changed rows means the id is
  // unknown, and the throw leaves before any session is touched or anything is committed.
  auto update = store_.db().prepare(
      "UPDATE users SET password_hash = ?1, password_salt = ?2, updated_at = ?3 WHERE user_id = ?4");
  update.bind(1, hash).bind(2, salt).bind(3, now).bind(4, user_id).run();
  if (update.changes() == 0) throw NotFound("No such user.");
  store_.db()
      .prepare("UPDATE user_sessions SET status = 'revoked', updated_at = ?1 WHERE user_id = ?2 AND status = 'active'")
      .bind(1, now)
      .bind(2, user_id)
      .run();
  tx.commit();
}

Json AccountStore::create_session(const std::string& user_id, int ttl_days) {
  // The plain token exists only in this call and its result. get_session and revoke_session hash
  // what they are given in the same way, so the hash format must stay the same in all three.
  const std::string token = crypto::base64url_encode(crypto::random_bytes(32), false);
  const std::string session_id = new_id("session-");
  RecursiveMutexLock lock(store_.mutex_);
  const double now = store_.clock_->now();
  // A ttl_days of 0 or less is raised to 1, which gives now + 86400 seconds; 30 days give now +
  // 2592000.
  const double expires_at = now + std::max(1, ttl_days) * 86400.0;
  sqlite::Transaction tx(store_.db());
  // created_at and updated_at are stored as ISO text, while expires_at and last_seen_at are plain
  // seconds, so that they can be compared directly with the clock.
  store_.db()
      .prepare(
          "INSERT INTO user_sessions (session_id, user_id, token_hash, status, created_at, updated_at, expires_at, "
          "last_seen_at) VALUES (?1, ?2, ?3, 'active', ?4, ?4, ?5, ?6)")
      .bind(1, session_id)
      .bind(2, user_id)
      .bind(3, crypto::sha256_hex(token))
      .bind(4, iso_utc(now))
      .bind(5, expires_at)
      .bind(6, now)
      .run();
  tx.commit();
  return Json{{"session_id", session_id}, {"token", token}, {"expires_at", expires_at}};
}

// Look-up and last-seen update share one transaction. expires_at is not moved, so using a session
// does not prolong it.
std::optional<Json> AccountStore::get_session(const std::string& token) {
  const std::string token_hash = crypto::sha256_hex(token);
  RecursiveMutexLock lock(store_.mutex_);
  const double now = store_.clock_->now();
  sqlite::Transaction tx(store_.db());
  Json record;
  {
    auto stmt = store_.db().prepare(
        "SELECT s.session_id, s.user_id, u.email, u.display_name, u.is_admin, s.expires_at, s.last_seen_at "
        "FROM user_sessions s JOIN users u ON u.user_id = s.user_id WHERE s.token_hash = ? AND s.status = 'active'");
    stmt.bind(1, token_hash);
    // A session is still valid at the very second it expires: with expires_at 1000, now = 1000
    // passes and 1000.5 is refused. An expired row keeps the status 'active', so status alone does
    // not tell whether a session is usable.
    if (!stmt.step() || stmt.real(5) < now) return std::nullopt;
    // Filled before the update below, which is why last_seen_at holds the previous visit.
    record = Json{{"session_id", stmt.text(0)},   {"user_id", stmt.text(1)},          {"email", stmt.text(2)},
                  {"display_name", stmt.text(3)}, {"is_admin", stmt.integer(4) != 0}, {"expires_at", stmt.real(5)},
                  {"last_seen_at", stmt.real(6)}};
  }
  store_.db()
      .prepare("UPDATE user_sessions SET last_seen_at = ?1, updated_at = ?2 WHERE session_id = ?3")
      .bind(1, now)
      .bind(2, iso_utc(now))
      .bind(3, record["session_id"].get<std::string>())
      .run();
  tx.commit();
  return record;
}

// The row stays in the table with a new status. The status is not part of the condition, so
// revoking a session again only renews updated_at.
void AccountStore::revoke_session(const std::string& token) {
  const std::string token_hash = crypto::sha256_hex(token);
  RecursiveMutexLock lock(store_.mutex_);
  sqlite::Transaction tx(store_.db());
  store_.db()
      .prepare("UPDATE user_sessions SET status = 'revoked', updated_at = ?1 WHERE token_hash = ?2")
      .bind(1, store_.now_text())
      .bind(2, token_hash)
      .run();
  tx.commit();
}

void AccountStore::save_user_provider_secret(const std::string& user_id, const std::string& provider,
                                             const Json& payload) {
  // A key with a control character could add lines to a provider request's
  // headers; the message names the field, never its value.
  if (payload.is_object()) {
    // This has to happen before encrypt_json, since the stored payload can no longer be inspected
    // field by field.
    for (const auto& [field, value] : payload.items()) {
      if (value.is_string() && text::has_control_character(value.get_ref<const std::string&>())) {
        throw InvalidArgument("The " + field + " of provider " + provider +
                              " contains a control character (such as a line break) and is refused.");
      }
    }
  }
  const std::string token = store_.encrypt_json(payload);
  RecursiveMutexLock lock(store_.mutex_);
  sqlite::Transaction tx(store_.db());
  // On conflict the whole payload is replaced, not merged: a field absent from the new set is
  // gone. created_at is left out of the update and keeps the time of the first save.
  store_.db()
      .prepare(
          "INSERT INTO user_provider_secrets (user_id, provider, encrypted_payload, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT(user_id, provider) DO UPDATE SET "
          "encrypted_payload = excluded.encrypted_payload, updated_at = excluded.updated_at")
      .bind(1, user_id)
      .bind(2, provider)
      .bind_blob(3, token)
      .bind(4, store_.now_text())
      .run();
  tx.commit();
}

// Deleting a set that does not exist changes no row and raises no error.
void AccountStore::delete_user_provider_secret(const std::string& user_id, const std::string& provider) {
  RecursiveMutexLock lock(store_.mutex_);
  sqlite::Transaction tx(store_.db());
  store_.db()
      .prepare("DELETE FROM user_provider_secrets WHERE user_id = ? AND provider = ?")
      .bind(1, user_id)
      .bind(2, provider)
      .run();
  tx.commit();
}

namespace {

// One stored set as read from the table; token is still the encrypted payload.
struct SecretRow {
  std::string provider, token, created_at, updated_at;
};

// The caller must hold the store's lock. Rows are copied out so that both callers can release it
// before they decrypt.
std::vector<SecretRow> read_secret_rows(sqlite::Database& db, const std::string& user_id) {
  std::vector<SecretRow> rows;
  auto stmt = db.prepare(
      "SELECT provider, encrypted_payload, created_at, updated_at FROM user_provider_secrets WHERE user_id = ? "
      "ORDER BY provider");
  stmt.bind(1, user_id);
  while (stmt.step()) rows.push_back(SecretRow{stmt.text(0), stmt.blob(1), stmt.text(2), stmt.text(3)});
  return rows;
}

}  // namespace

Json AccountStore::load_user_provider_secrets(const std::string& user_id) const {
  std::vector<SecretRow> rows;
  {
    RecursiveMutexLock lock(store_.mutex_);
    rows = read_secret_rows(store_.db(), user_id);
  }
  Json secrets = Json::object();
  for (const auto& row : rows) {
    // An exception from one set leaves the function, so the caller gets all sets or none.
    const Json payload = store_.decrypt_json(row.token);
    Json fields = Json::object();
    if (payload.is_object()) {
      for (auto it = payload.begin(); it != payload.end(); ++it) {
        // Values become text: {"key": "k", "port": 8080, "org": ""} loads as {"key": "k", "port":
        // "8080"}.
        if (has_value(it.value())) fields[it.key()] = value_text(it.value());
      }
    }
    // Assigned even when no field had a value, so a provider with a stored set still appears, with
    // an empty object.
    secrets[row.provider] = std::move(fields);
  }
  return secrets;
}

Json AccountStore::list_user_provider_secrets(const std::string& user_id) const {
  std::vector<SecretRow> rows;
  {
    RecursiveMutexLock lock(store_.mutex_);
    rows = read_secret_rows(store_.db(), user_id);
  }
  Json summaries = Json::array();
  for (const auto& row : rows) {
    const Json payload = store_.decrypt_json(row.token);
    std::vector<std::string> fields;
    if (payload.is_object()) {
      // Every field name is listed, including those with null or empty values; only the preview
      // below leaves these out.
      for (auto it = payload.begin(); it != payload.end(); ++it) fields.push_back(it.key());
    }
    std::sort(fields.begin(), fields.end());
    Json preview = Json::object();
    for (const auto& field : fields) {
      const Json& value = payload.at(field);
      // A host is no secret: it is shown as saved, so a user can check it.
      if (has_value(value)) preview[field] = field == "api_base" ? value_text(value) : _mask_secret(value_text(value));
    }
    summaries.push_back(Json{{"provider", row.provider},
                             {"created_at", row.created_at},
                             {"updated_at", row.updated_at},
                             {"fields", fields},
                             {"preview", std::move(preview)}});
  }
  return summaries;
}

Json AccountStore::list_users() const {
  RecursiveMutexLock lock(store_.mutex_);
  // The subquery counts per user, so users without secrets are listed with 0. Users created at the
  // same recorded time are ordered by rowid, which keeps the order stable.
  auto stmt = store_.db().prepare(
      "SELECT u.user_id, u.email, u.display_name, u.is_admin, "
      "(SELECT COUNT(*) FROM user_provider_secrets p WHERE p.user_id = u.user_id), u.created_at, u.last_login_at "
      "FROM users u ORDER BY u.created_at, u.rowid");
  Json users = Json::array();
  while (stmt.step()) {
    users.push_back(Json{{"user_id", stmt.text(0)},
                         {"email", stmt.text(1)},
                         {"display_name", stmt.text(2)},
                         {"is_admin", stmt.integer(3) != 0},
                         {"secret_count", stmt.integer(4)},
                         {"created_at", stmt.text(5)},
                         {"last_login_at", stmt.is_null(6) ? Json(nullptr) : Json(stmt.text(6))}});
  }
  return users;
}

Json AccountStore::admin_overview() const {
  RecursiveMutexLock lock(store_.mutex_);
  sqlite::Transaction tx(store_.db(), sqlite::Transaction::Mode::kRead);
  // Expired sessions keep the status 'active', so the count also tests expires_at; >= ?1 matches
  // the rule in get_session, which refuses only expires_at < now.
  auto stmt = store_.db().prepare(
      "SELECT (SELECT COUNT(*) FROM users), "
      "(SELECT COUNT(*) FROM user_sessions WHERE status = 'active' AND expires_at >= ?1), "
      "(SELECT COUNT(*) FROM user_provider_secrets), (SELECT COUNT(*) FROM workers), "
      "(SELECT COUNT(*) FROM approvals WHERE status = 'pending')");
  stmt.bind(1, store_.clock_->now());
  // The result needs no check: a SELECT of scalar subqueries without a FROM clause yields exactly
  // one row.
  stmt.step();
  Json overview{{"users", stmt.integer(0)},
                {"active_sessions", stmt.integer(1)},
                {"stored_provider_sets", stmt.integer(2)},
                {"workers", stmt.integer(3)},
                {"pending_approvals", stmt.integer(4)}};
  return overview;
}

}  // namespace kelvane::runtime
