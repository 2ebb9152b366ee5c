/*
 * Checks the request bodies, headers and reply parsing of the providers that speak the chat
 * completions format. Tests that need a reply start a LoopbackServer, point a provider at it
 * through at(), call complete(), and then read the returned response or the last request the
 * server recorded. Tests of the body alone call request_body() and need no server. The Cloudflare
 * tests add the choice of credentials and the errors raised before any request is sent. A server
 * has to be running before its provider is built, because the provider's settings carry its base
 * URL.
 */
#include "models/providers/chat_completions_provider.h"

#include <gtest/gtest.h>

#include "models/providers/cloudflare_provider.h"
#include "models/providers/provider_registry.h"
#include "support/loopback_server.h"

namespace kelvane::models::providers {
namespace {

using kelvane::testing::LoopbackServer;
using kelvane::testing::ScriptedReply;

const std::vector<Message> kHello = {{"user", "hi"}};

// Sets api_base last, so the server's URL replaces one already in `extra` while the other settings
// pass through. `extra` is a copy, so the const cases of the Cloudflare loop can be handed in
// directly.
ProviderConfig at(const LoopbackServer& server, ProviderConfig extra = {}) {
  extra["api_base"] = server.base_url();
  return extra;
}

// A `content` that is present but null reads as an empty string, even for Groq. The next test
// covers the other case, where the key is absent and Groq refuses the reply.
TEST(ChatCompletions, NullContentMissingUsageAndFinishReasonReadAsDefaults) {
  LoopbackServer server;
  server.enqueue(ScriptedReply::json(R"({"choices":[{"message":{"role":"assistant","content":null}}]})"));
  const GroqProvider groq("k", at(server), false);
  const KelvaneResponse r = groq.complete(*groq.get_model("gemma2-9b-it"), kHello);
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.input_tokens, 0);
  EXPECT_EQ(r.output_tokens, 0);
  EXPECT_EQ(r.finish_reason, "stop");
}

// The same reply body goes to both providers, so the different outcome comes from the provider
// alone. Two routes are needed because DeepSeek posts to /chat/completions below the base URL and
// Groq to /openai/v1/chat/completions.
TEST(ChatCompletions, MissingContentIsEmptyExceptForGroq) {
  const std::string reply = R"({"choices":[{"message":{"role":"assistant"},"finish_reason":"stop"}]})";
  LoopbackServer server;
  server.route("POST", "/chat/completions", ScriptedReply::json(reply));
  server.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(reply));
  const DeepSeekProvider deepseek("k", at(server), false);
  EXPECT_EQ(deepseek.complete(deepseek.list_models().front(), kHello).content, "");
  const GroqProvider groq("k", at(server), false);
  try {
    groq.complete(groq.list_models().front(), kHello);
    // FAIL() records the failure and returns from the test without throwing, so the catch below
    // cannot hide it.
    FAIL() << "a Groq reply without content was accepted";
  } catch (const Error& e) {
    // what() is a C string, so EXPECT_STREQ is needed to compare the text; EXPECT_EQ would compare
    // two pointers.
    EXPECT_STREQ(e.what(), "Groq reply has an unexpected shape: no `content`");
  }
}

// The whole body is compared as text, which fixes the order of the keys as well as their values.
// Content given as a JSON array passes through unchanged, and `name` appears just for the message
// that has one.
TEST(ChatCompletions, BodyCarriesMessagesAndTheTokenLimitRules) {
  const GroqProvider groq("k", {}, false);
  const std::vector<Message> messages = {{"system", "s", std::nullopt},
                                         {"user", Json::parse(R"([{"type":"text","text":"look"}])"), "ann"}};
  const Json body = groq.request_body(*groq.get_model("llama-3.3-70b-versatile"), messages, 40000, 0.3);
  EXPECT_EQ(
      json::dump_compact(body),
      R"({"model":"llama-3.3-70b-versatile","messages":[{"role":"system","content":"s"},)"
      R"({"role":"user","content":[{"type":"text","text":"look"}],"name":"ann"}],"max_tokens":40000,"temperature":0.3})");

  // Each case asks for 10000 tokens, and `sent` is the number that must reach the body. Groq,
  // DeepSeek, OpenRouter and OpenAI get the full 10000 for these models; Mistral, Together and
  // NVIDIA are cut to 8192 and Cloudflare to 4096.
  struct Case {
    std::string provider, model;
    int sent;
  };
  for (const auto& c : std::vector<Case>{{"groq", "gemma2-9b-it", 10000},
                                         {"deepseek", "deepseek-chat", 10000},
                                         {"openrouter", "qwen/qwen-2.5-72b-instruct:free", 10000},
                                         {"mistral", "codestral-latest", 8192},
                                         {"together", "openai/gpt-oss-20b", 8192},
                                         {"nvidia", "openai/gpt-oss-120b", 8192},
                                         {"cloudflare", "@cf/meta/llama-3.1-8b-instruct", 4096},
                                         {"openai", "gpt-4o", 10000}}) {
    const auto p = make_provider(c.provider, "k", {}, false);
    // The cast is to a reference, so a provider of another kind throws std::bad_cast here and
    // fails the test, instead of leaving a null pointer to be used on the next line.
    const auto& chat = dynamic_cast<const ChatCompletionsProvider&>(*p);
    EXPECT_EQ(chat.request_body(*p->get_model(c.model), kHello, 10000, 0.7)["max_tokens"], c.sent) << c.provider;
  }
}

// The model decides, not just the provider: deepseek-chat belongs to the same provider as
// deepseek-reasoner and still gets no `thinking` key.
TEST(ChatCompletions, ThinkingIsSentForDeepSeekReasonerOnly) {
  const DeepSeekProvider deepseek("k", {}, false);
  const Json reasoner = deepseek.request_body(*deepseek.get_model("deepseek-reasoner"), kHello, 100, 0.7);
  EXPECT_EQ(reasoner["thinking"], Json::parse(R"({"type":"enabled"})"));
  EXPECT_FALSE(deepseek.request_body(*deepseek.get_model("deepseek-chat"), kHello, 100, 0.7).contains("thinking"));
  const GroqProvider groq("k", {}, false);
  EXPECT_FALSE(groq.request_body(groq.list_models().front(), kHello, 100, 0.7).contains("thinking"));
}

TEST(ChatCompletions, OpenAIModelsBeginningWithOGetCompletionTokensAndNoTemperature) {
  OpenAIProvider openai("k", {}, false);
  // The count of 1 shows that o3-mini was really added. The check is an ASSERT because the result
  // of get_model("o3-mini") is dereferenced below without a test of its own.
  ASSERT_EQ(openai.add_models(
                {{.id = "o3-mini", .provider = "openai", .display_name = "o3 mini", .max_output_tokens = 16384}}),
            1u);
  const Json o_body = openai.request_body(*openai.get_model("o3-mini"), kHello, 500, 0.7);
  EXPECT_EQ(o_body["max_completion_tokens"], 500);
  EXPECT_FALSE(o_body.contains("max_tokens"));
  EXPECT_FALSE(o_body.contains("temperature"));
  // gpt-4o is the control: with the same arguments it keeps `max_tokens` and `temperature`, so the
  // different body above follows from the model id.
  const Json gpt = openai.request_body(*openai.get_model("gpt-4o"), kHello, 500, 0.7);
  EXPECT_EQ(gpt["max_tokens"], 500);
  EXPECT_EQ(gpt["temperature"], 0.7);
  EXPECT_FALSE(gpt.contains("max_completion_tokens"));
}

TEST(ChatCompletions, ExtraHeadersComeFromSettings) {
  LoopbackServer server;
  // The handler ignores the request and answers on whatever path is called, so one server can
  // serve OpenAI and OpenRouter in turn without a route for each.
  server.set_handler([](const auto&) { return ScriptedReply::json(R"({"choices":[{"message":{"content":"ok"}}]})"); });
  const OpenAIProvider bare("k", at(server), false);
  bare.complete(bare.list_models().front(), kHello);
  // last_request() shows the newest call only, so these checks must come before the next provider
  // calls the same server.
  EXPECT_FALSE(server.last_request().header("OpenAI-Organization").has_value());
  EXPECT_FALSE(server.last_request().header("OpenAI-Project").has_value());

  const OpenAIProvider org("k", at(server, {{"organization", "org-1"}, {"project", "proj-1"}}), false);
  org.complete(org.list_models().front(), kHello);
  EXPECT_EQ(server.last_request().header("OpenAI-Organization"), "org-1");
  EXPECT_EQ(server.last_request().header("OpenAI-Project"), "proj-1");

  // Unlike the OpenAI headers, which are left out when not set, the OpenRouter ones have defaults;
  // `site_url` replaces the default referer.
  const OpenRouterProvider router("k", at(server), false);
  router.complete(router.list_models().front(), kHello);
  EXPECT_EQ(server.last_request().header("HTTP-Referer"), kDefaultSiteUrl);
  EXPECT_EQ(server.last_request().header("X-Title"), "KELVANE");
  const OpenRouterProvider own_site("k", at(server, {{"site_url", "https://example.test"}}), false);
  own_site.complete(own_site.list_models().front(), kHello);
  EXPECT_EQ(server.last_request().header("HTTP-Referer"), "https://example.test");
}

// Cloudflare: credentials tried in order at each call, and two messages.
TEST(CloudflareProvider, UsesTheTokenElseTheGlobalKeyAndEmail) {
  LoopbackServer server;
  server.set_handler([](const auto&) { return ScriptedReply::json(R"({"choices":[{"message":{"content":"ok"}}]})"); });
  // Both kinds of credentials are configured here, so the test shows that the token wins and that
  // the global key is then not sent at all.
  const CloudflareProvider token("tok", at(server, {{"account_id", "acc"}, {"global_key", "g"}, {"email", "e@x"}}),
                                 false);
  token.complete(token.list_models().front(), kHello);
  EXPECT_EQ(server.last_request().path, "/client/v4/accounts/acc/ai/v1/chat/completions");
  EXPECT_EQ(server.last_request().header("Authorization"), "Bearer tok");
  EXPECT_FALSE(server.last_request().header("X-Auth-Key").has_value());

  // Without a token the same settings fall back to the global key and e-mail, which travel in
  // their own two headers in place of Authorization.
  const CloudflareProvider global(std::nullopt,
                                  at(server, {{"account_id", "acc"}, {"global_key", "g"}, {"email", "e@x"}}), false);
  ASSERT_TRUE(global.is_available());
  global.complete(global.list_models().front(), kHello);
  EXPECT_FALSE(server.last_request().header("Authorization").has_value());
  EXPECT_EQ(server.last_request().header("X-Auth-Key"), "g");
  EXPECT_EQ(server.last_request().header("X-Auth-Email"), "e@x");
}

// The account ID is checked before the credentials: the case that lacks both reports the account.
// complete() makes these checks itself, so a caller that never asked is_available() gets the same
// clear error.
TEST(CloudflareProvider, MissingAccountOrCredentialsFailBeforeAnyRequest) {
  LoopbackServer server;
  struct Case {
    std::string what;
    std::optional<std::string> key;
    ProviderConfig config;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{"global key without e-mail",
                                          std::nullopt,
                                          {{"account_id", "acc"}, {"global_key", "g"}},
                                          "Cloudflare credentials are missing"},
                                         {"no account id", std::string("tok"), {}, "Cloudflare account ID is missing"},
                                         {"nothing", std::nullopt, {}, "Cloudflare account ID is missing"}}) {
    const CloudflareProvider p(c.key, at(server, c.config), false);
    EXPECT_FALSE(p.is_available()) << c.what;
    try {
      p.complete(p.list_models().front(), kHello);
      // ADD_FAILURE() lets the loop go on to the remaining cases, where FAIL() would leave the
      // test at the first one.
      ADD_FAILURE() << c.what << ": the call went ahead";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
  // Counted once after the loop, so a request from any of the three cases would show up here.
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace kelvane::models::providers
