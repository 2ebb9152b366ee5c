/*
 * Runs SQL over one SQLite connection and turns result codes into thrown Errors. Database::prepare
 * lends out a statement from a cache keyed by SQL text, the caller binds and steps it, and the
 * handle's destructor makes it ready for the next borrower. The Database keeps ownership and
 * finalizes the cache when it closes, so a Statement must not outlive it. Two live handles for the
 * same SQL would share one cursor and one set of bindings.
 */
#include "common/sqlite.h"

#include "common/errors.h"

namespace kelvane::sqlite {

// A moved-from handle holds null and must leave the statement to its new holder. The reset ends a
// half-read query so it holds no lock; it keeps bindings, hence the separate clear.
Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before step().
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

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // fail() never returns, so any code other than a row or done, a busy database included, leaves
  // by exception.
  db_->fail(rc, "A database statement failed");
}

void Statement::run() {
  while (step()) {
  }
}

// The counter belongs to the connection, so read it before another write runs on the same
// Database.
int Statement::changes() const { return sqlite3_changes(db_->handle()); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  // Fetch the text before its size: the call may convert the value, and the size must be that of
  // the converted form.
  const auto* data = sqlite3_column_text(stmt_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::string Statement::blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  // SQLite also returns null for a zero-length blob, so NULL and empty both give "".
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

long long Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

Database::Database(const std::filesystem::path& path) : path_(path) {
  // The owner serialises access, so SQLite's own per-connection mutex is not needed.
  const int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still leave a handle that owns the message; copy the text before closing.
    // The destructor does not run when a constructor throws.
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error("Cannot open the database " + path.string() + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Database::~Database() {
  // Finalize first: sqlite3_close refuses to close a connection that still has statements.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Database::exec(std::string_view sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw Error("A database statement failed: " + text + " (" + path_.string() + ")");
  }
}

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

void Database::fail(int rc, std::string_view what) const {
  const char* message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  throw Error(std::string(what) + ": " + message + " (" + path_.string() + ")");
}

Transaction::Transaction(Database& db, Mode mode) : db_(db) {
  // Taking the write lock here makes contention show up before any work is done.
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
  // Reached only when COMMIT succeeded; if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace kelvane::sqlite
