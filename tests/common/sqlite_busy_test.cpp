// Writers that share one database file wait for each other's write lock
// within their busy time-out instead of failing, and give up with "database
// is locked" once it has passed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/sqlite.h"
#include "support/test_env.h"

#ifdef __linux__
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kelvane::sqlite {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::TempDir;

fs::path counter_database(const TempDir& dir) {
  const fs::path path = dir.path() / "shared.sqlite3";
  Database db(path);
  db.exec("PRAGMA journal_mode=WAL; CREATE TABLE counter (value INTEGER NOT NULL); INSERT INTO counter VALUES (0);");
  return path;
}

// One read-modify-write: a transaction that reads before it writes is what
// fails at once when it does not take the write lock first.
void increment(Database& db) {
  Transaction tx(db);
  auto read = db.prepare("SELECT value FROM counter");
  read.step();
  const long long value = read.integer(0);
  db.prepare("UPDATE counter SET value = ?").bind(1, value + 1).run();
  tx.commit();
}

#ifdef __linux__
// Eight processes, each with its own connection, increment one counter 250
// times: every transaction commits (no process sees "database is locked")
// and no increment is lost.
TEST(SqliteBusy, WritersInSeveralProcessesWaitForEachOtherWithoutErrors) {
  TempDir dir;
  const fs::path path = counter_database(dir);
  constexpr int kProcesses = 8;
  constexpr int kIncrements = 250;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 0;
      try {
        Database db(path);
        db.set_busy_timeout(std::chrono::seconds(20));
        for (int n = 0; n < kIncrements; ++n) increment(db);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer %d: %s\n", i, e.what());
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed (its error is above)";
  }
  Database db(path);
  auto total = db.prepare("SELECT value FROM counter");
  ASSERT_TRUE(total.step());
  EXPECT_EQ(total.integer(0), kProcesses * kIncrements);
}
#endif

TEST(SqliteBusy, AWriterGivesUpOnceItsTimeOutHasPassed) {
  TempDir dir;
  const fs::path path = counter_database(dir);
  Database holder(path);
  Transaction held(holder);
  Database waiter(path);
  waiter.set_busy_timeout(std::chrono::milliseconds(150));
  const auto begin = std::chrono::steady_clock::now();
  try {
    increment(waiter);
    ADD_FAILURE() << "the write went through while another connection held the lock";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_LT(waited, std::chrono::seconds(10));
  held.commit();
  increment(waiter);  // free again: the next write goes through
}

}  // namespace
}  // namespace kelvane::sqlite
