/*
 * Exercises the append-only mission journal on real files in temporary directories: numbering,
 * reading back, recovery from a damaged tail, failed writes and several writers at once. A
 * MissionJournal appends to one path and hands out sequence numbers, while the free function
 * read_journal reads the same path without a writer, so the tests check what reached the disk.
 * Writers opened on one path share a single numbering, whether they live in one process or
 * several. The records read back are then fed to latest_progress and side_effects, which derive
 * progress and paired effects from them.
 */
#include "mission/mission_journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/errors.h"
#include "support/test_env.h"

namespace kelvane::mission {
namespace {

namespace fs = std::filesystem;

TEST(MissionJournal, RecordsReadBackInOrderAndAfterASequence) {
  testing::TempDir dir;
  const fs::path path = journal_path_for(dir.path() / "mission-abc.json");
  EXPECT_EQ(path.filename(), "mission-abc.journal");
  EXPECT_TRUE(read_journal(path).empty());  // a missing journal has no records
  MissionJournal journal(path);
  EXPECT_EQ(journal.last_sequence(), 0u);
  EXPECT_EQ(journal.append(kJournalProgress, "step_1", {{"status", "running"}}), 1u);
  // Number 2 is used up without a record, so numbers 1 to 4 leave three records, and their
  // sequence jumps from 1 to 3.
  EXPECT_EQ(journal.reserve(), 2u);  // a save written elsewhere takes a number
  EXPECT_EQ(journal.record_intent("step_2", "file_edit", "k1", {{"path", "a.txt"}}), 3u);
  EXPECT_EQ(journal.record_outcome("step_2", "file_edit", "k1", {{"status", "done"}}), 4u);

  const auto all = read_journal(path);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].kind, kJournalProgress);
  EXPECT_EQ(all[0].step, "step_1");
  EXPECT_EQ(all[1].data["phase"], "intent");
  EXPECT_EQ(all[1].data["path"], "a.txt");
  EXPECT_GT(all[2].time, 0);
  // The given sequence is excluded: of the records numbered 1, 3 and 4, asking after 3 leaves just
  // 4.
  const auto after = read_journal(path, 3);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].sequence, 4u);

  // A second writer (another process, or a later run) continues the numbers.
  MissionJournal later(path);
  // Raising the floor to 9 makes the next number 10. The older writer last produced 4 and must
  // still answer 11 afterwards, so the numbering can't come from a counter private to each object.
  later.advance_to(9);
  EXPECT_EQ(later.append(kJournalProgress, "", {{"status", "resuming"}}), 10u);
  EXPECT_EQ(journal.append(kJournalProgress, "", Json::object()), 11u);
  EXPECT_EQ(latest_progress(read_journal(path))->sequence, 11u);
}

TEST(MissionJournal, SideEffectsPairIntentsWithOutcomes) {
  testing::TempDir dir;
  MissionJournal journal(dir.path() / "m.journal");
  journal.record_intent("step_1", "file_edit", "a", {{"before", "x"}});
  journal.record_intent("step_2", "publish", "b", {{"target", "t"}});
  journal.record_outcome("step_1", "file_edit", "a", {{"after", "y"}});
  journal.record_outcome("step_9", "publish", "unknown", Json::object());  // no intent: skipped
  journal.record_intent("step_2", "publish", "b", {{"target", "t2"}});     // a retry starts afresh
  // Five records fold into two effects, in the order their keys first appeared. The second intent
  // for key b replaces the first, so its target is t2 and it has no outcome yet.
  const auto effects = side_effects(read_journal(journal.path()));
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(effects[0].key, "a");
  ASSERT_TRUE(effects[0].outcome.has_value());
  EXPECT_EQ((*effects[0].outcome)["after"], "y");
  EXPECT_EQ(effects[1].effect, "publish");
  EXPECT_EQ(effects[1].intent["target"], "t2");
  EXPECT_FALSE(effects[1].outcome.has_value());
}

// A crash can leave any prefix of the last frame, or garbage after it: the
// whole records before it are read, and the next append cuts the tail off.
TEST(MissionJournal, TornOrDamagedTailIsIgnoredAndCutOnAppend) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.journal";
  {
    MissionJournal journal(path);
    journal.append(kJournalProgress, "step_1", {{"n", 1}});
    journal.append(kJournalProgress, "step_2", {{"n", 2}});
  }
  const std::string whole = testing::read_file(path);
  // Despite its name this is the length of two complete frames, so adding 3 to it cuts the third
  // frame three bytes in.
  const auto first_end = static_cast<std::size_t>(fs::file_size(path));
  {
    MissionJournal journal(path);
    journal.append(kJournalProgress, "step_3", {{"n", 3}});
  }
  const std::string three = testing::read_file(path);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = three;
  flipped[three.size() - 3] ^= 0x20;  // checksum mismatch in the last frame
  const std::vector<Case> cases = {
      {"cut in the header", three.substr(0, first_end + 3)},
      {"cut in the payload", three.substr(0, three.size() - 5)},
      {"flipped byte", flipped},
      {"garbage after", whole + std::string("\xff\xff\xff\x7f garbage", 13)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir case_dir;
    // A fresh directory per case keeps the append that repairs one file away from the next case.
    const fs::path p = case_dir.write("m.journal", c.bytes);
    const auto records = read_journal(p);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].data["n"], 2);
    MissionJournal journal(p);
    // The payload says 30 where the damaged frame said 3, which tells the new record from the old
    // one. Number 3 is handed out again because the damaged record doesn't count.
    EXPECT_EQ(journal.append(kJournalProgress, "step_3", {{"n", 30}}), 3u);
    const auto again = read_journal(p);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[2].data["n"], 30);
  }
}

TEST(MissionJournal, FailedWriteLeavesNoPartialRecord) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.journal";
  MissionJournal ok(path);
  ok.append(kJournalProgress, "", {{"n", 1}});
  int calls = 0;
  FileWriteOptions options;
  // The first call is a short write, so the journal has to call again for the rest of the frame,
  // and that second call fails. The errno set here supplies the error text checked below.
  options.write = [&](int fd, const char* data, std::size_t size) -> long {
    if (++calls == 1) return static_cast<long>(::write(fd, data, size / 2));  // half, then the disk is full
    errno = ENOSPC;
    return -1;
  };
  MissionJournal failing(path, SystemClock::instance(), options);
  try {
    failing.append(kJournalProgress, "", {{"n", 2}});
    FAIL() << "the append should have failed";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write " + path.string() + ": No space left on device.");
  }
  EXPECT_EQ(read_journal(path).size(), 1u);
  // The other writer gets 2, so the failed append used up no number and its leftover half frame
  // didn't block the file.
  EXPECT_EQ(ok.append(kJournalProgress, "", {{"n", 3}}), 2u);
  EXPECT_EQ(read_journal(path).size(), 2u);
}

// Processes appending at once never tear or interleave records.
TEST(MissionJournal, ConcurrentProcessesAppendWholeRecords) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "m.journal";
  constexpr int kProcesses = 4;
  constexpr int kEach = 50;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must leave through _exit on both paths. Returning or throwing would let the
      // copied test runner go on in the child and flush the buffers it inherited.
      try {
        MissionJournal journal(path);
        for (int i = 0; i < kEach; ++i) journal.append(kJournalProgress, "", {{"p", p}, {"i", i}});
      } catch (...) {
        _exit(2);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto records = read_journal(path);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kProcesses * kEach));
  // Numbers 1 to 200 without a gap or repeat show that no two of the four processes took the same
  // one.
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].sequence, i + 1);
}

}  // namespace
}  // namespace kelvane::mission
