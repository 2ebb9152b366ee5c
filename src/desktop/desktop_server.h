// The local desktop server: the web page and the JSON API behind it, on
// the loopback address by default.
//
// Who may call it. Every /api route needs the launch token of this start
// (LaunchGate) as `Authorization: Bearer TOKEN`, else 401; the one
// exception is POST /api/launch {code}, which trades a single-use launch
// code for the token. A signed-in browser sends its desktop session id as
// `X-Kelvane-Session: ID` beside the token: the id is handed out in that
// reply header by register, login, reset-password and device-start, and
// stands for the portal session token, which never leaves the desktop
// (DesktopSessions). No route reads a cookie and no GET route starts or
// changes a session; a device sign-in is polled with
// POST /api/auth/device/status {device_code} and completes only for the
// session that started it (GET answers 405).
//
// DesktopRequestHandler answers one request: it relays accounts, sign-in,
// keys and the manager's views to the account portal (PortalAccountClient)
// and runs workspace, boot and mission requests through the desktop
// runtime. KelvaneDesktopHttpServer binds it on an HttpServer (one thread
// per connection, so a long mission never holds up other requests).
// launch_desktop binds, opens the page in the browser and serves until
// SIGINT or SIGTERM.
//
// Routing. Every route is one entry of a table {method, path, access,
// handler} (desktop_server.cpp); a path is exact or has one {id} segment
// standing for any non-empty text (GET /api/runs/{id}/events). Before
// a handler runs, in this order: a method no route has answers 501; a POST
// or DELETE from another origin 403; the page and the portal's pages are
// served (no token); a body that is not JSON answers 415; a missing launch
// token 401 on every /api path but POST /api/launch; a path no route has
// for this method 404 (a known path asked with another method too); a
// route for a signed-in user without one 401 "Login required."; an
// administrator's route for anyone else 403 "Admin access required.".
//
// Who may run what. An administrator of the portal (the owner: the first
// account) runs missions in any folder. Any other account must be admitted
// by the owner (the portal's `admitted`, see LocalPortal) and runs missions,
// chooses workspaces and sees records only inside the folders granted to it
// (`folders`): else 403 "Folder not granted.". Each account remembers its own
// workspace; a new one starts in its first granted folder.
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
//   GET  /api/runs               {"runs": [{run_id, mission_id, status, objective, created_at}]}:
//                                the user's runs whose mission still runs (to follow after a reload)
//   GET  /api/runs/ID/events?after=SEQ  the run's events after SEQ (DesktopMissionRecords::run_events);
//                                when there is none yet it waits up to 25 s for one (at most 16
//                                requests wait at once, later ones are answered at once; a stop
//                                ends every wait); 404 for an unknown run or another user's
// /api/operate and /api/missions/resume take an optional `run_id` (letters,
// digits, '-' and '_'; new for every run, else 409) that a cancel names.
// Their `confirmed` and `dry_run` must be JSON booleans (else 400 "FIELD
// must be true or false.").
//   DELETE /api/user/keys?provider=P  relayed to the portal
//   GET  /api/admin/access       {"access": [{email, folders, granted_at}]}
//   POST /api/admin/access       {email, folders: [paths]} admits and grants
//                                (paths resolved here, must be folders);
//                                {email, revoke: true} withdraws
//   POST /api/launch/code        {code, expires_in}: a new launch code
//
// The embedded portal's own pages (device approval, e-mail verification,
// password reset) are served under /portal/ without the launch token; they
// work only with their single-use codes and tokens and never set a cookie.
//
// Besides the HTTP server's own Host and size checks, every POST whose
// Origin header is present and not the server's own origin is refused with
// 403 {"error": "Cross-site request refused."}, and a POST to /api with a
// body must say Content-Type: application/json (else 415).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/http_server.h"
#include "common/json.h"
#include "contracts/operator_settings.h"
#include "desktop/desktop_sessions.h"
#include "desktop/launch_gate.h"
#include "desktop/mission_records.h"
#include "desktop/portal_client.h"
#include "mission/journal_follower.h"

namespace kelvane::desktop {

// Who the handler lets in and how it reaches the embedded portal.
struct DesktopAccessOptions {
  std::shared_ptr<LaunchGate> gate;                    // null: a fresh one
  std::optional<std::filesystem::path> sessions_file;  // empty: sessions in memory only
  std::string portal_secret;                           // sent to the portal with every call
  std::string portal_pages_url;                        // the embedded portal's "http://HOST:PORT"; empty: none
  std::chrono::milliseconds events_wait{25'000};       // longest wait of GET /api/runs/ID/events
};

// Answers one request of the desktop API. Thread-safe: holds the settings
// and the portal client (read-only after construction), the launch gate and
// the sessions (each with its own lock).
class DesktopRequestHandler {
 public:
  // `app_settings` gives manager_email and the portal address and time-out.
  explicit DesktopRequestHandler(contracts::OperatorSettings app_settings, DesktopAccessOptions access = {});

  // The reply to `request` (which already passed the HTTP server's checks).
  // Never throws for a portal or runtime failure (those become error
  // replies); an unexpected failure propagates and the request ends
  // without a reply.
  ServerReply handle(const ServerRequest& request) const;

  // Ends every wait for run events now and makes later ones answer at once
  // (the server is stopping).
  void stop_following() const;

  const PortalAccountClient& portal() const { return portal_; }
  LaunchGate& gate() const { return *gate_; }
  DesktopSessions& sessions() const { return *sessions_; }

 private:
  // One request on its way through the route table (desktop_server.cpp),
  // and an entry of that table.
  struct Call;
  struct Route;
  static const std::vector<Route>& routes();
  // The route for `method` and `path` (an exact path before a pattern);
  // `known_method` says whether any route answers `method`.
  static const Route* find_route(const std::string& method, const std::string& path, bool& known_method);

  // Route handlers, one per entry of the table. The table's access level
  // has been checked: `Call::user` is set on routes for a signed-in user.
  ServerReply page(const Call& call) const;
  ServerReply portal_page(const Call& call) const;
  ServerReply launch(const Call& call) const;
  ServerReply launch_code(const Call& call) const;
  ServerReply ping(const Call& call) const;
  ServerReply auth_me(const Call& call) const;
  ServerReply logout(const Call& call) const;
  ServerReply device_start(const Call& call) const;
  ServerReply device_status(const Call& call) const;
  ServerReply device_status_by_get(const Call& call) const;
  ServerReply register_account(const Call& call) const;
  ServerReply login(const Call& call) const;
  ServerReply verify_email(const Call& call) const;
  ServerReply request_password_reset(const Call& call) const;
  ServerReply reset_password(const Call& call) const;
  ServerReply request_verification(const Call& call) const;
  ServerReply boot(const Call& call) const;
  ServerReply workspace_status(const Call& call) const;
  ServerReply workspace_set(const Call& call) const;
  ServerReply workspace_dialog(const Call& call) const;
  ServerReply workers(const Call& call) const;
  ServerReply user_keys(const Call& call) const;
  ServerReply user_keys_save(const Call& call) const;
  ServerReply user_keys_delete(const Call& call) const;
  // One tiny request to a provider with the user's saved fields.
  ServerReply provider_test(const Call& call) const;
  ServerReply operate(const Call& call) const;
  ServerReply chat(const Call& call) const;
  ServerReply mission_resume(const Call& call) const;
  ServerReply mission_cancel(const Call& call) const;
  // Undoes a finished mission's file edits (those whose files still hold
  // what the mission wrote) and says what it left alone.
  ServerReply mission_undo(const Call& call) const;
  ServerReply approvals(const Call& call) const;
  ServerReply approval_decide(const Call& call) const;
  ServerReply missions(const Call& call) const;
  ServerReply mission(const Call& call) const;
  ServerReply runs(const Call& call) const;
  ServerReply run_events(const Call& call) const;
  ServerReply admin_overview(const Call& call) const;
  ServerReply admin_users(const Call& call) const;
  ServerReply admin_approvals(const Call& call) const;
  ServerReply admin_missions(const Call& call) const;
  ServerReply admin_key_health(const Call& call) const;
  ServerReply admin_access(const Call& call) const;
  ServerReply admin_access_change(const Call& call) const;

  // The relayed payload, with a new desktop session for the portal token it brought.
  ServerReply signed_in_reply(const PortalApiReply& reply) const;
  // The portal token behind the request's desktop session, if signed in.
  std::optional<std::string> portal_token(const ServerRequest& request) const;
  std::optional<Json> current_user(const std::optional<std::string>& token) const;
  // The folder `user` works in for `workspace` (else its remembered one),
  // in `folder`; or the refusal to send (400 for a bad path, 403 when not
  // admitted or not granted).
  std::optional<ServerReply> authorize_folder(const Json& user, const std::optional<std::string>& workspace,
                                              std::filesystem::path& folder) const;
  // Authorizes the folder `user` works in now and keeps it as the
  // account's remembered one (boot and workspace status).
  std::optional<ServerReply> enter_workspace(const Json& user) const;
  std::optional<ServerReply> open_records(std::optional<DesktopMissionRecords>& records, const Json& user,
                                          const std::optional<std::string>& workspace) const;
  using RecordsAction = std::function<ServerReply(const DesktopMissionRecords&, const RequestUser&)>;
  // The answer of `act` on the caller's approvals and mission records in
  // `workspace`: a missing record answers 404, a refused change
  // (InvalidArgument) `refused_status`, any other error 500.
  ServerReply records_reply(const Call& call, const std::optional<std::string>& workspace, const RecordsAction& act,
                            int refused_status = 500) const;
  // Sends a decided approval to the portal's copy; a failure is logged.
  void sync_decision(const std::string& token, const Json& record) const;
  ServerReply mission_run(const Call& call, bool chat) const;
  // Runs (or, with `resume_mission_id`, resumes) one mission for `user`,
  // records its result and owner and syncs it.
  ServerReply run_for_user(const std::string& token, const Json& user, const std::string& prompt, const Json& body,
                           const std::optional<std::string>& resume_mission_id, bool chat) const;
  void sync_remote_mission(const std::string& token, const Json& result) const;

  contracts::OperatorSettings app_settings_;
  PortalAccountClient portal_;
  std::shared_ptr<LaunchGate> gate_;
  std::shared_ptr<DesktopSessions> sessions_;
  std::string portal_secret_;
  std::string portal_pages_url_;
  std::chrono::milliseconds events_wait_;
  std::shared_ptr<mission::FollowStop> follow_stop_;  // thread-safe itself
  std::shared_ptr<std::atomic<int>> waiting_followers_ = std::make_shared<std::atomic<int>>(0);
};

struct DesktopServerOptions {
  std::string host = "127.0.0.1";  // bind address
  int port = 0;                    // 0: a free port
  // Host header values accepted besides the bound address and the loopback
  // names (the environment's KELVANE_DESKTOP_ALLOWED_HOSTS, comma-separated,
  // when built by launch_desktop).
  std::vector<std::string> extra_allowed_hosts;
  DesktopAccessOptions access;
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

  // "http://" + bound host + ":" + bound port; for a wildcard bind
  // (0.0.0.0, ::) the loopback address on that port.
  std::string address() const;
  int port() const;
  const contracts::OperatorSettings& app_settings() const { return app_settings_; }
  // The launch token every /api call needs.
  const std::string& launch_token() const { return handler_->gate().token(); }
  DesktopRequestHandler& handler() const { return *handler_; }

 private:
  contracts::OperatorSettings app_settings_;
  std::string bind_host_;  // constant after construction
  std::shared_ptr<DesktopRequestHandler> handler_;
  std::unique_ptr<HttpServer> server_;
};

// The settings the desktop server runs with: defaults with memory off.
// (launch_desktop points portal_api_base_url at the local portal it starts
// in-process when KELVANE_PORTAL_API_BASE_URL is not set.)
contracts::OperatorSettings desktop_app_settings();

// Called once the server listens, with its address and launch token (for
// the person who started it; nothing else shows the token).
using BoundCallback = std::function<void(const std::string& address, const std::string& token)>;

// Logs the launch; when KELVANE_PORTAL_API_BASE_URL is not set, starts the
// local account portal in this process on a loopback port of its own (data
// in default_portal_data_dir(), administrator address KELVANE_MANAGER_EMAIL
// when set), answering only this desktop (a per-process secret) and with
// its pages served under this desktop's /portal/; binds (a bind failure is
// logged under "Server bind failed" and rethrown); writes the launch file
// (see launch_files.h); makes `workspace`, when given, the owner's
// workspace; opens the page in the default browser 0.45 s later when
// `open_browser` (open_desktop_page); then serves until the process gets
// SIGINT or SIGTERM (blocked in the calling thread and every server thread,
// and awaited here). Then logs "Desktop server shutting down", removes the
// launch file, stops accepting, waits at most 10 s for running missions and
// returns the address. A mission still running then keeps its thread (and
// its `running` mission record); their number goes to `*still_running`, and
// the caller should then end the process without unwinding.
// Binding to a non-loopback host prints and logs a warning.
std::string launch_desktop(const std::string& host = "127.0.0.1", int port = 0, bool open_browser = true,
                           const BoundCallback& on_bound = nullptr, std::size_t* still_running = nullptr,
                           const std::optional<std::string>& workspace = std::nullopt);

// Opens the running desktop (from the launch file) in the default browser
// on a private redirect page with a fresh launch code: xdg-open on Linux;
// when none is found, the redirect page's path goes to standard output.
// Throws Error "No KELVANE desktop is running for this user." when there is
// no launch file or the desktop does not answer.
void open_desktop_page();

}  // namespace kelvane::desktop
