/*
 * Checks MemoryGraph against real SQLite files: how subjects become entities, how facts are
 * recalled, how relations and conversations are stored, and how the file is created or fails to
 * open. Fixture tests write through the graph on a fake clock, then read back through its own
 * calls or through a second SQLite connection, which sees just what was committed. The
 * MemoryGraphFile tests build their own graph, because they are about its path, permissions,
 * locking and closing.
 */
#include "memory/memory_graph.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "common/errors.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kelvane::memory {
namespace {

using kelvane::testing::FakeClock;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Each write happens one second after the previous one, so "newest first"
// is unambiguous.
class MemoryGraphTest : public ::testing::Test {
 protected:
  // Opens the database on first use. After graph_.reset() the next call opens the same file again,
  // which is how the reopening test gets a second graph.
  MemoryGraph& graph() {
    if (!graph_) graph_ = std::make_unique<MemoryGraph>(dir_.path() / "memory.db", MemoryGraphOptions{5000, &clock_});
    return *graph_;
  }
  void remember(const std::string& subject, const std::string& content) {
    // The clock moves before the write, so even the first fact is later than the clock's starting
    // time.
    clock_.advance(1.0);
    graph().remember(subject, content);
  }
  // Runs a query returning one integer on a separate connection.
  long long query_int(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_.path() / "memory.db").c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    // -1 means that there was no row or that the statement failed. Counts are not negative, so a
    // broken query cannot pass for a real result.
    long long value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
  }

  TempDir dir_;
  FakeClock clock_;
  // Declared last so that it is destroyed first, while the clock it points to and its folder still
  // exist.
  std::unique_ptr<MemoryGraph> graph_;
};

TEST(MemoryIds, EntityIdIsCaseInsensitiveOnTheName) {
  // The exact value is pinned because ids are stored in the database: a different way of deriving
  // them would no longer find existing entities.
  EXPECT_EQ(entity_id("general", "user"), "3825923c79fca55336b5");
  EXPECT_EQ(entity_id("general", "USER"), "3825923c79fca55336b5");
  EXPECT_NE(entity_id("project", "user"), entity_id("general", "user"));
}

TEST(MemoryIds, SubjectSplitsAtTheFirstColon) {
  // Later colons stay in the name, so "site:blog" remains whole. Without a colon the type is
  // "general".
  const Subject site = parse_subject("project:site:blog");
  EXPECT_EQ(site.type, "project");
  EXPECT_EQ(site.name, "site:blog");
  const Subject user = parse_subject("user");
  EXPECT_EQ(user.type, "general");
  EXPECT_EQ(user.name, "user");
}

TEST_F(MemoryGraphTest, SubjectsDifferingInCaseShareOneEntityAndKeepTheFirstName) {
  remember("User", "likes tea");
  remember("user", "prefers short answers");
  const auto records = graph().recall_records("", "user");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].content, "prefers short answers");
  EXPECT_EQ(records[1].content, "likes tea");
  // The second write used "user", but the entity keeps the spelling it was created with.
  EXPECT_EQ(records[0].name, "User");
  EXPECT_EQ(graph().stats().entities, 1);
  // The heading repeats the subject as the caller typed it, not the stored name "User".
  EXPECT_EQ(graph().recall("", "user"), "[Memory about user]\n\u2022 prefers short answers\n\u2022 likes tea");
}

TEST_F(MemoryGraphTest, RecallFallsBackToASubstringOfTheEntityName) {
  remember("superuser", "owns the server");
  // No entity is called exactly "user", so the name search takes over and finds it inside
  // "superuser".
  const auto records = graph().recall_records("", "user");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "superuser");
  // A "%" or "_" in the subject is a literal character, not a wildcard.
  EXPECT_EQ(graph().recall("", "us_r"), "");
  EXPECT_EQ(graph().recall("", "%"), "");
}

TEST_F(MemoryGraphTest, RecallWithoutEntitySearchesFactsForTheFirstLongWord) {
  remember("project:site", "the Project uses WordPress");
  remember("project:site", "my new laptop");
  remember("project:other", "another PROJECT note");
  // "project" is the first word of more than three characters. It matches in any case, so both
  // "Project" and "PROJECT" are found. The laptop fact contains "my new", and would appear if the
  // short words were searched too.
  const auto records = graph().recall_records("my new project", "nobody");
  ASSERT_EQ(records.size(), 2u) << "only 'project' is searched; 'my' and 'new' are too short";
  EXPECT_EQ(records[0].content, "another PROJECT note");
  EXPECT_EQ(records[0].name, "other");
  EXPECT_EQ(records[1].content, "the Project uses WordPress");
  // "car" has exactly three characters, which is still too short.
  EXPECT_EQ(graph().recall("my new car", "nobody"), "") << "no word longer than three characters";
  EXPECT_EQ(graph().recall("", "nobody"), "");
  EXPECT_EQ(graph().recall_records("project", "nobody", 1).size(), 1u);
}

TEST_F(MemoryGraphTest, RecallAllGroupsByEntityNewestFirst) {
  EXPECT_EQ(graph().recall_all(), "");
  remember("user", "likes tea");
  remember("project:site", "uses WordPress");
  // This newest fact puts the user group ahead of the site. The older tea fact moves up with it,
  // so groups are not split by time.
  remember("user", "prefers short answers");
  EXPECT_EQ(graph().recall_all(),
            "[KELVANE Memory Context]\n"
            "\n"
            "general:user:\n"
            "  \u2022 prefers short answers\n"
            "  \u2022 likes tea\n"
            "\n"
            "project:site:\n"
            "  \u2022 uses WordPress");
}

TEST_F(MemoryGraphTest, RecallAllShowsAtMostFiveFactsPerEntity) {
  for (int i = 1; i <= 8; ++i) remember("user", "fact " + std::to_string(i));
  EXPECT_EQ(graph().recall_all(),
            "[KELVANE Memory Context]\n\ngeneral:user:\n  \u2022 fact 8\n  \u2022 fact 7\n  \u2022 fact 6\n"
            "  \u2022 fact 5\n  \u2022 fact 4");
  // An argument of 2 keeps just the newest two.
  EXPECT_EQ(graph().recall_all(2), "[KELVANE Memory Context]\n\ngeneral:user:\n  \u2022 fact 8\n  \u2022 fact 7");
}

TEST_F(MemoryGraphTest, UpsertEntityMergesData) {
  const std::string id = graph().upsert_entity("project", "Site", Json{{"a", 1}});
  graph().upsert_entity("project", "site", Json{{"b", 2}});
  graph().upsert_entity("project", "SITE", Json{{"a", 3}});
  // The four calls share one entity. The data goes from a=1 to a=1, b=2, then a=3, b=2, and this
  // call without data leaves it as it is.
  graph().upsert_entity("project", "site");
  sqlite3* db = nullptr;
  sqlite3_open((dir_.path() / "memory.db").c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, data FROM entities WHERE id = ?", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // Column text belongs to the statement and is gone once it is finalized, so both columns are
  // compared first.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "Site");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), R"({"a":3,"b":2})");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // Merging works key by key, so an array is refused rather than stored.
  EXPECT_THROW(graph().upsert_entity("project", "site", Json::array({1})), InvalidArgument);
}

TEST_F(MemoryGraphTest, AddRelationKeepsOneRowPerTripleWithTheLatestWeight) {
  graph().add_relation("alice", "person", "works_on", "site", "project", 0.5);
  // "Alice" is the same entity as "alice", so this is the same triple: the weight is replaced and
  // no second row appears.
  graph().add_relation("Alice", "person", "works_on", "site", "project", 0.9);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM relations"), 1);
  // 0.9 times 10 gives 9; the first weight would give 5.
  EXPECT_EQ(query_int("SELECT CAST(weight * 10 AS INTEGER) FROM relations"), 9);
  // The relation created both of its ends, as no entity was added beforehand.
  EXPECT_EQ(graph().stats().entities, 2);
}

TEST_F(MemoryGraphTest, ConversationsCountAndListTheirMessages) {
  const std::string id = graph().new_conversation();
  // The id depends on the clock's starting time, so changing that default changes this value.
  EXPECT_EQ(id, "2252740fb0f203c8") << "SHA-256 of the decimal time text";
  for (int i = 1; i <= 5; ++i) {
    clock_.advance(1.0);
    graph().log_message(id, i % 2 ? "user" : "assistant", "message " + std::to_string(i), "m", "p", 12.5, 42);
    EXPECT_EQ(query_int("SELECT msg_count FROM conversations"), i);
  }
  // Five steps of one second from the start, 1,700,000,000; the column follows the latest message.
  EXPECT_EQ(query_int("SELECT CAST(last_msg_at AS INTEGER) FROM conversations"), 1'700'000'005);
  // The limit counts from the start of the conversation: it gives the oldest two messages, not the
  // latest two.
  const auto first_two = graph().get_conversation_history(id, 2);
  ASSERT_EQ(first_two.size(), 2u);
  EXPECT_EQ(first_two[0].role, "user");
  EXPECT_EQ(first_two[0].content, "message 1");
  EXPECT_EQ(first_two[1].content, "message 2");
  // The message is kept although its conversation does not exist, and none is created for it. That
  // gives six messages but still one conversation.
  graph().log_message("unknown", "user", "stray");
  const MemoryStats stats = graph().stats();
  EXPECT_EQ(stats.conversations, 1);
  EXPECT_EQ(stats.messages, 6);
  EXPECT_EQ(json::dump_compact(stats.to_json()), R"({"entities":0,"observations":0,"conversations":1,"messages":6})");
}

TEST_F(MemoryGraphTest, ConversationsOpenedAtTheSameInstantGetDistinctIds) {
  // The clock does not move between the two calls, so an id made from the time alone would repeat.
  const std::string first = graph().new_conversation("a");
  const std::string second = graph().new_conversation("b");
  EXPECT_NE(first, second);
  EXPECT_EQ(second.size(), 16u);
  EXPECT_EQ(graph().stats().conversations, 2);
}

TEST_F(MemoryGraphTest, DataSurvivesReopening) {
  remember("user", "likes tea");
  // Destroys the graph, so the recall below has to come from the file.
  graph_.reset();
  EXPECT_EQ(graph().recall("", "user"), "[Memory about user]\n\u2022 likes tea");
}

TEST(MemoryGraphFile, DefaultFileLivesUnderHomeAndIsPrivate) {
  TempDir home;
  // HOME must be set before the graph is built, since the default path is worked out from it.
  ScopedEnv env("HOME", home.path().string());
  MemoryGraph graph;
  const auto path = home.path() / ".kelvane" / "memory.db";
  EXPECT_EQ(graph.path(), path);
  struct stat file_info {};
  struct stat folder_info {};
  ASSERT_EQ(::stat(path.c_str(), &file_info), 0);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &folder_info), 0);
  EXPECT_EQ(file_info.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
}

TEST(MemoryGraphFile, NestedMissingFoldersAreCreated) {
  TempDir dir;
  MemoryGraph graph(dir.path() / "a" / "b" / "memory.db");
  graph.remember("user", "x");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "memory.db"));
}

TEST(MemoryGraphFile, CorruptDatabaseGivesAnErrorNamingTheFile) {
  TempDir dir;
  // A full 4096 bytes without the SQLite header. An empty file would not do, because SQLite
  // accepts one as a new database.
  const auto path = dir.write("memory.db", std::string(4096, 'x'));
  try {
    MemoryGraph graph(path);
    // FAIL records the failure and returns; it does not throw, so the handler below sees just the
    // graph's own error.
    FAIL() << "a corrupt file opened";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
}

TEST(MemoryGraphFile, LockedDatabaseGivesAnErrorNamingTheFile) {
  TempDir dir;
  const auto path = dir.path() / "memory.db";
  MemoryGraph graph(path, MemoryGraphOptions{50});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // An exclusive lock on a second connection keeps the graph from writing until the rollback.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    graph.remember("user", "x");
    FAIL() << "wrote through an exclusive lock";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same graph object works again once the lock is gone. The count of one shows that the
  // refused write left no row behind.
  graph.remember("user", "x");
  EXPECT_EQ(graph.stats().observations, 1);
}

TEST(MemoryGraphFile, ClosedGraphRefusesWork) {
  TempDir dir;
  MemoryGraph graph(dir.path() / "memory.db");
  graph.close();
  // After close() the object still exists, and a call on it must throw rather than use the closed
  // database.
  EXPECT_THROW(graph.stats(), Error);
}

}  // namespace
}  // namespace kelvane::memory
