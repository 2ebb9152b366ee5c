/*
 * Checks the desktop log by writing entries and reading the file back from disk. Both tests set
 * TMPDIR to a temporary directory first, because diagnostics_log_path() depends on it.
 */
#include "desktop/diagnostics_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/errors.h"
#include "support/test_env.h"

namespace kelvane::desktop {
namespace {

TEST(DiagnosticsLog, AppendsEventAndExceptionEntries) {
  testing::TempDir tmp;
  testing::ScopedEnv env("TMPDIR", tmp.path().string());
  EXPECT_EQ(diagnostics_log_path(), tmp.path() / "kelvane-desktop.log");
  log_event("Desktop entrypoint args=headless=True");
  log_exception("Desktop entrypoint crashed", InvalidArgument("Prompt is empty."));
  const std::string text = testing::read_file(diagnostics_log_path());
  // "[2026-12-20 23:03:28 UTC] message"
  ASSERT_GT(text.size(), 26u);
  EXPECT_EQ(text[0], '[');
  // The bracket and the 19-character date and time fill indexes 0 to 19, so the zone starts at 20
  // and the message at 26.
  EXPECT_EQ(text.substr(20, 6), " UTC] ");
  // The trailing bracket shows that the second entry was appended directly after the first.
  EXPECT_NE(text.find("UTC] Desktop entrypoint args=headless=True\n["), std::string::npos) << text;
  EXPECT_NE(text.find("UTC] Desktop entrypoint crashed: Prompt is empty.\nError type: kelvane::InvalidArgument\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(diagnostics_log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DiagnosticsLog, NeverFollowsAPlantedLink) {
  testing::TempDir tmp;
  testing::ScopedEnv env("TMPDIR", tmp.path().string());
  const auto target = tmp.write("victim.txt", "keep");
  // The link occupies the log path itself, so an open that followed it would append to victim.txt.
  std::filesystem::create_symlink(target, diagnostics_log_path());
  log_event("should not land in the victim");
  EXPECT_EQ(testing::read_file(target), "keep");
}

}  // namespace
}  // namespace kelvane::desktop
