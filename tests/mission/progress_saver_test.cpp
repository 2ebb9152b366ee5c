/*
 * Exercises a saver that runs each closure handed to start on another thread, one after the other,
 * while settle blocks until the last one has ended. An exception thrown inside a closure comes
 * back to the caller through the next start or settle. The closures capture locals by reference,
 * so each test relies on settle or the destructor having waited before those locals go away.
 */
#include "mission/progress_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kelvane::mission {
namespace {

using namespace std::chrono_literals;

TEST(ProgressSaver, SavesRunInOrderOneAtATimeOffTheCallersThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  std::atomic<bool> on_caller_thread{false};
  const auto caller = std::this_thread::get_id();
  {
    ProgressSaver saver;
    for (int i = 0; i < 20; ++i) {
      saver.start([&, i] {
        const int now = ++running;
        int seen = most_at_once.load();
        // A failed exchange reloads seen, so the loop ends once the stored maximum is at least
        // now: with 1 stored and now at 2, it writes 2.
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        if (std::this_thread::get_id() == caller) on_caller_thread = true;
        // The pause widens the window in which an overlapping save would push running to 2.
        std::this_thread::sleep_for(1ms);
        {
          std::lock_guard lock(mutex);
          order.push_back(i);
        }
        --running;
      });
    }
    saver.settle();
    // Fatal, because order[i] below would read past the end of a short vector.
    ASSERT_EQ(order.size(), 20u) << "settle returned before the last save ended";
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(most_at_once.load(), 1);
  EXPECT_FALSE(on_caller_thread.load());
}

TEST(ProgressSaver, StartReturnsWhileTheSaveIsStillBeingWritten) {
  ProgressSaver saver;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  saver.start([&] {
    // Blocks until release is set, so finished is certainly still false at the check below.
    released.wait();
    finished = true;
  });
  EXPECT_FALSE(finished.load());  // the caller was not held up by the write
  release.set_value();
  saver.settle();
  EXPECT_TRUE(finished.load());
}

TEST(ProgressSaver, AFailedSaveSurfacesOnceAtTheNextStartOrSettle) {
  ProgressSaver saver;
  saver.start([] { throw std::runtime_error("Could not write audit.json: disk full."); });
  std::atomic<bool> next_ran{false};
  try {
    // Has to wait for the first save and rethrow its error instead of launching this closure.
    saver.start([&] { next_ran = true; });
    FAIL() << "the failed save was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not write audit.json: disk full.");
  }
  saver.settle();
  EXPECT_FALSE(next_ran.load()) << "a save was started after an unreported failure";

  saver.start([] { throw std::runtime_error("second failure"); });
  EXPECT_THROW(saver.settle(), std::runtime_error);
  EXPECT_NO_THROW(saver.settle());  // reported once
}

TEST(ProgressSaver, DestructorWaitsForTheSaveInFlight) {
  std::atomic<bool> finished{false};
  {
    ProgressSaver saver;
    saver.start([&] {
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
  ProgressSaver unused;  // never started: nothing to join
}

}  // namespace
}  // namespace kelvane::mission
