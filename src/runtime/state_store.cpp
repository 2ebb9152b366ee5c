// PersistentStateStore: opening the store (folders, key file, connection,
// schema) and the helpers every operation shares. The operations live in
// one file per table group: state_store_missions.cpp, _runs, _critique,
// _approvals, _leases and _workers.
#include "runtime/state_store.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/errors.h"
#include "common/logging.h"
#include "common/private_files.h"

namespace kelvane::runtime {
namespace fs = std::filesystem;
namespace {

// Serves two waits: SQLite's own busy handler, and the retry loop in the constructor around the
// switch to WAL. Changing it moves both.
constexpr int kBusyTimeoutMs = 30000;
// A Fernet key is 32 bytes in padded Base64: 11 groups of 3 bytes, the last one padded, give 11 *
// 4 = 44 characters.
constexpr std::size_t kFernetKeyChars = 44;

// `columns` must name the columns of `create_sql` in the same order, because ensure_schema
// compares the two lists position by position. The views point at string literals, so they stay
// valid for the whole run.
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
       "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, save_sequence INTEGER NOT NULL DEFAULT 0)",
       {"mission_id", "audit_log_path", "request", "plan_json", "status", "step_results_json", "artifacts_json",
        "mission_trace_json", "resumed_from_step", "created_at", "updated_at", "save_sequence"},
       {{"save_sequence", "INTEGER NOT NULL DEFAULT 0"}}},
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
       "decision_notes TEXT DEFAULT '', action_fingerprint TEXT, used_at TEXT, decided_by TEXT DEFAULT '')",
       {"approval_id", "mission_id", "step_id", "approval_class", "status", "request_excerpt", "summary",
        "encrypted_payload", "policy_mode", "created_at", "updated_at", "expires_at", "approved_at", "rejected_at",
        "decision_notes", "action_fingerprint", "used_at", "decided_by"},
       {{"action_fingerprint", "TEXT"}, {"used_at", "TEXT"}, {"decided_by", "TEXT DEFAULT ''"}}},
      {"task_leases",
       "CREATE TABLE IF NOT EXISTS task_leases (idempotency_key TEXT PRIMARY KEY, service_name TEXT NOT NULL, "
       "operation TEXT NOT NULL, mission_id TEXT NOT NULL, step_id TEXT NOT NULL, worker_id TEXT NOT NULL, "
       "ticket_id TEXT NOT NULL, status TEXT NOT NULL, lease_expires_at REAL NOT NULL, result_json TEXT, "
       "error TEXT DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
       {"idempotency_key", "service_name", "operation", "mission_id", "step_id", "worker_id", "ticket_id", "status",
        "lease_expires_at", "result_json", "error", "created_at", "updated_at"}},
      // Which process holds each lease: a lease whose process has ended is
      // taken over at once instead of blocking its key until it expires.
      {"lease_owners",
       "CREATE TABLE IF NOT EXISTS lease_owners (idempotency_key TEXT PRIMARY KEY, ticket_id TEXT NOT NULL, "
       "owner_json TEXT NOT NULL)",
       {"idempotency_key", "ticket_id", "owner_json"}},
      {"workers",
       "CREATE TABLE IF NOT EXISTS workers (worker_id TEXT PRIMARY KEY, endpoint_url TEXT NOT NULL, "
       "services_json TEXT NOT NULL, capabilities_json TEXT NOT NULL, process_mode TEXT NOT NULL, "
       "lease_ttl_seconds INTEGER NOT NULL, last_seen_at REAL NOT NULL, metrics_json TEXT NOT NULL, "
       "status TEXT NOT NULL, metadata_json TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
       {"worker_id", "endpoint_url", "services_json", "capabilities_json", "process_mode", "lease_ttl_seconds",
        "last_seen_at", "metrics_json", "status", "metadata_json", "created_at", "updated_at"}},
      {"mission_controls",
       "CREATE TABLE IF NOT EXISTS mission_controls (mission_id TEXT PRIMARY KEY, run_state TEXT NOT NULL, "
       "owner_json TEXT NOT NULL, cancel_requested_at TEXT, updated_at TEXT NOT NULL)",
       {"mission_id", "run_state", "owner_json", "cancel_requested_at", "updated_at"}},
      {"mission_runs",
       "CREATE TABLE IF NOT EXISTS mission_runs (run_id TEXT PRIMARY KEY, mission_id TEXT, "
       "requested_by_json TEXT NOT NULL, status TEXT NOT NULL, cancel_requested_at TEXT, created_at TEXT NOT NULL, "
       "updated_at TEXT NOT NULL)",
       {"run_id", "mission_id", "requested_by_json", "status", "cancel_requested_at", "created_at", "updated_at"}},
      {"mission_starters",
       "CREATE TABLE IF NOT EXISTS mission_starters (mission_id TEXT PRIMARY KEY, started_by_json TEXT NOT NULL, "
       "result_json TEXT, updated_at TEXT NOT NULL)",
       {"mission_id", "started_by_json", "result_json", "updated_at"}},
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
  // Ends the recursion: an existing ancestor stops it, and so does the empty parent of a relative
  // path such as "state.db".
  if (dir.empty() || fs::exists(dir)) return;
  make_private_dirs(dir.parent_path());
  // EEXIST means another process made the folder between the check above and this call, which is
  // as good as making it here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("Cannot create the folder " + dir.string() + ": " + std::strerror(errno));
  }
}

// Creates an empty file with mode 0600 unless one exists (links are not followed).
void touch_private_file(const fs::path& file) {
  // With O_EXCL the call either creates the file or fails with EEXIST, so an existing database is
  // neither truncated nor given a new mode.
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
  // Returns the bytes exactly as stored, without trimming; an empty file gives an empty string,
  // which the caller reports.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `content` as `file` only when no such file exists: a private
// temporary file is written, flushed and linked into place, so a reader
// never sees a partial key and two writers cannot both win.
void publish_new_file(const fs::path& file, std::string_view content) {
  // The temporary file sits in the target's own folder because a hard link cannot cross file
  // systems. Six random bytes give a suffix of 12 hex digits, which keeps concurrent writers
  // apart.
  const fs::path tmp = file.string() + ".tmp-" + crypto::to_hex(crypto::random_bytes(6));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("Cannot create the encryption key file " + file.string() + ": " + std::strerror(errno));
  // A short write counts as a failure, and the fsync comes before the link so that the final name
  // never refers to content still waiting to be flushed.
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link() fails with EEXIST when the target exists, whereas rename() would silently replace the
  // key that existing payloads were encrypted with.
  const int link_rc = written ? ::link(tmp.c_str(), file.c_str()) : -1;
  // Saved at once, since the unlink below may overwrite errno. Removing the temporary name leaves
  // a linked file intact under its final name.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (!written) throw Error("Cannot write the encryption key file " + file.string() + ".");
  // EEXIST is not an error here: another writer published first, and this content is dropped. The
  // caller therefore has to read the file to learn which key counts.
  if (link_rc != 0 && link_errno != EEXIST) {
    throw Error("Cannot create the encryption key file " + file.string() + ": " + std::strerror(link_errno));
  }
}

}  // namespace

// Leaves `clock` out of the options, so a store opened this way uses the system clock.
PersistentStateStore::PersistentStateStore(fs::path database_path, std::optional<fs::path> encryption_key_path,
                                           std::string backend)
    : PersistentStateStore(std::move(database_path),
                           StateStoreOptions{std::move(encryption_key_path), std::move(backend)}) {}

PersistentStateStore::PersistentStateStore(fs::path database_path, StateStoreOptions options)
    : database_path_(std::move(database_path)), clock_(options.clock) {
  if (options.backend != "sqlite") throw InvalidArgument("Unsupported state backend: " + options.backend);
  key_path_ =
      options.encryption_key_path ? *options.encryption_key_path : fs::path(database_path_).replace_extension(".key");
  make_private_dirs(database_path_.parent_path());
  make_private_dirs(key_path_.parent_path());
  // Files from an older version, a copy or a clone may be open to others:
  // tightened when they are ours, refused when they are not.
  for (const fs::path& file : {key_path_, database_path_}) {
    for (const std::string& warning : ensure_private_file(file)) {
      logging::channel("kelvane.state")->warn("{}", warning);
    }
  }
  load_or_create_key();

  touch_private_file(database_path_);
  db_ = std::make_unique<sqlite::Database>(database_path_);
  db_->set_busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs));
  // The first statement that reads the file tells whether it is a database at
  // all. Switching a new file to WAL while another connection sets it up
  // answers BUSY without calling the busy handler, so it is tried again here
  // within the same busy time-out.
  // The write-ahead log stays between runs and is folded in by SQLite's
  // automatic checkpoints (by size), so a short-lived process does not pay a
  // checkpoint and its syncs on every close.
  int one = 1;
  sqlite3_db_config(db_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_file_control(db_->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &one);
  char* message = nullptr;
  int rc = SQLITE_OK;
  // The pauses grow: each try takes a shared lock, which would keep a
  // connection that commits without waiting from ever finishing.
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
  db_->checkpoint_by_size(1000);
  ensure_schema();
}

// Closes the connection without taking mutex_, so no other thread may still be using the store.
PersistentStateStore::~PersistentStateStore() = default;

void PersistentStateStore::close() {
  RecursiveMutexLock lock(mutex_);
  db_.reset();
}

// Takes no lock itself: callers hold mutex_ for as long as they use the reference, since close()
// would destroy the connection under them.
sqlite::Database& PersistentStateStore::db() const {
  if (!db_) throw Error("The state store " + database_path_.string() + " is closed.");
  return *db_;
}

void PersistentStateStore::load_or_create_key() {
  // The generated key is not used directly. If another process publishes first, this call still
  // returns normally, and the read below picks up the winner's key.
  if (!fs::exists(key_path_)) publish_new_file(key_path_, crypto::Fernet::generate_key());
  const std::string key = read_whole(key_path_);
  const std::string where = "The encryption key file " + key_path_.string();
  if (key.empty()) throw Error(where + " is empty.");
  // The length must match exactly, so a newline added by an editor makes 45 characters and is
  // refused. The message gives the length, never the key text.
  if (key.size() != kFernetKeyChars) {
    throw Error(where + " does not hold a Fernet key (expected 44 characters, found " + std::to_string(key.size()) +
                ").");
  }
  try {
    fernet_ = std::make_unique<crypto::Fernet>(key);
  } catch (const InvalidArgument&) {
    // Turns the key parser's complaint into an Error that names the file.
    throw Error(where + " does not hold a Fernet key (not url-safe Base64 of 32 bytes).");
  }
}

void PersistentStateStore::ensure_schema() {
  RecursiveMutexLock lock(mutex_);
  // A file that holds every table as this layout creates it (SQLite keeps
  // each CREATE statement as given, without "IF NOT EXISTS") needs nothing:
  // opening it then takes no write lock from the other processes.
  {
    sqlite::Transaction read(db(), sqlite::Transaction::Mode::kRead);
    std::unordered_map<std::string, std::string> stored;
    auto tables = db().prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table'");
    while (tables.step()) stored.emplace(tables.text(0), tables.text(1));
    const bool current = std::all_of(schema().begin(), schema().end(), [&](const TableLayout& table) {
      auto it = stored.find(std::string(table.name));
      constexpr std::string_view kGuard = "IF NOT EXISTS ";
      std::string created(table.create_sql);
      created.erase(created.find(kGuard), kGuard.size());
      return it != stored.end() && it->second == created;
    });
    if (current) return;
  }
  sqlite::Transaction tx(db());
  const auto columns_of = [this](std::string_view table) REQUIRES(mutex_) {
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
        db().exec("ALTER TABLE " + std::string(table.name) + " ADD COLUMN " + std::string(table.added[i].first) + " " +
                  std::string(table.added[i].second));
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

// Takes the time from the store's clock, so record times follow a clock passed in the options.
std::string PersistentStateStore::now_text() const { return iso_utc(clock_->now()); }

// Needs no lock, because fernet_ does not change after construction; the same holds for
// decrypt_json, so payloads can be opened after mutex_ is released.
std::string PersistentStateStore::encrypt_json(const Json& value) const {
  return fernet_->encrypt(json::dump_compact(value));
}

// Reverses encrypt_json. Decryption comes first, so a token the key does not open throws before
// any JSON is parsed.
Json PersistentStateStore::decrypt_json(const std::string& token) const {
  return json::parse(fernet_->decrypt(token), "encrypted payload");
}

}  // namespace kelvane::runtime
