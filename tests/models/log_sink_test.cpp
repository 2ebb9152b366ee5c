// The embedding program's log sink: the router's warnings reach it (not
// standard error), with their channel and level; lines below the level do
// not; a sink that throws costs its line only; an empty sink hands the
// lines back to standard error.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "kelvane/log.h"
#include "models/fake_provider.h"
#include "models/model_router.h"

namespace kelvane::models {
namespace {

using kelvane::testing::fake_model;
using kelvane::testing::FakeProvider;
using kelvane::testing::FakeScript;

struct Collected {
  std::mutex mutex;
  std::vector<LogRecord> records;
};

// Installs a sink collecting every record while it lives.
class SinkScope {
 public:
  SinkScope() {
    set_log_sink([this](const LogRecord& record) {
      std::lock_guard lock(collected_.mutex);
      collected_.records.push_back(record);
    });
  }
  ~SinkScope() {
    set_log_sink({});
    set_log_level(LogLevel::WARN);
  }
  std::vector<LogRecord> records() {
    std::lock_guard lock(collected_.mutex);
    return collected_.records;
  }

 private:
  Collected collected_;
};

std::string route_once_with_one_failure() {
  KelvaneRouter router(RouterOptions{&SystemClock::instance(), [](double, double) { return 0.0; }});
  auto script = std::make_shared<FakeScript>();
  router.register_provider(std::make_shared<FakeProvider>(
      "p", std::vector<ModelSpec>{fake_model("p", "a", ModelTier::PRO), fake_model("p", "b", ModelTier::BASE)}, script,
      0, true));
  script->then_fail("Groq API error 500: internal");
  return router.route({{"user", "hello", std::nullopt}}).content;
}

TEST(LogSink, RouterWarningsReachTheSinkAtTheirLevel) {
  SinkScope sink;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(route_once_with_one_failure(), "ok");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::WARN);
  EXPECT_EQ(records[0].channel, "kelvane.router");
  EXPECT_EQ(records[0].message, "\u2717 Error on p/a: Groq API error 500: internal");

  set_log_level(LogLevel::ERROR);
  EXPECT_EQ(route_once_with_one_failure(), "ok");
  EXPECT_EQ(sink.records().size(), 1u) << "a warning under the level ERROR is not logged";
}

TEST(LogSink, AThrowingSinkLosesItsLineOnlyAndAnEmptySinkRestoresStandardError) {
  set_log_sink([](const LogRecord&) { throw std::runtime_error("sink broke"); });
  EXPECT_EQ(route_once_with_one_failure(), "ok");
  set_log_sink({});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(route_once_with_one_failure(), "ok");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[kelvane.router] [warning] \u2717 Error on p/a"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvane::models
