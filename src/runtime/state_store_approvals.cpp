// PersistentStateStore: approval records with encrypted payloads.
#include "runtime/state_store.h"

#include "common/errors.h"

namespace kelvane::runtime {
namespace {

// Stores approval records in SQLite and moves them through their life: created as pending, then
// approved, rejected or superseded, and at last marked used. The payload is encrypted before it is
// stored and is decrypted only when a caller of get_approval asks for it. Writers hold the store's
// lock and one transaction, and put the expected state in the WHERE clause, so the changed-row
// count tells whether the record was still in that state. The column list below is read by
// position in get_approval: a new column belongs at the end, or the indexes there must move with
// it.
constexpr const char* kApprovalColumns =
    "approval_id, mission_id, step_id, approval_class, status, request_excerpt, summary, policy_mode, created_at, "
    "updated_at, expires_at, approved_at, rejected_at, decision_notes, encrypted_payload, used_at, decided_by";

// Keeps SQL NULL apart from an empty string: a time that was never set reaches the caller as JSON
// null, not "".
Json text_or_null(const sqlite::Statement& stmt, int column) {
  return stmt.is_null(column) ? Json(nullptr) : Json(stmt.text(column));
}

}  // namespace

std::string PersistentStateStore::create_pending_approval(const std::string& mission_id, const std::string& step_id,
                                                          const std::string& approval_class,
                                                          const std::string& request_excerpt, const Json& payload,
                                                          const std::string& summary, const std::string& policy_mode,
                                                          const std::optional<std::string>& expires_at,
                                                          const std::optional<std::string>& action_fingerprint) {
  // The id and the encryption need no database, so both are done before the lock is taken and
  // other threads wait for the insert alone.
  const std::string approval_id = new_id("approval-");
  const std::string token = encrypt_json(payload);
  RecursiveMutexLock lock(mutex_);
  const std::string now = now_text();
  sqlite::Transaction tx(db());
  // ?9 fills both created_at and updated_at, so a new record starts with the two equal. The status
  // is the literal 'pending', which supersede_approval later looks for.
  db().prepare(
          "INSERT INTO approvals (approval_id, mission_id, step_id, approval_class, status, request_excerpt, summary, "
          "encrypted_payload, policy_mode, created_at, updated_at, expires_at, approved_at, rejected_at, "
          "decision_notes, action_fingerprint) VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?6, ?7, ?8, ?9, ?9, ?10, NULL, "
          "NULL, '', ?11)")
      .bind(1, approval_id)
      .bind(2, mission_id)
      .bind(3, step_id)
      .bind(4, approval_class)
      .bind(5, request_excerpt)
      .bind(6, summary)
      .bind_blob(7, token)
      .bind(8, policy_mode)
      .bind(9, now)
      .bind(10, expires_at)
      .bind(11, action_fingerprint)
      .run();
  tx.commit();
  return approval_id;
}

std::optional<Json> PersistentStateStore::get_approval(const std::string& approval_id, bool include_payload) const {
  Json record;
  // Holds the encrypted payload after the statement is gone, so that decryption can run outside
  // the lock.
  std::string token;
  {
    // This scope ends the statement before the lock, which also guards prepared statements.
    RecursiveMutexLock lock(mutex_);
    auto stmt = db().prepare(std::string("SELECT ") + kApprovalColumns + " FROM approvals WHERE approval_id = ?");
    stmt.bind(1, approval_id);
    if (!stmt.step()) return std::nullopt;
    record = Json{{"approval_id", stmt.text(0)},
                  {"mission_id", stmt.text(1)},
                  {"step_id", stmt.text(2)},
                  {"approval_class", stmt.text(3)},
                  {"status", stmt.text(4)},
                  {"request_excerpt", stmt.text(5)},
                  {"summary", stmt.text(6)},
                  {"policy_mode", stmt.text(7)},
                  {"created_at", stmt.text(8)},
                  {"updated_at", stmt.text(9)},
                  {"expires_at", text_or_null(stmt, 10)},
                  {"approved_at", text_or_null(stmt, 11)},
                  {"rejected_at", text_or_null(stmt, 12)},
                  {"decision_notes", stmt.text(13)},
                  {"used_at", text_or_null(stmt, 15)},
                  {"decided_by", stmt.is_null(16) ? std::string() : stmt.text(16)}};
    if (include_payload) token = stmt.blob(14);
  }
  // Throws when the key does not open the token. A call without include_payload never gets here,
  // so such a record can still be read without its payload.
  if (include_payload) record["payload"] = decrypt_json(token);
  return record;
}

Json PersistentStateStore::list_approvals(const std::optional<std::string>& status) const {
  RecursiveMutexLock lock(mutex_);
  // A missing status binds NULL, which makes the first half of the WHERE true for all rows. rowid
  // breaks ties between records with the same created_at, putting the later insert first.
  auto stmt = db().prepare(
      "SELECT approval_id, mission_id, step_id, approval_class, status, summary, request_excerpt, policy_mode, "
      "created_at, updated_at, expires_at FROM approvals WHERE ?1 IS NULL OR status = ?1 "
      "ORDER BY created_at DESC, rowid DESC");
  stmt.bind(1, status);
  Json rows = Json::array();
  while (stmt.step()) {
    rows.push_back(Json{{"approval_id", stmt.text(0)},
                        {"mission_id", stmt.text(1)},
                        {"step_id", stmt.text(2)},
                        {"approval_class", stmt.text(3)},
                        {"status", stmt.text(4)},
                        {"summary", stmt.text(5)},
                        {"request_excerpt", stmt.text(6)},
                        {"policy_mode", stmt.text(7)},
                        {"created_at", stmt.text(8)},
                        {"updated_at", stmt.text(9)},
                        {"expires_at", text_or_null(stmt, 10)}});
  }
  return rows;
}

// Decides by one conditional UPDATE instead of a read followed by a write. Example: two deciders
// both saw "pending" at T1; the first approves, so the status is now "approved"; the second's
// UPDATE matches no row and it gets nullopt. Without `seen`, the current status is not compared
// and used_at alone can block the change.
std::optional<Json> PersistentStateStore::decide_approval(const std::string& approval_id, bool approved,
                                                          const std::string& notes,
                                                          const std::optional<std::string>& expires_at,
                                                          const std::optional<ApprovalSeen>& seen,
                                                          const std::string& decided_by) {
  RecursiveMutexLock lock(mutex_);
  const std::string now = now_text();
  {
    sqlite::Transaction tx(db());
    // COALESCE keeps the stored expiry when no new one is given. A NULL ?8 switches the comparison
    // with `seen` off, so ?8 and ?9 must be bound from the same optional.
    auto stmt = db().prepare(
        "UPDATE approvals SET status = ?1, updated_at = ?2, approved_at = ?3, rejected_at = ?4, decision_notes = ?5, "
        "expires_at = COALESCE(?7, expires_at), decided_by = ?10 WHERE approval_id = ?6 AND used_at IS NULL "
        "AND (?8 IS NULL OR (status = ?8 AND updated_at = ?9))");
    stmt.bind(1, approved ? "approved" : "rejected")
        .bind(2, now)
        .bind(3, approved ? std::optional<std::string>(now) : std::nullopt)
        .bind(4, approved ? std::nullopt : std::optional<std::string>(now))
        .bind(5, notes)
        .bind(6, approval_id)
        .bind(7, expires_at)
        .bind(8, seen ? std::optional<std::string>(seen->status) : std::nullopt)
        .bind(9, seen ? std::optional<std::string>(seen->updated_at) : std::nullopt)
        .bind(10, decided_by)
        .run();
    const int changed = stmt.changes();
    tx.commit();
    // Zero covers three cases alike: an unknown id, a record already used, and one that no longer
    // matches `seen`.
    if (changed == 0) return std::nullopt;
  }
  // Runs after the transaction's scope has ended but with the lock still held, which works because
  // the mutex is reentrant. No other thread of this store can change the record in between.
  return get_approval(approval_id);
}

bool PersistentStateStore::mark_approval_used(const std::string& approval_id) {
  RecursiveMutexLock lock(mutex_);
  sqlite::Transaction tx(db());
  // Of two calls for one approved record, the second finds used_at set and returns false, so an
  // approval is spent once. updated_at stays as it was; decide_approval therefore tests used_at
  // itself and does not rely on `seen` to notice the use.
  auto stmt = db().prepare(
      "UPDATE approvals SET used_at = ?2 WHERE approval_id = ?1 AND status = 'approved' AND used_at IS NULL");
  stmt.bind(1, approval_id).bind(2, now_text()).run();
  const int changed = stmt.changes();
  tx.commit();
  return changed > 0;
}

Json PersistentStateStore::approvals_for_step(const std::string& mission_id, const std::string& step_id) const {
  RecursiveMutexLock lock(mutex_);
  auto stmt = db().prepare(
      "SELECT approval_id, approval_class, status, created_at, expires_at, approved_at, rejected_at, decision_notes, "
      "action_fingerprint FROM approvals WHERE mission_id = ?1 AND step_id = ?2 ORDER BY created_at DESC, rowid DESC");
  stmt.bind(1, mission_id).bind(2, step_id);
  Json rows = Json::array();
  while (stmt.step()) {
    // Notes that are NULL become "", while unset times and a missing fingerprint stay null, so a
    // caller can tell a record without a fingerprint from one that has it.
    rows.push_back(Json{{"approval_id", stmt.text(0)},
                        {"approval_class", stmt.text(1)},
                        {"status", stmt.text(2)},
                        {"created_at", stmt.text(3)},
                        {"expires_at", text_or_null(stmt, 4)},
                        {"approved_at", text_or_null(stmt, 5)},
                        {"rejected_at", text_or_null(stmt, 6)},
                        {"decision_notes", stmt.is_null(7) ? std::string() : stmt.text(7)},
                        {"action_fingerprint", text_or_null(stmt, 8)}});
  }
  return rows;
}

bool PersistentStateStore::supersede_approval(const std::string& approval_id) {
  RecursiveMutexLock lock(mutex_);
  sqlite::Transaction tx(db());
  // A record already decided keeps its status. The new status also makes a decision based on an
  // earlier "pending" `seen` fail.
  auto stmt = db().prepare(
      "UPDATE approvals SET status = 'superseded', updated_at = ?1 WHERE approval_id = ?2 AND status = 'pending'");
  stmt.bind(1, now_text()).bind(2, approval_id).run();
  const int changed = stmt.changes();
  tx.commit();
  return changed > 0;
}
}  // namespace kelvane::runtime
