#include "support/browser_guard.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <chrono>
#include <thread>

#include <unistd.h>

#include "contracts/operator_settings.h"
#include "support/proc_files.h"
#include "tools/chromium_browser.h"

namespace kelvane::testing {

void BrowserTest::SetUp() {
  temp_ = std::make_unique<TempDir>();
  tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", temp_->path().string());
}

void BrowserTest::TearDown() {
  // Helper processes of a killed browser may take a moment to vanish.
  std::vector<int> browsers = leftover_browsers();
  // Polls for up to about two seconds (20 waits of 100 ms) and stops as soon as a scan finds
  // nothing.
  for (int attempt = 0; attempt < 20 && !browsers.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    browsers = leftover_browsers();
  }
  // The streamed text is evaluated only on failure, so front() is never called on an empty list.
  EXPECT_TRUE(browsers.empty()) << browsers.size() << " browser process(es) left, first pid " << browsers.front();
  const auto profiles = leftover_profiles();
  EXPECT_TRUE(profiles.empty()) << "profile folder left: " << profiles.front();
  tmpdir_.reset();
  temp_.reset();
}

std::filesystem::path BrowserTest::browser() { return tools::_resolve_browser_path(contracts::OperatorSettings{}); }

std::vector<std::filesystem::path> BrowserTest::leftover_profiles() const {
  std::vector<std::filesystem::path> left;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(temp_->path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("kelvane-browser-", 0) == 0 || name.rfind("org.chromium.", 0) == 0) left.push_back(entry.path());
  }
  return left;
}

std::vector<int> BrowserTest::leftover_browsers() const {
  std::vector<int> left;
  // An unconfined browser names its profile on its command line; its helper
  // processes do not, but they inherit the TMPDIR this fixture set. A
  // confined one has neither (its profile and TMPDIR are the sandbox's
  // own), so every process descending from this one counts as well.
  const std::string profile_marker = "--user-data-dir=" + (temp_->path() / "kelvane-browser-").string();
  const std::string env_marker = std::string("TMPDIR=") + temp_->path().string() + '\0';
  const int self = ::getpid();
  std::map<int, int> parent_of;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == self) continue;
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const std::string stat = read_proc_file(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      if (state != "Z") parent_of[pid] = ppid;
    }
    if (read_proc_file(entry.path() / "cmdline").find(profile_marker) != std::string::npos ||
        read_proc_file(entry.path() / "environ").find(env_marker) != std::string::npos) {
      left.push_back(pid);
    }
  }
  for (const auto& [pid, ppid] : parent_of) {
    int up = ppid;
    for (int depth = 0; depth < 64 && up > 1 && up != self; ++depth) {
      const auto it = parent_of.find(up);
      up = it == parent_of.end() ? 0 : it->second;
    }
    if (up == self && std::find(left.begin(), left.end(), pid) == left.end()) left.push_back(pid);
  }
  return left;
}

}  // namespace kelvane::testing
