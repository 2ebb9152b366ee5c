/*
 * Exercises a manager that runs the jobs of one named lane in turn while different lanes run side
 * by side, on an event loop driven by another thread. Handlers either return a JSON value at once
 * or return a Deferred, whose completion callback settles the job later, often from a worker
 * thread. Submitters get the outcome through a future or a callback, and the tests then compare it
 * with the lane figures in a snapshot. The loop is declared before the manager in each test, so
 * destruction takes the manager down first.
 */
#include "runtime/lane_queues.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "support/joined_threads.h"
#include "support/loop_thread.h"

namespace kelvane::runtime {
namespace {

using namespace std::chrono_literals;

using testing::JoinedThreads;
using testing::LoopThread;

// A handler whose work runs on a thread of its own for `duration` and
// records when it started and ended. Declared after the loop, it joins its
// threads before the loop goes.
struct Recorder {
  // Guards `events`, which is written both by the thread that starts a Deferred and by the worker
  // threads.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // (job, "start"/"end")
  // Declared last so that it is destroyed first: its threads still use the mutex and the event
  // list until they are joined.
  JoinedThreads workers;

  void note(const std::string& job, const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(job, what);
  }

  // The returned handler keeps a plain `this`, so the Recorder has to outlive every job made from
  // it. "start" is noted as soon as the lane invokes the Deferred, before the worker thread
  // exists.
  LaneHandler timed(const std::string& job, std::chrono::milliseconds duration) {
    return [this, job, duration]() -> LaneValue {
      return Deferred{[this, job, duration](LaneCompletion done) {
        note(job, "start");
        workers.start([this, job, duration, done] {
          std::this_thread::sleep_for(duration);
          // The end is noted before `done`, because `done` lets the lane move on; the other way
          // round, the next job's "start" could slip in ahead of this "end".
          note(job, "end");
          done(nullptr, Json(job));
        });
      }};
    };
  }
};

TEST(LaneQueues, JobsOfOneLaneEndInSubmissionOrderOneAtATime) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  Recorder rec;
  std::vector<std::future<Json>> futures;
  for (const char* job : {"j1", "j2", "j3"}) futures.push_back(lanes.submit("a", rec.timed(job, 20ms)));
  // Once the last future is ready no worker writes another event, which is why the list can be
  // read below without the mutex.
  for (auto& f : futures) f.get();
  const std::vector<std::pair<std::string, std::string>> expected = {{"j1", "start"}, {"j1", "end"},   {"j2", "start"},
                                                                     {"j2", "end"},   {"j3", "start"}, {"j3", "end"}};
  EXPECT_EQ(rec.events, expected);
  auto snap = lanes.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].processed_jobs, 3);
  // Each job sleeps for 20 ms, so the average should be about 20 or more; the bound of 15 leaves
  // room for timer differences.
  EXPECT_GE(snap[0].avg_processing_ms, 15.0);
}

TEST(LaneQueues, JobsOfDifferentLanesOverlap) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  // The job on lane "a" waits until the job on lane "b" has started; were the
  // lanes serial, it would give up and report "serial".
  JoinedThreads workers;
  // A promise can only be moved, so it is held through a shared pointer to keep the handler that
  // captures it copyable.
  auto b_started = std::make_shared<std::promise<void>>();
  auto b_started_future = std::make_shared<std::shared_future<void>>(b_started->get_future().share());
  auto a = lanes.submit("a", [&workers, b_started_future]() -> LaneValue {
    return Deferred{[&workers, b_started_future](LaneCompletion done) {
      workers.start([b_started_future, done] {
        // The five-second limit turns serial lanes into a failed comparison instead of a hang: "b"
        // could not start until this wait was over.
        const bool overlapped = b_started_future->wait_for(5s) == std::future_status::ready;
        done(nullptr, Json(overlapped ? "overlapped" : "serial"));
      });
    }};
  });
  auto b = lanes.submit("b", [b_started]() -> LaneValue {
    b_started->set_value();
    return Json("b");
  });
  EXPECT_EQ(a.get(), "overlapped");
  EXPECT_EQ(b.get(), "b");
}

TEST(LaneQueues, FailingJobReachesSubmitterCountsAndNextJobRuns) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  // The first of two ways to fail: the handler itself throws before it has returned any value.
  auto failing = lanes.submit("a", []() -> LaneValue { throw PermissionError("Path escapes workspace root."); });
  auto next = lanes.submit("a", []() -> LaneValue { return Json(7); });
  // The error keeps its kind through the lane.
  EXPECT_THROW(failing.get(), PermissionError);
  EXPECT_EQ(next.get(), 7);
  auto snap = lanes.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  // Failed jobs are counted as well: one throw and one success make 2.
  EXPECT_EQ(snap[0].processed_jobs, 2);
  EXPECT_EQ(snap[0].last_error, "") << "a success clears the last error";

  JoinedThreads workers;
  // The second way to fail: the handler succeeds in returning a Deferred, and the error arrives
  // later from another thread as the first argument of the completion. With no later success, its
  // text stays in `last_error`.
  auto failing_async = lanes.submit("a", [&workers]() -> LaneValue {
    return Deferred{[&workers](LaneCompletion done) {
      workers.start([done] { done(std::make_exception_ptr(Error("connection reset")), nullptr); });
    }};
  });
  EXPECT_THROW(failing_async.get(), Error);
  EXPECT_EQ(lanes.snapshot()[0].last_error, "connection reset");
  EXPECT_EQ(lanes.snapshot()[0].processed_jobs, 3);
}

TEST(LaneQueues, DroppedCompletionEndsTheJobWithAnError) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  // The completion is destroyed without being called. The lane has to notice this, or the future
  // would never become ready and "twice", queued behind it, would never run.
  auto dropped = lanes.submit("a", []() -> LaneValue { return Deferred{[](LaneCompletion) {}}; });
  auto twice = lanes.submit("a", []() -> LaneValue {
    return Deferred{[](LaneCompletion done) {
      done(nullptr, Json("first"));
      done(nullptr, Json("second"));
    }};
  });
  try {
    dropped.get();
    FAIL() << "a dropped completion must fail the job";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Lane job ended without a result.");
  }
  EXPECT_EQ(twice.get(), "first") << "only the first settlement counts";
  // One dropped job and one job settled twice make 2; the extra settlement is not counted as a
  // third.
  EXPECT_EQ(lanes.snapshot()[0].processed_jobs, 2);
}

TEST(LaneQueues, SnapshotFiguresAndKeyOrder) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  EXPECT_TRUE(lanes.snapshot().empty());
  EXPECT_EQ(lanes.submit("a", []() -> LaneValue { return Json("plain"); }).get(), "plain");
  // A null result is a success like any other, so `get` returns normally.
  lanes.submit("b", []() -> LaneValue { return Json(nullptr); }).get();
  const Json snap = lanes.snapshot_json();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0]["lane_id"], "a") << "creation order";
  EXPECT_EQ(snap[1]["lane_id"], "b");
  EXPECT_EQ(snap[0]["processed_jobs"], 1);
  EXPECT_EQ(snap[0]["queue_length"], 0);
  // Collects the keys as iteration yields them, so the comparison covers their order as well as
  // their names.
  std::vector<std::string> keys;
  for (auto it = snap[0].begin(); it != snap[0].end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"lane_id",          "queued_jobs",       "active_jobs",  "processed_jobs",
                                             "last_duration_ms", "avg_processing_ms", "queue_length", "last_error"};
  EXPECT_EQ(keys, expected);
}

TEST(LaneQueues, SnapshotCountsQueuedAndActiveJobs) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  JoinedThreads workers;
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the handler and on into the worker. Until the promise is
  // set, the first job stays active and the second stays queued, which keeps the figures steady.
  auto gate = release->get_future().share();
  auto first = lanes.submit("a", [&workers, gate]() -> LaneValue {
    return Deferred{[&workers, gate](LaneCompletion done) {
      workers.start([gate, done] {
        gate.wait();
        done(nullptr, Json(1));
      });
    }};
  });
  auto second = lanes.submit("a", []() -> LaneValue { return Json(2); });
  // Nothing waits between the submits and this snapshot, so the counts must already be right when
  // `submit` returns.
  auto snap = lanes.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].active_jobs, 1);
  EXPECT_EQ(snap[0].queued_jobs, 1);
  // The queue length includes the running job: 1 queued + 1 active = 2.
  EXPECT_EQ(snap[0].to_json()["queue_length"], 2);
  release->set_value();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
}

// A caller's thread takes an idle lane for a job of its own: the lane is
// busy for everyone else meanwhile, a job submitted to it waits behind the
// turn and runs once it ends, and the figures count the turn's job (its
// error too). A turn given back unused counts nothing.
TEST(LaneQueues, ATurnOnAnIdleLaneHoldsBackLaterJobsAndCountsItsOwn) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  auto turn = lanes.take_if_idle("a");
  ASSERT_TRUE(turn.has_value());
  EXPECT_FALSE(lanes.take_if_idle("a").has_value()) << "a lane in use is not taken twice";
  auto queued = lanes.submit("a", []() -> LaneValue { return Json("queued"); });
  auto snap = lanes.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].active_jobs, 1);
  EXPECT_EQ(snap[0].queued_jobs, 1);
  EXPECT_EQ(queued.wait_for(0s), std::future_status::timeout) << "the submitted job waits for the turn";

  // Ending the turn with an error records a failed job and lets the queued one start. The total of
  // 2 below is the turn plus that job.
  turn->end(std::make_exception_ptr(Error("inline job failed")));
  EXPECT_EQ(queued.get(), "queued");
  snap = lanes.snapshot();
  EXPECT_EQ(snap[0].processed_jobs, 2);
  EXPECT_EQ(snap[0].active_jobs, 0);
  EXPECT_EQ(snap[0].last_error, "") << "the queued job's success clears the turn's error";

  {
    // The turn leaves scope without `end` being called, which gives the lane back. The lane itself
    // stays in the snapshot with zero counts.
    auto unused = lanes.take_if_idle("b");
    ASSERT_TRUE(unused.has_value());
  }
  snap = lanes.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1].processed_jobs, 0);
  EXPECT_EQ(snap[1].active_jobs, 0);
  EXPECT_TRUE(lanes.take_if_idle("b").has_value()) << "a turn given back frees its lane";

  lanes.close().get();
}

TEST(LaneQueues, IdleLanesAreLetGoAndBusyOnesKept) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  JoinedThreads workers;
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  auto busy = lanes.submit("busy", [&workers, gate]() -> LaneValue {
    return Deferred{[&workers, gate](LaneCompletion done) {
      workers.start([gate, done] {
        gate.wait();
        done(nullptr, Json(1));
      });
    }};
  });
  // Waiting for the result makes sure this lane has finished its job before idle lanes are closed.
  EXPECT_EQ(lanes.submit("idle", []() -> LaneValue { return Json(2); }).get(), 2);
  lanes.close_idle(1h);
  EXPECT_EQ(lanes.snapshot().size(), 2u) << "not idle for an hour";
  // With a limit of zero, a lane qualifies as soon as it has nothing to do, so only the running
  // job protects "busy".
  lanes.close_idle(0s);
  auto snap = lanes.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].lane_id, "busy") << "a lane with a job running stays";
  release->set_value();
  EXPECT_EQ(busy.get(), 1);
  EXPECT_EQ(lanes.submit("idle", []() -> LaneValue { return Json(3); }).get(), 3);
  // Lanes are listed in creation order, so the new one is last. A count of 1 rather than 2 shows
  // that the old figures went with the old lane.
  EXPECT_EQ(lanes.snapshot().back().processed_jobs, 1) << "made afresh";
}

TEST(LaneQueues, CloseLetsQueuedJobsFinishAndLaterSubmitStartsAFreshLane) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  Recorder rec;
  auto one = lanes.submit("a", rec.timed("a1", 10ms));
  auto two = lanes.submit("a", rec.timed("a2", 10ms));
  auto three = lanes.submit("b", rec.timed("b1", 10ms));
  // Called while jobs are still outstanding; the future it returns becomes ready only after they
  // have ended.
  auto closed = lanes.close();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  // Every job queued before close ended before close completed.
  EXPECT_EQ(one.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(two.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(three.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(two.get(), "a2");
  EXPECT_TRUE(lanes.snapshot().empty());
  EXPECT_EQ(lanes.submit("a", []() -> LaneValue { return Json("again"); }).get(), "again");
  auto snap = lanes.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].processed_jobs, 1) << "a fresh lane after close";
}

TEST(LaneQueues, SubmitDuringCloseWaitsForTheClosingLane) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  Recorder rec;
  auto old_job = lanes.submit("conversation", rec.timed("old", 30ms));
  auto closed = lanes.close();
  // The old job sleeps for 30 ms, so this submit normally arrives while the lane of the same name
  // is still closing. The new job must neither join the old lane nor overtake it.
  auto new_job = lanes.submit("conversation", rec.timed("new", 1ms));
  new_job.get();
  // The new job could start only after the old lane had closed, so its result implies that the
  // close is complete.
  EXPECT_EQ(closed.wait_for(0s), std::future_status::ready);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"old", "start"}, {"old", "end"}, {"new", "start"}, {"new", "end"}};
  EXPECT_EQ(rec.events, expected);
  EXPECT_EQ(old_job.get(), "old");
}

TEST(LaneQueues, CallbackSubmitRunsOnTheLoopThread) {
  LoopThread loop;
  LaneQueueManager lanes(loop.loop());
  std::promise<bool> on_loop;
  lanes.submit(
      "a", []() -> LaneValue { return Json(true); },
      [&](std::exception_ptr error, Json) {
        // `running_in_this_thread` is true only on a thread that is currently running the
        // io_context, so a callback made from elsewhere yields false.
        on_loop.set_value(!error && loop.loop().get_executor().running_in_this_thread());
      });
  // Waiting here also keeps the promise alive until the callback, which holds it by reference, has
  // set it.
  EXPECT_TRUE(on_loop.get_future().get());
}

}  // namespace
}  // namespace kelvane::runtime
