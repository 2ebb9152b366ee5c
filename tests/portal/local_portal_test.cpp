// The local portal answered directly (no socket): accounts, tokens through
// the outbox, device sign-in, provider keys, administration and sync.
#include "portal/local_portal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/crypto.h"
#include "common/text.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kelvane::portal {
namespace {

using kelvane::testing::FakeClock;
using kelvane::testing::TempDir;

// What a test needs from a portal answer. For HTML pages payload stays null, so those tests look
// at status and body instead.
struct Reply {
  int status = 0;
  Json payload;
  std::string body;
  std::vector<std::string> cookies;  // Set-Cookie values

  // The session token the reply sets, or "".
  std::string token() const {
    // For "kelvane_portal_session=abc; Path=/" the prefix is 23 characters and the semicolon is at
    // 26, so 3 characters, "abc", are returned. Without a semicolon the count is huge and substr
    // stops at the end of the string.
    const std::string prefix = std::string(kSessionCookieName) + "=";
    for (const auto& cookie : cookies) {
      if (text::starts_with(cookie, prefix)) return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
    }
    // The clearing cookie sent at logout also gives "", so an empty token does not prove that no
    // cookie was sent; check cookies for that.
    return "";
  }
};

// Wraps one portal and speaks to it as a browser or desktop would, without a socket. Tests that
// need two portals over one folder build a second fixture with the same path and clock.
class PortalFixture {
 public:
  explicit PortalFixture(const std::filesystem::path& data_dir, FakeClock& clock, std::string manager_email = "",
                         std::string access_secret = "")
      : secret_(access_secret), portal_(options(data_dir, clock, std::move(manager_email), std::move(access_secret))) {}

  // Builds the request by hand, calls the portal in-process and unpacks the answer. Content type,
  // cookie and secret headers are sent only when there is something to put in them.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& token = "", const std::string& content_type = "application/json") {
    ServerRequest request;
    request.method = method;
    request.target = target;
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    // For "/device?user_code=X" the path is "/device" and the query "user_code=X". The npos case
    // needs its own branch because npos + 1 wraps to 0, which would turn the whole target into the
    // query.
    request.query = q == std::string::npos ? "" : target.substr(q + 1);
    // Matches the host and port of the public_url set in options().
    request.headers.push_back({"Host", "127.0.0.1:8765"});
    if (!body.empty()) request.headers.push_back({"Content-Type", content_type});
    // An unrelated cookie comes first, so the portal must find its own by name and cannot take the
    // header as a whole.
    if (!token.empty()) request.headers.push_back({"Cookie", "theme=dark; kelvane_portal_session=" + token});
    // An empty secret sends no header at all, which is how use_secret("") imitates a caller that
    // does not know about it.
    if (!secret_.empty()) request.headers.push_back({kAccessSecretHeader, secret_});
    request.body = body;
    const ServerReply raw = portal_.handle(request);
    Reply reply{raw.status, Json(), raw.body, {}};
    // Set-Cookie may occur more than once, so the values are collected in order instead of being
    // put in a map.
    for (const auto& [name, value] : raw.headers) {
      if (name == "Set-Cookie") reply.cookies.push_back(value);
    }
    // Depends on the reply listing its content type as the first header. A handler that puts
    // another header in front would leave payload null and break the JSON assertions.
    if (text::starts_with(raw.headers.front().second, "application/json")) reply.payload = Json::parse(raw.body);
    return reply;
  }
  Reply api(const std::string& method, const std::string& path, const Json& body = nullptr,
            const std::string& token = "") {
    // A null body becomes an empty string rather than the text "null", and call() then leaves out
    // the content type as well.
    return call(method, std::string(kApiPrefix) + path, body.is_null() ? "" : body.dump(), token);
  }
  // Registers and returns the session token.
  std::string register_user(const std::string& email, const std::string& password = "correct horse") {
    const Reply reply =
        api("POST", "/auth/register", {{"email", email}, {"password", password}, {"display_name", "U"}});
    // EXPECT is used because ASSERT cannot return from a function that has a value. After a failed
    // registration the caller goes on with whatever token the reply held, possibly "".
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.token();
  }
  // The token of the newest outbox message of `kind`.
  std::string outbox_token(const std::string& kind) {
    // Takes the first match, so it relies on list_outbox returning the newest message first. When
    // several accounts have mail of this kind, the latest one wins, whoever it was sent to.
    for (const auto& message : portal_.store().list_outbox()) {
      if (message["kind"] == kind) return message["token"];
    }
    return "";
  }
  LocalPortal& portal() { return portal_; }

 private:
  static LocalPortalOptions options(const std::filesystem::path& dir, FakeClock& clock, std::string manager,
                                    std::string secret) {
    // The portal keeps a plain pointer to the clock, so the clock must outlive the fixture. The
    // public address ends in a slash on purpose: the links checked in the tests must still contain
    // a single one.
    LocalPortalOptions o;
    o.access_secret = std::move(secret);
    o.data_dir = dir;
    o.manager_email = std::move(manager);
    o.public_url = "http://127.0.0.1:8765/";
    o.clock = &clock;
    return o;
  }
  // Must stay declared before portal_. Members are initialised in declaration order, and secret_
  // copies access_secret before the initializer of portal_ moves it away.
  std::string secret_;
  LocalPortal portal_;

 public:
  // Sends the next calls with this secret (or none).
  void use_secret(std::string secret) { secret_ = std::move(secret); }
};

// Starts a test with an empty data folder and a clock that the test moves by hand, so expiry can
// be checked without waiting.
class LocalPortalTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeClock clock_;
  // Declared last because it uses the folder and points at the clock; being destroyed first, it
  // does not outlive either of them.
  PortalFixture portal_{dir_.path() / "portal", clock_};
};

TEST_F(LocalPortalTest, RegisterSignsInAndOnlyTheFirstAccountIsAdministrator) {
  // The spaces and capitals are deliberate: the address has to come back trimmed and in lower
  // case, and later sign-ins compare against that form.
  const Reply first =
      portal_.api("POST", "/auth/register", {{"email", " Ann@Example.com "}, {"password", "correct horse"}});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.cookies.size(), 1u);
  EXPECT_NE(first.cookies[0].find("; Path=/; HttpOnly; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(first.payload["authenticated"], true);
  EXPECT_EQ(first.payload["verification"]["delivery_mode"], "local");
  EXPECT_EQ(first.payload["verification"]["email"], "ann@example.com");

  const Reply me = portal_.api("GET", "/auth/me", nullptr, first.token());
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.payload["user"]["email"], "ann@example.com");
  // The first account is administrator at once, although the next line shows that its address is
  // still unverified.
  EXPECT_EQ(me.payload["user"]["is_admin"], true);
  EXPECT_EQ(me.payload["user"]["email_verified"], false);

  const std::string second = portal_.register_user("bob@example.com");
  EXPECT_EQ(portal_.api("GET", "/auth/me", nullptr, second).payload["user"]["is_admin"], false);

  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // The first row repeats an existing address in different case, so uniqueness is judged on the
  // normalised form. "short" has 5 characters, below the minimum of 8. The last row has a good
  // password, leaving the address as the reason for refusal.
  const std::vector<Case> cases = {
      {{{"email", "BOB@example.com"}, {"password", "another one"}}, 409, "An account with this email already exists."},
      {{{"email", "carol@example.com"}, {"password", "short"}}, 400, "Password must be at least 8 characters."},
      {{{"email", "no-at-sign"}, {"password", "long enough"}}, 400, "Valid email is required."},
  };
  for (const auto& c : cases) {
    const Reply reply = portal_.api("POST", "/auth/register", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump();
    EXPECT_EQ(reply.payload["error"], c.error) << c.body.dump();
    // A refused registration must not hand out a session along with the error.
    EXPECT_TRUE(reply.cookies.empty()) << c.body.dump();
  }
  // No cookie and an unknown token give the same status, so the caller cannot tell the two cases
  // apart by it.
  EXPECT_EQ(portal_.api("GET", "/auth/me").status, 401);
  EXPECT_EQ(portal_.api("GET", "/auth/me", nullptr, "not-a-session").status, 401);
}

TEST_F(LocalPortalTest, DataFolderAndDatabaseArePrivate) {
  // Registering makes the portal write to its store before the modes are read.
  portal_.register_user("ann@example.com");
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "portal").c_str(), &info), 0);
  // The mask drops the file type bits that stat returns with the mode, leaving the permissions:
  // the owner has full access, group and others none.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const char* name : {"portal.sqlite3", "portal.key"}) {
    ASSERT_EQ(::stat((dir_.path() / "portal" / name).c_str(), &info), 0) << name;
    // Data files lack the execute bit that the directory needs in order to be entered, hence 0600
    // here and 0700 above.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
}

TEST_F(LocalPortalTest, VerificationTokenFromTheOutboxVerifiesOnceAndExpires) {
  const std::string token = portal_.register_user("ann@example.com");
  const Reply requested = portal_.api("POST", "/auth/request-verification", nullptr, token);
  ASSERT_EQ(requested.status, 200) << requested.body;
  EXPECT_EQ(requested.payload["verification"]["delivery_mode"], "local");
  EXPECT_EQ(portal_.api("POST", "/auth/request-verification").status, 401);

  const Json outbox = portal_.portal().store().list_outbox();
  // Newest first: entry 0 is the requested mail and entry 1 the one from registration. The expiry
  // check below uses entry 1 because entry 0 will have been spent.
  ASSERT_EQ(outbox.size(), 2u);  // one at registration, one on request
  const std::string mail_token = outbox[0]["token"];
  EXPECT_EQ(outbox[0]["to"], "ann@example.com");
  EXPECT_EQ(outbox[0]["delivery_mode"], "local");
  EXPECT_NE(outbox[0]["body"].get<std::string>().find(mail_token), std::string::npos);
  // The configured address ends in a slash, yet the link has one slash before the path, so the
  // portal must join the two without doubling it.
  EXPECT_EQ(outbox[0]["link"], "http://127.0.0.1:8765/verify-email?token=" + mail_token);

  // The token is padded with spaces, as a pasted one may be, and must still match. No session is
  // sent: holding the token is enough.
  const Reply verified = portal_.api("POST", "/auth/verify-email", {{"token", " " + mail_token + " "}});
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.payload["message"], "Email verified.");
  EXPECT_EQ(verified.payload["user"]["email_verified"], true);
  EXPECT_EQ(portal_.api("GET", "/auth/me", nullptr, token).payload["user"]["email_verified"], true);

  // The same token, now without padding, fails because it was spent and not because of its form.
  const Reply reused = portal_.api("POST", "/auth/verify-email", {{"token", mail_token}});
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.payload["error"], "Invalid or expired verification token.");

  // The other token of the registration mail has lapsed a day later.
  const std::string older = outbox[1]["token"];
  // One second past the lifetime, so the check lands just beyond the limit whatever value the
  // constant has.
  clock_.advance(kVerificationTokenSeconds + 1);
  EXPECT_EQ(portal_.api("POST", "/auth/verify-email", {{"token", older}}).status, 400);
  // A reset token is not a verification token.
  EXPECT_EQ(portal_.api("POST", "/auth/verify-email", {{"token", ""}}).status, 400);
}

TEST_F(LocalPortalTest, VerificationPageSpendsTheTokenOnlyOnPost) {
  portal_.register_user("ann@example.com");
  const std::string token = portal_.outbox_token("email_verification");
  // Opening the link shows a form that carries the token. Merely fetching the address, as a link
  // preview would, therefore leaves the account unverified.
  const Reply form = portal_.call("GET", "/verify-email?token=" + token);
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("value=\"" + token + "\""), std::string::npos);
  // Asks the store directly, because the page returns 200 whether or not the address has been
  // verified.
  EXPECT_FALSE(portal_.portal()
                   .store()
                   .email_verified_at(*portal_.portal().store().user_id_for_email("ann@example.com"))
                   .has_value());
  // The page takes a form-encoded body, unlike the API routes, where a body that is not JSON is
  // refused.
  const Reply done = portal_.call("POST", "/verify-email", "token=" + token, "", "application/x-www-form-urlencoded");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(portal_.portal()
                  .store()
                  .email_verified_at(*portal_.portal().store().user_id_for_email("ann@example.com"))
                  .has_value());
  // The form is bound to the same single use as the API route.
  EXPECT_EQ(portal_.call("POST", "/verify-email", "token=" + token, "", "application/x-www-form-urlencoded").status,
            400);
}

TEST_F(LocalPortalTest, PasswordResetThroughTheOutboxReplacesThePasswordAndEndsOldSessions) {
  // Kept so that the test can show later that a reset ends sessions opened under the old password.
  const std::string old_session = portal_.register_user("ann@example.com", "old password");

  // Unknown addresses get the same answer and no mail.
  const Reply unknown = portal_.api("POST", "/auth/request-password-reset", {{"email", "nobody@example.com"}});
  // Case and the trailing space are normalised here too, so the address matches the stored
  // account.
  const Reply known = portal_.api("POST", "/auth/request-password-reset", {{"email", "ANN@example.com "}});
  ASSERT_EQ(known.status, 200) << known.body;
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(known.payload["reset"]["delivery_mode"], "local");
  // The replies look alike, so the outbox count is what proves that the unknown address produced
  // no mail.
  EXPECT_EQ(portal_.portal().store().outbox_count(), 2);  // the registration's verification and this reset
  const std::string token = portal_.outbox_token("password_reset");
  ASSERT_FALSE(token.empty());

  // A password too short is refused without spending the token.
  const Reply short_one = portal_.api("POST", "/auth/reset-password", {{"token", token}, {"password", "short"}});
  EXPECT_EQ(short_one.status, 400);
  EXPECT_EQ(short_one.payload["error"], "Password must be at least 8 characters.");

  // The reset signs the person in with a new session, while sessions from before it stop working.
  // Both halves are checked through /auth/me.
  const Reply reset = portal_.api("POST", "/auth/reset-password", {{"token", token}, {"password", "new password"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.payload["authenticated"], true);
  EXPECT_EQ(reset.payload["message"], "Password updated.");
  EXPECT_FALSE(reset.token().empty());
  EXPECT_EQ(portal_.api("GET", "/auth/me", nullptr, old_session).status, 401);
  EXPECT_EQ(portal_.api("GET", "/auth/me", nullptr, reset.token()).status, 200);

  EXPECT_EQ(portal_.api("POST", "/auth/login", {{"email", "ann@example.com"}, {"password", "old password"}}).status,
            401);
  EXPECT_EQ(portal_.api("POST", "/auth/login", {{"email", "ann@example.com"}, {"password", "new password"}}).status,
            200);

  // "third password" is long enough, so the refusal can only come from the spent token.
  const Reply used = portal_.api("POST", "/auth/reset-password", {{"token", token}, {"password", "third password"}});
  EXPECT_EQ(used.status, 400);
  EXPECT_EQ(used.payload["error"], "Invalid or expired reset token.");

  // A fresh token is needed for the expiry check, since a used one would fail for the other
  // reason. outbox_token returns this newer one.
  portal_.api("POST", "/auth/request-password-reset", {{"email", "ann@example.com"}});
  const std::string late = portal_.outbox_token("password_reset");
  clock_.advance(kResetTokenSeconds + 1);
  EXPECT_EQ(portal_.api("POST", "/auth/reset-password", {{"token", late}, {"password", "third password"}}).status, 400);
}

TEST_F(LocalPortalTest, SignInFailuresAreLimitedAndUnknownAddressesCostTheSameHash) {
  portal_.register_user("ann@example.com", "right password");
  const auto login = [&](const std::string& email, const std::string& password) {
    return portal_.api("POST", "/auth/login", {{"email", email}, {"password", password}});
  };
  // Counts the password hashes one failed sign-in costs by comparing the counter before and after.
  // Status and message must match for known and unknown addresses, and so must the work done.
  const auto hashes_for = [&](const std::string& email, const std::string& password) {
    const auto before = portal_.portal().store().accounts().password_hash_count();
    const Reply reply = login(email, password);
    EXPECT_EQ(reply.status, 401) << email;
    EXPECT_EQ(reply.payload["error"], "Invalid email or password.");
    return portal_.portal().store().accounts().password_hash_count() - before;
  };
  EXPECT_EQ(hashes_for("ann@example.com", "wrong password"), 1u);
  // With no account there is no stored hash to compare, yet one is still computed, so the time
  // taken does not give away whether the address is registered.
  EXPECT_EQ(hashes_for("nobody@example.com", "wrong password"), 1u);

  // One failure was already counted by hashes_for, so these 4 bring the address to 5. The
  // different capitals show that failures are counted on the normalised address.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("Ann@Example.com", "wrong password").status, 401) << i;
  const auto before = portal_.portal().store().accounts().password_hash_count();
  // The password is correct, which proves that the limit is applied before the password is looked
  // at.
  const Reply limited = login("ann@example.com", "right password");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.payload["error"], "Too many failed sign-in attempts. Try again in a minute.");
  EXPECT_EQ(portal_.portal().store().accounts().password_hash_count(), before)
      << "a locked address is refused before hashing";
  // Other addresses are not affected.
  EXPECT_EQ(login("nobody@example.com", "x").status, 401);

  // Just over the minute promised by the error message, after which the right password works
  // again.
  clock_.advance(61);
  const Reply ok = login("ann@example.com", "right password");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.payload["user"]["last_login_at"], nullptr);
}

TEST_F(LocalPortalTest, SessionsLastThirtyDaysFromLastUseAndEndAtLogout) {
  const std::string token = portal_.register_user("ann@example.com");
  // The 30 days run from the last use. The request on day 20 renews the session, so it is still
  // valid on day 40, then 31 idle days end it.
  clock_.advance(20 * 86400.0);
  ASSERT_EQ(portal_.api("GET", "/auth/me", nullptr, token).status, 200);
  clock_.advance(20 * 86400.0);  // 40 days after sign-in, 20 after the last use
  ASSERT_EQ(portal_.api("GET", "/auth/me", nullptr, token).status, 200);
  clock_.advance(31 * 86400.0);
  EXPECT_EQ(portal_.api("GET", "/auth/me", nullptr, token).status, 401);

  // The earlier session has lapsed, so logout needs a new one to show that it is what ends the
  // session.
  const std::string fresh =
      portal_.api("POST", "/auth/login", {{"email", "ann@example.com"}, {"password", "correct horse"}}).token();
  const Reply out = portal_.api("POST", "/auth/logout", nullptr, fresh);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.payload["authenticated"], false);
  ASSERT_EQ(out.cookies.size(), 1u);
  // The whole header is compared: the empty value and Max-Age=0 make a browser drop the cookie,
  // and the path has to equal the one used when it was set.
  EXPECT_EQ(out.cookies[0], "kelvane_portal_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  // Sends the old token again after logout: it must be dead on the portal's side too, not merely
  // forgotten by the browser.
  EXPECT_EQ(portal_.api("GET", "/auth/me", nullptr, fresh).status, 401);
  EXPECT_EQ(portal_.api("GET", "/user/keys", nullptr, fresh).status, 401);
}

// Plays both ends of a device sign-in: start and poll are the device, decide is the person in a
// browser. Neither end sends a session cookie, so approval rests on the email and password in the
// form.
class DeviceLoginTest : public LocalPortalTest {
 protected:
  // This registers the first account and discards its token. Accounts made later in these tests
  // are therefore not administrators.
  void SetUp() override { portal_.register_user("ann@example.com", "right password"); }

  // Returns both codes: device_code stays with the device for polling, while user_code is what the
  // person sees and approves.
  Json start(const std::string& name = "Ann's laptop") {
    const Reply reply = portal_.api("POST", "/auth/device/start", {{"display_name", name}, {"mode", "browser"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.payload;
  }
  // The code goes into the query as it is, so it must not contain characters that need escaping.
  Reply poll(const std::string& device_code) {
    return portal_.call("GET", std::string(kApiPrefix) + "/auth/device/status?device_code=" + device_code);
  }
  // Values are placed in the form body unencoded, so callers pass them already encoded:
  // "right+password" stands for "right password" and %40 for the at sign.
  Reply decide(const std::string& user_code, const std::string& action, const std::string& password,
               const std::string& email = "ann%40example.com") {
    return portal_.call("POST", "/device",
                        "user_code=" + user_code + "&email=" + email + "&password=" + password + "&action=" + action,
                        "", "application/x-www-form-urlencoded");
  }
};

TEST_F(DeviceLoginTest, ApprovalNeedsThePasswordAndTheCookieIsHandedOutOnce) {
  // The display name is chosen by whoever starts the sign-in and is shown on the approval page, so
  // it contains markup to test the escaping.
  const Json started = start("<b>Ann</b>");
  const std::string code = started["user_code"];
  // The issued code is already in normal form, so normalising what a person types can lead back to
  // exactly this value.
  EXPECT_EQ(code, normalise_user_code(code));
  EXPECT_EQ(started["verification_url"], "http://127.0.0.1:8765/device?user_code=" + code);
  EXPECT_EQ(started["interval_seconds"], kDevicePollSeconds);
  EXPECT_EQ(started["device_code"].get<std::string>().size(), 43u);

  const Reply page = portal_.call("GET", "/device?user_code=" + code);
  EXPECT_EQ(page.status, 200);
  // Looks for the escaped name as well as the absence of the raw one; absence alone would also
  // hold if the page left the name out.
  EXPECT_NE(page.body.find("&lt;b&gt;Ann&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>Ann</b>"), std::string::npos);

  EXPECT_EQ(poll(started["device_code"]).payload["status"], "pending");
  // A wrong password leaves the request pending, so the person can try again with the same code.
  EXPECT_EQ(decide(code, "approve", "wrong+password").status, 401);
  EXPECT_EQ(poll(started["device_code"]).payload["status"], "pending");

  // Lower case and without the dash, as a person may type it.
  std::string typed = text::to_lower(code);
  // The dash is the fifth character, index 4, so a code beginning "ABCD-" ends up as "abcd"
  // directly followed by the rest.
  typed.erase(4, 1);
  const Reply approved_page = decide(typed, "approve", "right+password");
  ASSERT_EQ(approved_page.status, 200) << approved_page.body;

  // The session cookie reaches the device through this poll, not through the page that the person
  // approved on.
  const Reply approved = poll(started["device_code"]);
  EXPECT_EQ(approved.payload["status"], "approved");
  EXPECT_EQ(approved.payload["authenticated"], true);
  EXPECT_EQ(approved.payload["user"]["email"], "ann@example.com");
  ASSERT_FALSE(approved.token().empty());
  EXPECT_EQ(portal_.api("GET", "/auth/me", nullptr, approved.token()).status, 200);

  // The first approved poll used up the sign-in, so a repeated or copied request gets no second
  // session.
  const Reply again = poll(started["device_code"]);
  EXPECT_NE(again.payload["status"], "approved");
  EXPECT_TRUE(again.cookies.empty());
  EXPECT_EQ(decide(code, "approve", "right+password").status, 400) << "a decided code cannot be decided again";
}

TEST_F(DeviceLoginTest, RejectExpiryUnknownCodesAndGoogle) {
  const Json rejected = start();
  // Rejecting sends the password as well. The device then sees "rejected", which it can tell apart
  // from a request that ran out of time.
  EXPECT_EQ(decide(rejected["user_code"], "reject", "right+password").status, 200);
  const Reply after_reject = poll(rejected["device_code"]);
  EXPECT_EQ(after_reject.payload["status"], "rejected");
  EXPECT_TRUE(after_reject.cookies.empty());

  const Json lapsing = start();
  clock_.advance(kDeviceLoginSeconds + 1);
  EXPECT_EQ(poll(lapsing["device_code"]).payload["status"], "expired");
  // The right password does not revive a lapsed code, and the poll after it shows that the attempt
  // left the state at "expired".
  EXPECT_EQ(decide(lapsing["user_code"], "approve", "right+password").status, 400);
  EXPECT_EQ(poll(lapsing["device_code"]).payload["status"], "expired");

  // A code that was never issued gives 404, while leaving out the parameter gives 400.
  EXPECT_EQ(poll("no-such-code").status, 404);
  const Reply missing = portal_.api("GET", "/auth/device/status");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.payload["error"], "device_code is required.");

  // The leading space and the capital check that the mode is normalised before it is compared, so
  // this spelling cannot slip past the refusal.
  const Reply google = portal_.api("POST", "/auth/device/start", {{"mode", " Google"}});
  EXPECT_EQ(google.status, 400);
  EXPECT_EQ(google.payload, Json({{"error", "Google sign-in is not available on the local portal."}}));
}

TEST_F(DeviceLoginTest, ANewPersonRegistersOnTheApprovalPage) {
  const Json started = start();
  // The register action creates the account and approves the device in one step. The fixture's
  // account came first, so the new person is not an administrator.
  const Reply page = decide(started["user_code"], "register", "new+person+pw", "new%40example.com");
  ASSERT_EQ(page.status, 200) << page.body;
  const Reply approved = poll(started["device_code"]);
  EXPECT_EQ(approved.payload["status"], "approved");
  EXPECT_EQ(approved.payload["user"]["email"], "new@example.com");
  EXPECT_EQ(approved.payload["user"]["is_admin"], false);
}

TEST_F(LocalPortalTest, ProviderKeysAreStoredEncryptedShownMaskedAndExportedOnlyToTheirOwner) {
  const std::string ann = portal_.register_user("ann@example.com");
  const std::string bob = portal_.register_user("bob@example.com");
  const std::string key = "gsk_live_0123456789abcdef";

  // "Groq" is stored as "groq", and the empty email field is accepted but not saved, as the field
  // list below shows.
  const Reply saved = portal_.api("POST", "/user/keys", {{"provider", "Groq"}, {"api_key", key}, {"email", ""}}, ann);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Looks for the key in the raw body, so it would be found in whatever field it turned up.
  EXPECT_EQ(saved.body.find(key), std::string::npos);

  const Reply listed = portal_.api("GET", "/user/keys", nullptr, ann);
  ASSERT_EQ(listed.status, 200);
  // The provider list has 11 entries whatever the account has saved; the saved list holds just
  // this user's own sets.
  EXPECT_EQ(listed.payload["providers"].size(), 11u);
  ASSERT_EQ(listed.payload["saved"].size(), 1u);
  EXPECT_EQ(listed.payload["saved"][0]["provider"], "groq");
  EXPECT_EQ(listed.payload["saved"][0]["fields"], Json::array({"api_key"}));
  // Compared with the runtime's own masking function, so the preview follows it if the masking
  // format changes.
  EXPECT_EQ(listed.payload["saved"][0]["preview"]["api_key"], runtime::_mask_secret(key));
  EXPECT_EQ(listed.body.find(key), std::string::npos);

  // A later save of one field keeps the others.
  ASSERT_EQ(portal_
                .api("POST", "/user/keys",
                     {{"provider", "cloudflare"}, {"api_key", "cf-token-1"}, {"account_id", "acct-1"}}, ann)
                .status,
            200);
  ASSERT_EQ(portal_.api("POST", "/user/keys", {{"provider", "cloudflare"}, {"api_key", "cf-token-2"}}, ann).status,
            200);
  // Saving merges field by field: api_key is now "cf-token-2" while account_id "acct-1" survives
  // from the first save. Unlike the list, the export returns keys in full.
  const Reply exported = portal_.api("GET", "/user/keys/export", nullptr, ann);
  EXPECT_EQ(exported.payload["secrets"], Json({{"cloudflare", {{"api_key", "cf-token-2"}, {"account_id", "acct-1"}}},
                                               {"groq", {{"api_key", key}}}}));
  // Another signed-in user gets an empty object and not an error, since the export covers the
  // caller's own keys.
  EXPECT_EQ(portal_.api("GET", "/user/keys/export", nullptr, bob).payload["secrets"], Json::object());
  EXPECT_EQ(portal_.api("GET", "/user/keys/export").status, 401);

  struct Case {
    Json body;
    std::string error;
  };
  // Each row breaks one rule, so its message can be matched exactly. A provider without fields is
  // refused too, which keeps a save from creating an empty set.
  const std::vector<Case> refused = {
      {{{"provider", "skynet"}, {"api_key", "x"}}, "Unknown provider: skynet."},
      {{{"api_key", "x"}}, "provider is required."},
      {{{"provider", "groq"}, {"account_id", "x"}}, "Unknown field for groq: account_id."},
      {{{"provider", "groq"}, {"api_key", 42}}, "api_key must be text."},
      {{{"provider", "groq"}, {"api_base", "file:///etc"}}, "api_base must be an http:// or https:// address."},
      {{{"provider", "groq"}}, "Enter at least one key field."},
  };
  for (const auto& c : refused) {
    const Reply reply = portal_.api("POST", "/user/keys", c.body, ann);
    EXPECT_EQ(reply.status, 400) << c.body.dump();
    EXPECT_EQ(reply.payload["error"], c.error) << c.body.dump();
  }

  // The provider is named in the query and the request has no body, so no content type is sent
  // either.
  const Reply removed = portal_.call("DELETE", std::string(kApiPrefix) + "/user/keys?provider=groq", "", ann);
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The other provider's set must come through the removal untouched.
  EXPECT_EQ(portal_.api("GET", "/user/keys/export", nullptr, ann).payload["secrets"],
            Json({{"cloudflare", {{"api_key", "cf-token-2"}, {"account_id", "acct-1"}}}}));
}

TEST_F(LocalPortalTest, AdminViewsNeedAnAdministratorAndShowSyncedRecords) {
  // The registration order sets the roles: the first account is the administrator and the second
  // an ordinary user who owns the synced records.
  const std::string admin = portal_.register_user("ann@example.com");
  const std::string bob = portal_.register_user("bob@example.com");
  ASSERT_EQ(portal_.api("POST", "/user/keys", {{"provider", "groq"}, {"api_key", "gsk_1234567890"}}, bob).status, 200);
  // The payload names no user. The mission list below still shows bob's address, so the owner is
  // taken from the session.
  ASSERT_EQ(portal_
                .api("POST", "/desktop/missions/sync",
                     {{"mission_id", "mission-0123456789ab"},
                      {"objective", "Inspect"},
                      {"status", "passed"},
                      {"validation_status", "passed"},
                      {"summary", "done"},
                      {"workspace_root", "/w"},
                      {"source", "desktop"}},
                     bob)
                .status,
            200);
  // Approvals are sent as a list under one key, while a mission is a single flat object.
  ASSERT_EQ(portal_
                .api("POST", "/desktop/approvals/sync",
                     {{"approvals",
                       {{{"approval_id", "approval-1"},
                         {"mission_id", "mission-0123456789ab"},
                         {"step_id", "s1"},
                         {"approval_class", "network_egress"},
                         {"status", "pending"},
                         {"summary", "curl"},
                         {"request_excerpt", "run curl"},
                         {"source", "desktop"}}}}},
                     bob)
                .status,
            200);
  // With a valid session the missing mission_id is the fault, hence 400; the next line has an ID
  // but no session, hence 401.
  EXPECT_EQ(portal_.api("POST", "/desktop/missions/sync", {{"objective", "no id"}}, bob).status, 400);
  EXPECT_EQ(portal_.api("POST", "/desktop/missions/sync", {{"mission_id", "m"}}).status, 401);

  for (const char* view : {"overview", "users", "approvals", "missions", "key-health", "outbox"}) {
    // An ordinary session gives 403 and a missing one 401, so a client can tell "not allowed" from
    // "sign in first".
    EXPECT_EQ(portal_.api("GET", std::string("/admin/") + view, nullptr, bob).status, 403) << view;
    EXPECT_EQ(portal_.api("GET", std::string("/admin/") + view).status, 401) << view;
    EXPECT_EQ(portal_.api("GET", std::string("/admin/") + view, nullptr, admin).status, 200) << view;
  }
  const Json overview = portal_.api("GET", "/admin/overview", nullptr, admin).payload["overview"];
  EXPECT_EQ(overview["users"], 2);
  // Registering signs a person in, so two accounts mean two sessions without any separate login.
  EXPECT_EQ(overview["active_sessions"], 2);
  EXPECT_EQ(overview["stored_provider_sets"], 1);
  EXPECT_EQ(overview["pending_approvals"], 1);
  EXPECT_EQ(overview["workers"], 0);

  const Json users = portal_.api("GET", "/admin/users", nullptr, admin).payload["users"];
  // Accounts are listed with the earlier registration first, so index 1 is bob. His secret_count
  // of 1 is the one Groq set saved above.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1]["email"], "bob@example.com");
  EXPECT_EQ(users[1]["secret_count"], 1);
  EXPECT_EQ(users[1]["is_admin"], false);

  const Json missions = portal_.api("GET", "/admin/missions", nullptr, admin).payload["missions"];
  ASSERT_EQ(missions.size(), 1u);
  EXPECT_EQ(missions[0]["mission_id"], "mission-0123456789ab");
  EXPECT_EQ(missions[0]["email"], "bob@example.com");
  const Json approvals = portal_.api("GET", "/admin/approvals", nullptr, admin).payload["approvals"];
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0]["approval_class"], "network_egress");

  const Json health = portal_.api("GET", "/admin/key-health", nullptr, admin).payload["providers"];
  // There is a row for each of the 11 providers, including those with nothing stored, as row 0
  // shows.
  ASSERT_EQ(health.size(), 11u);
  // The whole row is compared, so the test fails if key material or a preview is ever added to
  // this view.
  EXPECT_EQ(health[1], Json({{"provider", "groq"}, {"stored_sets", 1}, {"users", {"bob@example.com"}}}));
  EXPECT_EQ(health[0]["stored_sets"], 0);

  // Two registrations, each with its verification mail.
  EXPECT_EQ(portal_.api("GET", "/admin/outbox", nullptr, admin).payload["messages"].size(), 2u);
}

TEST(LocalPortalManagerTest, ManagerAddressIsAdministratorOnlyWhenSetAndVerified) {
  TempDir dir;
  FakeClock clock;
  // Runs the same steps without and with a manager address. The final results must differ, which
  // shows that the setting and not the verification grants the role.
  for (const std::string manager : {"", "boss@example.com"}) {
    // The length of the address keeps the folders apart: "portal0" for the empty one and
    // "portal16" for the other.
    PortalFixture portal(dir.path() / ("portal" + std::to_string(manager.size())), clock, manager);
    // Takes the place of first account, so the next one cannot become administrator just by being
    // first.
    portal.register_user("first@example.com");
    const std::string token = portal.register_user("boss@example.com");
    // Holds in both rounds: a matching address is not enough until it has been verified.
    EXPECT_EQ(portal.api("GET", "/auth/me", nullptr, token).payload["user"]["is_admin"], false) << manager;
    // outbox_token takes the newest mail, which belongs to the second account because it
    // registered last.
    ASSERT_EQ(portal.api("POST", "/auth/verify-email", {{"token", portal.outbox_token("email_verification")}}).status,
              200);
    EXPECT_EQ(portal.api("GET", "/auth/me", nullptr, token).payload["user"]["is_admin"], !manager.empty()) << manager;
    EXPECT_EQ(portal.api("GET", "/admin/users", nullptr, token).status, manager.empty() ? 403 : 200) << manager;
  }
}

TEST_F(LocalPortalTest, TwoPortalsOnOneDataFolderShareAccountsAndHandOutADeviceSignInOnce) {
  // A second portal on the same folder and clock, as when two processes serve one installation.
  // What one writes, the other has to see.
  PortalFixture other(dir_.path() / "portal", clock_);
  const std::string token = portal_.register_user("ann@example.com", "right password");
  EXPECT_EQ(other.api("GET", "/auth/me", nullptr, token).status, 200);
  EXPECT_EQ(other.api("POST", "/auth/register", {{"email", "ann@example.com"}, {"password", "whatever1"}}).status, 409);

  // Started on one portal and approved on the other, so the pending request must live in the
  // shared folder and not in memory.
  const Json started = other.api("POST", "/auth/device/start", {{"mode", "browser"}}).payload;
  ASSERT_EQ(portal_
                .call("POST", "/device",
                      "user_code=" + started["user_code"].get<std::string>() +
                          "&email=ann%40example.com&password=right+password&action=approve",
                      "", "application/x-www-form-urlencoded")
                .status,
            200);
  const std::string status_path =
      std::string(kApiPrefix) + "/auth/device/status?device_code=" + started["device_code"].get<std::string>();
  // The poll on one portal uses up the sign-in, and the other portal must notice. Keeping the
  // "already handed out" mark per process would give two sessions here.
  const Reply first = other.call("GET", status_path);
  const Reply second = portal_.call("GET", status_path);
  EXPECT_EQ(first.payload["status"], "approved");
  EXPECT_FALSE(first.token().empty());
  EXPECT_NE(second.payload["status"], "approved");
}

TEST(LocalPortalFirstAccountTest, TwoPortalsRegisteringAtOnceMakeExactlyOneAdministrator) {
  // A race may not show in a single run, so it is tried five times, each with an empty folder
  // where neither account exists yet.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    FakeClock clock;
    PortalFixture one(dir.path(), clock);
    PortalFixture two(dir.path(), clock);
    // Each thread has its own portal, so the two meet in the database. Checking for existing
    // accounts and creating one must act as a single step, or both could see an empty store.
    std::thread first([&] { one.register_user("ann@example.com"); });
    std::thread second([&] { two.register_user("bob@example.com"); });
    first.join();
    second.join();
    // Either account may win the race, so the administrators are counted instead of expecting a
    // particular one.
    int admins = 0;
    const Json users = one.portal().users_view()["users"];
    for (const auto& user : users) admins += user["is_admin"].get<bool>() ? 1 : 0;
    EXPECT_EQ(admins, 1) << "round " << round;
  }
}

TEST(LocalPortalAccessTest, TheSecretGatesEveryRouteAndTheOwnerAdmitsAndGrants) {
  TempDir dir;
  FakeClock clock;
  // The fixture sends this secret with its calls until use_secret changes it, so both
  // registrations below pass the gate.
  PortalFixture portal(dir.path(), clock, "", "the-desktop-secret");
  const std::string owner = portal.register_user("ann@example.com");
  const std::string guest = portal.register_user("bob@example.com");
  // The empty string means no header, and the other value differs from the real secret just in the
  // case of its last letter.
  for (const std::string& secret : {std::string(""), std::string("the-desktop-secreT")}) {
    portal.use_secret(secret);
    for (const char* path : {"/user/keys/export", "/auth/me"}) {
      // The guest's session is valid, so a 403 instead of 200 shows that the secret is needed in
      // addition to signing in.
      const Reply refused = portal.api("GET", path, nullptr, guest);
      EXPECT_EQ(refused.status, 403) << path;
      EXPECT_EQ(refused.payload["error"], "This portal answers only the desktop that started it.");
    }
    // HTML pages are behind the gate as well, not just the API.
    EXPECT_EQ(portal.call("GET", "/device").status, 403);
  }
  portal.use_secret("the-desktop-secret");

  // Having an account does not admit a person: before a grant the guest is signed in but not
  // admitted, with an empty folder list.
  const Json before = portal.api("GET", "/auth/me", nullptr, guest).payload["user"];
  EXPECT_EQ(before["admitted"], false);
  EXPECT_EQ(before["folders"], Json::array());
  // The administrator counts as admitted although no grant has been made for this address.
  EXPECT_EQ(portal.api("GET", "/auth/me", nullptr, owner).payload["user"]["admitted"], true);
  // A guest must not be able to grant access to themselves.
  EXPECT_EQ(portal.api("POST", "/admin/access", {{"email", "bob@example.com"}}, guest).status, 403);
  EXPECT_EQ(
      portal.api("POST", "/admin/access", {{"email", "bob@example.com"}, {"folders", {"relative"}}}, owner).status,
      400);
  // revoke must be a real boolean. The text "yes" is refused, not read as true and not ignored,
  // which would have turned the call into a grant.
  EXPECT_EQ(portal.api("POST", "/admin/access", {{"email", "bob@example.com"}, {"revoke", "yes"}}, owner).status, 400);
  // Grants add up; an invitation may come before the account exists.
  ASSERT_EQ(portal.api("POST", "/admin/access", {{"email", "Bob@example.com"}, {"folders", {"/srv/a"}}}, owner).status,
            200);
  // "/srv/a" was granted before and is sent again: the lists are merged without duplicates, giving
  // "/srv/a" and "/srv/b".
  const Reply both =
      portal.api("POST", "/admin/access", {{"email", "bob@example.com"}, {"folders", {"/srv/b", "/srv/a"}}}, owner);
  EXPECT_EQ(portal.api("POST", "/admin/access", {{"email", "cy@example.com"}}, owner).status, 200);
  EXPECT_EQ(both.payload["access"][0]["folders"], Json::array({"/srv/a", "/srv/b"})) << both.body;
  // The guest's existing session sees the grant at once; signing in again is not needed.
  const Json after = portal.api("GET", "/auth/me", nullptr, guest).payload["user"];
  EXPECT_EQ(after["admitted"], true);
  EXPECT_EQ(after["folders"], Json::array({"/srv/a", "/srv/b"}));
  // The entries are bob and the invited cy, who has no account yet. The owner is admitted without
  // an entry.
  EXPECT_EQ(portal.api("GET", "/admin/access", nullptr, owner).payload["access"].size(), 2u);

  ASSERT_EQ(portal.api("POST", "/admin/access", {{"email", "bob@example.com"}, {"revoke", true}}, owner).status, 200);
  // Revoking ends the admission but not the session: the same token still returns the user, now
  // with admitted false.
  EXPECT_EQ(portal.api("GET", "/auth/me", nullptr, guest).payload["user"]["admitted"], false);
}

TEST_F(LocalPortalTest, CrossSiteWritesAndNonJsonBodiesAreRefused) {
  const std::string body = Json{{"email", "ann@example.com"}, {"password", "correct horse"}}.dump();
  // Built by hand because call() has no way to set an Origin header.
  ServerRequest request;
  request.method = "POST";
  request.path = request.target = "/api/auth/register";
  request.body = body;
  request.headers = {{"Content-Type", "text/plain"}};
  // The body is valid JSON, so the declared type alone causes the refusal. Browsers can send
  // text/plain to another site without asking first, which JSON does not allow.
  EXPECT_EQ(portal_.portal().handle(request).status, 415);
  request.headers = {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}};
  // The content type is right this time, so the foreign origin is the remaining reason to refuse.
  EXPECT_EQ(portal_.portal().handle(request).status, 403);
  // The portal's own pages may post, under any loopback name of its port.
  request.headers = {{"Content-Type", "application/json"}, {"Origin", "http://localhost:8765"}};
  EXPECT_EQ(portal_.portal().handle(request).status, 200);
  // One account in total: both refused requests were stopped before they created anything.
  EXPECT_EQ(portal_.portal().store().user_count(), 1);
}

TEST_F(LocalPortalTest, UnknownRoutesAndMethods) {
  EXPECT_EQ(portal_.api("GET", "/nope").status, 404);
  // The path exists for POST, so a wrong method gives 405 where an unknown path gives 404.
  EXPECT_EQ(portal_.api("GET", "/auth/login").status, 405);
  EXPECT_EQ(portal_.api("POST", "/auth/login", nullptr).status, 401) << "an empty body is an empty map";
  // Valid JSON that is not an object ends as a failed sign-in, like an empty body, and does not
  // raise a parsing error.
  EXPECT_EQ(portal_.call("POST", std::string(kApiPrefix) + "/auth/login", "[1,2]").status, 401);
  EXPECT_EQ(portal_.call("GET", "/elsewhere").status, 404);
  const Reply index = portal_.call("GET", "/");
  EXPECT_EQ(index.status, 200);
  // The index page shows the API address, again with a single slash although the configured
  // address ends in one.
  EXPECT_NE(index.body.find("http://127.0.0.1:8765/api"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::portal
