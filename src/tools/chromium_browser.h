// ChromiumSemanticBrowser: drives an installed Chromium, Chrome or Edge over
// the DevTools protocol to carry out a short list of page actions and report
// what the page offers (semantic_snapshot.h). Every run gets a fresh browser
// process with a private profile folder ("kelvane-browser-…" in the
// temporary folder) and a debugging port of its own, so nothing of the
// user's own browser is visible and nothing survives the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "contracts/operator_settings.h"
#include "tools/semantic_snapshot.h"

namespace kelvane::process {
class ChildProcess;
}

namespace kelvane::tools {

// Installed browsers tried on Windows, in this order.
inline constexpr std::string_view BROWSER_CANDIDATES[] = {
    "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
    "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
    "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
    "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"};
// Program names looked up on the search path elsewhere, in this order.
inline constexpr std::string_view BROWSER_PROGRAM_NAMES[] = {"chromium", "chromium-browser", "google-chrome",
                                                             "google-chrome-stable", "microsoft-edge"};

// An address in a text: http://, https://, file:// or data:text/html, up
// to the first white space, back-quote or quote (case-insensitive).
inline constexpr const char* URL_PATTERN = R"((?:https?://|file://|data:text/html,)[^\s`"']+)";

// The standard file URI (RFC 8089) of the absolute, link-resolved form of
// `path`, every byte outside the unreserved set and "/" percent-encoded.
std::string build_file_url(const std::filesystem::path& path);

// The browser executable: the setting `browser_path` when set (it must
// exist), else on Windows the first existing BROWSER_CANDIDATES entry and
// elsewhere the first BROWSER_PROGRAM_NAMES entry found by
// find_system_program (fixed system folders, then PATH entries outside the
// workspace and the home folder). Throws
// NotFound "No Chromium-compatible browser was found on this machine." (or
// naming the configured path that does not exist).
std::filesystem::path _resolve_browser_path(const contracts::OperatorSettings& settings);

// One object per run. Not thread-safe; separate objects on separate threads
// share nothing (each has its own process, port, folder and socket).
class ChromiumSemanticBrowser final : private PageProtocol {
 public:
  // Resolves the executable; throws what _resolve_browser_path throws.
  explicit ChromiumSemanticBrowser(contracts::OperatorSettings settings);
  // Shuts down whatever is still running.
  ~ChromiumSemanticBrowser() override;
  ChromiumSemanticBrowser(const ChromiumSemanticBrowser&) = delete;
  ChromiumSemanticBrowser& operator=(const ChromiumSemanticBrowser&) = delete;

  // Starts the browser, performs `actions` (a list of action maps) in
  // order, takes a final snapshot and returns the run result record
  // (status, summary, current_url, title, session_isolated, browser_path,
  // action_results, action_trace, page_state, snapshot_text, evidence).
  // Blocks until the browser is shut down and its profile folder deleted,
  // on success and on failure alike. Throws InvalidArgument for an empty
  // list (nothing is started), BrowserActionError for browser and protocol
  // failures, TimeoutError when a page is not ready or the browser does not
  // answer a command within browser_timeout_seconds, and the action errors
  // of SemanticPage; Cancelled once the thread's cancel check
  // (cancellation.h) says stop, which every wait consults.
  Json run_actions(const Json& actions);

  // The snapshot record of the current page; only during a run.
  Json semantic_snapshot();

  // The launch arguments for a profile folder: the executable, the port
  // argument (port 0: the browser picks a free one and writes it to the
  // profile's DevToolsActivePort), the profile, "--headless=new" when
  // headless, the fixed switches, "--no-sandbox" when running as root, and
  // "about:blank".
  std::vector<std::string> launch_arguments(const std::filesystem::path& profile_dir) const;

  const std::filesystem::path& browser_path() const { return _browser_path; }
  // The debugging port and profile folder of the latest run (kept after
  // shutdown, for diagnostics).
  int last_port() const { return _port; }
  const std::filesystem::path& last_profile_dir() const { return _profile_dir; }
  // Time the latest run spent in its fixed pauses (polls, the pause after a
  // click, the pause before deleting the profile).
  std::chrono::milliseconds paused() const { return _paused; }

 private:
  struct Socket;

  // Sends one command and returns the JSON text of its reply's `result`
  // ("" when absent), valid until the next command; with `ax_nodes` the
  // result is read as an accessibility tree into it (read_protocol_envelope).
  // Throws BrowserActionError for an error reply or a lost socket,
  // TimeoutError when no reply comes within browser_timeout_seconds.
  std::string_view _command(const std::string& method, const Json& params, std::vector<AxNode>* ax_nodes = nullptr);
  Json _send(const std::string& method, const Json& params) override;
  std::vector<AxNode> _full_ax_tree() override;
  std::string _evaluate_string(const std::string& expression) override;
  Json _call_on_object(const std::string& object_id, const std::string& function_declaration,
                       const Json& arguments) override;
  void _navigate(const std::string& url) override;
  void _wait_until_ready() override;
  void _pause(std::chrono::milliseconds duration) override;

  void _start();
  std::string _wait_for_page_target();
  void _shutdown();

  contracts::OperatorSettings _settings;
  std::filesystem::path _browser_path;
  int _port = 0;
  std::filesystem::path _profile_dir;
  std::unique_ptr<process::ChildProcess> _process;
  std::unique_ptr<Socket> _socket;
  std::int64_t _message_id = 0;
  std::chrono::milliseconds _paused{0};
  SemanticPage _page;
};

}  // namespace kelvane::tools
