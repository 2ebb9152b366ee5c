#include "tools/chromium_browser.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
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
#include "common/http_client.h"
#include "common/regex.h"
#include "common/text.h"
#include "tools/path_text.h"
#include "tools/protocol_reader.h"
#include "tools/sandbox_profile.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kelvane::tools {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNoPageTarget = "Unable to connect to Chromium CDP page target. ";
constexpr const char* kNotConnected = "CDP socket is not connected.";
constexpr const char* kNotReady = "Browser page did not reach ready state before timeout.";

std::chrono::milliseconds seconds_setting(int seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::max(seconds, 1)) * 1000);
}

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
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = base / ("kelvane-browser-" + std::to_string(Clock::now().time_since_epoch().count()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) return candidate;
  }
  throw BrowserActionError("Unable to create a browser profile folder in " + path_text(base) + ".");
#else
  std::string pattern = (base / "kelvane-browser-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw BrowserActionError("Unable to create a browser profile folder in " + base.string() + ": " +
                             std::generic_category().message(errno) + ".");
  }
  return pattern;
#endif
}

// The port Chromium wrote to the first line of <profile>/DevToolsActivePort,
// or 0 while it has not (completely) written it.
int read_active_port(const std::filesystem::path& profile_dir) {
  std::ifstream file(profile_dir / "DevToolsActivePort");
  std::string line;
  if (!file || !std::getline(file, line)) return 0;
  const std::string_view digits = text::trim(line);
  if (digits.empty() || digits.size() > 5) return 0;
  int port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port > 0 && port < 65536 ? port : 0;
}

// A browser stopped by a signal leaves the folder of its single-instance
// socket ("org.chromium.Chromium.XXXXXX" beside the profile, in the
// temporary folder), linked from the profile's SingletonSocket; it goes too.
void remove_singleton_folder(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  const std::filesystem::path socket = std::filesystem::read_symlink(profile_dir / "SingletonSocket", ec);
  if (ec) return;
  const std::filesystem::path folder = socket.parent_path();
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

struct WsAddress {
  std::string host;
  unsigned short port = 0;
  std::string path;
};

// ws://127.0.0.1:PORT/devtools/page/ID; only loopback peers are accepted,
// since the address comes from the browser's HTTP endpoint.
WsAddress parse_ws_url(const std::string& url) {
  static const Regex pattern("cdp websocket url", R"(^ws://(127\.0\.0\.1|localhost|\[::1\]):(\d{1,5})(/\S*)$)",
                             Regex::kCaseless);
  const auto match = pattern.search(url);
  if (!match) throw BrowserActionError(std::string(kNoPageTarget) + "Unexpected debugger address " + url + ".");
  WsAddress address;
  std::string host(match->str(1));
  address.host = host == "[::1]" ? "::1" : (text::to_lower(host) == "localhost" ? "127.0.0.1" : host);
  address.port = static_cast<unsigned short>(std::stoi(std::string(match->str(2))));
  address.path = std::string(match->str(3));
  return address;
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json::dump_compact(value);
}

// A member of a reply the envelope reader has checked; only a number
// beyond the range of a double still fails here.
Json parse_reply_part(const std::string& method, std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw BrowserActionError(method + " failed: its reply could not be read (" + e.what() + ").");
  }
}

}  // namespace

// The web socket to the page target. Every operation runs on a private
// event loop on the calling thread until it completes or its deadline
// passes; a missed deadline closes the connection, so a late reply can
// never be taken for the answer to a later command.
struct ChromiumSemanticBrowser::Socket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  bool open = false;

  // Runs the loop until `done`; throws TimeoutError `message` at the deadline
  // and Cancelled once the thread's cancel check says stop.
  void wait(const bool& done, Clock::time_point deadline, const std::string& message) {
    io.restart();
    while (!done) {
      const auto now = Clock::now();
      const bool cancelled = cancellation::requested();
      if (now >= deadline || cancelled) {
        close();
        io.restart();
        io.run();  // lets the aborted operation finish before its state goes away
        if (cancelled) throw Cancelled();
        throw TimeoutError(message);
      }
      io.run_one_for(std::min<Clock::duration>(deadline - now, cancellation::kPollInterval));
    }
  }

  // Starts one asynchronous operation through `start`, which passes on the
  // completion handler it is given, and runs the loop until the operation
  // completes; returns its error code. Throws as wait() does at the deadline.
  template <typename Start>
  beast::error_code complete(Start&& start, Clock::time_point deadline, const std::string& timeout_message) {
    beast::error_code ec;
    bool done = false;
    start([&](beast::error_code e, auto&&...) {
      ec = e;
      done = true;
    });
    wait(done, deadline, timeout_message);
    return ec;
  }

  void connect(const WsAddress& address, Clock::time_point deadline) {
    const tcp::endpoint endpoint(asio::ip::make_address(address.host), address.port);
    beast::error_code ec = complete([&](auto handler) { ws.next_layer().async_connect(endpoint, std::move(handler)); },
                                    deadline, std::string(kNoPageTarget) + "Connecting to the page target timed out.");
    if (ec) throw BrowserActionError(std::string(kNoPageTarget) + ec.message());
    ws.read_message_max(0);  // no limit: a large page's accessibility tree is one message
    const std::string host = address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]";
    ec = complete(
        [&](auto handler) {
          ws.async_handshake(host + ":" + std::to_string(address.port), address.path, std::move(handler));
        },
        deadline, std::string(kNoPageTarget) + "The web-socket handshake timed out.");
    if (ec) throw BrowserActionError(std::string(kNoPageTarget) + ec.message());
    ws.text(true);
    open = true;
  }

  void write(const std::string& message, Clock::time_point deadline, const std::string& timeout_message) {
    const beast::error_code ec = complete(
        [&](auto handler) { ws.async_write(asio::buffer(message), std::move(handler)); }, deadline, timeout_message);
    if (ec) fail(ec);
  }

  // The next whole message, read into the one buffer the socket keeps (it
  // keeps its size, so a large reply is not regrown on every snapshot);
  // the view is valid until the next read.
  std::string_view read(Clock::time_point deadline, const std::string& timeout_message) {
    buffer.clear();
    const beast::error_code ec =
        complete([&](auto handler) { ws.async_read(buffer, std::move(handler)); }, deadline, timeout_message);
    if (ec) fail(ec);
    const auto data = buffer.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // A failed read or write leaves the stream unusable: drop it and report.
  [[noreturn]] void fail(const beast::error_code& ec) {
    close();
    throw BrowserActionError("CDP socket failed: " + ec.message());
  }

  // Drops the connection without the closing handshake (the browser is
  // about to be stopped, or the connection is no longer trustworthy).
  void close() {
    open = false;
    beast::error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws.next_layer().close(ignored);
  }
};

std::string build_file_url(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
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

std::filesystem::path _resolve_browser_path(const contracts::OperatorSettings& settings) {
  if (!settings.browser_path.empty()) {
    if (is_executable_file(settings.browser_path)) return settings.browser_path;
    throw NotFound("The configured browser " + path_text(settings.browser_path) +
                   " does not exist or is not executable.");
  }
#ifdef _WIN32
  for (const std::string_view candidate : BROWSER_CANDIDATES) {
    const std::filesystem::path path{std::string(candidate)};
    if (is_executable_file(path)) return path;
  }
#else
  // Fixed system folders, then PATH entries outside the workspace and the
  // home folder, where workspace code could plant a look-alike.
  std::vector<std::filesystem::path> untrusted = {resolved_path(settings.workspace_root)};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    untrusted.push_back(resolved_path(home));
  const std::vector<std::string> names(std::begin(BROWSER_PROGRAM_NAMES), std::end(BROWSER_PROGRAM_NAMES));
  if (const auto found = find_system_program(names, untrusted)) return *found;
#endif
  throw NotFound("No Chromium-compatible browser was found on this machine.");
}

ChromiumSemanticBrowser::ChromiumSemanticBrowser(contracts::OperatorSettings settings)
    : _settings(std::move(settings)),
      _browser_path(_resolve_browser_path(_settings)),
      _page(*this, SnapshotLimits{_settings.browser_snapshot_limit, _settings.browser_text_limit}) {}

ChromiumSemanticBrowser::~ChromiumSemanticBrowser() { _shutdown(); }

std::vector<std::string> ChromiumSemanticBrowser::launch_arguments(const std::filesystem::path& profile_dir) const {
  std::vector<std::string> args = {path_text(_browser_path), "--remote-debugging-port=0",
                                   "--user-data-dir=" + path_text(profile_dir)};
  if (_settings.browser_headless) args.emplace_back("--headless=new");
  for (const char* flag :
       {"--no-first-run", "--no-default-browser-check", "--disable-background-networking", "--disable-sync",
        "--disable-extensions", "--disable-default-apps", "--disable-popup-blocking", "--disable-notifications",
        "--disable-breakpad", "--disable-features=AutofillServerCommunication,OptimizationHints"}) {
    args.emplace_back(flag);
  }
  // Chromium refuses to start as root with its own sandbox on.
  if (running_as_root()) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  return args;
}

void ChromiumSemanticBrowser::_start() {
  try {
    _port = 0;
    _message_id = 0;
    _paused = std::chrono::milliseconds(0);
    _profile_dir = make_profile_dir();
    _process = std::make_unique<process::ChildProcess>(launch_arguments(_profile_dir));
    const std::string ws_url = _wait_for_page_target();
    _socket = std::make_unique<Socket>();
    _socket->connect(parse_ws_url(ws_url), Clock::now() + seconds_setting(_settings.browser_timeout_seconds));
    for (const char* domain : {"Page.enable", "Runtime.enable", "DOM.enable", "Accessibility.enable"}) {
      _send(domain, Json::object());
    }
  } catch (...) {
    _shutdown();
    throw;
  }
}

std::string ChromiumSemanticBrowser::_wait_for_page_target() {
  const HttpClient client;
  const auto deadline = Clock::now() + seconds_setting(_settings.browser_timeout_seconds);
  std::string last_error;
  while (true) {
    if (!_process->running()) {
      throw BrowserActionError(std::string(kNoPageTarget) + "The browser exited with status " +
                               std::to_string(_process->exit_status()) + " before opening its debugging port.");
    }
    if (_port == 0) _port = read_active_port(_profile_dir);
    if (_port == 0) {
      last_error = "The browser has not written DevToolsActivePort yet.";
    } else {
      try {
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(_port) + "/json/list";
        request.timeout = std::chrono::milliseconds(1000);
        const HttpResponse reply = client.send(request);
        if (reply.status != 200) {
          last_error = "HTTP " + std::to_string(reply.status) + " from /json/list.";
        } else {
          last_error.clear();
          const Json targets = json::parse(reply.body, "the browser's target list");
          if (targets.is_array()) {
            for (const Json& target : targets) {
              if (target.is_object() && text_of(target.value("type", Json(""))) == "page") {
                const std::string ws = text_of(target.value("webSocketDebuggerUrl", Json("")));
                if (!ws.empty()) return ws;
              }
            }
          }
        }
      } catch (const Cancelled&) {
        throw;
      } catch (const Error& e) {
        last_error = e.what();
      }
    }
    // The port file appears a fraction of a second after the start, so it
    // is looked for every 20 ms; /json/list is read every 0.2 s.
    const std::chrono::milliseconds pause(_port == 0 ? 20 : 200);
    if (Clock::now() + pause > deadline) break;
    _pause(pause);
  }
  throw BrowserActionError(std::string(kNoPageTarget) + last_error);
}

std::string_view ChromiumSemanticBrowser::_command(const std::string& method, const Json& params,
                                                   std::vector<AxNode>* ax_nodes) {
  if (!_socket || !_socket->open) throw BrowserActionError(kNotConnected);
  const std::int64_t id = ++_message_id;
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = params.is_object() ? params : Json::object();
  // Each reply is awaited at most browser_timeout_seconds, so a page whose
  // script never yields cannot hold the run forever.
  const int seconds = std::max(_settings.browser_timeout_seconds, 1);
  const auto deadline = Clock::now() + seconds_setting(seconds);
  const std::string timeout_message =
      "The browser did not answer " + method + " within " + std::to_string(seconds) + " s.";
  _socket->write(json::dump_compact(message), deadline, timeout_message);
  while (true) {
    // Events carry no id; they are discarded, as are replies to other ids
    // and messages that are not JSON objects.
    const auto envelope = read_protocol_envelope(_socket->read(deadline, timeout_message), ax_nodes);
    if (!envelope || envelope->id != id) continue;
    if (!envelope->error.empty()) {
      throw BrowserActionError(method + " failed: " + json::dump_compact(parse_reply_part(method, envelope->error)));
    }
    return envelope->result;
  }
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

std::string ChromiumSemanticBrowser::_evaluate_string(const std::string& expression) {
  Json params = Json::object();
  params["expression"] = expression;
  params["returnByValue"] = true;
  const Json reply = _send("Runtime.evaluate", params);
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return "";
  const auto value = result->find("value");
  return value == result->end() ? "" : text_of(*value);
}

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

void ChromiumSemanticBrowser::_navigate(const std::string& url) {
  const Json reply = _send("Page.navigate", Json::object({{"url", url}}));
  const std::string error_text = text_of(reply.value("errorText", Json("")));
  if (!error_text.empty()) throw BrowserActionError(error_text);
  _wait_until_ready();
}

void ChromiumSemanticBrowser::_wait_until_ready() {
  const auto deadline = Clock::now() + seconds_setting(_settings.browser_timeout_seconds);
  while (true) {
    const std::string href = _evaluate_string("location.href");
    const std::string state = _evaluate_string("document.readyState");
    if (!href.empty() && href != "about:blank" && state == "complete") return;
    if (Clock::now() + std::chrono::milliseconds(250) > deadline) break;
    _pause(std::chrono::milliseconds(250));
  }
  throw TimeoutError(kNotReady);
}

void ChromiumSemanticBrowser::_pause(std::chrono::milliseconds duration) {
  // Slept in slices, so a cancelled mission stops a long wait action too.
  for (auto left = duration; left.count() > 0; left -= cancellation::kPollInterval) {
    cancellation::throw_if_requested();
    std::this_thread::sleep_for(std::min(left, cancellation::kPollInterval));
  }
  _paused += duration;
}

Json ChromiumSemanticBrowser::semantic_snapshot() { return _page.semantic_snapshot(); }

void ChromiumSemanticBrowser::_shutdown() {
  if (_socket) {
    _socket->close();
    _socket.reset();
  }
  if (_process) {
    if (_process->running()) {
      _process->terminate();
      _process->wait_for(std::chrono::seconds(5));
    }
    // Also sweeps the browser's helper processes left in its group.
    _process->kill_group();
    _process.reset();
    // Not _pause: shutting down also ends a cancelled run, and must not throw.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    _paused += std::chrono::milliseconds(200);
  }
  if (!_profile_dir.empty()) {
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
  const ShutdownGuard guard{*this};

  Json results = Json::array();
  int index = 0;
  for (const Json& action : actions) results.push_back(_page._perform_action(++index, action));
  const Json snapshot = _page.semantic_snapshot();
  const std::string url = _evaluate_string("location.href");
  const std::string title = _evaluate_string("document.title");
  const std::string count = text_of(snapshot["interactive_count"]);

  Json out = Json::object();
  out["status"] = "completed";
  out["summary"] = "Browser mission completed on `" + url + "` with " + std::to_string(results.size()) +
                   " action(s). Captured " + count + " interactive node(s) from the accessibility tree.";
  out["current_url"] = url;
  out["title"] = title;
  out["session_isolated"] = true;
  out["browser_path"] = path_text(_browser_path);
  std::string trace = _format_action_trace(results);
  out["action_results"] = std::move(results);
  out["action_trace"] = std::move(trace);
  out["page_state"] = snapshot["page_state"];
  out["snapshot_text"] = snapshot["snapshot_text"];
  Json evidence = Json::array({"url:" + url, "title:" + title, "interactive_count:" + count});
  if (running_as_root()) evidence.push_back("sandbox:disabled (running as root, --no-sandbox)");
  out["evidence"] = std::move(evidence);
  return out;
}

}  // namespace kelvane::tools
