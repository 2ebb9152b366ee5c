/*
 * Keeps one SQLite connection with a cache of compiled statements, and turns failed calls into
 * Error. Database::prepare lends out a cached statement as a Statement, which is bound, stepped
 * and read, then reset by its destructor so the next prepare of that text starts afresh.
 * Statements must be gone before their Database, which finalises the cache. Transaction runs its
 * BEGIN and COMMIT through the same cache. Two callbacks registered with SQLite, for lock waits
 * and for log growth, keep their state in the Database object.
 */
#include "common/sqlite.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "common/errors.h"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kelvane::sqlite {

#ifdef __linux__
namespace {

// The system's file layer, except that a name is taken as given: the
// default one expands links in it, which would turn "/proc/self/fd/N/file"
// back into a path looked up afresh (and a folder swapped for a link since
// it was opened would win).
constexpr const char* kDescriptorVfs = "kelvane-folder-descriptor";

// `size` counts the terminating NUL, hence length + 1; a relative name is refused because nothing
// here would resolve it.
int name_as_given(sqlite3_vfs*, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (name[0] != '/' || length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

// SQLite keeps the pointer it is given, so the table is static. On nullptr the constructor leaves
// the path and the file layer at their defaults.
const char* descriptor_vfs() {
  static std::once_flag once;
  static sqlite3_vfs vfs;
  static bool registered = false;
  std::call_once(once, [] {
    const sqlite3_vfs* system = sqlite3_vfs_find("unix");
    if (system == nullptr) return;
    vfs = *system;
    vfs.zName = kDescriptorVfs;
    vfs.xFullPathname = name_as_given;
    // The 0 registers the layer without making it the default, so other connections in the process
    // are unaffected.
    registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return registered ? kDescriptorVfs : nullptr;
}

}  // namespace
#endif

namespace {

// The pause between two tries of a lock another connection holds:
// 100-200 microseconds (a timer's slack, 50 us by default on Linux, comes
// on top of the sleep), varied so that waiting processes do not retry in
// step.
void pause_before_retry() {
  thread_local std::minstd_rand jitter(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                            static_cast<long long>(std::hash<std::thread::id>{}(std::this_thread::get_id()))));
  // The remainder is 0 to 49, so the sleep asked for is 100 to 149 microseconds; 50 of slack
  // brings it to just under 200.
  std::this_thread::sleep_for(std::chrono::microseconds(100 + jitter() % 50));
}

}  // namespace

// The pointer is null after a move, so only the last holder resets. Resetting alone would keep the
// bound values, hence the second call.
Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may go away before step(). Binding fails
// once the statement has been stepped, until it is reset.
Statement& Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) db_->fail(rc, "Binding a value failed");
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) db_->fail(rc, "Binding a value failed");
  return *this;
}

Statement& Statement::bind(int index, long long value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) db_->fail(rc, "Binding a value failed");
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  const int rc = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) db_->fail(rc, "Binding a value failed");
  return *this;
}

Statement& Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) db_->fail(rc, "Binding a value failed");
  return *this;
}

// Whatever is neither a row nor the end throws, a lock wait that ran out included. Stepping again
// after false would run the statement from the start.
bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->fail(rc, "A database statement failed");
}

void Statement::run() {
  while (step()) {
  }
}

// SQLite keeps this count per connection, not per statement, so read it before another write runs
// on the same Database.
int Statement::changes() const { return sqlite3_changes(db_->handle()); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// The text is fetched before its length because fetching may convert the value, and the length
// must be that of the converted form. Embedded NULs survive.
std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::string Statement::blob(int column) const { return std::string(blob_view(column)); }

// A zero-length BLOB also yields a null pointer, so it looks the same as NULL here; is_null tells
// them apart.
std::string_view Statement::blob_view(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

long long Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Database::Database(const std::filesystem::path& path) : path_(path) {
  // The owner serialises access, so SQLite's own per-connection mutex is not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  std::string name = path.string();
  const char* vfs = nullptr;
#ifdef __linux__
  // The file and its journals are opened below a descriptor of the folder,
  // which must not be a link; the file itself must not be one either.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  dir_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd_ < 0) {
    throw Error("Cannot open the database " + path.string() + ": its folder cannot be opened (" +
                (errno == ENOTDIR || errno == ELOOP ? std::string("it is a link or not a folder")
                                                    : std::string(std::strerror(errno))) +
                ").");
  }
  vfs = descriptor_vfs();
  // With descriptor 7, "/data/app.db" becomes "/proc/self/fd/7/app.db". Journal names are built on
  // this one, so the descriptor stays open as long as the connection.
  if (vfs != nullptr) name = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + path.filename().string();
  flags |= SQLITE_OPEN_NOFOLLOW;
#endif
  const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, vfs);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a handle that holds the message, so it is read before
    // the close. The destructor does not run when a constructor throws, so both resources are
    // released here.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    close_folder();
    throw Error("Cannot open the database " + path.string() + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
}

// sqlite3_close refuses while statements are unfinalised, and closing may still reach the journal
// files through the folder, so the descriptor goes last.
Database::~Database() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
  close_folder();
}

void Database::close_folder() {
#ifdef __linux__
  if (dir_fd_ >= 0) ::close(dir_fd_);
#endif
  dir_fd_ = -1;
}

void Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  busy_timeout_ = timeout;
  sqlite3_busy_handler(db_, &Database::on_busy, this);
}

// SQLite passes 0 for the first refusal of a wait, which starts the clock. Returning 0 gives up
// and lets the statement fail; 1 tries the lock again.
int Database::on_busy(void* self, int attempts) {
  auto& db = *static_cast<Database*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) db.busy_since_ = now;
  if (now - db.busy_since_ >= db.busy_timeout_) return 0;
  pause_before_retry();
  return 1;
}

// A connection has a single log hook, so this one displaces SQLite's automatic checkpoint.
void Database::checkpoint_by_size(int pages) {
  checkpoint_pages_ = pages;
  checkpoint_at_ = pages;
  sqlite3_wal_hook(db_, &Database::on_commit, this);
}

// `pages` is the whole log's length after a commit. With a step of 1000, a commit at 1000 tries
// and sets the next mark to 2000; 1500 does nothing; 2100 tries and sets 3100; a restarted log at
// 3 returns the mark to 1000.
int Database::on_commit(void* self, sqlite3* db, const char* name, int pages) {
  auto& owner = *static_cast<Database*>(self);
  if (pages < owner.checkpoint_pages_) {
    owner.checkpoint_at_ = owner.checkpoint_pages_;  // the log was started afresh
  } else if (pages >= owner.checkpoint_at_) {
    owner.checkpoint_at_ = pages + owner.checkpoint_pages_;
    // As SQLite's own: a failure here leaves the log for a later try.
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  // Any other code would be reported as an error by a statement whose commit has already happened.
  return SQLITE_OK;
}

// Statements ahead of the failing one keep their effect unless a transaction encloses them.
void Database::exec(std::string_view sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw Error("A database statement failed: " + text + " (" + path_.string() + ")");
  }
}

// The key is the exact text, so two live handles for equal text share one statement and disturb
// each other. Varying values belong in binds, or the cache grows with each new text.
Statement Database::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc, "Preparing a database statement failed");
    it = cache_.emplace(sql, stmt).first;
  }
  return Statement(*this, it->second);
}

// sqlite3_errmsg describes the connection's latest call, so call this straight after the failure.
void Database::fail(int rc, std::string_view what) const {
  const char* message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  throw Error(std::string(what) + ": " + message + " (" + path_.string() + ")");
}

// A write transaction waits for the lock here rather than at its first write; a deferred one takes
// its snapshot at its first read.
Transaction::Transaction(Database& db, Mode mode) : db_(db) {
  db_.prepare(mode == Mode::kWrite ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED").run();
}

Transaction::~Transaction() {
  if (done_) return;
  // Destructors must not throw; a failed rollback leaves SQLite to roll back
  // when the connection closes.
  sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.prepare("COMMIT").run();
  // Set only after COMMIT succeeds, so a commit that throws still gets the destructor's ROLLBACK.
  done_ = true;
}

}  // namespace kelvane::sqlite
