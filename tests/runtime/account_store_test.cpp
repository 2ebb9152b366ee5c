/*
 * Drives sign-up, sign-in, sessions, password changes, encrypted provider secrets and the admin
 * counts against a real SQLite file in a temporary directory. The account layer holds no database
 * of its own here: it works through the state store, so workers and approvals written to that
 * store appear in its overview. Time comes from one fake clock shared with the store, which lets
 * expiry and timestamps be tested by advancing it. Where the stored form matters, a second
 * connection reads the table directly, so hashing and encryption are checked on what is on disk
 * and not on what the API returns.
 */
#include "runtime/account_store.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/errors.h"
#include "common/text.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace kelvane::runtime {
namespace {

using kelvane::testing::FakeClock;
using kelvane::testing::TempDir;

class AccountStoreTest : public ::testing::Test {
 protected:
  // The store receives the clock by pointer, so advancing clock_ in a test moves the time that
  // accounts_ sees.
  AccountStoreTest() : store_(dir_.path() / "state.sqlite3", StateStoreOptions{std::nullopt, "sqlite", &clock_}) {}

  // Opens its own connection to the store's file and returns column 0 of the first row as text,
  // numbers included. The query has to match at least one row; queries without a WHERE clause rely
  // on the test having created a single row.
  std::string raw_column(const std::string& sql) {
    sqlite::Database db(store_.path());
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.step()) << sql;
    return stmt.text(0);
  }

  // Declaration order matters: store_ is built from dir_ and clock_, and accounts_ from store_.
  // Destruction runs in reverse, so the database is closed before its directory goes.
  TempDir dir_;
  FakeClock clock_;
  PersistentStateStore store_;
  AccountStore accounts_{store_};
};

TEST_F(AccountStoreTest, AddressesAreNormalisedAndSignInIgnoresCase) {
  const Json user = accounts_.create_user("  Alice.Smith@Example.COM \t", "correct horse", "  Alice  ");
  EXPECT_EQ(user["email"], "alice.smith@example.com");
  EXPECT_EQ(user["display_name"], "Alice");
  EXPECT_EQ(user["is_admin"], false);
  EXPECT_EQ(user["last_login_at"], nullptr);
  EXPECT_TRUE(text::starts_with(user["user_id"].get<std::string>(), "user-"));

  EXPECT_FALSE(accounts_.authenticate_user("alice.smith@example.com", "wrong password"));
  // A failed sign-in must leave the login time unset.
  EXPECT_EQ(accounts_.get_user(user["user_id"])->at("last_login_at"), nullptr);
  // Separates the sign-in time from the creation time, so a copied creation stamp could not pass
  // below.
  clock_.advance(10);
  const auto signed_in = accounts_.authenticate_user("ALICE.smith@example.com ", "correct horse");
  ASSERT_TRUE(signed_in);
  // The returned record already carries this sign-in's time, not the value from before it.
  EXPECT_EQ((*signed_in)["last_login_at"], iso_utc(clock_.now()));
  EXPECT_FALSE(accounts_.authenticate_user("nobody@example.com", "correct horse"));
}

// Sign-in does one password hash whatever the address: timing tells nothing
// about which accounts exist.
TEST_F(AccountStoreTest, SignInDoesTheSameWorkForUnknownAddresses) {
  accounts_.create_user("carol@example.com", "correct horse");
  const struct {
    const char* email;
    const char* password;
    bool signs_in;
  } cases[] = {
      {"carol@example.com", "correct horse", true},
      {"carol@example.com", "wrong horse", false},
      {"nobody@example.com", "correct horse", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    const std::size_t before = accounts_.password_hash_count();
    EXPECT_EQ(accounts_.authenticate_user(c.email, c.password).has_value(), c.signs_in) << c.email;
    EXPECT_EQ(accounts_.password_hash_count() - before, 1u) << c.email;
  }
}

// Each refusal has its own message and leaves no row behind. The last check guards the unit of the
// length limit: seven é take 14 bytes in UTF-8, so counting bytes would let them past the minimum
// of 8.
TEST_F(AccountStoreTest, CreateUserRefusals) {
  // Eight characters is the shortest password accepted. The fourth argument matches the new
  // address once trimmed and lower-cased, and that makes the account an admin.
  accounts_.create_user("bob@example.com", "12345678", "", " BOB@example.com");
  EXPECT_EQ(accounts_.list_users()[0]["is_admin"], true);
  struct Case {
    const char* email;
    const char* password;
    const char* message;
  };
  const Case cases[] = {
      {"   ", "long enough", "Valid email is required."},
      {"no-at-sign", "long enough", "Valid email is required."},
      {"carol@example.com", "1234567", "Password must be at least 8 characters."},
      {" Bob@EXAMPLE.com", "another password", "An account with this email already exists."},
  };
  for (const auto& c : cases) {
    try {
      accounts_.create_user(c.email, c.password);
      ADD_FAILURE() << c.email << " accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.email;
    }
  }
  EXPECT_EQ(accounts_.list_users().size(), 1u);
  // Seven letters outside ASCII are still seven characters.
  EXPECT_THROW(accounts_.create_user("dina@example.com", "ééééééé"), InvalidArgument);
}

TEST_F(AccountStoreTest, SameStoredPasswordGetsDistinctSaltsAndHashes) {
  accounts_.create_user("a@example.com", "same password");
  accounts_.create_user("b@example.com", "same password");
  const std::string salt_a = raw_column("SELECT password_salt FROM users WHERE email = 'a@example.com'");
  const std::string salt_b = raw_column("SELECT password_salt FROM users WHERE email = 'b@example.com'");
  const std::string hash_a = raw_column("SELECT password_hash FROM users WHERE email = 'a@example.com'");
  // Both columns hold hex, two digits per byte: a 16-byte salt and a 32-byte SHA-256 result.
  EXPECT_EQ(salt_a.size(), 32u);
  EXPECT_EQ(hash_a.size(), 64u);
  EXPECT_NE(salt_a, salt_b);
  EXPECT_NE(hash_a, raw_column("SELECT password_hash FROM users WHERE email = 'b@example.com'"));
  // Recomputes the hash independently, which pins the algorithm, the 310000 iterations and the use
  // of the salt's raw bytes instead of its hex text.
  EXPECT_EQ(hash_a, crypto::to_hex(crypto::pbkdf2_hmac_sha256(
                        "same password",
                        [&] {
                          // Turns each pair of hex digits into one byte, so "0a" becomes 10.
                          std::string bytes;
                          for (std::size_t i = 0; i < salt_a.size(); i += 2)
                            bytes += static_cast<char>(std::stoi(salt_a.substr(i, 2), nullptr, 16));
                          return bytes;
                        }(),
                        310000)));
}

TEST_F(AccountStoreTest, SessionsExpireAndRevoke) {
  const Json user = accounts_.create_user("s@example.com", "password1", "Sam");
  // A requested lifetime of 0 still gives a full day: the expiry below is 86400 seconds ahead.
  const Json session = accounts_.create_session(user["user_id"], 0);
  const std::string token = session["token"];
  // 43 characters without padding is the length of 32 bytes in base64: 256 bits at 6 per
  // character, rounded up.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_DOUBLE_EQ(session["expires_at"].get<double>(), clock_.now() + 86400);
  // The table keeps only a digest of the token, so the value handed out at creation cannot be read
  // back from the database.
  EXPECT_EQ(raw_column("SELECT token_hash FROM user_sessions"), crypto::sha256_hex(token));

  const double created = clock_.now();
  clock_.advance(100);
  const auto seen = accounts_.get_session(token);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["email"], "s@example.com");
  EXPECT_EQ((*seen)["display_name"], "Sam");
  // A lookup returns the last_seen_at from before it and then records its own time. The first call
  // therefore shows the creation time, and the second shows the first call's, 100 seconds later.
  EXPECT_DOUBLE_EQ((*seen)["last_seen_at"].get<double>(), created);
  EXPECT_DOUBLE_EQ(accounts_.get_session(token)->at("last_seen_at").get<double>(), clock_.now());
  EXPECT_FALSE(accounts_.get_session("not-a-token"));

  // Now 86500 seconds after creation, past the expiry at 86400.
  clock_.advance(86400);
  EXPECT_FALSE(accounts_.get_session(token));

  const Json live = accounts_.create_session(user["user_id"]);
  EXPECT_TRUE(accounts_.get_session(live["token"]));
  accounts_.revoke_session(live["token"]);
  // Revoking a token that matches no session does nothing and does not throw.
  accounts_.revoke_session("unknown-token");
  EXPECT_FALSE(accounts_.get_session(live["token"]));
}

TEST(MaskSecret, KeepsLengthAndShowsOnlyTheEnds) {
  // Up to 8 characters are hidden completely; longer values show 4 at each end, so 13 characters
  // leave 5 stars. The last case counts letters, not bytes: its 12 letters take 24 bytes in UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc", "***"},
      {"12345678", "********"},
      {"abcdefghijkl", "abcd****ijkl"},
      {"sk-0123456789", "sk-0*****6789"},
      {"ابتثجحخدذرزس", "ابتث****ذرزس"},
  };
  for (const auto& [value, masked] : cases) EXPECT_EQ(_mask_secret(value), masked) << value;
}

TEST_F(AccountStoreTest, SetUserPasswordReplacesTheHashAndEndsEverySession) {
  const Json user = accounts_.create_user("ann@example.com", "old password");
  const std::string old_salt = raw_column("SELECT password_salt FROM users");
  const Json first = accounts_.create_session(user["user_id"]);
  const Json second = accounts_.create_session(user["user_id"]);

  // Both refusals come before any change: the first fails on length, the second on an unknown id
  // with an acceptable password.
  EXPECT_THROW(accounts_.set_user_password(user["user_id"], "short"), InvalidArgument);
  EXPECT_THROW(accounts_.set_user_password("user-000000000000", "long enough"), NotFound);
  EXPECT_TRUE(accounts_.get_session(first["token"])) << "a refused change ends nothing";

  accounts_.set_user_password(user["user_id"], "new password");
  // A new password gets a new salt as well.
  EXPECT_NE(raw_column("SELECT password_salt FROM users"), old_salt);
  EXPECT_FALSE(accounts_.get_session(first["token"]));
  EXPECT_FALSE(accounts_.get_session(second["token"]));
  EXPECT_FALSE(accounts_.authenticate_user("ann@example.com", "old password"));
  EXPECT_TRUE(accounts_.authenticate_user("ann@example.com", "new password"));
}

TEST_F(AccountStoreTest, ProviderSecretsAreEncryptedAndPreviewedMasked) {
  const Json user = accounts_.create_user("k@example.com", "password1");
  const std::string id = user["user_id"];
  accounts_.save_user_provider_secret(id, "openai", Json{{"api_key", "old-value-000"}});
  clock_.advance(2);
  // Saving the same provider again replaces the whole set while keeping its creation time; the 2
  // seconds make created_at and updated_at differ.
  accounts_.save_user_provider_secret(id, "openai", Json{{"api_key", "abcdefghijkl"}, {"org", ""}, {"x", nullptr}});
  accounts_.save_user_provider_secret(id, "cloudflare", Json{{"api_key", "12345678"}, {"account_id", "acct-99999"}});
  // The payload is cast to text so that LIKE can search it; a count of 0 means no row contains the
  // key in the clear.
  EXPECT_EQ(raw_column("SELECT COUNT(*) FROM user_provider_secrets WHERE CAST(encrypted_payload AS TEXT) LIKE "
                       "'%abcdefghijkl%'"),
            "0");

  // Loading gives back the decrypted values by provider and leaves out the empty org and the null
  // x.
  EXPECT_EQ(accounts_.load_user_provider_secrets(id),
            (Json{{"cloudflare", {{"api_key", "12345678"}, {"account_id", "acct-99999"}}},
                  {"openai", {{"api_key", "abcdefghijkl"}}}}));
  const Json listed = accounts_.list_user_provider_secrets(id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["provider"], "cloudflare");
  EXPECT_EQ(listed[0]["fields"], Json::array({"account_id", "api_key"}));
  EXPECT_EQ(listed[0]["preview"], (Json{{"account_id", "acct**9999"}, {"api_key", "********"}}));
  // Unlike the preview and the loaded values, the field list also names entries that are empty or
  // null.
  EXPECT_EQ(listed[1]["fields"], Json::array({"api_key", "org", "x"}));
  EXPECT_EQ(listed[1]["preview"], (Json{{"api_key", "abcd****ijkl"}}));
  EXPECT_NE(listed[1]["created_at"], listed[1]["updated_at"]);
  EXPECT_EQ(listed.dump().find("abcdefghijkl"), std::string::npos);

  // A value with a control character is refused, naming the field only.
  try {
    accounts_.save_user_provider_secret(id, "groq", Json{{"api_key", "line1\nX-Injected: yes"}});
    ADD_FAILURE() << "accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(),
                 "The api_key of provider groq contains a control character (such as a line break) and is "
                 "refused.");
  }

  // Counts provider sets, not fields: openai and cloudflare make 2, and the refused groq save
  // added nothing.
  EXPECT_EQ(accounts_.list_users()[0]["secret_count"], 2);
  accounts_.delete_user_provider_secret(id, "openai");
  accounts_.delete_user_provider_secret(id, "missing");
  EXPECT_EQ(accounts_.list_user_provider_secrets(id).size(), 1u);
}

TEST_F(AccountStoreTest, AdminOverviewCounts) {
  // An empty store reports every count as 0 instead of leaving keys out.
  EXPECT_EQ(accounts_.admin_overview(), (Json{{"users", 0},
                                              {"active_sessions", 0},
                                              {"stored_provider_sets", 0},
                                              {"workers", 0},
                                              {"pending_approvals", 0}}));
  const Json user = accounts_.create_user("o@example.com", "password1");
  accounts_.create_session(user["user_id"], 1);
  // Revoked at once, so only the first session counts as active.
  const Json revoked = accounts_.create_session(user["user_id"], 1);
  accounts_.revoke_session(revoked["token"]);
  accounts_.save_user_provider_secret(user["user_id"], "groq", Json{{"api_key", "gsk_123456789"}});
  store_.register_worker("w", "http://127.0.0.1:9", {"council:action"}, Json::object(), "process", 30);
  const std::string approval =
      store_.create_pending_approval("m", "s", "network_post", "r", Json::object(), "x", "human_approval");
  // Two approvals are opened and one is decided, which leaves 1 pending.
  store_.create_pending_approval("m", "s2", "network_post", "r", Json::object(), "x", "human_approval");
  store_.decide_approval(approval, true);
  EXPECT_EQ(accounts_.admin_overview(), (Json{{"users", 1},
                                              {"active_sessions", 1},
                                              {"stored_provider_sets", 1},
                                              {"workers", 1},
                                              {"pending_approvals", 1}}));
}

}  // namespace
}  // namespace kelvane::runtime
