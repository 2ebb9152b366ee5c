/*
 * Checks path containment on fixed strings and link resolution in a real temporary directory.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c/d", "/a/b", true}, {"/a/b", "/a/b/", true},
      {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},      {"/x/b", "/a/b", false},
  };
  // "/a/bc" starts with the text "/a/b" but has another second component, so a string prefix test
  // would get it wrong.
  for (const Case& c : cases) {
    EXPECT_EQ(path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
  }
}

TEST(ResolvedPath, FollowsLinksAsFarAsThePathExists) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The path stops existing at "new", so the link is resolved on disk and the rest by name: "new"
  // and ".." cancel out, leaving real/file.txt.
  EXPECT_EQ(resolved_path(dir.path() / "link" / "new" / ".." / "file.txt"), dir.path() / "real" / "file.txt");
  EXPECT_EQ(resolved_path(dir.path() / "link"), dir.path() / "real");
  EXPECT_TRUE(resolved_path("relative/x").is_absolute());
}

}  // namespace
}  // namespace kelvane
