/*
 * Runs the portal client against a scripted HTTP server on the loopback interface and checks both
 * directions of the exchange. A test queues a reply, makes one client call, then inspects the
 * request the server recorded or the decoded result. The reply has to be queued before the call,
 * since the call waits for its answer. Successful calls yield a payload, and login also exposes
 * the status and session token; failures surface as PortalApiError, which error_of turns into a
 * value.
 */
#include "desktop/portal_client.h"

#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace kelvane::desktop {
namespace {

using testing::LoopbackServer;
using testing::ScriptedReply;
using namespace std::chrono_literals;

constexpr const char* kEntry = "/KELVANE/portal/api/index.php";

// Returns a copy of the caught error so that its status, message and payload can be checked after
// the call. If nothing is thrown, it records a failure and returns a placeholder, because a fatal
// gtest assertion cannot be used in a function that returns a value. Exceptions of other types
// pass through.
PortalApiError error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const PortalApiError& e) {
    return e;
  }
  ADD_FAILURE() << "no PortalApiError";
  return PortalApiError("none");
}

class PortalClientTest : public ::testing::Test {
 protected:
  // Must stay declared before client_, whose initializer reads the server's address; members are
  // initialized in declaration order.
  LoopbackServer server_;
  // Trailing slashes on the base address are dropped.
  PortalAccountClient client_{server_.base_url() + kEntry + "//", 2};
};

TEST_F(PortalClientTest, SendsEachOperationAsPathInfoWithHeadersBodyAndCookie) {
  server_.enqueue(ScriptedReply::json(R"({"authenticated":true,"user":{"email":"a@x"}})"));
  EXPECT_EQ(client_.auth_me("tok-1")["user"]["email"], "a@x");
  auto request = server_.last_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, std::string(kEntry) + "/auth/me");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Cookie"), "kelvane_portal_session=tok-1");
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);

  server_.enqueue(ScriptedReply::json("{}"));
  client_.login(Json{{"email", "a@x"}, {"password", "p w"}});
  request = server_.last_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, std::string(kEntry) + "/auth/login");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The token given to auth_me above must not carry over: the client sends a session only for the
  // call that received it.
  EXPECT_EQ(request.header("Cookie"), std::nullopt);
  EXPECT_EQ(Json::parse(request.body), (Json{{"email", "a@x"}, {"password", "p w"}}));

  // An empty token sends no cookie; verify_email sends the token field and the cookie when given.
  server_.enqueue(ScriptedReply::json("{}"));
  client_.verify_email("v-1", std::string());
  EXPECT_EQ(server_.last_request().header("Cookie"), std::nullopt);
  EXPECT_EQ(Json::parse(server_.last_request().body), (Json{{"token", "v-1"}}));

  // A device code with an ampersand travels as one query value.
  server_.enqueue(ScriptedReply::json(R"({"status":"pending"})"));
  client_.device_login_status("a&b=c d");
  request = server_.last_request();
  EXPECT_EQ(request.path, std::string(kEntry) + "/auth/device/status");
  // Unescaped, the ampersand would end the value early and give device_code=a plus a second
  // parameter b.
  EXPECT_EQ(request.query_params(), (std::map<std::string, std::string>{{"device_code", "a&b=c d"}}));

  server_.enqueue(ScriptedReply::json("{}"));
  client_.start_device_login();
  // With no arguments to send, the body is still an empty JSON object rather than zero bytes.
  EXPECT_EQ(server_.last_request().body, "{}");

  server_.enqueue(ScriptedReply::json(R"({"ok":true})"));
  client_.sync_mission("tok-2", Json{{"mission_id", "mission-1"}});
  EXPECT_EQ(server_.last_request().path, std::string(kEntry) + "/desktop/missions/sync");
}

TEST_F(PortalClientTest, DecodesReplyBodies) {
  struct Case {
    std::string body;
    Json payload;
  };
  // With status 200, no body counts as an empty object and malformed text becomes an error payload
  // without throwing. Valid JSON that is not an object is wrapped under "data", so 7 becomes
  // {"data":7} and callers can always index the payload by key.
  const std::vector<Case> cases = {
      {"", Json::object()},
      {"not json {", Json{{"error", "Portal returned invalid JSON."}}},
      {"[1, 2]", Json{{"data", {1, 2}}}},
      {"\"text\"", Json{{"data", "text"}}},
      {"7", Json{{"data", 7}}},
      {R"({"b":1,"a":2})", Json{{"b", 1}, {"a", 2}}},
  };
  for (const Case& c : cases) {
    server_.enqueue({.status = 200, .body = c.body});
    const PortalApiReply reply = client_.login(Json::object());
    EXPECT_EQ(reply.status, 200) << c.body;
    EXPECT_EQ(reply.payload, c.payload) << c.body;
    // Comparing the serialized text makes order count: "b" has to stay ahead of "a", as the portal
    // sent them.
    EXPECT_EQ(reply.payload.dump(), c.payload.dump()) << "key order kept for " << c.body;
  }
}

TEST_F(PortalClientTest, ReadsTheSessionTokenFromEverySetCookie) {
  struct Case {
    std::vector<std::string> cookies;
    std::optional<std::string> token;
  };
  // The token may sit in any Set-Cookie header, not just the first. Surrounding spaces and quotes
  // are removed, so " tok-9 " gives tok-9 and "q-1" loses its quotes. An empty value means no
  // token, and the name must match in full, so kelvane_portal_session_x is skipped.
  const std::vector<Case> cases = {
      {{"other=1; Path=/", "kelvane_portal_session= tok-9 ; Path=/; HttpOnly"}, "tok-9"},
      {{"kelvane_portal_session=; Max-Age=0; Path=/"}, std::nullopt},  // a sign-out
      {{"other=2"}, std::nullopt},
      {{}, std::nullopt},
      {{"kelvane_portal_session_x=no", "kelvane_portal_session=\"q-1\""}, "q-1"},
  };
  for (const Case& c : cases) {
    ScriptedReply reply = ScriptedReply::json("{}");
    for (const auto& cookie : c.cookies) reply.headers.emplace_back("Set-Cookie", cookie);
    server_.enqueue(reply);
    EXPECT_EQ(client_.login(Json::object()).session_token, c.token) << (c.cookies.empty() ? "" : c.cookies.back());
  }
}

TEST_F(PortalClientTest, ErrorStatusesRaiseWithThePortalsStatusAndBody) {
  server_.enqueue(ScriptedReply::json(R"({"error":"Session expired.","code":"expired"})", 401));
  PortalApiError e = error_of([&] { client_.auth_me("t"); });
  EXPECT_STREQ(e.what(), "Session expired.");
  EXPECT_EQ(e.status(), 401);
  EXPECT_EQ(e.payload(), (Json{{"error", "Session expired."}, {"code", "expired"}}));

  server_.enqueue({.status = 404, .body = ""});
  e = error_of([&] { client_.admin_users("t"); });
  EXPECT_EQ(e.status(), 404);
  // An empty body on an error status gets a message built from the status, unlike the empty object
  // it yields on 200.
  EXPECT_EQ(e.payload(), (Json{{"error", "HTTP Error 404: Not Found"}}));

  // The byte 0xff is never valid in UTF-8, so this body checks that undecodable text still ends in
  // a PortalApiError that keeps status 500.
  server_.enqueue({.status = 500, .body = "<html>oops \xff</html>"});
  e = error_of([&] { client_.list_user_keys("t"); });
  EXPECT_EQ(e.status(), 500);
  EXPECT_EQ(e.payload(), (Json{{"error", "Portal returned invalid JSON."}}));

  // A redirect is not followed: the cookie never reaches the other place.
  server_.enqueue({.status = 302, .headers = {{"Location", server_.base_url() + "/elsewhere"}}});
  // Taken after queueing and before the call, so a rise of exactly one means the Location address
  // was not requested. The 302 itself is reported as 502.
  const std::size_t before = server_.request_count();
  e = error_of([&] { client_.auth_me("secret-token"); });
  EXPECT_EQ(e.status(), 502);
  EXPECT_EQ(server_.request_count(), before + 1);
}

TEST_F(PortalClientTest, ExportWithoutSecretsIsEmpty) {
  server_.enqueue(ScriptedReply::json(R"({"user":"a"})"));
  // A reply without "secrets" gives an empty object, not an error; otherwise only the inner object
  // is returned, without its wrapper.
  EXPECT_EQ(client_.export_user_secrets("t"), Json::object());
  server_.enqueue(ScriptedReply::json(R"({"secrets":{"groq":{"api_key":"k"}}})"));
  EXPECT_EQ(client_.export_user_secrets("t"), (Json{{"groq", {{"api_key", "k"}}}}));
  EXPECT_EQ(server_.last_request().path, std::string(kEntry) + "/user/keys/export");
}

TEST(PortalClient, NoReplyIsAConnectionFailure) {
  PortalAccountClient refused("http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + kEntry, 2);
  PortalApiError e = error_of([&] { refused.login(Json::object()); });
  // No HTTP status exists when the connection fails, so the client supplies 502 itself.
  EXPECT_EQ(e.status(), 502);
  EXPECT_EQ(std::string(e.what()).rfind("Portal connection failed: ", 0), 0u) << e.what();
  EXPECT_EQ(e.payload(), (Json{{"error", e.what()}}));

  LoopbackServer slow;
  // The reply is held for 3 seconds, longer than the limit of 1 given to the client below, so the
  // call ends in the same 502 as a refused connection.
  slow.enqueue({.status = 200, .body = "{}", .delay = 3s});
  PortalAccountClient timed(slow.base_url(), 1);
  e = error_of([&] { timed.auth_me("t"); });
  EXPECT_EQ(e.status(), 502);
}

}  // namespace
}  // namespace kelvane::desktop
