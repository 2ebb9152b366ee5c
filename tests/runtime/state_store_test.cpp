/*
 * Exercises a SQLite-backed store of missions, runs, approvals with encrypted payloads, critique
 * notes, task leases and workers. Most tests share a fixture with a temporary folder and a fake
 * clock, so leases expire and timestamps change only when a test advances the time. Opening the
 * store creates or checks the folder, the key file and the tables; tests open the same paths again
 * to stand for a restart or another process. Results are checked through the store's own records
 * and, where those don't show enough, through a separate connection to the file. The concurrency
 * tests at the end use real threads and real locks.
 */
#include "runtime/state_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/process_owner.h"
#include "common/text.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kelvane::runtime {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::FakeClock;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;

// Returns only the permission bits: a regular file's 0100600 masked with 0777 gives 0600. If
// `stat` fails, the test is marked as failed and the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Reads the schema through a connection of its own, so it sees what was really written to the
// file.
std::set<std::string> table_names(const fs::path& db_path) {
  sqlite::Database db(db_path);
  std::set<std::string> names;
  auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  while (stmt.step()) names.insert(stmt.text(0));
  return names;
}

class StateStoreTest : public ::testing::Test {
 protected:
  // None of the folders below the temporary one exists at first, so opening the store has to
  // create them all.
  fs::path db_path() const { return dir_.path() / "ws" / ".kelvane_artifacts" / "state" / "kelvane-state.sqlite3"; }
  // Differs from the default name, which is derived from the database file, so these tests also
  // cover an explicit key path.
  fs::path key_path() const { return db_path().parent_path() / "approval.key"; }
  // Each call makes a new store on the same files. The store keeps a pointer to the fixture's
  // clock, so it must not outlive the test.
  PersistentStateStore open() {
    return PersistentStateStore(db_path(), StateStoreOptions{key_path(), "sqlite", &clock_});
  }

  TempDir dir_;
  // Shared by every store that `open` returns, so one `advance` moves time for all of them.
  FakeClock clock_;
};

TEST_F(StateStoreTest, FreshFolderGetsTablesKeyAndPrivateModes) {
  {
    auto store = open();
    EXPECT_EQ(store.path(), db_path());
  }
  // The sets are compared for equality, so a table added to the schema has to be added here too.
  EXPECT_EQ(table_names(db_path()),
            (std::set<std::string>{"mission_audits", "critique_memory", "approvals", "task_leases", "lease_owners",
                                   "workers", "mission_controls", "mission_runs", "mission_starters", "users",
                                   "user_sessions", "user_provider_secrets"}));
  const std::string key = read_file(key_path());
  // A Fernet key is 32 bytes in padded base64: 32 bytes make 11 groups of three, the last one
  // padded, and 11 × 4 = 44 characters.
  EXPECT_EQ(key.size(), 44u);
  // A trailing newline would matter, because a key file that has one is refused on the next open.
  EXPECT_EQ(key.find('\n'), std::string::npos);
  EXPECT_NO_THROW(crypto::Fernet{key});
  EXPECT_EQ(mode_of(db_path()), 0600u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(db_path().parent_path()), 0700u);
  // The outer folder is created by the store as well, so it must be as private as the inner one.
  EXPECT_EQ(mode_of(dir_.path() / "ws"), 0700u);
  // Every connection journals in WAL mode.
  sqlite::Database db(db_path());
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
}

TEST_F(StateStoreTest, KeyAndDatabaseOpenToOthersAreMadePrivateOnOpen) {
  // The temporary store is destroyed at the end of this statement; only its files remain for the
  // mode changes below.
  open();
  // As a clone or a careless copy leaves them.
  ::chmod(db_path().parent_path().c_str(), 0777);
  ::chmod(key_path().c_str(), 0644);
  ::chmod(db_path().c_str(), 0664);
  // This open has to tighten what it finds: 0777 becomes 0700 for the folder, and 0644 and 0664
  // become 0600 for the two files.
  auto store = open();
  EXPECT_EQ(mode_of(db_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(db_path()), 0600u);
  EXPECT_TRUE(store.list_missions().empty());
}

TEST_F(StateStoreTest, ReopeningReusesTheKeyAndReadsOldPayloads) {
  // The non-ASCII note checks that text survives the trip through JSON and encryption unchanged.
  const Json payload{{"command", "curl -X POST https://example.test"}, {"note", "ملاحظة"}};
  std::string approval_id;
  {
    auto store = open();
    approval_id =
        store.create_pending_approval("mission-1", "step_1", "network_post", "req", payload, "post", "human_approval");
  }
  const std::string key = read_file(key_path());
  auto store = open();
  // Read again after the second open, so a key that had been regenerated would show up here.
  EXPECT_EQ(read_file(key_path()), key);
  // Passing `true` asks for the decrypted payload; without it the record has no "payload" member
  // and `at` would throw.
  EXPECT_EQ(store.get_approval(approval_id, true)->at("payload"), payload);
}

TEST_F(StateStoreTest, KeyPathDefaultsToTheDatabaseWithKeyExtension) {
  // With no key path given, the extension of the database file is replaced: state.sqlite3 gives
  // state.key in the same folder.
  PersistentStateStore store(dir_.path() / "db" / "state.sqlite3", std::nullopt);
  EXPECT_EQ(store.key_path(), dir_.path() / "db" / "state.key");
  EXPECT_EQ(read_file(dir_.path() / "db" / "state.key").size(), 44u);
}

TEST_F(StateStoreTest, UnsupportedBackendIsRefused) {
  try {
    // The refusal comes from the constructor, so no store object ever exists for an unknown
    // backend.
    PersistentStateStore store(db_path(), std::nullopt, "postgres");
    FAIL() << "accepted another backend";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Unsupported state backend: postgres");
  }
}

TEST_F(StateStoreTest, BadKeyFilesNameTheFileAndAreNeverReplaced) {
  // Each case breaks one rule: no content, 43 characters instead of 44, a valid key made 45 long
  // by a newline, and the right length with a character outside the base64 alphabet.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"wrong length", std::string(43, 'a')},
      {"with newline", crypto::Fernet::generate_key() + "\n"},
      {"not base64", std::string(44, '!')},
  };
  for (const auto& [name, content] : cases) {
    fs::create_directories(key_path().parent_path());
    { std::ofstream(key_path(), std::ios::binary) << content; }
    try {
      auto store = open();
      // Unlike `FAIL`, `ADD_FAILURE` doesn't leave the test, so the remaining cases still run.
      ADD_FAILURE() << name << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(key_path().string()), std::string::npos) << name << ": " << e.what();
    }
    // The file must be left as it was: a new key in its place would make payloads encrypted under
    // the old one unreadable.
    EXPECT_EQ(read_file(key_path()), content) << name;
  }
}

TEST_F(StateStoreTest, ANonDatabaseFileAndAnOlderLayoutAreClearErrors) {
  // The file is long enough to hold a database header but doesn't begin with SQLite's signature.
  fs::create_directories(db_path().parent_path());
  { std::ofstream(db_path()) << std::string(4096, 'x'); }
  try {
    auto store = open();
    FAIL() << "opened a text file";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("is not a SQLite database"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(db_path().string()), std::string::npos) << e.what();
  }
  // The text file has to go first, so that the next connection starts a real database at the same
  // path.
  fs::remove(db_path());
  {
    sqlite::Database db(db_path());
    // Has only two of the columns. Such a table is refused, whereas the approvals table in the
    // next test is extended.
    db.exec("CREATE TABLE task_leases (idempotency_key TEXT PRIMARY KEY, status TEXT)");
  }
  try {
    auto store = open();
    FAIL() << "opened an older layout";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("older layout of table `task_leases`"), std::string::npos) << e.what();
  }
}

// Databases made before approvals kept an action fingerprint still open: the
// column is added, empty, and the old records read as before.
TEST_F(StateStoreTest, AnApprovalsTableWithoutTheFingerprintColumnIsExtended) {
  fs::create_directories(db_path().parent_path());
  {
    sqlite::Database db(db_path());
    // The full set of fifteen columns except `action_fingerprint`, which opening the store has to
    // add.
    db.exec(
        "CREATE TABLE approvals (approval_id TEXT PRIMARY KEY, mission_id TEXT NOT NULL, "
        "step_id TEXT NOT NULL, approval_class TEXT NOT NULL, status TEXT NOT NULL, request_excerpt TEXT NOT NULL, "
        "summary TEXT NOT NULL, encrypted_payload BLOB NOT NULL, policy_mode TEXT NOT NULL, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, expires_at TEXT, approved_at TEXT, rejected_at TEXT, "
        "decision_notes TEXT DEFAULT '')");
    // A single zero byte is no valid token, so this row can be read only without asking for its
    // payload.
    db.exec(
        "INSERT INTO approvals VALUES ('approval-000000000001', 'mission-1', 'step_1', 'network_post', 'pending', "
        "'r', 's', x'00', 'human_approval', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', NULL, NULL, "
        "NULL, '')");
  }
  auto store = open();
  const auto old_record = store.get_approval("approval-000000000001");
  ASSERT_TRUE(old_record.has_value());
  EXPECT_EQ((*old_record)["status"], "pending");
  const Json rows = store.approvals_for_step("mission-1", "step_1");
  ASSERT_EQ(rows.size(), 1u);
  // The added column is null for old rows, so a caller can tell a record without a fingerprint
  // from one that has it.
  EXPECT_TRUE(rows[0]["action_fingerprint"].is_null());
  // The argument before the fingerprint is the expiry time; `nullopt` means that none is set.
  const std::string id = store.create_pending_approval("mission-1", "step_1", "network_post", "r", Json::object(), "s",
                                                       "human_approval", std::nullopt, "abc123");
  const Json both = store.approvals_for_step("mission-1", "step_1");
  ASSERT_EQ(both.size(), 2u);
  // The order follows the creation date, not the order of insertion: the old row is dated
  // 2026-01-01, later than the fake clock's time on the new row.
  EXPECT_EQ(both[0]["approval_id"], "approval-000000000001") << "newest first: the old record is dated later";
  EXPECT_EQ(both[1]["approval_id"], id);
  EXPECT_EQ(both[1]["action_fingerprint"], "abc123");
  // The result tells whether a row changed. The first call moves it from pending to superseded;
  // the second finds nothing pending. The other approval of the same step is left alone.
  EXPECT_TRUE(store.supersede_approval("approval-000000000001"));
  EXPECT_FALSE(store.supersede_approval("approval-000000000001")) << "only a pending record is superseded";
  EXPECT_EQ((*store.get_approval("approval-000000000001"))["status"], "superseded");
  EXPECT_EQ((*store.get_approval(id))["status"], "pending");
}

TEST_F(StateStoreTest, MissionsUpsertKeepsCreatedAtAndStoresLargeValuesWhole) {
  auto store = open();
  EXPECT_FALSE(store.get_mission("mission-x"));
  const Json plan{{"objective", "Build ✓"}, {"steps", Json::array()}};
  store.upsert_mission("mission-x", "/a/log.json", "first", plan, "running", Json::array(), Json::object(),
                       {"Mission started"}, std::nullopt);
  const auto first = store.get_mission("mission-x");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["resumed_from_step"], nullptr);
  EXPECT_EQ((*first)["plan"], plan);

  // Without this step both writes would carry the same time, and the check that `updated_at`
  // changed would fail.
  clock_.advance(5);
  // Long enough for a length limit or a cut-off excerpt to show up when the value is compared in
  // full.
  const std::string big_request(300000, 'r');
  const Json results = Json::array({Json{{"step_id", "step_1"}, {"output", std::string(100000, 'o')}}});
  store.upsert_mission("mission-x", "/a/log.json", big_request, plan, "finished", results, Json{{"k", 1}}, {"a", "b"},
                       "step_1");
  const auto second = store.get_mission("mission-x");
  EXPECT_EQ((*second)["request"], big_request);
  EXPECT_EQ((*second)["step_results"], results);
  EXPECT_EQ((*second)["mission_trace"], Json::array({"a", "b"}));
  EXPECT_EQ((*second)["resumed_from_step"], "step_1");
  // The second write replaces the request, status, results and trace, but the creation time must
  // come from the first.
  EXPECT_EQ((*second)["created_at"], (*first)["created_at"]);
  EXPECT_NE((*second)["updated_at"], (*first)["updated_at"]);
}

TEST_F(StateStoreTest, MissionCancelFlagIsSetSeenByOtherConnectionsAndClearedByTheNextRun) {
  using Outcome = PersistentStateStore::CancelOutcome;
  auto runner = open();
  auto other = open();  // another connection on the same file, as another process has
  const Json me = process::current_owner();
  // No record and no run exist under this id, which is reported differently from a mission that
  // isn't running.
  EXPECT_EQ(other.request_mission_cancel("mission-x"), Outcome::kUnknown);
  runner.upsert_mission("mission-x", "/a/log.json", "r", Json::object(), "finished", Json::array(), Json::object(), {},
                        std::nullopt);
  EXPECT_EQ(other.request_mission_cancel("mission-x"), Outcome::kNotRunning) << "known, but no run of it began";

  // The owner identifies this test's own process. A cancel is accepted only while the owner of the
  // run is alive, so a live one is needed here.
  runner.begin_mission_run("mission-x", me);
  EXPECT_FALSE(other.mission_cancel_requested("mission-x"));
  EXPECT_EQ(other.request_mission_cancel("mission-x"), Outcome::kRequested);
  EXPECT_EQ(other.request_mission_cancel("mission-x"), Outcome::kRequested) << "asking twice is no error";
  // The request was made through the other store, so the runner must read it from the database and
  // not from memory.
  EXPECT_TRUE(runner.mission_cancel_requested("mission-x"));

  runner.begin_mission_run("mission-x", me);  // a resume starts without the old request
  EXPECT_FALSE(runner.mission_cancel_requested("mission-x"));
  // The return value tells whether a cancel was requested during the run; here the second begin
  // had cleared it.
  EXPECT_FALSE(runner.end_mission_run("mission-x"));
  EXPECT_EQ(other.request_mission_cancel("mission-x"), Outcome::kNotRunning) << "too late once the run ended";
  // A refused request must not leave the flag set either, or it would suggest a cancel that never
  // took effect.
  EXPECT_FALSE(runner.mission_cancel_requested("mission-x"));

  runner.begin_mission_run("mission-x", me);
  other.request_mission_cancel("mission-x");
  EXPECT_TRUE(runner.end_mission_run("mission-x")) << "the run learns it must end cancelled";

  // The pid lies above the highest that Linux hands out, so no such process exists. The mission
  // was never upserted, yet the answer is `kNotRunning`, not `kUnknown`: the run record alone
  // makes it known.
  runner.begin_mission_run("mission-y", Json{{"pid", 999999999}, {"started", "x"}});
  EXPECT_EQ(other.request_mission_cancel("mission-y"), Outcome::kNotRunning) << "its process is gone";
}

TEST_F(StateStoreTest, RunCancelsWaitForTheirMissionAndAreRefusedOnceItEnded) {
  using Outcome = PersistentStateStore::CancelOutcome;
  auto store = open();
  const Json me = process::current_owner();
  const Json alice{{"user_id", "u-1"}, {"email", "a@example.com"}};
  store.register_run("run-early", alice);
  EXPECT_THROW(store.register_run("run-early", alice), AlreadyExists);
  auto run = store.get_run("run-early");
  ASSERT_TRUE(run);
  // Until a mission begins with this run's id, the run stands alone and has no mission to pass a
  // cancel to.
  EXPECT_EQ((*run)["mission_id"], nullptr);
  EXPECT_EQ((*run)["requested_by"], alice);
  EXPECT_EQ((*run)["status"], "running");
  EXPECT_EQ((*run)["cancel_requested"], false);

  // Cancelled before its mission began: the request waits on the run.
  EXPECT_EQ(store.request_run_cancel("run-early"), Outcome::kRequested);
  // Beginning the mission links it to the run and takes over the waiting request, so the mission
  // is cancelled from its very start.
  store.begin_mission_run("mission-a", me, "run-early");
  EXPECT_TRUE(store.mission_cancel_requested("mission-a"));
  EXPECT_EQ((*store.get_run("run-early"))["mission_id"], "mission-a");

  // Cancelled while its mission runs.
  store.register_run("run-during", alice);
  store.begin_mission_run("mission-b", me, "run-during");
  EXPECT_FALSE(store.mission_cancel_requested("mission-b"));
  // Now that the link exists, a cancel addressed to the run reaches the mission's own flag.
  EXPECT_EQ(store.request_run_cancel("run-during"), Outcome::kRequested);
  EXPECT_TRUE(store.mission_cancel_requested("mission-b"));

  // After the mission ended, or the run finished without one: refused, nothing changes.
  store.register_run("run-late", alice);
  store.begin_mission_run("mission-c", me, "run-late");
  EXPECT_FALSE(store.end_mission_run("mission-c"));
  EXPECT_EQ(store.request_run_cancel("run-late"), Outcome::kNotRunning);
  EXPECT_FALSE(store.mission_cancel_requested("mission-c"));
  // The run's record must agree with the refusal and show no cancel.
  EXPECT_EQ((*store.get_run("run-late"))["cancel_requested"], false);
  store.register_run("run-no-mission", alice);
  // Finishing the run closes it to cancels even though no mission was ever linked to it.
  store.finish_run("run-no-mission");
  EXPECT_EQ(store.request_run_cancel("run-no-mission"), Outcome::kNotRunning);
  EXPECT_EQ(store.request_run_cancel("run-unknown"), Outcome::kUnknown);
  EXPECT_FALSE(store.get_run("run-unknown"));
}

TEST_F(StateStoreTest, CritiqueMemoryReplacesAndDeduplicates) {
  auto store = open();
  store.save_critique_notes("m", "step_1", "file-editor", {"old"});
  // Same mission, step and agent as the line above, so these notes replace "old". Of the repeats
  // only the first stays, in its place: a, b, a, c, b becomes a, b, c.
  store.save_critique_notes("m", "step_1", "file-editor", {"a", "b", "a", "c", "b"});
  store.save_critique_notes("m", "step_2", "shell-executor", {"x"});
  store.save_critique_notes("other", "step_1", "file-editor", {"y"});
  // Keys join step and agent with "::". The notes of the mission called "other" must not appear,
  // although they share a step and an agent with one of these.
  EXPECT_EQ(store.load_critique_memory("m"),
            (Json{{"step_1::file-editor", {"a", "b", "c"}}, {"step_2::shell-executor", {"x"}}}));
  EXPECT_EQ(store.load_critique_memory("none"), Json::object());
}

TEST_F(StateStoreTest, ApprovalsListNewestFirstAndDecisionsOverride) {
  auto store = open();
  const Json payload{{"big", std::string(200000, 'p')}};
  const std::string a =
      store.create_pending_approval("m", "s1", "network_post", "r1", payload, "one", "human_approval");
  // Puts a second between the two approvals, so that newest first is a definite order.
  clock_.advance(1);
  const std::string b = store.create_pending_approval("m", "s2", "network_egress", "r2", {}, "two", "human_approval",
                                                      "2030-01-01T00:00:00+00:00");
  const Json listed = store.list_approvals();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["approval_id"], b);
  EXPECT_EQ(listed[0]["expires_at"], "2030-01-01T00:00:00+00:00");
  // The list leaves out the payload and the decision notes; the payload has to be asked for one
  // approval at a time.
  EXPECT_FALSE(listed[0].contains("payload"));
  EXPECT_FALSE(listed[0].contains("decision_notes"));
  EXPECT_EQ(store.get_approval(a, true)->at("payload"), payload);
  EXPECT_FALSE(store.get_approval(a)->contains("payload"));

  const auto approved = store.decide_approval(a, true, "ok");
  ASSERT_TRUE(approved);
  EXPECT_EQ((*approved)["status"], "approved");
  EXPECT_TRUE((*approved)["approved_at"].is_string());
  EXPECT_EQ((*approved)["rejected_at"], nullptr);
  // A later decision overrides the earlier one completely: the approval time is cleared, and since
  // no notes are given, the earlier "ok" is cleared too.
  const auto rejected = store.decide_approval(a, false);
  EXPECT_EQ((*rejected)["status"], "rejected");
  EXPECT_EQ((*rejected)["approved_at"], nullptr);
  EXPECT_TRUE((*rejected)["rejected_at"].is_string());
  EXPECT_EQ((*rejected)["decision_notes"], "");
  // Only the second approval is still undecided.
  EXPECT_EQ(store.list_approvals("pending").size(), 1u);
  EXPECT_EQ(store.list_approvals("rejected")[0]["approval_id"], a);
  EXPECT_FALSE(store.decide_approval("approval-missing", true));
  EXPECT_FALSE(store.get_approval("approval-missing"));
}

TEST_F(StateStoreTest, PayloadsUnderAReplacedKeyFailToDecrypt) {
  // Declared outside the block so that the id survives while the first store, which holds the old
  // key, is closed.
  std::string id;
  {
    auto store = open();
    id = store.create_pending_approval("m", "s", "network_post", "r", Json{{"a", 1}}, "x", "human_approval");
  }
  fs::remove(key_path());
  auto store = open();  // a new key is made: the old tokens no longer open
  // The plain fields need no key, so the record still reads; only asking for the payload fails.
  EXPECT_TRUE(store.get_approval(id));
  EXPECT_THROW(store.get_approval(id, true), crypto::InvalidToken);
}

TEST_F(StateStoreTest, LeaseStateMachine) {
  auto store = open();
  // Follows one key through its states: claimed, running, failed and released, claimed by another
  // worker, completed, and from then on answered from the stored result.
  const auto first = store.claim_task("k", "worker-a", "council:action", "execute_skill", "m", "s", 30);
  EXPECT_EQ(first.status, ClaimStatus::kClaimed);
  EXPECT_EQ(first.to_json()["status"], "claimed");
  EXPECT_EQ(first.worker_id, "worker-a");
  EXPECT_DOUBLE_EQ(first.lease_expires_at, clock_.now() + 30);
  EXPECT_TRUE(text::starts_with(first.ticket_id, "ticket-"));

  const auto busy = store.claim_task("k", "worker-b", "council:action", "execute_skill", "m", "s", 30);
  EXPECT_EQ(busy.status, ClaimStatus::kBusy);
  // A refused claim names the current holder and its ticket, not the worker that asked.
  EXPECT_EQ(busy.worker_id, "worker-a");
  EXPECT_EQ(busy.ticket_id, first.ticket_id);

  store.mark_task_running("k", first.ticket_id);
  // Releasing frees the key at once; the clock hasn't moved, so the 30-second lease can't have run
  // out by itself.
  store.fail_task("k", first.ticket_id, "boom", /*release=*/true);
  const auto again = store.claim_task("k", "worker-b", "council:other", "other", "m2", "s2", 30);
  EXPECT_EQ(again.status, ClaimStatus::kClaimed);
  // Each grant has a ticket of its own, which is how a late call from the previous holder is told
  // apart.
  EXPECT_NE(again.ticket_id, first.ticket_id);
  {
    sqlite::Database db(db_path());
    // Reads the row itself: the new claim clears the error and changes the worker, but
    // "council:other" and the other new fields are not taken over.
    auto row = db.prepare("SELECT error, service_name, operation, mission_id, worker_id FROM task_leases");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.text(0), "");
    EXPECT_EQ(row.text(1), "council:action");  // the first claim's fields stay
    EXPECT_EQ(row.text(2), "execute_skill");
    EXPECT_EQ(row.text(3), "m");
    EXPECT_EQ(row.text(4), "worker-b");
  }

  // A stale ticket changes nothing.
  store.complete_task("k", first.ticket_id, Json{{"stale", true}});
  // Busy rather than cached shows that the stale completion was ignored and the second worker
  // still holds the lease.
  EXPECT_EQ(store.claim_task("k", "worker-c", "a", "b", "c", "d", 30).status, ClaimStatus::kBusy);

  const Json result{{"status", "completed"}, {"summary", "✓"}};
  store.complete_task("k", again.ticket_id, result);
  const auto cached = store.claim_task("k", "worker-c", "a", "b", "c", "d", 30);
  EXPECT_EQ(cached.status, ClaimStatus::kCached);
  EXPECT_EQ(cached.cached_result, result);
  // A cached answer names the worker and the ticket that completed the task, not the one now
  // asking.
  EXPECT_EQ(cached.worker_id, "worker-b");
  EXPECT_EQ(cached.ticket_id, again.ticket_id);
}

TEST_F(StateStoreTest, AClaimThatStartsRunningIsMarkedRunningInTheSameTransaction) {
  auto store = open();
  // Uses a connection of its own, so it sees only what the store has committed.
  auto status_of = [&](const std::string& key) {
    sqlite::Database db(db_path());
    auto row = db.prepare("SELECT status FROM task_leases WHERE idempotency_key = ?");
    row.bind(1, key);
    return row.step() ? row.text(0) : std::string("(none)");
  };
  EXPECT_EQ(store.claim_task("plain", "w", "council:action", "op", "m", "s", 30).status, ClaimStatus::kClaimed);
  EXPECT_EQ(status_of("plain"), "leased");
  // The last argument asks for a start in the running state, so no separate `mark_task_running`
  // call is needed.
  const auto fresh = store.claim_task("fresh", "w", "council:action", "op", "m", "s", 30, true);
  EXPECT_EQ(fresh.status, ClaimStatus::kClaimed);
  EXPECT_EQ(status_of("fresh"), "running");
  EXPECT_EQ(store.claim_task("fresh", "w2", "council:action", "op", "m", "s", 30, true).status, ClaimStatus::kBusy);
  EXPECT_EQ(status_of("fresh"), "running") << "a refused claim writes nothing";
  store.fail_task("fresh", fresh.ticket_id, "boom", true);
  EXPECT_EQ(store.claim_task("fresh", "w2", "council:action", "op", "m", "s", 30, true).status, ClaimStatus::kClaimed);
  EXPECT_EQ(status_of("fresh"), "running") << "a released lease claimed again starts running too";
}

TEST_F(StateStoreTest, LeaseEdgeCases) {
  auto store = open();
  // Zero lease time still leases for one second.
  const auto zero = store.claim_task("z", "w", "s", "o", "m", "st", 0);
  // The requested 0 is raised to the minimum of 1, so the lease ends one second from now.
  EXPECT_DOUBLE_EQ(zero.lease_expires_at, clock_.now() + 1);
  EXPECT_EQ(store.claim_task("z", "w2", "s", "o", "m", "st", 0).status, ClaimStatus::kBusy);
  // 1.5 seconds is past the one-second minimum, so another worker may take the key.
  clock_.advance(1.5);
  EXPECT_EQ(store.claim_task("z", "w2", "s", "o", "m", "st", 0).status, ClaimStatus::kClaimed);

  // A JSON null result is a stored result.
  const auto n = store.claim_task("null", "w", "s", "o", "m", "st", 10);
  // Only the cached status tells a stored null from no result at all.
  store.complete_task("null", n.ticket_id, nullptr);
  const auto cached_null = store.claim_task("null", "w", "s", "o", "m", "st", 10);
  EXPECT_EQ(cached_null.status, ClaimStatus::kCached);
  EXPECT_TRUE(cached_null.cached_result.is_null());

  // Without release the lease stays held; the error keeps its first 4000 characters.
  const auto h = store.claim_task("held", "w", "s", "o", "m", "st", 10);
  std::string long_error;
  // Each "é" takes two bytes in UTF-8, so this is 5000 characters in 10000 bytes. A cut at 4000
  // bytes would leave only 2000 characters, so the limit must count characters.
  for (int i = 0; i < 5000; ++i) long_error += "é";
  store.fail_task("held", h.ticket_id, long_error, /*release=*/false);
  EXPECT_EQ(store.claim_task("held", "w2", "s", "o", "m", "st", 10).status, ClaimStatus::kBusy);
  sqlite::Database db(db_path());
  auto row = db.prepare("SELECT status, error FROM task_leases WHERE idempotency_key = 'held'");
  ASSERT_TRUE(row.step());
  // The task was never marked running; failing it without release puts it in this state, and the
  // lease goes on blocking others.
  EXPECT_EQ(row.text(0), "running");
  EXPECT_EQ(text::length(row.text(1)), 4000u);
}

// A lease held by a process that has ended is taken over at once, long
// before it expires; one held by a live process stays busy.
TEST_F(StateStoreTest, ALeaseOfAnEndedProcessIsTakenOverAtOnce) {
  { auto created = open(); }  // no connection crosses the fork
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, because test failures recorded in its copy of
  // memory never reach the parent. `_exit` ends it without running destructors or exit handlers,
  // so the lease is left behind unreleased.
  if (child == 0) {
    auto store = open();
    const auto claim = store.claim_task("k", "local-process", "council:action", "execute_skill", "m", "s", 300, true);
    ::_exit(claim.status == ClaimStatus::kClaimed ? 0 : 1);
  }
  int status = 0;
  // Waiting also reaps the child. Until then its pid would still exist as a zombie, and the
  // lease's owner would not be entirely gone.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto store = open();
  // The fake clock hasn't moved, so the 300-second lease is still unexpired; only the death of its
  // process can free it.
  const auto taken = store.claim_task("k", "local-process", "council:action", "execute_skill", "m", "s", 300, true);
  EXPECT_EQ(taken.status, ClaimStatus::kClaimed) << "the lease's process is gone";
  EXPECT_EQ(store.claim_task("k", "other", "council:action", "execute_skill", "m", "s", 300).status, ClaimStatus::kBusy)
      << "this process holds it now";
  store.complete_task("k", taken.ticket_id, Json{{"done", true}});
  EXPECT_EQ(store.claim_task("k", "other", "council:action", "execute_skill", "m", "s", 300).status,
            ClaimStatus::kCached);

  // A store of an older layout gets the owner table on open.
  sqlite::Database db(db_path());
  // Removes the table to imitate such an older file; the claim after reopening needs it back.
  db.exec("DROP TABLE lease_owners");
  auto reopened = open();
  EXPECT_EQ(reopened.claim_task("k2", "w", "s", "o", "m", "st", 30).status, ClaimStatus::kClaimed);
}

TEST_F(StateStoreTest, WorkersStalenessAndAdjustedMetrics) {
  auto store = open();
  store.register_worker("w30", "http://127.0.0.1:1", {"council:action"}, Json{{"gpu", false}}, "process", 30);
  // A lease time of 0 means that the worker never goes stale, as the check after 31 seconds shows.
  store.register_worker("w0", "http://127.0.0.1:2", {"council:critic"}, Json::object(), "process", 0,
                        Json{{"region", "here"}});
  store.heartbeat_worker("w30", "busy", Json{{"active_jobs", 0}, {"queued_jobs", 1}});
  // A heartbeat from an unregistered worker is ignored: the list below still has two entries.
  store.heartbeat_worker("unknown", "busy", Json::object());
  store.claim_task("k1", "w30", "council:action", "o", "m", "s", 300);
  store.claim_task("k2", "w30", "council:action", "o", "m", "s", 300);

  Json workers = store.list_workers();
  ASSERT_EQ(workers.size(), 2u);
  EXPECT_EQ(workers[0]["worker_id"], "w30");
  EXPECT_EQ(workers[0]["status"], "busy");
  EXPECT_EQ(workers[0]["is_stale"], false);
  // The worker reported 0 active jobs but holds two live leases, so the figure is raised to 2.
  EXPECT_EQ(workers[0]["metrics"]["active_jobs"], 2);
  EXPECT_EQ(workers[0]["metrics"]["queue_length"], 3);  // 1 queued + adjusted 2 active
  EXPECT_EQ(workers[0]["services"], Json::array({"council:action"}));
  EXPECT_EQ(workers[1]["metadata"], (Json{{"region", "here"}}));
  EXPECT_EQ(workers[1]["status"], "idle");

  // One second past w30's limit of 30. Its leases of 300 seconds stay live, which matters for the
  // queue length at the end.
  clock_.advance(31);
  workers = store.list_workers();
  EXPECT_EQ(workers[0]["is_stale"], true);
  // A stale worker is shown as failed, whatever status it last reported.
  EXPECT_EQ(workers[0]["status"], "failed");
  EXPECT_EQ(workers[1]["is_stale"], false);

  // Registering again brings the worker back to "idle" and keeps its metrics.
  store.register_worker("w30", "http://127.0.0.1:3", {"council:action"}, Json::object(), "process", 30);
  workers = store.list_workers();
  EXPECT_EQ(workers[0]["status"], "idle");
  EXPECT_EQ(workers[0]["endpoint_url"], "http://127.0.0.1:3");
  EXPECT_EQ(workers[0]["metrics"]["queued_jobs"], 1);

  // A reported queue length below the live leases is raised to them.
  store.heartbeat_worker("w30", "idle", Json{{"queue_length", 0}}, 60);
  workers = store.list_workers();
  EXPECT_EQ(workers[0]["metrics"]["queue_length"], 2);
  EXPECT_EQ(workers[0]["lease_ttl_seconds"], 60);
}

// Two store objects on one file, sixteen threads, the same 200 keys: each key
// is claimed exactly once and nothing fails on a locked database.
TEST(StateStoreConcurrency, EveryKeyIsClaimedOnceAcrossStores) {
  TempDir dir;
  const fs::path db_path = dir.path() / "state" / "kelvane-state.sqlite3";
  PersistentStateStore first(db_path, std::nullopt);
  PersistentStateStore second(db_path, std::nullopt);
  constexpr int kThreads = 16;
  constexpr int kKeys = 200;
  std::vector<std::atomic<int>> claims(kKeys);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use one store and odd threads the other, so eight threads share each object
      // while the two objects compete for the file.
      PersistentStateStore& store = t % 2 == 0 ? first : second;
      for (int i = 0; i < kKeys; ++i) {
        // Every thread visits all 200 keys, but starts 13 further on than the one before: thread 1
        // at key 13, thread 15 at key 195, wrapping round to 0. Threads thus meet on the same keys
        // at different moments.
        const int key = (i + t * 13) % kKeys;
        try {
          const auto claim = store.claim_task("key-" + std::to_string(key), "worker-" + std::to_string(t),
                                              "council:action", "execute_skill", "m", "s", 300);
          if (claim.status == ClaimStatus::kClaimed) {
            ++claims[key];
            // A second write per granted claim adds to the competition for the lock. The tasks are
            // never completed, so later claims on the key find it busy.
            store.mark_task_running("key-" + std::to_string(key), claim.ticket_id);
          }
        } catch (const std::exception& e) {
          // An exception that left the thread function would terminate the whole program, so it is
          // counted and reported here.
          ++errors;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors.load(), 0);
  // 0 would mean a key that nobody got, and 2 a key granted to two threads.
  for (int key = 0; key < kKeys; ++key) EXPECT_EQ(claims[key].load(), 1) << "key-" << key;
}

// A fresh file whose lock another connection holds while the store opens
// (what a second program setting up the same new workspace does): opening
// waits for the lock instead of failing with "database is locked".
TEST(StateStoreConcurrency, OpeningAFreshFileWaitsForAnotherConnectionsLock) {
  TempDir dir;
  const fs::path db_path = dir.path() / "kelvane-state.sqlite3";
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &holder), SQLITE_OK);
  // A reserved lock (another connection setting the file up) makes the WAL
  // switch answer BUSY at once, without SQLite's busy handler.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Ends the transaction from a second thread, since this one is blocked in the constructor for
  // those 400 ms.
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  });
  // Exceptions are caught here so that the join below is reached; destroying a thread that is
  // still joinable terminates the program.
  try {
    PersistentStateStore store(db_path, std::nullopt);
    // A write and a read show that the store works after the wait, not merely that it opened.
    store.upsert_mission("mission-1", "a.json", "r", Json::object(), "running", Json::array(), Json::object(), {},
                         std::nullopt);
    EXPECT_TRUE(store.get_mission("mission-1").has_value());
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // The thread uses the connection until its commit is done, so it must be joined before the
  // connection is closed.
  release.join();
  sqlite3_close(holder);
}

}  // namespace
}  // namespace kelvane::runtime
