/*
 * Drives a Chromium-type browser through its DevTools protocol over one pipe: it starts the
 * browser, runs a list of page actions, snapshots the page and kills the browser again. Commands
 * go out through _post with a rising id, and _await reads the pipe until that id answers. Events
 * are handled only while the pipe is being read, in _await or _pump_once, and they update the load
 * state of the tab, the notes and the blocked address that the waiting methods then test.
 * run_actions ties it together: _start must come first, and _shutdown follows on success and on
 * failure alike.
 */
#include "tools/chromium_browser.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/cancellation.h"
#include "common/child_process.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/regex.h"
#include "common/text.h"
#include "contracts/skill_output_keys.h"
#include "tools/command_sandbox.h"
#include "tools/path_text.h"
#include "tools/sandbox_profile.h"
#include "tools/protocol_reader.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kelvane::tools {
using Clock = std::chrono::steady_clock;

namespace {

// Ends in a space because _start appends the particular reason.
constexpr const char* kNoPageTarget = "Unable to connect to Chromium CDP page target. ";
constexpr const char* kNotConnected = "CDP socket is not connected.";
constexpr const char* kNotReady = "Browser page did not reach ready state before timeout.";
constexpr const char* kOutsideWorkspace = "The browser may open local files only inside the workspace.";

// A page counts as ready at load, or at DOMContentLoaded once it has
// started no request for this long (a page that never stops loading is
// used as it is).
constexpr std::chrono::milliseconds kQuietNetwork{300};

// A setting of 0 or less counts as 1 second. The product is taken in long long, so a large setting
// in seconds does not overflow int when turned into milliseconds.
std::chrono::milliseconds seconds_setting(int seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::max(seconds, 1)) * 1000);
}

// The regular-file test comes first because a folder can pass X_OK too. A path that cannot be
// examined counts as not executable instead of raising an error.
bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
#ifdef _WIN32
  return true;
#else
  return ::access(path.c_str(), X_OK) == 0;
#endif
}

// A private folder "kelvane-browser-XXXXXX" in the temporary folder: made
// with mode 0700 under a fresh name, so nothing planted there is reused.
std::filesystem::path make_profile_dir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
  // create_directory returns false without an error when the name is taken, so a clash moves on to
  // a fresh clock value; an existing folder is never adopted. After 100 failed tries the error is
  // raised.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = base / ("kelvane-browser-" + std::to_string(Clock::now().time_since_epoch().count()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) return candidate;
  }
  throw BrowserActionError("Unable to create a browser profile folder in " + path_text(base) + ".");
#else
  std::string pattern = (base / "kelvane-browser-XXXXXX").string();
  // mkdtemp writes the chosen letters over the six X of the buffer, so pattern holds the real
  // folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw BrowserActionError("Unable to create a browser profile folder in " + base.string() + ": " +
                             std::generic_category().message(errno) + ".");
  }
  return pattern;
#endif
}

// A browser stopped by a signal leaves the folder of its single-instance
// socket ("org.chromium.Chromium.XXXXXX" beside the profile, in the
// temporary folder), linked from the profile's SingletonSocket; it goes too.
void remove_singleton_folder(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  // The link has to be read while the profile still exists, so this runs before the profile is
  // deleted. A missing link means there is nothing to remove.
  const std::filesystem::path socket = std::filesystem::read_symlink(profile_dir / "SingletonSocket", ec);
  if (ec) return;
  const std::filesystem::path folder = socket.parent_path();
  // The link's target decides what gets deleted, so two conditions bound it: the folder must be a
  // sibling of the profile, and its name must start with a known browser prefix. For a profile in
  // /tmp, a link to /tmp/org.chromium.Chromium.AbC123/SingletonSocket removes that folder, while a
  // link to /home/x/SingletonSocket removes nothing.
  if (std::filesystem::weakly_canonical(folder.parent_path(), ec) !=
      std::filesystem::weakly_canonical(profile_dir.parent_path(), ec)) {
    return;
  }
  const std::string name = path_text(folder.filename());
  for (const char* prefix : {"org.chromium.", "com.google.Chrome.", "com.microsoft.Edge."}) {
    if (name.rfind(prefix, 0) == 0) {
      std::filesystem::remove_all(folder, ec);
      return;
    }
  }
}

// Gives strings without their quotes, null as empty text and anything else as compact JSON, so the
// number 12 becomes "12". Callers can therefore read a protocol field without checking its type
// first.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json::dump_compact(value);
}

// A member of a reply the envelope reader has checked; only a number
// beyond the range of a double still fails here.
Json parse_reply_part(const std::string& method, std::string_view text) {
  try {
    // Lone surrogates are replaced before parsing because the strings come from pages, and
    // JavaScript strings may hold half a pair, which has no valid UTF-8 form.
    return Json::parse(lone_surrogates_replaced(text));
  } catch (const Json::exception& e) {
    // Turned into a BrowserActionError, so callers see an unreadable reply as the same type as a
    // command the browser refused.
    throw BrowserActionError(method + " failed: its reply could not be read (" + e.what() + ").");
  }
}

// Installed in every document before its own scripts: notes when the
// document last changed, so a snapshot of a page that has been still for
// a while need not watch it first.
constexpr const char* kChangeWatch = R"JS((() => {
  const mark = () => { window.__kelvaneChanged = performance.now(); };
  mark();
  new MutationObserver(mark).observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
})())JS";

// Resolves once the document has not changed for 100 ms, or after 1 s.
constexpr const char* kSettleScript = R"JS(new Promise((resolve) => {
  const start = performance.now();
  let last = typeof window.__kelvaneChanged === 'number' ? window.__kelvaneChanged : start;
  const observer = new MutationObserver(() => { last = performance.now(); });
  observer.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
  const tick = () => {
    const now = performance.now();
    if (now - last >= 100 || now - start >= 1000) {
      observer.disconnect();
      resolve(true);
    } else {
      setTimeout(tick, Math.max(1, Math.min(100 - (now - last), 1000 - (now - start))));
    }
  };
  tick();
}))JS";

// Yields twice to the page's task queue: work a click scheduled (a form
// submission, a navigation) has asked the browser for by the time it resolves.
constexpr const char* kYieldScript = "new Promise((resolve) => setTimeout(() => setTimeout(resolve, 0), 0))";

bool starts_with_caseless(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::to_lower(text.substr(0, prefix.size())) == prefix;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a file: address (percent-decoded, without host, query
// or fragment).
std::filesystem::path file_url_path(std::string_view url) {
  // The caller must have matched the "file:" prefix already; substr throws on a shorter text.
  std::string_view rest = url.substr(std::string_view("file:").size());
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // With no slash after the host, find gives npos and min turns that into the whole rest, which
    // leaves an empty path.
    rest.remove_prefix(std::min(rest.find('/'), rest.size()));  // the host, "" or localhost
  }
  rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands, so "100%" stays "100%".
    if (rest[i] == '%' && i + 2 < rest.size() && hex_digit(rest[i + 1]) >= 0 && hex_digit(rest[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2]));
      i += 2;
    } else {
      decoded += rest[i];
    }
  }
#ifdef _WIN32
  if (decoded.size() > 2 && decoded[0] == '/' && decoded[2] == ':') decoded.erase(0, 1);  // "/C:/..."
#endif
  return path_from_text(decoded);
}

// Whether `path`, links resolved, lies in `root` (or is it).
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  // A path that cannot be resolved counts as outside, so every doubt leads to a refusal.
  if (ec) return false;
  const std::filesystem::path base = std::filesystem::weakly_canonical(root, ec);
  // An empty root has no components to compare and would otherwise contain every path.
  if (ec || base.empty()) return false;
  auto r = real.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++r) {
    if (b->empty()) continue;  // a trailing separator
    if (r == real.end() || *r != *b) return false;
  }
  return true;
}

// The folders a browser program must not come from.
std::vector<std::filesystem::path> untrusted_folders(const contracts::OperatorSettings& settings) {
  // The workspace always counts; the home folder is added only when HOME is set and not empty.
  std::vector<std::filesystem::path> untrusted = {resolved_path(settings.workspace_root)};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    untrusted.push_back(resolved_path(home));
  return untrusted;
}

// Inside the sandbox the profile lives on its private /tmp, so nothing of it
// reaches the disk and nothing survives the sandbox, however KELVANE ends.
constexpr const char* kConfinedProfile = "/tmp/kelvane-browser-profile";

}  // namespace

std::string build_file_url(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  // When links cannot be resolved, the path is only tidied as text, so an address is still
  // returned.
  if (ec) resolved = std::filesystem::absolute(path).lexically_normal();
  std::string raw = path_text(resolved);
#ifdef _WIN32
  for (char& c : raw) {
    if (c == '\\') c = '/';
  }
  if (!raw.empty() && raw.front() != '/') raw.insert(raw.begin(), '/');  // "/C:/..."
#endif
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char ch : raw) {
    // Taken as unsigned because char may be signed: a byte of a UTF-8 letter would otherwise be
    // negative and index kHex out of range. Such a letter is written byte by byte, so "é" becomes
    // "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/'
#ifdef _WIN32
                      || c == ':'
#endif
        ;
    if (keep) {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// A configured browser wins outright: if it cannot be used this throws and does not fall back to
// the search, so the operator never gets a different program from the one named. Without a
// setting, the first match of the platform's own list is taken.
std::filesystem::path _resolve_browser_path(const contracts::OperatorSettings& settings) {
  if (!settings.browser_path.empty()) {
    if (!is_executable_file(settings.browser_path)) {
      throw NotFound("The configured browser " + path_text(settings.browser_path) +
                     " does not exist or is not executable.");
    }
#ifndef _WIN32
    check_system_program(resolved_path(settings.browser_path), untrusted_folders(settings), "browser_path");
#endif
    return settings.browser_path;
  }
#ifdef _WIN32
  for (const std::string_view candidate : BROWSER_CANDIDATES) {
    const std::filesystem::path path{std::string(candidate)};
    if (is_executable_file(path)) return path;
  }
#else
  // Fixed system folders first, never a folder the workspace or the home
  // controls: a planted "chromium" on PATH is not started.
  std::vector<std::string> names;
  for (const std::string_view name : BROWSER_PROGRAM_NAMES) names.emplace_back(name);
  if (const auto found = find_system_program(names, untrusted_folders(settings))) return *found;
#endif
  throw NotFound("No Chromium-compatible browser was found on this machine.");
}

// The browser path is resolved here, so a missing browser is reported on construction, before any
// process starts. Members are initialised in the order of their declaration, so _settings must
// stay declared ahead of _browser_path and _page, which both read it.
ChromiumSemanticBrowser::ChromiumSemanticBrowser(contracts::OperatorSettings settings)
    : _settings(std::move(settings)),
      _browser_path(_resolve_browser_path(_settings)),
      _page(*this, SnapshotLimits{_settings.browser_snapshot_limit, _settings.browser_text_limit},
            seconds_setting(_settings.browser_timeout_seconds), SnapshotReading::fewest_nodes) {}

ChromiumSemanticBrowser::~ChromiumSemanticBrowser() { _shutdown(); }

// The profile folder is a parameter because a confined browser gets a path that exists only inside
// its sandbox. The program itself comes first in the list, which the shell command in _launch
// relies on.
std::vector<std::string> ChromiumSemanticBrowser::launch_arguments(const std::filesystem::path& profile_dir,
                                                                   bool without_sandbox) const {
  std::vector<std::string> args = {path_text(_browser_path), "--remote-debugging-pipe",
                                   "--user-data-dir=" + path_text(profile_dir)};
  if (_settings.browser_headless) args.emplace_back("--headless=new");
  for (const char* flag :
       {"--no-first-run", "--no-default-browser-check", "--disable-background-networking", "--disable-sync",
        "--disable-extensions", "--disable-default-apps", "--disable-popup-blocking", "--disable-notifications",
        "--disable-breakpad", "--disable-features=AutofillServerCommunication,OptimizationHints"}) {
    args.emplace_back(flag);
  }
  // Added only on request: it switches off Chromium's own sandbox, without which Chromium refuses
  // to run as root.
  if (without_sandbox) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  return args;
}

// Resets what an earlier run left behind, then launches, finds the first page, attaches to it and
// prepares it. Any failure on the way shuts the browser down before the error goes on, so the
// caller has nothing to clean up.
void ChromiumSemanticBrowser::_start() {
  try {
    _message_id = 0;
    _tab = Tab{};
    _opened.reset();
    _blocked_address.clear();
    _notes.clear();
    // The pipe must exist before _launch, which hands its child end to the new process, and that
    // end may be released only after the launch.
    _pipe = std::make_unique<DevToolsPipe>();
    _launch();
    _pipe->release_child_end();

    // The first page, attached in flattened mode: its commands carry its
    // session id over the one pipe.
    const Json targets = _browser_command("Target.getTargets", Json::object());
    for (const Json& info : targets.value("targetInfos", Json::array())) {
      if (info.is_object() && text_of(info.value("type", Json(""))) == "page") {
        // Stored before the attach command is sent: attaching also raises Target.attachedToTarget,
        // and _on_attached tells this page from a newly opened tab by its target id.
        _tab.target_id = text_of(info.value("targetId", Json("")));
        break;
      }
    }
    if (_tab.target_id.empty()) throw BrowserActionError(std::string(kNoPageTarget) + "The browser listed no page.");
    const Json attached =
        _browser_command("Target.attachToTarget", Json::object({{"targetId", _tab.target_id}, {"flatten", true}}));
    _tab.session_id = text_of(attached.value("sessionId", Json("")));
    if (_tab.session_id.empty()) throw BrowserActionError(std::string(kNoPageTarget) + "No session was opened.");
    // Tabs the page opens are attached as they appear, held until prepared.
    _browser_command("Target.setAutoAttach",
                     Json::object({{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}));
    // Sent without a session, like the other commands here, so it applies to the browser and not
    // just to the first tab.
    _browser_command("Browser.setDownloadBehavior", Json::object({{"behavior", "deny"}}));
    _enable_page_domains(_tab.session_id, true);
  } catch (...) {
    _shutdown();
    throw;
  }
}

// Prefers bubblewrap on Linux. If that is not active the browser starts unconfined, unless the
// setting demands a sandbox, in which case this throws. _confined and _profile_dir are cleared
// first because _shutdown and the evidence in run_actions read them.
void ChromiumSemanticBrowser::_launch() {
  _confined = false;
  _profile_dir.clear();
#ifdef __linux__
  const CommandSandbox sandbox(_settings);
  if (sandbox.active()) {
    SandboxOptions profile;
    profile.bubblewrap = _settings.bubblewrap_program;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') profile.home = resolved_path(home);
    const std::filesystem::path workspace = resolved_path(_settings.workspace_root);
    profile.id_owner = workspace;
    // The browser shows local pages of the workspace and writes nothing there.
    profile.binds.push_back({workspace, false, true});
    const std::filesystem::path state = resolved_path(_settings.state_root());
    std::error_code ec;
    // The state folder is hidden only when it exists and its path begins with the workspace path,
    // since the workspace as a whole is made visible to the browser.
    if (state.string().rfind(workspace.string(), 0) == 0 && std::filesystem::exists(state, ec)) {
      profile.hidden.push_back(state);
    }
    // Chromium's own sandbox makes user namespaces and needs its address
    // space unlimited; pages need the network.
    profile.network = true;
    profile.disable_userns = false;
    profile.chdir = "/tmp";
    // Chromium reads its protocol from descriptors 3 and 4; the pipe's end is
    // kept under its own number and moved there by the shell that becomes
    // the browser (bash: dash takes single-digit descriptors only).
    const int end = _pipe->child_end();
    const std::string fd = std::to_string(end);
    // The program and its arguments reach the shell as "$0" and "$@", so no path is ever parsed as
    // shell text. With child end 12 the script reads: exec "$0" "$@" 3<&12 4>&12 12<&-, which puts
    // the one descriptor on both 3 and 4 and then closes its old number. exec replaces the shell,
    // so no extra process stays in between.
    std::vector<std::string> command = {"/bin/bash", "-c",
                                        "exec \"$0\" \"$@\" 3<&" + fd + " 4>&" + fd + " " + fd + "<&-"};
    for (const std::string& arg : launch_arguments(kConfinedProfile, false)) command.push_back(arg);
    SandboxLaunch launch = build_sandbox(profile, command);
    process::ProcessOptions options;
    options.argv = std::move(launch.argv);
    options.confinement = std::move(launch.confinement);
    // The script duplicates this descriptor by its number, so it has to stay open under that
    // number until the shell runs.
    options.confinement.keep_fds.push_back(end);
    options.environment = allowed_environment(process::child_environment(), {},
                                              profile.home.empty() ? "/tmp" : profile.home.string(), "/tmp", "/tmp");
    _process = std::make_unique<process::ChildProcess>(options);
    // Set only once the process has been created, so the evidence never names a sandbox that did
    // not start. _profile_dir stays empty on this path, and _shutdown then has no folder on the
    // disk to delete.
    _confined = true;
    return;
  }
  if (sandbox.mode() == SandboxMode::REQUIRED) {
    throw PermissionError(
        "The browser must run in an OS sandbox (setting shell_sandbox is `required`), but "
        "bubblewrap does not work on this machine.");
  }
#endif
  // The unconfined browser gets a real folder, remembered in _profile_dir so that _shutdown can
  // delete it. The child end is listed twice because one descriptor serves both directions.
  _profile_dir = make_profile_dir();
  _process = std::make_unique<process::ChildProcess>(launch_arguments(_profile_dir, running_as_root()),
                                                     std::vector<int>{_pipe->child_end(), _pipe->child_end()});
}

// With await false the commands are only sent. _on_attached needs that: it runs inside a wait, and
// a second wait nested in it would read and drop the reply the outer one is waiting for.
void ChromiumSemanticBrowser::_enable_page_domains(const std::string& session, bool await) {
  // Sent together; the browser answers them in order.
  std::vector<std::pair<std::int64_t, std::string>> sent;
  for (const char* domain : {"Page.enable", "Runtime.enable", "DOM.enable", "Accessibility.enable", "Network.enable"}) {
    sent.emplace_back(_post(domain, Json::object(), session), domain);
  }
  sent.emplace_back(_post("Page.addScriptToEvaluateOnNewDocument", Json::object({{"source", kChangeWatch}}), session),
                    "Page.addScriptToEvaluateOnNewDocument");
  if (!await) return;
  const auto deadline = Clock::now() + seconds_setting(_settings.browser_timeout_seconds);
  // Waiting in the order of sending matters, since _await discards every reply whose id is not the
  // one it was given. All of them share one deadline.
  for (const auto& [id, method] : sent) _await(id, method, deadline);
}

// Sends without waiting and returns the id to pass to _await; a caller that ignores the id leaves
// the reply to be skipped later. Ids start at 1 in each run and are shared by all sessions, so an
// id alone identifies a reply. An empty session addresses the browser itself.
std::int64_t ChromiumSemanticBrowser::_post(const std::string& method, const Json& params, const std::string& session) {
  if (!_pipe || !_pipe->open()) throw BrowserActionError(kNotConnected);
  const std::int64_t id = ++_message_id;
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params.is_object() ? params : Json::object();
  if (!session.empty()) message["sessionId"] = session;
  const int seconds = std::max(_settings.browser_timeout_seconds, 1);
  _pipe->write(json::dump_compact(message), Clock::now() + seconds_setting(seconds),
               "The browser did not take " + method + " within " + std::to_string(seconds) + " s.");
  return id;
}

// Reads messages until the reply with this id arrives and handles each event met on the way.
// Replies with other ids are dropped, not stored, so commands sent together must be awaited in
// their sending order. The returned view owns no text, so callers parse it before they read the
// pipe again.
std::string_view ChromiumSemanticBrowser::_await(std::int64_t id, const std::string& method, Clock::time_point deadline,
                                                 std::vector<AxNode>* ax_nodes) {
  while (true) {
    if (!_pipe || !_pipe->open()) throw BrowserActionError(kNotConnected);
    const std::optional<std::string_view> text = _pipe->read(deadline);
    if (!text) {
      const int seconds = std::max(_settings.browser_timeout_seconds, 1);
      throw TimeoutError("The browser did not answer " + method + " within " + std::to_string(seconds) + " s.");
    }
    // The browser writes a reply's id first, so only the awaited reply is
    // read as a tree.
    const std::optional<std::int64_t> lead = leading_message_id(*text);
    // The node list is passed along only when the leading id matches, so no other message can add
    // accessibility nodes to it.
    auto envelope = read_protocol_envelope(*text, lead == id ? ax_nodes : nullptr);
    if (!envelope) {
      // An unreadable message is an error only when it is the awaited reply; anything else is
      // skipped, so one bad event does not end the command.
      if (lead == id) throw BrowserActionError(method + " failed: its reply could not be read (not well-formed JSON).");
      continue;  // an event or a late reply nobody waits for
    }
    if (envelope->id) {
      if (*envelope->id != id) continue;
      // The reply turned out to be the awaited one although its id did not lead the text. The
      // first pass ran without the node list, so the text is read again to fill it.
      if (ax_nodes && lead != id) envelope = read_protocol_envelope(*text, ax_nodes);
      if (!envelope->error.empty()) {
        throw BrowserActionError(method + " failed: " + json::dump_compact(parse_reply_part(method, envelope->error)));
      }
      return envelope->result;
    }
    if (!envelope->method.empty()) _on_event(envelope->method, envelope->params, envelope->session_id);
  }
}

// Waits for at most one message and returns quietly when none comes by the given time, so the
// caller can test its condition again. Replies are ignored: here they can only belong to commands
// that nobody is waiting for.
void ChromiumSemanticBrowser::_pump_once(Clock::time_point until) {
  if (!_pipe || !_pipe->open()) throw BrowserActionError(kNotConnected);
  const std::optional<std::string_view> text = _pipe->read(until);
  if (!text) return;
  const auto envelope = read_protocol_envelope(*text);
  if (envelope && !envelope->id && !envelope->method.empty()) {
    _on_event(envelope->method, envelope->params, envelope->session_id);
  }
}

std::string_view ChromiumSemanticBrowser::_command(const std::string& method, const Json& params,
                                                   std::vector<AxNode>* ax_nodes) {
  // The session is read at the moment of sending, so once _take_opened_tab has switched tabs the
  // next command goes to the new one.
  const std::int64_t id = _post(method, params, _tab.session_id);
  // Each reply is awaited at most browser_timeout_seconds, so a page whose
  // script never yields cannot hold the run forever; a search that waits in
  // the page for its target gets a little more than its own limit.
  auto limit = seconds_setting(_settings.browser_timeout_seconds);
  // The extra time covers promises that run on the page's clock. With a setting of 1 second the
  // limit is 3 seconds, which leaves room for the settle script, itself allowed a full second.
  if (params.is_object() && params.value("awaitPromise", false)) limit += std::chrono::seconds(2);
  return _await(id, method, Clock::now() + limit, ax_nodes);
}

Json ChromiumSemanticBrowser::_browser_command(const std::string& method, const Json& params) {
  const std::int64_t id = _post(method, params, "");
  const std::string_view result = _await(id, method, Clock::now() + seconds_setting(_settings.browser_timeout_seconds));
  // A result that is not an object is given as an empty one, so callers can look up members and
  // fall back to their defaults.
  if (result.empty() || result.front() != '{') return Json::object();
  return parse_reply_part(method, result);
}

void ChromiumSemanticBrowser::_on_event(const std::string& method, std::string_view params_text,
                                        const std::string& session) {
  const bool page_event = method.rfind("Page.", 0) == 0 || method.rfind("Network.", 0) == 0;
  // Filtered by name before the parameters are parsed, so frequent events that change nothing here
  // cost no JSON tree.
  if (!page_event && method != "Target.attachedToTarget") return;  // console, DOM, runtime events
  // Parsing without exceptions gives a discarded value on bad input, which is not an object, so
  // the next line drops the event.
  Json params = Json::parse(lone_surrogates_replaced(params_text), nullptr, false);
  if (!params.is_object()) return;
  if (method == "Target.attachedToTarget") {
    // Handled before the sessions are compared, because it announces a session that neither tab
    // record knows yet. Events of any session other than the current tab or the opened one have no
    // effect.
    _on_attached(params);
  } else if (session == _tab.session_id) {
    _on_page_event(method, params, session, _tab.load, _tab.target_id);
  } else if (_opened && session == _opened->session_id) {
    _on_page_event(method, params, session, _opened->load, _opened->target_id);
  }
}

void ChromiumSemanticBrowser::_on_page_event(const std::string& method, const Json& params, const std::string& session,
                                             PageLoad& load, const std::string& frame_id) {
  // Empty for events that carry no frame id at their top level, such as the dialog, load and
  // frameNavigated events. Their branches must therefore stay above the test that skips inner
  // frames, or they would be skipped with them.
  const std::string frame = text_of(params.value("frameId", Json("")));
  if (method == "Page.javascriptDialogOpening") {
    const std::string type = text_of(params.value("type", Json("")));
    // An alert offers no choice, and refusing a beforeunload dialog would keep the page from
    // leaving, so both are accepted whatever the setting. A confirm or prompt is accepted only
    // when browser_dialogs says "accept" in any letter case, and is dismissed otherwise.
    const bool accept =
        type == "alert" || type == "beforeunload" || text::to_lower(text::trim(_settings.browser_dialogs)) == "accept";
    // Sent at once and not awaited: an open dialog blocks the page's scripts, so the command being
    // waited for might not be answered until the dialog closes.
    _post("Page.handleJavaScriptDialog", Json::object({{"accept", accept}}), session);
    _notes.push_back("dialog: " + type + " '" + text_of(params.value("message", Json(""))) + "' " +
                     (accept ? "accepted" : "dismissed"));
  } else if (method == "Network.requestWillBeSent") {
    load.last_request = Clock::now();
  } else if (method == "Network.responseReceived") {
    // Only the document of the tab's main frame sets the status; images, scripts and inner frames
    // also report responses and would overwrite it.
    if (frame == frame_id && text_of(params.value("type", Json(""))) == "Document") {
      const Json response = params.value("response", Json::object());
      if (response.is_object() && response.value("status", Json(0)).is_number()) {
        load.http_status = response.value("status", Json(0)).get<int>();
      }
    }
  } else if (method == "Page.domContentEventFired") {
    load.dom_content = true;
  } else if (method == "Page.loadEventFired") {
    load.dom_content = load.loaded = true;
  } else if (method == "Page.frameNavigated") {
    const Json info = params.value("frame", Json::object());
    // A frame without parentId is a top frame. A new document has taken over, so the readiness of
    // the one before it is withdrawn until its own events arrive.
    if (info.is_object() && !info.contains("parentId") && text_of(info.value("id", Json(""))) == frame_id) {
      load.url = text_of(info.value("url", Json(""))) + text_of(info.value("urlFragment", Json("")));
      load.dom_content = load.loaded = false;
      // An error page stands for the address it could not show.
      for (const std::string& address : {load.url, text_of(info.value("unreachableUrl", Json("")))}) {
        // Only recorded here, since this can run in the middle of an unrelated command.
        // _wait_until_ready and run_actions test the address and throw. It stays set until the
        // next _start, so moving on to another page does not clear it.
        if (starts_with_caseless(address, "file:") && !inside(file_url_path(address), _settings.workspace_root)) {
          _blocked_address = address;
        }
      }
    }
  } else if (frame != frame_id) {
    // an inner frame's navigation: the page's own readiness covers it
  } else if (method == "Page.frameRequestedNavigation" || method == "Page.frameScheduledNavigation") {
    // Pending blocks readiness although the old document still counts as loaded; without it, a
    // wait right after a click would return the page that is about to go away.
    load.pending = true;
    ++load.navigations;
  } else if (method == "Page.frameStartedLoading") {
    load.pending = false;
    load.dom_content = load.loaded = false;
    load.last_request = Clock::now();
    // One navigation may be counted twice, once when requested and once when it starts loading.
    // That does no harm, because the counter is only compared for equality with an earlier value.
    ++load.navigations;
  } else if (method == "Page.frameClearedScheduledNavigation") {
    load.pending = false;
  } else if (method == "Page.navigatedWithinDocument") {
    // A change within the document, such as a new fragment, loads nothing, so the readiness flags
    // stay as they are.
    load.pending = false;
    load.url = text_of(params.value("url", Json("")));
  } else if (method == "Page.frameStoppedLoading") {
    load.pending = false;
    // Also ends the wait for a load that was stopped before its load event; _ready accepts loaded
    // without dom_content.
    load.loaded = true;
  }
}

void ChromiumSemanticBrowser::_on_attached(const Json& params) {
  const std::string session = text_of(params.value("sessionId", Json("")));
  const Json info = params.value("targetInfo", Json::object());
  const std::string target = info.is_object() ? text_of(info.value("targetId", Json(""))) : "";
  const std::string type = info.is_object() ? text_of(info.value("type", Json(""))) : "";
  // The tab already in use is announced as well when _start attaches to it, and must not be taken
  // for a new one.
  if (session.empty() || target == _tab.target_id) return;
  // Only one opened tab is held at a time; further ones are ignored until _take_opened_tab has
  // emptied the slot.
  if (type == "page" && !_opened) {
    // Prepared before it runs, so no event of its first load is missed.
    _opened = Tab{target, session, PageLoad{}};
    // Starts the quiet period now, so a default time stamp cannot make the new tab look long
    // silent.
    _opened->load.last_request = Clock::now();
    _enable_page_domains(session, false);
  }
  // Whatever else attached (a second tab, a worker) runs on unwatched.
  _post("Runtime.runIfWaitingForDebugger", Json::object(), session);
}

// Makes the opened tab the current one, together with the load state its events have gathered so
// far. The former tab stays open, but its events no longer match a session and are ignored.
void ChromiumSemanticBrowser::_take_opened_tab() {
  if (!_opened) return;
  _tab = std::move(*_opened);
  _opened.reset();
  _notes.push_back("new tab: the run continues on the tab the page opened");
}

Json ChromiumSemanticBrowser::_send(const std::string& method, const Json& params) {
  const std::string_view result = _command(method, params);
  if (result.empty() || result.front() != '{') return Json::object();
  return parse_reply_part(method, result);
}

std::vector<AxNode> ChromiumSemanticBrowser::_full_ax_tree() {
  std::vector<AxNode> nodes;
  // Read from the reply in the pass that pairs it with the command: the
  // tree is never built as a document.
  _command("Accessibility.getFullAXTree", Json::object(), &nodes);
  return nodes;
}

DomNode ChromiumSemanticBrowser::_dom_tree() {
  Json params = Json::object();
  // A depth of -1 asks for the whole tree instead of the top levels, and pierce includes shadow
  // roots and the documents of inner frames.
  params["depth"] = -1;
  params["pierce"] = true;
  // Read in the pass over the reply (megabytes on a large page), never
  // built as a document.
  std::optional<DomNode> root = read_dom_document(_command("DOM.getDocument", params));
  if (!root) throw BrowserActionError("DOM.getDocument failed: its reply could not be read.");
  return std::move(*root);
}

// Returns one list per read, in the order of the reads. A children read passes its id on as text,
// while the other kind names a DOM node and needs the id as a number.
std::vector<std::vector<AxNode>> ChromiumSemanticBrowser::_read_ax_nodes(const std::vector<AxRead>& reads) {
  const std::string partial = "Accessibility.getPartialAXTree";
  const std::string children = "Accessibility.getChildAXNodes";
  // All are sent before the first reply is awaited; the page answers them
  // in order, so the round trips overlap.
  std::vector<std::int64_t> ids;
  ids.reserve(reads.size());
  for (const AxRead& read : reads) {
    Json params = Json::object();
    if (read.children) {
      params["id"] = read.id;
    } else {
      std::int64_t backend_id = 0;
      const auto [end, error] = std::from_chars(read.id.data(), read.id.data() + read.id.size(), backend_id);
      // The whole text must be a number: "12a" stops the conversion before the end and is refused,
      // as is an empty id or one too large for 64 bits.
      if (error != std::errc() || end != read.id.data() + read.id.size()) {
        throw BrowserActionError("Not a DOM node id: " + read.id);
      }
      params["backendNodeId"] = backend_id;
      params["fetchRelatives"] = false;
    }
    ids.push_back(_post(read.children ? children : partial, params, _tab.session_id));
  }
  std::vector<std::vector<AxNode>> out(reads.size());
  // One deadline covers the whole batch, so many slow replies cannot add up to many timeouts.
  const auto deadline = Clock::now() + seconds_setting(_settings.browser_timeout_seconds);
  for (std::size_t k = 0; k < reads.size(); ++k) {
    _await(ids[k], reads[k].children ? children : partial, deadline, &out[k]);
  }
  return out;
}

std::string ChromiumSemanticBrowser::_evaluate_string(const std::string& expression) {
  Json params = Json::object();
  params["expression"] = expression;
  params["returnByValue"] = true;
  // A page value read while the page navigates away is read again on the
  // next document, a bounded number of times.
  Json reply;
  for (int attempt = 1;; ++attempt) {
    try {
      reply = _send("Runtime.evaluate", params);
      break;
    } catch (const BrowserActionError& e) {
      // Makes at most three attempts and retries only when a navigation ended the command; other
      // failures pass through at once. The wait in between lets the next document load, and it may
      // also switch to an opened tab.
      if (!navigation_ended(e.what()) || attempt == 3) throw;
      _wait_until_ready();
    }
  }
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return "";
  const auto value = result->find("value");
  return value == result->end() ? "" : text_of(*value);
}

// Each argument is wrapped as a value, so ["a", 2] is sent as [{"value":"a"},{"value":2}]. Null
// comes back when the function threw as well as when it returned null or nothing, so callers
// cannot tell these apart.
Json ChromiumSemanticBrowser::_call_on_object(const std::string& object_id, const std::string& function_declaration,
                                              const Json& arguments) {
  Json args = Json::array();
  if (arguments.is_array()) {
    for (const Json& argument : arguments) args.push_back(Json::object({{"value", argument}}));
  }
  Json params = Json::object();
  params["objectId"] = object_id;
  params["functionDeclaration"] = function_declaration;
  params["arguments"] = std::move(args);
  params["returnByValue"] = true;
  const Json reply = _send("Runtime.callFunctionOn", params);
  if (reply.contains("exceptionDetails")) return nullptr;  // the function threw
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return nullptr;
  const auto value = result->find("value");
  return value == result->end() ? Json(nullptr) : *value;
}

// Covers addresses given to _navigate, before anything is sent. Pages that move to a local file by
// themselves are caught in _on_page_event. Other schemes pass.
void ChromiumSemanticBrowser::_check_local_address(const std::string& url) const {
  if (starts_with_caseless(text::trim(url), "file:") &&
      !inside(file_url_path(text::trim(url)), _settings.workspace_root)) {
    throw BrowserActionError(kOutsideWorkspace);
  }
}

void ChromiumSemanticBrowser::_navigate(const std::string& url) {
  _check_local_address(url);
  // Marked before the command is sent: the events may arrive while its reply is awaited, and they
  // must find the flag set in order to clear it. Until then the old document cannot count as
  // ready.
  _tab.load.pending = true;
  ++_tab.load.navigations;
  _tab.load.last_request = Clock::now();
  const Json reply = _send("Page.navigate", Json::object({{"url", url}}));
  const std::string error_text = text_of(reply.value("errorText", Json("")));
  if (!error_text.empty()) throw BrowserActionError(error_text);
  if (!reply.contains("loaderId")) _tab.load.pending = false;  // within the document: nothing loads
  _wait_until_ready();
}

bool ChromiumSemanticBrowser::_ready(Clock::time_point now) const {
  const PageLoad& load = _tab.load;
  // The start page never counts as ready, so waiting before any navigation runs to the deadline
  // and ends in a TimeoutError.
  if (load.url.empty() || load.url == "about:blank" || load.pending) return false;
  // A finished load is enough by itself. Otherwise, with the last request at 1000 ms, a page past
  // DOMContentLoaded becomes ready at 1300 ms, and each new request moves that moment on.
  return load.loaded || (load.dom_content && now - load.last_request >= kQuietNetwork);
}

void ChromiumSemanticBrowser::_wait_until_ready() {
  const auto deadline = Clock::now() + seconds_setting(_settings.browser_timeout_seconds);
  while (true) {
    // Done first in every round, so that readiness is judged on the new tab as soon as the page
    // has opened one.
    _take_opened_tab();
    if (!_blocked_address.empty()) throw BrowserActionError(kOutsideWorkspace);
    const auto now = Clock::now();
    if (_ready(now)) return;
    if (now >= deadline) {
      // A page that keeps loading is used as it is; about:blank never counts.
      if (!_tab.load.url.empty() && _tab.load.url != "about:blank") return;
      throw TimeoutError(kNotReady);
    }
    auto wake = deadline;
    // No event marks the end of the quiet period, so the wait must end by itself at that moment.
    // Before DOMContentLoaded only an event can change the answer, and the full deadline is used.
    if (_tab.load.dom_content && !_tab.load.pending) wake = std::min(wake, _tab.load.last_request + kQuietNetwork);
    // At least one millisecond ahead, so a wake time already past still gives the pipe a chance to
    // deliver a message.
    _pump_once(std::max(wake, now + std::chrono::milliseconds(1)));
  }
}

// Expects the navigation count from before the action. The yield gives work scheduled by the
// action time to reach the browser, and its events are handled while the reply is awaited. The
// full wait follows only if a tab was opened, a navigation is pending or the count has changed, so
// a click that loads nothing costs just the yield.
void ChromiumSemanticBrowser::_after_action(std::uint64_t navigations_before) {
  try {
    _command("Runtime.evaluate", Json::object({{"expression", kYieldScript}, {"awaitPromise", true}}));
  } catch (const BrowserActionError& e) {
    // A navigation that cuts the script off is an expected outcome of an action and is followed
    // below; any other error is real.
    if (!navigation_ended(e.what())) throw;
  }
  if (_opened || _tab.load.pending || _tab.load.navigations != navigations_before) _wait_until_ready();
}

void ChromiumSemanticBrowser::_settle() {
  // A page that redirects while it settles (a script or a refresh after
  // load) is followed, a bounded number of times.
  for (int round = 0; round < 4; ++round) {
    _wait_until_ready();
    const std::uint64_t navigations = _tab.load.navigations;
    try {
      _command("Runtime.evaluate", Json::object({{"expression", kSettleScript}, {"awaitPromise", true}}));
    } catch (const BrowserActionError& e) {
      if (!navigation_ended(e.what())) throw;
    }
    // Settled only if nothing moved during the script: no new tab, no pending navigation and the
    // same count. Otherwise the finding belongs to a document that is being replaced, and the
    // round is repeated.
    if (!_opened && !_tab.load.pending && _tab.load.navigations == navigations) return;
  }
  // After four rounds the page is taken once it is ready, even if it keeps redirecting.
  _wait_until_ready();
}

Json ChromiumSemanticBrowser::semantic_snapshot() { return _page.semantic_snapshot(); }

void ChromiumSemanticBrowser::set_snapshot_reading(SnapshotReading reading) { _page.set_reading(reading); }

// Empties the list as it hands it over, so each note is reported once, with the action during
// which it arose.
Json ChromiumSemanticBrowser::_take_notes() {
  Json notes = Json::array();
  for (std::string& note : _notes) notes.push_back(std::move(note));
  _notes.clear();
  return notes;
}

// May be called repeatedly and on a start that got only halfway, since each part is checked first.
// The process goes before the profile folder, because a running browser would go on writing into
// it.
void ChromiumSemanticBrowser::_shutdown() {
  if (_pipe) {
    _pipe->close();
    _pipe.reset();
  }
  if (_process) {
    // Nothing of the profile is kept, so the browser is not asked to save
    // it: the whole group goes at once.
    _process->kill_group();
    _process.reset();
  }
  if (!_profile_dir.empty()) {
    // Must come before the profile is removed: the link that names the other folder lies inside
    // it.
    remove_singleton_folder(_profile_dir);
    std::error_code ignored;
    std::filesystem::remove_all(_profile_dir, ignored);
  }
}

Json ChromiumSemanticBrowser::run_actions(const Json& actions) {
  if (!actions.is_array() || actions.empty()) {
    throw InvalidArgument("browser-executor requires at least one browser action.");
  }
  struct ShutdownGuard {
    ChromiumSemanticBrowser& self;
    ~ShutdownGuard() { self._shutdown(); }
  };
  _start();
  // Created only after _start, which cleans up after its own failures. From here on every way out
  // of the method, including a throw from an action, stops the browser.
  const ShutdownGuard guard{*this};

  Json results = Json::array();
  int index = 0;
  for (const Json& action : actions) {
    // Actions are numbered from 1. The first one that throws ends the run, and the results
    // gathered so far are not returned.
    Json result = _page._perform_action(++index, action);
    // Checked before the result is kept, so whatever an action read from a file outside the
    // workspace is never handed out. The same check follows the snapshot, because the page may
    // move while it is taken.
    if (!_blocked_address.empty()) throw BrowserActionError(kOutsideWorkspace);
    if (Json notes = _take_notes(); !notes.empty()) result["notes"] = std::move(notes);
    results.push_back(std::move(result));
  }
  const Json snapshot = _page.semantic_snapshot();
  if (!_blocked_address.empty()) throw BrowserActionError(kOutsideWorkspace);
  const std::string url = _evaluate_string("location.href");
  const std::string title = _evaluate_string("document.title");
  const std::string count = text_of(snapshot["interactive_count"]);

  Json out = Json::object();
  out["status"] = "completed";
  out["summary"] = "Browser mission completed on `" + url + "` with " + std::to_string(results.size()) +
                   " action(s). Captured " + count + " interactive node(s) from the accessibility tree.";
  out["current_url"] = url;
  out["title"] = title;
  // Left out when no status was recorded, as with a local file.
  if (_tab.load.http_status > 0) out["http_status"] = _tab.load.http_status;
  out["session_isolated"] = true;
  out["browser_path"] = path_text(_browser_path);
  // Built before the results are moved into the output below, which leaves the variable without
  // them.
  std::string trace = _format_action_trace(results);
  // Notes that arose after the last action, during the snapshot or the reads of address and title,
  // belong to no result and are added to the end of the trace.
  for (const Json& note : _take_notes()) trace += "\n- " + text_of(note);
  out["action_results"] = std::move(results);
  out["action_trace"] = std::move(trace);
  out["page_state"] = snapshot["page_state"];
  out[contracts::output_key::kSnapshotText] = snapshot[contracts::output_key::kSnapshotText];
  Json evidence = Json::array({"url:" + url, "title:" + title, "interactive_count:" + count});
  if (_tab.load.http_status > 0) evidence.push_back("http_status:" + std::to_string(_tab.load.http_status));
  // Mirrors the choice made in _launch: a confined browser names bubblewrap, and an unconfined one
  // running as root reports that Chromium's own sandbox was off. An unconfined browser of an
  // ordinary user adds no entry.
  if (_confined) {
    evidence.push_back("sandbox:bubblewrap");
  } else if (running_as_root()) {
    evidence.push_back("sandbox:disabled (running as root, --no-sandbox)");
  }
  out["evidence"] = std::move(evidence);
  return out;
}

}  // namespace kelvane::tools
