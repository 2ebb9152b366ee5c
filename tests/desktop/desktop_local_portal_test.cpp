// The desktop server's account routes against the local portal (not the
// stand-in), set up as the desktop program embeds it: both run for real on
// loopback ports in this process, the portal answering only the desktop's
// secret, its pages served under the desktop's /portal/, on a fake clock so
// sign-in codes can lapse.
#include <gtest/gtest.h>

#include "common/http_client.h"
#include "desktop/desktop_server.h"
#include "desktop/portal_client.h"
#include "mission/council_clusters.h"
#include "portal/portal_server.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kelvane::desktop {
namespace {

namespace fs = std::filesystem;

// What one HTTP exchange gave back. The raw text is kept beside the parsed body because pages are
// HTML, and because it makes a failed check readable.
struct Reply {
  int status = 0;
  Json body;
  std::string raw;
  std::vector<std::string> cookies;
  std::string session;  // the X-Kelvane-Session reply header
};

// Given to both servers and to the direct client below; the portal refuses requests that come
// without it.
constexpr const char* kPortalSecret = "portal-secret-of-this-test";

// Starts a portal and a desktop server for each test and talks to them over HTTP. The tests mostly
// go through the desktop, and reach into the portal's store, the desktop's session table or the
// clock only for what a browser could not see or do.
class DesktopOnLocalPortalTest : public ::testing::Test {
 protected:
  // The portal starts first because the desktop's settings need its address. The portal in turn
  // needs the desktop's address for the links it hands out, which is known only once the desktop
  // is running, so that is set last.
  void SetUp() override {
    portal::LocalPortalServerOptions options;
    options.portal.data_dir = home_.path() / "portal";
    // The portal keeps a pointer to the fixture's clock, so advancing it in a test moves the
    // portal's time at once.
    options.portal.clock = &clock_;
    options.portal.access_secret = kPortalSecret;
    portal_ = std::make_unique<portal::LocalPortalServer>(options);
    portal_->start();
    contracts::OperatorSettings settings = desktop_app_settings();
    settings.portal_api_base_url = portal_->api_base_url();
    settings.portal_request_timeout_seconds = 10;
    DesktopServerOptions desktop_options;
    desktop_options.access.portal_secret = kPortalSecret;
    desktop_options.access.portal_pages_url = portal_->base_url();
    desktop_ = std::make_unique<KelvaneDesktopHttpServer>(desktop_options, settings);
    desktop_->start();
    portal_->portal().set_public_url(desktop_->address() + "/portal");
  }
  // The desktop goes first, since it relays to the portal. The council clusters belong to the
  // process and not to the fixture, so they are reset here to keep one test's state out of the
  // next.
  void TearDown() override {
    desktop_->stop(std::chrono::milliseconds{0});
    portal_->stop();
    mission::CouncilClusters::process()._reset_cluster();
  }

  // Sends one request to either server. The session travels in a header both ways, and an empty
  // body sends no Content-Type.
  Reply send(const std::string& url, const std::string& method, const std::string& body,
             const std::string& content_type, const std::string& session) const {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout = std::chrono::seconds(30);
    if (!body.empty()) {
      request.body = body;
      request.headers.push_back({"Content-Type", content_type});
    }
    // The launch token goes only to the desktop's /api/ routes. Requests to the portal's own
    // address and to the pages under /portal/ leave without it, as they would from an ordinary
    // browser tab.
    if (url.rfind(desktop_->address() + "/api/", 0) == 0) {
      request.headers.push_back({"Authorization", "Bearer " + desktop_->launch_token()});
    }
    if (!session.empty()) request.headers.push_back({"X-Kelvane-Session", session});
    const HttpResponse response = HttpClient().send(request);
    // Parsing with exceptions turned off turns an HTML page into a discarded value instead of
    // ending the test; such replies are checked through raw.
    return Reply{response.status, Json::parse(response.body, nullptr, false), response.body,
                 response.header_values("Set-Cookie"), response.header("X-Kelvane-Session").value_or("")};
  }
  // A null body means no body at all, while Json::object() is sent as {}.
  Reply call(const std::string& method, const std::string& path, const Json& body = nullptr,
             const std::string& session = "") const {
    return send(desktop_->address() + path, method, body.is_null() ? "" : body.dump(), "application/json", session);
  }
  // The device approval page of the portal under the desktop's address, as
  // a person fills it in.
  Reply approve_on_page(const std::string& user_code, const std::string& action, const std::string& password) const {
    // The password goes into the form text unencoded, so callers pass it already encoded:
    // right+password stands for "right password".
    return send(desktop_->address() + "/portal/device", "POST",
                "user_code=" + user_code + "&email=ann%40example.com&password=" + password + "&action=" + action,
                "application/x-www-form-urlencoded", "");
  }
  static std::string session_of(const Reply& reply) { return reply.session; }
  // Looks up the portal token that the desktop holds for a session; empty when there is none. The
  // desktop's replies carry the session, not this token.
  std::string portal_token_of(const std::string& session) const {
    return desktop_->handler().sessions().portal_token(session).value_or("");
  }
  // Stands in for reading one's mail: returns the token of the first message of this kind in the
  // order list_outbox gives, or an empty text when there is none.
  std::string outbox_token(const std::string& kind) {
    for (const auto& message : portal_->portal().store().list_outbox()) {
      if (message["kind"] == kind) return message["token"];
    }
    return "";
  }
  // Each test calls this before it registers anyone else. The first account is the one that the
  // admin routes and the folder grants accept as owner.
  std::string register_ann() {
    const Reply reply =
        call("POST", "/api/auth/register", {{"email", "ann@example.com"}, {"password", "right password"}});
    EXPECT_EQ(reply.status, 200) << reply.raw;
    return session_of(reply);
  }

  // The order of these members matters. The folders come before the variables that point into
  // them, and the clock before the portal that reads it; destruction runs in reverse, so the
  // servers go first and the folders last.
  testing::TempDir home_;
  testing::TempDir tmp_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedEnv tmp_env_{"TMPDIR", tmp_.path().string()};
  // Unset, so a state folder named in the caller's environment is not picked up in place of the
  // temporary home.
  testing::ScopedEnv xdg_env_{"XDG_STATE_HOME", std::nullopt};
  // Starts at the real time and then moves only when a test advances it.
  testing::FakeClock clock_{static_cast<double>(std::time(nullptr))};
  std::unique_ptr<portal::LocalPortalServer> portal_;
  std::unique_ptr<KelvaneDesktopHttpServer> desktop_;
};

TEST_F(DesktopOnLocalPortalTest, SignInSessionsGuardsAndLogout) {
  const std::string admin = register_ann();
  const Reply bob = call("POST", "/api/auth/register", {{"email", "bob@example.com"}, {"password", "bob password"}});
  ASSERT_EQ(bob.status, 200) << bob.raw;
  // The session comes back in the X-Kelvane-Session header, so no cookie is set.
  EXPECT_TRUE(bob.cookies.empty());
  ASSERT_FALSE(portal_token_of(session_of(bob)).empty());

  // The portal answers only the desktop: a portal token alone, even Bob's
  // own, reaches nothing there (no key export, no sign-in).
  const std::string bob_token = portal_token_of(session_of(bob));
  for (const std::string& path : {std::string("/api/user/keys/export"), std::string("/api/auth/me")}) {
    HttpRequest direct;
    direct.url = portal_->base_url() + path;
    // A valid portal token in the cookie, but no desktop secret: the portal must refuse before the
    // token counts for anything.
    direct.headers = {{"Cookie", "kelvane_portal_session=" + bob_token}};
    const HttpResponse refused = HttpClient().send(direct);
    EXPECT_EQ(refused.status, 403) << path << " " << refused.body;
  }
  EXPECT_EQ(send(portal_->base_url() + "/api/auth/register", "POST",
                 R"({"email":"eve@example.com","password":"x long one"})", "application/json", "")
                .status,
            403);

  const Reply wrong = call("POST", "/api/auth/login", {{"email", "bob@example.com"}, {"password", "nope nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body["error"], "Invalid email or password.");
  EXPECT_TRUE(wrong.cookies.empty());
  // The address differs only in case from the registered one, so accounts are matched without
  // regard to case.
  const Reply taken = call("POST", "/api/auth/register", {{"email", "BOB@example.com"}, {"password", "x long one"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body["error"], "An account with this email already exists.");

  // Three answers for each route: 401 without a session, 403 for a signed-in account that is not
  // an admin, 200 for the admin.
  for (const char* path : {"/api/admin/overview", "/api/admin/users", "/api/admin/approvals", "/api/admin/missions",
                           "/api/admin/key-health"}) {
    EXPECT_EQ(call("GET", path).status, 401) << path;
    EXPECT_EQ(call("GET", path, nullptr, session_of(bob)).status, 403) << path;
    EXPECT_EQ(call("GET", path, nullptr, admin).status, 200) << path;
  }
  const Reply overview = call("GET", "/api/admin/overview", nullptr, admin);
  // Two users only: the direct registration and the duplicate one above left no account behind.
  EXPECT_EQ(overview.body["overview"]["users"], 2) << overview.raw;
  EXPECT_TRUE(overview.body["local_approvals"].is_array()) << overview.raw;

  // Keys: the desktop lists the providers; the client removes a set.
  ASSERT_EQ(call("POST", "/api/user/keys", {{"provider", "groq"}, {"api_key", "gsk_0123456789"}}, admin).status, 200);
  const Reply keys = call("GET", "/api/user/keys", nullptr, admin);
  EXPECT_EQ(keys.body["providers"].size(), 11u);
  EXPECT_EQ(keys.body["saved"].size(), 1u);
  // Talks to the portal directly with the desktop's secret, so it takes the portal token and not
  // the desktop's session.
  PortalAccountClient client(portal_->api_base_url(), 10, kPortalSecret);
  // With the only saved set removed, the list is an empty array and the export below an empty
  // object.
  EXPECT_EQ(client.delete_user_key(portal_token_of(admin), "groq")["saved"], Json::array());
  EXPECT_EQ(client.export_user_secrets(portal_token_of(admin)), Json::object());

  EXPECT_EQ(call("POST", "/api/auth/logout", Json::object(), admin).status, 200);
  // The same session is refused after logout, so it ended on the server and was not merely
  // forgotten by the client.
  EXPECT_EQ(call("GET", "/api/user/keys", nullptr, admin).body, Json({{"error", "Login required."}}));
}

TEST_F(DesktopOnLocalPortalTest, DeviceSignInApprovedOnceRejectedAndExpired) {
  register_ann();
  // Begins a device sign-in and stores the session from the reply header in the body, so that poll
  // can send both from one value. The mixed-case mode is accepted.
  const auto start = [&]() {
    const Reply started = call("POST", "/api/auth/device/start", {{"mode", "Browser"}, {"display_name", "laptop"}});
    EXPECT_EQ(started.status, 200) << started.raw;
    Json body = started.body;
    body["session"] = started.session;
    return body;
  };
  // Polls as the session that began the sign-in, with the device code; the page uses the separate
  // user code.
  const auto poll = [&](const Json& started) {
    return call("POST", "/api/auth/device/status", {{"device_code", started["device_code"]}}, started["session"]);
  };

  const Json approved = start();
  // The approval page lives under the desktop's address, and says which code to compare.
  EXPECT_EQ(approved["verification_url"],
            desktop_->address() + "/portal/device?user_code=" + approved["user_code"].get<std::string>());
  const Reply page = send(approved["verification_url"], "GET", "", "", "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.raw.find(approved["user_code"].get<std::string>()), std::string::npos);
  EXPECT_TRUE(page.cookies.empty());
  EXPECT_EQ(poll(approved).body["status"], "pending");
  // A wrong password is refused but does not use up the code: the approval on the next line still
  // succeeds.
  EXPECT_EQ(approve_on_page(approved["user_code"], "approve", "wrong").status, 401);
  ASSERT_EQ(approve_on_page(approved["user_code"], "approve", "right+password").status, 200);
  const Reply signed_in = poll(approved);
  EXPECT_EQ(signed_in.body["status"], "approved") << signed_in.raw;
  const std::string session = session_of(signed_in);
  ASSERT_EQ(session, approved["session"]) << "the session that started the sign-in is the one signed in";
  EXPECT_EQ(call("GET", "/api/auth/me", nullptr, session).body["user"]["email"], "ann@example.com");
  // Spent: the code cannot be polled again, not even by its session.
  const Reply twice = poll(approved);
  EXPECT_EQ(twice.status, 403) << twice.raw;

  // Each outcome needs a fresh sign-in, as the approved code is already spent.
  const Json rejected = start();
  ASSERT_EQ(approve_on_page(rejected["user_code"], "reject", "right+password").status, 200);
  EXPECT_EQ(poll(rejected).body["status"], "rejected");

  const Json lapsed = start();
  // One second past the lifetime; the fake clock saves the test from waiting.
  clock_.advance(portal::kDeviceLoginSeconds + 1);
  EXPECT_EQ(poll(lapsed).body["status"], "expired");

  // Case and the trailing space are ignored: the mode is recognised as Google and gets its own
  // message.
  const Reply google = call("POST", "/api/auth/device/start", {{"mode", "GOOGLE "}});
  EXPECT_EQ(google.status, 400);
  EXPECT_EQ(google.body, Json({{"error", "Google sign-in is not available on the local portal."}}));
  EXPECT_EQ(call("GET", "/api/auth/me").body["google_sign_in"], false) << "so the page hides the button";
}

TEST_F(DesktopOnLocalPortalTest, PasswordResetThroughTheOutboxAndTheSignInLimit) {
  const std::string old_session = register_ann();
  // Spaces around the address do not keep the account from being found.
  const Reply asked = call("POST", "/api/auth/request-password-reset", {{"email", " ann@example.com "}});
  ASSERT_EQ(asked.status, 200) << asked.raw;
  EXPECT_EQ(asked.body["reset"]["delivery_mode"], "local");
  const std::string token = outbox_token("password_reset");
  ASSERT_FALSE(token.empty());

  const Reply reset = call("POST", "/api/auth/reset-password", {{"token", token}, {"password", "brand new pw"}});
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_FALSE(session_of(reset).empty());
  // A reset ends the sessions opened under the old password, while the reply to the reset carries
  // a new one.
  EXPECT_EQ(call("GET", "/api/auth/me", nullptr, old_session).status, 401);
  // A token works once, even well within its lifetime.
  const Reply reused = call("POST", "/api/auth/reset-password", {{"token", token}, {"password", "another pw!"}});
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.body["error"], "Invalid or expired reset token.");

  call("POST", "/api/auth/request-password-reset", {{"email", "ann@example.com"}});
  const std::string late = outbox_token("password_reset");
  clock_.advance(portal::kResetTokenSeconds + 1);
  EXPECT_EQ(call("POST", "/api/auth/reset-password", {{"token", late}, {"password", "another pw!"}}).status, 400);

  // Five failures are each answered with 401. The sixth attempt has the right password and still
  // gets 429, so the limit is checked before the password can let anyone in.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call("POST", "/api/auth/login", {{"email", "ann@example.com"}, {"password", "wrong"}}).status, 401) << i;
  }
  const Reply limited = call("POST", "/api/auth/login", {{"email", "ann@example.com"}, {"password", "brand new pw"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body["error"], "Too many failed sign-in attempts. Try again in a minute.");
  // Just over the minute named in the message, after which the same password is accepted.
  clock_.advance(61);
  EXPECT_EQ(call("POST", "/api/auth/login", {{"email", "ann@example.com"}, {"password", "brand new pw"}}).status, 200);
}

// Saves keys for two providers and deletes one, so a deletion that removed too much would show.
TEST_F(DesktopOnLocalPortalTest, DeletingAProviderKeyIsRelayedForTheSignedInUser) {
  const std::string session = register_ann();
  ASSERT_EQ(call("POST", "/api/user/keys", {{"provider", "groq"}, {"api_key", "gsk-abcdef123456"}}, session).status,
            200);
  ASSERT_EQ(call("POST", "/api/user/keys", {{"provider", "openai"}, {"api_key", "sk-abcdef123456"}}, session).status,
            200);
  EXPECT_EQ(call("DELETE", "/api/user/keys?provider=groq").status, 401);
  // Signed in but with no provider named: a 400, not a deletion of everything.
  EXPECT_EQ(call("DELETE", "/api/user/keys", nullptr, session).status, 400);
  const Reply deleted = call("DELETE", "/api/user/keys?provider=groq", nullptr, session);
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  ASSERT_EQ(deleted.body["saved"].size(), 1u) << deleted.raw;
  EXPECT_EQ(deleted.body["saved"][0]["provider"], "openai");
  EXPECT_FALSE(deleted.body["providers"].empty());
  // Asks again in a separate request, so the deletion must be in the stored keys and not just in
  // the reply.
  EXPECT_EQ(call("GET", "/api/user/keys", nullptr, session).body["saved"].size(), 1u);
}

// Follows a second account from registration through refusal, grant and use to revocation. The
// owner runs missions beside it, which shows that remembered workspaces are kept apart.
TEST_F(DesktopOnLocalPortalTest, OnlyAdmittedAccountsRunMissionsAndOnlyInTheirGrantedFolders) {
  const std::string owner = register_ann();
  const Reply bob = call("POST", "/api/auth/register", {{"email", "bob@example.com"}, {"password", "bob password"}});
  ASSERT_EQ(bob.status, 200) << bob.raw;
  EXPECT_EQ(bob.body["user"]["admitted"], false);
  const std::string guest = session_of(bob);
  testing::TempDir shared;
  testing::TempDir private_folder;
  // Runs one small confirmed mission that writes note.md into the folder, so a file on disk tells
  // whether it really ran.
  const auto operate = [&](const std::string& session, const fs::path& folder) {
    return call(
        "POST", "/api/operate",
        {{"prompt", "Create note.md with content: hello"}, {"confirmed", true}, {"workspace_root", folder.string()}},
        session);
  };

  // Not admitted: no mission, no workspace, anywhere.
  for (const Reply& refused : {operate(guest, shared.path()), call("GET", "/api/workspace", nullptr, guest)}) {
    EXPECT_EQ(refused.status, 403) << refused.raw;
    EXPECT_EQ(refused.body["error"],
              "This account has not been admitted to this desktop. Ask the desktop's owner to invite you.");
  }
  // Only the owner admits and grants; folders must exist.
  EXPECT_EQ(call("POST", "/api/admin/access", {{"email", "bob@example.com"}, {"folders", {"/"}}}, guest).status, 403);
  EXPECT_EQ(
      call("POST", "/api/admin/access", {{"email", "bob@example.com"}, {"folders", {"/no/such/dir"}}}, owner).status,
      400);
  // The address is trimmed and lowered before it is stored, and the folder is stored in canonical
  // form without its trailing slash; later checks compare against that form.
  const Reply granted = call("POST", "/api/admin/access",
                             {{"email", " Bob@Example.com "}, {"folders", {shared.path().string() + "/"}}}, owner);
  ASSERT_EQ(granted.status, 200) << granted.raw;
  EXPECT_EQ(granted.body["access"][0]["email"], "bob@example.com");
  EXPECT_EQ(granted.body["access"][0]["folders"], Json::array({fs::canonical(shared.path()).string()}));

  // Admitted: the granted folder (and below it) works, anything else is 403.
  const Reply workspace = call("GET", "/api/workspace", nullptr, guest);
  // The guest has not chosen a workspace yet, so the granted folder is offered.
  EXPECT_EQ(workspace.body["workspace_root"], fs::canonical(shared.path()).string()) << workspace.raw;
  fs::create_directories(shared.path() / "sub");
  // The last path begins with the granted folder's name but leads to its parent, so comparing text
  // without resolving the dots would let it through.
  for (const fs::path& outside : {private_folder.path(), fs::path(home_.path()), shared.path() / ".."}) {
    const Reply refused = operate(guest, outside);
    EXPECT_EQ(refused.status, 403) << outside << " " << refused.raw;
    EXPECT_EQ(refused.body, Json({{"error", "Folder not granted."}}));
    EXPECT_EQ(call("POST", "/api/workspace", {{"workspace_root", outside.string()}}, guest).status, 403);
  }
  // The refusal came before the mission did any work: no file was written.
  EXPECT_FALSE(fs::exists(private_folder.path() / "note.md"));
  const Reply inside = operate(guest, shared.path() / "sub");
  ASSERT_EQ(inside.status, 200) << inside.raw;
  EXPECT_TRUE(fs::exists(shared.path() / "sub" / "note.md"));

  // Each account remembers its own workspace; the owner runs anywhere.
  ASSERT_EQ(operate(owner, private_folder.path()).status, 200);
  // Read back as a canonical path, which is why the expected value is resolved too.
  EXPECT_EQ(call("GET", "/api/workspace", nullptr, owner).body["workspace_root"],
            fs::canonical(private_folder.path()).string());
  // The guest's last accepted folder was sub. Neither the refused attempts nor the owner's mission
  // changed it.
  EXPECT_EQ(call("GET", "/api/workspace", nullptr, guest).body["workspace_root"],
            fs::canonical(shared.path() / "sub").string());
  // Another account's missions in the owner's folder stay hidden even by path.
  EXPECT_EQ(call("GET", "/api/missions?workspace_root=" + private_folder.path().string(), nullptr, guest).status, 403);

  // Revoked: refused again.
  ASSERT_EQ(call("POST", "/api/admin/access", {{"email", "bob@example.com"}, {"revoke", true}}, owner).status, 200);
  // The folder worked before the revocation, and the session is the same one, so access is checked
  // at each request and not just at sign-in.
  EXPECT_EQ(operate(guest, shared.path()).status, 403);
}

}  // namespace
}  // namespace kelvane::desktop
