// A private world for publisher tests: HOME and the workspace are fresh
// temporary folders, and every GitHub and WordPress variable the publishers
// read is unset for the fixture's lifetime (set the ones a test needs with
// set()).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "contracts/operator_settings.h"
#include "support/test_env.h"

namespace kelvane::testing {

inline const std::vector<std::string>& publisher_variables() {
  // Built on the first call and shared afterwards, so the returned reference stays valid for later
  // callers.
  static const std::vector<std::string> names = {"KELVANE_GITHUB_REPOSITORY",
                                                 "GITHUB_REPOSITORY",
                                                 "GH_REPO",
                                                 "GITHUB_REPO",
                                                 "KELVANE_GITHUB_BRANCH",
                                                 "GITHUB_BRANCH",
                                                 "GH_BRANCH",
                                                 "KELVANE_GITHUB_API_BASE",
                                                 "GITHUB_API_BASE",
                                                 "KELVANE_GITHUB_TOKEN",
                                                 "GITHUB_TOKEN",
                                                 "GH_TOKEN",
                                                 "KELVANE_WORDPRESS_SITE_URL",
                                                 "WORDPRESS_SITE_URL",
                                                 "WP_SITE_URL",
                                                 "WORDPRESS_URL",
                                                 "KELVANE_WORDPRESS_USERNAME",
                                                 "WORDPRESS_USERNAME",
                                                 "WP_USERNAME",
                                                 "KELVANE_WORDPRESS_APP_PASSWORD",
                                                 "WORDPRESS_APP_PASSWORD",
                                                 "WP_APP_PASSWORD"};
  return names;
}

// The environment belongs to the whole process, so the overrides also reach code that knows
// nothing of this fixture. Build it before starting threads that read variables, and destroy
// nested fixtures in reverse order.
class PublisherEnv {
 public:
  PublisherEnv() {
    // Pushed first and therefore restored last. The destructor body empties scoped_ before the
    // members go, so HOME never points at a folder already removed.
    scoped_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().string()));
    for (const std::string& name : publisher_variables()) {
      // nullopt removes the variable, which differs from setting it to empty text; the old value
      // is kept for the destructor.
      scoped_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    settings_.workspace_root = workspace_.path();
  }
  // Restores the variables newest first, so a name set twice ends as before.
  ~PublisherEnv() {
    while (!scoped_.empty()) scoped_.pop_back();
  }
  PublisherEnv(const PublisherEnv&) = delete;
  PublisherEnv& operator=(const PublisherEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    // Adds a layer instead of changing the earlier one. After set("GH_REPO", "a/b") and
    // set("GH_REPO", "c/d"), unwinding goes back to "a/b", then to unset, then to the machine's
    // own value.
    scoped_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // Writes the workspace's SOUL.md.
  void workspace_soul(const std::string& text) const { workspace_.write("SOUL.md", text); }
  // Writes ~/.kelvane/runtime/docs/SOUL.md.
  void home_soul(const std::string& text) const { home_.write(".kelvane/runtime/docs/SOUL.md", text); }

  const contracts::OperatorSettings& settings() const { return settings_; }
  const TempDir& workspace() const { return workspace_; }
  const TempDir& home() const { return home_; }

 private:
  TempDir home_;
  TempDir workspace_;
  // Order matters: each entry remembers the value it found, so an entry may go only after those
  // pushed later. The pointers are needed because ScopedEnv can be neither copied nor moved.
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
  contracts::OperatorSettings settings_;
};

}  // namespace kelvane::testing
