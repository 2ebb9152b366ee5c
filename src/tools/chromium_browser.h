// ChromiumSemanticBrowser: drives an installed Chromium, Chrome or Edge over
// the DevTools protocol to carry out a short list of page actions and report
// what the page offers (semantic_snapshot.h). Every run gets a fresh browser
// process with a private profile folder ("kelvane-browser-…" in the
// temporary folder). The protocol runs over a descriptor pair the browser
// inherits (devtools_pipe.h), never over a TCP port, so no other process can
// reach the browser; nothing of the user's own browser is visible and
// nothing survives the run.
//
// Several commands may be in flight: a dialog is answered while the call
// that opened it waits, and tabs the page opens are prepared as they appear.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "tools/devtools_pipe.h"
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
// exist and, outside Windows, be a system program: root-owned, writable by
// no one else, outside the workspace and home), else on Windows the first
// existing BROWSER_CANDIDATES entry and elsewhere the first
// BROWSER_PROGRAM_NAMES entry in the fixed system folders (or a PATH entry
// outside the workspace and home). Throws NotFound "No Chromium-compatible
// browser was found on this machine." (or naming the configured path that
// does not exist), PermissionError for a configured program that is not a
// system program.
std::filesystem::path _resolve_browser_path(const contracts::OperatorSettings& settings);

// One object per run. Not thread-safe; separate objects on separate threads
// share nothing (each has its own process, pipe and folder).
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
  // (status, summary, current_url, title, http_status when the last
  // navigation had one, session_isolated, browser_path, action_results,
  // action_trace, page_state, snapshot_text, evidence). Dialogs are
  // answered (alerts and leave-page questions accepted, confirm and prompt
  // as browser_dialogs says), downloads denied, and a tab an action opens
  // becomes the page; each is noted in the trace.
  // Blocks until the browser is shut down and its profile folder deleted,
  // on success and on failure alike. Throws InvalidArgument for an empty
  // list (nothing is started), BrowserActionError for browser and protocol
  // failures and for a local file outside the workspace, TimeoutError when
  // a page never gets past about:blank or the browser does not answer a
  // command within browser_timeout_seconds, and the action errors of
  // SemanticPage; Cancelled once the thread's cancel check (cancellation.h)
  // says stop, which every wait consults.
  Json run_actions(const Json& actions);

  // The snapshot record of the current page; only during a run.
  Json semantic_snapshot();

  // How snapshots read the page's accessibility tree (default: node by
  // node, as far as the snapshot needs), and what the latest one read.
  void set_snapshot_reading(SnapshotReading reading);
  const SnapshotStats& last_snapshot_stats() const { return _page.last_snapshot_stats(); }

  // The browser's own arguments for a profile folder: the executable,
  // "--remote-debugging-pipe", the profile, "--headless=new" when headless,
  // the fixed switches, "--no-sandbox" when asked, and "about:blank".
  //
  // A run starts them inside bubblewrap when the OS sandbox works here
  // (setting shell_sandbox not "off"): the shell sandbox's read-only root,
  // empty home and system folders, a private /tmp holding the profile, the
  // workspace read-only, the environment allow-list, but the host network
  // and user namespaces kept for Chromium's own sandbox, which stays on
  // (as root, everything runs as nobody). Only without bubblewrap, as root,
  // is Chromium's sandbox turned off, and the result's evidence says so.
  std::vector<std::string> launch_arguments(const std::filesystem::path& profile_dir,
                                            bool without_sandbox = false) const;

  const std::filesystem::path& browser_path() const { return _browser_path; }
  // The profile folder of the latest run on this machine's disk (kept after
  // shutdown, for diagnostics); empty when it ran inside the sandbox.
  const std::filesystem::path& last_profile_dir() const { return _profile_dir; }
  // Whether the latest run started inside bubblewrap.
  bool last_run_confined() const { return _confined; }

 private:
  using Clock = std::chrono::steady_clock;

  // What the browser has told about one tab's main frame.
  struct PageLoad {
    std::string url;                 // committed address, "" before the first commit
    bool dom_content = false;        // DOMContentLoaded of the committed document
    bool loaded = false;             // load, or loading stopped
    bool pending = false;            // a navigation was asked for and has not started loading
    Clock::time_point last_request;  // when the page last started a request
    int http_status = 0;             // status of the latest document response, 0 when none
    std::uint64_t navigations = 0;   // navigations asked for or started
  };
  struct Tab {
    std::string target_id;  // also the id of its main frame
    std::string session_id;
    PageLoad load;
  };

  // Sends one command on `session` ("" for the browser itself) without
  // waiting; returns its id.
  std::int64_t _post(const std::string& method, const Json& params, const std::string& session);
  // Waits for the reply to `id` (sent as `method`), handling every event that
  // comes first; returns the JSON text of its `result` ("" when absent),
  // valid until the next read. With `ax_nodes` the result is read as an
  // accessibility tree into it. Throws BrowserActionError for an error
  // reply, an unreadable reply or a lost pipe, TimeoutError at `deadline`.
  std::string_view _await(std::int64_t id, const std::string& method, Clock::time_point deadline,
                          std::vector<AxNode>* ax_nodes = nullptr);
  // A command on the current tab, awaited.
  std::string_view _command(const std::string& method, const Json& params, std::vector<AxNode>* ax_nodes = nullptr);
  Json _browser_command(const std::string& method, const Json& params);
  // Handles the next message, waiting for it up to `until` (events only;
  // replies to commands nobody waits for are dropped).
  void _pump_once(Clock::time_point until);
  void _on_event(const std::string& method, std::string_view params, const std::string& session);
  void _on_page_event(const std::string& method, const Json& params, const std::string& session, PageLoad& load,
                      const std::string& frame_id);
  void _on_attached(const Json& params);

  Json _send(const std::string& method, const Json& params) override;
  std::vector<AxNode> _full_ax_tree() override;
  DomNode _dom_tree() override;
  std::vector<std::vector<AxNode>> _read_ax_nodes(const std::vector<AxRead>& reads) override;
  std::string _evaluate_string(const std::string& expression) override;
  Json _call_on_object(const std::string& object_id, const std::string& function_declaration,
                       const Json& arguments) override;
  void _navigate(const std::string& url) override;
  void _wait_until_ready() override;
  std::uint64_t _navigation_count() override { return _tab.load.navigations; }
  void _after_action(std::uint64_t navigations_before) override;
  void _settle() override;

  bool _ready(Clock::time_point now) const;
  void _enable_page_domains(const std::string& session, bool await);
  void _take_opened_tab();
  void _check_local_address(const std::string& url) const;
  Json _take_notes();
  void _start();
  void _launch();
  void _shutdown();

  contracts::OperatorSettings _settings;
  std::filesystem::path _browser_path;
  std::filesystem::path _profile_dir;
  std::unique_ptr<process::ChildProcess> _process;
  std::unique_ptr<DevToolsPipe> _pipe;
  bool _confined = false;  // the latest run started inside bubblewrap
  std::int64_t _message_id = 0;
  Tab _tab;
  std::optional<Tab> _opened;    // a tab an action opened, taken over after it
  std::string _blocked_address;  // a local file outside the workspace the page went to
  std::vector<std::string> _notes;
  SemanticPage _page;
};

}  // namespace kelvane::tools
