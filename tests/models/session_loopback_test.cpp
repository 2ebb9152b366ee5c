// The session over the real adapters, against loopback stand-ins of the
// providers: fallback, quota marks and time limits end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/cancellation.h"
#include "common/errors.h"
#include "models/session.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace kelvane::models {
namespace {

using kelvane::testing::LoopbackServer;
using kelvane::testing::ScopedEnv;
using kelvane::testing::ScriptedReply;
using kelvane::testing::TempDir;

// Builds a chat completion body with one finished assistant message. Its usage is 7 + 3 = 10
// tokens, the figure the quota check of the first test expects.
std::string chat_reply(const std::string& content) {
  return Json{
      {"choices",
       Json::array({Json{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}
      .dump();
}

// Groq and DeepSeek on loopback, Ollama on a closed port. For CODE with no
// random offset the ranking starts groq/llama-3.3-70b-versatile (capped),
// deepseek/deepseek-reasoner (capped, registered later), ...
class SessionLoopbackTest : public ::testing::Test {
 protected:
  // The constructor reads home_.path(), so home_ has to stay declared before home_env_. Pointing
  // HOME at an empty folder keeps the developer's own files out of the session.
  SessionLoopbackTest() : home_env_("HOME", home_.path().string()) {}

  // The keys and addresses given here are the only ones used, since host fallback is off. The zero
  // offset fixes the ranking, which the tests need because they script groq as the first provider
  // asked and deepseek as the second. Tests that need a short time limit pass route_timeout.
  std::unique_ptr<KelvaneSession> make_session(double route_timeout = 45.0) {
    SessionOptions options;
    options.memory = false;
    options.allow_host_fallback = false;
    options.route_timeout = route_timeout;
    options.random = [](double, double) { return 0.0; };
    options.provider_secrets = {
        {"groq", {{"api_key", "groq-key"}, {"api_base", groq_.base_url()}}},
        {"deepseek", {{"api_key", "deepseek-key"}, {"api_base", deepseek_.base_url()}}},
        {"ollama", {{"api_base", "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port())}}},
    };
    return std::make_unique<KelvaneSession>(std::move(options));
  }

  TempDir home_;
  ScopedEnv home_env_;
  LoopbackServer groq_;
  LoopbackServer deepseek_;
};

TEST_F(SessionLoopbackTest, ServerErrorFallsBackToTheNextProvider) {
  groq_.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(R"({"error":"boom"})", 500));
  deepseek_.route("POST", "/chat/completions", ScriptedReply::json(chat_reply("from deepseek")));
  auto session = make_session();
  const KelvaneResponse response = session->ask_response("write a loop", TaskType::CODE);
  EXPECT_EQ(response.content, "from deepseek");
  EXPECT_EQ(response.model_id, "deepseek-reasoner");
  // A single request shows that the failed call is not repeated and that no other groq model is
  // tried before deepseek answers.
  EXPECT_EQ(groq_.request_count(), 1u);
  EXPECT_EQ(groq_.last_request().header("Authorization"), "Bearer groq-key");
  const ModelScore failed = *session->router().score("groq::llama-3.3-70b-versatile");
  EXPECT_EQ(failed.status, ProviderStatus::ONLINE) << "a 500 leaves the status alone";
  EXPECT_NE(failed.last_error.find("Groq API error 500"), std::string::npos) << failed.last_error;
  // Only the answered call is charged: 7 prompt tokens and 3 completion tokens.
  EXPECT_EQ(session->quota_health()["deepseek"]["tokens_used"], 10);
}

TEST_F(SessionLoopbackTest, RateLimitTurnsTheModelQuotaExhausted) {
  groq_.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(R"({"error":"slow down"})", 429));
  deepseek_.route("POST", "/chat/completions", ScriptedReply::json(chat_reply("from deepseek")));
  auto session = make_session();
  EXPECT_EQ(session->ask("write a loop", "code"), "from deepseek");
  const ModelScore limited = *session->router().score("groq::llama-3.3-70b-versatile");
  EXPECT_EQ(limited.status, ProviderStatus::QUOTA);
  EXPECT_EQ(limited.last_error, "quota_exceeded: Groq rate limit hit");
  // One model got the 429, but the mark covers the whole provider, here four models. This differs
  // from the 500 above, which leaves the status ONLINE.
  EXPECT_EQ(session->router().status().models_quota, 4) << "every model of the provider waits";
  const auto rows = session->leaderboard("code");
  // The leaderboard lists only models that can be used now, so the limited one is looked up by its
  // "provider/model" name and must be absent.
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [](const LeaderboardRow& r) { return r.model == "groq/llama-3.3-70b-versatile"; });
  EXPECT_EQ(row, rows.end()) << "a 429 without Retry-After keeps it out for 60 s";
  EXPECT_EQ(session->ask("write a loop", "code"), "from deepseek");
  EXPECT_EQ(groq_.request_count(), 1u) << "not asked again meanwhile";
}

TEST_F(SessionLoopbackTest, StalledProviderIsCancelledTurnsSlowAndTheNextAnswers) {
  ScriptedReply stall = ScriptedReply::json(chat_reply("too late"));
  // The stall is far longer than the 0.2 s route limit and also longer than the 3 s bound below.
  // Waiting for the reply would therefore fail the time check, while a slow machine still has
  // ample room.
  stall.delay = std::chrono::seconds(5);
  groq_.route("POST", "/openai/v1/chat/completions", stall);
  deepseek_.route("POST", "/chat/completions", ScriptedReply::json(chat_reply("from deepseek")));
  auto session = make_session(0.2);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(session->ask("write a loop", "code"), "from deepseek");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  const ModelScore slow = *session->router().score("groq::llama-3.3-70b-versatile");
  // A timeout marks the model SLOW, which is neither the ONLINE left by a 500 nor the QUOTA set by
  // a 429.
  EXPECT_EQ(slow.status, ProviderStatus::SLOW);
  EXPECT_EQ(slow.last_error, "timeout");
}

// A cancelled mission stops the model call it waits on, and no other
// provider is asked after it.
TEST_F(SessionLoopbackTest, StalledProviderStopsSoonAfterTheMissionIsCancelled) {
  ScriptedReply stall = ScriptedReply::json(chat_reply("too late"));
  // Together with the default route limit of 45 s this rules out other ways to end the call:
  // neither the late reply nor the timeout can come within the 3 s allowed after cancelling.
  stall.delay = std::chrono::seconds(30);
  groq_.route("POST", "/openai/v1/chat/completions", stall);
  deepseek_.route("POST", "/chat/completions", ScriptedReply::json(chat_reply("from deepseek")));
  auto session = make_session();
  std::atomic<bool> cancelled{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    // Cancels only once groq has received the request, so the call is really waiting at that
    // moment. The loop gives up after about 10 s and cancels anyway, so the test ends even if no
    // request arrives.
    for (int i = 0; i < 1000 && groq_.request_count() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancelled_at = std::chrono::steady_clock::now();
    cancelled = true;
  });
  // The session is not handed the flag; it learns of the cancellation through this scope, which
  // must be in place before ask() starts.
  const cancellation::Scope scope([&] { return cancelled.load(); });
  EXPECT_THROW(session->ask("write a loop", "code"), Cancelled);
  // Taken before join(), so the canceller's own ending is not measured. cancelled_at is a plain
  // variable written by that thread and may be read only after the join.
  const auto ended_at = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(groq_.request_count(), 1u);
  EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(3)) << "well under the stand-in's 30 s stall";
  EXPECT_EQ(deepseek_.request_count(), 0u);
}

TEST_F(SessionLoopbackTest, GuardianMarkSkipsGroqOnTheNextRoute) {
  // A reply that uses up 95 % of groq's daily tokens in one call.
  groq_.route("POST", "/openai/v1/chat/completions",
              ScriptedReply::json(Json{{"choices", Json::array({Json{{"message", {{"content", "big"}}}}})},
                                       {"usage", {{"prompt_tokens", 400000}, {"completion_tokens", 75000}}}}
                                      .dump()));
  // The first reply spends 400,000 + 75,000 = 475,000 of groq's 500,000 tokens. It is still
  // returned to the caller; the mark acts from the next route on, and this answer serves that one.
  deepseek_.route("POST", "/chat/completions", ScriptedReply::json(chat_reply("from deepseek")));
  auto session = make_session();
  EXPECT_EQ(session->ask("first", "code"), "big");
  EXPECT_EQ(session->quota_health()["groq"]["exhausted"], true);
  // The usage came from one model, yet each groq model must carry the mark, or the router could
  // simply move on to a sibling.
  for (const auto& score : session->router().scores()) {
    if (score.provider == "groq") {
      EXPECT_EQ(score.status, ProviderStatus::QUOTA) << score.model_id;
    }
  }
  EXPECT_EQ(session->ask("second", "code"), "from deepseek");
  EXPECT_EQ(groq_.request_count(), 1u);
}

TEST_F(SessionLoopbackTest, PromptOfSeveralMegabytesIsSentAsIs) {
  deepseek_.route("POST", "/chat/completions", ScriptedReply::json(chat_reply("read it")));
  groq_.route("POST", "/openai/v1/chat/completions", ScriptedReply::json(chat_reply("read it")));
  auto session = make_session();
  const std::string prompt(3 * 1024 * 1024, 'x');
  EXPECT_EQ(session->ask(prompt, "code"), "read it");
  const Json body = Json::parse(groq_.last_request().body);
  // The prompt is the last message, and its 3,145,728 characters must arrive uncut. Only the
  // length is compared, which keeps a failure message readable.
  EXPECT_EQ(body["messages"].back()["content"].get<std::string>().size(), prompt.size());
}

}  // namespace
}  // namespace kelvane::models
