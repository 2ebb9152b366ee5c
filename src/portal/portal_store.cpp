#include "portal/portal_store.h"

#include <algorithm>
#include <map>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/user_dirs.h"
#include "models/providers/provider_registry.h"

namespace fs = std::filesystem;

namespace kelvane::portal {
namespace {

// How long a statement waits for a lock held by another connection, such as another process using
// the same file, before SQLite reports it as busy: 30 seconds.
constexpr int kBusyTimeoutMs = 30000;
// Letters and digits that cannot be mistaken for one another (no 0/O, 1/I).
constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS portal_access (
  email TEXT PRIMARY KEY,
  folders TEXT NOT NULL,
  granted_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS portal_user_status (
  user_id TEXT PRIMARY KEY,
  email_verified_at TEXT
);
CREATE TABLE IF NOT EXISTS portal_tokens (
  token_hash TEXT PRIMARY KEY,
  purpose TEXT NOT NULL,
  user_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at REAL NOT NULL,
  used_at TEXT
);
CREATE TABLE IF NOT EXISTS portal_device_logins (
  device_code_hash TEXT PRIMARY KEY,
  user_code TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  user_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  expires_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS portal_missions (
  user_id TEXT NOT NULL,
  mission_id TEXT NOT NULL,
  objective TEXT NOT NULL,
  status TEXT NOT NULL,
  validation_status TEXT NOT NULL,
  summary TEXT NOT NULL,
  workspace_root TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, mission_id)
);
CREATE TABLE IF NOT EXISTS portal_approvals (
  user_id TEXT NOT NULL,
  approval_id TEXT NOT NULL,
  mission_id TEXT NOT NULL,
  step_id TEXT NOT NULL,
  approval_class TEXT NOT NULL,
  status TEXT NOT NULL,
  summary TEXT NOT NULL,
  request_excerpt TEXT NOT NULL,
  source TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (user_id, approval_id)
);
CREATE TABLE IF NOT EXISTS portal_outbox (
  message_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  to_email TEXT NOT NULL,
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  link TEXT NOT NULL,
  token TEXT NOT NULL,
  delivery_mode TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

// These words are stored in portal_tokens and compared on use, so changing one makes tokens
// already issued unusable. Anything but kVerifyEmail maps to "password_reset"; a third purpose
// would need its own branch.
const char* purpose_text(TokenPurpose purpose) {
  return purpose == TokenPurpose::kVerifyEmail ? "verify_email" : "password_reset";
}

// 32 random bytes are 256 bits, too many to guess, which is why a fast unsalted hash is enough to
// store and find these secrets. The base64url alphabet lets them stand in a link without further
// escaping.
std::string new_secret() { return crypto::base64url_encode(crypto::random_bytes(32), false); }

// Eight letters with a hyphen after the fourth, the same form normalise_user_code returns. There
// are 32^8, about 1.1 million million, codes. A byte of 35 gives 35 % 32 = 3, the letter D.
std::string new_user_code() {
  const std::string bytes = crypto::random_bytes(8);
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code += '-';
    // 256 is a multiple of the alphabet's 32 letters, so every letter is equally likely.
    code += kUserCodeAlphabet[static_cast<unsigned char>(bytes[i]) % kUserCodeAlphabet.size()];
  }
  return code;
}

// A text field of a synced record, "" when missing or not text, cut to `limit` characters.
std::string field(const Json& record, const char* name, std::size_t limit = 4000) {
  const auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return "";
  // Trimming comes before cutting, so leading blanks do not use up the limit, and a text of blanks
  // alone becomes "", which the callers treat as a missing id.
  return std::string(text::cut(text::trim(it->get<std::string>()), limit));
}

DeviceLogin device_row(const sqlite::Statement& stmt) {
  return DeviceLogin{stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.real(4)};
}

// device_row reads these by position, so the order here and the fields it fills must change
// together.
constexpr const char* kDeviceColumns = "user_code, display_name, status, user_id, expires_at";

}  // namespace

fs::path default_portal_data_dir() { return kelvane_state_dir() / "portal"; }

// Brings a typed code to its stored form, so lookups can compare exactly: "abcd efgh" becomes
// "ABCD-EFGH". Hyphens, spaces and tabs may stand anywhere. Any other character outside the
// alphabet, such as 0 or 1, makes the whole code invalid, and the result is "".
std::string normalise_user_code(std::string_view text) {
  std::string letters;
  for (char c : text) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (kUserCodeAlphabet.find(upper) == std::string_view::npos) return "";
    letters += upper;
  }
  // Counted without separators, so a code that is too short or too long is refused, not padded or
  // cut.
  if (letters.size() != 8) return "";
  return letters.substr(0, 4) + "-" + letters.substr(4);
}

PortalStore::PortalStore(const fs::path& data_dir, const Clock& clock)
    : clock_(clock),
      state_(data_dir / "portal.sqlite3", runtime::StateStoreOptions{data_dir / "portal.key", "sqlite", &clock}),
      accounts_(state_) {
  db_ = std::make_unique<sqlite::Database>(state_.path());
  db_->set_busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs));
  sqlite::Transaction tx(*db_);
  db_->exec(kSchema);
  tx.commit();
}

void PortalStore::admit(const std::string& email, const std::vector<std::string>& folders) {
  const std::string address = text::to_lower(text::trim(email));
  if (address.empty() || address.find('@') == std::string::npos) throw InvalidArgument("Valid email is required.");
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  Json list = Json::array();
  {
    auto stmt = db_->prepare("SELECT folders FROM portal_access WHERE email = ?");
    stmt.bind(1, address);
    if (stmt.step()) list = Json::parse(stmt.text(0), nullptr, false);
    if (!list.is_array()) list = Json::array();
  }
  for (const std::string& folder : folders) {
    if (std::find(list.begin(), list.end(), Json(folder)) == list.end()) list.push_back(folder);
  }
  db_->prepare(
         "INSERT INTO portal_access (email, folders, granted_at) VALUES (?1, ?2, ?3) ON CONFLICT(email) DO UPDATE "
         "SET folders = excluded.folders, granted_at = excluded.granted_at")
      .bind(1, address)
      .bind(2, json::dump_compact(list))
      .bind(3, now_text())
      .run();
  tx.commit();
}

bool PortalStore::revoke(const std::string& email) {
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  db_->prepare("DELETE FROM portal_access WHERE email = ?").bind(1, text::to_lower(text::trim(email))).run();
  const bool removed = sqlite3_changes(db_->handle()) > 0;
  tx.commit();
  return removed;
}

std::optional<std::vector<std::string>> PortalStore::access_of(const std::string& email) const {
  MutexLock lock(mutex_);
  auto stmt = db_->prepare("SELECT folders FROM portal_access WHERE email = ?");
  stmt.bind(1, text::to_lower(text::trim(email)));
  if (!stmt.step()) return std::nullopt;
  std::vector<std::string> folders;
  const Json list = Json::parse(stmt.text(0), nullptr, false);
  for (const Json& folder : list.is_array() ? list : Json::array()) {
    if (folder.is_string()) folders.push_back(folder);
  }
  return folders;
}

Json PortalStore::list_access() const {
  MutexLock lock(mutex_);
  auto stmt = db_->prepare("SELECT email, folders, granted_at FROM portal_access ORDER BY email");
  Json rows = Json::array();
  while (stmt.step()) {
    const Json folders = Json::parse(stmt.text(1), nullptr, false);
    rows.push_back(Json{{"email", stmt.text(0)},
                        {"folders", folders.is_array() ? folders : Json::array()},
                        {"granted_at", stmt.text(2)}});
  }
  return rows;
}

std::optional<std::string> PortalStore::user_id_for_email(const std::string& email) const {
  MutexLock lock(mutex_);
  auto stmt = db_->prepare("SELECT user_id FROM users WHERE email = ?");
  stmt.bind(1, text::to_lower(text::trim(email)));
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

long long PortalStore::user_count() const {
  MutexLock lock(mutex_);
  auto stmt = db_->prepare("SELECT COUNT(*) FROM users");
  stmt.step();
  return stmt.integer(0);
}

std::optional<std::string> PortalStore::email_verified_at(const std::string& user_id) const {
  MutexLock lock(mutex_);
  auto stmt = db_->prepare("SELECT email_verified_at FROM portal_user_status WHERE user_id = ?");
  stmt.bind(1, user_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.optional_text(0);
}

void PortalStore::mark_email_verified(const std::string& user_id) {
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  db_->prepare(
         "INSERT INTO portal_user_status (user_id, email_verified_at) VALUES (?1, ?2) ON CONFLICT(user_id) DO "
         "UPDATE SET email_verified_at = COALESCE(email_verified_at, excluded.email_verified_at)")
      .bind(1, user_id)
      .bind(2, now_text())
      .run();
  tx.commit();
}

void PortalStore::extend_session(const std::string& session_id, double expires_at) {
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  db_->prepare(
         "UPDATE user_sessions SET expires_at = ?1 WHERE session_id = ?2 AND status = 'active' AND expires_at < ?1")
      .bind(1, expires_at)
      .bind(2, session_id)
      .run();
  tx.commit();
}

std::string PortalStore::issue_token(TokenPurpose purpose, const std::string& user_id, double ttl_seconds) {
  const std::string token = new_secret();
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  db_->prepare(
         "INSERT INTO portal_tokens (token_hash, purpose, user_id, created_at, expires_at, used_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, NULL)")
      .bind(1, crypto::sha256_hex(token))
      .bind(2, purpose_text(purpose))
      .bind(3, user_id)
      .bind(4, now_text())
      .bind(5, clock_.now() + ttl_seconds)
      .run();
  tx.commit();
  return token;
}

std::optional<std::string> PortalStore::consume_token(TokenPurpose purpose, const std::string& token) {
  if (token.empty()) return std::nullopt;
  const std::string token_hash = crypto::sha256_hex(token);
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  std::string user_id;
  {
    auto stmt = db_->prepare(
        "SELECT token_hash, user_id FROM portal_tokens WHERE token_hash = ?1 AND purpose = ?2 AND used_at IS NULL "
        "AND expires_at >= ?3");
    stmt.bind(1, token_hash).bind(2, purpose_text(purpose)).bind(3, clock_.now());
    // The index found the row by its hash; the comparison that decides is constant-time.
    if (!stmt.step() || !crypto::constant_time_equal(stmt.text(0), token_hash)) return std::nullopt;
    user_id = stmt.text(1);
  }
  auto use = db_->prepare("UPDATE portal_tokens SET used_at = ?1 WHERE token_hash = ?2 AND used_at IS NULL");
  use.bind(1, now_text()).bind(2, token_hash).run();
  if (use.changes() != 1) return std::nullopt;
  tx.commit();
  return user_id;
}

NewDeviceLogin PortalStore::create_device_login(const std::string& display_name, double ttl_seconds) {
  NewDeviceLogin login{new_secret(), "", clock_.now() + ttl_seconds};
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  // A user code is unique among all sign-ins ever made; draw again on the rare clash.
  for (;;) {
    login.user_code = new_user_code();
    auto taken = db_->prepare("SELECT 1 FROM portal_device_logins WHERE user_code = ?");
    taken.bind(1, login.user_code);
    if (!taken.step()) break;
  }
  const std::string now = now_text();
  db_->prepare(
         "INSERT INTO portal_device_logins (device_code_hash, user_code, display_name, status, user_id, created_at, "
         "updated_at, expires_at) VALUES (?1, ?2, ?3, 'pending', '', ?4, ?4, ?5)")
      .bind(1, crypto::sha256_hex(login.device_code))
      .bind(2, login.user_code)
      .bind(3, std::string(text::cut(text::trim(display_name), 200)))
      .bind(4, now)
      .bind(5, login.expires_at)
      .run();
  tx.commit();
  return login;
}

std::optional<DeviceLogin> PortalStore::device_login_by_code(const std::string& device_code) const {
  if (device_code.empty()) return std::nullopt;
  MutexLock lock(mutex_);
  auto stmt =
      db_->prepare(std::string("SELECT ") + kDeviceColumns + " FROM portal_device_logins WHERE device_code_hash = ?");
  stmt.bind(1, crypto::sha256_hex(device_code));
  if (!stmt.step()) return std::nullopt;
  return device_row(stmt);
}

std::optional<DeviceLogin> PortalStore::device_login_by_user_code(const std::string& user_code) const {
  const std::string code = normalise_user_code(user_code);
  if (code.empty()) return std::nullopt;
  MutexLock lock(mutex_);
  auto stmt = db_->prepare(std::string("SELECT ") + kDeviceColumns + " FROM portal_device_logins WHERE user_code = ?");
  stmt.bind(1, code);
  if (!stmt.step()) return std::nullopt;
  return device_row(stmt);
}

bool PortalStore::decide_device_login(const std::string& user_code, const std::string& user_id, bool approved) {
  const std::string code = normalise_user_code(user_code);
  if (code.empty()) return false;
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  auto update = db_->prepare(
      "UPDATE portal_device_logins SET status = ?1, user_id = ?2, updated_at = ?3 "
      "WHERE user_code = ?4 AND status = 'pending' AND expires_at >= ?5");
  update.bind(1, approved ? "approved" : "rejected")
      .bind(2, user_id)
      .bind(3, now_text())
      .bind(4, code)
      .bind(5, clock_.now())
      .run();
  const bool changed = update.changes() == 1;
  tx.commit();
  return changed;
}

std::optional<std::string> PortalStore::take_approved_device_login(const std::string& device_code) {
  if (device_code.empty()) return std::nullopt;
  const std::string code_hash = crypto::sha256_hex(device_code);
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  std::string user_id;
  {
    auto stmt =
        db_->prepare("SELECT user_id FROM portal_device_logins WHERE device_code_hash = ? AND status = 'approved'");
    stmt.bind(1, code_hash);
    if (!stmt.step()) return std::nullopt;
    user_id = stmt.text(0);
  }
  auto take = db_->prepare(
      "UPDATE portal_device_logins SET status = 'delivered', updated_at = ?1 "
      "WHERE device_code_hash = ?2 AND status = 'approved'");
  take.bind(1, now_text()).bind(2, code_hash).run();
  if (take.changes() != 1) return std::nullopt;
  tx.commit();
  return user_id;
}

void PortalStore::upsert_mission(const std::string& user_id, const Json& mission) {
  const std::string mission_id = field(mission, "mission_id", 200);
  if (mission_id.empty()) throw InvalidArgument("mission_id is required.");
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  db_->prepare(
         "INSERT INTO portal_missions (user_id, mission_id, objective, status, validation_status, summary, "
         "workspace_root, source, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9) "
         "ON CONFLICT(user_id, mission_id) DO UPDATE SET objective = excluded.objective, status = excluded.status, "
         "validation_status = excluded.validation_status, summary = excluded.summary, "
         "workspace_root = excluded.workspace_root, source = excluded.source, updated_at = excluded.updated_at")
      .bind(1, user_id)
      .bind(2, mission_id)
      .bind(3, field(mission, "objective"))
      .bind(4, field(mission, "status", 100))
      .bind(5, field(mission, "validation_status", 100))
      .bind(6, field(mission, "summary"))
      .bind(7, field(mission, "workspace_root", 1000))
      .bind(8, field(mission, "source", 100))
      .bind(9, now_text())
      .run();
  tx.commit();
}

void PortalStore::upsert_approval(const std::string& user_id, const Json& approval) {
  const std::string approval_id = field(approval, "approval_id", 200);
  if (approval_id.empty()) throw InvalidArgument("approval_id is required.");
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  db_->prepare(
         "INSERT INTO portal_approvals (user_id, approval_id, mission_id, step_id, approval_class, status, summary, "
         "request_excerpt, source, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10) "
         "ON CONFLICT(user_id, approval_id) DO UPDATE SET mission_id = excluded.mission_id, "
         "step_id = excluded.step_id, approval_class = excluded.approval_class, status = excluded.status, "
         "summary = excluded.summary, request_excerpt = excluded.request_excerpt, source = excluded.source, "
         "updated_at = excluded.updated_at")
      .bind(1, user_id)
      .bind(2, approval_id)
      .bind(3, field(approval, "mission_id", 200))
      .bind(4, field(approval, "step_id", 200))
      .bind(5, field(approval, "approval_class", 100))
      .bind(6, field(approval, "status", 100))
      .bind(7, field(approval, "summary"))
      .bind(8, field(approval, "request_excerpt"))
      .bind(9, field(approval, "source", 100))
      .bind(10, now_text())
      .run();
  tx.commit();
}

Json PortalStore::list_missions() const {
  MutexLock lock(mutex_);
  auto stmt = db_->prepare(
      "SELECT m.mission_id, COALESCE(u.email, ''), m.objective, m.status, m.validation_status, m.summary, "
      "m.workspace_root, m.source, m.created_at, m.updated_at FROM portal_missions m "
      "LEFT JOIN users u ON u.user_id = m.user_id ORDER BY m.updated_at DESC, m.rowid DESC");
  Json missions = Json::array();
  while (stmt.step()) {
    missions.push_back(Json{{"mission_id", stmt.text(0)},
                            {"email", stmt.text(1)},
                            {"objective", stmt.text(2)},
                            {"status", stmt.text(3)},
                            {"validation_status", stmt.text(4)},
                            {"summary", stmt.text(5)},
                            {"workspace_root", stmt.text(6)},
                            {"source", stmt.text(7)},
                            {"created_at", stmt.text(8)},
                            {"updated_at", stmt.text(9)}});
  }
  return missions;
}

Json PortalStore::list_approvals() const {
  MutexLock lock(mutex_);
  auto stmt = db_->prepare(
      "SELECT a.approval_id, COALESCE(u.email, ''), a.mission_id, a.step_id, a.approval_class, a.status, a.summary, "
      "a.request_excerpt, a.source, a.created_at, a.updated_at FROM portal_approvals a "
      "LEFT JOIN users u ON u.user_id = a.user_id ORDER BY a.updated_at DESC, a.rowid DESC");
  Json approvals = Json::array();
  while (stmt.step()) {
    approvals.push_back(Json{{"approval_id", stmt.text(0)},
                             {"email", stmt.text(1)},
                             {"mission_id", stmt.text(2)},
                             {"step_id", stmt.text(3)},
                             {"approval_class", stmt.text(4)},
                             {"status", stmt.text(5)},
                             {"summary", stmt.text(6)},
                             {"request_excerpt", stmt.text(7)},
                             {"source", stmt.text(8)},
                             {"created_at", stmt.text(9)},
                             {"updated_at", stmt.text(10)}});
  }
  return approvals;
}

long long PortalStore::pending_approval_count() const {
  MutexLock lock(mutex_);
  auto stmt = db_->prepare("SELECT COUNT(*) FROM portal_approvals WHERE status = 'pending'");
  stmt.step();
  return stmt.integer(0);
}

std::string PortalStore::add_outbox_message(const OutboxMessage& message) {
  const std::string message_id = new_id("message-");
  MutexLock lock(mutex_);
  sqlite::Transaction tx(*db_);
  db_->prepare(
         "INSERT INTO portal_outbox (message_id, kind, to_email, subject, body, link, token, delivery_mode, "
         "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'local', ?8)")
      .bind(1, message_id)
      .bind(2, message.kind)
      .bind(3, message.to_email)
      .bind(4, message.subject)
      .bind(5, message.body)
      .bind(6, message.link)
      .bind(7, message.token)
      .bind(8, now_text())
      .run();
  tx.commit();
  return message_id;
}

Json PortalStore::list_outbox() const {
  MutexLock lock(mutex_);
  auto stmt = db_->prepare(
      "SELECT message_id, kind, to_email, subject, body, link, token, delivery_mode, created_at FROM portal_outbox "
      "ORDER BY created_at DESC, rowid DESC");
  Json messages = Json::array();
  while (stmt.step()) {
    messages.push_back(Json{{"message_id", stmt.text(0)},
                            {"kind", stmt.text(1)},
                            {"to", stmt.text(2)},
                            {"subject", stmt.text(3)},
                            {"body", stmt.text(4)},
                            {"link", stmt.text(5)},
                            {"token", stmt.text(6)},
                            {"delivery_mode", stmt.text(7)},
                            {"created_at", stmt.text(8)}});
  }
  return messages;
}

long long PortalStore::outbox_count() const {
  MutexLock lock(mutex_);
  auto stmt = db_->prepare("SELECT COUNT(*) FROM portal_outbox");
  stmt.step();
  return stmt.integer(0);
}

Json PortalStore::key_health() const {
  std::map<std::string, std::vector<std::string>> owners;
  {
    MutexLock lock(mutex_);
    auto stmt = db_->prepare(
        "SELECT p.provider, COALESCE(u.email, p.user_id) FROM user_provider_secrets p "
        "LEFT JOIN users u ON u.user_id = p.user_id ORDER BY p.provider, u.email");
    while (stmt.step()) owners[stmt.text(0)].push_back(stmt.text(1));
  }
  Json providers = Json::array();
  for (const auto& name : models::providers::supported_provider_names()) {
    const auto& emails = owners[name];
    providers.push_back(Json{{"provider", name}, {"stored_sets", emails.size()}, {"users", emails}});
  }
  return providers;
}

}  // namespace kelvane::portal
