// What an edit leaves behind when the write fails, the process dies at any
// step, several writers meet on one file, or the path changes under it.
#include <fcntl.h>
#include <stdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/crypto.h"
#include "common/errors.h"
#include "support/error_of.h"
#include "support/test_env.h"
#include "tools/workspace_folder.h"
#include "tools/workspace_tools.h"

namespace kelvane::tools {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::error_of;
using kelvane::testing::read_file;
using kelvane::testing::TempDir;

// These are 18 bytes in two lines, and the expected texts of the mode cases are built on them.
constexpr const char* kOld = "line one\nline two\n";

contracts::OperatorSettings settings_for(const fs::path& root) {
  contracts::OperatorSettings settings;
  settings.workspace_root = root;
  return settings;
}

// Clears the process-wide write seam however a test ends.
struct SeamGuard {
  // The seam applies to the whole process, so one left in place would make later edits in other
  // tests fail.
  explicit SeamGuard(FileWriteOptions seam) { set_workspace_write_seam(std::move(seam)); }
  ~SeamGuard() { set_workspace_write_seam({}); }
};

// One edit mode with the texts it needs, the starting state it expects and the content it must end
// with.
struct ModeCase {
  std::string mode;
  EditTexts texts;
  bool existing;  // whether the file is there before the edit
  std::string after;
};

// Create is the one mode that starts without a file, so in the tests below its old state is an
// absent file, not an empty one.
std::vector<ModeCase> mode_cases() {
  return {
      {"append", {.content = "three\n"}, true, "line one\nline two\nthree\n"},
      {"prepend", {.content = "zero\n"}, true, "zero\nline one\nline two\n"},
      {"replace", {.find_text = "two", .replace_text = "2"}, true, "line one\nline 2\n"},
      {"write", {.content = "all new\n"}, true, "all new\n"},
      {"create", {.content = "fresh\n"}, false, "fresh\n"},
  };
}

// The points at which the tests stop a write. A step left out of this list would go untested.
constexpr WriteStep kSteps[] = {WriteStep::kTemporaryOpened, WriteStep::kContentWritten, WriteStep::kContentSynced,
                                WriteStep::kTemporaryNamed,  WriteStep::kOriginalKept,   WriteStep::kInPlace,
                                WriteStep::kFolderSynced};

// Tells whether the new content must be visible once this step is done. Stopping at a step before
// kInPlace must leave the old content, stopping at kInPlace or after it the new.
bool in_place_by(WriteStep step) { return step == WriteStep::kInPlace || step == WriteStep::kFolderSynced; }

// Lists whatever lies beside the document and the artifact folder, which is how a forgotten
// temporary shows up.
std::vector<std::string> stray_files(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name != "doc.txt" && name != ".kelvane_artifacts") out.push_back(name);
  }
  return out;
}

// The workspace is a subfolder of the temporary folder, so tests can put files outside the
// workspace next to it. The paths are built from dir_, which must therefore stay declared first.
class EditDurabilityTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = dir_.path() / "ws";
  fs::path doc_ = root_ / "doc.txt";
  void SetUp() override { fs::create_directories(root_); }
  // Removing the file first matters: every round starts with a newly made file or with none,
  // whatever the round before left.
  void reset(bool existing) {
    fs::remove(doc_);
    if (existing) dir_.write("ws/doc.txt", kOld);
  }
  // Keeps an absent file apart from an empty one, so a write that empties the document cannot pass
  // for one that never created it.
  std::optional<std::string> content() const {
    if (!fs::exists(doc_)) return std::nullopt;
    return read_file(doc_);
  }
  WorkspaceTools tools() const { return WorkspaceTools(settings_for(root_)); }
};

// Runs each edit mode against a disk that refuses to take the data. The caller gets one message
// with the path and the system's reason, the document is as before, and no temporary is left.
TEST_F(EditDurabilityTest, AFailingWriteLeavesTheOldFileAndNamesTheCause) {
  struct Fault {
    std::string name;
    WriteCall write;
  };
  const std::vector<Fault> faults = {
      {"disk full at once",
       [](int, const char*, std::size_t) -> long {
         errno = ENOSPC;
         return -1;
       }},
      {"disk full after 5 bytes",
       [written = std::make_shared<std::size_t>(0)](int fd, const char* data, std::size_t size) -> long {
         // The count sits behind a shared pointer, so the lambda can change it without being
         // mutable and its copies count together.
         if (*written >= 5) {
           errno = ENOSPC;
           return -1;
         }
         // Asked for 24 bytes at first, this writes 5 and reports a short count. The writer has to
         // call again for the rest and then meets the full disk.
         const std::size_t n = std::min<std::size_t>(size, 5 - *written);
         *written += n;
         return static_cast<long>(::write(fd, data, n));
       }},
  };
  for (const auto& fault : faults) {
    for (const auto& c : mode_cases()) {
      reset(c.existing);
      FileWriteOptions seam;
      seam.write = fault.write;
      // The guard lives for one round only, so the next round starts from default options before
      // it installs its own.
      const SeamGuard guard(seam);
      EXPECT_EQ(error_of<Error>([&] { tools().apply_text_edit("doc.txt", c.mode, c.texts); }),
                "Cannot write doc.txt: No space left on device.")
          << fault.name << " / " << c.mode;
      EXPECT_EQ(content(), c.existing ? std::optional<std::string>(kOld) : std::nullopt)
          << fault.name << " / " << c.mode;
      EXPECT_EQ(stray_files(root_), std::vector<std::string>{}) << fault.name << " / " << c.mode;
    }
  }
}

// Throws from the hook after each step in turn. Here the clean-up code still runs, so unlike in
// the test with a killed process no stray file may remain.
TEST_F(EditDurabilityTest, AnErrorBetweenAnyTwoStepsLeavesOldOrNewContent) {
  for (const auto& c : mode_cases()) {
    for (const WriteStep stop : kSteps) {
      reset(c.existing);
      FileWriteOptions seam;
      seam.after_step = [stop](WriteStep step) {
        if (step == stop) throw Error("stopped");
      };
      const SeamGuard guard(seam);
      const int label = static_cast<int>(stop);
      // Stays false when the mode never passes the chosen step; the edit then simply finishes and
      // the new content is expected.
      bool stopped = false;
      try {
        tools().apply_text_edit("doc.txt", c.mode, c.texts);
      } catch (const Error& e) {
        // Another message would mean the edit failed by itself and not at the chosen step.
        EXPECT_EQ(std::string(e.what()), "stopped") << c.mode << " / step " << label;
        stopped = true;
      }
      // A create links the finished file straight into place: it has no
      // named temporary and keeps no original.
      const auto expected = !stopped || in_place_by(stop)
                                ? std::optional<std::string>(c.after)
                                : (c.existing ? std::optional<std::string>(kOld) : std::nullopt);
      // An error after the new content is in place does not undo it: the call throws, yet the new
      // text stays.
      EXPECT_EQ(content(), expected) << c.mode << " / step " << label;
      EXPECT_EQ(stray_files(root_), std::vector<std::string>{}) << c.mode << " / step " << label;
    }
  }
}

// Forks a child for each mode and step and lets it die there. The exit code tells the parent what
// happened: 3 means the step was reached, 4 that the edit threw, 0 that it finished without
// passing the step.
TEST_F(EditDurabilityTest, AProcessKilledBetweenAnyTwoStepsLeavesOldOrNewContent) {
  for (const auto& c : mode_cases()) {
    for (const WriteStep stop : kSteps) {
      reset(c.existing);
      const int label = static_cast<int>(stop);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The seam is set in the child alone, so the parent's later edits run without it and no
        // guard is needed.
        FileWriteOptions seam;
        seam.after_step = [stop](WriteStep step) {
          if (step == stop) ::_exit(3);  // no clean-up runs, as after kill -9
        };
        set_workspace_write_seam(seam);
        try {
          WorkspaceTools(settings_for(root_)).apply_text_edit("doc.txt", c.mode, c.texts);
        } catch (...) {
          ::_exit(4);
        }
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const bool reached = WIFEXITED(status) && WEXITSTATUS(status) == 3;
      const auto old = c.existing ? std::optional<std::string>(kOld) : std::nullopt;
      if (!reached) {
        // A create links the finished file straight into place: it has no
        // named temporary and keeps no original.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.mode << " / step " << label;
        // The step was never passed, so this must be the finished edit.
        EXPECT_EQ(content(), c.after) << c.mode << " / step " << label;
        continue;
      }
      EXPECT_EQ(content(), in_place_by(stop) ? std::optional<std::string>(c.after) : old)
          << c.mode << " / step " << label;
      // What may stay is a temporary that names its dead writer.
      for (const auto& name : stray_files(root_)) {
        // The name of a temporary carries the process id of its writer, which lets a later run
        // tell that the writer is gone.
        EXPECT_EQ(temporary_writer_pid(name), std::optional<long>(child))
            << c.mode << " / step " << label << ": " << name;
        // Clears the leftover so that the next round's list holds only its own files.
        fs::remove(root_ / name);
      }
      // And the next edit works on what is there.
      if (content()) {
        // A dead writer must not block later edits, for example through a lock it held. After a
        // create that was stopped early there is no file to append to.
        EXPECT_NO_THROW(tools().apply_text_edit("doc.txt", "append", {.content = "more\n"}));
      }
    }
  }
}

// Covers what replacing a file could lose: its permissions, a symbolic link that leads to it, and
// other hard links to the same data.
TEST_F(EditDurabilityTest, ReplaceKeepsModeLinksAndRefusesHardLinks) {
  dir_.write("ws/real/doc.txt", kOld);
  ::chmod((root_ / "real/doc.txt").c_str(), 0640);
  fs::create_symlink("real/doc.txt", root_ / "alias.txt");
  const auto ws = tools();
  const EditResult result = ws.apply_text_edit("alias.txt", "append", {.content = "three\n"});
  // The result names the real file, not the link the caller used.
  EXPECT_EQ(result.path, "real/doc.txt");
  EXPECT_TRUE(fs::is_symlink(root_ / "alias.txt")) << "the link stays a link";
  EXPECT_EQ(read_file(root_ / "real/doc.txt"), std::string(kOld) + "three\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "real/doc.txt").c_str(), &st), 0);
  // The edit puts a new file in place of the old one, so the mode has to be carried over
  // explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ws.apply_text_edit("made.txt", "create", {.content = "new\n"});
  // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the new
  // file would be expected to have mode 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat((root_ / "made.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << "a new file gets what any program's would";

  dir_.write("outside/shared.txt", kOld);
  // Replacing a file under one of its two names would leave the other name with the old content.
  // The edit is refused and both keep what they had.
  fs::create_hard_link(dir_.path() / "outside/shared.txt", root_ / "hard.txt");
  EXPECT_NE(error_of<InvalidArgument>([&] {
              ws.apply_text_edit("hard.txt", "append", {.content = "x\n"});
            }).find("Cannot edit hard.txt: the file has 2 hard links"),
            std::string::npos);
  EXPECT_EQ(read_file(dir_.path() / "outside/shared.txt"), kOld);
  EXPECT_EQ(read_file(root_ / "hard.txt"), kOld);
}

TEST_F(EditDurabilityTest, IntentIsToldUnderTheLockWithTheHashesOfBothContents) {
  reset(true);
  const auto ws = tools();
  EXPECT_EQ(ws.content_hash("doc.txt"), crypto::sha256_hex(kOld));
  // A missing file has a fixed marker in place of a hash, so absent and empty stay distinct.
  EXPECT_EQ(ws.content_hash("missing.txt"), ABSENT_CONTENT_HASH);
  std::optional<EditIntent> told;
  // The callback gets the intent after both hashes are known but before the document changes, so
  // it can record what is about to happen.
  const EditResult result = ws.apply_text_edit("doc.txt", "append", {.content = "three\n"}, [&](const EditIntent& i) {
    EXPECT_EQ(read_file(doc_), kOld) << "told before the replace";
    told = i;
  });
  ASSERT_TRUE(told);
  // The intent holds the full path with links resolved, which is why the root is made canonical
  // for the comparison.
  EXPECT_EQ(told->path, (fs::canonical(root_) / "doc.txt").string());
  EXPECT_EQ(told->relative_path, "doc.txt");
  EXPECT_EQ(told->before_sha256, crypto::sha256_hex(kOld));
  // The hash announced before the write must match the file found after it.
  EXPECT_EQ(told->after_sha256, ws.content_hash("doc.txt"));
  EXPECT_EQ(told->rollback.to_json(), result.rollback.to_json());
  EXPECT_EQ(result.before_sha256, told->before_sha256);
  EXPECT_EQ(result.after_sha256, told->after_sha256);

  const std::string now = read_file(doc_);
  // An exception from the callback stops the edit, so a change that could not be recorded is never
  // made.
  EXPECT_THROW(ws.apply_text_edit("doc.txt", "append", {.content = "x\n"},
                                  [](const EditIntent&) { throw Error("journal full"); }),
               Error);
  EXPECT_EQ(read_file(doc_), now) << "a refused intent writes nothing";
  std::string created_before;
  // The folder does not exist yet; a create makes it along the way.
  ws.apply_text_edit("new/n.txt", "create", {.content = "n\n"},
                     [&](const EditIntent& i) { created_before = i.before_sha256; });
  EXPECT_EQ(created_before, ABSENT_CONTENT_HASH);
}

// Follows two records, one above the inline limit and one below. The large one refers to a kept
// copy by its hash, the small one also carries its text. Restoring uses up the kept copy, which
// the later checks on link count, repeat and pruning depend on.
TEST_F(EditDurabilityTest, RollbackRestoresFromTheKeptCopyWithoutFreeSpace) {
  std::string big;
  while (big.size() <= INLINE_PREVIOUS_CONTENT_BYTES) big += "a line of a large file\n";
  dir_.write("ws/big.txt", big);
  dir_.write("ws/small.txt", kOld);
  const auto ws = tools();
  const RollbackRecord big_undo = ws.apply_text_edit("big.txt", "append", {.content = "tail\n"}).rollback;
  const RollbackRecord small_undo = ws.apply_text_edit("small.txt", "write", {.content = "new\n"}).rollback;
  // Restoring from the JSON form shows that the record alone is enough after it has been stored
  // and loaded.
  const Json big_json = big_undo.to_json();
  EXPECT_FALSE(big_json.contains("previous_content")) << "large earlier contents stay out of the record";
  EXPECT_EQ(big_json["previous_content_blob"], crypto::sha256_hex(big));
  EXPECT_EQ(small_undo.to_json()["previous_content"], kOld);
  // The copy's file name is the hash of its bytes, so the record needs no other path.
  EXPECT_EQ(read_file(ws.blob_folder() / crypto::sha256_hex(big)), big);

  {
    FileWriteOptions seam;
    seam.write = [](int, const char*, std::size_t) -> long {
      errno = ENOSPC;
      return -1;
    };
    const SeamGuard full_disk(seam);
    // This failing edit proves that the disk really counts as full for the two restores that
    // follow.
    EXPECT_THROW(ws.apply_text_edit("small.txt", "append", {.content = "x"}), Error);
    // The kept copy is moved back into place and no data has to be written, so a full disk does
    // not matter.
    EXPECT_TRUE(ws.rollback_text_edit(RollbackRecord::from_json(big_json)).restored);
    EXPECT_TRUE(ws.rollback_text_edit(small_undo).restored);
  }
  EXPECT_EQ(read_file(root_ / "big.txt"), big);
  EXPECT_EQ(read_file(root_ / "small.txt"), kOld);
  // A restored file is its own: another program writing it in place changes
  // no kept copy, and it stays editable.
  struct stat restored {};
  ASSERT_EQ(::stat((root_ / "big.txt").c_str(), &restored), 0);
  // A second link would let outside writes change the kept copy and would make later edits refuse
  // the file as hard linked.
  EXPECT_EQ(restored.st_nlink, 1u);
  EXPECT_FALSE(fs::exists(ws.blob_folder() / crypto::sha256_hex(big)));
  // The copy is gone by now, so success here rests on the document already having the wanted
  // content.
  EXPECT_TRUE(ws.rollback_text_edit(RollbackRecord::from_json(big_json)).restored)
      << "a rollback repeated after its restore finds the file back";
  EXPECT_EQ(read_file(root_ / "big.txt"), big);
  std::ofstream(root_ / "big.txt", std::ios::app) << "by another program\n";
  big += "by another program\n";
  EXPECT_NO_THROW(ws.apply_text_edit("big.txt", "append", {.content = "again\n"}));
  // The outside line was part of the content before this edit, so the new copy includes it under a
  // new hash.
  EXPECT_EQ(read_file(ws.blob_folder() / crypto::sha256_hex(big)), big);

  // Without the kept copy: an inline text still restores, a large one is
  // refused rather than emptied.
  EXPECT_EQ(ws.prune_blobs([] { return std::vector<std::string>{}; }, std::chrono::seconds(0)), 1u)
      << "restores took their copies; the last edit kept one";
  EXPECT_TRUE(ws.rollback_text_edit(small_undo).restored);
  EXPECT_EQ(read_file(root_ / "small.txt"), kOld);
  const std::string edited = read_file(root_ / "big.txt");
  // The copy was pruned and the record has no text of its own, so nothing is left to restore from.
  // The refusal must leave the edited file alone.
  EXPECT_NE(error_of<Error>([&] {
              ws.rollback_text_edit(RollbackRecord::from_json(big_json));
            }).find("Cannot restore big.txt"),
            std::string::npos);
  EXPECT_EQ(read_file(root_ / "big.txt"), edited);
  // Records written before copies were kept still load and restore.
  const RollbackRecord old_form =
      RollbackRecord::from_json(Json{{"path", "small.txt"}, {"existed_before", true}, {"previous_content", "old\n"}});
  // This record has neither a hash nor the name of a copy, just the inline text.
  EXPECT_TRUE(ws.rollback_text_edit(old_form).restored);
  EXPECT_EQ(read_file(root_ / "small.txt"), "old\n");
}

// The document goes from the old text to a longer one, back to the old text in a new file, and on
// again. The second time the old text is replaced a copy with that hash already exists, and the
// newer file must take its place.
TEST_F(EditDurabilityTest, AKeptCopyOfTheSameBytesIsRenewedByTheNextEdit) {
  reset(true);
  const auto ws = tools();
  ws.apply_text_edit("doc.txt", "append", {.content = "x\n"});
  ws.apply_text_edit("doc.txt", "write", {.content = kOld});  // the same bytes again, another file
  struct stat now {};
  ASSERT_EQ(::stat(doc_.c_str(), &now), 0);
  ws.apply_text_edit("doc.txt", "append", {.content = "y\n"});
  struct stat kept {};
  ASSERT_EQ(::stat((ws.blob_folder() / crypto::sha256_hex(kOld)).c_str(), &kept), 0);
  // Equal inode numbers show that the replaced file itself became the copy; its bytes were not
  // written again.
  EXPECT_EQ(kept.st_ino, now.st_ino) << "the copy is the file just replaced, with a fresh change time";
  // Restoring links the copy back; the next edit of the restored file
  // renews the copy through its own name and leaves nothing else behind.
  ws.rollback_text_edit(RollbackRecord{"doc.txt", true, kOld, crypto::sha256_hex(kOld), true});
  EXPECT_EQ(read_file(doc_), kOld);
  ws.apply_text_edit("doc.txt", "append", {.content = "z\n"});
  for (const auto& item : fs::directory_iterator(ws.blob_folder())) {
    // A SHA-256 hash is 32 bytes, so 64 hex digits; a leftover temporary would have a name of
    // another length.
    EXPECT_EQ(item.path().filename().string().size(), 64u) << item.path();
  }
}

TEST_F(EditDurabilityTest, AnArtifactFolderThatIsALinkStillKeepsCopiesAndArtifacts) {
  fs::create_directories(dir_.path() / "elsewhere");
  // The link leads out of the workspace. It is accepted for the artifact folder, while a linked
  // folder on the path of an edited document is refused.
  fs::create_directory_symlink(dir_.path() / "elsewhere", root_ / ".kelvane_artifacts");
  reset(true);
  const auto ws = tools();
  const RollbackRecord undo = ws.apply_text_edit("doc.txt", "append", {.content = "x\n"}).rollback;
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere/missions/blobs" / crypto::sha256_hex(kOld)));
  EXPECT_TRUE(ws.rollback_text_edit(undo).restored);
  EXPECT_EQ(read_file(doc_), kOld);
  EXPECT_EQ(read_file(ws.write_artifact("notes/report.md", "report\n")), "report\n");
}

// Every append rewrites the file from the content it read, so two writers without a common lock
// would lose lines. Threads and processes are mixed because a lock that works between processes
// may not hold between threads of one process, and the other way round.
TEST_F(EditDurabilityTest, SixteenThreadsAndEightProcessesAppendEveryLineOnce) {
  dir_.write("ws/shared.txt", "base\n");
  constexpr int kLinesEach = 6;
  // The processes are made before any thread exists, then all start at once.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  // Forking with threads already running would copy only the calling thread and leave any lock
  // held by another locked for good in the child.
  for (int p = 0; p < 8; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char byte = 0;
      // The children wait here until the parent writes. If the pipe closes without a byte for this
      // child, it exits with 5 instead of starting.
      if (::read(go[0], &byte, 1) != 1) ::_exit(5);
      try {
        const WorkspaceTools ws(settings_for(root_));
        for (int i = 0; i < kLinesEach; ++i) {
          ws.apply_text_edit("shared.txt", "append",
                             {.content = "proc-" + std::to_string(p) + "-" + std::to_string(i) + "\n"});
        }
      } catch (...) {
        ::_exit(6);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      try {
        const WorkspaceTools ws(settings_for(root_));
        for (int i = 0; i < kLinesEach; ++i) {
          ws.apply_text_edit("shared.txt", "append",
                             {.content = "thread-" + std::to_string(t) + "-" + std::to_string(i) + "\n"});
        }
      } catch (...) {
        // An exception leaving a thread would end the whole test program, so it is counted and
        // checked after the joins.
        ++failures;
      }
    });
  }
  // Eight bytes, one for each child, release all the processes while the threads are starting.
  ASSERT_EQ(::write(go[1], "gggggggg", 8), 8);
  ::close(go[1]);
  for (auto& thread : threads) thread.join();
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child;
  }
  EXPECT_EQ(failures.load(), 0);
  std::map<std::string, int> seen;
  std::istringstream lines(read_file(root_ / "shared.txt"));
  // A lost line shows up as a count of 0, a repeated one as 2, and a torn one as an extra key.
  for (std::string line; std::getline(lines, line);) ++seen[line];
  EXPECT_EQ(seen["base"], 1);
  for (int t = 0; t < 16; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      EXPECT_EQ(seen["thread-" + std::to_string(t) + "-" + std::to_string(i)], 1) << t << "/" << i;
    }
  }
  for (int p = 0; p < 8; ++p) {
    for (int i = 0; i < kLinesEach; ++i) {
      EXPECT_EQ(seen["proc-" + std::to_string(p) + "-" + std::to_string(i)], 1) << p << "/" << i;
    }
  }
  // That is the base line and 24 writers with 6 lines each, 145 different lines.
  EXPECT_EQ(seen.size(), 1u + 24u * kLinesEach) << "no garbled line";
}

// Tries the folder check with openat2 and with the fallback, each with and without creating
// missing folders, so that all four combinations give the same refusal.
TEST_F(EditDurabilityTest, AFolderSwappedForALinkIsRefusedOnBothRoads) {
  dir_.write("outside/doc.txt", kOld);
  fs::create_directory_symlink(dir_.path() / "outside", root_ / "sub");
  for (const bool openat2 : {true, false}) {
    for (const bool create : {false, true}) {
      EXPECT_EQ(error_of<PermissionError>([&] {
                  WorkspaceFolder(root_, "sub", "sub/doc.txt", {.create_missing = create, .use_openat2 = openat2});
                }),
                "Path escapes workspace root.")
          << openat2 << create;
    }
  }
  fs::create_directories(root_ / "real");
  fs::create_symlink(dir_.path() / "outside/doc.txt", root_ / "real/doc.txt");
  // The folder itself is real and opens without complaint. The link is its last part, the file, so
  // the refusal must come from the read.
  const WorkspaceFolder folder(root_, "real", "real/doc.txt", {});
  struct stat st {};
  EXPECT_EQ(error_of<PermissionError>([&] { folder.read("doc.txt", st); }), "Path escapes workspace root.");
}

// One thread keeps exchanging a real folder with a link to the outside while edits and reads go
// through that name. An edit may succeed or be refused, depending on the moment, but the outside
// file must never be read or changed.
TEST_F(EditDurabilityTest, EditsAndReadsRacingAFolderSwapNeverReachOutside) {
  dir_.write("outside/doc.txt", "SECRET\n");
  dir_.write("ws/sub/doc.txt", kOld);
  fs::create_directory_symlink(dir_.path() / "outside", root_ / "alt");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // ws/sub is a real folder and a link to the outside folder in turn,
    // swapped in one step so it never goes missing.
    const std::string sub = (root_ / "sub").string(), alt = (root_ / "alt").string();
    while (!done.load()) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
  });
  const auto ws = tools();
  int written = 0, refused = 0;
  for (int i = 0; i < 400; ++i) {
    try {
      ws.apply_text_edit("sub/doc.txt", "append", {.content = "x\n"});
      // Counted before the read, so a round whose read is then refused adds to both counters.
      ++written;
      EXPECT_EQ(ws.read_text("sub/doc.txt").find("SECRET"), std::string::npos) << "read outside the workspace";
    } catch (const PermissionError& e) {
      EXPECT_EQ(std::string(e.what()), "Path escapes workspace root.");
      ++refused;
    } catch (const std::exception& e) {
      // Records the failure and goes on, because leaving the test here would destroy a thread that
      // has not been joined and end the program.
      ADD_FAILURE() << e.what();
    }
  }
  // The flag comes first, since the swapper loops until it is set and the join would otherwise
  // never return.
  done = true;
  swapper.join();
  EXPECT_EQ(read_file(dir_.path() / "outside/doc.txt"), "SECRET\n") << written << " written, " << refused << " refused";
  // How many rounds fall on each side depends on timing, so only the sum is checked.
  EXPECT_GT(written + refused, 0);
}

}  // namespace
}  // namespace kelvane::tools
