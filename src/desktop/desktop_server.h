// The local desktop server: the web page and the JSON API behind it, on
// the loopback address by default.
//
// DesktopRequestHandler answers one request: it relays accounts, sign-in,
// keys and the manager's views to the account portal (PortalAccountClient),
// keeping the portal's session token in the page's cookie
// `kelvane_portal_session`, and runs workspace, boot and mission requests
// through the desktop runtime. KelvaneDesktopHttpServer binds it on an
// HttpServer (one thread per connection, so a long mission never holds up
// other requests). launch_desktop binds, opens the page in the browser and
// serves until SIGINT or SIGTERM.
//
// Routes beyond the portal relays, all for a signed-in user, on the
// workspace named by the `workspace_root` query (GET) or body field (POST),
// else the remembered one (see DesktopMissionRecords for who sees what):
//   GET  /api/approvals          {"approvals": [...]}
//   POST /api/approvals/decide   {approval_id, decision, notes} -> {"approval": record}
//   GET  /api/missions           {"missions": [{mission_id, status, objective, updated_at}]}
//   GET  /api/missions/ID        {"mission": audit record, "result": last result or null}
//   POST /api/missions/resume    {mission_id, confirmed, dry_run} -> the prompt result record
//   POST /api/missions/cancel    {run_id} -> {run_id, mission_id, status: "cancelling"};
//                                404 for an unknown run or another user's, 409 once it finished
// /api/operate and /api/missions/resume take an optional `run_id` (letters,
// digits, '-' and '_'; new for every run, else 409) that a cancel names.
//   DELETE /api/user/keys?provider=P  relayed to the portal
//
// Besides the HTTP server's own Host and size checks, every POST whose
// Origin header is present and not the server's own origin is refused with
// 403 {"error": "Cross-site request refused."}, and a POST with a body must
// say Content-Type: application/json (else 415), so no other web site can
// drive the API with the user's cookie.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "common/json.h"
#include "contracts/operator_settings.h"
#include "desktop/portal_client.h"

namespace kelvane::desktop {

// Answers one request of the desktop API. Thread-safe: holds only the
// settings and the portal client, both read-only after construction.
class DesktopRequestHandler {
 public:
  // `app_settings` gives manager_email and the portal address and time-out.
  explicit DesktopRequestHandler(contracts::OperatorSettings app_settings);

  // The reply to `request` (which already passed the HTTP server's checks).
  // Never throws for a portal or runtime failure (those become error
  // replies); an unexpected failure propagates and the request ends
  // without a reply.
  ServerReply handle(const ServerRequest& request) const;

  const PortalAccountClient& portal() const { return portal_; }

 private:
  ServerReply dispatch_get(const ServerRequest& request) const;
  ServerReply dispatch_post(const ServerRequest& request) const;
  ServerReply dispatch_delete(const ServerRequest& request) const;

  std::optional<Json> current_user(const std::optional<std::string>& token) const;
  ServerReply mission_run(const ServerRequest& request, const Json& user, bool chat) const;
  ServerReply mission_resume(const ServerRequest& request, const Json& user) const;
  // Runs (or, with `resume_mission_id`, resumes) one mission for `user`,
  // records its result and owner beside the audit log and syncs it.
  ServerReply run_for_user(const std::string& token, const Json& user, const std::string& prompt, const Json& body,
                           const std::optional<std::string>& resume_mission_id, bool chat) const;
  // Approvals and mission history of the request's workspace.
  ServerReply records_get(const ServerRequest& request, const Json& user) const;
  ServerReply approval_decide(const ServerRequest& request, const Json& user) const;
  ServerReply mission_cancel(const ServerRequest& request, const Json& user) const;
  void sync_remote_mission(const std::string& token, const Json& result) const;

  contracts::OperatorSettings app_settings_;
  PortalAccountClient portal_;
};

struct DesktopServerOptions {
  std::string host = "127.0.0.1";  // bind address
  int port = 0;                    // 0: a free port
  // Host header values accepted besides the bound address and the loopback
  // names (the environment's KELVANE_DESKTOP_ALLOWED_HOSTS, comma-separated,
  // when built by launch_desktop).
  std::vector<std::string> extra_allowed_hosts;
};

// The server object: settings (memory off), the portal client and the
// bound HTTP server. Binds in start(); serves on its own threads.
class KelvaneDesktopHttpServer {
 public:
  KelvaneDesktopHttpServer(DesktopServerOptions options, contracts::OperatorSettings app_settings);
  ~KelvaneDesktopHttpServer();
  KelvaneDesktopHttpServer(const KelvaneDesktopHttpServer&) = delete;
  KelvaneDesktopHttpServer& operator=(const KelvaneDesktopHttpServer&) = delete;

  // Binds and starts serving. Throws kelvane::Error naming the address.
  void start();
  // Stops accepting, waits at most `grace` for running requests (missions),
  // then closes the connections. A request still running after that keeps
  // its thread until it ends.
  void stop(std::chrono::milliseconds grace);
  std::size_t running_requests() const;

  // "http://" + bound host + ":" + bound port.
  std::string address() const;
  int port() const;
  const contracts::OperatorSettings& app_settings() const { return app_settings_; }

 private:
  contracts::OperatorSettings app_settings_;
  std::shared_ptr<DesktopRequestHandler> handler_;
  std::unique_ptr<HttpServer> server_;
};

// The settings the desktop server runs with: defaults with memory off.
// (launch_desktop points portal_api_base_url at the local portal it starts
// in-process when KELVANE_PORTAL_API_BASE_URL is not set.)
contracts::OperatorSettings desktop_app_settings();

// Called with the bound address once the server listens.
using BoundCallback = std::function<void(const std::string& address)>;

// Logs the launch; when KELVANE_PORTAL_API_BASE_URL is not set, starts the
// local account portal in this process on a loopback port of its own (data
// in default_portal_data_dir(), administrator address KELVANE_MANAGER_EMAIL
// when set) and points the portal client at it; binds (a bind failure is logged under "Server bind
// failed" and rethrown), opens the address in the default browser 0.45 s
// later when `open_browser` (xdg-open on Linux; when none is found, a log
// line and the address on standard output), then serves until the process
// gets SIGINT or SIGTERM (blocked in the calling thread and every server
// thread, and awaited here). Then logs "Desktop server shutting down",
// stops accepting, waits at most 10 s for running missions and returns the
// address. A mission still running then keeps its thread (and its
// `running` mission record); their number goes to `*still_running`, and the
// caller should then end the process without unwinding.
// Binding to a non-loopback host prints and logs a warning.
std::string launch_desktop(const std::string& host = "127.0.0.1", int port = 0, bool open_browser = true,
                           const BoundCallback& on_bound = nullptr, std::size_t* still_running = nullptr);

}  // namespace kelvane::desktop
