#include "desktop/desktop_runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/errors.h"
#include "support/test_env.h"

namespace kelvane::desktop {
namespace {

namespace fs = std::filesystem;

class DesktopRuntimeTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  testing::TempDir cwd_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv xdg_env_{"XDG_STATE_HOME", std::nullopt};
  fs::path before_ = fs::current_path();
  void SetUp() override { fs::current_path(cwd_.path()); }
  void TearDown() override { fs::current_path(before_); }
  fs::path state_file() const { return home_.path() / ".local/state/KELVANE/desktop-runtime.json"; }
};

TEST_F(DesktopRuntimeTest, FreshStateRemembersTheWorkingDirectory) {
  const auto state = load_workspace_state();
  EXPECT_EQ(state.workspace_root, cwd_.path());
  EXPECT_EQ(state.state_file, state_file());
  EXPECT_EQ(testing::read_file(state_file()), "{\n  \"workspace_root\": \"" + cwd_.path().string() + "\"\n}");
}

TEST_F(DesktopRuntimeTest, StaleOrDamagedStateFallsBackAndIsRewritten) {
  for (const char* content : {"{not json", "[1,2]", "{\"workspace_root\": \"/no/such/folder\"}"}) {
    fs::create_directories(state_file().parent_path());
    std::ofstream(state_file()) << content;
    EXPECT_EQ(load_workspace_state().workspace_root, cwd_.path()) << content;
    EXPECT_NE(testing::read_file(state_file()).find(cwd_.path().string()), std::string::npos) << content;
  }
}

TEST_F(DesktopRuntimeTest, RememberedWorkspaceAndTildeExpansion) {
  testing::TempDir other;
  remember_workspace(other.path());
  EXPECT_EQ(load_workspace_state().workspace_root, other.path());
  fs::create_directories(home_.path() / "proj");
  EXPECT_EQ(normalize_workspace(std::string("~/proj")), home_.path() / "proj");
  EXPECT_EQ(normalize_workspace(std::string("   ")), other.path());
  EXPECT_EQ(normalize_workspace(std::nullopt), other.path());
}

TEST_F(DesktopRuntimeTest, BadWorkspacesFailWithTheirMessagesAndChangeNothing) {
  testing::TempDir other;
  remember_workspace(other.path());
  const std::string before = testing::read_file(state_file());
  const auto file = cwd_.write("plain.txt", "x");
  try {
    remember_workspace(file);
    FAIL();
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), "Workspace is not a directory: " + file.string());
  }
  try {
    normalize_workspace(std::string("/no/such/ws"));
    FAIL();
  } catch (const NotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Workspace does not exist: /no/such/ws");
  }
  EXPECT_EQ(testing::read_file(state_file()), before);
}

TEST_F(DesktopRuntimeTest, XdgStateHomeAndAsciiEscapes) {
  testing::TempDir xdg;
  testing::ScopedEnv env("XDG_STATE_HOME", xdg.path().string());
  const fs::path arabic = cwd_.path() / "مشروع";
  fs::create_directories(arabic);
  remember_workspace(arabic);
  const std::string text = testing::read_file(xdg.path() / "KELVANE/desktop-runtime.json");
  EXPECT_NE(text.find("\\u0645"), std::string::npos) << text;
  EXPECT_EQ(load_workspace_state().workspace_root, arabic);
}

}  // namespace
}  // namespace kelvane::desktop
