// HeartbeatDaemon on a loop thread with a fake clock: which tasks a tick
// runs, how outcomes are recorded, deferred handlers, and start/stop.
#include "runtime/heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/errors.h"
#include "support/fake_clock.h"
#include "support/joined_threads.h"
#include "support/loop_thread.h"

namespace kelvane::runtime {
namespace {

using namespace std::chrono_literals;

// Keeps the order of the reports, so comparisons check the order of the runs as well as which
// tasks ran.
std::vector<std::string> names(const std::vector<HeartbeatReport>& reports) {
  std::vector<std::string> out;
  for (const auto& report : reports) out.push_back(report.task_name);
  return out;
}

// The counter is shared because the handler outlives this call, and atomic because the test thread
// reads it while handlers run elsewhere. Each result carries its run number, starting at 1, so a
// report can be matched to a particular run.
ScheduledTask counting_task(const std::string& name, std::int64_t interval, std::shared_ptr<std::atomic<int>> runs,
                            bool run_immediately = true) {
  ScheduledTask task;
  task.name = name;
  task.interval_seconds = interval;
  task.run_immediately = run_immediately;
  task.handler = [runs, name]() -> LaneValue {
    const int n = ++*runs;
    return Json{{"task", name}, {"run", n}};
  };
  return task;
}

class HeartbeatTest : public ::testing::Test {
 protected:
  // The tests never start daemon_ itself; they call tick_once() and wait on its future, so ticks
  // happen only where a test asks for one. The clock and the loop are declared first because the
  // daemon is built on them.
  testing::FakeClock clock_;
  testing::LoopThread loop_;
  HeartbeatDaemon daemon_{loop_.loop(), 5.0, clock_};
  testing::JoinedThreads workers_;  // joined before the daemon and the loop go
};

TEST_F(HeartbeatTest, DueFollowsTheIntervalFromTheLastStart) {
  ScheduledTask task;
  task.interval_seconds = 60;
  EXPECT_FALSE(task.due(1e9)) << "never started, not run_immediately";
  task.run_immediately = true;
  EXPECT_TRUE(task.due(1e9));
  task.last_started_at = 1000;
  // The boundary is inclusive: a start at 1000 plus 60 seconds is due at exactly 1060.
  EXPECT_FALSE(task.due(1059.9));
  EXPECT_TRUE(task.due(1060));
}

// In seconds from the first tick, the checks fall at 0 (both run), 1 (none), 21600 (summary),
// 43199 (none) and 86400 (both). That gives 2 discovery runs and 3 summary runs.
TEST_F(HeartbeatTest, EveryTaskRunsAtTheFirstTickThenOnlyWhenDue) {
  auto discovery = std::make_shared<std::atomic<int>>(0);
  auto summary = std::make_shared<std::atomic<int>>(0);
  daemon_.register_task(counting_task("provider_discovery", 86400, discovery));
  daemon_.register_task(counting_task("memory_summary", 21600, summary, /*run_immediately=*/false));

  auto reports = daemon_.tick_once().get();
  EXPECT_EQ(names(reports), (std::vector<std::string>{"provider_discovery", "memory_summary"}))
      << "a task that never started runs at the first tick, run_immediately or not";
  EXPECT_EQ(reports[0].status, "completed");
  EXPECT_EQ(reports[0].details, (Json{{"task", "provider_discovery"}, {"run", 1}}));
  EXPECT_FALSE(reports[0].started_at.empty());
  EXPECT_EQ(reports[0].to_json().begin().key(), "task_name");

  clock_.advance(1);
  EXPECT_TRUE(daemon_.tick_once().get().empty());
  clock_.advance(21600 - 1);
  EXPECT_EQ(names(daemon_.tick_once().get()), std::vector<std::string>{"memory_summary"});
  clock_.advance(21600 - 1);
  EXPECT_TRUE(daemon_.tick_once().get().empty()) << "counted from the last start";
  // Moves from 43199 to 86400. The summary last started at 21600, so three intervals have passed,
  // yet it runs once: missed intervals are not made up.
  clock_.advance(86400 - 2 * 21600 + 1);
  EXPECT_EQ(names(daemon_.tick_once().get()), (std::vector<std::string>{"provider_discovery", "memory_summary"}));
  EXPECT_EQ(discovery->load(), 2);
  EXPECT_EQ(summary->load(), 3);
  const Json snapshot = daemon_.snapshot();
  EXPECT_EQ(snapshot["memory_summary"]["interval_seconds"], 21600);
  EXPECT_EQ(snapshot["memory_summary"]["last_status"], "completed");
  EXPECT_EQ(snapshot["memory_summary"]["last_report"]["run"], 3);
  EXPECT_DOUBLE_EQ(snapshot["memory_summary"]["last_completed_at"].get<double>(), clock_.now());
}

TEST_F(HeartbeatTest, AFailureIsRecordedAndALaterSuccessClearsIt) {
  auto fail = std::make_shared<std::atomic<bool>>(true);
  ScheduledTask task;
  task.name = "flaky";
  task.interval_seconds = 10;
  task.run_immediately = true;
  // Throwing is how a handler reports failure; the exception's text becomes the error in the
  // report and in the snapshot.
  task.handler = [fail]() -> LaneValue {
    if (fail->load()) throw Error("source unreachable");
    return Json{{"ok", true}};
  };
  daemon_.register_task(std::move(task));
  auto ok = std::make_shared<std::atomic<int>>(0);
  daemon_.register_task(counting_task("steady", 10, ok));

  auto reports = daemon_.tick_once().get();
  ASSERT_EQ(reports.size(), 2u) << "the failure does not stop the other task";
  EXPECT_EQ(reports[0].status, "failed");
  EXPECT_EQ(reports[0].details, (Json{{"error", "source unreachable"}}));
  EXPECT_EQ(reports[1].status, "completed");
  Json snapshot = daemon_.snapshot()["flaky"];
  EXPECT_EQ(snapshot["last_status"], "failed");
  EXPECT_EQ(snapshot["last_error"], "source unreachable");
  EXPECT_EQ(snapshot["last_report"], Json::object());

  // Five seconds after the failed start is too early; the second step of 5 reaches the interval of
  // 10.
  clock_.advance(5);
  EXPECT_TRUE(daemon_.tick_once().get().empty()) << "a failed task waits its normal interval";
  fail->store(false);
  clock_.advance(5);
  // Index 0 is the flaky task because it was registered first.
  reports = daemon_.tick_once().get();
  EXPECT_EQ(reports[0].status, "completed");
  snapshot = daemon_.snapshot()["flaky"];
  EXPECT_EQ(snapshot["last_error"], "");
  EXPECT_EQ(snapshot["last_report"], (Json{{"ok", true}}));
}

// A deferred handler returns a function that receives a completion, and the tick waits until that
// completion is called or destroyed. The second case matters because a lost completion would
// otherwise leave the tick's future waiting forever.
TEST_F(HeartbeatTest, DeferredHandlersFinishOnAnotherThreadAndDroppedOnesFail) {
  ScheduledTask slow;
  slow.name = "slow";
  slow.interval_seconds = 1;
  slow.handler = [this]() -> LaneValue {
    return Deferred{[this](LaneCompletion done) {
      workers_.start([this, done = std::move(done)] {
        clock_.advance(0.25);  // the run's duration, on the fake clock
        // Called after the clock moves, so the 0.25 seconds fall within the run and are reported
        // as 250 ms.
        done(nullptr, Json{{"from", "worker"}});
      });
    }};
  };
  ScheduledTask dropped;
  dropped.name = "dropped";
  dropped.interval_seconds = 1;
  // Takes the completion and lets it go out of scope without calling it.
  dropped.handler = []() -> LaneValue { return Deferred{[](LaneCompletion) {}}; };
  daemon_.register_task(std::move(slow));
  daemon_.register_task(std::move(dropped));

  const auto reports = daemon_.tick_once().get();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].details, (Json{{"from", "worker"}}));
  EXPECT_DOUBLE_EQ(reports[0].duration_ms, 250.0);
  EXPECT_EQ(reports[1].status, "failed");
  EXPECT_EQ(reports[1].details["error"], "Heartbeat task ended without a result.");
}

TEST_F(HeartbeatTest, RegisteringANameAgainReplacesTheTaskAndItsState) {
  auto first = std::make_shared<std::atomic<int>>(0);
  auto second = std::make_shared<std::atomic<int>>(0);
  daemon_.register_task(counting_task("a", 1000, first));
  daemon_.register_task(counting_task("b", 1000, first));
  daemon_.tick_once().get();
  // The clock has not moved since both tasks ran, so b is not due. Only the replacement runs,
  // because its start time was reset with the rest of its state.
  daemon_.register_task(counting_task("a", 1000, second));
  EXPECT_EQ(daemon_.snapshot()["a"]["last_status"], "idle");
  EXPECT_EQ(names(daemon_.tick_once().get()), std::vector<std::string>{"a"}) << "the new task never started";
  EXPECT_EQ(second->load(), 1);
  EXPECT_EQ(daemon_.snapshot().begin().key(), "a") << "it keeps its place";
}

TEST_F(HeartbeatTest, StartTwiceRunsOneLoopAndStopWaitsForTheRunningTick) {
  daemon_.stop().get();  // never started: completes at once
  EXPECT_FALSE(daemon_.running());

  // With 3600 seconds between polls, only the tick made at start can happen during the test. A
  // second run before the restart would therefore mean a second loop.
  HeartbeatDaemon slow_poll(loop_.loop(), 3600.0, clock_);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::promise<void>>();
  // A shared future lets several runs wait on one release. Once it is set, the run after the
  // restart passes straight through.
  auto released = release->get_future().share();
  ScheduledTask task;
  task.name = "every_tick";
  // An interval of 0 makes the task due at every tick, so the run count equals the tick count.
  task.interval_seconds = 0;
  task.run_immediately = true;
  task.handler = [this, runs, released]() -> LaneValue {
    ++*runs;
    return Deferred{[this, released](LaneCompletion done) {
      workers_.start([released, done = std::move(done)] {
        released.wait();
        done(nullptr, Json::object());
      });
    }};
  };
  slow_poll.register_task(std::move(task));
  slow_poll.start();
  slow_poll.start();
  // Waits in real time, up to about one second, since the loop runs on its own thread.
  for (int i = 0; i < 200 && runs->load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(slow_poll.running());

  auto stopped = slow_poll.stop();
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "the tick in progress finishes first";
  release->set_value();
  // The limit turns a stop that never completes into a test failure instead of a hang.
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(runs->load(), 1) << "one loop, one tick at start";
  EXPECT_EQ(slow_poll.snapshot()["every_tick"]["last_status"], "completed");
  EXPECT_FALSE(slow_poll.running());

  slow_poll.start();  // a new loop after a stop ticks again at once
  for (int i = 0; i < 200 && runs->load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs->load(), 2);
  // Waits for the second tick to end before slow_poll goes out of scope.
  slow_poll.stop().get();
}

}  // namespace
}  // namespace kelvane::runtime
