/*
 * Runs the session over scripted fake providers to check what it sends, keeps and stores. An ask
 * builds its messages from the system text, recalled memory, recent history and the prompt, and
 * the script records that list for the tests to read. A successful answer extends the history,
 * reports its usage to the quota guardian and, with memory and remembering on, goes into the
 * conversation log; a failed ask does none of the history keeping. The last tests cover
 * construction: which providers are registered, and which keys count.
 */
#include "models/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/errors.h"
#include "models/facade.h"
#include "models/fake_provider.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace kelvane::models {
namespace {

using kelvane::testing::fake_class;
using kelvane::testing::fake_model;
using kelvane::testing::FakeScript;
using kelvane::testing::LogCapture;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

class SessionTest : public ::testing::Test {
 protected:
  // home_ must stay declared before home_env_, because its path is read here. HOME then points
  // into the temporary folder, so no test touches the real one.
  SessionTest() : home_env_("HOME", home_.path().string()) {}

  // A session over one fake "groq" provider with an ULTRA and a BASE model.
  std::unique_ptr<KelvaneSession> make_session(bool memory = true) {
    // The script is shared between fixture and provider, so a test can queue answers before asking
    // and read the recorded calls afterwards. The database path is set even when memory is off,
    // which lets a test check that no file appears.
    SessionOptions options;
    options.memory = memory;
    options.db_path = home_.path() / "memory.db";
    options.provider_classes = std::vector<providers::ProviderClass>{
        fake_class("groq", {fake_model("groq", "big", ModelTier::ULTRA), fake_model("groq", "small", ModelTier::BASE)},
                   script_, 500000)};
    options.random = [](double, double) { return 0.0; };
    return std::make_unique<KelvaneSession>(std::move(options));
  }

  TempDir home_;
  ScopedEnv home_env_;
  std::shared_ptr<FakeScript> script_ = std::make_shared<FakeScript>();
};

TEST_F(SessionTest, SixteenthAskCarriesSystemTwentyHistoryMessagesAndThePrompt) {
  auto session = make_session(false);
  for (int i = 1; i <= 15; ++i) {
    script_->then_answer("answer " + std::to_string(i));
    EXPECT_EQ(session->ask("prompt " + std::to_string(i)), "answer " + std::to_string(i));
  }
  // Nothing is queued for this ask, so the script's default reply serves; only the messages sent
  // matter here.
  session->ask("prompt 16");
  const auto messages = script_->calls().back().messages;
  // 1 system message + 20 from the history + the new prompt = 22. Fifteen exchanges left 30
  // messages, so the newest 20 begin with exchange 6.
  ASSERT_EQ(messages.size(), 22u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, kDefaultSystemText);
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content, "prompt 6");
  EXPECT_EQ(messages[2].role, "assistant");
  EXPECT_EQ(messages[2].content, "answer 6");
  EXPECT_EQ(messages[20].content, "answer 15");
  EXPECT_EQ(messages[21].role, "user");
  EXPECT_EQ(messages[21].content, "prompt 16");
  // Only what is sent is cut to 20 messages. The stored history keeps all 16 exchanges, two
  // messages each.
  EXPECT_EQ(session->history().size(), 32u);
}

TEST_F(SessionTest, TaskTypeTextsRouteAsTheirTypeOrGeneral) {
  auto session = make_session(false);
  // With each model failing, ask() throws an error that names the task type it routed as, which is
  // how the test sees the outcome of the text lookup.
  script_->always_fail("boom");
  LogCapture logs({"kelvane.session"});
  const std::vector<std::pair<std::string, std::string>> cases{
      {"vision", "TaskType.VISION"}, {"translation", "TaskType.GENERAL"}, {"code", "TaskType.CODE"}};
  for (const auto& [text, qualified] : cases) {
    try {
      session->ask("hi", text);
      FAIL() << text;
    } catch (const Error& e) {
      EXPECT_TRUE(
          std::string(e.what()).starts_with("All models failed for task '" + qualified + "'. Last error: boom\n"))
          << e.what();
    }
  }
  EXPECT_TRUE(session->history().empty()) << "failed asks leave the history alone";
  // Only the text that names no task type is reported, once.
  EXPECT_EQ(logs.count("unknown task type"), 1u);
  EXPECT_EQ(logs.count("warning unknown task type 'translation' routes as general (use one of: general, code, math, "
                       "research, creative, reasoning, vision, fast)"),
            1u);
  EXPECT_EQ(session->leaderboard("code").size(), 1u) << "only the ULTRA model passes CODE's floor";
  // Unlike ask(), which falls back to general with a warning, the leaderboard rejects an unknown
  // text and names it in the error.
  try {
    session->leaderboard("translation");
    FAIL() << "leaderboard accepted a text that is no task type";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(std::string(e.what()).find("translation"), std::string::npos) << e.what();
  }
}

TEST_F(SessionTest, MemoryRecallJoinsTheSystemMessage) {
  auto session = make_session(true);
  session->ask("first");
  EXPECT_EQ(script_->calls().back().messages[0].content, kDefaultSystemText) << "empty graph: the system text alone";
  // The first exchange was logged but does not show up as context below; only what is put into the
  // graph is recalled.
  session->memory_graph()->remember("user", "prefers short answers");
  session->ask("second");
  EXPECT_EQ(script_->calls().back().messages[0].content,
            std::string(kDefaultSystemText) +
                "\n\n[KELVANE Memory Context]\n\ngeneral:user:\n  \u2022 prefers short answers");
}

TEST_F(SessionTest, RememberedExchangesAreLoggedToOneConversation) {
  auto session = make_session(true);
  session->ask("one");
  // The final false turns remembering off for this one call.
  session->ask("two", "general", 2048, 0.7, false);
  session->ask("three");
  EXPECT_EQ(session->history().size(), 6u) << "remember off still extends the history";
  const Json stats = session->memory_stats();
  EXPECT_EQ(stats["conversations"], 1);
  // Two remembered exchanges of two messages each. The history counts all three exchanges, hence 6
  // there and 4 here.
  EXPECT_EQ(stats["messages"], 4) << "the unremembered exchange is not logged";
  session->reset();
  EXPECT_TRUE(session->history().empty());
  session->ask("four");
  // The log outlives reset(): the earlier conversation still counts, and a new one is opened
  // beside it.
  EXPECT_EQ(session->memory_stats()["conversations"], 2) << "reset opens a new conversation";
  // With the history cleared only the system message and the prompt are sent.
  EXPECT_EQ(script_->calls().back().messages.size(), 2u);
}

TEST_F(SessionTest, UsageReachesTheGuardian) {
  auto session = make_session(false);
  session->ask("hi");
  const Json health = session->quota_health();
  EXPECT_EQ(health["groq"]["tokens_used"], 15);
  EXPECT_EQ(health["groq"]["requests_used"], 1);
}

TEST_F(SessionTest, WithoutProvidersAskFailsWithTheNoModelsError) {
  SessionOptions options;
  options.db_path = home_.path() / "memory.db";
  options.provider_classes = std::vector<providers::ProviderClass>{
      {"broken", "BrokenProvider",
       [](std::optional<std::string>, providers::ProviderConfig, bool) -> std::unique_ptr<providers::BaseProvider> {
         throw Error("cannot read key file");
       }},
      fake_class("offline", {fake_model("offline", "m", ModelTier::ULTRA)}, script_, 0, false)};
  KelvaneSession session(std::move(options));
  EXPECT_EQ(session.router().status().providers, 0) << "unavailable and broken adapters are skipped";
  try {
    session.ask("hi");
    FAIL() << "answered without providers";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kNoModelsMessage);
  }
  EXPECT_TRUE(session.history().empty());
  EXPECT_EQ(session.memory_stats()["messages"], 0);
}

TEST_F(SessionTest, MemoryOffHasNoGraphAndEmptyStats) {
  auto session = make_session(false);
  EXPECT_EQ(session->memory_graph(), nullptr);
  EXPECT_EQ(session->memory_stats(), Json::object());
  // No database is created even though make_session() sets its path.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "memory.db"));
}

TEST_F(SessionTest, ConcurrentAsksKeepEveryExchange) {
  auto session = make_session(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; session
    // is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Built by appending: g++ 12 misreads a chain of + here (-Wrestrict).
        std::string prompt = std::to_string(t);
        prompt.append(" q").append(std::to_string(i));
        session->ask(prompt);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto history = session->history();
  // 6 threads x 5 asks x 2 messages = 60. ASSERT stops the test on any other size, since the loop
  // below reads history[i + 1].
  ASSERT_EQ(history.size(), 60u);
  for (std::size_t i = 0; i < history.size(); i += 2) {
    // Strict alternation shows that prompt and answer enter the history as one step. Added
    // separately, two threads could leave two user messages in a row.
    EXPECT_EQ(history[i].role, "user") << i;
    EXPECT_EQ(history[i + 1].role, "assistant") << i;
  }
  EXPECT_EQ(session->memory_stats()["messages"], 60);
}

TEST_F(SessionTest, OnlyTheGivenKeyCountsWithoutHostFallback) {
  // These two variables and the key file under HOME are bait: each would supply a key if host
  // fallback were on. They must exist before the session is built, because registration happens in
  // its constructor.
  ScopedEnv gemini("GEMINI_API_KEY", "env-gemini");
  ScopedEnv openai("OPENAI_API_KEY", "env-openai");
  home_.write(".kelvane/keys/mistral", "file-mistral");
  SessionOptions options;
  options.memory = false;
  options.allow_host_fallback = false;
  options.provider_secrets = {{"groq", {{"api_key", "user-groq"}}}};
  KelvaneSession session(std::move(options));
  std::vector<std::string> registered;
  for (const auto& name : providers::supported_provider_names()) {
    if (session.router().get_provider(name)) registered.push_back(name);
  }
  // ollama is registered without any key. The order is that of supported_provider_names(), which
  // the loop walks, not the order of registration.
  EXPECT_EQ(registered, (std::vector<std::string>{"ollama", "groq"}));
  EXPECT_EQ(session.router().get_provider("groq")->api_key(), "user-groq");
  EXPECT_EQ(session.quota_health().size(), 2u);
}

// Pins the version text, so raising the version means changing this line too.
TEST(Facade, VersionText) { EXPECT_EQ(kVersion, "1.1.3"); }

}  // namespace
}  // namespace kelvane::models
