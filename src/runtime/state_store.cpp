#include "runtime/state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "common/errors.h"
#include "common/text.h"

namespace kelvane::runtime {
namespace fs = std::filesystem;
namespace {

constexpr int kBusyTimeoutMs = 30000;
constexpr std::size_t kMaxLeaseErrorChars = 4000;
constexpr std::size_t kFernetKeyChars = 44;

struct TableLayout {
  std::string_view name;
  std::string_view create_sql;
  std::vector<std::string_view> columns;
  // Columns added after the first layout: the last entries of `columns`,
  // with their definitions. A table that lacks only these gets them added.
  std::vector<std::pair<std::string_view, std::string_view>> added = {};
};

const std::vector<TableLayout>& schema() {
  static const std::vector<TableLayout> tables = {
      {"mission_audits",
       "CREATE TABLE IF NOT EXISTS mission_audits (mission_id TEXT PRIMARY KEY, audit_log_path TEXT NOT NULL, "
       "request TEXT NOT NULL, plan_json TEXT NOT NULL, status TEXT NOT NULL, step_results_json TEXT NOT NULL, "
       "artifacts_json TEXT NOT NULL, mission_trace_json TEXT NOT NULL, resumed_from_step TEXT, "
       "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
       {"mission_id", "audit_log_path", "request", "plan_json", "status", "step_results_json", "artifacts_json",
        "mission_trace_json", "resumed_from_step", "created_at", "updated_at"}},
      {"critique_memory",
       "CREATE TABLE IF NOT EXISTS critique_memory (mission_id TEXT NOT NULL, step_id TEXT NOT NULL, "
       "skill_name TEXT NOT NULL, notes_json TEXT NOT NULL, updated_at TEXT NOT NULL, "
       "PRIMARY KEY (mission_id, step_id, skill_name))",
       {"mission_id", "step_id", "skill_name", "notes_json", "updated_at"}},
      {"approvals",
       "CREATE TABLE IF NOT EXISTS approvals (approval_id TEXT PRIMARY KEY, mission_id TEXT NOT NULL, "
       "step_id TEXT NOT NULL, approval_class TEXT NOT NULL, status TEXT NOT NULL, request_excerpt TEXT NOT NULL, "
       "summary TEXT NOT NULL, encrypted_payload BLOB NOT NULL, policy_mode TEXT NOT NULL, "
       "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, expires_at TEXT, approved_at TEXT, rejected_at TEXT, "
       "decision_notes TEXT DEFAULT '', action_fingerprint TEXT)",
       {"approval_id", "mission_id", "step_id", "approval_class", "status", "request_excerpt", "summary",
        "encrypted_payload", "policy_mode", "created_at", "updated_at", "expires_at", "approved_at", "rejected_at",
        "decision_notes", "action_fingerprint"},
       {{"action_fingerprint", "TEXT"}}},
      {"task_leases",
       "CREATE TABLE IF NOT EXISTS task_leases (idempotency_key TEXT PRIMARY KEY, service_name TEXT NOT NULL, "
       "operation TEXT NOT NULL, mission_id TEXT NOT NULL, step_id TEXT NOT NULL, worker_id TEXT NOT NULL, "
       "ticket_id TEXT NOT NULL, status TEXT NOT NULL, lease_expires_at REAL NOT NULL, result_json TEXT, "
       "error TEXT DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
       {"idempotency_key", "service_name", "operation", "mission_id", "step_id", "worker_id", "ticket_id", "status",
        "lease_expires_at", "result_json", "error", "created_at", "updated_at"}},
      {"workers",
       "CREATE TABLE IF NOT EXISTS workers (worker_id TEXT PRIMARY KEY, endpoint_url TEXT NOT NULL, "
       "services_json TEXT NOT NULL, capabilities_json TEXT NOT NULL, process_mode TEXT NOT NULL, "
       "lease_ttl_seconds INTEGER NOT NULL, last_seen_at REAL NOT NULL, metrics_json TEXT NOT NULL, "
       "status TEXT NOT NULL, metadata_json TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
       {"worker_id", "endpoint_url", "services_json", "capabilities_json", "process_mode", "lease_ttl_seconds",
        "last_seen_at", "metrics_json", "status", "metadata_json", "created_at", "updated_at"}},
      {"users",
       "CREATE TABLE IF NOT EXISTS users (user_id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, "
       "display_name TEXT NOT NULL DEFAULT '', password_hash TEXT NOT NULL, password_salt TEXT NOT NULL, "
       "is_admin INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
       "last_login_at TEXT)",
       {"user_id", "email", "display_name", "password_hash", "password_salt", "is_admin", "created_at", "updated_at",
        "last_login_at"}},
      {"user_sessions",
       "CREATE TABLE IF NOT EXISTS user_sessions (session_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
       "token_hash TEXT NOT NULL UNIQUE, status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
       "expires_at REAL NOT NULL, last_seen_at REAL NOT NULL)",
       {"session_id", "user_id", "token_hash", "status", "created_at", "updated_at", "expires_at", "last_seen_at"}},
      {"user_provider_secrets",
       "CREATE TABLE IF NOT EXISTS user_provider_secrets (user_id TEXT NOT NULL, provider TEXT NOT NULL, "
       "encrypted_payload BLOB NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
       "PRIMARY KEY (user_id, provider))",
       {"user_id", "provider", "encrypted_payload", "created_at", "updated_at"}},
  };
  return tables;
}

// Creates every missing folder of `dir` with mode 0700; existing ones keep theirs.
void make_private_dirs(const fs::path& dir) {
  if (dir.empty() || fs::exists(dir)) return;
  make_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("Cannot create the folder " + dir.string() + ": " + std::strerror(errno));
  }
}

// Creates an empty file with mode 0600 unless one exists (links are not followed).
void touch_private_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) throw Error("Cannot create the file " + file.string() + ": " + std::strerror(errno));
}

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error("Cannot read the encryption key file " + file.string() + ".");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `content` as `file` only when no such file exists: a private
// temporary file is written, flushed and linked into place, so a reader
// never sees a partial key and two writers cannot both win.
void publish_new_file(const fs::path& file, std::string_view content) {
  const fs::path tmp = file.string() + ".tmp-" + crypto::to_hex(crypto::random_bytes(6));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("Cannot create the encryption key file " + file.string() + ": " + std::strerror(errno));
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  const int link_rc = written ? ::link(tmp.c_str(), file.c_str()) : -1;
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (!written) throw Error("Cannot write the encryption key file " + file.string() + ".");
  if (link_rc != 0 && link_errno != EEXIST) {
    throw Error("Cannot create the encryption key file " + file.string() + ": " + std::strerror(link_errno));
  }
}

Json parse_column(const std::string& text, std::string_view what) { return json::parse(text, what); }

std::string list_json(const std::vector<std::string>& items) { return json::dump_compact(Json(items)); }

// A JSON number with an integral value stays an integer.
Json number_json(double value) {
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9e15) {
    return Json(static_cast<long long>(value));
  }
  return Json(value);
}

double metric(const Json& metrics, const char* key, double fallback) {
  const auto it = metrics.find(key);
  return it != metrics.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

Json TaskClaim::to_json() const {
  return Json{{"status", status},
              {"ticket_id", ticket_id},
              {"cached_result", cached_result},
              {"worker_id", worker_id},
              {"lease_expires_at", lease_expires_at}};
}

PersistentStateStore::PersistentStateStore(fs::path database_path, std::optional<fs::path> encryption_key_path,
                                           std::string backend)
    : PersistentStateStore(std::move(database_path),
                           StateStoreOptions{std::move(encryption_key_path), std::move(backend)}) {}

PersistentStateStore::PersistentStateStore(fs::path database_path, StateStoreOptions options)
    : database_path_(std::move(database_path)), clock_(options.clock) {
  if (options.backend != "sqlite") throw InvalidArgument("Unsupported state backend: " + options.backend);
  key_path_ = options.encryption_key_path ? *options.encryption_key_path
                                          : fs::path(database_path_).replace_extension(".key");
  make_private_dirs(database_path_.parent_path());
  make_private_dirs(key_path_.parent_path());
  load_or_create_key();

  touch_private_file(database_path_);
  db_ = std::make_unique<sqlite::Database>(database_path_);
  sqlite3_busy_timeout(db_->handle(), kBusyTimeoutMs);
  // The first statement that reads the file tells whether it is a database at
  // all. Switching a new file to WAL while another connection sets it up
  // answers BUSY without calling the busy handler, so it is tried again here
  // within the same busy time-out.
  char* message = nullptr;
  int rc = SQLITE_OK;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  std::chrono::milliseconds pause(1);
  for (;;) {
    rc = sqlite3_exec(db_->handle(), "PRAGMA journal_mode=WAL", nullptr, nullptr, &message);
    const int primary = rc & 0xFF;
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || std::chrono::steady_clock::now() + pause > give_up) {
      break;
    }
    sqlite3_free(message);
    message = nullptr;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  if (rc != SQLITE_OK) {
    const std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    db_.reset();
    if ((rc & 0xFF) == SQLITE_NOTADB) {
      throw Error("The state database " + database_path_.string() + " is not a SQLite database.");
    }
    throw Error("Cannot open the state database " + database_path_.string() + ": " + text);
  }
  db_->exec("PRAGMA synchronous=NORMAL");
  ensure_schema();
}

PersistentStateStore::~PersistentStateStore() = default;

void PersistentStateStore::close() {
  std::lock_guard lock(mutex_);
  db_.reset();
}

sqlite::Database& PersistentStateStore::db() const {
  if (!db_) throw Error("The state store " + database_path_.string() + " is closed.");
  return *db_;
}

void PersistentStateStore::load_or_create_key() {
  if (!fs::exists(key_path_)) publish_new_file(key_path_, crypto::Fernet::generate_key());
  const std::string key = read_whole(key_path_);
  const std::string where = "The encryption key file " + key_path_.string();
  if (key.empty()) throw Error(where + " is empty.");
  if (key.size() != kFernetKeyChars) {
    throw Error(where + " does not hold a Fernet key (expected 44 characters, found " + std::to_string(key.size()) +
                ").");
  }
  try {
    fernet_ = std::make_unique<crypto::Fernet>(key);
  } catch (const InvalidArgument&) {
    throw Error(where + " does not hold a Fernet key (not url-safe Base64 of 32 bytes).");
  }
}

void PersistentStateStore::ensure_schema() {
  std::lock_guard lock(mutex_);
  sqlite::Transaction tx(db());
  const auto columns_of = [this](std::string_view table) {
    std::vector<std::string> found;
    auto info = db().prepare("SELECT name FROM pragma_table_info(?) ORDER BY cid");
    info.bind(1, table);
    while (info.step()) found.push_back(info.text(0));
    return found;
  };
  for (const auto& table : schema()) {
    db().exec(table.create_sql);
    std::vector<std::string> found = columns_of(table.name);
    const std::vector<std::string> expected(table.columns.begin(), table.columns.end());
    // An earlier layout that lacks only later columns gets them, empty.
    const std::size_t first_added = expected.size() - table.added.size();
    if (found.size() >= first_added && found.size() < expected.size() &&
        std::equal(found.begin(), found.end(), expected.begin())) {
      for (std::size_t i = found.size() - first_added; i < table.added.size(); ++i) {
        db().exec("ALTER TABLE " + std::string(table.name) + " ADD COLUMN " + std::string(table.added[i].first) +
                  " " + std::string(table.added[i].second));
      }
      found = columns_of(table.name);
    }
    if (found != expected) {
      std::string missing;
      for (const auto& column : expected) {
        if (std::find(found.begin(), found.end(), column) == found.end()) {
          missing += missing.empty() ? column : ", " + column;
        }
      }
      throw Error("The state database " + database_path_.string() + " has an older layout of table `" +
                  std::string(table.name) + "`" + (missing.empty() ? "" : " (missing: " + missing + ")") +
                  "; move it aside to start a new one.");
    }
  }
  tx.commit();
}

std::string PersistentStateStore::now_text() const { return iso_utc(clock_->now()); }

std::string PersistentStateStore::encrypt_json(const Json& value) const {
  return fernet_->encrypt(json::dump_compact(value));
}

Json PersistentStateStore::decrypt_json(const std::string& token) const {
  return json::parse(fernet_->decrypt(token), "encrypted payload");
}

// --- missions ---

void PersistentStateStore::upsert_mission(const std::string& mission_id, const std::string& audit_log_path,
                                          const std::string& request, const Json& plan, const std::string& status,
                                          const Json& step_results, const Json& artifacts,
                                          const std::vector<std::string>& mission_trace,
                                          const std::optional<std::string>& resumed_from_step) {
  const std::string plan_json = json::dump_compact(plan);
  const std::string results_json = json::dump_compact(step_results);
  const std::string artifacts_json = json::dump_compact(artifacts);
  const std::string trace_json = list_json(mission_trace);
  std::lock_guard lock(mutex_);
  const std::string now = now_text();
  sqlite::Transaction tx(db());
  db().prepare(
          "INSERT INTO mission_audits (mission_id, audit_log_path, request, plan_json, status, step_results_json, "
          "artifacts_json, mission_trace_json, resumed_from_step, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10) "
          "ON CONFLICT(mission_id) DO UPDATE SET audit_log_path = excluded.audit_log_path, "
          "request = excluded.request, plan_json = excluded.plan_json, status = excluded.status, "
          "step_results_json = excluded.step_results_json, artifacts_json = excluded.artifacts_json, "
          "mission_trace_json = excluded.mission_trace_json, resumed_from_step = excluded.resumed_from_step, "
          "updated_at = excluded.updated_at")
      .bind(1, mission_id)
      .bind(2, audit_log_path)
      .bind(3, request)
      .bind(4, plan_json)
      .bind(5, status)
      .bind(6, results_json)
      .bind(7, artifacts_json)
      .bind(8, trace_json)
      .bind(9, resumed_from_step)
      .bind(10, now)
      .run();
  tx.commit();
}

std::optional<Json> PersistentStateStore::get_mission(const std::string& mission_id) const {
  std::array<std::string, 11> row;
  bool resumed_null = false;
  {
    std::lock_guard lock(mutex_);
    auto stmt = db().prepare(
        "SELECT mission_id, audit_log_path, request, plan_json, status, step_results_json, artifacts_json, "
        "mission_trace_json, resumed_from_step, created_at, updated_at FROM mission_audits WHERE mission_id = ?");
    stmt.bind(1, mission_id);
    if (!stmt.step()) return std::nullopt;
    for (int i = 0; i < 11; ++i) row[i] = stmt.text(i);
    resumed_null = stmt.is_null(8);
  }
  return Json{{"mission_id", row[0]},
              {"audit_log_path", row[1]},
              {"request", row[2]},
              {"plan", parse_column(row[3], "mission_audits.plan_json")},
              {"status", row[4]},
              {"step_results", parse_column(row[5], "mission_audits.step_results_json")},
              {"artifacts", parse_column(row[6], "mission_audits.artifacts_json")},
              {"mission_trace", parse_column(row[7], "mission_audits.mission_trace_json")},
              {"resumed_from_step", resumed_null ? Json(nullptr) : Json(row[8])},
              {"created_at", row[9]},
              {"updated_at", row[10]}};
}

Json PersistentStateStore::list_missions() const {
  std::lock_guard lock(mutex_);
  auto stmt = db().prepare(
      "SELECT mission_id, status, CASE WHEN json_valid(plan_json) THEN json_extract(plan_json, '$.objective') END, "
      "request, created_at, updated_at FROM mission_audits ORDER BY updated_at DESC, rowid DESC");
  Json rows = Json::array();
  while (stmt.step()) {
    rows.push_back(Json{{"mission_id", stmt.text(0)},
                        {"status", stmt.text(1)},
                        {"objective", stmt.is_null(2) ? std::string() : stmt.text(2)},
                        {"request", stmt.text(3)},
                        {"created_at", stmt.text(4)},
                        {"updated_at", stmt.text(5)}});
  }
  return rows;
}

// --- critique memory ---

void PersistentStateStore::save_critique_notes(const std::string& mission_id, const std::string& step_id,
                                               const std::string& skill_name, const std::vector<std::string>& notes) {
  const std::string notes_json = list_json(notes);
  std::lock_guard lock(mutex_);
  sqlite::Transaction tx(db());
  db().prepare(
          "INSERT INTO critique_memory (mission_id, step_id, skill_name, notes_json, updated_at) "
          "VALUES (?, ?, ?, ?, ?) ON CONFLICT(mission_id, step_id, skill_name) DO UPDATE SET "
          "notes_json = excluded.notes_json, updated_at = excluded.updated_at")
      .bind(1, mission_id)
      .bind(2, step_id)
      .bind(3, skill_name)
      .bind(4, notes_json)
      .bind(5, now_text())
      .run();
  tx.commit();
}

Json PersistentStateStore::load_critique_memory(const std::string& mission_id) const {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    std::lock_guard lock(mutex_);
    auto stmt = db().prepare(
        "SELECT step_id, skill_name, notes_json FROM critique_memory WHERE mission_id = ? ORDER BY rowid");
    stmt.bind(1, mission_id);
    while (stmt.step()) rows.emplace_back(stmt.text(0) + "::" + stmt.text(1), stmt.text(2));
  }
  Json memory = Json::object();
  for (const auto& [key, notes_json] : rows) {
    Json unique = Json::array();
    std::set<std::string> seen;
    for (const auto& note : parse_column(notes_json, "critique_memory.notes_json")) {
      const std::string line = note.is_string() ? note.get<std::string>() : note.dump();
      if (seen.insert(line).second) unique.push_back(line);
    }
    memory[key] = std::move(unique);
  }
  return memory;
}

// --- approvals ---

namespace {

constexpr const char* kApprovalColumns =
    "approval_id, mission_id, step_id, approval_class, status, request_excerpt, summary, policy_mode, created_at, "
    "updated_at, expires_at, approved_at, rejected_at, decision_notes, encrypted_payload";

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
  const std::string approval_id = new_id("approval-");
  const std::string token = encrypt_json(payload);
  std::lock_guard lock(mutex_);
  const std::string now = now_text();
  sqlite::Transaction tx(db());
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
  std::string token;
  {
    std::lock_guard lock(mutex_);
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
                  {"decision_notes", stmt.text(13)}};
    if (include_payload) token = stmt.blob(14);
  }
  if (include_payload) record["payload"] = decrypt_json(token);
  return record;
}

Json PersistentStateStore::list_approvals(const std::optional<std::string>& status) const {
  std::lock_guard lock(mutex_);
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

std::optional<Json> PersistentStateStore::decide_approval(const std::string& approval_id, bool approved,
                                                          const std::string& notes,
                                                          const std::optional<std::string>& expires_at) {
  std::lock_guard lock(mutex_);
  const std::string now = now_text();
  {
    sqlite::Transaction tx(db());
    auto stmt = db().prepare(
        "UPDATE approvals SET status = ?1, updated_at = ?2, approved_at = ?3, rejected_at = ?4, decision_notes = ?5, "
        "expires_at = COALESCE(?7, expires_at) WHERE approval_id = ?6");
    stmt.bind(1, approved ? "approved" : "rejected")
        .bind(2, now)
        .bind(3, approved ? std::optional<std::string>(now) : std::nullopt)
        .bind(4, approved ? std::nullopt : std::optional<std::string>(now))
        .bind(5, notes)
        .bind(6, approval_id)
        .bind(7, expires_at)
        .run();
    const int changed = stmt.changes();
    tx.commit();
    if (changed == 0) return std::nullopt;
  }
  return get_approval(approval_id);
}

Json PersistentStateStore::approvals_for_step(const std::string& mission_id, const std::string& step_id) const {
  std::lock_guard lock(mutex_);
  auto stmt = db().prepare(
      "SELECT approval_id, approval_class, status, created_at, expires_at, approved_at, rejected_at, decision_notes, "
      "action_fingerprint FROM approvals WHERE mission_id = ?1 AND step_id = ?2 ORDER BY created_at DESC, rowid DESC");
  stmt.bind(1, mission_id).bind(2, step_id);
  Json rows = Json::array();
  while (stmt.step()) {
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
  std::lock_guard lock(mutex_);
  sqlite::Transaction tx(db());
  auto stmt = db().prepare(
      "UPDATE approvals SET status = 'superseded', updated_at = ?1 WHERE approval_id = ?2 AND status = 'pending'");
  stmt.bind(1, now_text()).bind(2, approval_id).run();
  const int changed = stmt.changes();
  tx.commit();
  return changed > 0;
}

// --- task leases ---

TaskClaim PersistentStateStore::claim_task(const std::string& idempotency_key, const std::string& worker_id,
                                           const std::string& service_name, const std::string& operation,
                                           const std::string& mission_id, const std::string& step_id,
                                           double lease_ttl_seconds) {
  const std::string ticket_id = new_id("ticket-");
  TaskClaim claim;
  std::string cached_json;
  {
    std::lock_guard lock(mutex_);
    const double now = clock_->now();
    const std::string now_iso = iso_utc(now);
    const double expires = now + std::max(1.0, lease_ttl_seconds);
    sqlite::Transaction tx(db());
    struct Lease {
      std::string worker_id, ticket_id, status;
      double expires_at = 0;
      std::optional<std::string> result_json;
    };
    std::optional<Lease> lease;
    {
      auto row = db().prepare(
          "SELECT worker_id, ticket_id, status, lease_expires_at, result_json FROM task_leases "
          "WHERE idempotency_key = ?");
      row.bind(1, idempotency_key);
      if (row.step()) lease = Lease{row.text(0), row.text(1), row.text(2), row.real(3), row.optional_text(4)};
    }
    if (!lease) {
      db().prepare(
              "INSERT INTO task_leases (idempotency_key, service_name, operation, mission_id, step_id, worker_id, "
              "ticket_id, status, lease_expires_at, result_json, error, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'leased', ?8, NULL, '', ?9, ?9)")
          .bind(1, idempotency_key)
          .bind(2, service_name)
          .bind(3, operation)
          .bind(4, mission_id)
          .bind(5, step_id)
          .bind(6, worker_id)
          .bind(7, ticket_id)
          .bind(8, expires)
          .bind(9, now_iso)
          .run();
      tx.commit();
      return TaskClaim{"claimed", ticket_id, nullptr, worker_id, expires};
    }
    if (lease->status == "completed" && lease->result_json && !lease->result_json->empty()) {
      claim = TaskClaim{"cached", lease->ticket_id, nullptr, lease->worker_id, lease->expires_at};
      cached_json = *lease->result_json;
    } else if ((lease->status == "leased" || lease->status == "running") && lease->expires_at > now) {
      return TaskClaim{"busy", lease->ticket_id, nullptr, lease->worker_id, lease->expires_at};
    } else {
      db().prepare(
              "UPDATE task_leases SET worker_id = ?1, ticket_id = ?2, status = 'leased', lease_expires_at = ?3, "
              "updated_at = ?4, error = '' WHERE idempotency_key = ?5")
          .bind(1, worker_id)
          .bind(2, ticket_id)
          .bind(3, expires)
          .bind(4, now_iso)
          .bind(5, idempotency_key)
          .run();
      tx.commit();
      return TaskClaim{"claimed", ticket_id, nullptr, worker_id, expires};
    }
  }
  claim.cached_result = parse_column(cached_json, "task_leases.result_json");
  return claim;
}

void PersistentStateStore::mark_task_running(const std::string& idempotency_key, const std::string& ticket_id) {
  std::lock_guard lock(mutex_);
  sqlite::Transaction tx(db());
  db().prepare(
          "UPDATE task_leases SET status = 'running', updated_at = ?1 WHERE idempotency_key = ?2 AND ticket_id = ?3")
      .bind(1, now_text())
      .bind(2, idempotency_key)
      .bind(3, ticket_id)
      .run();
  tx.commit();
}

void PersistentStateStore::complete_task(const std::string& idempotency_key, const std::string& ticket_id,
                                         const Json& result) {
  const std::string result_json = json::dump_compact(result);
  std::lock_guard lock(mutex_);
  const double now = clock_->now();
  sqlite::Transaction tx(db());
  db().prepare(
          "UPDATE task_leases SET status = 'completed', result_json = ?1, error = '', updated_at = ?2, "
          "lease_expires_at = ?3 WHERE idempotency_key = ?4 AND ticket_id = ?5")
      .bind(1, result_json)
      .bind(2, iso_utc(now))
      .bind(3, now)
      .bind(4, idempotency_key)
      .bind(5, ticket_id)
      .run();
  tx.commit();
}

void PersistentStateStore::fail_task(const std::string& idempotency_key, const std::string& ticket_id,
                                     const std::string& error, bool release) {
  const std::string kept(text::cut(error, kMaxLeaseErrorChars));
  std::lock_guard lock(mutex_);
  const double now = clock_->now();
  sqlite::Transaction tx(db());
  if (release) {
    db().prepare(
            "UPDATE task_leases SET status = 'failed', lease_expires_at = ?1, error = ?2, updated_at = ?3 "
            "WHERE idempotency_key = ?4 AND ticket_id = ?5")
        .bind(1, now)
        .bind(2, kept)
        .bind(3, iso_utc(now))
        .bind(4, idempotency_key)
        .bind(5, ticket_id)
        .run();
  } else {
    db().prepare(
            "UPDATE task_leases SET status = 'running', error = ?1, updated_at = ?2 "
            "WHERE idempotency_key = ?3 AND ticket_id = ?4")
        .bind(1, kept)
        .bind(2, iso_utc(now))
        .bind(3, idempotency_key)
        .bind(4, ticket_id)
        .run();
  }
  tx.commit();
}

// --- remote workers ---

void PersistentStateStore::register_worker(const std::string& worker_id, const std::string& endpoint_url,
                                           const std::vector<std::string>& services, const Json& capabilities,
                                           const std::string& process_mode, int lease_ttl_seconds,
                                           const std::optional<Json>& metadata) {
  const std::string services_json = list_json(services);
  const std::string capabilities_json = json::dump_compact(capabilities);
  const std::string metadata_json = json::dump_compact(metadata.value_or(Json::object()));
  std::lock_guard lock(mutex_);
  const double now = clock_->now();
  sqlite::Transaction tx(db());
  db().prepare(
          "INSERT INTO workers (worker_id, endpoint_url, services_json, capabilities_json, process_mode, "
          "lease_ttl_seconds, last_seen_at, metrics_json, status, metadata_json, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '{}', 'idle', ?8, ?9, ?9) "
          "ON CONFLICT(worker_id) DO UPDATE SET endpoint_url = excluded.endpoint_url, "
          "services_json = excluded.services_json, capabilities_json = excluded.capabilities_json, "
          "process_mode = excluded.process_mode, lease_ttl_seconds = excluded.lease_ttl_seconds, "
          "last_seen_at = excluded.last_seen_at, status = 'idle', metadata_json = excluded.metadata_json, "
          "updated_at = excluded.updated_at")
      .bind(1, worker_id)
      .bind(2, endpoint_url)
      .bind(3, services_json)
      .bind(4, capabilities_json)
      .bind(5, process_mode)
      .bind(6, lease_ttl_seconds)
      .bind(7, now)
      .bind(8, metadata_json)
      .bind(9, iso_utc(now))
      .run();
  tx.commit();
}

void PersistentStateStore::heartbeat_worker(const std::string& worker_id, const std::string& status,
                                            const Json& metrics, const std::optional<int>& lease_ttl_seconds) {
  const std::string metrics_json = json::dump_compact(metrics);
  std::lock_guard lock(mutex_);
  const double now = clock_->now();
  sqlite::Transaction tx(db());
  auto stmt = db().prepare(
      "UPDATE workers SET status = ?1, metrics_json = ?2, last_seen_at = ?3, "
      "lease_ttl_seconds = COALESCE(?4, lease_ttl_seconds), updated_at = ?5 WHERE worker_id = ?6");
  stmt.bind(1, status).bind(2, metrics_json).bind(3, now);
  if (lease_ttl_seconds) {
    stmt.bind(4, *lease_ttl_seconds);
  } else {
    stmt.bind_null(4);
  }
  stmt.bind(5, iso_utc(now)).bind(6, worker_id).run();
  tx.commit();
}

Json PersistentStateStore::list_workers() const {
  struct Row {
    std::string worker_id, endpoint_url, services, capabilities, process_mode;
    long long lease_ttl = 0;
    double last_seen = 0;
    std::string metrics, status, metadata, updated_at;
  };
  std::vector<Row> rows;
  std::map<std::string, long long> live_leases;
  double now = 0;
  {
    std::lock_guard lock(mutex_);
    now = clock_->now();
    sqlite::Transaction tx(db(), sqlite::Transaction::Mode::kRead);
    auto stmt = db().prepare(
        "SELECT worker_id, endpoint_url, services_json, capabilities_json, process_mode, lease_ttl_seconds, "
        "last_seen_at, metrics_json, status, metadata_json, updated_at FROM workers ORDER BY created_at, rowid");
    while (stmt.step()) {
      rows.push_back(Row{stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3), stmt.text(4), stmt.integer(5),
                         stmt.real(6), stmt.text(7), stmt.text(8), stmt.text(9), stmt.text(10)});
    }
    // Live leases only adjust listed workers' figures; with none listed the
    // scan of the lease table (every council task asks) is skipped.
    if (!rows.empty()) {
      auto leases = db().prepare(
          "SELECT worker_id, COUNT(*) FROM task_leases WHERE status IN ('leased', 'running') "
          "AND lease_expires_at > ? GROUP BY worker_id");
      leases.bind(1, now);
      while (leases.step()) live_leases[leases.text(0)] = leases.integer(1);
    }
    tx.commit();
  }
  Json workers = Json::array();
  for (const auto& row : rows) {
    Json metrics = parse_column(row.metrics, "workers.metrics_json");
    if (!metrics.is_object()) metrics = Json::object();
    const auto live_it = live_leases.find(row.worker_id);
    const double live = live_it == live_leases.end() ? 0.0 : static_cast<double>(live_it->second);
    const double queued = metric(metrics, "queued_jobs", 0.0);
    const double active = std::max(metric(metrics, "active_jobs", 0.0), live);
    const double reported_queue = metric(metrics, "queue_length", queued + active);
    metrics["active_jobs"] = number_json(active);
    metrics["queue_length"] = number_json(std::max(reported_queue, live + queued));
    const bool stale = row.lease_ttl > 0 && now - row.last_seen > static_cast<double>(row.lease_ttl);
    workers.push_back(Json{{"worker_id", row.worker_id},
                           {"endpoint_url", row.endpoint_url},
                           {"services", parse_column(row.services, "workers.services_json")},
                           {"capabilities", parse_column(row.capabilities, "workers.capabilities_json")},
                           {"process_mode", row.process_mode},
                           {"lease_ttl_seconds", row.lease_ttl},
                           {"last_seen_at", row.last_seen},
                           {"status", stale ? "failed" : (row.status.empty() ? "idle" : row.status)},
                           {"metrics", std::move(metrics)},
                           {"metadata", parse_column(row.metadata, "workers.metadata_json")},
                           {"is_stale", stale},
                           {"updated_at", row.updated_at}});
  }
  return workers;
}

}  // namespace kelvane::runtime
