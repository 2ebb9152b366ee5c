// Every adapter against the loopback server: the request it sends, the
// mapping of a real-shaped reply, and the failures every adapter shares.
#include <gtest/gtest.h>

#include <functional>

#include "common/http_client.h"
#include "common/text.h"
#include "models/providers/provider_registry.h"
#include "support/loopback_server.h"

namespace kelvane::models::providers {
namespace {

using kelvane::testing::LoopbackServer;
using kelvane::testing::RecordedRequest;
using kelvane::testing::ScriptedReply;
using namespace std::chrono_literals;

// A distinctive text, so a search of an error message shows whether the key leaked into it.
constexpr const char* kKey = "KEY-123";

// The chat form shared by several adapters. Its finish reason is "length" because "stop" is also
// the response's default and would hide a reason that was not read.
const char* kChatReply =
    R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},)"
    R"("finish_reason":"length"}],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})";

// One row per adapter, holding what differs between them; the test bodies loop over the rows and
// contain few special cases.
struct AdapterCase {
  std::string name;
  ProviderConfig extra_config;
  std::string path;  // where the call must go (model id filled in for Gemini)
  std::string reply;
  std::string finish_reason;
  std::function<void(const RecordedRequest&)> check_auth;
  std::string quota_message;       // empty: 429 is a plain status error
  std::string status_error_label;  // "Groq API error"
};

void bearer(const RecordedRequest& r) { EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey); }

// The rows must stay in the order of supported_provider_names(), since the coverage test compares
// the two lists as sequences. A new provider needs a row here.
std::vector<AdapterCase> adapter_cases() {
  // Builds the row for an adapter that uses the shared chat reply and a bearer key, leaving path
  // and messages to vary.
  auto chat = [](std::string name, std::string path, std::string quota, std::string label) {
    return AdapterCase{name, {}, path, kChatReply, "length", bearer, quota, label};
  };
  std::vector<AdapterCase> cases = {
      {"ollama",
       {},
       "/api/chat",
       R"({"model":"llama3.3","message":{"role":"assistant","content":"Hello"},"done":false,"prompt_eval_count":11,"eval_count":7})",
       "length",
       [](const RecordedRequest& r) {
         // The helper passes a key to this adapter as well, so the check proves that it is not
         // sent.
         EXPECT_FALSE(r.header("Authorization").has_value());
         EXPECT_EQ(r.query, "");
       },
       "",
       "Ollama error"},
      chat("groq", "/openai/v1/chat/completions", "quota_exceeded: Groq rate limit hit", "Groq API error"),
      {"gemini",
       {},
       "/v1beta/models/gemini-2.5-flash:generateContent",
       R"({"candidates":[{"content":{"parts":[{"text":"Hello"}],"role":"model"},"finishReason":"MAX_TOKENS","index":0}],)"
       R"("usageMetadata":{"promptTokenCount":11,"candidatesTokenCount":7,"totalTokenCount":18}})",
       "max_tokens",
       [](const RecordedRequest& r) {
         // The key goes in the query string here, which is why the time-out test looks for it in
         // the error text.
         EXPECT_EQ(r.query_params().at("key"), kKey);
         EXPECT_FALSE(r.header("Authorization").has_value());
       },
       "quota_exceeded: Gemini rate limit hit",
       "Gemini API error"},
      chat("deepseek", "/chat/completions", "quota_exceeded: DeepSeek rate limit hit", "DeepSeek API error"),
      chat("openrouter", "/api/v1/chat/completions", "quota_exceeded: OpenRouter rate limit hit",
           "OpenRouter API error"),
      chat("mistral", "/v1/chat/completions", "quota_exceeded: Mistral rate limit hit", "Mistral API error"),
      chat("together", "/v1/chat/completions", "quota_exceeded: Together rate limit hit", "Together API error"),
      chat("nvidia", "/v1/chat/completions", "quota_exceeded: NVIDIA NIM rate limit hit", "NVIDIA NIM API error"),
      chat("cloudflare", "/client/v4/accounts/acc-1/ai/v1/chat/completions",
           "quota_exceeded: Cloudflare Workers AI rate limit hit", "Cloudflare API error"),
      {"anthropic",
       {},
       "/v1/messages",
       R"({"id":"m1","type":"message","role":"assistant","content":[{"type":"text","text":"Hel"},)"
       R"({"type":"tool_use","id":"t1","name":"x","input":{}},{"type":"text","text":"lo"}],)"
       R"("stop_reason":"max_tokens","usage":{"input_tokens":11,"output_tokens":7}})",
       "max_tokens",
       [](const RecordedRequest& r) {
         // This adapter uses its own key header plus a version header, and must not send a bearer
         // key too. Its scripted reply puts a tool_use block between "Hel" and "lo", so "Hello"
         // shows that text blocks are joined and others skipped.
         EXPECT_EQ(r.header("x-api-key"), kKey);
         EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
         EXPECT_FALSE(r.header("Authorization").has_value());
       },
       "quota_exceeded: Anthropic rate limit hit",
       "Anthropic API error"},
      chat("openai", "/v1/chat/completions", "quota_exceeded: OpenAI rate limit hit", "OpenAI API error"),
  };
  // Index 8 is the cloudflare row, whose path contains this account id. Inserting or moving a row
  // above it means changing the index.
  cases[8].extra_config = {{"account_id", "acc-1"}};
  return cases;
}

// The provider keeps the server's address, so the server must outlive its use. Host fallback is
// off so that environment settings cannot send a test call elsewhere.
std::unique_ptr<BaseProvider> adapter_for(const AdapterCase& c, const LoopbackServer& server) {
  ProviderConfig config = c.extra_config;
  config["api_base"] = server.base_url() + "/";  // a trailing slash is tolerated
  return make_provider(c.name, kKey, config, /*allow_host_fallback=*/false);
}

const std::vector<Message> kConversation = {{"system", "Be brief."}, {"user", "Say hello"}};

// Makes one call that is expected to fail and returns its error text. Exceptions other than Error
// pass through and fail the test.
std::string failure(const BaseProvider& provider, const CallControl& control = {}) {
  try {
    provider.complete(provider.list_models().front(), kConversation, 64, 0.2, control);
  } catch (const Error& e) {
    return e.what();
  }
  // FAIL() returns without a value and would not compile in a function that returns a string.
  // ADD_FAILURE records the problem, and the empty result makes the caller's text checks fail as
  // well.
  ADD_FAILURE() << provider.name() << ": the call did not fail";
  return {};
}

TEST(ProviderAdapters, CoverEveryRegisteredProvider) {
  std::vector<std::string> names;
  for (const auto& c : adapter_cases()) names.push_back(c.name);
  // Compares order as well as names, so a missing, extra or moved provider is caught.
  EXPECT_EQ(names, supported_provider_names());
}

TEST(ProviderAdapters, SendTheRequestAndMapTheReply) {
  for (const auto& c : adapter_cases()) {
    LoopbackServer server;
    // The reply is tied to this method and path, so a call to another address does not receive it.
    server.route("POST", c.path, ScriptedReply::json(c.reply));
    const auto provider = adapter_for(c, server);
    // ASSERT leaves the whole test, so adapters later in the list are not checked after a failure
    // here.
    ASSERT_TRUE(provider->is_available()) << c.name;
    const ModelSpec model = provider->list_models().front();
    const KelvaneResponse r = provider->complete(model, kConversation, 64, 0.2);

    EXPECT_EQ(r.content, "Hello") << c.name;
    EXPECT_EQ(r.input_tokens, 11) << c.name;
    EXPECT_EQ(r.output_tokens, 7) << c.name;
    EXPECT_EQ(r.finish_reason, c.finish_reason) << c.name;
    EXPECT_EQ(r.model_id, model.id) << c.name;
    EXPECT_EQ(r.provider, c.name) << c.name;
    EXPECT_GT(r.latency_ms, 0.0) << c.name;

    // Exactly one request: a hidden retry or an extra lookup would show up here.
    ASSERT_EQ(server.request_count(), 1u) << c.name;
    const RecordedRequest seen = server.last_request();
    EXPECT_EQ(seen.method, "POST") << c.name;
    EXPECT_EQ(seen.path, c.path) << c.name;
    EXPECT_NE(seen.header("Content-Type").value_or("").find("application/json"), std::string::npos) << c.name;
    c.check_auth(seen);
    const Json body = Json::parse(seen.body);
    // Gemini names the model in its path, which has already been compared.
    if (c.name != "gemini") {
      EXPECT_EQ(body["model"], model.id) << c.name;
    }
  }
}

TEST(ProviderAdapters, StatusFailuresCarryTheProvidersMessages) {
  for (const auto& c : adapter_cases()) {
    LoopbackServer server;
    const auto provider = adapter_for(c, server);

    // Replies are queued one at a time and used by the next call, so each enqueue must come
    // directly before the failure() it belongs to.
    server.enqueue({.status = 429, .body = "slow down"});
    const std::string quota = failure(*provider);
    // Without a quota text of its own, an adapter reports 429 like other status errors, with the
    // reply's body attached.
    if (c.quota_message.empty()) {
      EXPECT_EQ(quota, c.status_error_label + " 429: slow down") << c.name;
    } else {
      EXPECT_EQ(quota, c.quota_message) << c.name;
    }

    // The first 200 characters of the reply, never the key (Ollama has none).
    const std::string body = std::string("bad ") + kKey + " " + std::string(300, 'x');
    server.enqueue({.status = 503, .body = body});
    const std::string shown = c.name == "ollama" ? body : "bad [redacted] " + std::string(300, 'x');
    // The key is replaced before the cut. "bad [redacted] " takes 15 characters and leaves room
    // for 185 of the x's; cutting first would keep 188 and give a longer text after the
    // replacement.
    const std::string expected_excerpt(text::cut(shown, 200));
    EXPECT_EQ(failure(*provider), c.status_error_label + " 503: " + expected_excerpt) << c.name;

    // Status 200 with a body that is not JSON, as a proxy in between might send: success of the
    // HTTP call alone is not enough.
    server.enqueue({.status = 200, .body = "<html>gateway</html>"});
    const std::string not_json = failure(*provider);
    EXPECT_NE(not_json.find("not valid JSON"), std::string::npos) << c.name << ": " << not_json;

    // Valid JSON, but an array where an object is expected, so the shape check must fail and not
    // the parser.
    server.enqueue(ScriptedReply::json("[1, 2]"));
    const std::string wrong_shape = failure(*provider);
    EXPECT_NE(wrong_shape.find("unexpected shape"), std::string::npos) << c.name << ": " << wrong_shape;
  }
}

TEST(ProviderAdapters, BadRepliesGiveErrorsNamingTheProvider) {
  struct Case {
    std::string what;
    ScriptedReply reply;
    std::string expected;
  };
  // The first three fail before the JSON can be used: one byte over the size limit, a body shorter
  // than its declared length, and bytes that are not UTF-8. The rest are valid JSON that goes
  // wrong one level deeper each time, from choices to message to content.
  const std::vector<Case> cases = {
      {"huge", {.body = std::string(kDefaultMaxReplyBytes + 1, 'a')}, "larger than the limit"},
      {"truncated", {.headers = {{"Content-Length", "500"}}, .body = R"({"choices":[{"mess)"}, "closed before"},
      {"not UTF-8", ScriptedReply::json("{\"choices\":[{\"message\":{\"content\":\"\xff\xfe\"}}]}"), "not valid JSON"},
      {"no choices", ScriptedReply::json(R"({"usage":{}})"), "no `choices`"},
      {"choices not a list", ScriptedReply::json(R"({"choices":{"0":{}}})"), "`choices` is not a list"},
      {"empty choices", ScriptedReply::json(R"({"choices":[]})"), "`choices` is empty"},
      {"message not an object", ScriptedReply::json(R"({"choices":[{"message":"hi"}]})"), "`message` is not an object"},
      {"content a number", ScriptedReply::json(R"({"choices":[{"message":{"content":5}}]})"), "`content` is not text"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.enqueue(c.reply);
    // Mistral stands in for the adapters that read the shared chat form.
    const auto provider = make_provider("mistral", kKey, {{"api_base", server.base_url()}}, false);
    const std::string message = failure(*provider);
    EXPECT_TRUE(message.starts_with("Mistral ")) << c.what << ": " << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.what << ": " << message;
  }
  // An error body that is not UTF-8 still gives a valid UTF-8 message.
  LoopbackServer server;
  // The space after the second escape matters: a hex escape takes in all hex digits that follow,
  // so an "e" directly behind it would become part of the byte.
  server.enqueue({.status = 500, .body = "oops \xff\xfe end"});
  const auto provider = make_provider("groq", kKey, {{"api_base", server.base_url()}}, false);
  const std::string message = failure(*provider);
  // The rest of the program can put the message into JSON or show it, both of which need valid
  // UTF-8.
  EXPECT_TRUE(text::is_valid_utf8(message));
  EXPECT_TRUE(message.starts_with("Groq API error 500: oops ")) << message;

  // A host setting that is not an http(s) address is named, not crashed on.
  const auto misconfigured = make_provider("groq", kKey, {{"api_base", "file:///etc"}}, false);
  EXPECT_TRUE(failure(*misconfigured).starts_with("Groq API host is not usable"));
}

TEST(ProviderAdapters, AProviderThatNeverAnswersIsBoundedAndCancellable) {
  LoopbackServer server;
  // The server waits 10 seconds, far beyond the 3 second bounds below, so meeting a bound proves
  // that the client gave up by itself.
  server.set_handler([](const RecordedRequest&) { return ScriptedReply{.body = "{}", .delay = 10s}; });
  // Gemini carries its key in the query string: the time-out names only the host.
  const auto gemini = make_provider("gemini", kKey, {{"api_base", server.base_url()}}, false);
  auto start = std::chrono::steady_clock::now();
  const std::string timed_out = failure(*gemini, {.cancel = nullptr, .time_limit = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(timed_out.find("timeout"), std::string::npos) << timed_out;
  EXPECT_TRUE(timed_out.starts_with("Gemini request failed")) << timed_out;
  EXPECT_EQ(timed_out.find(kKey), std::string::npos) << timed_out;
  // The method name is part of the URL path, so its absence shows that the path stays out of the
  // message along with the query.
  EXPECT_EQ(timed_out.find("generateContent"), std::string::npos) << timed_out;

  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Gives the request time to reach the waiting server, so the flag interrupts a call in
    // progress.
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const auto groq = make_provider("groq", kKey, {{"api_base", server.base_url()}}, false);
  start = std::chrono::steady_clock::now();
  // No time limit is passed, so the cancel flag has to end the call; the word "cancelled" tells
  // this apart from a time-out.
  const std::string cancelled = failure(*groq, {.cancel = &cancel, .time_limit = std::nullopt});
  // Joined before the checks: the thread writes to the local flag and must finish while the flag
  // still exists.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_NE(cancelled.find("cancelled"), std::string::npos) << cancelled;
}

}  // namespace
}  // namespace kelvane::models::providers
