// A thin SQLite layer: one connection, cached prepared statements with typed
// binds and reads, and transactions that roll back unless committed.
//
// SQLite failures become kelvane::Error with the library's message and the
// database path. Not thread-safe: the owner serialises access to one
// Database (and its statements) with its own lock.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvane::sqlite {

class Database;

// A prepared statement borrowed from the Database's cache; reset and its
// bindings cleared when the handle goes away.
class Statement {
 public:
  Statement(Database& db, sqlite3_stmt* stmt) : db_(&db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Binds by 1-based position; returns *this for chaining.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, double value);
  Statement& bind(int index, long long value);
  Statement& bind(int index, int value) { return bind(index, static_cast<long long>(value)); }
  Statement& bind_blob(int index, std::string_view bytes);
  Statement& bind_null(int index);

  // Advances; true while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();
  // Rows changed by the last run.
  int changes() const;

  // Columns of the current row, 0-based.
  bool is_null(int column) const;
  std::string text(int column) const;  // "" for NULL
  std::optional<std::string> optional_text(int column) const;
  std::string blob(int column) const;  // bytes of a BLOB (or TEXT) column
  // The same without a copy: valid until the next step, reset or
  // finalisation of the statement.
  std::string_view blob_view(int column) const;
  double real(int column) const;
  long long integer(int column) const;

 private:
  Database* db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens (creating when missing) the file read-write. On Linux the file and
  // its journals are opened through /proc/self/fd/N/ of a descriptor of its
  // folder, taken once here: the folder must not be a link, nor the file,
  // and swapping the folder later changes nothing for this connection.
  // Throws Error.
  explicit Database(const std::filesystem::path& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Makes a statement that finds the file locked by another connection wait
  // for it, retrying every 100-200 microseconds until `timeout` has passed
  // since the first refusal; then it fails with "database is locked".
  // (SQLite's own busy time-out sleeps 1 ms, then longer, up to 100 ms a
  // time: a writer that waits behind a transaction of a few hundred
  // microseconds then sleeps far past the moment the lock is free.)
  void set_busy_timeout(std::chrono::milliseconds timeout);

  // Write-ahead log files: a passive checkpoint once a commit leaves the
  // log at `pages` or more, and then again only after it has grown by as
  // many pages more (or been started afresh). SQLite's own automatic
  // checkpoint tries again after every commit while the log stays long, and
  // while other processes read it cannot finish: each try costs its syncs.
  void checkpoint_by_size(int pages);

  // Runs one or more statements without results.
  void exec(std::string_view sql);
  // A prepared statement, cached by its text.
  Statement prepare(const std::string& sql);

  const std::filesystem::path& path() const { return path_; }
  sqlite3* handle() const { return db_; }

  // Throws Error "{what}: {sqlite message} ({path})" for result code `rc`.
  [[noreturn]] void fail(int rc, std::string_view what) const;

 private:
  static int on_busy(void* self, int attempts);
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void close_folder();

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  int dir_fd_ = -1;  // the folder the file is opened below
  std::chrono::steady_clock::duration busy_timeout_{};
  std::chrono::steady_clock::time_point busy_since_{};  // the first refusal of the statement waiting now
  int checkpoint_pages_ = 0;                            // 0: SQLite's own automatic checkpoint
  int checkpoint_at_ = 0;                               // log size of the next try
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A transaction: BEGIN IMMEDIATE (write: the write lock is taken at once) or
// BEGIN DEFERRED (read: one consistent snapshot) at construction, ROLLBACK
// at destruction unless commit() ran.
class Transaction {
 public:
  enum class Mode { kWrite, kRead };
  explicit Transaction(Database& db, Mode mode = Mode::kWrite);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace kelvane::sqlite
