/*
 * Checks that write_file_atomically replaces a file as a whole, keeps its permissions and cleans
 * up after a failure. Counting folder entries reveals a leftover temporary file.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.h"
#include "support/test_env.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Hidden files are counted too, so a temporary with a leading dot would be noticed.
std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(AtomicFile, ReplacesWholeAndKeepsThePermissions) {
  testing::TempDir dir;
  // The old text is longer so that overwriting in place without truncation would leave a visible
  // tail.
  const fs::path file = dir.write("log.json", "old content that is longer than the new one");
  ::chmod(file.c_str(), 0600);
  write_file_atomically(file, "new");
  EXPECT_EQ(testing::read_file(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write_file_atomically(dir.path() / "fresh.json", "");
  EXPECT_EQ(testing::read_file(dir.path() / "fresh.json"), "");
  EXPECT_EQ(entries_in(dir.path()), 2u) << "no temporary file is left behind";
}

TEST(AtomicFile, FailureNamesTheFileAndLeavesNothing) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "missing-folder" / "log.json";
  try {
    write_file_atomically(target, "x");
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
  }
  // Renaming over a directory fails after the temporary was written.
  fs::create_directory(dir.path() / "taken");
  EXPECT_THROW(write_file_atomically(dir.path() / "taken", "x"), Error);
  // The one remaining entry is the directory "taken" itself, and the missing folder was not
  // created on the way.
  EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file is removed";
}

}  // namespace
}  // namespace kelvane
