// kelvane_desktop in server mode with no outside portal configured: it runs
// the local portal in-process, and a browser-like HTTP client drives the
// whole account road through the desktop API.
#include <gtest/gtest.h>

#include <memory>

#include "apps/headless_env.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/text.h"
#include "support/background_program.h"
#include "support/loopback_server.h"

namespace kelvane::testing {
namespace {

namespace fs = std::filesystem;

// One HTTP answer in the forms the tests need: raw keeps the text as received, for messages and
// searches, also when it is not JSON and body holds no usable value.
struct Reply {
  int status = 0;
  Json body;
  std::string raw;
  std::vector<std::string> cookies;
};

// A minimal answer in the chat completions format, with the given text as the assistant's message.
std::string chat_reply(const std::string& content) {
  return Json{
      {"choices",
       Json::array({Json{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}}}}
      .dump();
}

// One running desktop and the means to talk to it. The process belongs to the object, and the
// session is held by the caller, so a test can speak as several users or as nobody.
class Desktop {
 public:
  explicit Desktop(HeadlessEnv& env)
      : process_({built_program("kelvane_desktop").string(), "--no-browser", "--port", "0"}, env.options()) {
    // Port 0 lets the system choose a free port, so desktops can run side by side; the start line
    // is the only place to learn which. Without that line the constructor throws with the
    // program's output, before any call is made.
    const auto line = process_.wait_for_line("KELVANE Desktop at ");
    if (!line) throw std::runtime_error("desktop did not start: " + process_.out() + process_.err());
    address_ = line->substr(std::string("KELVANE Desktop at ").size());
    // The paths passed to call() begin with "/", so keeping the one at the end would double it.
    address_.pop_back();  // the trailing "/"
  }

  Reply call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
             const std::string& session = "") const {
    HttpRequest request;
    request.method = method;
    request.url = address_ + path;
    request.timeout = std::chrono::seconds(120);
    // No body at all differs from an empty object: Json::object() is sent as "{}" with its content
    // type.
    if (body) {
      request.body = body->dump();
      request.headers.push_back({"Content-Type", "application/json"});
    }
    // No cookies are kept between calls, since each uses a new client. A call without a session is
    // therefore anonymous, even right after a login.
    if (!session.empty()) request.headers.push_back({"Cookie", "kelvane_portal_session=" + session});
    const HttpResponse response = HttpClient().send(request);
    // With false as the last argument an unreadable body gives a discarded value instead of an
    // exception, so the test can still report status and text.
    Reply reply{response.status, Json::parse(response.body, nullptr, false), response.body,
                response.header_values("Set-Cookie")};
    return reply;
  }
  int stop() { return process_.stop(); }

 private:
  BackgroundProgram process_;
  std::string address_;
};

// The session token a reply sets, or "".
std::string session_of(const Reply& reply) {
  // For "kelvane_portal_session=abc; Path=/" the prefix is 23 characters long and the semicolon is
  // at 26, which leaves "abc". With no semicolon, npos minus 23 still reaches past the end, so the
  // rest of the cookie is taken.
  const std::string prefix = "kelvane_portal_session=";
  for (const auto& cookie : reply.cookies) {
    if (text::starts_with(cookie, prefix)) return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  }
  return "";
}

class DesktopLocalPortalTest : public ::testing::Test {
 protected:
  DesktopLocalPortalTest() {
    // Both variables are removed so that values from the developer's shell cannot choose another
    // portal or affect who is made administrator.
    env_.options().env["KELVANE_PORTAL_API_BASE_URL"] = std::nullopt;
    env_.options().env["KELVANE_MANAGER_EMAIL"] = std::nullopt;
  }
  fs::path portal_data() const { return env_.home() / ".local/state/KELVANE/portal"; }
  // The newest outbox message of `kind`, read as the person at the machine does.
  Json newest_mail(const std::string& kind) {
    // The tool runs as a process of its own beside the desktop, under the same home, and so reads
    // the same outbox.
    const ProgramResult outbox = env_.kelvane({"portal", "outbox"});
    EXPECT_EQ(outbox.exit_code, 0) << outbox.err;
    const Json listed = Json::parse(outbox.out);
    for (const auto& message : listed["messages"]) {
      // The first match is the newest only because the list starts with the latest message. If
      // there is none, an error of the tool or a missing kind leads to an empty object.
      if (message["kind"] == kind) return message;
    }
    return Json::object();
  }

  HeadlessEnv env_;
};

TEST_F(DesktopLocalPortalTest, RegisterVerifySaveAKeyRunAMissionAndLogOut) {
  LoopbackServer groq;
  // The server receives nothing until the user saves a key whose api_base points to it.
  groq.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(chat_reply("HELLO, in capitals.")));
  Desktop desktop(env_);

  const Reply anonymous = desktop.call("GET", "/api/auth/me");
  ASSERT_EQ(anonymous.status, 200) << anonymous.raw;
  // Without a cookie the answer is 200 and "not authenticated"; an ended session gets 401 instead,
  // as the end of this test shows.
  EXPECT_EQ(anonymous.body["authenticated"], false);

  const Reply registered =
      desktop.call("POST", "/api/auth/register",
                   Json{{"email", " Ann@Example.com "}, {"password", "correct horse"}, {"display_name", "Ann"}});
  ASSERT_EQ(registered.status, 200) << registered.raw;
  EXPECT_EQ(registered.body["verification"]["delivery_mode"], "local");
  // Registering already opens a session, so no login is needed before the next calls.
  const std::string session = session_of(registered);
  ASSERT_FALSE(session.empty());

  const Reply me = desktop.call("GET", "/api/auth/me", std::nullopt, session);
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.body["user"]["email"], "ann@example.com");
  EXPECT_EQ(me.body["user"]["is_admin"], true) << "the first account of an empty portal";
  EXPECT_EQ(me.body["user"]["email_verified"], false);

  ASSERT_EQ(desktop.call("POST", "/api/auth/request-verification", Json::object(), session).status, 200);
  // The message is fetched after the request for it, so the token used is the latest one.
  const Json mail = newest_mail("email_verification");
  ASSERT_EQ(mail["to"], "ann@example.com");
  const Reply verified = desktop.call("POST", "/api/auth/verify-email", Json{{"token", mail["token"]}}, session);
  ASSERT_EQ(verified.status, 200) << verified.raw;
  EXPECT_EQ(verified.body["user"]["email_verified"], true);

  // Taken before the key is saved; the machine may offer providers of its own, so only the
  // increase by one is checked.
  const int providers_before = desktop.call("GET", "/api/boot", std::nullopt, session).body["providers"];
  const std::string key = "gsk_desktop_0123456789";
  const Reply saved = desktop.call(
      "POST", "/api/user/keys", Json{{"provider", "groq"}, {"api_key", key}, {"api_base", groq.base_url()}}, session);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  const Reply keys = desktop.call("GET", "/api/user/keys", std::nullopt, session);
  ASSERT_EQ(keys.status, 200);
  ASSERT_EQ(keys.body["saved"].size(), 1u) << keys.raw;
  // The key has 22 characters: the first and last four stay readable and the 14 between them
  // become stars.
  EXPECT_EQ(keys.body["saved"][0]["preview"]["api_key"], "gsk_**************6789");
  // Searches the raw text, so the full key may not appear in any field of the reply.
  EXPECT_EQ(keys.raw.find(key), std::string::npos);

  const Reply boot = desktop.call("GET", "/api/boot", std::nullopt, session);
  ASSERT_EQ(boot.status, 200) << boot.raw;
  EXPECT_EQ(boot.body["providers"], providers_before + 1) << boot.raw;

  const Reply run = desktop.call(
      "POST", "/api/operate",
      Json{{"prompt", "Convert this text to uppercase: hello"}, {"workspace_root", env_.workspace().string()}},
      session);
  ASSERT_EQ(run.status, 200) << run.raw;
  EXPECT_NE(run.raw.find("HELLO, in capitals."), std::string::npos) << run.raw;
  // At least one request, as a mission may ask the model more than once.
  ASSERT_GE(groq.request_count(), 1u);
  // Ties the saved key to the mission: the request must carry this user's key in full, although
  // the API shows it only masked.
  EXPECT_EQ(groq.last_request().header("Authorization"), "Bearer " + key);
  const std::string mission_id = run.body["mission_id"];

  const Reply missions = desktop.call("GET", "/api/admin/missions", std::nullopt, session);
  ASSERT_EQ(missions.status, 200) << missions.raw;
  ASSERT_EQ(missions.body["missions"].size(), 1u) << missions.raw;
  EXPECT_EQ(missions.body["missions"][0]["mission_id"], mission_id);
  // The mission is recorded under the account whose session started it, not just under its id.
  EXPECT_EQ(missions.body["missions"][0]["email"], "ann@example.com");

  const Reply out = desktop.call("POST", "/api/auth/logout", Json::object(), session);
  EXPECT_EQ(out.status, 200);
  // The same token is used again: logging out has to end the session on the server, not merely
  // drop the cookie.
  EXPECT_EQ(desktop.call("GET", "/api/auth/me", std::nullopt, session).status, 401);
  EXPECT_EQ(desktop.call("GET", "/api/boot", std::nullopt, session).status, 401);
  EXPECT_EQ(desktop.stop(), 0);
  // Read after the desktop has stopped. The line shows that the accounts were served by the portal
  // in its own process.
  EXPECT_NE(env_.log_text().find("] Local portal at http://127.0.0.1:"), std::string::npos) << env_.log_text();
}

TEST_F(DesktopLocalPortalTest, AccountsSurviveARestartAndTwoDesktopsShareOnePortalFolder) {
  std::string first_session;
  {
    // The inner block ends the first desktop before the next two start, so what they know can only
    // come from the files under the home folder.
    Desktop desktop(env_);
    const Reply registered =
        desktop.call("POST", "/api/auth/register", Json{{"email", "ann@example.com"}, {"password", "correct horse"}});
    ASSERT_EQ(registered.status, 200) << registered.raw;
    first_session = session_of(registered);
    ASSERT_EQ(desktop
                  .call("POST", "/api/user/keys", Json{{"provider", "mistral"}, {"api_key", "mistral-key-1234"}},
                        first_session)
                  .status,
              200);
    EXPECT_EQ(desktop.stop(), 0);
  }
  // Both take their home from env_, and thereby the same portal folder, while port 0 gives each an
  // address of its own.
  Desktop one(env_);
  Desktop two(env_);
  // The session made before the restart still works, on both.
  EXPECT_EQ(one.call("GET", "/api/auth/me", std::nullopt, first_session).status, 200);
  // The key was saved through a process that no longer runs, and is read with a session that is
  // just as old.
  EXPECT_EQ(two.call("GET", "/api/user/keys", std::nullopt, first_session).body["saved"][0]["provider"], "mistral");

  const Reply bob =
      two.call("POST", "/api/auth/register", Json{{"email", "bob@example.com"}, {"password", "bob password"}});
  ASSERT_EQ(bob.status, 200) << bob.raw;
  // Only the first account of a portal becomes administrator, and Ann's is already there, though
  // another process made it.
  EXPECT_EQ(bob.body["user"]["is_admin"], false);
  const Reply login =
      one.call("POST", "/api/auth/login", Json{{"email", "bob@example.com"}, {"password", "bob password"}});
  ASSERT_EQ(login.status, 200) << login.raw;
  const Reply users = two.call("GET", "/api/admin/users", std::nullopt, first_session);
  ASSERT_EQ(users.status, 200) << users.raw;
  EXPECT_EQ(users.body["users"].size(), 2u);
  // 403, not 401: the session is valid, but the account is not an administrator's.
  EXPECT_EQ(one.call("GET", "/api/admin/users", std::nullopt, session_of(login)).status, 403);
  EXPECT_EQ(one.stop(), 0);
  EXPECT_EQ(two.stop(), 0);
}

}  // namespace
}  // namespace kelvane::testing
