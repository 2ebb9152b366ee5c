/*
 * Checks the arithmetic and text forms of the model record types on plain values, with no network
 * and no state shared between tests. The score tests build a ModelScore, change its fields
 * directly or through record_success and record_failure, and compare the derived numbers. The rest
 * cover enum texts, token totals and the JSON that messages and specs turn into, so a changed
 * weight, default or key order fails here.
 */
#include "models/model_records.h"

#include <gtest/gtest.h>

namespace kelvane::models {
namespace {

class FixedClock final : public Clock {
 public:
  // The half second is exact in binary floating point, so last_used_at can be compared with
  // EXPECT_EQ.
  double now() const override { return 1700000000.5; }
  std::chrono::steady_clock::time_point monotonic() const override { return {}; }
};

TEST(ModelScore, FreshScoreAndSpeedFloor) {
  ModelScore score{.model_id = "m", .provider = "p"};
  // Terms in order: quality, success, speed, quota. Speed is 500 ms over the default 1500 ms
  // latency, a third of its 0.2 weight; the other terms stand at their defaults.
  EXPECT_NEAR(score.composite_score(), 0.3 + 0.3 + 0.2 / 3.0 + 0.1, 1e-9);
  score.latency_ms = 40;  // counts as 50 ms: full speed, same as 500 ms
  const double at_40 = score.composite_score();
  score.latency_ms = 500;
  EXPECT_DOUBLE_EQ(score.composite_score(), at_40);
  EXPECT_NEAR(at_40, 0.3 + 0.3 + 0.2 + 0.1, 1e-9);
}

TEST(ModelScore, QuotaFractionNeverNegativeAndNoLimitIsFull) {
  ModelScore score{.model_id = "m", .provider = "p"};
  score.tokens_used_today = 1000000;
  EXPECT_EQ(score.quota_fraction(), 1.0);
  score.tokens_limit_daily = 1000;
  // 1,000,000 used of 1,000 would give a large negative fraction without the clamp at zero. With
  // 250 used, 1 - 250/1000 = 0.75.
  EXPECT_EQ(score.quota_fraction(), 0.0);
  score.tokens_used_today = 250;
  EXPECT_DOUBLE_EQ(score.quota_fraction(), 0.75);
}

TEST(ModelScore, ExhaustedOrOfflineScoresZeroButSlowDoesNot) {
  ModelScore score{.model_id = "m", .provider = "p"};
  const double online = score.composite_score();
  for (auto [status, expected] : {std::pair{ProviderStatus::QUOTA, 0.0}, std::pair{ProviderStatus::OFFLINE, 0.0},
                                  std::pair{ProviderStatus::SLOW, online}}) {
    score.status = status;
    EXPECT_DOUBLE_EQ(score.composite_score(), expected) << to_string(status);
  }
}

TEST(ModelScore, RecordSuccessAndFailureSmoothWithAlpha015) {
  ModelScore failed{.model_id = "m", .provider = "p"};
  failed.record_failure("Groq API error 500: boom");
  // One failure weighs 0.15: 0.85 * 1.0 + 0.15 * 0 = 0.85. Latency stays at its default because a
  // failed call gives no sample.
  EXPECT_DOUBLE_EQ(failed.success_rate, 0.85);
  EXPECT_EQ(failed.total_calls, 1);
  EXPECT_EQ(failed.total_failures, 1);
  EXPECT_EQ(failed.latency_ms, 1500.0);
  EXPECT_EQ(failed.last_error, "Groq API error 500: boom");
  EXPECT_EQ(failed.status, ProviderStatus::ONLINE);

  ModelScore ok{.model_id = "m", .provider = "p"};
  ok.record_success(200.0, 42, FixedClock());
  // 0.85 * 1500 + 0.15 * 200 = 1275 + 30 = 1305, so the default latency acts as the first sample.
  EXPECT_DOUBLE_EQ(ok.latency_ms, 1305.0);
  EXPECT_DOUBLE_EQ(ok.success_rate, 1.0);
  EXPECT_EQ(ok.tokens_used_today, 42);
  EXPECT_EQ(ok.requests_used_today, 1);
  EXPECT_EQ(ok.total_calls, 1);
  EXPECT_EQ(ok.last_used_at, 1700000000.5);
}

TEST(ModelRecords, EnumTextsAreExact) {
  EXPECT_EQ(try_parse<ProviderStatus>("quota_exhausted"), ProviderStatus::QUOTA);
  // The text differs from the enumerator's name, and parsing gives an empty optional for an
  // unknown text instead of throwing.
  EXPECT_FALSE(try_parse<ProviderStatus>("quota").has_value());
  EXPECT_EQ(to_string(TaskType::REASONING), "reasoning");
  EXPECT_EQ(to_string(ModelTier::FAST), "fast");
}

TEST(ModelRecords, ResponseTotalsAndMessageWireForm) {
  const KelvaneResponse r{
      .content = "x", .model_id = "m", .provider = "p", .latency_ms = 1, .input_tokens = 12, .output_tokens = 30};
  EXPECT_EQ(r.total_tokens(), 42);
  EXPECT_EQ(r.finish_reason, "stop");

  EXPECT_EQ(json::dump_compact(Message{"user", "hi", std::nullopt}.to_json()), R"({"role":"user","content":"hi"})");
  EXPECT_EQ(json::dump_compact(Message{"user", "hi", "ann"}.to_json()),
            R"({"role":"user","content":"hi","name":"ann"})");
  const Message parts{"user",
                      Json::parse(R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},"b"])"),
                      std::nullopt};
  EXPECT_EQ(parts.to_json()["content"], parts.content);  // passed through unchanged
  // Parts are joined by newlines: a text part gives its text, a bare string itself, and another
  // kind its compact JSON.
  EXPECT_EQ(parts.text(), "a\n{\"type\":\"image_url\",\"image_url\":{\"url\":\"u\"}}\nb");
}

TEST(ModelRecords, ModelSpecJsonRoundTripsAndRejectsUnknownTier) {
  ModelSpec spec{.id = "a",
                 .provider = "groq",
                 .display_name = "A",
                 .tier = ModelTier::PRO,
                 .strong_at = {TaskType::CODE},
                 .tags = {"coding"}};
  EXPECT_EQ(ModelSpec::from_json(spec.to_json()), spec);
  Json bad = spec.to_json();
  // Starting from a valid spec leaves the tier as the one possible cause of the throw.
  bad["tier"] = "mega";
  EXPECT_THROW(ModelSpec::from_json(bad), InvalidArgument);
}

}  // namespace
}  // namespace kelvane::models
