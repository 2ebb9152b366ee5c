// The database is opened below a descriptor of its folder: links are
// refused, and a folder swapped after the open does not redirect writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.h"
#include "common/sqlite.h"
#include "support/test_env.h"

namespace kelvane::sqlite {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::TempDir;

long long count_rows(const fs::path& path) {
  Database db(path);
  Statement statement = db.prepare("SELECT count(*) FROM t");
  return statement.step() ? statement.integer(0) : -1;
}

#ifdef __linux__
TEST(SqliteFolder, LinksAreRefusedAndASwappedFolderDoesNotRedirectWrites) {
  TempDir dir;
  fs::create_directories(dir.path() / "state");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  EXPECT_THROW(Database(dir.path() / "linked" / "db.sqlite3"), Error);
  fs::create_symlink(dir.path() / "elsewhere" / "target.sqlite3", dir.path() / "state" / "link.sqlite3");
  EXPECT_THROW(Database(dir.path() / "state" / "link.sqlite3"), Error);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "target.sqlite3"));

  {
    Database db(dir.path() / "state" / "db.sqlite3");
    db.exec("PRAGMA journal_mode=PERSIST; CREATE TABLE t (x INTEGER);");
    // Someone moves the folder away and plants a link in its place; the
    // journal each write makes is named after the folder, not the path.
    fs::rename(dir.path() / "state", dir.path() / "moved");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "state");
    db.exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
    EXPECT_EQ(db.path(), dir.path() / "state" / "db.sqlite3");
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  EXPECT_EQ(count_rows(dir.path() / "moved" / "db.sqlite3"), 2);
}
#endif

}  // namespace
}  // namespace kelvane::sqlite
