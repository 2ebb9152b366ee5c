// `kelvane portal serve|users|outbox` run as programs over a data folder.
#include <gtest/gtest.h>

#include "common/http_client.h"
#include "common/json.h"
#include "common/text.h"
#include "portal/local_portal.h"
#include "support/background_program.h"
#include "support/test_env.h"

namespace kelvane {
namespace {

using testing::BackgroundProgram;
using testing::built_program;
using testing::ProgramResult;
using testing::run_program;
using testing::TempDir;

// Runs the built kelvane program against a data folder inside a temporary home and checks exit
// codes, JSON output and error text. Two tests first fill that folder in-process through
// LocalPortal, then read or change it with separate program runs, so only what is on disk passes
// between the steps. The other test starts the server as a background program, talks to it over
// HTTP, and stops it before the users command reads the same folder. Each test gets a fresh
// fixture, so no accounts carry over.
class PortalCommandTest : public ::testing::Test {
 protected:
  PortalCommandTest() {
    options_.env["HOME"] = home_.path().string();
    // nullopt means no value at all, which is not the same as an empty string. These entries keep
    // the settings of whoever runs the tests from reaching the program.
    options_.env["XDG_STATE_HOME"] = std::nullopt;
    options_.env["KELVANE_MANAGER_EMAIL"] = std::nullopt;
  }

  ProgramResult kelvane(std::vector<std::string> args) {
    args.insert(args.begin(), built_program("kelvane").string());
    return run_program(args, options_);
  }
  std::filesystem::path data() const { return home_.path() / "portal-data"; }

  // Registers through the portal's own code, as a server would.
  void register_users() {
    portal::LocalPortalOptions options;
    options.data_dir = data();
    options.public_url = "http://127.0.0.1:1";
    // This portal is a local object, so it is gone before a test starts a program on the same
    // folder.
    portal::LocalPortal portal(options);
    // The order matters: the tests expect ann, registered first, to be the admin and bob not to
    // be.
    for (const char* email : {"ann@example.com", "bob@example.com"}) {
      ServerRequest request;
      request.method = "POST";
      // No HTTP parser runs here, so both fields are filled by hand; they are equal because there
      // is no query string.
      request.path = request.target = "/api/auth/register";
      request.headers = {{"Content-Type", "application/json"}};
      request.body = Json{{"email", email}, {"password", "correct horse"}}.dump();
      // A fatal assertion only leaves this helper, so the calling test still goes on after a
      // failure here.
      ASSERT_EQ(portal.handle(request).status, 200) << email;
    }
  }

  TempDir home_;
  testing::ProgramOptions options_;
};

TEST_F(PortalCommandTest, UsersAndOutboxReadTheDataFolder) {
  register_users();
  const auto users = kelvane({"portal", "users", "--data", data().string()});
  ASSERT_EQ(users.exit_code, 0) << users.err;
  const Json listed = json::parse(users.out, "users output")["users"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["email"], "ann@example.com");
  EXPECT_EQ(listed[0]["is_admin"], true);
  EXPECT_EQ(listed[1]["is_admin"], false);
  EXPECT_EQ(listed[1]["email_verified"], false);
  // Searches the raw output rather than one field, so a key containing this word at any depth
  // fails the test.
  EXPECT_EQ(users.out.find("password"), std::string::npos);

  const auto outbox = kelvane({"portal", "outbox", "--data", data().string()});
  ASSERT_EQ(outbox.exit_code, 0) << outbox.err;
  const Json messages = json::parse(outbox.out, "outbox output")["messages"];
  ASSERT_EQ(messages.size(), 2u);
  // The outbox lists the newest message first: bob registered after ann, so his message is at
  // index 0.
  EXPECT_EQ(messages[0]["to"], "bob@example.com");
  EXPECT_EQ(messages[0]["kind"], "email_verification");
  EXPECT_FALSE(messages[0]["token"].get<std::string>().empty());

  const auto missing = kelvane({"portal", "users", "--data", (home_.path() / "nothing").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("No local portal data in"), std::string::npos) << missing.err;
  // A read command pointed at a missing folder must not create it as a side effect.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "nothing"));
  // Exit code 2 marks a command line without a subcommand, while 1 above marks a command that ran
  // and failed.
  EXPECT_EQ(kelvane({"portal"}).exit_code, 2);
}

TEST_F(PortalCommandTest, InviteGrantsFoldersAndRevokeWithdrawsThem) {
  register_users();
  TempDir shared;
  const auto invited = kelvane(
      {"portal", "invite", "bob@example.com", "--folder", shared.path().string() + "/.", "--data", data().string()});
  ASSERT_EQ(invited.exit_code, 0) << invited.err;
  const Json access = json::parse(invited.out, "invite output")["access"];
  ASSERT_EQ(access.size(), 1u);
  // The folder was passed with a trailing "/.", so a grant for /tmp/x/. has to be stored as
  // /tmp/x.
  EXPECT_EQ(access[0]["folders"], Json::array({std::filesystem::canonical(shared.path()).string()}));
  const auto bad =
      kelvane({"portal", "invite", "bob@example.com", "--folder", "/no/such/folder", "--data", data().string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("Not a folder: /no/such/folder"), std::string::npos) << bad.err;
  // Comparing the whole output shows that the failed invite left the earlier grant as it was.
  EXPECT_EQ(kelvane({"portal", "access", "--data", data().string()}).out, invited.out);

  ASSERT_EQ(kelvane({"portal", "revoke", "bob@example.com", "--data", data().string()}).exit_code, 0);
  // Revoking removes bob's entry altogether instead of leaving one with an empty folder list.
  EXPECT_EQ(json::parse(kelvane({"portal", "access", "--data", data().string()}).out, "access")["access"],
            Json::array());
  EXPECT_EQ(kelvane({"portal", "revoke", "bob@example.com", "--data", data().string()}).exit_code, 1);
}

TEST_F(PortalCommandTest, ServeSpeaksThePortalProtocolOnLoopback) {
  BackgroundProgram server({built_program("kelvane").string(), "portal", "serve", "--data", data().string()}, options_);
  // The port is known only once the server prints its address, so this wait also tells the test
  // that it may connect.
  const auto line = server.wait_for_line("KELVANE portal at ");
  ASSERT_TRUE(line) << server.out() << server.err();
  ASSERT_TRUE(text::starts_with(*line, "KELVANE portal at http://127.0.0.1:")) << *line;
  ASSERT_TRUE(text::ends_with(*line, "/")) << *line;
  const std::string base = line->substr(std::string("KELVANE portal at ").size());
  const std::string api = base + "api";

  HttpClient client;
  const auto post = [&](const std::string& path, const Json& body, HttpHeaders headers = {}) {
    HttpRequest request{"POST", api + path, std::move(headers), body.dump()};
    request.headers.push_back({"Content-Type", "application/json"});
    request.timeout = std::chrono::seconds(20);
    return client.send(request);
  };
  const HttpResponse registered = post("/auth/register", {{"email", "ann@example.com"}, {"password", "right one!"}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  const auto cookies = registered.header_values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // Keeps just the name=value pair, as a Cookie header carries no attributes. Without a ';', find
  // returns npos and the whole string is kept.
  const std::string cookie = cookies[0].substr(0, cookies[0].find(';'));

  HttpRequest me;
  me.url = api + "/auth/me";
  me.headers = {{"Cookie", cookie}};
  const HttpResponse who = client.send(me);
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_EQ(json::parse(who.body, "me")["user"]["email"], "ann@example.com");

  // The same request got 200 just before, so the added Host header alone accounts for the 403.
  me.headers.push_back({"Host", "evil.example"});
  EXPECT_EQ(client.send(me).status, 403) << "the Host check of the common server applies";

  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post("/auth/login", {{"email", "ann@example.com"}, {"password", "wrong"}}).status, 401) << i;
  }
  // After five wrong passwords even the right one is refused, so the limit takes precedence over a
  // correct login.
  EXPECT_EQ(post("/auth/login", {{"email", "ann@example.com"}, {"password", "right one!"}}).status, 429);

  // The server is stopped before the folder is read, so the account found below must have been
  // saved to disk.
  EXPECT_EQ(server.stop(), 0) << server.err();
  const auto users = kelvane({"portal", "users", "--data", data().string()});
  ASSERT_EQ(users.exit_code, 0) << users.err;
  EXPECT_EQ(json::parse(users.out, "users")["users"].size(), 1u);
}

}  // namespace
}  // namespace kelvane
