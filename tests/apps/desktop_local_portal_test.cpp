// kelvane_desktop in server mode with no outside portal configured: it runs
// the local portal in-process, and a browser-like HTTP client drives the
// whole account road through the desktop API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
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

// Launches the built desktop program as a child process and talks to it over HTTP, from
// registering an account to running a mission and logging out. A Desktop reads the address and the
// launch token from the program's standard output, then call() turns an HTTP exchange into this
// struct, with the raw text kept beside the parsed body for failure messages. The session id
// handed out at registration or login must be passed back by the test in later calls. Programs
// started in one test share the fixture's environment and home, so that environment has to be
// ready before a Desktop is built.
struct Reply {
  int status = 0;
  Json body;
  std::string raw;
  std::vector<std::string> cookies;
  std::string session;  // the X-Kelvane-Session reply header
};

// Builds the smallest chat completion a test needs: one choice that ended with "stop", plus token
// usage. Json::array keeps the choices a list even though it holds a single object.
std::string chat_reply(const std::string& content) {
  return Json{
      {"choices",
       Json::array({Json{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 4}}}}
      .dump();
}

// Owns one running desktop. Construction blocks until the address and the token have both been
// printed, so a finished object can take calls at once. If either line is missing the constructor
// throws, and the already built process_ member is still destroyed.
class Desktop {
 public:
  explicit Desktop(HeadlessEnv& env, const std::vector<std::string>& extra = {})
      : process_(arguments(extra), env.options()) {
    const auto line = process_.wait_for_line("KELVANE Desktop at ");
    if (!line) throw std::runtime_error("desktop did not start: " + process_.out() + process_.err());
    address_ = line->substr(std::string("KELVANE Desktop at ").size());
    address_.pop_back();  // the trailing "/"
    const auto token_line = process_.wait_for_line("Launch token: ");
    if (!token_line) throw std::runtime_error("no launch token printed: " + process_.out());
    token_ = token_line->substr(std::string("Launch token: ").size());
  }

  // Sends one request and waits for its reply. No body means no content type either, and an empty
  // session leaves the session header out, which is how a test acts as an anonymous visitor.
  Reply call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
             const std::string& session = "") const {
    HttpRequest request;
    request.method = method;
    request.url = address_ + path;
    // One limit serves all calls, including /api/operate, whose reply already carries the finished
    // answer of a mission.
    request.timeout = std::chrono::seconds(120);
    if (body) {
      request.body = body->dump();
      request.headers.push_back({"Content-Type", "application/json"});
    }
    if (!token_.empty()) request.headers.push_back({"Authorization", "Bearer " + token_});
    if (!session.empty()) request.headers.push_back({"X-Kelvane-Session", session});
    const HttpResponse response = HttpClient().send(request);
    // Parsing runs with exceptions off, so a reply that is not JSON yields a discarded value
    // instead of ending the test, and its text can still be read from raw.
    Reply reply{response.status, Json::parse(response.body, nullptr, false), response.body,
                response.header_values("Set-Cookie"), response.header("X-Kelvane-Session").value_or("")};
    return reply;
  }
  // The same call without the launch token.
  Reply call_without_token(const std::string& method, const std::string& path, const std::optional<Json>& body,
                           const std::string& raw_body = "") {
    // call() adds the Authorization header whenever token_ is not empty, so the token is set aside
    // for the length of this request and put back afterwards. The explicit clear is needed because
    // a moved-from string has no guaranteed content.
    const std::string token = std::move(token_);
    token_.clear();
    Reply reply = raw_body.empty() ? call(method, path, body) : Reply{};
    // A raw body is sent byte for byte and takes the place of the Json body. This path builds its
    // own request, so it carries no session and reports no cookies.
    if (!raw_body.empty()) {
      HttpRequest request;
      request.method = method;
      request.url = address_ + path;
      request.body = raw_body;
      request.headers = {{"Content-Type", "application/json"}};
      const HttpResponse response = HttpClient().send(request);
      reply = Reply{response.status, Json::parse(response.body, nullptr, false), response.body, {}, ""};
    }
    token_ = token;
    return reply;
  }
  static std::vector<std::string> arguments(const std::vector<std::string>& extra) {
    // Port 0 lets the system choose a free port, so two desktops can run side by side. The real
    // port is then known only from the printed address.
    std::vector<std::string> args = {built_program("kelvane_desktop").string(), "--no-browser", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  int stop() { return process_.stop(); }
  pid_t pid() const { return process_.pid(); }
  const std::string& address() const { return address_; }
  const std::string& token() const { return token_; }
  std::string out() const { return process_.out(); }
  std::string err() const { return process_.err(); }

 private:
  BackgroundProgram process_;
  std::string address_;
  std::string token_;
};

// The desktop session id a reply hands out, or "".
std::string session_of(const Reply& reply) { return reply.session; }

std::string read_text(const fs::path& file) {
  // Reads to the end of the stream instead of asking for the file size, which matters for files
  // under /proc, where the reported size is 0. A file that cannot be opened gives an empty string.
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DesktopLocalPortalTest : public ::testing::Test {
 protected:
  DesktopLocalPortalTest() {
    // An empty optional stands for a variable that is to be unset, so a portal address or manager
    // email in the developer's own shell does not reach the child.
    env_.options().env["KELVANE_PORTAL_API_BASE_URL"] = std::nullopt;
    env_.options().env["KELVANE_MANAGER_EMAIL"] = std::nullopt;
  }
  fs::path portal_data() const { return env_.home() / ".local/state/KELVANE/portal"; }
  // The newest outbox message of `kind`, read as the person at the machine does.
  Json newest_mail(const std::string& kind) {
    // Runs the command line tool in the same home as the desktop. The first entry of the kind
    // wins, so the result is the newest one as long as the tool lists newest first; with no match
    // it is an empty object. EXPECT is used because ASSERT cannot return from a function that has
    // a result.
    const ProgramResult outbox = env_.kelvane({"portal", "outbox"});
    EXPECT_EQ(outbox.exit_code, 0) << outbox.err;
    const Json listed = Json::parse(outbox.out);
    for (const auto& message : listed["messages"]) {
      if (message["kind"] == kind) return message;
    }
    return Json::object();
  }

  HeadlessEnv env_;
};

TEST_F(DesktopLocalPortalTest, RegisterVerifySaveAKeyRunAMissionAndLogOut) {
  // Declared before the desktop, so it is destroyed after it and can answer for as long as the
  // desktop runs. Its address is not in the environment; the desktop learns it from the api_base
  // saved with the key below.
  LoopbackServer groq;
  groq.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(chat_reply("HELLO, in capitals.")));
  Desktop desktop(env_);

  const Reply anonymous = desktop.call("GET", "/api/auth/me");
  ASSERT_EQ(anonymous.status, 200) << anonymous.raw;
  EXPECT_EQ(anonymous.body["authenticated"], false);

  const Reply registered =
      desktop.call("POST", "/api/auth/register",
                   Json{{"email", " Ann@Example.com "}, {"password", "correct horse"}, {"display_name", "Ann"}});
  ASSERT_EQ(registered.status, 200) << registered.raw;
  EXPECT_EQ(registered.body["verification"]["delivery_mode"], "local");
  const std::string session = session_of(registered);
  ASSERT_FALSE(session.empty());

  const Reply me = desktop.call("GET", "/api/auth/me", std::nullopt, session);
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.body["user"]["email"], "ann@example.com");
  EXPECT_EQ(me.body["user"]["is_admin"], true) << "the first account of an empty portal";
  EXPECT_EQ(me.body["user"]["email_verified"], false);

  ASSERT_EQ(desktop.call("POST", "/api/auth/request-verification", Json::object(), session).status, 200);
  // Reading the token from the outbox takes the place of opening a delivered mail.
  const Json mail = newest_mail("email_verification");
  ASSERT_EQ(mail["to"], "ann@example.com");
  const Reply verified = desktop.call("POST", "/api/auth/verify-email", Json{{"token", mail["token"]}}, session);
  ASSERT_EQ(verified.status, 200) << verified.raw;
  EXPECT_EQ(verified.body["user"]["email_verified"], true);

  // Taken before the key is saved, because the test compares the count with itself plus one and
  // need not know how many providers are there at the start.
  const int providers_before = desktop.call("GET", "/api/boot", std::nullopt, session).body["providers"];
  const std::string key = "gsk_desktop_0123456789";
  const Reply saved = desktop.call(
      "POST", "/api/user/keys", Json{{"provider", "groq"}, {"api_key", key}, {"api_base", groq.base_url()}}, session);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  const Reply keys = desktop.call("GET", "/api/user/keys", std::nullopt, session);
  ASSERT_EQ(keys.status, 200);
  ASSERT_EQ(keys.body["saved"].size(), 1u) << keys.raw;
  // The key has 22 characters; the first four and the last four stay readable, which leaves 14 in
  // the middle to be masked. The next check searches the whole raw reply, so the full key may not
  // appear in another field either.
  EXPECT_EQ(keys.body["saved"][0]["preview"]["api_key"], "gsk_**************6789");
  EXPECT_EQ(keys.raw.find(key), std::string::npos);

  const Reply boot = desktop.call("GET", "/api/boot", std::nullopt, session);
  ASSERT_EQ(boot.status, 200) << boot.raw;
  EXPECT_EQ(boot.body["providers"], providers_before + 1) << boot.raw;

  const Reply run = desktop.call(
      "POST", "/api/operate",
      Json{{"prompt", "Convert this text to uppercase: hello"}, {"workspace_root", env_.workspace().string()}},
      session);
  ASSERT_EQ(run.status, 200) << run.raw;
  // The scripted wording differs from a plain "HELLO", so finding it shows that the answer came
  // from the loopback server.
  EXPECT_NE(run.raw.find("HELLO, in capitals."), std::string::npos) << run.raw;
  ASSERT_GE(groq.request_count(), 1u);
  // The provider must receive the key saved by the user, not the launch token that call() sends in
  // a header of the same name.
  EXPECT_EQ(groq.last_request().header("Authorization"), "Bearer " + key);
  const std::string mission_id = run.body["mission_id"];

  const Reply missions = desktop.call("GET", "/api/admin/missions", std::nullopt, session);
  ASSERT_EQ(missions.status, 200) << missions.raw;
  ASSERT_EQ(missions.body["missions"].size(), 1u) << missions.raw;
  EXPECT_EQ(missions.body["missions"][0]["mission_id"], mission_id);
  EXPECT_EQ(missions.body["missions"][0]["email"], "ann@example.com");

  const Reply out = desktop.call("POST", "/api/auth/logout", Json::object(), session);
  EXPECT_EQ(out.status, 200);
  // After logout the old session id is sent again. The account query still answers, as it does for
  // an anonymous visitor, while the boot data is refused with 401.
  EXPECT_EQ(desktop.call("GET", "/api/auth/me", std::nullopt, session).body["authenticated"], false);
  EXPECT_EQ(desktop.call("GET", "/api/boot", std::nullopt, session).status, 401);
  EXPECT_EQ(desktop.stop(), 0);
  EXPECT_NE(env_.log_text().find("] Local portal at http://127.0.0.1:"), std::string::npos) << env_.log_text();
}

TEST_F(DesktopLocalPortalTest, AccountsSurviveARestartAndTwoDesktopsShareOnePortalFolder) {
  std::string first_session;
  {
    // The inner scope ends the first desktop completely before the next two start; only the
    // session id is carried out of it.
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
  Desktop one(env_);
  Desktop two(env_);
  // The session made before the restart still works, on both.
  EXPECT_EQ(one.call("GET", "/api/auth/me", std::nullopt, first_session).status, 200);
  EXPECT_EQ(two.call("GET", "/api/user/keys", std::nullopt, first_session).body["saved"][0]["provider"], "mistral");

  // Registering through one desktop and logging in through the other shows that an account written
  // while both run is seen by both, not just data loaded at startup.
  const Reply bob =
      two.call("POST", "/api/auth/register", Json{{"email", "bob@example.com"}, {"password", "bob password"}});
  ASSERT_EQ(bob.status, 200) << bob.raw;
  EXPECT_EQ(bob.body["user"]["is_admin"], false);
  const Reply login =
      one.call("POST", "/api/auth/login", Json{{"email", "bob@example.com"}, {"password", "bob password"}});
  ASSERT_EQ(login.status, 200) << login.raw;
  const Reply users = two.call("GET", "/api/admin/users", std::nullopt, first_session);
  ASSERT_EQ(users.status, 200) << users.raw;
  EXPECT_EQ(users.body["users"].size(), 2u);
  // The second account is logged in but is no administrator, hence 403 and not 401.
  EXPECT_EQ(one.call("GET", "/api/admin/users", std::nullopt, session_of(login)).status, 403);
  EXPECT_EQ(one.stop(), 0);
  EXPECT_EQ(two.stop(), 0);
}

TEST_F(DesktopLocalPortalTest, TheLaunchTokenStaysOutOfArgumentsAndLogsAndTheDesktopSurvivesAttacks) {
  // A fake browser opener records what it was asked to open.
  const fs::path bin = env_.home() / "bin";
  fs::create_directories(bin);
  const fs::path opened = env_.home() / "opened.txt";
  {
    // The script appends its first argument as one line to opened.txt. The scope closes the file
    // before it is run, since Linux refuses to execute a file that is still open for writing.
    std::ofstream opener(bin / "xdg-open");
    opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // The folder goes in front of the existing PATH so this script is found before a real xdg-open,
  // while other programs remain reachable.
  env_.options().env["PATH"] = bin.string() + ":" + std::string(std::getenv("PATH"));
  Desktop desktop(env_);
  ASSERT_EQ(desktop.token().size(), 64u) << desktop.out();

  // The launch file is private, in a private folder.
  const fs::path run_dir = env_.home() / ".local/state/KELVANE/run";
  ASSERT_TRUE(fs::exists(run_dir / "desktop.json"));
  // Masking with perms::all compares the nine permission bits alone: 0700 for the folder, and 0600
  // for the file below.
  EXPECT_EQ(fs::status(run_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(run_dir / "desktop.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Json::parse(read_text(run_dir / "desktop.json"))["token"], desktop.token());

  // `kelvane_desktop --open` opens a private redirect page holding a
  // single-use code, never the token.
  const ProgramResult reopened = env_.desktop({"--open"});
  ASSERT_EQ(reopened.exit_code, 0) << reopened.err << reopened.out;
  const std::string target(text::trim(read_text(opened)));
  ASSERT_EQ(fs::path(target).parent_path(), run_dir) << target;
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string redirect = read_text(target);
  EXPECT_EQ(redirect.find(desktop.token()), std::string::npos);
  const auto at = redirect.find("#launch=");
  ASSERT_NE(at, std::string::npos) << redirect;
  // "#launch=" is 8 characters long and the code ends at the next double quote. With at = 100 and
  // the quote at 111, the code starts at 108 and has 111 - 100 - 8 = 3 characters.
  const std::string code = redirect.substr(at + 8, redirect.find('"', at) - at - 8);
  const Reply traded = desktop.call_without_token("POST", "/api/launch", Json{{"code", code}});
  EXPECT_EQ(traded.body["token"], desktop.token());
  // The same code is sent a second time; the first trade used it up.
  EXPECT_EQ(desktop.call_without_token("POST", "/api/launch", Json{{"code", code}}).status, 401);

  // Without the token: 401, and nothing reaches the portal (no account appears).
  const Reply intruder = desktop.call_without_token("POST", "/api/auth/register",
                                                    Json{{"email", "eve@example.com"}, {"password", "eve password"}});
  EXPECT_EQ(intruder.status, 401) << intruder.raw;
  // 100,000 nested objects: refused before any processing; the desktop lives on.
  std::string nested;
  // The text is well-formed JSON, so depth is the one reason to refuse it. The expected status is
  // 400 although no token is sent, so the depth check has to answer before the token check.
  for (int i = 0; i < 100000; ++i) nested += "{\"a\":";
  nested += "1" + std::string(100000, '}');
  const Reply deep = desktop.call_without_token("POST", "/api/auth/register", std::nullopt, nested);
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body["error"], "JSON nesting is deeper than 64 levels.");
  const Reply registered =
      desktop.call("POST", "/api/auth/register", Json{{"email", "ann@example.com"}, {"password", "correct horse"}});
  ASSERT_EQ(registered.status, 200) << registered.raw;
  // Administrator rights go to the first account of an empty portal, so this also proves that the
  // refused registration above created nothing.
  EXPECT_EQ(registered.body["user"]["is_admin"], true) << "eve never got in first";

  // The token shows in no process's arguments (the desktop's, the opener's
  // are gone) and in no log.
  const std::string cmdline = read_text("/proc/" + std::to_string(desktop.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(desktop.token()), std::string::npos);
  EXPECT_EQ(read_text(opened).find(desktop.token()), std::string::npos);
  // Stopping comes before the next checks because the log must be complete and the launch file is
  // removed during shutdown.
  EXPECT_EQ(desktop.stop(), 0) << desktop.err();
  EXPECT_EQ(env_.log_text().find(desktop.token()), std::string::npos);
  EXPECT_FALSE(fs::exists(run_dir / "desktop.json")) << "removed at shutdown";
  const ProgramResult none = env_.desktop({"--open"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("No KELVANE desktop is running for this user."), std::string::npos) << none.err;
}

TEST_F(DesktopLocalPortalTest, ServerModeStartsTheOwnerInTheWorkspaceGiven) {
  // Declared before the desktop so the folder outlives the process that works in it.
  TempDir project;
  Desktop desktop(env_, {"--workspace", project.path().string()});
  const Reply registered =
      desktop.call("POST", "/api/auth/register", Json{{"email", "ann@example.com"}, {"password", "correct horse"}});
  ASSERT_EQ(registered.status, 200) << registered.raw;
  const Reply workspace = desktop.call("GET", "/api/workspace", std::nullopt, session_of(registered));
  // Both sides must be in canonical form, since a temporary path can contain symbolic links. The
  // check after it makes sure the given folder is not simply the working directory, which would
  // make a match meaningless.
  EXPECT_EQ(workspace.body["workspace_root"], fs::canonical(project.path()).string()) << workspace.raw;
  EXPECT_NE(fs::canonical(project.path()), fs::canonical(env_.workspace()));
  EXPECT_EQ(desktop.stop(), 0);
}

}  // namespace
}  // namespace kelvane::testing
