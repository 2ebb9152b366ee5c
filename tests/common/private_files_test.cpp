/*
 * Checks how ensure_private_file treats files that other users can read, with real modes on disk.
 * A file of our own is tightened together with its folder, and each change is reported as a
 * warning. Another user's file raises PermissionError and keeps its mode.
 */
#include "common/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/errors.h"
#include "support/test_env.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so the result compares directly with 0700 or 0600.
  return st.st_mode & 0777;
}

TEST(PrivateFiles, OwnFilesOpenToOthersAreTightenedWithAWarning) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "state";
  fs::create_directories(folder);
  const fs::path key = folder / "approval.key";
  std::ofstream(key) << "secret";
  ::chmod(folder.c_str(), 0777);
  ::chmod(key.c_str(), 0644);
  const auto warnings = ensure_private_file(key);
  // One warning for each path changed, the folder's before the file's.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(folder.string() + " was open to other users; its mode is now 0700."), std::string::npos);
  EXPECT_NE(warnings[1].find(key.string() + " was open to other users; its mode is now 0600."), std::string::npos);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);
  // Private already, or missing: nothing to say.
  EXPECT_TRUE(ensure_private_file(key).empty());
  EXPECT_TRUE(ensure_private_file(folder / "missing.sqlite3").empty());
}

TEST(PrivateFiles, AnotherUsersFileOpenToOthersIsRefused) {
  // Another user's readable file: one made over to "nobody" when we may
  // (root), else root's /etc/passwd.
  testing::TempDir dir;
  fs::path file = "/etc/passwd";
  if (::geteuid() == 0) {
    file = dir.path() / "theirs.key";
    std::ofstream(file) << "secret";
    // The chown must succeed: a file still owned by us would be tightened instead of refused.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ::chmod(file.c_str(), 0644);
  }
  try {
    ensure_private_file(file);
    FAIL() << "accepted";
  } catch (const PermissionError& e) {
    EXPECT_EQ(std::string(e.what()), file.string() + " is readable by other users.");
  }
  EXPECT_NE(mode_of(file) & 0044, 0u) << "left as it was";
}

}  // namespace
}  // namespace kelvane
