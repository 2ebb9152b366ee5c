// HeartbeatDaemon: recurring maintenance tasks on the owner's event loop.
// It wakes every poll interval, runs each task whose interval has passed,
// one after another, and keeps the outcome of each task's last run. A tick
// can also be forced (tick_once). The daemon knows nothing of its tasks
// beyond their name, interval and handler.
//
// A handler runs on the loop thread. It returns its mapping at once, or a
// Deferred (lane_queues.h) whose completion delivers the mapping later from
// any thread; handlers hand blocking work to a worker thread that way, since
// a handler that blocks blocks the whole loop.
//
// Thread-safety: every member function may be called from any thread.
// Ticks never overlap: a tick asked for while another runs (the background
// loop's or a forced one) starts when that one has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/clock_ids.h"
#include "common/json.h"
#include "kelvane/agent_records.h"
#include "runtime/lane_queues.h"

namespace boost::asio {
class io_context;
}

namespace kelvane::runtime {

// The library's public record (kelvane/agent_records.h).
using kelvane::HeartbeatReport;

// A handler's result: the mapping, or asynchronous work yielding it.
using HeartbeatHandler = std::function<LaneValue()>;

struct ScheduledTask {
  std::string name;                   // unique task name
  std::int64_t interval_seconds = 0;  // minimum seconds between two starts
  HeartbeatHandler handler;
  bool run_immediately = false;       // whether a task that never ran is due
  double last_started_at = 0.0;       // monotonic seconds of the last start; 0: never started
  double last_completed_at = 0.0;     // monotonic seconds of the last end
  std::string last_status = "idle";   // "idle", "completed" or "failed"
  std::string last_error;             // empty after a success
  Json last_report = Json::object();  // the last successful mapping; empty after a failure

  // Never started: due exactly when run_immediately is set; otherwise when
  // `now` - last_started_at >= interval_seconds.
  bool due(double now) const;
};

class HeartbeatDaemon {
 public:
  // Ticks run on `loop`, which the owner keeps running while the daemon is
  // in use. `clock` gives the monotonic time of the schedule and the report
  // times; the wait between ticks is real time.
  explicit HeartbeatDaemon(boost::asio::io_context& loop, double poll_interval_seconds = 5.0,
                           const Clock& clock = SystemClock::instance());
  ~HeartbeatDaemon();
  HeartbeatDaemon(const HeartbeatDaemon&) = delete;
  HeartbeatDaemon& operator=(const HeartbeatDaemon&) = delete;

  // Adds a task; one of the same name is replaced, state included (it keeps
  // its place in the order).
  void register_task(ScheduledTask task);
  bool has_tasks() const;

  // Starts the background loop (a tick at once, then one every poll
  // interval) unless it runs already.
  void start();
  // Ends the background loop: a tick in progress finishes first, no task is
  // interrupted. `done` runs on the loop thread once the loop has ended (at
  // once when it was not running).
  void stop(std::function<void()> done);
  // As above; never wait on the future on the loop thread.
  std::future<void> stop();
  bool running() const;

  // One tick: every task that never started or is due at the tick's time,
  // in registration order, one after another. `done` gets the reports on
  // the loop thread. A failing handler is recorded, never propagated.
  void tick_once(std::function<void(std::vector<HeartbeatReport>)> done);
  // As above; never wait on the future on the loop thread.
  std::future<std::vector<HeartbeatReport>> tick_once();

  // Task name -> {interval_seconds, last_status, last_error,
  // last_completed_at, last_report}, in registration order.
  Json snapshot() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kelvane::runtime
