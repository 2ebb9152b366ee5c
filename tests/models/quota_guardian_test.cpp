/*
 * Exercises the quota guardian against a clock that the tests move by hand, first with guardians
 * that use no quota file and then with several guardians sharing one. Usage goes in through
 * record_usage, which adds it to the provider's counters and, at 95 % of the token limit, marks
 * the provider exhausted in the guardian and in its router. The tests read the effect back from
 * quota(), get_health(), the router's scores and the captured log lines. Tests that check router
 * scores register the provider with the router before the guardian marks it.
 */
#include "models/quota_guardian.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/test_env.h"

#include "models/fake_provider.h"
#include "models/model_router.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace kelvane::models {
namespace {

using kelvane::testing::fake_model;
using kelvane::testing::FakeClock;
using kelvane::testing::FakeProvider;
using kelvane::testing::FakeScript;
using kelvane::testing::LogCapture;

// The two values belong together: kMidnight is 19,676 whole days of 86,400 seconds, and kNow lies
// 6,400 seconds (1 h 46 min 40 s) before it. Changing one alone breaks the expected reset moments
// below.
constexpr double kNow = 1700000000.0;       // 2023-11-14 22:13:20 UTC
constexpr double kMidnight = 1700006400.0;  // the coming UTC midnight

TEST(QuotaReset, NextResetMoments) {
  EXPECT_EQ(next_reset_after("daily_utc_midnight", kNow), kMidnight);
  // A result equal to the input would leave a quota due again at the very moment it was reset, so
  // the boundary has to move on a full day.
  EXPECT_EQ(next_reset_after("daily_utc_midnight", kMidnight), kMidnight + 86400) << "at midnight: the next one";
  // The input is 15:00 UTC, nine hours before the expected value, so this covers the roll into a
  // new year as well as a new month.
  EXPECT_EQ(next_reset_after("monthly", 1767193200.0), 1767225600.0) << "31 Dec 2025 -> 1 Jan 2026";
  EXPECT_EQ(next_reset_after("monthly", 1741564800.0), 1743465600.0) << "10 Mar -> 1 Apr";
  // "one_time" and a rule the function does not know both give the input plus 24 hours, not the
  // next midnight.
  EXPECT_EQ(next_reset_after("one_time", kNow), kNow + 86400);
  EXPECT_EQ(next_reset_after("whatever", kNow), kNow + 86400);
}

// The router and the guardian read the same FakeClock, so one clock_.set() moves both. Members are
// built in declaration order, and the router takes the address of clock_ while the guardian takes
// that of router_, so the order of the three fields must stay as it is.
class GuardianTest : public ::testing::Test {
 protected:
  // The random callback returns 0.0, so no random offset enters the ranking and the routing checks
  // pick the same winner on each run.
  GuardianTest()
      : clock_(kNow),
        router_(RouterOptions{&clock_, [](double, double) { return 0.0; }}),
        guardian_(&router_, clock_) {}
  FakeClock clock_;
  KelvaneRouter router_;
  QuotaGuardian guardian_;
};

TEST_F(GuardianTest, GroqAtNinetyFivePercentIsTakenOutUntilMidnight) {
  auto groq_script = std::make_shared<FakeScript>();
  auto other_script = std::make_shared<FakeScript>();
  router_.register_provider(std::make_shared<FakeProvider>(
      "groq",
      std::vector<ModelSpec>{fake_model("groq", "a", ModelTier::ULTRA), fake_model("groq", "b", ModelTier::PRO)},
      groq_script));
  // This model is only FAST while groq has an ULTRA one, so groq wins whenever it is available.
  // The provider of a routed answer therefore shows whether groq is in or out.
  router_.register_provider(std::make_shared<FakeProvider>(
      "mistral", std::vector<ModelSpec>{fake_model("mistral", "m", ModelTier::FAST)}, other_script));
  guardian_.register_provider("groq");
  guardian_.register_provider("mistral");

  LogCapture logs({"kelvane.quota"});
  // The daily limit of groq is 500,000 tokens, so this is 80 %: enough for the info line, not for
  // the exhausted mark.
  guardian_.record_usage("groq", 400000);
  EXPECT_EQ(logs.count("info Provider 'groq' at 80% - 100,000 tokens remaining"), 1u);
  EXPECT_FALSE(guardian_.quota("groq")->exhausted);
  // 400,000 + 75,000 = 475,000, exactly 95 % of the limit, so reaching the threshold is enough; it
  // need not be passed.
  guardian_.record_usage("groq", 75000);
  EXPECT_TRUE(guardian_.quota("groq")->exhausted);
  for (const char* key : {"groq::a", "groq::b"}) {
    EXPECT_EQ(router_.score(key)->status, ProviderStatus::QUOTA) << key;
    EXPECT_EQ(router_.score(key)->quota_reset_at, kMidnight) << key;
  }
  // Usage is still counted after the mark: 476,000 is 95.2 %, printed as 95 %, with 24,000 left.
  // The warning that came with the mark is not repeated.
  guardian_.record_usage("groq", 1000);
  EXPECT_EQ(logs.count("warning Provider 'groq' quota at 95% - rotating to next best model"), 1u) << "warned once";
  EXPECT_EQ(logs.count("info Provider 'groq' at 95% - 24,000 tokens remaining"), 1u);

  EXPECT_EQ(router_.route({{"user", "hi", std::nullopt}}).provider, "mistral");
  EXPECT_TRUE(groq_script->calls().empty());
  // The router checks its stored quota_reset_at against the clock by itself, so groq returns at
  // exactly that second although no guardian pass has run.
  clock_.set(kMidnight);
  EXPECT_EQ(router_.route({{"user", "hi", std::nullopt}}).provider, "groq") << "back after the reset moment";
  EXPECT_TRUE(guardian_.quota("groq")->exhausted) << "without the loop the guardian's record stays exhausted";
}

TEST_F(GuardianTest, HealthReport) {
  for (const char* name : {"groq", "deepseek", "together", "nvidia", "mistral", "unknown"}) {
    guardian_.register_provider(name);
  }
  guardian_.record_usage("groq", 1234);
  // These 51 requests leave deepseek no request allowance but spend only 510 tokens. The exhausted
  // mark follows tokens, so it stays off.
  for (int i = 0; i < 51; ++i) guardian_.record_usage("deepseek", 10);
  guardian_.record_usage("together", 5000);
  guardian_.record_usage("never-registered", 5000);
  const Json health = guardian_.get_health();
  // 1,234 / 500,000 = 0.002468, shown as 0.2%, and 500,000 - 1,234 = 498,766. One call counts as
  // one request, so 14,399 left means an allowance of 14,400. Comparing the dumped text pins the
  // order of the keys too.
  EXPECT_EQ(json::dump_compact(health["groq"]),
            R"({"utilisation":0.002468,"utilisation_label":"0.2%","tokens_used":1234,"tokens_limit":500000,)"
            R"("tokens_remaining":498766,"requests_used":1,"requests_remaining":14399,"exhausted":false,)"
            R"("resets":"daily_utc_midnight"})");
  EXPECT_EQ(health["deepseek"]["requests_remaining"], 0) << "requests are reported, never enforced";
  EXPECT_EQ(health["deepseek"]["exhausted"], false);
  // Without a token limit the utilisation stays 0.0 whatever is used: together has 5,000 tokens
  // recorded and nvidia none, yet both report the same. The request figure is fixed as well, since
  // the one request of together does not lower it.
  for (const char* name : {"together", "nvidia"}) {
    EXPECT_EQ(health[name]["utilisation"], 0.0) << name;
    EXPECT_EQ(health[name]["tokens_limit"], "unlimited") << name;
    EXPECT_EQ(health[name]["tokens_remaining"], "unlimited") << name;
    EXPECT_EQ(health[name]["requests_remaining"], 999999999) << name;
    EXPECT_EQ(health[name]["resets"], "one_time") << name;
  }
  EXPECT_EQ(health["mistral"]["tokens_limit"], 1000000) << "monthly allowance";
  EXPECT_EQ(health["mistral"]["resets"], "monthly");
  EXPECT_EQ(health["unknown"]["resets"], "daily_utc_midnight");
  EXPECT_FALSE(health.contains("never-registered"));
  // Entries come out in the order of registration, not sorted by name.
  std::vector<std::string> order;
  for (const auto& [name, entry] : health.items()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"groq", "deepseek", "together", "nvidia", "mistral", "unknown"}));
}

TEST_F(GuardianTest, ReRegisteringDiscardsCountersAndTheExhaustedMark) {
  guardian_.register_provider("groq");
  guardian_.record_usage("groq", 490000);
  ASSERT_TRUE(guardian_.quota("groq")->exhausted);
  // This holds for a guardian without a quota file. With one, registration takes over the stored
  // figures instead, as the shared-file tests below show.
  guardian_.register_provider("groq");
  EXPECT_FALSE(guardian_.quota("groq")->exhausted);
  EXPECT_EQ(guardian_.quota("groq")->tokens_used, 0);
}

TEST_F(GuardianTest, PassResetsDueQuotasAndTellsTheRouter) {
  auto script = std::make_shared<FakeScript>();
  router_.register_provider(std::make_shared<FakeProvider>(
      "groq", std::vector<ModelSpec>{fake_model("groq", "a", ModelTier::ULTRA)}, script));
  guardian_.register_provider("groq");
  guardian_.register_provider("ollama");
  guardian_.record_usage("groq", 490000);
  guardian_.record_usage("ollama", 10);
  guardian_.run_pass();
  EXPECT_TRUE(guardian_.quota("groq")->exhausted) << "not due yet";

  clock_.set(kMidnight + 10);
  // Pushes the router's own reset moment far into the future, so it cannot bring the model back by
  // the clock alone. ONLINE below can then only come from the guardian's pass.
  router_.mark_provider_quota("groq", kMidnight + 999999);
  LogCapture logs({"kelvane.quota"});
  guardian_.run_pass();
  const ProviderQuota groq = *guardian_.quota("groq");
  EXPECT_FALSE(groq.exhausted);
  EXPECT_EQ(groq.tokens_used, 0);
  // The new moment is computed from the time of the pass, ten seconds past midnight, so it lands
  // on the following midnight.
  EXPECT_EQ(groq.next_reset, kMidnight + 86400);
  EXPECT_EQ(router_.score("groq::a")->status, ProviderStatus::ONLINE);
  EXPECT_EQ(logs.count("Quota reset for 'groq'"), 1u);

  clock_.set(kNow + 1e9);
  guardian_.run_pass();
  EXPECT_EQ(guardian_.quota("ollama")->tokens_used, 10) << "\"never\" is never due";
}

TEST_F(GuardianTest, BackgroundLoopStartsAndStops) {
  guardian_.register_provider("groq");
  guardian_.record_usage("groq", 490000);
  // Set before start(), so the quota is already due when the first pass looks at it.
  clock_.set(kMidnight);
  guardian_.start();
  EXPECT_TRUE(guardian_.running());
  // The first pass runs at once; wait for it without sleeping long.
  for (int i = 0; i < 500 && guardian_.quota("groq")->exhausted; ++i) {
    // At most 500 waits of 2 ms, about a second: if the loop never resets the quota, the
    // expectation below fails instead of the test hanging.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(guardian_.quota("groq")->exhausted);
  guardian_.stop();
  EXPECT_FALSE(guardian_.running());
}

// Guardians over one quota file: what one records, the others see.
class SharedQuotaTest : public ::testing::Test {
 protected:
  // Only names the path. The tests do not create the "kelvane" folder for the normal case, so the
  // guardian has to.
  std::filesystem::path file() const { return dir_.path() / "kelvane" / "quota.json"; }
  testing::TempDir dir_;
  FakeClock clock_{kNow};
};

TEST_F(SharedQuotaTest, FiguresAndTheExhaustedMarkCrossGuardians) {
  {
    // A null router is allowed; such a guardian only counts. The block ends its life before the
    // next one is built, so the 240,000 tokens (48 %) can reach that one only through the file.
    QuotaGuardian first(nullptr, clock_, file());
    first.register_provider("groq");
    first.record_usage("groq", 240000);
    EXPECT_FALSE(first.quota("groq")->exhausted);
  }
  KelvaneRouter router(RouterOptions{&clock_, [](double, double) { return 0.0; }});
  router.register_provider(std::make_shared<FakeProvider>(
      "groq", std::vector<ModelSpec>{fake_model("groq", "a", ModelTier::ULTRA)}, std::make_shared<FakeScript>()));
  QuotaGuardian second(&router, clock_, file());
  second.register_provider("groq");
  EXPECT_EQ(second.quota("groq")->tokens_used, 240000) << "taken over at registration";
  QuotaGuardian third(nullptr, clock_, file());
  third.register_provider("groq");
  // Added to the stored 240,000 this makes 480,000, or 96 %. The third guardian registered before
  // this call and records nothing itself, so its report below can be right only if it reads the
  // file again.
  second.record_usage("groq", 240000);
  EXPECT_TRUE(second.quota("groq")->exhausted);
  EXPECT_EQ(router.score("groq::a")->status, ProviderStatus::QUOTA);
  const Json health = third.get_health();
  EXPECT_EQ(health["groq"]["tokens_used"], 480000) << "the health report reads the file";
  EXPECT_EQ(health["groq"]["exhausted"], true);

  // A new process's router hears of the exhausted provider at registration.
  KelvaneRouter later_router(RouterOptions{&clock_, [](double, double) { return 0.0; }});
  later_router.register_provider(std::make_shared<FakeProvider>(
      "groq", std::vector<ModelSpec>{fake_model("groq", "a", ModelTier::ULTRA)}, std::make_shared<FakeScript>()));
  QuotaGuardian later(&later_router, clock_, file());
  later.register_provider("groq");
  EXPECT_EQ(later_router.score("groq::a")->status, ProviderStatus::QUOTA);
  EXPECT_EQ(later_router.score("groq::a")->quota_reset_at, kMidnight);

  // Past the reset moment the stored figures start afresh.
  clock_.set(kMidnight + 5);
  // The stored reset moment, kMidnight, lies five seconds back, so registration drops the 480,000
  // tokens and the mark instead of taking them over.
  QuotaGuardian next_day(nullptr, clock_, file());
  next_day.register_provider("groq");
  EXPECT_EQ(next_day.quota("groq")->tokens_used, 0);
  EXPECT_FALSE(next_day.quota("groq")->exhausted);
  next_day.record_usage("groq", 10);
  EXPECT_EQ(next_day.get_health()["groq"]["tokens_used"], 10);
  EXPECT_EQ(next_day.quota("groq")->next_reset, kMidnight + 86400);
}

TEST_F(SharedQuotaTest, ConcurrentGuardiansLoseNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own guardian, so a lock inside one object could not protect the sum.
      // Reading, adding and writing back must be guarded as one step at the file.
      QuotaGuardian guardian(nullptr, clock_, file());
      guardian.register_provider("gemini");
      for (int i = 0; i < kCalls; ++i) guardian.record_usage("gemini", 7);
    });
  }
  for (auto& thread : threads) thread.join();
  QuotaGuardian reader(nullptr, clock_, file());
  reader.register_provider("gemini");
  // 7 x 4 x 50 = 1,400 tokens over 200 requests; one overwritten update would leave both figures
  // lower.
  EXPECT_EQ(reader.quota("gemini")->tokens_used, 7 * kThreads * kCalls);
  EXPECT_EQ(reader.quota("gemini")->requests_used, kThreads * kCalls);
}

TEST_F(SharedQuotaTest, UnwritableFileKeepsCountingInMemory) {
  // With a regular file in the folder's place, opening anything beneath it fails with "Not a
  // directory" whatever rights the user has, which changed permissions would not ensure for root.
  dir_.write("kelvane", "a file where the folder should be");
  LogCapture logs({"kelvane.quota"});
  QuotaGuardian guardian(nullptr, clock_, file());
  guardian.register_provider("groq");
  guardian.record_usage("groq", 100);
  guardian.record_usage("groq", 100);
  EXPECT_EQ(guardian.quota("groq")->tokens_used, 200);
  // One registration and two recordings give this line twice, so unlike the 95 % warning it is not
  // limited to once per provider.
  EXPECT_EQ(
      logs.count("warning Quota file " + file().string() +
                 ": cannot open its lock file: Not a directory. Usage of 'groq' is counted in this process only."),
      2u);
}

// A damaged quota file is kept aside, never silently replaced.
TEST_F(SharedQuotaTest, ADamagedFileIsKeptAsideWithAWarning) {
  dir_.write("kelvane/quota.json", "{\"groq\": {\"tokens_used\": 12");
  LogCapture logs({"kelvane.quota"});
  QuotaGuardian guardian(nullptr, clock_, file());
  guardian.register_provider("groq");
  guardian.record_usage("groq", 100);
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // rest of the name is left open.
    if (entry.path().filename().string().rfind("quota.json.broken-", 0) == 0) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_file(kept[0]), "{\"groq\": {\"tokens_used\": 12");
  EXPECT_EQ(logs.count("warning The quota file " + file().string() + " was damaged; it was kept as " +
                       kept[0].string() + " and quota counting starts afresh."),
            1u);
  // The 12 tokens of the damaged text are not added: counting restarts with the 100 just recorded.
  // The match includes the space after the colon, so it depends on the file's spaced JSON layout.
  EXPECT_NE(testing::read_file(file()).find("\"tokens_used\": 100"), std::string::npos);
}

}  // namespace
}  // namespace kelvane::models
