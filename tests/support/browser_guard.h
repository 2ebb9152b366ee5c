// Fixture for tests that start real browsers: each test gets a private
// temporary folder (TMPDIR points at it, so every browser profile folder of
// the test lands there) and, after the test, fails it when a
// "kelvane-browser-" folder or a browser process started with a profile in
// that folder is left. Parallel test processes never see each other's
// browsers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace kelvane::testing {

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The private temporary folder of this test.
  const std::filesystem::path& temp_root() const { return temp_->path(); }
  // The browser the tests drive (the one bootstrap installs).
  static std::filesystem::path browser();

  // Profile folders (and the browser's socket folders) left in the test's
  // temporary folder.
  std::vector<std::filesystem::path> leftover_profiles() const;
  // Process ids whose command line names a profile in the test's folder.
  std::vector<int> leftover_browsers() const;

 private:
  std::unique_ptr<TempDir> temp_;
  std::unique_ptr<ScopedEnv> tmpdir_;
};

}  // namespace kelvane::testing
