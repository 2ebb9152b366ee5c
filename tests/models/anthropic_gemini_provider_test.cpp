// The two adapters with their own message formats: system handling, role
// mapping and reply reading.
#include <gtest/gtest.h>

#include "models/providers/anthropic_provider.h"
#include "models/providers/gemini_provider.h"
#include "support/loopback_server.h"

namespace kelvane::models::providers {
namespace {

using kelvane::testing::LoopbackServer;
using kelvane::testing::ScriptedReply;

// Two system entries that are not adjacent and one tool entry make both adapters join or choose
// system texts and map a role they do not send as it is.
const std::vector<Message> kConversation = {
    {"system", "first rule"}, {"user", "q1"}, {"assistant", "a1"}, {"system", "second rule"}, {"tool", "q2"}};

TEST(AnthropicProvider, JoinsSystemTextsAndMapsRoles) {
  const AnthropicProvider anthropic("k", {}, false);
  // The 20000 tokens asked for go out as 8192, so the request is capped for this model.
  const Json body = anthropic.request_body(*anthropic.get_model("claude-opus-4-6"), kConversation, 20000, 0.5);
  // Comparing the dumped text pins the order of the keys along with their values.
  EXPECT_EQ(json::dump_compact(body),
            R"({"model":"claude-opus-4-6","max_tokens":8192,"messages":[{"role":"user","content":"q1"},)"
            R"({"role":"assistant","content":"a1"},{"role":"user","content":"q2"}],"temperature":0.5,)"
            R"("system":"first rule\n\nsecond rule"})");
  // Without a system message the key is left out, not sent empty.
  EXPECT_FALSE(anthropic.request_body(anthropic.list_models().front(), {{"user", "x"}}, 10, 0.5).contains("system"));
}

TEST(AnthropicProvider, ReadsDefaultsAndSendsAnEmptyKeyHeaderWithoutKey) {
  LoopbackServer server;
  server.enqueue(ScriptedReply::json(R"({"type":"message","content":[]})"));
  // Host fallback is off so that a key on the test machine cannot slip in. The call below still
  // goes out although is_available is false: complete does not refuse by itself.
  const AnthropicProvider keyless(std::nullopt, {{"api_base", server.base_url()}}, false);
  EXPECT_FALSE(keyless.is_available());
  const KelvaneResponse r = keyless.complete(keyless.list_models().front(), {{"user", "x"}});
  // The reply carries no text, stop reason or usage, so these three values are the defaults.
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.finish_reason, "end_turn");
  EXPECT_EQ(r.input_tokens, 0);
  EXPECT_EQ(server.last_request().header("x-api-key"), "");
}

TEST(GeminiProvider, SendsOnlyTheLastSystemTextAndMapsRoles) {
  const GeminiProvider gemini("k", {}, false);
  // Unlike the Anthropic adapter, this one drops "first rule" instead of joining it, and it
  // renames assistant to model.
  const Json body = gemini.request_body(kConversation, 300, 0.4);
  EXPECT_EQ(json::dump_compact(body),
            R"({"contents":[{"role":"user","parts":[{"text":"q1"}]},{"role":"model","parts":[{"text":"a1"}]},)"
            R"({"role":"user","parts":[{"text":"q2"}]}],"generationConfig":{"maxOutputTokens":300,"temperature":0.4},)"
            R"("systemInstruction":{"parts":[{"text":"second rule"}]}})");
  EXPECT_FALSE(gemini.request_body({{"user", "x"}}, 10, 0.5).contains("systemInstruction"));
}

TEST(GeminiProvider, ReadsTheFirstPartAndLowerCasesTheFinishReason) {
  LoopbackServer server;
  // An unescaped ampersand would end the key parameter at "k"; reading "k&y" back on the server
  // proves that it was escaped.
  const GeminiProvider gemini("k&y", {{"api_base", server.base_url()}}, false);
  const ModelSpec model = gemini.list_models().front();

  // The first part exists but has no text, which gives empty content and the default finish
  // reason, not an error.
  server.enqueue(ScriptedReply::json(R"({"candidates":[{"content":{"parts":[{"inlineData":{}}]}}]})"));
  const KelvaneResponse r = gemini.complete(model, {{"user", "x"}});
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_EQ(server.last_request().query_params().at("key"), "k&y");

  // A candidate without content, an empty parts list and no candidates at all: none has a first
  // part to read, so each must raise the same kind of error instead of returning an empty answer.
  for (const char* reply : {R"({"candidates":[{"finishReason":"SAFETY"}]})",
                            R"({"candidates":[{"content":{"parts":[]}}]})", R"({"promptFeedback":{}})"}) {
    server.enqueue(ScriptedReply::json(reply));
    try {
      gemini.complete(model, {{"user", "x"}});
      ADD_FAILURE() << reply << " was accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Gemini reply has an unexpected shape")) << e.what();
    }
  }
}

}  // namespace
}  // namespace kelvane::models::providers
