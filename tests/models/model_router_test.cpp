/*
 * Drives KelvaneRouter with scripted fake providers and checks how models are scored, ranked,
 * tried in turn and marked after an outcome. A typical test registers fakes, queues replies on
 * their script, calls route, and then reads the recorded calls and the router's scores. Ranking
 * decides the order of attempts, and outcomes feed back into the status and figures that later
 * rankings use. A provider's models draw from one queue in call order, so which model gets which
 * reply depends on the ranking. Time comes from the system clock except where a fake clock is
 * needed to reach a reset moment.
 */
#include "models/model_router.h"

#include <gtest/gtest.h>

#include <thread>

#include "models/fake_provider.h"
#include "support/fake_clock.h"

namespace kelvane::models {
namespace {

using kelvane::testing::fake_model;
using kelvane::testing::FakeClock;
using kelvane::testing::FakeProvider;
using kelvane::testing::FakeScript;

const std::vector<Message> kHello{{"user", "hello", std::nullopt}};

// With a zero offset, models of one tier start with the same quality, so equal scores fall back to
// registration order and the order of attempts is predictable.
RouterOptions fixed_options(const Clock* clock = &SystemClock::instance()) {
  return RouterOptions{clock, [](double, double) { return 0.0; }};
}

// The script is shared with the provider, so a test can queue replies after registration and read
// the calls while the router holds the provider.
struct Fake {
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  std::shared_ptr<FakeProvider> provider;
};

// limit is the daily token limit that ends up in each model's score, and available = false makes
// an adapter that ranking passes over.
Fake make_fake(const std::string& name, std::vector<ModelSpec> models, long long limit = 0, bool available = true) {
  Fake fake;
  fake.provider = std::make_shared<FakeProvider>(name, std::move(models), fake.script, limit, available);
  return fake;
}

// Not a pure read: ranking can turn an expired QUOTA back to ONLINE, and the quota test relies on
// that.
std::vector<std::string> ranked_keys(KelvaneRouter& router, TaskType task, bool vision = false) {
  std::vector<std::string> keys;
  for (const auto& candidate : router.rank(task, vision)) keys.push_back(candidate.key);
  return keys;
}

// Quality enters the composite with weight 0.4, and the other parts of an untouched score add
// 0.46667. So 0.4 * 0.92 + 0.46667 = 0.83467, and the fresh 0.76667 corresponds to a quality of
// 0.75.
TEST(RouterScores, PartExamples) {
  ModelScore fresh;
  EXPECT_NEAR(fresh.composite_score(), 0.76667, 1e-5);

  ModelScore score;
  score.provider = "gemini";
  score.quality_score = 0.92;
  const ModelSpec ultra = fake_model("gemini", "m", ModelTier::ULTRA);
  EXPECT_NEAR(score.composite_score(), 0.83467, 1e-5);
  // The adjustment adds about 0.0337 to the composite for this ULTRA model without tags.
  EXPECT_NEAR(adjusted_score(score, ultra, TaskType::GENERAL), 0.86833, 1e-5);
  EXPECT_NEAR(adjusted_score(score, ultra, TaskType::VISION), 0.86833, 1e-5) << "VISION uses GENERAL's row";

  score.provider = "groq";
  const ModelSpec coder = fake_model("groq", "m", ModelTier::ULTRA, {"coding", "instruct"});
  // Uncapped, this would be 0.83467 + 0.168 = 1.00267.
  EXPECT_DOUBLE_EQ(adjusted_score(score, coder, TaskType::CODE), 1.0) << "bonus 0.168 is capped";
  // The lower quality brings the sum under the cap, so that the bonuses themselves can be checked.
  score.quality_score = 0.5;
  // 0.2 + 0.3 + 0.0667 + 0.1 = 0.6667; + 0.08 + 0.05 (once) + 0.033 + 0.005.
  EXPECT_NEAR(adjusted_score(score, coder, TaskType::CODE), 0.83467, 1e-5);

  // QUOTA zeroes the adjusted score whatever the quality and bonuses are.
  score.status = ProviderStatus::QUOTA;
  EXPECT_EQ(adjusted_score(score, coder, TaskType::CODE), 0.0);
}

// The qualified form appears in the error of a route in which no model answered, so a change here
// changes text that callers see.
TEST(RouterScores, QualifiedTaskNames) {
  EXPECT_EQ(qualified_name(TaskType::CODE), "TaskType.CODE");
  EXPECT_EQ(qualified_name(TaskType::GENERAL), "TaskType.GENERAL");
}

TEST(RouterRegistration, InitialQualityComesFromTheTierAndTheInjectedOffset) {
  std::vector<std::pair<double, double>> ranges;
  // The offset function records the range it is asked for and returns more than four decimals,
  // which brings out the rounding. ULTRA starts at 0.92, and 0.92 + 0.012345 = 0.932345 is stored
  // as 0.9323. PRO, BASE and FAST start at 0.80, 0.68 and 0.55.
  KelvaneRouter router(RouterOptions{&SystemClock::instance(), [&](double low, double high) {
                                       ranges.emplace_back(low, high);
                                       return 0.012345;
                                     }});
  auto fake = make_fake("p",
                        {fake_model("p", "u", ModelTier::ULTRA), fake_model("p", "r", ModelTier::PRO),
                         fake_model("p", "b", ModelTier::BASE), fake_model("p", "f", ModelTier::FAST)},
                        500000);
  router.register_provider(fake.provider);
  const std::vector<std::pair<std::string, double>> expected{
      {"p::u", 0.9323}, {"p::r", 0.8123}, {"p::b", 0.6923}, {"p::f", 0.5623}};
  for (const auto& [key, quality] : expected) {
    const auto score = router.score(key);
    ASSERT_TRUE(score) << key;
    EXPECT_DOUBLE_EQ(score->quality_score, quality) << key;
    EXPECT_EQ(score->tokens_limit_daily, 500000) << key;
  }
  // There is one draw per model, so an offset is not shared across a provider.
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], std::make_pair(-0.03, 0.03));
}

TEST(RouterRegistration, ReRegisteringKeepsScoresAndDiscoveredModelsJoinLast) {
  KelvaneRouter router(fixed_options());
  auto fake = make_fake("p", {fake_model("p", "a", ModelTier::PRO)});
  router.register_provider(fake.provider);
  // The QUOTA mark serves as a trace on the score: if registering again rebuilt the score, the
  // status would be back to ONLINE.
  router.mark_provider_quota("p", 0.0);
  router.register_provider(fake.provider);
  EXPECT_EQ(router.score("p::a")->status, ProviderStatus::QUOTA) << "existing scores stay";
  EXPECT_EQ(router.register_models("nobody", {fake_model("nobody", "x", ModelTier::PRO)}), 0u);
  EXPECT_EQ(router.register_models("p", {fake_model("p", "a", ModelTier::PRO)}), 0u) << "known id";
  // b counts once although it is given twice in the batch, and c names another provider, so one
  // model is added.
  EXPECT_EQ(router.register_models("p", {fake_model("p", "b", ModelTier::PRO), fake_model("p", "b", ModelTier::FAST),
                                         fake_model("q", "c", ModelTier::PRO)}),
            1u);
  ASSERT_EQ(router.scores().size(), 2u);
  EXPECT_EQ(router.scores()[1].model_id, "b");
  EXPECT_EQ(router.status().providers, 1);

  // p::a still has its QUOTA mark and would be missing from the ranking without this reset.
  router.reset_daily_quotas();
  EXPECT_EQ(ranked_keys(router, TaskType::GENERAL), (std::vector<std::string>{"p::a", "p::b"}));
  // A fresh adapter that does not know the discovered model replaces the old one.
  auto fresh = make_fake("p", {fake_model("p", "a", ModelTier::PRO)});
  // Ranking goes by what the registered adapter lists, so p::b drops out although its score stays
  // behind.
  router.register_provider(fresh.provider);
  EXPECT_EQ(ranked_keys(router, TaskType::GENERAL), (std::vector<std::string>{"p::a"}));
  EXPECT_EQ(router.scores().size(), 2u) << "scores are never removed";
  router.route(kHello);
  EXPECT_EQ(fresh.script->calls().size(), 1u) << "calls go to the adapter now registered";
}

// CODE, MATH, RESEARCH and REASONING leave out BASE and FAST alike, CREATIVE leaves out FAST, and
// the remaining types accept both.
TEST(RouterRanking, TierFloorsPerTaskType) {
  KelvaneRouter router(fixed_options());
  auto fake = make_fake("p", {fake_model("p", "base", ModelTier::BASE), fake_model("p", "fast", ModelTier::FAST)});
  router.register_provider(fake.provider);
  const std::vector<std::pair<TaskType, std::vector<std::string>>> cases{
      {TaskType::CODE, {}},
      {TaskType::MATH, {}},
      {TaskType::RESEARCH, {}},
      {TaskType::REASONING, {}},
      {TaskType::CREATIVE, {"p::base"}},
      {TaskType::GENERAL, {"p::base", "p::fast"}},
      {TaskType::VISION, {"p::base", "p::fast"}},
      {TaskType::FAST, {"p::base", "p::fast"}},
  };
  for (const auto& [task, expected] : cases) {
    EXPECT_EQ(ranked_keys(router, task), expected) << to_string(task);
  }
  try {
    // The provider is registered and available, but its models are below the floor. The route
    // fails before an attempt instead of falling back to a weaker model.
    router.route(kHello, {.task_type = TaskType::CODE});
    FAIL() << "a BASE model answered a CODE task";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No models available. Run `kelvane add-key` to add a provider.");
  }
  EXPECT_TRUE(fake.script->calls().empty()) << "no provider is called";
}

TEST(RouterRanking, SkipsUnavailableProvidersVisionAndOrdersCappedModelsByRegistration) {
  KelvaneRouter router(fixed_options());
  // An ULTRA model would pass the CODE floor, so its absence from that ranking comes from
  // available = false.
  auto off = make_fake("off", {fake_model("off", "m", ModelTier::ULTRA)}, 0, false);
  // eye is FAST and so below the CODE floor. It is also the one model here with vision, so the
  // vision ranking holds it alone.
  auto groq = make_fake("groq", {fake_model("groq", "first", ModelTier::ULTRA, {"coding"}),
                                 fake_model("groq", "second", ModelTier::ULTRA, {"coding"}),
                                 fake_model("groq", "eye", ModelTier::FAST, {}, 8192, true)});
  router.register_provider(off.provider);
  router.register_provider(groq.provider);
  EXPECT_EQ(ranked_keys(router, TaskType::CODE), (std::vector<std::string>{"groq::first", "groq::second"}));
  EXPECT_EQ(ranked_keys(router, TaskType::GENERAL, true), (std::vector<std::string>{"groq::eye"}));
  // Both capped at 1.0 for CODE: the first registered is tried first.
  groq.script->then_fail("HTTP 500 boom");
  groq.script->then_answer("from second");
  const KelvaneResponse response = router.route(kHello, {.task_type = TaskType::CODE});
  EXPECT_EQ(response.content, "from second");
  const auto calls = groq.script->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].model_id, "first");
  EXPECT_EQ(calls[1].model_id, "second");
}

// The status is picked from the error text without regard to case. A plain server error leaves the
// model ONLINE, while a quota message takes it out of later rankings.
TEST(RouterRouting, FailureMessagesDecideTheStatus) {
  const std::vector<std::pair<std::string, ProviderStatus>> cases{
      {"Groq API error 500: internal", ProviderStatus::ONLINE},
      {"quota_exceeded: Groq rate limit hit", ProviderStatus::QUOTA},
      {"Could not generate a reply", ProviderStatus::QUOTA},
      {"QUOTA gone", ProviderStatus::QUOTA},
  };
  for (const auto& [message, expected] : cases) {
    KelvaneRouter router(fixed_options());
    auto fake = make_fake("p", {fake_model("p", "a", ModelTier::PRO), fake_model("p", "b", ModelTier::BASE)});
    router.register_provider(fake.provider);
    // One failure is queued for p::a, which ranks first. The next call finds the script empty and
    // gets the fake's default ok, so p::b answers.
    fake.script->then_fail(message);
    EXPECT_EQ(router.route(kHello).content, "ok") << message;
    const ModelScore failed = *router.score("p::a");
    EXPECT_EQ(failed.status, expected) << message;
    // The error text gives no reset moment, so the field stays 0.0 even when the status is QUOTA.
    EXPECT_EQ(failed.quota_reset_at, 0.0) << message;
    EXPECT_EQ(failed.last_error, message) << message;
    EXPECT_EQ(failed.total_failures, 1) << message;
    // A single failure takes success_rate from 1.0 to 0.85, so one bad call lowers the score
    // without ruling the model out.
    EXPECT_DOUBLE_EQ(failed.success_rate, 0.85) << message;
  }
}

TEST(RouterRouting, SuccessUpdatesTheScoreAndCapsMaxTokens) {
  KelvaneRouter router(fixed_options());
  auto fake = make_fake("p", {fake_model("p", "small", ModelTier::PRO, {}, 1024)});
  router.register_provider(fake.provider);
  const KelvaneResponse response = router.route(kHello, {.max_tokens = 2048});
  // The request asks for 2048 but the model allows 1024, and the smaller of the two is sent.
  EXPECT_EQ(fake.script->calls().at(0).max_tokens, 1024);
  EXPECT_EQ(fake.script->calls().at(0).messages, kHello);
  const ModelScore score = *router.score("p::small");
  EXPECT_EQ(score.total_calls, 1);
  // 15 is the token use of one fake answer; the concurrency test counts with it too.
  EXPECT_EQ(score.tokens_used_today, 15);
  EXPECT_EQ(score.requests_used_today, 1);
  // A new score starts at 1500 ms, and the quick fake reply pulls it down.
  EXPECT_LT(score.latency_ms, 1500.0);
  // score_used is the composite after this call was recorded, which is why it matches a score read
  // once route has returned.
  EXPECT_DOUBLE_EQ(response.score_used, score.composite_score());
  EXPECT_EQ(response.latency_ms, 1.0) << "the adapter's own measure stays";
}

TEST(RouterRouting, AllFailedNamesTheTaskTheLastErrorAndEachProvidersOwn) {
  KelvaneRouter router(fixed_options());
  auto fake = make_fake("groq", {fake_model("groq", "a", ModelTier::ULTRA), fake_model("groq", "b", ModelTier::PRO)});
  auto local = make_fake("ollama", {fake_model("ollama", "llama", ModelTier::FAST)});
  router.register_provider(fake.provider);
  router.register_provider(local.provider);
  // The tiers ULTRA, PRO and FAST put groq's two models ahead of the local one. The message has
  // one line per provider with the latest of its errors, so "first broke" does not show up in it.
  fake.script->then_fail("Groq API error 500: first broke");
  fake.script->then_fail("Groq API error 500: second broke");
  local.script->then_fail("Ollama not running");
  try {
    router.route(kHello, {.task_type = TaskType::GENERAL});
    FAIL() << "no error";
  } catch (const Error& e) {
    // The last model tried was the local one; groq's own error still shows.
    EXPECT_EQ(std::string(e.what()),
              "All models failed for task 'TaskType.GENERAL'. Last error: Ollama not running\n"
              "- groq: Groq API error 500: second broke\n"
              "- ollama: Ollama not running");
  }
  // Both groq failures still count in the scores, though the message shows one of them.
  EXPECT_EQ(router.score("groq::a")->total_failures, 1);
  EXPECT_EQ(router.score("groq::b")->total_failures, 1);
}

TEST(RouterRouting, AHostThatTimedOutIsNotTriedAgainInTheSameRoute) {
  KelvaneRouter router(fixed_options());
  auto fake = make_fake("p", {fake_model("p", "stuck", ModelTier::ULTRA), fake_model("p", "also", ModelTier::PRO)});
  auto other = make_fake("q", {fake_model("q", "next", ModelTier::FAST)});
  router.register_provider(fake.provider);
  router.register_provider(other.provider);
  fake.script->then_stall();
  // This answer belongs to p, which is left out for the rest of the first route. It stays in the
  // queue until the second route takes it.
  fake.script->then_answer("never asked");
  other.script->then_answer("rescued");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(router.route(kHello, {.timeout = 0.05}).content, "rescued");
  // Five seconds is loose enough for a slow machine, yet it would expose a route that waits on the
  // stalled call without a limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_EQ(fake.script->calls().size(), 1u) << "one time-out per host, not one per model";
  EXPECT_EQ(fake.script->calls().at(0).timeout, std::chrono::milliseconds(50)) << "the limit reaches the adapter";
  const ModelScore slow = *router.score("p::stuck");
  EXPECT_EQ(slow.status, ProviderStatus::SLOW);
  EXPECT_EQ(slow.last_error, "timeout");
  // SLOW counts as offline in these totals but leaves the model in the ranking, unlike QUOTA.
  const RouterStatus status = router.status();
  EXPECT_EQ(status.models_offline, 1);
  EXPECT_EQ(status.models_online, 2);
  EXPECT_EQ(ranked_keys(router, TaskType::GENERAL).size(), 3u) << "a SLOW model keeps being ranked";
  // The next route tries the host again.
  EXPECT_EQ(router.route(kHello, {.timeout = 0.05}).content, "never asked");
}

TEST(RouterRouting, TimeoutsBecomeTheLastError) {
  KelvaneRouter router(fixed_options());
  auto fake = make_fake("p", {fake_model("p", "stuck", ModelTier::ULTRA)});
  router.register_provider(fake.provider);
  fake.script->then_stall();
  try {
    router.route(kHello, {.timeout = 0.02});
    FAIL() << "no error";
  } catch (const Error& e) {
    // The route's message names provider and model, whereas the score's last_error is the plain
    // word timeout.
    EXPECT_STREQ(
        e.what(),
        "All models failed for task 'TaskType.GENERAL'. Last error: p/stuck timed out\n- p: p/stuck timed out");
  }
}

TEST(RouterRouting, CancellationStopsTheRoute) {
  KelvaneRouter router(fixed_options());
  auto fake = make_fake("p", {fake_model("p", "stuck", ModelTier::ULTRA), fake_model("p", "next", ModelTier::PRO)});
  router.register_provider(fake.provider);
  fake.script->then_stall();
  std::atomic<bool> cancel{false};
  // The delay gives the route time to enter the stalled call, so the cancel has to interrupt a
  // call under way. The 30 second time-out is far longer, so it should not be what ends the call.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel = true;
  });
  EXPECT_THROW(
      {
        try {
          router.route(kHello, {.timeout = 30.0, .cancel = &cancel});
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "Model call cancelled");
          // Without the rethrow, EXPECT_THROW would see no error; the inner handler is there to
          // check the message.
          throw;
        }
      },
      Error);
  // EXPECT_THROW catches the error, so this line is reached and the thread ends before cancel goes
  // out of scope. Destroying a thread that is still joinable would terminate the process.
  canceller.join();
  EXPECT_EQ(fake.script->calls().size(), 1u) << "no further candidate after a cancel";
}

TEST(RouterQuota, MarkedProviderIsSkippedUntilItsResetMoment) {
  // Declared before the router, which is handed a pointer to it, so the clock is destroyed after
  // the router.
  FakeClock clock;
  KelvaneRouter router(fixed_options(&clock));
  auto groq = make_fake("groq", {fake_model("groq", "a", ModelTier::ULTRA)});
  auto other = make_fake("other", {fake_model("other", "b", ModelTier::FAST)});
  router.register_provider(groq.provider);
  router.register_provider(other.provider);
  router.mark_provider_quota("groq", clock.now() + 3600);
  EXPECT_EQ(router.status().models_quota, 1);
  EXPECT_EQ(router.route(kHello).provider, "other");
  // After 3599 seconds the model is still left out; at exactly 3600 it is back, so the reset
  // moment itself already counts as expired.
  clock.advance(3599);
  EXPECT_EQ(ranked_keys(router, TaskType::GENERAL), (std::vector<std::string>{"other::b"}));
  clock.advance(1);
  EXPECT_EQ(ranked_keys(router, TaskType::GENERAL), (std::vector<std::string>{"groq::a", "other::b"}));
  EXPECT_EQ(router.score("groq::a")->status, ProviderStatus::ONLINE) << "the switch back persists";
}

TEST(RouterQuota, ResetClearsCountersAndQuotaButNotSlow) {
  KelvaneRouter router(fixed_options());
  auto a = make_fake("a", {fake_model("a", "m", ModelTier::PRO)});
  auto b = make_fake("b", {fake_model("b", "m", ModelTier::PRO)});
  router.register_provider(a.provider);
  router.register_provider(b.provider);
  // This call goes to a, the first registered of two equal models, so its counters are not zero
  // before the reset clears them.
  router.route(kHello);
  // 5e9 is a moment far in the future, so the statuses below change through the resets and not
  // because time has passed.
  router.mark_provider_quota("a", 5e9);
  router.mark_provider_quota("b", 5e9);
  router.reset_provider_quotas("a");
  EXPECT_EQ(router.score("a::m")->status, ProviderStatus::ONLINE);
  EXPECT_EQ(router.score("a::m")->tokens_used_today, 0);
  EXPECT_EQ(router.score("a::m")->quota_reset_at, 0.0);
  EXPECT_EQ(router.score("b::m")->status, ProviderStatus::QUOTA);
  router.reset_daily_quotas();
  EXPECT_EQ(router.score("b::m")->status, ProviderStatus::ONLINE);

  // a still ranks ahead of b, so the stall hits it and the route goes on to b for its answer.
  a.script->then_stall();
  router.route(kHello, {.timeout = 0.02});
  ASSERT_EQ(router.score("a::m")->status, ProviderStatus::SLOW);
  router.reset_daily_quotas();
  EXPECT_EQ(router.score("a::m")->status, ProviderStatus::SLOW) << "only QUOTA turns ONLINE";
}

TEST(RouterLeaderboard, RowsFollowAdjustedScoreButShowTheComposite) {
  KelvaneRouter router(fixed_options());
  // plain is registered first and has the same tier, so coder's first place is due to its coding
  // tag. Both composites are 0.4 * 0.80 + 0.46667 = 0.78667, shown as 0.7867.
  auto fake = make_fake(
      "groq", {fake_model("groq", "plain", ModelTier::PRO), fake_model("groq", "coder", ModelTier::PRO, {"coding"})},
      1000);
  router.register_provider(fake.provider);
  const auto rows = router.leaderboard(TaskType::CODE);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].model, "groq/coder");
  EXPECT_EQ(rows[1].model, "groq/plain");
  EXPECT_EQ(rows[0].score, rows[1].score) << "composite, not adjusted";
  EXPECT_EQ(json::dump_compact(rows[0].to_json()),
            R"({"rank":1,"model":"groq/coder","score":0.7867,"latency_ms":1500,"success_rate":1.0,)"
            R"("quota_left":"100%","tier":"pro","status":"online"})");
}

// Eight threads make 25 calls each, so 8 * 25 = 200 calls must be counted. An update lost between
// threads would leave a smaller total.
TEST(RouterConcurrency, ParallelRoutesKeepEveryOutcome) {
  KelvaneRouter router(fixed_options());
  auto fake = make_fake("p", {fake_model("p", "a", ModelTier::PRO)});
  router.register_provider(fake.provider);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) router.route(kHello);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(router.score("p::a")->total_calls, 200);
  EXPECT_EQ(router.score("p::a")->tokens_used_today, 200 * 15);
}

}  // namespace
}  // namespace kelvane::models
