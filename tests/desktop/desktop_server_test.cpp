// The desktop server run for real on port 0 against the portal stand-in,
// with a private HOME, temporary folder and workspace.
#include "desktop/desktop_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "common/crypto.h"
#include "common/http_client.h"
#include "desktop/desktop_page.h"
#include "common/process_owner.h"
#include "mission/council_clusters.h"
#include "mission/mission_audit.h"
#include "mission/run_events.h"
#include "runtime/state_store.h"
#include "models/providers/provider_registry.h"
#include "support/fake_clock.h"
#include "support/portal_stand_in.h"
#include "support/test_env.h"

namespace kelvane::desktop {
namespace {

namespace fs = std::filesystem;
using testing::PortalStandIn;
using testing::ScriptedReply;

// One answer in several forms: body for checks on values, raw for checks on exact bytes or on text
// that must be absent, response for headers. The body is null when the raw text is not JSON, as
// with the HTML page.
struct Reply {
  int status = 0;
  Json body;
  std::string raw;
  HttpResponse response;
};

// Runs a real server in front of a scripted portal. SetUp starts the server, tests talk to it over
// HTTP through call(), and as() supplies the headers of a signed-in user. Checks on portal_ then
// show what the desktop forwarded. The council runtime, environment and current directory are
// shared by the whole process, so TearDown resets them between tests.
class DesktopServerTest : public ::testing::Test {
 protected:
  DesktopServerTest() {
    // The administrator is not admitted to a folder here, yet the route table below expects the
    // workspace routes to answer that account as well.
    portal_.add_user("user@example.com", "pw-user");
    portal_.add_user("admin@example.com", "pw-admin", /*is_admin=*/true);
    // Admitted everywhere, starting in the test workspace: most tests are about other things.
    portal_.admit("user@example.com", {workspace_.path().string(), "/"});
  }
  void SetUp() override {
    fs::current_path(workspace_.path());
    start_server(portal_.base_url());
  }
  // The server goes first, so no request is still using the council runtime when it is reset. The
  // process leaves workspace_ last, before the member is destroyed.
  void TearDown() override {
    server_.reset();
    mission::CouncilClusters::process()._reset_cluster();
    fs::current_path(before_);
  }

  // May be called again within a test to replace the server, as PortalConnectionFailuresAnswer502
  // does. The new one has its own port, launch token and sessions, so values taken from the old
  // one must not be reused.
  void start_server(const std::string& portal_url) {
    contracts::OperatorSettings settings = desktop_app_settings();
    settings.portal_api_base_url = portal_url;
    // The same number comes back as portal_timeout_seconds from /api/auth/me, so the tests that
    // expect 5 there have to change with it.
    settings.portal_request_timeout_seconds = 5;
    server_ = std::make_unique<KelvaneDesktopHttpServer>(DesktopServerOptions{}, settings);
    server_->start();
  }

  // Sends the launch token unless the headers bring an Authorization of their own.
  Reply call(const std::string& method, const std::string& path, const std::optional<std::string>& body = std::nullopt,
             HttpHeaders headers = {}) const {
    // Just the presence of the header counts, even with an empty value, which is how
    // no_launch_token() keeps the token out. The name is compared exactly, so tests must write it
    // with this capitalisation.
    bool authorized = false;
    for (const auto& [name, value] : headers) authorized = authorized || name == "Authorization";
    if (!authorized) headers.emplace_back("Authorization", "Bearer " + server_->launch_token());
    HttpRequest request;
    request.method = method;
    request.url = server_->address() + path;
    // No body and an empty body differ: with std::nullopt no Content-Type is added, while a body
    // without a type is labelled as JSON. CrossSiteAndFormPostsAreRefused depends on both.
    if (body) {
      request.body = *body;
      bool typed = false;
      for (const auto& [name, value] : headers) typed = typed || name == "Content-Type";
      if (!typed) headers.emplace_back("Content-Type", "application/json");
    }
    request.headers = std::move(headers);
    Reply reply;
    reply.response = HttpClient().send(request);
    reply.status = reply.response.status;
    reply.raw = reply.response.body;
    // A reply that is not JSON is no error here, since some tests ask for the page itself.
    try {
      reply.body = Json::parse(reply.raw);
    } catch (const Json::exception&) {
      reply.body = nullptr;
    }
    return reply;
  }
  // A desktop session standing for the portal session `token`.
  HttpHeaders as(const std::string& token) const {
    // Puts the portal token straight into the server's session store, without the login route. It
    // therefore also works for a token the portal has expired or has not issued, which the tests
    // of stale sessions and of an unreachable portal use.
    return {{"X-Kelvane-Session", server_->handler().sessions().open(token)}};
  }
  // An empty value rather than a missing header: call() would fill in a missing one.
  static HttpHeaders no_launch_token() { return {{"Authorization", ""}}; }
  // Portal sessions of the user, a second admitted user and the administrator.
  std::tuple<std::string, std::string, std::string> three_people() {
    // The second user is admitted to "/", so when a test sees this user refused, the reason is who
    // owns the run or mission and not which folder it is in.
    portal_.add_user("other@example.com", "pw-other");
    portal_.admit("other@example.com", {"/"});
    return {portal_.sign_in("user@example.com"), portal_.sign_in("other@example.com"),
            portal_.sign_in("admin@example.com")};
  }
  static std::string post_body(const Json& body) { return body.dump(); }
  // A plain socket connected to the server, or -1.
  int connect_raw() const {
    // A raw socket lets a test send a foreign Host header or half a request line. On success the
    // caller owns the descriptor and must close it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port and address both have to be in network byte order.
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    ::close(fd);
    return -1;
  }

  // Declaration order carries meaning: the folders come before the variables that hold their
  // paths, and portal_ comes before server_, so the portal outlives the server that calls it.
  testing::TempDir home_;
  testing::TempDir tmp_;
  testing::TempDir workspace_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
  testing::ScopedEnv xdg_env_{"XDG_STATE_HOME", std::nullopt};
  // A port found to be unused at this moment, so an Ollama on the developer's machine is not
  // asked.
  testing::ScopedEnv ollama_env_{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(testing::unused_loopback_port())};
  testing::NoProviderKeys no_provider_keys_;
  fs::path before_ = fs::current_path();
  PortalStandIn portal_;
  std::unique_ptr<KelvaneDesktopHttpServer> server_;
};

// The text between `open` and the next `close` in `page`.
std::string inline_block(std::string_view page, std::string_view open, std::string_view close) {
  // For the page "<style>a{}</style>" the opening tag is at 0 and 7 long, so the text runs from 7
  // to the closing tag at 10 and gives "a{}". If the closing tag is absent, substr clamps the
  // length and the rest of the page is returned.
  const auto start = page.find(open);
  if (start == std::string_view::npos) return "<missing>";
  const auto body = start + open.size();
  return std::string(page.substr(body, page.find(close, body) - body));
}

TEST(DesktopPageTest, PolicyAdmitsExactlyTheServedInlineScriptAndStyle) {
  const std::string_view page = desktop_page_html();
  // A browser hashes the exact bytes between the tags, whitespace included, and compares the
  // base64 of the digest. Changing one character of the script without updating the policy would
  // leave the page without its script.
  const std::string script_hash = crypto::base64_encode(crypto::sha256(inline_block(page, "<script>", "</script>")));
  const std::string style_hash = crypto::base64_encode(crypto::sha256(inline_block(page, "<style>", "</style>")));
  EXPECT_EQ(desktop_page_csp(), "default-src 'none'; script-src 'sha256-" + script_hash + "'; style-src 'sha256-" +
                                    style_hash + "'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  // One block of each: a second one would run without a hash and be refused.
  EXPECT_EQ(page.find("<script", page.find("</script>")), std::string_view::npos);
  // The search begins at the first closing tag and leaves out the final bracket, so a second block
  // with attributes is found too.
  EXPECT_EQ(page.find("<style", page.find("</style>")), std::string_view::npos);
  // The limit is 122,880 bytes, counted with the script and style that the page carries inline.
  EXPECT_LE(page.size(), 120u * 1024u);
  EXPECT_NE(page.find("<title>KELVANE Desktop</title>"), std::string_view::npos);
}

TEST_F(DesktopServerTest, PageAndReplyFormsAndUnknownRoutes) {
  // Both paths must give the same bytes and the same headers. The policy header has to match
  // desktop_page_csp(), which the test above ties to the page's content.
  for (const char* path : {"/", "/index.html"}) {
    const Reply page = call("GET", path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.response.header("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(page.raw, desktop_page_html()) << path;
    EXPECT_EQ(page.response.header("Content-Security-Policy"), std::string(desktop_page_csp())) << path;
    EXPECT_EQ(page.response.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(page.response.header("Referrer-Policy"), "no-referrer") << path;
  }
  const Reply ping = call("POST", "/api/ping");
  EXPECT_EQ(ping.status, 200);
  // Compared as raw text to fix the compact form, without spaces or a trailing newline.
  EXPECT_EQ(ping.raw, R"({"ok":true})");
  EXPECT_EQ(ping.response.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ping.response.header("Cache-Control"), "no-store");

  // The extra parentheses around the Json value are needed because the preprocessor would
  // otherwise split the macro's arguments at the commas inside the braces.
  EXPECT_EQ(call("GET", "/api/nothing").body, (Json{{"error", "Not found."}}));
  // Paths are matched exactly: a trailing slash makes it a different, unknown route.
  EXPECT_EQ(call("POST", "/api/ping/").status, 404);
  EXPECT_EQ(call("GET", "/api/ping?x=1").status, 404);  // ping is POST only
  // A method the server does not support is refused with 501 before the path matters, while DELETE
  // is supported and gets the ordinary 404 here.
  EXPECT_EQ(call("PUT", "/api/ping", "{}").status, 501);
  EXPECT_EQ(call("DELETE", "/").status, 404);  // DELETE serves only /api/user/keys
}

TEST_F(DesktopServerTest, AuthMeWithoutASessionNeverCallsThePortal) {
  const Reply me = call("GET", "/api/auth/me");
  EXPECT_EQ(me.status, 200);
  // Being signed out is a normal 200 answer, which also carries what a sign-in page needs before
  // there is a user.
  EXPECT_EQ(me.body, (Json{{"authenticated", false},
                           {"manager_email", "manager@kelvane.app"},
                           {"google_sign_in", true},
                           {"portal_timeout_seconds", 5}}));
  // Neither an unknown session id nor a portal token in a cookie signs anyone in.
  const std::string stolen = portal_.sign_in("user@example.com");
  // The second and third entries hold a live portal token. They still fail because the header
  // takes desktop session ids, and the cookie is not read as a sign-in.
  for (const HttpHeaders& headers : std::vector<HttpHeaders>{{{"X-Kelvane-Session", "session-unknown"}},
                                                             {{"X-Kelvane-Session", stolen}},
                                                             {{"Cookie", "kelvane_portal_session=" + stolen}}}) {
    EXPECT_EQ(call("GET", "/api/auth/me", std::nullopt, headers).body["authenticated"], false);
  }
  // Unknown ids are settled inside the desktop, without asking the portal about them.
  EXPECT_TRUE(portal_.requests_for("/auth/me").empty());

  const std::string token = portal_.sign_in("user@example.com");
  const Reply signed_in = call("GET", "/api/auth/me", std::nullopt, as(token));
  EXPECT_EQ(signed_in.body["user"]["email"], "user@example.com");
  // An ASSERT, because the next line indexes the first request and must not run on an empty list.
  ASSERT_EQ(portal_.requests_for("/auth/me").size(), 1u);
  // This is the exchange the desktop makes: the page sends a session id, and the portal receives
  // the token behind it as a cookie.
  EXPECT_EQ(portal_.requests_for("/auth/me")[0].header("Cookie"), "kelvane_portal_session=" + token);
}

TEST_F(DesktopServerTest, LoginHandsOutASessionIdAndLogoutEndsIt) {
  // The portal's refusal comes through with its status and text, and no session id is handed out
  // for it.
  const Reply bad = call("POST", "/api/auth/login", post_body({{"email", "user@example.com"}, {"password", "no"}}));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, (Json{{"error", "Invalid e-mail or password."}}));
  EXPECT_FALSE(bad.response.header("X-Kelvane-Session"));

  // The spaces around the address are deliberate. The request recorded by the portal, checked
  // below, must hold the trimmed form.
  const Reply login =
      call("POST", "/api/auth/login", post_body({{"email", "  user@example.com "}, {"password", "pw-user"}}));
  ASSERT_EQ(login.status, 200) << login.raw;
  EXPECT_EQ(login.body["authenticated"], true);
  EXPECT_TRUE(login.response.header_values("Set-Cookie").empty());
  const std::string session = login.response.header("X-Kelvane-Session").value_or("");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text has this prefix. The same idiom is used throughout these tests.
  ASSERT_EQ(session.rfind("session-", 0), 0u) << session;
  EXPECT_EQ(Json::parse(portal_.requests_for("/auth/login").back().body)["email"], "user@example.com");
  // The portal's token stays in the desktop: the page sees only the id.
  const std::string portal_token = *server_->handler().sessions().portal_token(session);
  EXPECT_EQ(login.raw.find(portal_token), std::string::npos);
  EXPECT_EQ(session.find(portal_token), std::string::npos);

  const HttpHeaders signed_in = {{"X-Kelvane-Session", session}};
  EXPECT_EQ(call("GET", "/api/auth/me", std::nullopt, signed_in).body["user"]["email"], "user@example.com");
  EXPECT_EQ(portal_.requests_for("/auth/me").back().header("Cookie"), "kelvane_portal_session=" + portal_token);
  // The session id alone, without the launch token, opens nothing.
  HttpHeaders without_token = signed_in;
  // Because an Authorization header is now present, call() does not add the launch token, and the
  // request goes out with a valid session alone.
  without_token.emplace_back("Authorization", "");
  EXPECT_EQ(call("GET", "/api/auth/me", std::nullopt, without_token).status, 401);

  // Logging out has two effects, both checked: the portal is told once, and the session id stops
  // working in the desktop.
  const Reply logout = call("POST", "/api/auth/logout", std::nullopt, signed_in);
  EXPECT_EQ(logout.body, (Json{{"authenticated", false}}));
  EXPECT_EQ(portal_.requests_for("/auth/logout").size(), 1u);
  EXPECT_EQ(call("GET", "/api/auth/me", std::nullopt, signed_in).body["authenticated"], false);

  // Without a session: the same reply, no portal call.
  const Reply anonymous = call("POST", "/api/auth/logout");
  EXPECT_EQ(anonymous.body, (Json{{"authenticated", false}}));
  // Still one request: the logout without a session added none.
  EXPECT_EQ(portal_.requests_for("/auth/logout").size(), 1u);
}

TEST_F(DesktopServerTest, EveryApiRouteNeedsTheLaunchToken) {
  // Takes the bare id out of the header pair. It belongs to an administrator, so a 401 below
  // cannot be due to missing rights.
  const std::string session = as(portal_.sign_in("admin@example.com"))[0].second;
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  // A sample from each group: sign-in, user, administrator and run routes. The unknown route at
  // the end must also answer 401, so a caller without the token cannot learn which paths exist.
  const std::vector<Case> routes = {{"GET", "/api/auth/me", {}},
                                    {"GET", "/api/boot", {}},
                                    {"GET", "/api/workspace", {}},
                                    {"GET", "/api/admin/users", {}},
                                    {"GET", "/api/missions", {}},
                                    {"POST", "/api/ping", "{}"},
                                    {"POST", "/api/auth/register", "{}"},
                                    {"POST", "/api/auth/login", "{}"},
                                    {"POST", "/api/operate", "{}"},
                                    {"POST", "/api/auth/device/start", "{}"},
                                    {"POST", "/api/launch/code", "{}"},
                                    {"DELETE", "/api/user/keys?provider=groq", {}},
                                    {"GET", "/api/runs", {}},
                                    {"GET", "/api/runs/run-1/events?after=0", {}},
                                    {"GET", "/api/no-such-route", {}}};
  // Each caller holds something close to the right thing. The wrong token has the real length of
  // 64 characters, and two callers send the true token in the wrong place or under the wrong
  // scheme.
  const std::vector<std::pair<std::string, HttpHeaders>> callers = {
      {"nothing", no_launch_token()},
      {"a session id only", {{"Authorization", ""}, {"X-Kelvane-Session", session}}},
      {"a wrong token", {{"Authorization", "Bearer " + std::string(64, 'a')}, {"X-Kelvane-Session", session}}},
      {"the token as a cookie", {{"Authorization", ""}, {"Cookie", "token=" + server_->launch_token()}}},
      {"another scheme", {{"Authorization", "Basic " + server_->launch_token()}}},
  };
  // Counted before the loop so the check after it can show that none of these refused calls
  // reached the portal.
  const std::size_t portal_calls = portal_.server().requests().size();
  for (const Case& route : routes) {
    for (const auto& [who, headers] : callers) {
      const Reply reply = call(route.method, route.path, route.body, headers);
      EXPECT_EQ(reply.status, 401) << route.path << " with " << who;
      // Compared as a prefix because the message goes on after these words.
      EXPECT_EQ(reply.body["error"].get<std::string>().rfind("Launch token required.", 0), 0u) << reply.raw;
    }
  }
  EXPECT_EQ(portal_.server().requests().size(), portal_calls);
  // The page itself is open; it asks for the token.
  EXPECT_EQ(call("GET", "/", std::nullopt, no_launch_token()).status, 200);

  // A launch code is traded for the token once.
  const Reply code = call("POST", "/api/launch/code", "{}");
  ASSERT_EQ(code.status, 200) << code.raw;
  EXPECT_EQ(code.body["expires_in"], 60);
  // The same body is posted twice: the first trade returns the token and the second must fail,
  // since a code is used up by its first trade.
  const std::string launch = post_body({{"code", code.body["code"]}});
  // Sent without the launch token, because this is the request that fetches it; the code takes its
  // place.
  const Reply traded = call("POST", "/api/launch", launch, no_launch_token());
  EXPECT_EQ(traded.body, (Json{{"token", server_->launch_token()}}));
  const Reply again = call("POST", "/api/launch", launch, no_launch_token());
  EXPECT_EQ(again.status, 401);
  EXPECT_NE(again.body["error"].get<std::string>().find("kelvane_desktop --open"), std::string::npos);
  EXPECT_EQ(call("POST", "/api/launch", post_body({{"code", ""}}), no_launch_token()).status, 401);
}

// Every route with every method and every kind of caller: the status each
// one answers. The router's own refusals come first and in this order: an
// unknown method (501), no launch token (401), an unknown path or a known
// path under another method (404), no signed-in user (401), not an
// administrator (403); then the route itself answers.
TEST_F(DesktopServerTest, EveryRouteAnswersEachMethodAndCaller) {
  // With no display the folder dialog route fails with 500 instead of opening a window on the
  // machine that runs the tests.
  const testing::ScopedEnv no_display{"DISPLAY", std::nullopt};
  const testing::ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
  // The values serve as indexes into kCallers and into each Statuses array, so their order must
  // match the columns of the table.
  enum Caller { kNobody, kLaunchToken, kUser, kAdmin };
  static const char* const kCallers[] = {"no launch token", "launch token", "user", "admin"};
  using Statuses = std::array<int, 4>;  // by Caller
  // The usual answers for an API path under a method it does not serve: 401 without the launch
  // token, because that is checked first, and 404 for everyone else.
  constexpr Statuses kLaunchOnly404 = {401, 404, 404, 404};
  struct Row {
    std::string path;
    Statuses get, post, del;
  };
  // POST and DELETE carry the body {}, GET none.
  const std::vector<Row> rows = {
      {"/", {200, 200, 200, 200}, {404, 404, 404, 404}, {404, 404, 404, 404}},
      {"/index.html", {200, 200, 200, 200}, {404, 404, 404, 404}, {404, 404, 404, 404}},
      {"/portal/device", {404, 404, 404, 404}, {404, 404, 404, 404}, {404, 404, 404, 404}},  // no embedded portal
      {"/nothing", {404, 404, 404, 404}, {404, 404, 404, 404}, {404, 404, 404, 404}},
      {"/api/launch", kLaunchOnly404, {401, 401, 401, 401}, kLaunchOnly404},  // the code {} is no code
      {"/api/launch/code", kLaunchOnly404, {401, 200, 200, 200}, kLaunchOnly404},
      {"/api/ping", kLaunchOnly404, {401, 200, 200, 200}, kLaunchOnly404},
      {"/api/ping/", kLaunchOnly404, kLaunchOnly404, kLaunchOnly404},
      {"/api/nothing", kLaunchOnly404, kLaunchOnly404, kLaunchOnly404},
      {"/api/auth/me", {401, 200, 200, 200}, kLaunchOnly404, kLaunchOnly404},
      {"/api/auth/logout", kLaunchOnly404, {401, 200, 200, 200}, kLaunchOnly404},
      {"/api/auth/device/start", kLaunchOnly404, {401, 200, 200, 200}, kLaunchOnly404},
      {"/api/auth/device/status", {401, 405, 405, 405}, {401, 400, 400, 400}, kLaunchOnly404},
      {"/api/auth/register", kLaunchOnly404, {401, 409, 409, 409}, kLaunchOnly404},
      {"/api/auth/login", kLaunchOnly404, {401, 401, 401, 401}, kLaunchOnly404},
      {"/api/auth/verify-email", kLaunchOnly404, {401, 400, 400, 400}, kLaunchOnly404},
      {"/api/auth/request-password-reset", kLaunchOnly404, {401, 200, 200, 200}, kLaunchOnly404},
      {"/api/auth/reset-password", kLaunchOnly404, {401, 400, 400, 400}, kLaunchOnly404},
      {"/api/auth/request-verification", kLaunchOnly404, {401, 401, 200, 200}, kLaunchOnly404},
      {"/api/user/keys", {401, 401, 200, 200}, {401, 401, 400, 400}, {401, 401, 400, 400}},
      {"/api/providers/test", kLaunchOnly404, {401, 401, 400, 400}, kLaunchOnly404},
      {"/api/workspace", {401, 401, 200, 200}, {401, 401, 400, 400}, kLaunchOnly404},
      {"/api/workspace/dialog", kLaunchOnly404, {401, 401, 500, 500}, kLaunchOnly404},  // no folder chooser
      {"/api/operate", kLaunchOnly404, {401, 401, 400, 400}, kLaunchOnly404},
      {"/api/chat", kLaunchOnly404, {401, 401, 400, 400}, kLaunchOnly404},
      {"/api/boot", {401, 401, 200, 200}, kLaunchOnly404, kLaunchOnly404},
      {"/api/workers", {401, 401, 200, 200}, kLaunchOnly404, kLaunchOnly404},
      {"/api/approvals", {401, 401, 200, 200}, kLaunchOnly404, kLaunchOnly404},
      {"/api/approvals/decide", kLaunchOnly404, {401, 401, 400, 400}, kLaunchOnly404},
      {"/api/missions", {401, 401, 200, 200}, kLaunchOnly404, kLaunchOnly404},
      {"/api/missions/", kLaunchOnly404, kLaunchOnly404, kLaunchOnly404},
      {"/api/missions/m-unknown", {401, 401, 404, 404}, kLaunchOnly404, kLaunchOnly404},
      {"/api/missions/resume", {401, 401, 404, 404}, {401, 401, 400, 400}, kLaunchOnly404},
      {"/api/missions/cancel", {401, 401, 404, 404}, {401, 401, 400, 400}, kLaunchOnly404},
      {"/api/missions/undo", {401, 401, 404, 404}, {401, 401, 400, 400}, kLaunchOnly404},
      {"/api/runs", {401, 401, 200, 200}, kLaunchOnly404, kLaunchOnly404},
      {"/api/runs/r-unknown/events", {401, 401, 404, 404}, kLaunchOnly404, kLaunchOnly404},
      {"/api/runs//events", kLaunchOnly404, kLaunchOnly404, kLaunchOnly404},
      {"/api/runs/r-unknown", kLaunchOnly404, kLaunchOnly404, kLaunchOnly404},
      {"/api/admin/overview", {401, 401, 403, 200}, kLaunchOnly404, kLaunchOnly404},
      {"/api/admin/users", {401, 401, 403, 200}, kLaunchOnly404, kLaunchOnly404},
      {"/api/admin/approvals", {401, 401, 403, 200}, kLaunchOnly404, kLaunchOnly404},
      {"/api/admin/missions", {401, 401, 403, 200}, kLaunchOnly404, kLaunchOnly404},
      {"/api/admin/key-health", {401, 401, 403, 200}, kLaunchOnly404, kLaunchOnly404},
      // The stand-in has no access list: its own 404 comes back (counted below).
      {"/api/admin/access", {401, 401, 403, 404}, {401, 401, 403, 404}, kLaunchOnly404},
  };
  // Builds new headers for each request. Reusing one session across the table would break the rows
  // that follow /api/auth/logout.
  const auto headers_of = [&](Caller caller) -> HttpHeaders {
    switch (caller) {
      case kNobody:
        return no_launch_token();
      case kLaunchToken:
        return {};
      case kUser:  // a fresh sign-in each time: logout ends the portal session
        return as(portal_.sign_in("user@example.com"));
      case kAdmin:
        return as(portal_.sign_in("admin@example.com"));
    }
    // Not reached for the four callers. It gives the lambda a result on a path the compiler may
    // otherwise warn about.
    return {};
  };
  // Mismatches are gathered into one text and compared at the end, so a single run lists each
  // wrong cell with its status and the start of its reply.
  std::string wrong;
  const auto check = [&](const std::string& method, const std::string& path, Caller caller, int expected) {
    // The body {} is valid JSON but lacks every field, which is why routes that need one show 400
    // in the table.
    const std::optional<std::string> body = method == "GET" ? std::nullopt : std::optional<std::string>("{}");
    const Reply reply = call(method, path, body, headers_of(caller));
    const std::string where = method + " " + path + " (" + kCallers[caller] + ")";
    if (reply.status != expected) {
      wrong += where + ": " + std::to_string(reply.status) + " " + reply.raw.substr(0, 120) + "\n";
      // With the wrong status the checks on headers and text would just repeat the same failure.
      return;
    }
    // Covers API replies and error replies from other paths. The HTML page, a 200 outside /api/,
    // has headers of its own and is left out.
    if (path.starts_with("/api/") || expected >= 400) {
      EXPECT_EQ(reply.response.header("Content-Type"), "application/json; charset=utf-8") << where;
      EXPECT_EQ(reply.response.header("Cache-Control"), "no-store") << where;
    }
    // The router's own refusals and their texts.
    std::optional<std::string> error;
    if (expected == 501) error = "Unsupported method ('" + method + "')";
    // Sign-in routes can answer 401 with texts of their own. For a caller with just the launch
    // token, POST /api/operate must say "Login required.", whereas for POST /api/auth/login the
    // status alone is checked.
    const bool own_401 = path != "/api/launch" && !path.starts_with("/api/auth/");
    if (expected == 401 && caller == kNobody && path != "/api/launch") error = "Launch token required.";
    if (expected == 401 && caller == kLaunchToken && own_401) error = "Login required.";
    if (expected == 403) error = "Admin access required.";
    if (expected == 404 && !path.starts_with("/api/missions/") && !path.ends_with("/events")) error = "Not found.";
    if (error) {
      // value() throws when called on something that is not an object, so any other body is
      // treated as having no error text.
      const std::string got = reply.body.is_object() ? reply.body.value("error", "") : "";
      EXPECT_EQ(got.substr(0, error->size()), *error) << where;
    }
  };
  // Twenty requests per row: four callers times five methods. PUT and PATCH are absent from the
  // table because they must answer 501 for every path and caller, even without a token.
  for (const Row& row : rows) {
    for (const Caller caller : {kNobody, kLaunchToken, kUser, kAdmin}) {
      check("GET", row.path, caller, row.get[caller]);
      check("POST", row.path, caller, row.post[caller]);
      check("DELETE", row.path, caller, row.del[caller]);
      for (const char* method : {"PUT", "PATCH"}) check(method, row.path, caller, 501);
    }
  }
  EXPECT_EQ(wrong, "");
  // DELETE on this path and the callers without administrator rights must not reach the portal,
  // which leaves two requests.
  EXPECT_EQ(portal_.requests_for("/admin/access").size(), 2u) << "the administrator's GET and POST";
}

TEST(LaunchGateTest, CodesAreSingleUseAndExpireAfterAMinute) {
  // Time moves only through advance(), so expiry is tested without waiting.
  testing::FakeClock clock;
  LaunchGate gate(clock);
  EXPECT_EQ(gate.token().size(), 64u);
  // Each gate makes its own token, so one from an earlier start of the server does not fit the
  // next.
  EXPECT_NE(LaunchGate().token(), gate.token());
  // Both codes are issued at the same fake time. Redeeming the second leaves the first unused, so
  // when that one fails later, age is the cause and not earlier use.
  const std::string late = gate.issue_code();
  const std::string soon = gate.issue_code();
  EXPECT_EQ(gate.redeem(soon), gate.token());
  EXPECT_EQ(gate.redeem(soon), std::nullopt);
  // One second past the lifetime, so the check does not depend on whether the exact limit still
  // counts as valid.
  clock.advance(kLaunchCodeSeconds + 1);
  EXPECT_EQ(gate.redeem(late), std::nullopt);
  EXPECT_EQ(gate.redeem("not-a-code"), std::nullopt);
}

TEST_F(DesktopServerTest, GuardedRoutesNeedASignedInUserAndAdminsForAdminRoutes) {
  const std::string user = portal_.sign_in("user@example.com");
  const std::string admin = portal_.sign_in("admin@example.com");
  // The desktop will hold a session for this token although the portal no longer accepts it. That
  // is the case of a page left open past its sign-in.
  const std::string expired = portal_.sign_in("user@example.com");
  portal_.expire_session(expired);

  for (const char* path : {"/api/boot", "/api/workspace", "/api/workers", "/api/user/keys", "/api/admin/users"}) {
    EXPECT_EQ(call("GET", path).body, (Json{{"error", "Login required."}})) << path;
    // The portal's own "Session expired." is not shown.
    const Reply stale = call("GET", path, std::nullopt, as(expired));
    EXPECT_EQ(stale.status, 401) << path;
    // The page gets the same text for a stale session as for none, so it has one case to handle:
    // show the sign-in.
    EXPECT_EQ(stale.body, (Json{{"error", "Login required."}})) << path;
  }
  EXPECT_EQ(call("POST", "/api/operate", post_body({{"prompt", "hi"}})).status, 401);
  // An ordinary user gets 403 rather than 401, because signing in again would not help. The
  // administrator's 200 shows that the route itself works.
  for (const char* path : {"/api/admin/overview", "/api/admin/users", "/api/admin/approvals", "/api/admin/missions",
                           "/api/admin/key-health"}) {
    const Reply denied = call("GET", path, std::nullopt, as(user));
    EXPECT_EQ(denied.status, 403) << path;
    EXPECT_EQ(denied.body, (Json{{"error", "Admin access required."}})) << path;
    EXPECT_EQ(call("GET", path, std::nullopt, as(admin)).status, 200) << path;
  }
  const Reply overview = call("GET", "/api/admin/overview", std::nullopt, as(admin));
  EXPECT_TRUE(overview.body.contains("overview")) << overview.raw;
  // Either a map or a list is accepted; the test requires just that worker data is present.
  EXPECT_TRUE(overview.body["workers"].is_object() || overview.body["workers"].is_array()) << overview.raw;
  EXPECT_TRUE(overview.body["local_approvals"].is_array()) << overview.raw;

  const Reply workers = call("GET", "/api/workers", std::nullopt, as(user));
  EXPECT_EQ(workers.status, 200);
  EXPECT_TRUE(workers.body.contains("workers"));
  const Reply boot = call("GET", "/api/boot", std::nullopt, as(user));
  ASSERT_EQ(boot.status, 200) << boot.raw;
  EXPECT_EQ(boot.body["version"], "1.1.3");
  EXPECT_EQ(boot.body["summary"].get<std::string>().rfind("KELVANE v1.1.3 booted with ", 0), 0u) << boot.raw;
  // One export of the saved keys in the whole test, in spite of the many refused, administrator
  // and worker calls before it.
  EXPECT_EQ(portal_.requests_for("/user/keys/export").size(), 1u);
}

TEST_F(DesktopServerTest, DeviceSignInNormalisesTheModeAndPassesTheCodeWhole) {
  struct Case {
    Json mode;
    std::string sent;
  };
  // The mode is trimmed and lower-cased, and whatever is not "google" after that becomes
  // "browser". So "Google " gives google, while github, an empty text, null and the number 42 all
  // give browser.
  const std::vector<Case> cases = {{"Google ", "google"}, {" BROWSER", "browser"}, {"github", "browser"},
                                   {"", "browser"},       {nullptr, "browser"},    {42, "browser"}};
  for (const Case& c : cases) {
    const Reply started =
        call("POST", "/api/auth/device/start", post_body({{"mode", c.mode}, {"display_name", "  Laptop "}}));
    ASSERT_EQ(started.status, 200) << c.mode;
    const Json sent = Json::parse(portal_.requests_for("/auth/device/start").back().body);
    EXPECT_EQ(sent, (Json{{"display_name", "Laptop"}, {"mode", c.sent}})) << c.mode;
  }
  const Reply started = call("POST", "/api/auth/device/start", "{}");
  const std::string code = started.body["device_code"];
  ASSERT_NE(code.find('&'), std::string::npos);
  // Starting a sign-in already opens a desktop session. The code is tied to it, so this header has
  // to accompany the status calls.
  const HttpHeaders starter = {{"X-Kelvane-Session", started.response.header("X-Kelvane-Session").value_or("")}};
  const auto status = [&](const Json& body, const HttpHeaders& headers) {
    return call("POST", "/api/auth/device/status", post_body(body), headers);
  };

  EXPECT_EQ(status(Json::object(), starter).body, (Json{{"error", "device_code is required."}}));
  EXPECT_EQ(status({{"device_code", "  "}}, starter).status, 400);
  // The spaces are trimmed before the code is compared and passed on.
  const Reply pending = status({{"device_code", " " + code + " "}}, starter);
  EXPECT_EQ(pending.body["status"], "pending") << pending.raw;

  portal_.approve_device(code, "user@example.com");
  // A GET never signs in, nor does another session or none.
  const Reply by_get = call("GET", "/api/auth/device/status?device_code=" + url_encode(code), std::nullopt, starter);
  // The code is approved by now, so a GET that worked would sign the session in. The route answers
  // 405 and leaves the state as it was.
  EXPECT_EQ(by_get.status, 405);
  // A real session with a sign-in of its own, so the refusal below is about this particular code
  // and not about a missing session.
  const HttpHeaders other = {
      {"X-Kelvane-Session",
       call("POST", "/api/auth/device/start", "{}").response.header("X-Kelvane-Session").value_or("")}};
  // Knowing an approved code is not enough: it completes a sign-in just in the session that asked
  // for it. Both refusals must also leave the code usable for the starter afterwards.
  for (const HttpHeaders& stranger : {other, HttpHeaders{}}) {
    const Reply refused = status({{"device_code", code}}, stranger);
    EXPECT_EQ(refused.status, 403) << refused.raw;
    EXPECT_EQ(refused.body, (Json{{"error", "This sign-in was not started by this desktop session."}}));
  }
  const Reply approved = status({{"device_code", code}}, starter);
  EXPECT_EQ(approved.body["status"], "approved") << approved.raw;
  // The session keeps its id when it becomes signed in, so the page can go on using the header it
  // already has.
  EXPECT_EQ(approved.response.header("X-Kelvane-Session"), starter[0].second);
  // query_params() gives the values the portal reads from the query, so equality here shows that
  // the ampersand was escaped on the way.
  EXPECT_EQ(portal_.requests_for("/auth/device/status").back().query_params().at("device_code"), code);
  EXPECT_EQ(call("GET", "/api/auth/me", std::nullopt, starter).body["user"]["email"], "user@example.com");

  // An unknown code of this session: the portal's status and map pass through.
  const Reply unknown_start = call("POST", "/api/auth/device/start", "{}");
  const HttpHeaders unknown_session = {
      {"X-Kelvane-Session", unknown_start.response.header("X-Kelvane-Session").value_or("")}};
  portal_.server().enqueue({.status = 404, .body = R"({"error": "Unknown device code."})"});
  // The code belongs to this session, so the desktop's own check passes and the request reaches
  // the portal, which answers with the scripted 404.
  const Reply unknown = status({{"device_code", unknown_start.body["device_code"]}}, unknown_session);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, (Json{{"error", "Unknown device code."}}));
}

TEST_F(DesktopServerTest, RelayedAccountCallsSendTrimmedFieldsAndPassErrorsThrough) {
  // Address and display name lose their outer spaces, but the password " p " must arrive
  // unchanged, since spaces can be part of a password.
  const Reply registered =
      call("POST", "/api/auth/register",
           post_body({{"email", " new@example.com "}, {"password", " p "}, {"display_name", " N "}}));
  ASSERT_EQ(registered.status, 200) << registered.raw;
  EXPECT_EQ(registered.body["verification"]["email"], "new@example.com");
  EXPECT_TRUE(registered.response.header("X-Kelvane-Session"));
  EXPECT_TRUE(registered.response.header_values("Set-Cookie").empty());
  EXPECT_EQ(Json::parse(portal_.requests_for("/auth/register").back().body),
            (Json{{"email", "new@example.com"}, {"password", " p "}, {"display_name", "N"}}));

  const std::string token = portal_.sign_in("user@example.com");
  EXPECT_EQ(call("POST", "/api/auth/verify-email", post_body({{"token", " verify-ok "}}), as(token)).body["message"],
            "E-mail verified.");
  // Where there is a session, its token goes along as a cookie. The next call shows that the route
  // also takes a request without a session.
  EXPECT_EQ(portal_.requests_for("/auth/verify-email").back().header("Cookie"), "kelvane_portal_session=" + token);
  EXPECT_EQ(call("POST", "/api/auth/verify-email", post_body({{"token", "bad"}})).status, 400);
  EXPECT_EQ(call("POST", "/api/auth/request-verification", std::nullopt, as(token)).body["verification"]["email"],
            "user@example.com");
  EXPECT_EQ(call("POST", "/api/auth/request-password-reset", post_body({{"email", " user@example.com"}}))
                .body["reset"]["email"],
            "user@example.com");
  // The reset token is trimmed like the other fields, and a successful reset signs the user in, as
  // the session header shows.
  const Reply reset =
      call("POST", "/api/auth/reset-password", post_body({{"token", " reset-user@example.com "}, {"password", "n"}}));
  EXPECT_EQ(reset.body["message"], "Password changed.");
  EXPECT_TRUE(reset.response.header("X-Kelvane-Session"));

  // Scripted portal replies: a 404 with an empty body, a 200 with invalid JSON, an array reply.
  portal_.server().enqueue({.status = 404, .body = ""});
  // With no body to pass on, the desktop writes the message itself from the status code and its
  // standard phrase.
  const Reply missing = call("POST", "/api/auth/request-password-reset", post_body({{"email", "x"}}));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, (Json{{"error", "HTTP Error 404: Not Found"}}));
  portal_.server().enqueue({.status = 200, .body = "<html>"});
  // A success status with text that is not JSON must not count as a login. The page receives an
  // error map instead of the portal's HTML.
  EXPECT_EQ(call("POST", "/api/auth/login", "{}").body, (Json{{"error", "Portal returned invalid JSON."}}));
  portal_.server().enqueue(ScriptedReply::json("[1, 2]"));
  // The page expects a map, so an array from the portal is wrapped under "data". In the expected
  // value, {1, 2} becomes a JSON array.
  EXPECT_EQ(call("POST", "/api/auth/device/start", "{}").body, (Json{{"data", {1, 2}}}));
  // Whatever the portal's token holds, the page gets only a session id.
  portal_.server().enqueue(
      {.status = 200, .headers = {{"Set-Cookie", "kelvane_portal_session=a;Domain=evil.example"}}, .body = "{}"});
  const Reply odd = call("POST", "/api/auth/login", "{}");
  // The portal's cookie, with its Domain attribute, must not be copied into the reply.
  EXPECT_TRUE(odd.response.header_values("Set-Cookie").empty());
  EXPECT_EQ(odd.response.header("X-Kelvane-Session").value_or("").rfind("session-", 0), 0u);
}

TEST_F(DesktopServerTest, UserKeysFillInTheProvidersAndRedactSecretsInErrors) {
  const std::string token = portal_.sign_in("user@example.com");
  // The expected list comes from the registry itself, and the count of 11 on the next line makes a
  // change in the set of providers show up here.
  const Json names = models::providers::supported_provider_names();
  ASSERT_EQ(names.size(), 11u);
  const Reply keys = call("GET", "/api/user/keys", std::nullopt, as(token));
  EXPECT_EQ(keys.body["providers"], names) << keys.raw;

  const Reply saved =
      call("POST", "/api/user/keys", post_body({{"provider", "groq"}, {"api_key", "gsk-secret-1"}}), as(token));
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["providers"], names);
  EXPECT_EQ(saved.body["saved"][0]["provider"], "groq");
  // A successful save must not send the key back, so the whole raw reply is searched and not just
  // the known fields.
  EXPECT_EQ(saved.raw.find("gsk-secret-1"), std::string::npos);

  // The guarded route first asks auth_me, then relays the save, which fails echoing the key.
  portal_.server().enqueue(ScriptedReply::json(R"({"authenticated":true,"user":{"email":"user@example.com"}})"));
  // The queue is used in order, so this reply must come second. It holds the key twice, inside a
  // sentence and as a field, and both have to be removed.
  portal_.server().enqueue(ScriptedReply::json(
      R"({"error":"Key gsk-secret-2 was refused","echo":{"api_key":"gsk-secret-2","provider":"groq"}})", 422));
  const Reply refused =
      call("POST", "/api/user/keys", post_body({{"provider", "groq"}, {"api_key", "gsk-secret-2"}}), as(token));
  EXPECT_EQ(refused.status, 422) << refused.raw;
  EXPECT_EQ(refused.raw.find("gsk-secret-2"), std::string::npos) << refused.raw;
  // Redaction is limited to the secret: status, structure and harmless fields still reach the
  // page.
  EXPECT_EQ(refused.body["echo"]["provider"], "groq");
}

// A host is checked before the portal sees it; "Test" asks the provider
// once with the user's saved host and answers what came back or why not.
TEST_F(DesktopServerTest, ProviderHostsAreCheckedAndTestAsksTheSavedHost) {
  const std::string token = portal_.sign_in("user@example.com");
  // An http address on a public name is refused, while the loopback servers used below are reached
  // over http.
  const Reply plain = call("POST", "/api/user/keys",
                           post_body({{"provider", "groq"}, {"api_base", "http://api.example.com"}}), as(token));
  EXPECT_EQ(plain.status, 400) << plain.raw;
  EXPECT_NE(plain.body["error"].get<std::string>().find("api_base must use https"), std::string::npos);
  // Listing keys may have used the same portal path, so the check asks that no save was sent
  // rather than that no request was made.
  EXPECT_TRUE(portal_.requests_for("/user/keys").empty() || portal_.requests_for("/user/keys").back().method != "POST")
      << "a refused host never reaches the portal";

  testing::LoopbackServer ollama;
  ollama.route("GET", "/api/tags", ScriptedReply::json(R"({"models":[{"name":"tiny:1b","size":1000}]})"));
  ollama.route("POST", "/api/chat",
               ScriptedReply::json(R"({"message":{"role":"assistant","content":"OK"},"done":true,)"
                                   R"("prompt_eval_count":5,"eval_count":1})"));
  // The host is saved at the portal and not sent in the test request, so the reply below shows
  // that the desktop fetched the user's saved settings.
  portal_.set_secrets("user@example.com", Json{{"ollama", {{"api_base", ollama.base_url()}}}});
  const Reply tested = call("POST", "/api/providers/test", post_body({{"provider", "ollama"}}), as(token));
  ASSERT_EQ(tested.status, 200) << tested.raw;
  EXPECT_EQ(tested.body["ok"], true) << tested.body;
  EXPECT_EQ(tested.body["host"], ollama.base_url());
  EXPECT_EQ(tested.body["models"], Json::array({"tiny:1b"}));
  // The name joins provider and model, and the model is the one listed by the server, so the
  // question was put to something that exists there.
  EXPECT_EQ(tested.body["model"], "ollama/tiny:1b");
  EXPECT_EQ(tested.body["answer"], "OK");
  // Only looking lists the models and asks none.
  const std::size_t chats = ollama.requests().size();
  const Json looked =
      call("POST", "/api/providers/test", post_body({{"provider", "ollama"}, {"look_only", true}}), as(token)).body;
  EXPECT_EQ(looked["models"], Json::array({"tiny:1b"}));
  EXPECT_FALSE(looked.contains("answer"));
  // The counter covers all requests to this server, so an increase of one leaves no room for a
  // chat call besides the model list.
  EXPECT_EQ(ollama.requests().size(), chats + 1) << "one model list, no chat";
  // As with the mission switches, look_only has to be a JSON boolean. Text is refused rather than
  // interpreted.
  EXPECT_EQ(
      call("POST", "/api/providers/test", post_body({{"provider", "ollama"}, {"look_only", "yes"}}), as(token)).status,
      400);

  // Failures are answers: a provider without a key, a host that is down.
  portal_.set_secrets(
      "user@example.com",
      Json{{"ollama", {{"api_base", "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port())}}}});
  const Json down = call("POST", "/api/providers/test", post_body({{"provider", "ollama"}}), as(token)).body;
  // A host that is down is a finding of the test, reported through ok and error for the page to
  // show.
  EXPECT_EQ(down["ok"], false);
  EXPECT_NE(down["error"].get<std::string>().find("Ollama is not answering at"), std::string::npos) << down;
  // Three variables are unset so that a Mistral key on the developer's machine cannot turn this
  // case into a real request.
  const testing::ScopedEnv no_key("KELVANE_MISTRAL_KEY", std::nullopt);
  const testing::ScopedEnv no_key2("MISTRAL_API_KEY", std::nullopt);
  const testing::ScopedEnv no_key3("MISTRAL_KEY", std::nullopt);
  const Json keyless = call("POST", "/api/providers/test", post_body({{"provider", "mistral"}}), as(token)).body;
  EXPECT_EQ(keyless["error"], "No key for mistral: save one first.") << keyless;
  // An unknown provider name is a mistake in the request and gets 400, unlike a known provider
  // that merely has no key.
  EXPECT_EQ(call("POST", "/api/providers/test", post_body({{"provider", "nosuch"}}), as(token)).status, 400);
}

TEST_F(DesktopServerTest, WorkspaceRoutes) {
  const std::string token = portal_.sign_in("user@example.com");
  EXPECT_EQ(call("POST", "/api/workspace", post_body({{"workspace_root", "  "}}), as(token)).body,
            (Json{{"error", "Workspace path is empty."}}));
  // Lies inside the workspace but was not created, so the refusal is about existence and not about
  // admission.
  const fs::path missing = workspace_.path() / "missing";
  const Reply bad = call("POST", "/api/workspace", post_body({{"workspace_root", missing.string()}}), as(token));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, (Json{{"error", "Workspace does not exist: " + missing.string()}}));

  testing::TempDir other;
  const Reply set =
      call("POST", "/api/workspace", post_body({{"workspace_root", " " + other.path().string() + " "}}), as(token));
  ASSERT_EQ(set.status, 200) << set.raw;
  // The route reports the resolved path, so the expectation is resolved as well. Otherwise a
  // temporary folder behind a symbolic link would fail here.
  EXPECT_EQ(set.body["workspace_root"], fs::canonical(other.path()).string());
  EXPECT_EQ(call("GET", "/api/workspace", std::nullopt, as(token)).body["workspace_root"],
            fs::canonical(other.path()).string());
}

// The council workers a page lists are those of the workspace its account
// works in, not of whichever workspace a mission last ran in.
TEST_F(DesktopServerTest, WorkersAreThoseOfTheAccountsWorkspace) {
  const std::string token = portal_.sign_in("user@example.com");
  testing::TempDir other;
  contracts::OperatorSettings elsewhere = desktop_app_settings();
  // Uses the resolved path, the form in which the workspace route reports a folder, so that
  // registration and request mean the same workspace.
  elsewhere.workspace_root = fs::canonical(other.path());
  mission::WorkerRegistration registration;
  registration.worker_id = "worker-of-the-other-workspace";
  registration.endpoint_url = "http://127.0.0.1:9/";
  registration.services = {"council:critic"};
  // Registers the worker directly in the process-wide runtime, which the server shares because it
  // runs in this process.
  mission::CouncilClusters::process().register_worker(elsewhere, registration);

  const Reply here = call("GET", "/api/workers", std::nullopt, as(token));
  ASSERT_EQ(here.status, 200) << here.raw;
  // Checked before the switch: the other workspace's runtime is already open, yet its worker must
  // not appear for an account that works elsewhere.
  EXPECT_EQ(here.raw.find("worker-of-the-other-workspace"), std::string::npos) << here.raw;
  // Changes the workspace of the account, after which the same request must list the worker. No
  // mission has run in between.
  ASSERT_EQ(call("POST", "/api/workspace", post_body({{"workspace_root", other.path().string()}}), as(token)).status,
            200);
  const Reply there = call("GET", "/api/workers", std::nullopt, as(token));
  EXPECT_NE(there.raw.find("worker-of-the-other-workspace"), std::string::npos) << there.raw;
}

TEST_F(DesktopServerTest, MissionsRunWithTheUsersSecretsAndAreSyncedWithTheirApprovals) {
  const std::string token = portal_.sign_in("user@example.com");
  portal_.set_secrets("user@example.com", Json{{"groq", {{"api_key", "gsk-user-key"}}}});

  // A body that is an array, or not JSON, is an empty map.
  for (const std::string& body : {std::string("[\"run git status\"]"), std::string("{not json"), std::string("{}")}) {
    // The array even contains a usable command, but an item of a list is not a prompt field, so
    // the request is refused like an empty one.
    const Reply empty = call("POST", "/api/operate", body, as(token));
    EXPECT_EQ(empty.status, 400) << body;
    EXPECT_EQ(empty.body, (Json{{"error", "Prompt is empty."}})) << body;
  }

  testing::TempDir mission_ws;
  // Switches are JSON booleans: text such as "false" must not turn real changes on.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{{"confirmed", "false"},
                                                                            {"confirmed", "0"},
                                                                            {"confirmed", 1},
                                                                            {"dry_run", "no"},
                                                                            {"dry_run", Json::array()}}) {
    const Reply refused = call("POST", "/api/operate",
                               post_body({{"prompt", "create refused.md with content: x"},
                                          {key, value},
                                          {"workspace_root", mission_ws.path().string()}}),
                               as(token));
    EXPECT_EQ(refused.status, 400) << key << "=" << value.dump();
    // The message names the offending key. Numbers and lists are refused along with text: even 1
    // does not count as true.
    EXPECT_EQ(refused.body, (Json{{"error", key + " must be true or false."}})) << value.dump();
  }
  // The refused requests asked for this file, so its absence shows that none of them ran.
  EXPECT_FALSE(fs::exists(mission_ws.path() / "refused.md"));
  // The prompt below runs git status, which needs a repository to succeed.
  ASSERT_EQ(testing::run_program({"git", "init", "-q", mission_ws.path().string()}).exit_code, 0);
  // A two-step prompt with confirmed off. The file step must end as a pending approval, not as a
  // file.
  const Reply run = call("POST", "/api/operate",
                         post_body({{"prompt", "run `git status` and then create secrets.md with content: hello"},
                                    {"confirmed", false},
                                    {"workspace_root", mission_ws.path().string()}}),
                         as(token));
  ASSERT_EQ(run.status, 200) << run.raw;
  const std::string mission_id = run.body["mission_id"];
  ASSERT_EQ(mission_id.rfind("mission-", 0), 0u) << run.raw;
  EXPECT_EQ(run.body["workspace_root"], fs::canonical(mission_ws.path()).string());
  EXPECT_FALSE(fs::exists(mission_ws.path() / "secrets.md"));
  EXPECT_EQ(run.raw.find("gsk-user-key"), std::string::npos);
  // One export, although eight requests were refused before this run: the user's secrets are
  // fetched once the request has passed its checks.
  EXPECT_EQ(portal_.requests_for("/user/keys/export").size(), 1u);

  const auto missions = portal_.synced_missions();
  // The refused requests recorded nothing at the portal, so this single entry belongs to the run
  // above.
  ASSERT_EQ(missions.size(), 1u);
  const Json& synced = missions[0];
  EXPECT_EQ(synced["mission_id"], mission_id);
  // The portal's copy holds the same value under both status and validation_status, and both must
  // agree with the reply to the user.
  EXPECT_EQ(synced["status"], run.body["validation_status"]);
  EXPECT_EQ(synced["validation_status"], run.body["validation_status"]);
  EXPECT_EQ(synced["source"], "desktop");
  EXPECT_EQ(synced["workspace_root"], run.body["workspace_root"]);
  EXPECT_FALSE(synced["summary"].get<std::string>().empty());

  const auto approvals = portal_.synced_approvals();
  ASSERT_EQ(approvals.size(), 1u) << run.raw;
  // The prompt has two steps but yields one approval: reading the repository's status asks for
  // none, writing the file does.
  ASSERT_EQ(approvals[0]["approvals"].size(), 1u) << approvals[0];
  const Json& approval = approvals[0]["approvals"][0];
  EXPECT_EQ(approval["approval_class"], "sensitive_file_write") << approval;
  EXPECT_EQ(approval["mission_id"], mission_id);
  EXPECT_EQ(approval["status"], "pending");
  EXPECT_EQ(approval["source"], "desktop");
  EXPECT_EQ(approval["approval_id"].get<std::string>().rfind("approval-", 0), 0u) << approval;
  for (const char* key : {"step_id", "summary", "request_excerpt"}) EXPECT_TRUE(approval.contains(key)) << key;
}

TEST_F(DesktopServerTest, ApprovalsAndMissionHistoryBelongToTheUserWhoRanThem) {
  const auto [user, other, admin] = three_people();
  testing::TempDir ws;
  ASSERT_EQ(testing::run_program({"git", "init", "-q", ws.path().string()}).exit_code, 0);
  // GET routes take the workspace from the query and POST routes from the body, so the test keeps
  // both forms. The path is inserted unescaped, which relies on a temporary path without reserved
  // characters.
  const std::string query = "?workspace_root=" + ws.path().string();
  const Json where = {{"workspace_root", ws.path().string()}};

  // Nothing recorded yet: empty lists, and no state database is created.
  EXPECT_EQ(call("GET", "/api/missions" + query, std::nullopt, as(user)).body, (Json{{"missions", Json::array()}}));
  EXPECT_EQ(call("GET", "/api/approvals" + query, std::nullopt, as(user)).body, (Json{{"approvals", Json::array()}}));
  EXPECT_EQ(call("GET", "/api/missions" + query).status, 401);
  // An unknown folder is an error, unlike a known folder without missions, which gives an empty
  // list.
  EXPECT_EQ(call("GET", "/api/missions?workspace_root=/no/such/folder", std::nullopt, as(user)).status, 400);

  // The confirmed field is left out here, and the file step still waits for approval: leaving it
  // out does not switch real changes on.
  const Reply run = call("POST", "/api/operate",
                         post_body({{"prompt", "run `git status` and then create secrets.md with content: hello"},
                                    {"workspace_root", ws.path().string()}}),
                         as(user));
  ASSERT_EQ(run.status, 200) << run.raw;
  const std::string mission_id = run.body["mission_id"];

  // Asks the server anew on each call, so the same helper can check the list before and after the
  // resume.
  const auto missions_of = [&](const std::string& token) {
    return call("GET", "/api/missions" + query, std::nullopt, as(token)).body["missions"];
  };
  ASSERT_EQ(missions_of(user).size(), 1u);
  EXPECT_EQ(missions_of(user)[0]["mission_id"], mission_id);
  for (const char* key : {"status", "objective", "updated_at"}) EXPECT_TRUE(missions_of(user)[0].contains(key)) << key;
  // An administrator sees the missions of others, while another user gets an empty list rather
  // than an error.
  EXPECT_EQ(missions_of(admin).size(), 1u);
  EXPECT_TRUE(missions_of(other).empty());

  const Reply shown = call("GET", "/api/missions/" + mission_id + query, std::nullopt, as(user));
  ASSERT_EQ(shown.status, 200) << shown.raw;
  EXPECT_EQ(shown.body["mission"]["mission_id"], mission_id);
  EXPECT_EQ(shown.body["result"]["mission_id"], mission_id);
  // The stored result must be the one the user saw when the mission ran, not one composed again.
  EXPECT_EQ(shown.body["result"]["answer"], run.body["answer"]);
  // The answer is 404 and not 403, so another user does not learn that the mission exists.
  EXPECT_EQ(call("GET", "/api/missions/" + mission_id + query, std::nullopt, as(other)).status, 404);
  // Who started a mission is kept in the state database: a file planted
  // beside the audit log (as a mission could write one) claims nothing.
  {
    const fs::path planted = ws.path() / ".kelvane_artifacts" / "missions" / (mission_id + ".desktop.json");
    std::ofstream(planted) << R"({"owner": {"user_id": "", "email": "other@example.com"}})";
  }
  EXPECT_EQ(call("GET", "/api/missions/" + mission_id + query, std::nullopt, as(other)).status, 404);
  // Asked as the administrator, who may see all missions here, so this 404 can only mean that the
  // id is unknown.
  EXPECT_EQ(call("GET", "/api/missions/mission-000000000000" + query, std::nullopt, as(admin)).status, 404);

  const Json approvals = call("GET", "/api/approvals" + query, std::nullopt, as(user)).body["approvals"];
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0]["approval_class"], "sensitive_file_write");
  EXPECT_EQ(approvals[0]["status"], "pending");
  // The stored payload stays on the server. The page gets the action, which is prepared for
  // display.
  EXPECT_FALSE(approvals[0].contains("payload"));
  // The card shows what the step would do: the file, its content and the diff.
  const Json& action = approvals[0]["action"];
  EXPECT_EQ(action["target_path"], "secrets.md") << action;
  EXPECT_EQ(action["content"], "hello") << action;
  // "-0,0 +1" means that nothing existed before and one line is added. The content "hello" has no
  // newline at its end, hence the last marker line of the diff.
  EXPECT_EQ(action["diff"], "--- a/secrets.md\n+++ b/secrets.md\n@@ -0,0 +1 @@\n+hello\n\\ No newline at end of file\n")
      << action;
  EXPECT_EQ(approvals[0]["step_ran"], false);
  EXPECT_TRUE(call("GET", "/api/approvals" + query, std::nullopt, as(other)).body["approvals"].empty());
  const std::string approval_id = approvals[0]["approval_id"];

  // The body is taken by value because update() adds the workspace to it, and the caller's map
  // must stay unchanged.
  const auto decide = [&](const std::string& token, Json body) {
    body.update(where);
    return call("POST", "/api/approvals/decide", post_body(body), as(token));
  };
  EXPECT_EQ(decide(other, {{"approval_id", approval_id}, {"decision", "approve"}}).status, 404);
  // None of the three refused decisions may settle the approval, otherwise the valid one after
  // them would find it no longer pending.
  EXPECT_EQ(decide(user, {{"approval_id", approval_id}, {"decision", "maybe"}}).status, 400);
  EXPECT_EQ(decide(user, {{"decision", "approve"}}).status, 400);
  const Reply approved = decide(user, {{"approval_id", approval_id}, {"decision", "approve"}, {"notes", "fine by me"}});
  ASSERT_EQ(approved.status, 200) << approved.raw;
  EXPECT_EQ(approved.body["approval"]["status"], "approved");
  EXPECT_EQ(approved.body["approval"]["decision_notes"], "fine by me");
  // The request does not say who decides. The name comes from the signed-in session.
  EXPECT_EQ(approved.body["approval"]["decided_by"], "user@example.com");
  // The portal's copy follows the decision.
  const auto synced = portal_.synced_approvals();
  ASSERT_FALSE(synced.empty());
  // The last synced entry is the newest, and it carries the same approval id, so the portal can
  // match it to the pending one sent after the run.
  EXPECT_EQ(synced.back()["approvals"][0]["approval_id"], approval_id);
  EXPECT_EQ(synced.back()["approvals"][0]["status"], "approved");
  const Json listed = call("GET", "/api/approvals" + query, std::nullopt, as(user)).body["approvals"][0];
  EXPECT_EQ(listed["decided_by"], "user@example.com");
  EXPECT_EQ(listed["decision_notes"], "fine by me");
  EXPECT_TRUE(listed["approved_at"].is_string()) << listed;

  // Only the owner (or an administrator) resumes, and the reply is a result
  // record of the same mission.
  const Json resume_body = {{"mission_id", mission_id}, {"confirmed", true}, {"workspace_root", ws.path().string()}};
  // Another user gets the same 404 as for viewing, and a body without a mission id gets 400. Both
  // come before the real resume, so neither may start it.
  EXPECT_EQ(call("POST", "/api/missions/resume", post_body(resume_body), as(other)).status, 404);
  EXPECT_EQ(call("POST", "/api/missions/resume", post_body(where), as(user)).status, 400);
  const Reply resumed = call("POST", "/api/missions/resume", post_body(resume_body), as(user));
  ASSERT_EQ(resumed.status, 200) << resumed.raw;
  EXPECT_EQ(resumed.body["mission_id"], mission_id);
  for (const char* key : {"answer", "completed_steps", "total_steps", "resumed_from_step"}) {
    EXPECT_TRUE(resumed.body.contains(key)) << key;
  }
  // One record from the first run and one from the resume. The approval decision in between does
  // not sync a mission.
  EXPECT_EQ(portal_.synced_missions().size(), 2u);
  // The stored result now is that of the resumed run, which replaced the earlier answer.
  EXPECT_EQ(call("GET", "/api/missions/" + mission_id + query, std::nullopt, as(user)).body["result"]["answer"],
            resumed.body["answer"]);
  EXPECT_EQ(call("GET", "/api/approvals" + query, std::nullopt, as(user)).body["approvals"][0]["step_ran"], true)
      << "a used approval offers no second run";
  // The owner stays the one who started the mission.
  EXPECT_TRUE(missions_of(other).empty());

  // Undo is the owner's too: it removes the file the resumed run created.
  ASSERT_TRUE(fs::exists(ws.path() / "secrets.md"));
  const Json undo_body = {{"mission_id", mission_id}, {"workspace_root", ws.path().string()}};
  EXPECT_EQ(call("POST", "/api/missions/undo", post_body(undo_body), as(other)).status, 404);
  EXPECT_EQ(call("POST", "/api/missions/undo", post_body(where), as(user)).status, 400);
  const Reply undone = call("POST", "/api/missions/undo", post_body(undo_body), as(user));
  ASSERT_EQ(undone.status, 200) << undone.raw;
  // The reply lists paths relative to the workspace. An empty skipped list means that no file had
  // to be left alone.
  EXPECT_EQ(undone.body["deleted"], Json::array({"secrets.md"})) << undone.body;
  EXPECT_TRUE(undone.body["skipped"].empty());
  EXPECT_FALSE(fs::exists(ws.path() / "secrets.md"));
}

// A run of `user@example.com` linked to a mission that runs in this
// process, with its journal's run events written by the test.
struct FollowedRun {
  // Builds by hand what a real run would leave behind: settings first, then the audit store that
  // reads them, then a mission, a run id with its owner, the link between the two and finally the
  // journal.
  explicit FollowedRun(const fs::path& workspace) {
    settings.enable_memory = false;
    settings.workspace_root = workspace;
    audit.emplace(settings);
    contracts::PlanStep step;
    step.id = "step_1";
    step.action = "list the files";
    step.skill = "shell-executor";
    plan.objective = "List the files";
    plan.steps = {step};
    // The mission id is made by begin(), so the lines after it, which use the id, cannot come
    // earlier.
    mission_id = audit->begin("list the files", plan).mission_id;
    audit->state_store().register_run("run-followed", Json{{"user_id", ""}, {"email", "user@example.com"}});
    // Names this process as the one running the mission. The run then counts as running until
    // end_mission_run() is called.
    audit->state_store().begin_mission_run(mission_id, process::current_owner(), std::string("run-followed"));
    // The journal lies beside the mission record and is found through the mission id, which is how
    // the server can read events written here.
    events.emplace(audit->root() / (mission_id + ".journal"));
  }
  contracts::OperatorSettings settings;
  // Optional, because the store can be built only after the constructor has filled in the
  // settings. The same holds for events, which needs the store's folder and the mission id.
  std::optional<mission::MissionAuditStore> audit;
  contracts::ExecutionPlan plan;
  std::string mission_id;
  std::optional<mission::RunEvents> events;
};

TEST_F(DesktopServerTest, RunEventsGoOnlyToTheRunsUserAndAWaitingRequestGetsTheNextOne) {
  const auto [user, other, admin] = three_people();
  testing::TempDir ws;
  FollowedRun run(ws.path());
  run.events->save_started();
  // The save with the plan produces the run_plan event, and the next line produces step_started:
  // the two events the first request must return.
  run.events->after_save(true, run.plan, "running", {}, Json::object(), false);
  run.events->step_started("step_1", 1);
  const std::string where = "workspace_root=" + ws.path().string();
  // The cursor is passed as text, so that a malformed one such as "x1" can be sent as well.
  const auto events = [&](const std::string& token, const std::string& id, const std::string& after) {
    return call("GET", "/api/runs/" + id + "/events?after=" + after + "&" + where, std::nullopt, as(token));
  };

  EXPECT_EQ(events(other, "run-followed", "0").status, 404) << "another user's run is not theirs to follow";
  EXPECT_EQ(events(user, "run-unknown", "0").body["error"], "No run with id run-unknown.");
  EXPECT_EQ(events(user, "run-followed", "x1").status, 400);
  const Reply first = events(user, "run-followed", "0");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["mission_id"], run.mission_id);
  EXPECT_EQ(first.body["status"], "running");
  EXPECT_EQ(first.body["ended"], false);
  // Stops the test before the kinds are read by index.
  ASSERT_EQ(first.body["events"].size(), 2u);
  EXPECT_EQ(first.body["events"][0]["kind"], "run_plan");
  EXPECT_EQ(first.body["events"][1]["kind"], "step_started");
  EXPECT_EQ(events(admin, "run-followed", "0").body["events"].size(), 2u);
  // The cursor for the next request: asking with after set to this number returns what was
  // recorded later.
  const std::uint64_t seen = first.body["last_seq"].get<std::uint64_t>();

  // The user's running runs, for the page after a reload.
  const Json runs = call("GET", "/api/runs?" + where, std::nullopt, as(user)).body["runs"];
  // Another user's list is empty below for the same folder, so this list is filtered by the run's
  // owner.
  ASSERT_EQ(runs.size(), 1u) << runs;
  EXPECT_EQ(runs[0]["run_id"], "run-followed");
  EXPECT_EQ(runs[0]["objective"], "List the files");
  EXPECT_TRUE(call("GET", "/api/runs?" + where, std::nullopt, as(other)).body["runs"].empty());

  // A request with nothing new waits; the next record answers it.
  Reply waited;
  // The result is the same whether the request reaches the server before or after the records
  // below are written, because the cursor selects whatever follows it. The test needs no sleep for
  // that reason.
  std::thread follower([&] { waited = events(user, "run-followed", std::to_string(seen)); });
  contracts::StepExecutionResult done;
  done.step_id = "step_1";
  done.status = contracts::CompletionState::FINISHED;
  done.output = Json{{"stdout", "a.txt\nb.txt\n"}};
  // Saves the mission's state first and then reports it through the journal, so a follower that
  // wakes up reads a record that already includes the finished step.
  run.audit->save_progress(run.mission_id, (run.audit->root() / (run.mission_id + ".json")).string(), "list the files",
                           run.plan, "running", {done}, Json::object(), {}, std::nullopt);
  run.events->save_started();
  run.events->after_save(true, run.plan, "running", {done}, Json::object(), false);
  // Joining has to come before waited is read, since the other thread writes it.
  follower.join();
  ASSERT_EQ(waited.status, 200) << waited.raw;
  ASSERT_EQ(waited.body["events"].size(), 1u) << waited.raw;
  EXPECT_EQ(waited.body["events"][0]["kind"], "step_finished");
  // The output is split into lines, and the newline at its end does not add an empty third entry.
  EXPECT_EQ(waited.body["events"][0]["data"]["output_tail"], Json::array({"a.txt", "b.txt"}));
  EXPECT_GT(waited.body["last_seq"].get<std::uint64_t>(), seen) << "the progress record in between is skipped too";

  // Once the mission is saved at its end, the follow ends without a wait.
  run.audit->save_progress(run.mission_id, (run.audit->root() / (run.mission_id + ".json")).string(), "list the files",
                           run.plan, "finished", {done}, Json::object(), {}, std::nullopt);
  // Without this the run would still be listed as running at the end of the test, whatever the
  // saved status says.
  run.audit->state_store().end_mission_run(run.mission_id);
  run.events->save_started();
  run.events->after_save(true, run.plan, "finished", {done}, Json::object(), false);
  // dump() turns the number into the plain digits that the query needs.
  const Reply last = events(user, "run-followed", waited.body["last_seq"].dump());
  ASSERT_EQ(last.body["events"].size(), 1u) << last.raw;
  EXPECT_EQ(last.body["events"][0]["kind"], "run_end");
  EXPECT_EQ(last.body["ended"], true);
  // Nothing comes after the final event, so the reply is empty, but ended is true and the page
  // knows it can stop asking.
  const Reply after_end = events(user, "run-followed", last.body["last_seq"].dump());
  EXPECT_TRUE(after_end.body["events"].empty());
  EXPECT_EQ(after_end.body["ended"], true);
  EXPECT_EQ(after_end.body["status"], "finished");
  EXPECT_TRUE(call("GET", "/api/runs?" + where, std::nullopt, as(user)).body["runs"].empty());
}

TEST_F(DesktopServerTest, StoppingTheServerEndsAWaitForRunEvents) {
  const std::string user = portal_.sign_in("user@example.com");
  testing::TempDir ws;
  FollowedRun run(ws.path());
  // The single event written, so a request with after=1 has nothing to return and must wait.
  run.events->step_started("step_1", 1);
  Reply waited;
  std::thread follower([&] {
    waited = call("GET", "/api/runs/run-followed/events?after=1&workspace_root=" + ws.path().string(), std::nullopt,
                  as(user));
  });
  // The request is waiting (or about to) when the server stops; the stop
  // answers it instead of leaving it for the full wait.
  for (int i = 0; i < 500 && server_->running_requests() == 0; ++i) {
    // Checks up to 500 times, 10 ms apart, so it gives up after about 5 s if no request shows up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto began = std::chrono::steady_clock::now();
  server_->stop(std::chrono::seconds(20));
  follower.join();
  // The stop may take up to 20 s, so finishing within 10 s shows that the waiting request was
  // woken and not merely waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(waited.status, 200) << waited.raw;
  // A wait that is cut short looks like one that ran out: status 200 with no events, which a
  // follower can treat as a reason to ask again.
  EXPECT_TRUE(waited.body["events"].empty());
}

TEST_F(DesktopServerTest, PastSixteenWaitingFollowersAFollowerIsAnsweredAtOnceAndOtherRequestsGoOn) {
  const std::string user = portal_.sign_in("user@example.com");
  testing::TempDir ws;
  FollowedRun run(ws.path());
  run.events->step_started("step_1", 1);
  const std::string path = "/api/runs/run-followed/events?after=1&workspace_root=" + ws.path().string();
  // Twenty followers at once: four of them are answered without a wait.
  std::atomic<int> answered{0};
  // Twenty requests against a limit of 16 waiting ones leave 20 - 16 = 4 that must be answered at
  // once with an empty list.
  std::vector<std::thread> followers;
  for (int i = 0; i < 20; ++i) {
    followers.emplace_back([&] {
      const Reply reply = call("GET", path, std::nullopt, as(user));
      // Counted from many threads, hence the atomic. Just empty 200 replies count, so an error
      // would show up as a missing answer.
      if (reply.status == 200 && reply.body["events"].empty()) ++answered;
    });
  }
  // Waits at most about 10 s. That is shorter than the full wait of a follower, so the four
  // answers cannot come from waits that ran out.
  for (int i = 0; i < 1000 && answered.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(answered.load(), 4) << "well before the 25 s wait";
  EXPECT_GE(server_->running_requests(), 16u) << "the others still wait";
  EXPECT_EQ(call("GET", "/api/auth/me", std::nullopt, as(user)).body["authenticated"], true);
  // Serving the other request must not have ended one of the sixteen waits.
  EXPECT_EQ(answered.load(), 4);
  server_->stop(std::chrono::seconds(20));  // ends their waits
  // The threads refer to local variables of this test, so they all have to be joined before it
  // returns.
  for (auto& thread : followers) thread.join();
  EXPECT_EQ(answered.load(), 20);
}

// A unittest module whose one test writes started.txt and then waits 30 s:
// a mission step that runs until something stops it.
void write_slow_test(const testing::TempDir& workspace) {
  workspace.write("test_slow.py",
                  "import time, unittest\n\n"
                  "class Slow(unittest.TestCase):\n"
                  "    def test_wait(self):\n"
                  "        open('started.txt', 'w').write('started')\n"
                  "        time.sleep(30)\n");
}

TEST_F(DesktopServerTest, ARunIsCancelledOnlyByItsUserOrAnAdministratorAndOnlyWhileItRuns) {
  const auto [user, other, admin] = three_people();
  testing::TempDir ws;
  write_slow_test(ws);
  // Copies the body before adding the workspace, so the maps passed by the callers stay as
  // written.
  const auto cancel = [&](const std::string& token, const Json& body) {
    Json sent = body;
    sent["workspace_root"] = ws.path().string();
    return call("POST", "/api/missions/cancel", post_body(sent), as(token));
  };
  // The caller chooses the run id. That makes it possible to cancel the run while the request that
  // started it has not been answered yet.
  const Json run_body = {{"prompt", "run `python -m unittest test_slow`"},
                         {"confirmed", true},
                         {"run_id", "run-0123456789abcdef"},
                         {"workspace_root", ws.path().string()}};

  Reply run;
  // The request blocks until the mission ends, so it gets a thread of its own, and the cancel
  // calls go out from this one.
  std::thread runner([&] { run = call("POST", "/api/operate", post_body(run_body), as(user)); });
  // Waits up to 20 s for the file that the slow step writes first. Cancelling earlier might hit
  // the mission before the step runs.
  for (int i = 0; i < 2000 && !fs::exists(ws.path() / "started.txt"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool started = fs::exists(ws.path() / "started.txt");
  // An EXPECT and not an ASSERT: returning while the thread is still joinable would end the whole
  // test program. The same applies to the checks up to join().
  EXPECT_TRUE(started) << "the slow step never ran";

  EXPECT_EQ(cancel(user, Json::object()).status, 400);
  EXPECT_EQ(cancel(user, {{"run_id", "run-unknown"}}).status, 404);
  // The reply is worded like the one for an unknown run, so another user cannot tell that this run
  // exists.
  const Reply foreign = cancel(other, {{"run_id", "run-0123456789abcdef"}});
  EXPECT_EQ(foreign.status, 404) << "another user's run is not theirs to see";
  EXPECT_EQ(foreign.body["error"], "No run with id run-0123456789abcdef.");
  const auto cancelled_at = std::chrono::steady_clock::now();
  const Reply accepted = cancel(user, {{"run_id", "run-0123456789abcdef"}});
  runner.join();
  const auto ended_at = std::chrono::steady_clock::now();
  ASSERT_EQ(accepted.status, 200) << accepted.raw;
  // Cancelling is a request that has been accepted, not yet an ended mission. The end is seen in
  // the reply of the run itself.
  EXPECT_EQ(accepted.body["status"], "cancelling");

  ASSERT_EQ(run.status, 200) << run.raw;
  // The cancel names a run, and its reply gives the mission that belongs to it.
  EXPECT_EQ(accepted.body["mission_id"], run.body["mission_id"]);
  // A cancelled mission still answers 200 with a complete result, in which the status is failed
  // and the first limitation states the reason.
  EXPECT_EQ(run.body["validation_status"], "failed");
  EXPECT_EQ(run.body["risks_or_limitations"][0], "Mission cancelled by the user.");
  EXPECT_EQ(run.body["best_next_action"], "Run the mission again when you are ready.");
  EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(10)) << "well under the step's 30 s";

  // Once it ended: refused for the owner, and an administrator sees the
  // same (the run is visible to them, so not 404).
  const Reply late = cancel(user, {{"run_id", "run-0123456789abcdef"}});
  // A run that has ended is a conflict (409) for those who may see it, in contrast to the 404 for
  // those who may not.
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body["error"], "Run run-0123456789abcdef has already finished.");
  EXPECT_EQ(cancel(admin, {{"run_id", "run-0123456789abcdef"}}).status, 409);
  // A run id names one run only.
  const Reply reused = call("POST", "/api/operate", post_body(run_body), as(user));
  // The id stays taken after the run has ended, so sending the same request again does not start
  // the mission a second time.
  EXPECT_EQ(reused.status, 409) << reused.raw;
}

// Bound on every interface, the address handed out is one a browser may open.
TEST_F(DesktopServerTest, AWildcardBindHandsOutTheLoopbackAddress) {
  DesktopServerOptions options;
  options.host = "0.0.0.0";
  // A second server next to the fixture's, on a port of its own. It is a local object, so the test
  // stops it itself.
  KelvaneDesktopHttpServer wide(options, desktop_app_settings());
  wide.start();
  EXPECT_EQ(wide.address(), "http://127.0.0.1:" + std::to_string(wide.port()));
  HttpRequest request;
  request.url = wide.address() + "/";
  EXPECT_EQ(HttpClient().send(request).status, 200) << "the page answers at the printed address";
  wide.stop(std::chrono::milliseconds(0));
}

TEST_F(DesktopServerTest, ChatAnswersWithNonAsciiEscaped) {
  const std::string token = portal_.sign_in("user@example.com");
  const Reply chat = call("POST", "/api/chat", post_body({{"prompt", "مرحبا"}}), as(token));
  ASSERT_EQ(chat.status, 200) << chat.raw;
  EXPECT_EQ(chat.body["mode"], "operator_only");
  EXPECT_FALSE(chat.body["answer"].get<std::string>().empty());
  // The loop variable is unsigned because a plain char may be signed, in which case bytes from
  // 0x80 up would be negative and pass the comparison.
  for (const unsigned char c : chat.raw) ASSERT_LT(c, 0x80) << chat.raw;
  // Shows that the answer did contain something to escape; otherwise a purely ASCII reply would
  // pass the loop without testing anything.
  EXPECT_NE(chat.raw.find("\\u"), std::string::npos) << chat.raw;
}

TEST_F(DesktopServerTest, CrossSiteAndFormPostsAreRefused) {
  const std::string own = server_->address();
  struct Case {
    std::string name;
    HttpHeaders headers;
    std::optional<std::string> body;
    int status;
  };
  // Origin must match the server's own address including the port, or be absent. The type is
  // compared without regard to case or parameters, so "Application/JSON; charset=utf-8" passes.
  // Rows with a body and no type are sent as JSON, because call() adds the header.
  const std::vector<Case> cases = {
      {"own origin", {{"Origin", own}}, "{}", 200},
      {"no origin", {}, "{}", 200},
      {"foreign origin", {{"Origin", "http://evil.example"}}, "{}", 403},
      {"null origin", {{"Origin", "null"}}, std::nullopt, 403},
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, "{}", 403},
      {"form", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=b", 415},
      {"text", {{"Content-Type", "text/plain"}}, "{}", 415},
      {"json with charset", {{"Content-Type", "Application/JSON; charset=utf-8"}}, "{}", 200},
      {"no body, no type", {}, std::nullopt, 200},
  };
  for (const Case& c : cases) {
    const Reply reply = call("POST", "/api/ping", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.raw;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, (Json{{"error", "Cross-site request refused."}})) << c.name;
    } else if (c.status == 415) {
      EXPECT_EQ(reply.body, (Json{{"error", "Content-Type must be application/json."}})) << c.name;
    }
  }
  // A foreign Host never reaches a route, a 9 MiB body is refused; the server goes on.
  const int fd = connect_raw();
  ASSERT_GE(fd, 0);
  // The connection really goes to the loopback address and port, and just the Host header names
  // another site, as happens when a foreign name resolves to this machine.
  const std::string raw =
      "POST /api/auth/logout HTTP/1.1\r\nHost: rebind.evil.example:" + std::to_string(server_->port()) + "\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a SIGPIPE
  // that would end the test program.
  ASSERT_EQ(::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL), static_cast<ssize_t>(raw.size()));
  std::string got;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // Reads until the server closes the connection, since the answer may arrive in several pieces. A
  // silence of 5 s also ends the loop, so the test cannot hang here.
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << got;
  EXPECT_NE(got.find(R"({"error":"Host not allowed."})"), std::string::npos) << got;

  // The body is 9,437,184 spaces. The 413 shows that its size is judged before its content, which
  // is not valid JSON.
  const Reply big = call("POST", "/api/ping", std::string(9u * 1024u * 1024u, ' '));
  EXPECT_EQ(big.status, 413);
  // A normal request afterwards shows that the refusals did not disturb the server.
  EXPECT_EQ(call("POST", "/api/ping").status, 200);
}

TEST_F(DesktopServerTest, SlowClientsDoNotLockOutASignedInRequest) {
  // 140 clients that open a request line and stall, as many as lock a
  // thread-per-connection server out.
  std::vector<int> stalled;
  for (int i = 0; i < 140; ++i) {
    const int fd = connect_raw();
    ASSERT_GE(fd, 0);
    // The 19 bytes stop in the middle of the request line, so the server cannot yet know the
    // request is complete and has to keep the connection open.
    ASSERT_EQ(::send(fd, "GET /api/auth/me HT", 19, MSG_NOSIGNAL), 19);
    // The descriptors are kept open until after the real request, because closing them would free
    // the places they hold.
    stalled.push_back(fd);
  }
  const Reply me = call("GET", "/api/auth/me", std::nullopt, as(portal_.sign_in("user@example.com")));
  EXPECT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.body["user"]["email"], "user@example.com");
  for (const int fd : stalled) ::close(fd);
}

TEST_F(DesktopServerTest, PortalConnectionFailuresAnswer502) {
  // Replaces the fixture's server with one whose portal address has no listener, so each portal
  // call fails to connect.
  start_server("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/portal/index.php");
  const Reply login = call("POST", "/api/auth/login", post_body({{"email", "a"}, {"password", "b"}}));
  EXPECT_EQ(login.status, 502);
  EXPECT_EQ(login.body["error"].get<std::string>().rfind("Portal connection failed: ", 0), 0u) << login.raw;
  // A guarded route says the portal is unreachable, not that nobody is signed in.
  const Reply boot = call("GET", "/api/boot", std::nullopt, as("t"));
  EXPECT_EQ(boot.status, 502);
  EXPECT_EQ(boot.body["error"].get<std::string>().rfind("Portal connection failed: ", 0), 0u) << boot.raw;
  // Without a session there is nothing to ask the portal, so the answer is the sign-in refusal and
  // not 502.
  EXPECT_EQ(call("GET", "/api/boot").status, 401) << "without a session it is still sign-in first";
  // Works with the portal down because, without a session, this route answers from the desktop's
  // own settings.
  const Reply me = call("GET", "/api/auth/me");
  EXPECT_EQ(me.body["google_sign_in"], true) << "a portal of its own may offer Google";
  EXPECT_EQ(me.body["portal_timeout_seconds"], 5);
}

}  // namespace
}  // namespace kelvane::desktop
