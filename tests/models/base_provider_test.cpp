/*
 * Checks where a provider gets its key, host and other settings, and what the registry builds. The
 * key is settled at construction: the argument first, then the config map, then, if host fallback
 * is on, environment variables and a file under ~/.kelvane/keys. The fixture moves HOME to a
 * temporary directory and unsets the variables, so nothing from the test machine gets in. Loopback
 * servers show which host a key is really sent to. The registry tests build their adapters with
 * fallback off and so need no fixture.
 */
#include "models/providers/base_provider.h"

#include <gtest/gtest.h>

#include "models/providers/cloudflare_provider.h"
#include "models/providers/provider_registry.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "common/errors.h"

namespace kelvane::models::providers {
namespace {

using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// A private HOME with every key variable of the providers under test unset.
class KeyLookupTest : public ::testing::Test {
 protected:
  // Must stay above home_env: members are initialised in declaration order, and home_env reads
  // this path.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  // Keeps the overrides alive for the whole test; SetUp fills it with unset variables and set()
  // adds values later.
  std::vector<std::unique_ptr<ScopedEnv>> cleared;

  void SetUp() override {
    for (const char* name : {"KELVANE_GROQ_KEY",
                             "GROQ_API_KEY",
                             "GROQ_KEY",
                             "KELVANE_CLOUDFLARE_KEY",
                             "CLOUDFLARE_API_KEY",
                             "CLOUDFLARE_KEY",
                             "CLOUDFLARE_API_TOKEN",
                             "KELVANE_GEMINI_KEY",
                             "GEMINI_API_KEY",
                             "GEMINI_KEY",
                             "GOOGLE_API_KEY",
                             "OLLAMA_API_KEY",
                             "KELVANE_OLLAMA_KEY",
                             "OLLAMA_KEY",
                             "KELVANE_CLOUDFLARE_ACCOUNT_ID",
                             "CLOUDFLARE_ACCOUNT_ID",
                             "CF_ACCOUNT_ID",
                             "KELVANE_GROQ_API_BASE",
                             "GROQ_API_BASE",
                             "KELVANE_OLLAMA_API_BASE",
                             "OLLAMA_API_BASE",
                             "OLLAMA_HOST"}) {
      // nullopt removes the variable, while set() with an empty string leaves it defined but
      // empty, a case tested separately. A provider that reads a new variable needs its name in
      // this list, or the result depends on the machine.
      cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  // Paths are relative to the temporary HOME, so "groq" ends up as ~/.kelvane/keys/groq for the
  // code under test.
  void write_key(const std::string& file, const std::string& content) { home.write(".kelvane/keys/" + file, content); }
  void set(const std::string& name, const std::string& value) {
    cleared.push_back(std::make_unique<ScopedEnv>(name, value));
  }
};

// Sources are added from weakest to strongest and none is taken away, so each check proves that
// the new one beats those already present: file, GROQ_KEY, GROQ_API_KEY, KELVANE_GROQ_KEY, config,
// argument.
TEST_F(KeyLookupTest, FirstNonEmptySourceWinsInOrder) {
  // The surrounding blanks and the newline are trimmed when the file is read, as the next check
  // shows.
  write_key("groq", "  from-file \n");
  EXPECT_EQ(make_provider("groq")->api_key(), "from-file");
  set("GROQ_KEY", "groq-key");
  EXPECT_EQ(make_provider("groq")->api_key(), "groq-key");
  set("GROQ_API_KEY", "groq-api-key");
  EXPECT_EQ(make_provider("groq")->api_key(), "groq-api-key");
  set("KELVANE_GROQ_KEY", "");  // empty counts as unset
  EXPECT_EQ(make_provider("groq")->api_key(), "groq-api-key");
  set("KELVANE_GROQ_KEY", "kelvane-key");
  EXPECT_EQ(make_provider("groq")->api_key(), "kelvane-key");
  EXPECT_EQ(make_provider("groq", std::nullopt, {{"api_key", "config-key"}})->api_key(), "config-key");
  EXPECT_EQ(make_provider("groq", "explicit", {{"api_key", "config-key"}})->api_key(), "explicit");
}

TEST_F(KeyLookupTest, HostFallbackOffIgnoresEnvironmentAndKeyFiles) {
  set("GROQ_API_KEY", "env");
  write_key("groq", "file");
  const auto provider = make_provider("groq", std::nullopt, {}, /*allow_host_fallback=*/false);
  EXPECT_FALSE(provider->api_key().has_value());
  EXPECT_FALSE(provider->is_available());
  // The config map comes from the caller and not from the host, so it still counts with fallback
  // off.
  EXPECT_EQ(make_provider("groq", std::nullopt, {{"api_key", "c"}}, false)->api_key(), "c");
}

TEST_F(KeyLookupTest, WhitespaceOnlyKeyFileMakesTheProviderUnavailable) {
  write_key("groq", " \t\n");
  const auto provider = make_provider("groq");
  // The trimmed file gives an empty string, not nullopt. Code that only asks whether a key is
  // present would take this provider for usable, so availability has to look at the content too.
  EXPECT_EQ(provider->api_key(), "");
  EXPECT_FALSE(provider->is_available());
}

TEST_F(KeyLookupTest, UnreadableKeyFileIsAConstructionError) {
  // A directory in place of the key file exists but cannot be read as one. That must stop
  // construction instead of passing for "no key".
  std::filesystem::create_directories(home.path() / ".kelvane/keys/groq");
  EXPECT_THROW(make_provider("groq"), Error);
}

TEST_F(KeyLookupTest, AliasesComeAfterTheStandardVariables) {
  set("CLOUDFLARE_API_TOKEN", "token");
  // Each alias is set first and works alone, then has to give way to a standard name. Even
  // GEMINI_KEY, whose groq counterpart ranks lowest among the variables, beats GOOGLE_API_KEY.
  EXPECT_EQ(make_provider("cloudflare")->api_key(), "token");
  set("CLOUDFLARE_API_KEY", "api-key");
  EXPECT_EQ(make_provider("cloudflare")->api_key(), "api-key");
  set("GOOGLE_API_KEY", "google");
  EXPECT_EQ(make_provider("gemini")->api_key(), "google");
  set("GEMINI_KEY", "gemini");
  EXPECT_EQ(make_provider("gemini")->api_key(), "gemini");
}

TEST_F(KeyLookupTest, OllamaNeverHasAKey) {
  set("OLLAMA_API_KEY", "x");
  write_key("ollama", "y");
  // All three sources offer a key and none is taken, yet the provider is available, so a missing
  // key must not be read as unavailable for this adapter.
  const auto provider = make_provider("ollama", "explicit", {{"api_key", "z"}});
  EXPECT_FALSE(provider->api_key().has_value());
  EXPECT_TRUE(provider->is_available());
}

TEST_F(KeyLookupTest, OptionalValuesFollowConfigThenVariablesThenSidecar) {
  // Builds a new provider on each call, so each check sees the files and variables as they are at
  // that moment. The token is given each time, which leaves the account id as the only thing that
  // decides availability.
  auto account = [] {
    CloudflareProvider p(std::string("token"));
    return p.is_available();
  };
  EXPECT_FALSE(account());
  write_key("cloudflare.account_id", "\n");  // empty sidecar: nothing
  EXPECT_FALSE(account());
  write_key("cloudflare.account_id", "acct\n");
  EXPECT_TRUE(account());
  // The sidecar file still holds "acct" here; with fallback off it is ignored just like a key
  // file.
  EXPECT_FALSE(CloudflareProvider("token", {}, /*allow_host_fallback=*/false).is_available());
  EXPECT_TRUE(CloudflareProvider("token", {{"account_id", "a"}}, false).is_available());
  set("CF_ACCOUNT_ID", "from-extra");
  EXPECT_TRUE(account());
}

TEST_F(KeyLookupTest, AddModelsSkipsKnownIdsAndOtherProviders) {
  const auto provider = make_provider("groq", "k");
  const std::size_t before = provider->list_models().size();
  const ModelSpec fresh{.id = "new-model", .provider = "groq", .display_name = "New"};
  // The two variants copy the new model and change only what should get them skipped: the provider
  // in one, an id already in the table in the other.
  ModelSpec other = fresh;
  other.provider = "gemini";
  other.id = "other";
  ModelSpec known = fresh;
  known.id = "gemma2-9b-it";
  // Of the four entries only the first is added. The second repeats an id that the same call has
  // just added, so duplicates are checked against the growing table and not only against its state
  // before the call.
  EXPECT_EQ(provider->add_models({fresh, fresh, other, known}), 1u);
  const auto table = provider->list_models();
  ASSERT_EQ(table.size(), before + 1);
  // New models go to the end, so the built-in ones keep their places.
  EXPECT_EQ(table.back().id, "new-model");
  // The built-in entry keeps its own display name and is not overwritten with "New".
  EXPECT_EQ(provider->get_model("gemma2-9b-it")->display_name, "Gemma 2 9B (Groq)");
  EXPECT_FALSE(provider->get_model("other").has_value());
}

TEST_F(KeyLookupTest, LogTextFormShowsTypeNameAvailabilityAndModelCount) {
  EXPECT_EQ(make_provider("groq", "k")->describe(), "<GroqProvider 'groq' [yes] models=4>");
  EXPECT_EQ(make_provider("anthropic", std::nullopt, {}, false)->describe(),
            "<AnthropicProvider 'anthropic' [no] models=3>");
}

// A key or setting with a control character is refused where it is read;
// the message names the provider, the field and the source, never the value.
TEST_F(KeyLookupTest, ControlCharactersAreRefusedWithoutShowingTheValue) {
  // Placed in a request header as it is, the line break would end that header and begin another
  // one.
  const std::string injected = "line1\nX-Injected: yes";
  using Env = std::optional<std::pair<std::string, std::string>>;
  // Each row puts a bad value into one source and leaves the others empty or harmless, so the
  // source named in the message can only be that one. Line feed, carriage return, tab and DEL all
  // count as control characters. In the key file row the final newline would be trimmed as usual;
  // the one in the middle is what gets refused.
  const struct {
    const char* name;
    Env env;                              // a variable set for the case
    std::optional<std::string> key_file;  // ~/.kelvane/keys/groq
    std::optional<std::string> argument;
    ProviderConfig config;
    std::string expected;
  } cases[] = {
      {"argument", {}, {}, injected, {}, "The api_key of provider groq from the caller"},
      {"user's key",
       {},
       {},
       std::nullopt,
       {{"api_key", injected}},
       "The api_key of provider groq from the user's keys"},
      {"variable",
       Env{{"GROQ_API_KEY", injected}},
       {},
       std::nullopt,
       {},
       "The api_key of provider groq from variable GROQ_API_KEY"},
      {"key file",
       {},
       injected + "\n",
       std::nullopt,
       {},
       "The api_key of provider groq from file " + (home.path() / ".kelvane/keys/groq").string()},
      {"user's host",
       {},
       {},
       std::nullopt,
       {{"api_key", "k"}, {"api_base", "http://h\r\nX: y"}},
       "The api_base of provider groq from the user's keys"},
      {"host variable",
       Env{{"KELVANE_GROQ_API_BASE", "http://h\tx"}},
       {},
       "k",
       {},
       "The api_base of provider groq from variable KELVANE_GROQ_API_BASE"},
      {"DEL", {}, {}, "key\x7f", {}, "The api_key of provider groq from the caller"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that the override ends with its row and does not reach the next
    // one.
    std::optional<ScopedEnv> variable;
    if (c.env) variable.emplace(c.env->first, c.env->second);
    // Removes the key file of an earlier row, which would otherwise remain a source for the rows
    // after it.
    std::filesystem::remove_all(home.path() / ".kelvane");
    if (c.key_file) write_key("groq", *c.key_file);
    try {
      make_provider("groq", c.argument, c.config);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const InvalidArgument& e) {
      const std::string message = e.what();
      // Only the start is compared, which leaves the wording after the source free to change.
      EXPECT_TRUE(message.starts_with(c.expected)) << c.name << ": " << message;
      // Both halves of the value are searched for, so a message that quotes just the part before
      // or after the line break fails too.
      EXPECT_EQ(message.find("X-Injected"), std::string::npos) << c.name;
      EXPECT_EQ(message.find("line1"), std::string::npos) << c.name;
    }
  }
  std::filesystem::remove_all(home.path() / ".kelvane");
  // The same call with an ordinary key succeeds, so it was the characters that caused the
  // refusals.
  EXPECT_EQ(make_provider("groq", "plain-key")->api_key(), "plain-key");
}

// The machine's key is never sent to a host named in a user's keys.
TEST_F(KeyLookupTest, MachineKeyGoesOnlyToTheMachinesHost) {
  // Declared before the servers because their handlers capture it by reference, and it has to
  // outlive them.
  const std::string reply = R"({"choices":[{"message":{"content":"ok"}}]})";
  kelvane::testing::LoopbackServer machine_host;
  kelvane::testing::LoopbackServer user_host;
  machine_host.set_handler([&](const auto&) { return kelvane::testing::ScriptedReply::json(reply); });
  user_host.set_handler([&](const auto&) { return kelvane::testing::ScriptedReply::json(reply); });
  set("KELVANE_GROQ_KEY", "machine-key");
  set("KELVANE_GROQ_API_BASE", machine_host.base_url() + "/openai/v1");
  const std::vector<Message> hello = {{"user", "hi"}};

  // The config names a host but no key, so the key comes from the machine's variable. The named
  // host is then ignored and the request goes to the machine's own, which keeps key and host from
  // the same source together.
  const auto user_host_only = make_provider("groq", std::nullopt, {{"api_base", user_host.base_url() + "/openai/v1"}});
  user_host_only->complete(user_host_only->list_models().front(), hello);
  EXPECT_TRUE(user_host.requests().empty()) << "the machine key reached the user's host";
  // Fatal, since last_request below needs at least one recorded request.
  ASSERT_EQ(machine_host.requests().size(), 1u);
  EXPECT_EQ(machine_host.last_request().header("Authorization"), "Bearer machine-key");

  // With a key of their own, users may choose the host, and the machine's settings play no part.
  const auto own_key =
      make_provider("groq", std::nullopt, {{"api_key", "user-key"}, {"api_base", user_host.base_url() + "/openai/v1"}});
  own_key->complete(own_key->list_models().front(), hello);
  ASSERT_EQ(user_host.requests().size(), 1u);
  EXPECT_EQ(user_host.last_request().header("Authorization"), "Bearer user-key");
  // Still the one request from the first half: the second provider did not contact the machine's
  // host.
  EXPECT_EQ(machine_host.requests().size(), 1u);
}

TEST(ProviderRegistry, ElevenAdaptersInRegistryOrder) {
  const std::vector<std::string> names = {"ollama",   "groq",   "gemini",     "deepseek",  "openrouter", "mistral",
                                          "together", "nvidia", "cloudflare", "anthropic", "openai"};
  EXPECT_EQ(supported_provider_names(), names);
  const auto classes = iter_provider_classes();
  // Fatal, because the loop uses the index of one list to read the other.
  ASSERT_EQ(classes.size(), names.size());
  for (std::size_t i = 0; i < classes.size(); ++i) {
    EXPECT_EQ(classes[i].name, names[i]);
    // No key is given and fallback is off, so an adapter has to be constructible without one;
    // lacking a key only makes it unavailable.
    const auto provider = classes[i].create(std::nullopt, {}, false);
    EXPECT_EQ(provider->name(), names[i]);
    EXPECT_EQ(provider->type_name(), classes[i].type_name);
    // A built-in model must carry the name of its own adapter, the same match that add_models
    // demands of new ones.
    for (const auto& spec : provider->list_models()) EXPECT_EQ(spec.provider, names[i]) << spec.id;
  }
  // An unknown name throws, so callers need not test the returned pointer for it.
  EXPECT_THROW(make_provider("nope"), NotFound);
}

TEST(ProviderRegistry, DailyLimitsAndTableSizes) {
  struct Case {
    std::string name;
    long long tokens, requests;
    std::size_t models;
  };
  // A change to a model table has to be repeated here, and for groq and anthropic also in the
  // describe test, which prints the same counts of 4 and 3.
  for (const auto& c : std::vector<Case>{{"ollama", 0, 0, 3},
                                         {"groq", 500000, 14400, 4},
                                         {"gemini", 1000000, 1500, 3},
                                         {"deepseek", 500000, 50, 2},
                                         {"openrouter", 200000, 0, 3},
                                         {"mistral", 0, 0, 3},
                                         {"together", 0, 0, 4},
                                         {"nvidia", 0, 0, 4},
                                         {"cloudflare", 0, 0, 3},
                                         {"anthropic", 0, 0, 3},
                                         {"openai", 0, 0, 3}}) {
    const auto p = make_provider(c.name, std::nullopt, {}, false);
    EXPECT_EQ(p->daily_token_limit(), c.tokens) << c.name;
    EXPECT_EQ(p->daily_request_limit(), c.requests) << c.name;
    EXPECT_EQ(p->list_models().size(), c.models) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::models::providers
